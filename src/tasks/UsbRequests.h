// The rules every front end applies before it asks the work thread to make,
// upgrade or restore a USB stick: the checks in their order, the questions for
// each size verdict, the request parameters and their fresh operation id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tasks/Prompts.h"

namespace vbx {

namespace disk {
class TDiskManager;
}

// The main window's caption, used by every question without its own.
inline constexpr const char* kMainCaption = "青柚子U盘启动装机工具";

inline constexpr const char* kTextSystemDriveLow = "系统盘临时目录可用空间少于1GB，请清理磁盘后重试。";
inline constexpr const char* kTextDiskInUse =
    "该设备正在使用中，请关闭可能使用该设备的所有程序或窗口，然后重试。";
inline constexpr const char* kTextOwnStick =
    "不能对本程序所在U盘进行操作，请把本程序目录移动到其他分区再重新操作。";
inline constexpr const char* kTextTooSmall = "U盘空间不足，无法制作，请使用更大容量U盘制作";
inline constexpr const char* kTextNotInstalled = "未安装或空间不足，请使用全新制作。";
inline constexpr const char* kMakeCaption = "将会删除U盘全部数据，且不可以恢复";
inline constexpr const char* kUpgradeCaption = "升级U盘中的启动文件";
inline constexpr const char* kRestoreCaption = "即将开始还原空间";
inline constexpr const char* kMakeSucceeded = "恭喜您，启动U盘制作成功！";
inline constexpr const char* kUpgradeSucceeded = "恭喜您，启动U盘升级成功！";
inline constexpr const char* kRestoreSucceeded = "还原U盘空间成功！";
inline constexpr const char* kAskTutorial = "是否需要查看教程呢？";

// File-system indexes of the data partition and their list texts.
inline constexpr const char* kFileSystemNames[3] = {"FAT32", "ExFat", "NTFS"};
inline constexpr const char* kUsbModeNames[2] = {"USB-HDD", "USB-ZIP"};

// What a make request carries (the task kind 3 parameters).
struct TMakeParameters {
  int disk = -1;
  int usbMode = 0;        // 0 USB-HDD, 1 USB-ZIP
  int method = 0;         // 0 boot-area method, 1 partition-table method, other: no partitioning
  bool efi = true;
  int fileSystem = 2;     // 0 FAT32, 1 exFAT, 2 NTFS
  uint8_t attempt = 0;
  bool lockedRetry = false;
  bool bootAreaRecheck = false;
  // The one same-settings retry after a locked disk was taken; later failures
  // of the request follow the ladder.
  bool lockedRetryUsed = false;
  std::string operationId;  // 32 lower-case hex digits, kept across retries
  // Results of the attempt, read by the retry rule (false in a request).
  bool retryRequested = false;
  bool toolTimedOut = false;
};

// 32 lower-case hexadecimal digits from a fresh random GUID.
std::string NewOperationId();

// The checks before a make, upgrade or restore request, in their order; the
// refusal text, or empty when the request may go on.
std::string CheckUsbRequest(disk::TDiskManager& disks, int disk);

// The question for a size verdict. nullopt: no question (the request goes on
// with EFI on). A prompt with only an OK button is a refusal.
std::optional<Prompt> MakeQuestion(int verdict, const std::string& listText);
// The EFI flag of the request for the user's answer; nullopt: no request.
std::optional<bool> MakeAnswerEfi(int verdict, PromptAnswer answer);

std::optional<Prompt> UpgradeQuestion(int verdict, const std::string& listText);
std::optional<bool> UpgradeAnswerEfi(int verdict, PromptAnswer answer);

Prompt RestoreQuestion(const std::string& listText);

// The success texts shown with the tutorial question.
std::string SuccessWithTutorial(const char* success);

}  // namespace vbx
