// The texts the user sees, each written out here once: a changed character
// in the program fails this table.
#include <gtest/gtest.h>

#include <string>

#include "boot/CustomDiyClass.h"
#include "boot/OscdimgClass.h"
#include "core/AppConfig.h"
#include "core/BuildSettings.h"
#include "core/EnvProbes.h"
#include "core/Startup.h"
#include "core/Switches.h"
#include "images/QemuClass.h"
#include "online/UpdateClass.h"
#include "online/UpdateFormPresenter.h"
#include "payload/ToolTexts.h"
#include "presenters/HotkeyPresenter.h"
#include "presenters/InstallPresenter.h"
#include "presenters/IsoPresenter.h"
#include "presenters/LocalPresenter.h"
#include "presenters/MainPresenter.h"
#include "presenters/PageEngine.h"
#include "presenters/UsbDevicePresenter.h"
#include "tasks/IsoMakeTask.h"
#include "tasks/TaskKinds.h"
#include "tasks/UpdateWiring.h"
#include "tasks/UsbMakeTask.h"
#include "tasks/UsbRequests.h"

namespace vbx {
namespace {

// One row per checked constant. The two text members have different types on purpose of the
// comparison: EXPECT_EQ between a std::string and a const char* compares characters, while two
// const char* members would compare addresses and could fail for equal texts or pass only because
// literals were merged.
struct FixedText {
  // Written by hand and checked by nothing, so renaming a constant means changing it here too. It
  // is what tells failing rows apart, since some constants share one text: kStageDone and
  // kIsoStageDone both read "完成". Array elements carry their index, as in "kBootModeCaptions[1]".
  const char* name;
  // Copied from the program's constant while the table is built. Holding a std::string lets one
  // column take a constant of whatever type converts to it, and the copy is what gives the
  // comparison its character-by-character meaning.
  std::string actual;
  // Points at a literal, which lives as long as the program, so the row owns nothing. The
  // comparison is of raw bytes: this source and the headers with the constants must be compiled
  // with the same character sets, or equal-looking Chinese texts differ. Escapes count as what
  // they produce, so "D:\\Images" holds a single backslash and "\r\n" is two characters.
  const char* expected;
};

// Checks the wording of the constants, not where or when the program shows them. A deliberate
// change of wording needs the same edit in the constant and in its row. A newly added constant
// goes unchecked until it gets a row, because nothing compares the table with the headers. Of the
// two arrays, kBootModeCaptions is covered at indexes 0 to 2 and kComputerTypeNames at 1 and 2.
TEST(SystemTexts, EveryFixedTextReadsExactly) {
  // The array takes its length from the rows, so one can be added or removed without adjusting a
  // count, and their order has no effect. Format texts stand here unformatted, which puts the
  // number, type and order of their placeholders under the check: "%d/%d" in kUpdateFormHint and
  // the two %s in kTextComponentsIncomplete have to stay in step with the arguments the callers
  // pass. Spaces count too: kTextDirUnusable and kTextCopyFailed begin with one, so trimming
  // either makes its row fail.
  const FixedText texts[] = {
      {"kTextPersonalFilesMissing", kTextPersonalFilesMissing, "个性化设置所需文件缺失。"},
      {"kIsoLabel", kIsoLabel, "青柚子U盘"},
      {"kTextSameNameFile", kTextSameNameFile, "程序的工作目录因为存在同名文件无法创建，请重命名后再重试。"},
      {"kTextDirUnusable", kTextDirUnusable, " 目录不可用，请检查。"},
      {"kTextInitFailed", kTextInitFailed, "程序初始化失败，请检查是否被安全软件拦截。"},
      {"kDisplayName", kDisplayName, "青柚子U盘启动装机工具"},
      {"kExFatUnsupported", kExFatUnsupported, "当前操作系统不支持ExFat文件系统。"},
      {"kExFatNeedsPatch", kExFatNeedsPatch, "当前操作系统需要补丁KB955704的支持才能使用ExFat文件系统。"},
      {"kTextNoSpace", kTextNoSpace, "磁盘空间不足，请清理后再运行程序。"},
      {"kTextRunLocally", kTextRunLocally, "请在本地磁盘运行本程序。"},
      {"kUpdateFoundCaption", online::kUpdateFoundCaption, "亲，有新版或修正版本了！"},
      {"kUpdateFormHint", online::kUpdateFormHint, "正在下载 - %d/%d"},
      {"kUpdateCancelQuestion", online::kUpdateCancelQuestion, "程序正在更新，取消更新可能导致程序工作不正常！\r\n\r\n您确定要取消更新吗？"},
      {"kFileVerifyError", kFileVerifyError, "File verify error"},
      {"kFileExtractError", kFileExtractError, "File extract error"},
      {"kInstallerCaption", kInstallerCaption, "青柚子安装程序"},
      {"kShortName", kShortName, "青柚子"},
      {"kTextIsoNameEmpty", kTextIsoNameEmpty, "ISO文件名不能为空。"},
      {"kTextIsoInvalid", kTextIsoInvalid, "ISO文件不存在或无效，请重新选择。"},
      {"kTextIsoDone", kTextIsoDone, "ISO文件打包成功！"},
      {"kTextWaitTime", kTextWaitTime, "等待时间只能输入 0-30 数字，请重新输入。"},
      {"kTextPasswordChars", kTextPasswordChars, "密码不允许特殊字符，请重新输入。"},
      {"kTextTitleEmpty", kTextTitleEmpty, "菜单名称不能为空，请重新输入。"},
      {"kTextUefiHotkey", kTextUefiHotkey, "当前是 UEFI 模式，只有在传统 BIOS 兼容性模式才可以使用热键启动。"},
      {"kTextUefiPassword", kTextUefiPassword, "当前是 UEFI 模式，只有在传统 BIOS 兼容性模式才可以设置密码。"},
      {"kTextLocalInstalled", kTextLocalInstalled, "恭喜您，已经成功安装到本地硬盘！"},
      {"kTextLocalRemoved", kTextLocalRemoved, "从本地硬盘卸载成功！"},
      {"kTextVersionPrefix", kTextVersionPrefix, "程序版本："},
      {"kTextUpToDate", kTextUpToDate, "目前为最新版"},
      {"kTextUpdateNow", kTextUpdateNow, "立即更新"},
      {"kTextNewVersion", kTextNewVersion, "检测到新版本"},
      {"kTextSinglePartition", kTextSinglePartition, "当前计算机只有一个分区，这样的分区结构无法存放系统备份数据，且本工具的部分功能不能正常使用。\r\n为了您的数据安全，建议您在PE模式下调整当前计算机的分区结构，以消除此隐患。\r\n\r\n注意：硬盘分区操作有一定风险，请查阅此方面的技术知识！"},
      {"kTextAskAllComponents", kTextAskAllComponents, "下载所有组件后，当系统没有网络时，可以正常使用所有功能。\r\n\r\n是否开始下载所有组件？"},
      {"kTextNeedComponents", kTextNeedComponents, "此功能需要下载所需组件才能正常工作，点击“确定”即可开始下载。"},
      {"kTextOnlineEdition", kTextOnlineEdition, "本程序目前为在线版，为了您以后使用的方便，建议您下载核心组件以实现全部功能。\r\n\r\n您也可以稍后在右上角菜单中的“下载所有组件”执行本操作。\r\n\r\n点击确定立即下载。"},
      {"kTextPeSetReinstall", kTextPeSetReinstall, "设置成功，请重新安装本地模式使其生效。"},
      {"kTextBusy", kTextBusy, "程序正在工作，请稍候..."},
      {"kTextInsertStick", kTextInsertStick, "请插入需要制作启动盘的U盘"},
      {"kIsoStageInit", kIsoStageInit, "正在初始化，请稍候..."},
      {"kIsoStagePrepare", kIsoStagePrepare, "正在准备ISO文件，请稍候..."},
      {"kIsoStagePack", kIsoStagePack, "正在打包ISO文件，请稍候..."},
      {"kIsoStageDone", kIsoStageDone, "完成"},
      {"kIsoDataCheckFailed", kIsoDataCheckFailed, "文件校验失败，请重新下载。"},
      {"kIsoCopyError", kIsoCopyError, "File copy error"},
      {"kTextIsoDirNotWritable", kTextIsoDirNotWritable, "ISO文件所在目录不可写入，请重新选择。"},
      {"kTextIsoOverwrite", kTextIsoOverwrite, "ISO文件已经存在，是否覆盖？"},
      {"kTextComponentsIncomplete", online::kTextComponentsIncomplete, "程序组件不完整，请关闭杀毒软件后联网下载，%s或前往官网（%s）下载完整版使用"},
      {"kTextServerMaintenance", online::kTextServerMaintenance, "服务器正在维护，请稍后重试"},
      {"kTextOfflineOnly", online::kTextOfflineOnly, "离线状态，仅文件备份还原可用"},
      {"kStageInit", kStageInit, "正在初始化，请稍候..."},
      {"kStageRetry", kStageRetry, "正在进行第%d次重试，请稍候..."},
      {"kStageCheck", kStageCheck, "正在检查U盘，请稍候..."},
      {"kStagePrepare", kStagePrepare, "正在准备U盘，请稍候..."},
      {"kStageMakeUD", kStageMakeUD, "正在创建UD区，请稍候..."},
      {"kStageMakeEfi", kStageMakeEfi, "正在创建EFI区，请稍候..."},
      {"kStageFormat", kStageFormat, "正在格式化分区，请稍候..."},
      {"kStageInitDisk", kStageInitDisk, "正在初始化U盘，请稍候..."},
      {"kStageDataPartition", kStageDataPartition, "正在创建数据分区，请稍候..."},
      {"kStageClearUD", kStageClearUD, "正在清理旧的UD区，请稍候..."},
      {"kStageClearEfi", kStageClearEfi, "正在清理旧的EFI区，请稍候..."},
      {"kStageWriteUD", kStageWriteUD, "正在写入UD区，请稍候..."},
      {"kStageWriteEfi", kStageWriteEfi, "正在写入EFI区，请稍候..."},
      {"kStageRestore", kStageRestore, "正在还原空间，请稍候..."},
      {"kStageFinalCheck", kStageFinalCheck, "正在最后检查，请稍候..."},
      {"kStageDone", kStageDone, "完成"},
      {"kDataLabel", kDataLabel, "青柚子U盘"},
      {"kTextDataCheckFailed", kTextDataCheckFailed, "文件校验失败，请重新下载。"},
      {"kTextDiskGone", kTextDiskGone, "U盘当前不可使用，请使用检查U盘可用性或更换USB接口后重试。"},
      {"kTextLockedAsk", kTextLockedAsk, "U盘被其他程序占用，U盘文件关闭或安全软件扫描完成后，是否重试？"},
      {"kTextLocked", kTextLocked, "U盘被其他程序占用，请使用检查U盘可用性或更换USB接口后重试。"},
      {"kTextInitDiskError", kTextInitDiskError, "Initialize disk error"},
      {"kMainCaption", kMainCaption, "青柚子U盘启动装机工具"},
      {"kTextSystemDriveLow", kTextSystemDriveLow, "系统盘临时目录可用空间少于1GB，请清理磁盘后重试。"},
      {"kTextDiskInUse", kTextDiskInUse, "该设备正在使用中，请关闭可能使用该设备的所有程序或窗口，然后重试。"},
      {"kTextOwnStick", kTextOwnStick, "不能对本程序所在U盘进行操作，请把本程序目录移动到其他分区再重新操作。"},
      {"kTextTooSmall", kTextTooSmall, "U盘空间不足，无法制作，请使用更大容量U盘制作"},
      {"kTextNotInstalled", kTextNotInstalled, "未安装或空间不足，请使用全新制作。"},
      {"kMakeCaption", kMakeCaption, "将会删除U盘全部数据，且不可以恢复"},
      {"kUpgradeCaption", kUpgradeCaption, "升级U盘中的启动文件"},
      {"kRestoreCaption", kRestoreCaption, "即将开始还原空间"},
      {"kMakeSucceeded", kMakeSucceeded, "恭喜您，启动U盘制作成功！"},
      {"kUpgradeSucceeded", kUpgradeSucceeded, "恭喜您，启动U盘升级成功！"},
      {"kRestoreSucceeded", kRestoreSucceeded, "还原U盘空间成功！"},
      {"kAskTutorial", kAskTutorial, "是否需要查看教程呢？"},
      {"kTextCopyFailed", kTextCopyFailed, " 复制失败，原有程序保持不变。请检查磁盘空间或是否被安全软件拦截。"},
      {"kTextPathNotFull", kTextPathNotFull, "必须是以盘符开头的完整路径，例如 D:\\Images\\Veltrobox.iso。"},
      {"kTextPathBadCharacter", kTextPathBadCharacter, "路径中含有不能使用的字符（< > : \" / | ? * 或控制字符），文件夹之间请用 \\ 分隔。"},
      {"kTextPathBadPart", kTextPathBadPart, "路径中的文件名或文件夹名不能为空、不能是 . 或 ..，也不能以空格或句点结尾。"},
      {"kTextPathDeviceName", kTextPathDeviceName, "路径中含有Windows保留的设备名（CON、PRN、AUX、NUL、COM1-COM9、LPT1-LPT9）。"},
      {"kTextIsoPathTaken", kTextIsoPathTaken, "该路径已存在一个不是ISO映像的文件或文件夹，为避免误删，请重新选择ISO文件路径。"},
      {"kTextNotAvailable", kTextNotAvailable, "该功能暂不可用。"},
      {"kTextRestoreNotReady", kTextRestoreNotReady, "还原U盘空间失败，U盘未能就绪。请重新插入U盘，或使用检查U盘可用性后重试。"},
      {"kTextSizesUnknown", kTextSizesUnknown, "无法获取启动区的大小，请联网检查更新后重试。"},
      {"kTextRetriesExhausted", kTextRetriesExhausted, "已自动重试%d次仍未成功，请更换U盘或USB接口后重试。"},
      {"kQemuWindowTitle", kQemuWindowTitle, "青柚子 - 模拟测试（按住 Ctrl + Alt 释放鼠标）"},
      {"kBootModeCaptions[0]", kBootModeCaptions[0], "BIOS"},
      {"kBootModeCaptions[1]", kBootModeCaptions[1], "UEFI 64位"},
      {"kBootModeCaptions[2]", kBootModeCaptions[2], "UEFI 32位"},
      {"kTextBrandHotkey", kTextBrandHotkey, "该机型的U盘启动快捷键："},
      {"kTextOwnHotkey", kTextOwnHotkey, "本机U盘启动快捷键："},
      {"kComputerTypeNames[1]", online::kComputerTypeNames[1], "台式机"},
      {"kComputerTypeNames[2]", online::kComputerTypeNames[2], "笔记本"},
  };
  // EXPECT_EQ rather than ASSERT_EQ keeps the loop going after a mismatch, so one run lists all
  // differing texts. Iterating by reference avoids copying each row's string, and the streamed
  // name is printed only for a row that fails.
  for (const auto& t : texts) EXPECT_EQ(t.actual, t.expected) << t.name;
}

}  // namespace
}  // namespace vbx
