// The USB boot-drive tasks: make (kind 3), upgrade in place (kind 4), the
// upgrade confirmation (kind 10) and the space restore (kind 2), with the
// retry ladder the work thread applies after a failed make.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "tasks/Prompts.h"
#include "tasks/UsbRequests.h"

namespace vbx {

class TAppConfig;
class TBCDEditClass;
class TCustomDiyClass;
class TOscdimgClass;
class TSevenZipClass;
class TTaskThread;
class TWorkThread;
namespace disk {
class TBooticeClass;
class TDiskManager;
class TFbinstClass;
class TGDiskClass;
class TPartAssistClass;
class TVolumeOperations;
}  // namespace disk

// Stage texts.
inline constexpr const char* kStageInit = "正在初始化，请稍候...";
inline constexpr const char* kStageRetry = "正在进行第%d次重试，请稍候...";
inline constexpr const char* kStageCheck = "正在检查U盘，请稍候...";
inline constexpr const char* kStagePrepare = "正在准备U盘，请稍候...";
inline constexpr const char* kStageMakeUD = "正在创建UD区，请稍候...";
inline constexpr const char* kStageMakeEfi = "正在创建EFI区，请稍候...";
inline constexpr const char* kStageFormat = "正在格式化分区，请稍候...";
inline constexpr const char* kStageInitDisk = "正在初始化U盘，请稍候...";
inline constexpr const char* kStageDataPartition = "正在创建数据分区，请稍候...";
inline constexpr const char* kStageClearUD = "正在清理旧的UD区，请稍候...";
inline constexpr const char* kStageClearEfi = "正在清理旧的EFI区，请稍候...";
inline constexpr const char* kStageWriteUD = "正在写入UD区，请稍候...";
inline constexpr const char* kStageWriteEfi = "正在写入EFI区，请稍候...";
inline constexpr const char* kStageRestore = "正在还原空间，请稍候...";
inline constexpr const char* kStageFinalCheck = "正在最后检查，请稍候...";
inline constexpr const char* kStageDone = "完成";

inline constexpr const char* kDataLabel = "青柚子U盘";
inline constexpr const char* kTextDataCheckFailed = "文件校验失败，请重新下载。";
inline constexpr const char* kTextDiskGone = "U盘当前不可使用，请使用检查U盘可用性或更换USB接口后重试。";
inline constexpr const char* kTextLockedAsk =
    "U盘被其他程序占用，U盘文件关闭或安全软件扫描完成后，是否重试？";
inline constexpr const char* kTextLocked = "U盘被其他程序占用，请使用检查U盘可用性或更换USB接口后重试。";
inline constexpr const char* kTextInitDiskError = "Initialize disk error";
// A space restore whose stick did not become ready again (present, not in use).
inline constexpr const char* kTextRestoreNotReady =
    "还原U盘空间失败，U盘未能就绪。请重新插入U盘，或使用检查U盘可用性后重试。";
// The boot-area and EFI sizes come from the update document; never read yet.
inline constexpr const char* kTextSizesUnknown = "无法获取启动区的大小，请联网检查更新后重试。";
// Shown when the retries of a make reach their bound.
inline constexpr const char* kTextRetriesExhausted = "已自动重试%d次仍未成功，请更换U盘或USB接口后重试。";
// Attempts after the user's own: the ladder without time-outs takes at most
// three; time-outs may add the four mode/method changes.
inline constexpr int kMaxMakeRetries = 7;

// "U盘启动盘制作未完成(N%)，出现未知错误。…"
std::string UnfinishedText(int64_t position);
// The disk-gone text followed by the previous text, trimmed.
std::string DiskGoneText(const std::string& previous);
// "Ver_" + version, then "_" + channel (at most 12 characters) when there is one.
std::string VersionMarkerName(const std::string& fileVersion, const std::string& channel);
// The statistics mode code of a make: method 0 → 1 with EFI, 3 without;
// method 1 → 2 with EFI, 4 without; other → 1.
int MakeModeCode(int method, bool efi);

// The retry rule after a failed make. `defaultMode` is the configured make
// method; `vistaOrLater` the system's age. The next attempt's parameters, or
// nullopt when the failure is final.
std::optional<TMakeParameters> NextMakeAttempt(const TMakeParameters& failed, int defaultMode,
                                               bool vistaOrLater);

struct UsbTaskDeps {
  TAppConfig& config;
  disk::TDiskManager& disks;
  disk::TVolumeOperations& volumes;
  disk::TFbinstClass& fbinst;
  disk::TGDiskClass& gdisk;
  disk::TBooticeClass& bootice;
  disk::TPartAssistClass& partAssist;
  TSevenZipClass& sevenZip;
  TOscdimgClass& oscdimg;
  TCustomDiyClass& diy;
  TBCDEditClass& bcd;
  // Asks the user (the locked-disk question, the upgrade questions).
  std::function<PromptAnswer(const Prompt&)> ask;
};

void UsbMakeProcedure(TTaskThread& task, UsbTaskDeps& deps);     // kind 3
void UsbUpgradeProcedure(TTaskThread& task, UsbTaskDeps& deps);  // kind 4
void UpgradeCheckProcedure(TTaskThread& task, UsbTaskDeps& deps);  // kind 10
void UsbRestoreProcedure(TTaskThread& task, UsbTaskDeps& deps);  // kind 2

// The work thread's completion rule of kind 3: reports the outcome and queues
// the next attempt; true when it did (the page is then not told yet).
bool MakeRetryRule(TWorkThread& work, TTaskThread& task, TAppConfig& config);

}  // namespace vbx
