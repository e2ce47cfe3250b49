// Local boot mode: the PE environment put on the computer's own disk with a
// way to start it at boot (task kind 5 installs, kind 6 uninstalls). Three
// routes: a RAM-disk loader entry in the BCD store; a grub4dos loader started
// from a boot-sector entry (BCD or boot.ini) or from a grub4dos MBR in hotkey
// mode; the boot.ini route of Windows XP.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "tasks/Prompts.h"

namespace vbx {

class TAppConfig;
class TBCDEditClass;
class TCustomDiyClass;
class TLocalPEManagerClass;
class TOscdimgClass;
class TSevenZipClass;
class TTaskThread;
namespace disk {
class TDiskManager;
class TGrubInstClass;
}  // namespace disk

inline constexpr const char* kLocalFolder = "VORI";
inline constexpr const char* kDefaultMenuTitle = "Veltrobox_WinPE";
inline constexpr const char* kHotkeys[6] = {"F7", "F8", "F9", "F10", "F11", "F12"};

// The checks of the install options and the outcome texts.
inline constexpr const char* kTextWaitTime = "等待时间只能输入 0-30 数字，请重新输入。";
inline constexpr const char* kTextPasswordChars = "密码不允许特殊字符，请重新输入。";
inline constexpr const char* kTextTitleEmpty = "菜单名称不能为空，请重新输入。";
inline constexpr const char* kTextUefiHotkey = "当前是 UEFI 模式，只有在传统 BIOS 兼容性模式才可以使用热键启动。";
inline constexpr const char* kTextUefiPassword = "当前是 UEFI 模式，只有在传统 BIOS 兼容性模式才可以设置密码。";
inline constexpr const char* kTextLocalInstalled = "恭喜您，已经成功安装到本地硬盘！";
inline constexpr const char* kTextLocalRemoved = "从本地硬盘卸载成功！";
inline constexpr const char* kLocalProduct = "青柚子";

inline constexpr const char* kLocalStageInit = "正在初始化，请稍候...";
inline constexpr const char* kLocalStageCleanup = "正在清理旧的启动项，请稍候...";
inline constexpr const char* kLocalStageFiles = "正在安装%s相关文件...";
inline constexpr const char* kLocalStageEntry = "正在增加%s启动项...";
inline constexpr const char* kLocalStageTools = "正在配置外置程序，请稍候...";
inline constexpr const char* kLocalStageToolsXp = "正在配置外置程序...";
inline constexpr const char* kLocalStageFinal = "正在进行最后处理，请稍候...";
inline constexpr const char* kLocalStageRemoveFiles = "正在删除%s相关文件...";
inline constexpr const char* kLocalStageRemoveEntries = "正在删除%s启动项，请稍候...";
inline constexpr const char* kLocalStageDone = "完成";

inline constexpr const char* kTextLocalDataCheck = "文件校验失败，请重新下载。";
inline constexpr const char* kTextNoBootPartition = "获取不到系统引导分区，请联系客服。";
inline constexpr const char* kTextIsoFailed = "%s 创建失败。%s%s";
inline constexpr const char* kTextBootSectorEntry = "启动项创建失败。";
inline constexpr const char* kTextAddEntryFailed = "增加启动项失败。%s%s";
inline constexpr const char* kTextGrubFailed = "Grub4Dos 安装失败。%s%s";
// An install that made no boot entry because a PE file, the boot files or the
// loader copy was missing.
inline constexpr const char* kTextLocalFilesMissing =
    "本地模式安装失败：PE启动文件缺失或无法复制，未能创建启动项。请检查组件更新后重试。";
inline constexpr const char* kTextUefiBootFilesOld =
    "当前系统UEFI引导文件较旧，可能不支持引导新版本PE系统。是否更新？\r\n\r\n"
    "注意：更新系统引导文件属敏感行为，某些严格安全软件会拦截，放行即可。";
// Title of the entries earlier versions made (alone, and followed by a blank
// and the maker's web address).
inline constexpr const char* kOldEntryTitle = "启动青柚子本地模式";

// What the install task gets (the task's record).
struct TLocalInstallOptions {
  std::string letter;           // target root, "D:"
  uint8_t bootMode = 0;         // 0 system menu, 1 hotkey
  std::string title = "Veltrobox_WinPE";
  std::string password;         // grub4dos password, trimmed
  std::string hotkey;           // "F7" … "F12"
  uint8_t waitTime = 5;         // 0–30 s
  bool makeDefault = false;
  int mode = 0;                 // 0 the local page, 5 the one-shot PE start
};

// One PE edition's files.
struct PeEditionFiles {
  const char* image;       // in the payload folder
  const char* buildFolder; // in the work folder
  const char* imageInBuild;
  const char* isoName;
  const char* bcdTemplate; // in the work folder; null for none
};
// Editions 1–3; null for others.
const PeEditionFiles* PeEdition(int peVersion);

// The wait time when the text (trimmed) is a whole number from 0 to 30.
std::optional<int> ParseLocalWaitTime(const std::string& text);
// The trimmed password keeps only characters a file name may hold.
bool LocalPasswordAllowed(const std::string& password);

// The boot.ini key of the loader: its path with the drive written as "C:".
std::string BootIniLoaderKey(const std::string& loaderPath);

struct LocalModeDeps {
  TAppConfig& config;
  disk::TDiskManager& disks;
  disk::TGrubInstClass& grubinst;
  TSevenZipClass& sevenZip;
  TOscdimgClass& oscdimg;
  TCustomDiyClass& diy;
  TBCDEditClass& bcd;
  TLocalPEManagerClass& localPE;
  // Asks the user (the boot-file update question).
  std::function<PromptAnswer(const Prompt&)> ask;
  // True while the network driver download runs (the install waits for it).
  std::function<bool()> driverDownloadRunning;
  // Told before the completion call that the boot menu may have changed.
  std::function<void()> stateChanged;
};

// The procedures of kinds 5 and 6. The install's options are the task's
// record (TLocalInstallOptions); the uninstall's kind is params.number
// (0 the local page, 4 cancelling a pending PE task) and its remove-files flag
// params.flagB.
void LocalInstallProcedure(TTaskThread& task, LocalModeDeps& deps);
void LocalRemoveProcedure(TTaskThread& task, LocalModeDeps& deps);

}  // namespace vbx
