/*
 * Turns command-line words into options and carries out one console command on the engine, ending
 * with an exit code. ParseConsoleArguments changes nothing on the computer and reports problems in
 * `error`, which RunConsole tests before it builds a Console and calls Run. A command with lengthy
 * work does its checks and questions first, then queues a task and blocks in a TaskWaiter, which
 * pumps the UI invoker until the task's completion slot is called. The progress and completion
 * slots belong to the engine and are shared, so each user has to clear them, and only one waiter
 * may live at a time.
 */
#include "tasks/ConsoleFront.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>

#include "boot/OscdimgClass.h"
#include "core/AppConfig.h"
#include "core/EnvProbes.h"
#include "core/FileHelpers.h"
#include "core/Path.h"
#include "core/Switches.h"
#include "core/TextHelpers.h"
#include "disk/DiskManager.h"
#include "images/ISOClass.h"
#include "images/WinImagingClass.h"
#include "online/HotkeyClass.h"
#include "online/UpdateClass.h"
#include "platform/Clock.h"
#include "platform/Platform.h"
#include "tasks/Engine.h"
#include "tasks/IsoMakeTask.h"
#include "tasks/LocalModeTask.h"
#include "tasks/SimBootTask.h"
#include "tasks/UsbMakeTask.h"
#include "tasks/UsbRequests.h"

namespace vbx {

namespace {

constexpr const char* kNl = "\r\n";
constexpr const char* kTextIsoPathMissing = "请指定ISO文件的完整路径。";

std::string Lower(const std::string& s) { return path::LowerAscii(s); }


// Why the path cannot be where an image is written; empty when it can.
std::string IsoPathProblem(const std::string& file) {
  if (file.empty()) return kTextIsoPathMissing;
  if (const std::string problem = CommandLinePathProblem(file); !problem.empty())
    return std::string("ISO文件路径无效：") + problem;
  // A path that ends in a backslash names a folder and no file, so it counts as missing.
  if (path::ExtractFileName(file).empty()) return kTextIsoPathMissing;
  return {};
}

// "(hd1)" or "1" names disk 1.
bool IsLocalHotkey(const std::string& value) {
  // The comparison ignores case: the option parser passes the lower-cased value, for example "f8".
  for (const char* key : kHotkeys)
    if (path::SameText(value, key)) return true;
  return false;
}

// In "(hd12)" the text has 6 characters, so substr(3, 2) leaves "12". Signs, blanks and numbers
// above 15 are refused, and `disk` is written only on success.
bool ParseDisk(const std::string& text, int& disk) {
  std::string t = Lower(text);
  if (t.rfind("(hd", 0) == 0 && t.size() > 4 && t.back() == ')') t = t.substr(3, t.size() - 4);
  long long n = 0;
  if (!ParseNumber(t, n) || n > 15) return false;
  disk = static_cast<int>(n);
  return true;
}

// From 2^30 bytes on the size is shown in GB with one decimal: 8,000,000,000 bytes give "7.5 GB",
// while 536,870,912 bytes give "512 MB".
std::string SizeText(uint64_t bytes) {
  char buffer[64];
  if (bytes >= (1ull << 30)) std::snprintf(buffer, sizeof buffer, "%.1f GB", bytes / 1073741824.0);
  else std::snprintf(buffer, sizeof buffer, "%.0f MB", bytes / 1048576.0);
  return buffer;
}

std::string ButtonsText(PromptButtons buttons) {
  switch (buttons) {
    case PromptButtons::Ok: return "[O]K";
    case PromptButtons::OkCancel: return "[O]K / [C]ancel";
    case PromptButtons::YesNo: return "[Y]es / [N]o";
    case PromptButtons::YesNoCancel: return "[Y]es / [N]o / [C]ancel";
  }
  return "";
}

// Tells whether a prompt with these buttons can be answered this way. AnswerOnConsole uses it to
// turn down typed replies that the question doesn't offer and to choose between Yes and OK under
// /yes.
bool Offers(PromptButtons buttons, PromptAnswer answer) {
  switch (answer) {
    case PromptAnswer::Ok: return buttons == PromptButtons::Ok || buttons == PromptButtons::OkCancel;
    case PromptAnswer::Cancel:
      return buttons == PromptButtons::OkCancel || buttons == PromptButtons::YesNoCancel;
    case PromptAnswer::Yes:
    case PromptAnswer::No:
      return buttons == PromptButtons::YesNo || buttons == PromptButtons::YesNoCancel;
  }
  return false;
}


// Carries out one command. It only borrows the options, engine, UI invoker and console, which have
// to outlive it, and it keeps no state of its own between commands.
class Console {
 public:
  Console(const ConsoleOptions& o, TEngine& e, platform::IUiInvoker& ui, IConsoleIo& io)
      : o_(o), e_(e), ui_(ui), io_(io) {}

  int Run();

 private:
  int List();
  int Layout();
  int Make();
  int Upgrade();
  int Restore();
  int Iso();
  int Images();
  int Boot();
  int Local();
  int LocalStatus();
  int LocalInstall();
  int Catalogue();

  // The USB disk the options name, after a fresh scan; null with a message.
  disk::PDiskInfo Stick();
  // The stick after the request checks of the pages; null with the exit code.
  disk::PDiskInfo CheckedStick(std::string& list, int& code);
  PromptAnswer Ask(const Prompt& p) { return e_.Ask(p); }
  void Line(const std::string& text) { io_.Write(text + kNl); }
  bool ApplySizes();
  int Finish(TaskWaiter& waiter, uint8_t kind, const char* success);

  const ConsoleOptions& o_;
  TEngine& e_;
  platform::IUiInvoker& ui_;
  IConsoleIo& io_;
};

// Looks only among the USB disks of a fresh scan. The number of a fixed disk therefore ends in the
// "not found" message, and the commands that write to a stick cannot pick one by mistake.
disk::PDiskInfo Console::Stick() {
  e_.disks.RefreshAndScan();
  for (const auto& d : e_.disks.UsbDisks())
    if (d->diskNumber == o_.disk) return d;
  Line("没有找到U盘 (hd" + std::to_string(o_.disk) + ")。");
  return nullptr;
}

// Shared start of the commands that work on a stick. On null, `code` holds the exit code to
// return: usage for an unknown disk, refused when the request check objects. On success `code` is
// left alone and `list` holds the disk's description, which the later questions show.
disk::PDiskInfo Console::CheckedStick(std::string& list, int& code) {
  auto stick = Stick();
  if (!stick) {
    code = kExitUsage;
    return nullptr;
  }
  list = e_.disks.UsbListText(*stick);
  Line(list);
  if (auto refusal = CheckUsbRequest(e_.disks, stick->diskNumber); !refusal.empty()) {
    Line(refusal);
    code = kExitRefused;
    return nullptr;
  }
  return stick;
}

bool Console::ApplySizes() {
  // A size given alone leaves the other one as it is: /ud:600 changes the boot area and passes the
  // present EFI size back in. 0 stands for "not given".
  if (o_.udMiB || o_.efiMiB) {
    e_.disks.SetPayloadSizes(o_.udMiB ? o_.udMiB : e_.disks.UdMiB(), o_.efiMiB ? o_.efiMiB : e_.disks.EfiMiB());
  }
  // Tested after the options are applied, so sizes from the command line are enough when the
  // manager knows none.
  if (e_.disks.UdMiB() == 0 || e_.disks.EfiMiB() == 0) {
    Line("启动区和EFI区的大小未知：请联网更新后重试，或用 /ud:<MiB> /efi:<MiB> 指定。");
    return false;
  }
  return true;
}

int Console::Finish(TaskWaiter& waiter, uint8_t kind, const char* success) {
  // An empty result text means success, but a cancelled wait also returns an empty text.
  // Cancelled() therefore has to be asked first, or a cancelled task would be reported as done.
  const std::string result = waiter.Wait(kind);
  if (waiter.Cancelled()) {
    Line("已取消。");
    return kExitRefused;
  }
  if (result.empty()) {
    Line(success);
    return kExitOk;
  }
  Line(result);
  return kExitFailed;
}

int Console::List() {
  e_.disks.RefreshAndScan();
  const auto disks = e_.disks.Items();
  if (disks.empty()) Line("没有找到磁盘。");
  for (const auto& d : disks) {
    // USB disks use the manager's own description; for other disks the line is put together here
    // in the form "(hd0)name (size)".
    std::string head = d->kind == disk::kKindUsb ? e_.disks.UsbListText(*d)
                                                 : "(hd" + std::to_string(d->diskNumber) + ")" + d->name +
                                                       " (" + SizeText(d->size) + ")";
    if (d->kind != disk::kKindUsb) head += d->systemDisk ? "  [本地磁盘, 系统]" : "  [本地磁盘]";
    else head += "  [U盘]";
    Line(head);
    for (const auto& p : e_.disks.Partitions().PartitionsOf(d->diskNumber)) {
      Line("    " + std::to_string(p->position) + "  " + (p->letter.empty() ? "--" : p->letter) + "  " +
           (p->fileSystem.empty() ? "-" : p->fileSystem) + "  " + SizeText(p->length) +
           (p->label.empty() ? "" : "  \"" + p->label + "\""));
    }
  }
  return kExitOk;
}

// Read-only apart from mounting the data partition for a moment to list its folders.
int Console::Layout() {
  auto stick = Stick();
  if (!stick) return kExitUsage;
  Line(e_.disks.UsbListText(*stick));
  Line("分区:");
  for (const auto& p : e_.disks.Partitions().PartitionsOf(stick->diskNumber)) {
    char type[16];
    std::snprintf(type, sizeof type, "0x%02X", p->mbrType);
    Line("    " + std::to_string(p->position) + "  " + type + "  " + (p->fileSystem.empty() ? "-" : p->fileSystem) +
         "  " + SizeText(p->length) + "  " + (p->letter.empty() ? "--" : p->letter) +
         (p->label.empty() ? "" : "  \"" + p->label + "\""));
  }
  uint32_t area = 0;
  if (e_.disks.GetBootAreaSize(stick->diskNumber, area))
    Line("UD区数据: " + std::to_string(area) + " 字节");
  else
    Line("UD区: 无");
  auto p0 = e_.disks.Partitions().GetItems(stick->diskNumber, 0);
  std::string letter;
  // The letter has to be two characters such as "E:", because it is used below to build the root
  // path.
  if (p0 && e_.disks.Partitions().MountPartition(*p0, true, letter) && letter.size() == 2) {
    Line("数据分区 " + letter + "\\ 的文件夹:");
    std::vector<std::string> all;
    // Folders are listed up to three levels deep; substr(3) then cuts "E:\" off each of them.
    FindFiles(nullptr, letter + "\\", {"*"}, true, true, all, 3);
    for (const auto& folder : all) Line("    " + folder.substr(3));
    std::string rest;
    // Called with false to take the mount back after listing; the returned text is not needed.
    e_.disks.Partitions().MountPartition(*p0, false, rest);
  }
  return kExitOk;
}

// Everything that can refuse the job comes before the task is queued: the stick, exFAT support,
// the sizes, the space check and the user's answer. After that point the data on the stick is
// lost.
int Console::Make() {
  std::string list;
  int refused = kExitOk;
  auto stick = CheckedStick(list, refused);
  if (!stick) return refused;
  // Format 1 is exFAT, the one format that needs a support check first.
  if (o_.fileSystem == 1) {
    std::string message;
    if (!CheckExFatSupport(message)) {
      Line(message);
      return kExitRefused;
    }
  }
  if (!ApplySizes()) return kExitRefused;
  // The verdict decides whether there is a question at all and how its answer is read. Without a
  // question the EFI part stays on; an empty optional from MakeAnswerEfi means that the user
  // backed out.
  const int verdict = e_.disks.CheckSpace(stick->diskNumber, disk::kCheckMake);
  bool efi = true;
  if (auto question = MakeQuestion(verdict, list)) {
    auto answered = MakeAnswerEfi(verdict, Ask(*question));
    if (!answered) return kExitRefused;
    efi = *answered;
  }
  auto params = std::make_shared<TMakeParameters>();
  params->disk = stick->diskNumber;
  params->usbMode = o_.usbMode;
  params->fileSystem = o_.fileSystem;
  // A negative method means that none was given, so the configured default is used.
  params->method = o_.method >= 0 ? o_.method : e_.config.DefaultMode;
  // /noefi wins even when the question was answered in favour of EFI.
  params->efi = efi && !o_.noEfi;
  params->operationId = NewOperationId();
  Line(std::string("模式: ") + kUsbModeNames[params->usbMode] + "  格式: " + kFileSystemNames[params->fileSystem] +
       "  方法: " + std::to_string(params->method) + "  EFI: " + (params->efi ? "是" : "否"));
  // The waiter is created before the request, so its progress handler is in place when the task
  // starts to report.
  TaskWaiter waiter(e_, ui_, io_);
  e_.work.RequestUSBMake(params->disk, params);
  return Finish(waiter, kTaskUSBMake, kMakeSucceeded);
}

// Waits for two tasks in turn: the check, which asks and then queues the upgrade, and the upgrade
// itself. One waiter spans both, so the progress of each is shown.
int Console::Upgrade() {
  std::string list;
  int refused = kExitOk;
  auto stick = CheckedStick(list, refused);
  if (!stick) return refused;
  if (!ApplySizes()) return kExitRefused;
  TaskWaiter waiter(e_, ui_, io_);
  // The check asks its questions and queues the upgrade itself.
  bool requested = false;
  {
    bool done = false;
    // The callback captures the two local flags by reference, so the slot is cleared below before
    // `done` goes out of scope. The task's answer tells whether the upgrade was queued.
    e_.work.slots.completed[kTaskUpgradeCheck] = [&](TTaskThread& task) {
      requested = task.answer;
      done = true;
    };
    e_.work.RequestUpgradeCheck(stick->diskNumber, list);
    while (!done) {
      ui_.Pump();
      platform::Clock().Sleep(20);
    }
    e_.work.slots.completed[kTaskUpgradeCheck] = nullptr;
  }
  // Without this test the wait below would listen for an upgrade that was never queued and would
  // not end by itself.
  if (!requested) return kExitRefused;
  return Finish(waiter, kTaskUSBUpgrade, kUpgradeSucceeded);
}

int Console::Restore() {
  std::string list;
  int refused = kExitOk;
  auto stick = CheckedStick(list, refused);
  if (!stick) return refused;
  // Only an explicit OK goes on; any other reply leaves the stick unchanged.
  if (Ask(RestoreQuestion(list)) != PromptAnswer::Ok) return kExitRefused;
  TaskWaiter waiter(e_, ui_, io_);
  e_.work.RequestUSBRestore(stick->diskNumber);
  return Finish(waiter, kTaskUSBRestore, kRestoreSucceeded);
}

int Console::Iso() {
  if (const std::string problem = IsoPathProblem(o_.path); !problem.empty()) {
    Line(problem);
    return kExitUsage;
  }
  // The checks and the question of the ISO page.
  const std::string folder = path::ExtractFileDir(o_.path);
  // The folder is created when missing and tested for writing before the user is asked anything,
  // so a bad target is refused at once.
  if (ForceDirectories(folder) != 0 || !IsDirWritable(folder)) {
    Line(kTextIsoDirNotWritable);
    return kExitRefused;
  }
  // An existing file may be replaced only if it is an ISO image, and then only after a Yes.
  // Anything else at that path is refused without a question.
  switch (IsoTargetOf(o_.path)) {
    case IsoTarget::Other:
      Line(kTextIsoPathTaken);
      return kExitRefused;
    case IsoTarget::IsoImage:
      if (Ask(IsoOverwriteQuestion()) != PromptAnswer::Yes) return kExitRefused;
      break;
    case IsoTarget::Free:
      break;
  }
  TaskWaiter waiter(e_, ui_, io_);
  e_.work.RequestIsoMake(o_.path);
  return Finish(waiter, kTaskIsoMake, "ISO镜像创建成功！");
}

// The images of a WIM, ESD or SWM file; for an ISO file, those of the system
// image the image search finds inside it.
int Console::Images() {
  // A copy, because for an ISO it is replaced below by the system image found inside it.
  std::string image = o_.path;
  if (!platform::Files().FileExists(image)) {
    Line("找不到映像文件: " + image);
    return kExitUsage;
  }
  if (TISOClass::IsIsoImage(image)) {
    TaskWaiter waiter(e_, ui_, io_);
    std::vector<std::string> found;
    e_.work.RequestIsoScan(image);
    // The scan can end well and still find nothing, so the exit code and the empty list are tested
    // separately. front() is reached only with at least one entry.
    if (const int code = waiter.Outcome(kTaskIsoScan, &found); code != kExitOk) return code;
    if (found.empty()) {
      Line("ISO镜像中没有找到系统映像文件: " + image);
      if (!e_.iso.LastError.empty()) Line(e_.iso.LastError);
      return kExitFailed;
    }
    image = found.front();
    Line("ISO镜像已加载为 " + e_.iso.MountedDrive() + "，系统映像: " + image);
  }
  if (!e_.wimInfo.ReadImageList(image)) {
    Line("无法读取映像文件的映像列表: " + image);
    Line(e_.wimInfo.LastError);
    return kExitFailed;
  }
  Line("映像文件: " + image + "  (" + std::to_string(e_.wimInfo.ImageCount()) + " 个映像)");
  Line("索引  名称  版本  架构  系统版本  大小  修改时间");
  for (size_t i = 0; i < e_.wimInfo.Count(); ++i) {
    const TWimImageInfo& info = *e_.wimInfo.Get(i);
    char modified[32] = "-";
    // Year 0 means that no date is known, and the "-" from the initialisation stays.
    if (info.Modified.year != 0)
      std::snprintf(modified, sizeof modified, "%04d-%02d-%02d %02d:%02d:%02d", info.Modified.year,
                    info.Modified.month, info.Modified.day, info.Modified.hour, info.Modified.minute,
                    info.Modified.second);
    Line(std::to_string(info.Index) + "  " + (info.Name.empty() ? "-" : info.Name) + "  " +
         (info.EditionId.empty() ? "-" : info.EditionId) + "  " + (info.Is64Bit ? "x64" : "x86") + "  " +
         (info.VersionMajor || info.VersionMinor
              ? std::to_string(info.VersionMajor) + "." + std::to_string(info.VersionMinor)
              : std::string("-")) +
         "  " + FormatByteSize(static_cast<int64_t>(info.TotalBytes)) + "  " + modified);
  }
  return kExitOk;
}

// Starts either a stick or an ISO file in the emulator. The parser sets the disk to -1 when the
// word was not a disk number, and that sign decides here which checks apply.
int Console::Boot() {
  const int mode = o_.firmware;
  if (o_.disk >= 0) {
    // The checks of the USB page's test menu.
    std::string list;
    int refused = kExitOk;
    auto stick = CheckedStick(list, refused);
    if (!stick) return refused;
  } else if (!IsIsoImage(o_.path)) {
    Line(kTextIsoInvalid);
    return kExitRefused;
  }
  Line(std::string("模拟启动: ") + (o_.disk >= 0 ? "(hd" + std::to_string(o_.disk) + ")" : o_.path) + "  " +
       kBootModeCaptions[mode]);
  Line("关闭模拟器窗口即可结束模拟启动。");
  TaskWaiter waiter(e_, ui_, io_);
  // Exactly one source is handed over: a disk number with an empty path, or -1 with the path of
  // the image.
  e_.work.RequestSimBoot(o_.disk, o_.disk >= 0 ? std::string() : o_.path, mode);
  return Finish(waiter, kTaskSimBoot, "模拟启动已结束。");
}

// Only reports; it relies on Local having scanned the disks and refreshed the local state just
// before.
int Console::LocalStatus() {
  const auto state = e_.LocalState();
  auto boot = e_.disks.FindBootPartition();
  const bool bcd = e_.bcd.UsesBCD();
  Line(std::string("引导方式: ") + (bcd ? "BCD" : "boot.ini"));
  if (boot) {
    const char* style = boot->workingStyle == disk::kBootUefi ? "UEFI" : boot->workingStyle == disk::kBootBios ? "BIOS" : "-";
    Line("引导分区: (hd" + std::to_string(boot->diskNumber) + ") 分区 " + std::to_string(boot->position) + "  " +
         (boot->letter.empty() ? "--" : boot->letter) + "  " + style);
  } else {
    Line("引导分区: 无");
  }
  // State 2 is tested first because it says more than `present`: the PE entry is installed and is
  // also the default for the next start.
  const char* installed = state.installState == 2 ? "已安装，下次启动默认进入PE" : state.present ? "已安装" : "未安装";
  Line(std::string("本地模式: ") + installed + (state.chosen ? "（用户安装）" : ""));
  Line(std::string("待执行的PE任务: ") + (state.pending ? "有" : "无"));
  const std::string folder = e_.localPE.FindLocalPEDir();
  Line("本地PE文件夹: " + (folder.empty() ? std::string("--") : folder));
  Line(std::string("引导配置: ") + (BootConfigurationHealthy(e_.bcd, e_.disks) ? "正常" : "无法读取"));
  return kExitOk;
}

// Goes through the checks from cheap to final, then asks, and only then queues the installation. A
// partition that isn't on a local disk is a usage error; the later refusals return the refused
// code.
int Console::LocalInstall() {
  // Prints a message and yields the refused code, so that each check below fits in a single
  // return.
  auto line = [this](const char* text) {
    Line(text);
    return kExitRefused;
  };
  // Without a letter the drive of the running Windows is used, for example "C:".
  std::string letter = o_.letter.empty() ? path::ExtractFileDrive(GetWindowsDir()) : o_.letter;
  auto partition = e_.disks.Partitions().PartitionByLetter(letter);
  auto owner = partition ? e_.disks.Items() : std::vector<disk::PDiskInfo>{};
  // Having the letter is not enough: the partition's disk must be of the local kind, so a USB
  // stick is not accepted as a target. When the letter is unknown the list stays empty and the
  // test is false.
  const bool local = partition && std::any_of(owner.begin(), owner.end(), [&](const disk::PDiskInfo& d) {
                       return d->diskNumber == partition->diskNumber && d->kind == disk::kKindLocal;
                     });
  if (!local) {
    Line("没有找到本地硬盘分区 " + letter + "。");
    return kExitUsage;
  }
  const bool uefi = IsUEFIFirmware();
  if (o_.peVersion != 0) {
    // For this run only; the edition the menu chooses stays as it is.
    if (o_.peVersion > e_.config.MaxPEVersion || (o_.peVersion == 1 && uefi)) {
      Line("该PE版本不能用于本机。");
      return kExitRefused;
    }
    e_.config.PEVersion = o_.peVersion;
  }
  // On UEFI a hotkey or password is refused and not silently dropped, so nobody expects protection
  // that the boot entry won't have.
  if (uefi && !o_.hotkey.empty()) return line(kTextUefiHotkey);
  if (uefi && !o_.password.empty()) return line(kTextUefiPassword);
  // 1ull << 30 is 1 GiB, the free space demanded of the system drive.
  if (!e_.disks.SystemDriveHasFree(1ull << 30)) return line(kTextSystemDriveLow);
  // The option is kept as typed until here. An empty optional means that the text is no valid
  // waiting time; the value is later narrowed to eight bits.
  const auto wait = ParseLocalWaitTime(o_.waitTime);
  if (!wait) return line(kTextWaitTime);
  if (!LocalPasswordAllowed(o_.password)) return line(kTextPasswordChars);
  const std::string title = Trim(o_.title);
  if (title.empty()) return line(kTextTitleEmpty);
  Prompt question;
  question.text = std::string("即将安装到本地硬盘。") + kNl + "您确定要继续吗？";
  question.caption = "即将开始安装到 " + partition->letter;
  question.buttons = PromptButtons::OkCancel;
  question.icon = PromptIcon::Question;
  // An empty line or the end of input takes the default answer, so an unattended console doesn't
  // install by accident.
  question.defaultAnswer = PromptAnswer::Cancel;
  if (Ask(question) != PromptAnswer::Ok) return kExitRefused;
  auto options = std::make_shared<TLocalInstallOptions>();
  options->letter = partition->letter;
  // Giving a hotkey is what selects mode 1; without one the entry goes into the system menu, mode
  // 0.
  options->bootMode = o_.hotkey.empty() ? 0 : 1;
  options->hotkey = path::UpperAscii(o_.hotkey);
  options->password = Trim(o_.password);
  options->title = title;
  options->waitTime = static_cast<uint8_t>(*wait);
  // A PE task that already waits runs only if the PE entry is the default at the next start, so a
  // pending task makes the new entry the default.
  options->makeDefault = e_.LocalState().pending;
  Line("安装到: " + partition->letter + "  PE: " + PeEdition(e_.config.PEVersion ? e_.config.PEVersion : 3)->image +
       "  启动方式: " + (options->bootMode ? "热键 " + options->hotkey : std::string("系统菜单")) +
       "  等待: " + std::to_string(*wait) + " 秒  标题: " + title + (options->password.empty() ? "" : "  有密码"));
  TaskWaiter waiter(e_, ui_, io_);
  e_.work.RequestLocalInstall(options, 0);
  return Finish(waiter, kTaskLocalInstall, kTextLocalInstalled);
}

// The disk scan and the refreshed local state come before the action is chosen, because each
// branch reads one or both. What is left after status, install and cancel is the removal.
int Console::Local() {
  e_.disks.RefreshAndScan();
  e_.RefreshLocalState();
  if (o_.action == "status") return LocalStatus();
  if (o_.action == "install") return LocalInstall();
  const auto state = e_.LocalState();
  if (o_.action == "cancel") {
    if (!state.pending) {
      Line("没有待执行的PE任务。");
      return kExitRefused;
    }
    TaskWaiter waiter(e_, ui_, io_);
    // The second argument is true only when the user did not install local mode himself. The
    // uninstall below passes true only when no PE task is waiting.
    e_.work.RequestLocalRemove(4, !state.chosen);
    return Finish(waiter, kTaskLocalRemove, "PE任务已取消。");
  }
  // remove: the local page's uninstall.
  if (!state.present && !state.chosen) {
    Line("本地硬盘未安装。");
    return kExitRefused;
  }
  Prompt question;
  question.text = std::string("即将开始从本地硬盘卸载。") + kNl + "您确定要继续吗？";
  question.caption = "即将开始卸载";
  question.buttons = PromptButtons::OkCancel;
  question.icon = PromptIcon::Question;
  question.defaultAnswer = PromptAnswer::Cancel;
  if (Ask(question) != PromptAnswer::Ok) return kExitRefused;
  TaskWaiter waiter(e_, ui_, io_);
  e_.work.RequestLocalRemove(0, !state.pending);
  return Finish(waiter, kTaskLocalRemove, kTextLocalRemoved);
}

// The classification of a catalogue entry in one or two words.
std::string SupportText(const online::TOnlineOSItem& item) {
  // "Not supported" wins over a recommendation. Low memory doesn't exclude an entry; it is added
  // to it, as in "推荐，内存不足", or stands alone.
  if (item.Support == online::kSupportNone) return "不支持";
  const char* memory = item.Support == online::kSupportLowMemory ? "内存不足" : "";
  if (item.Recommended) return std::string("推荐") + (*memory ? std::string("，") + memory : "");
  return *memory ? memory : "可安装";
}

// The environment check of the reinstall pages, then the catalogue as the
// online list shows it: group rows with their images, each classified.
int Console::Catalogue() {
  // The waiter has to exist before the next assignment: its constructor fills OnProgress, which is
  // then replaced by a handler that prints stage names. Its destructor clears the slot, whichever
  // handler is in it.
  TaskWaiter waiter(e_, ui_, io_);
  // The stages as lines (their positions are stage numbers, not percentages).
  e_.work.slots.OnProgress = [this](const TTaskProgress& p) {
    if (p.kind == kTaskReinstallPrep && !p.stage.empty()) Line(p.stage);
  };
  e_.work.RequestReinstallPrep();
  // Wait is used directly instead of Outcome, and so the cancelled case has to be told apart here
  // before the empty text is taken as success.
  const std::string refused = waiter.Wait(kTaskReinstallPrep);
  if (waiter.Cancelled()) {
    Line("已取消。");
    return kExitRefused;
  }
  // The component check before the task can keep it from running.
  if (!refused.empty()) {
    Line(refused);
    return kExitFailed;
  }
  const online::TComputerInfo& info = e_.computerInfo;
  const bool isOnline = e_.work.IsOnline();
  if (info.OsInfoOk) {
    Line("系统: " + info.OsProductName + (info.OsEdition.empty() ? "" : " " + info.OsEdition) + " " +
         online::kArchitectureNames[info.Architecture] + (info.IsUefi ? "  UEFI" : "  BIOS"));
  }
  Line("内存: " + std::to_string(info.MemoryMB) + " MB");
  Line(std::string("引导配置: ") + (info.BootCheckOk ? "已通过" : "未通过"));
  // Problems of the environment are printed but don't end the command; the catalogue is still
  // listed.
  const std::string problems = e_.EnvironmentError();
  if (!problems.empty()) Line(problems);
  if (!info.CatalogueLoaded) {
    // Why, where it is not the catalogue itself: offline, or the update
    // document read switches online images off.
    const bool documentHeld = e_.Update() && !e_.Update()->Document().empty();
    if (!isOnline) Line("离线状态，无法获取在线系统列表。");
    else if (documentHeld && !info.OnlineOsEnabled) Line("在线系统暂未开放。");
    Line(online::kTextCatalogueFailed);
    return kExitFailed;
  }
  const auto order = info.DisplayOrder();
  Line("在线系统 (" + std::to_string(order.size()) + "):");
  for (const online::TOnlineOSItem* item : order) {
    // An entry with a parent is an image inside a group: it is indented and carries the group's
    // name before its own.
    const bool child = item->Parent != nullptr;
    std::string row = std::string(child ? "    " : "") + item->Key + " [" + SupportText(*item) + "] " +
                      (child ? item->Parent->Name + " " : "") + item->Name;
    if (item->Size > 0) row += "  镜像大小: " + FormatByteSize(item->Size);
    if (!item->Time.empty()) row += "  更新时间: " + item->Time;
    Line(row);
  }
  return kExitOk;
}

// Picks the method by the command's name. A name not handled here prints the help and returns the
// usage code; "help" itself prints the same text but counts as success.
int Console::Run() {
  if (o_.command == "list") return List();
  if (o_.command == "layout") return Layout();
  if (o_.command == "make") return Make();
  if (o_.command == "upgrade") return Upgrade();
  if (o_.command == "restore") return Restore();
  if (o_.command == "iso") return Iso();
  if (o_.command == "images") return Images();
  if (o_.command == "boot") return Boot();
  if (o_.command == "hotkey") return RunHotkeyCommand(o_, e_.hotkeys, io_);
  if (o_.command == "local") return Local();
  if (o_.command == "catalogue") return Catalogue();
  if (IsBackupCommand(o_.command)) return RunBackupConsole(o_, e_, ui_, io_);
  io_.Write(ConsoleHelp());
  return o_.command == "help" ? kExitOk : kExitUsage;
}

}  // namespace

// Takes over the engine's single progress slot. A second waiter would replace this handler, and
// its destructor would leave the first one without progress.
TaskWaiter::TaskWaiter(TEngine& engine, platform::IUiInvoker& ui, IConsoleIo& io) : e_(engine), ui_(ui), io_(io) {
  e_.work.slots.OnProgress = [this](const TTaskProgress& p) { Progress(p); };
}

// The handler captures this object, so it has to leave the slot before the object is gone.
TaskWaiter::~TaskWaiter() { e_.work.slots.OnProgress = nullptr; }

// Blocks until the task of this kind completes or the user interrupts, and returns the task's
// text, which is empty on success. Answer and results are copied out inside the completion call.
// After an interrupt they stay untouched and the text is empty, so callers have to ask
// Cancelled().
std::string TaskWaiter::Wait(uint8_t kind, bool* answer, std::vector<std::string>* results) {
  bool done = false;
  std::string result;
  // The callback writes to locals of this call by reference. Both ways out of the loop pass the
  // line that clears the slot, so a late completion cannot write to them.
  e_.work.slots.completed[kind] = [&](TTaskThread& task) {
    result = task.Result();
    if (answer) *answer = task.answer;
    if (results) *results = task.results;
    done = true;
  };
  while (!done) {
    if (io_.Interrupted()) {
      // Stops the task and every tool it runs; a stopped task makes no completion call.
      io_.Write(std::string("正在取消，请稍候...") + kNl);
      e_.work.CancelTasks();
      cancelled_ = true;
      break;
    }
    // Pumping lets queued callbacks run on this thread, the completion call among them; the short
    // sleep keeps the loop from using a whole processor core.
    ui_.Pump();
    platform::Clock().Sleep(20);
  }
  e_.work.slots.completed[kind] = nullptr;
  return result;
}

// Wait with the texts and exit codes added: cancelled gives refused, a non-empty text gives
// failed, and an empty one success without printing anything. The cancelled test has to come first
// because that text is empty too.
int TaskWaiter::Outcome(uint8_t kind, std::vector<std::string>* results) {
  const std::string result = Wait(kind, nullptr, results);
  if (cancelled_) {
    io_.Write(std::string("已取消。") + kNl);
    return kExitRefused;
  }
  if (!result.empty()) {
    io_.Write(result + kNl);
    return kExitFailed;
  }
  return kExitOk;
}

// Thins the reports out to readable lines. A new stage is printed at once; within a stage the
// position must have grown by at least 10, so after a line at 20, 25 is dropped and 30 is printed.
void TaskWaiter::Progress(const TTaskProgress& p) {
  if (p.stage.empty()) return;
  // One line per stage report; interpolated steps in between are not shown.
  if (p.stage == lastStage_ && p.position == lastPosition_) return;
  if (p.stage == lastStage_ && p.position < lastPosition_ + 10) return;
  lastStage_ = p.stage;
  lastPosition_ = p.position;
  char line[64];
  std::snprintf(line, sizeof line, "[%3lld%%] ", static_cast<long long>(p.position));
  io_.Write(line + p.stage + kNl);
}

// Accepts plain digits only, without sign or blanks. The limit of 12 characters keeps the value at
// 999,999,999,999 or below, so the multiplication cannot overflow. `out` is written only on
// success, which lets callers preset a default.
bool ParseNumber(const std::string& text, long long& out) {
  if (text.empty() || text.size() > 12) return false;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

bool IsReinstallCommand(const std::string& command) { return command == "reinstall"; }

bool IsSoftwareCommand(const std::string& command) { return command == "soft"; }

bool IsRestorePointCommand(const std::string& command) {
  return command == "points" || command == "backup" || command == "restore-point";
}

// Works in two steps: the loop sorts the arguments into switches and plain words, then the words
// are read according to the command. Switches may stand before or after the words. Combinations
// that don't fit end up in `error`, and nothing is carried out here.
ConsoleOptions ParseConsoleArguments(const std::vector<std::string>& args) {
  ConsoleOptions o;
  std::vector<std::string> words;
  for (const auto& arg : args) {
    // The lower-case copy serves for comparing. Words are stored from the original argument, and
    // so paths and names keep their case.
    const std::string a = Lower(arg);
    if (a.empty()) continue;
    if (a[0] != '/' && a[0] != '-') {
      words.push_back(arg);
      continue;
    }
    // One character is cut from "/yes" and "-yes", two from "--yes".
    std::string name = a.substr(a[0] == '-' && a.size() > 1 && a[1] == '-' ? 2 : 1);
    std::string value;
    // Splits at the first colon or equals sign only, so in "/to:D:\Store" the value keeps its own
    // colon.
    if (const size_t at = name.find_first_of(":="); at != std::string::npos) {
      value = name.substr(at + 1);
      name = name.substr(0, at);
    }
    long long n = 0;
    // The order of this chain matters: a branch with a value test matches only a valid value, and
    // an option whose value didn't fit falls through to the list of known names near the end.
    // There it is reported as a bad value and not as an unknown option.
    if (name == "yes" || name == "y") o.yes = true;
    else if (name == "noefi") o.noEfi = true;
    else if (name == "mode" && (value == "hdd" || value == "usb-hdd")) o.usbMode = 0;
    else if (name == "mode" && (value == "zip" || value == "usb-zip")) o.usbMode = 1;
    else if (name == "fs" && value == "fat32") o.fileSystem = 0;
    else if (name == "fs" && value == "exfat") o.fileSystem = 1;
    else if (name == "fs" && value == "ntfs") o.fileSystem = 2;
    else if (name == "method" && (value == "0" || value == "1")) o.method = value[0] - '0';
    else if ((name == "ud" || name == "efi") && ParseNumber(value, n) && n > 0 && n <= 65535)
      (name == "ud" ? o.udMiB : o.efiMiB) = static_cast<uint32_t>(n);
    else if (name == "firmware" && value == "bios") o.firmware = 0;
    else if (name == "firmware" && value == "uefi64") o.firmware = 1;
    else if (name == "firmware" && value == "uefi32") o.firmware = 2;
    // Short forms: /bios, /uefi64, /uefi32 and /desktop, /notebook.
    else if (name == "bios" && value.empty()) o.firmware = 0;
    else if (name == "uefi64" && value.empty()) o.firmware = 1;
    else if (name == "uefi32" && value.empty()) o.firmware = 2;
    else if (name == "desktop" && value.empty()) o.computerType = 1;
    else if (name == "notebook" && value.empty()) o.computerType = 2;
    else if (name == "brands") o.brands = true;
    else if (name == "type" && value == "desktop") o.computerType = 1;
    else if (name == "type" && value == "notebook") o.computerType = 2;
    else if (name == "hotkey" && IsLocalHotkey(value)) o.hotkey = path::UpperAscii(value);
    else if (name == "wait") o.waitTime = value;
    else if (name == "pe" && (value == "1" || value == "2" || value == "3")) o.peVersion = value[0] - '0';
    // The password and the title keep their case.
    else if (name == "password" || name == "title") {
      // Cut from the original argument to keep the case. Without a separator the text is empty; an
      // empty title is refused later by the local installation.
      const size_t at = arg.find_first_of(":=");
      (name == "password" ? o.password : o.title) = at == std::string::npos ? std::string() : arg.substr(at + 1);
    }
    else if (name == "wim" && value.empty()) o.imageType = 0;
    else if (name == "ghost" && value.empty()) o.imageType = 1;
    else if (name == "compress" && (value == "0" || value == "1" || value == "2")) o.compression = value[0] - '0';
    else if (name == "default" && value.empty()) o.toDefault = true;
    else if (name == "edition" && ParseNumber(value, n) && n >= 1 && n <= 255) o.edition = static_cast<int>(n);
    else if (name == "backup" && value.empty()) o.backupFirst = true;
    else if (name == "restart" && value.empty()) o.restart = true;
    // Folder values keep their case.
    else if ((name == "to" || name == "from") && !value.empty()) o.folder = Trim(arg.substr(arg.find_first_of(":=") + 1));
    else if (name == "only" && !value.empty()) o.only = SplitTrimmed(arg.substr(arg.find_first_of(":=") + 1), ',');
    else if (name == "help" || name == "?") o.command = "help";
    // The program's own switch, read where the usage statistics are set up.
    else if (name == "nostats" && value.empty()) {
    }
    else if (name == "mode" || name == "fs" || name == "method" || name == "ud" || name == "efi" ||
             name == "firmware" || name == "type" || name == "hotkey" || name == "pe" || name == "compress" ||
             name == "edition")
      o.error = "无效的选项值: " + arg;
    else o.error = "未知的选项: " + arg;
  }
  // A command set by /help in the loop stays, so "make 1 /help" shows the help and makes nothing.
  if (!words.empty() && o.command.empty()) o.command = Lower(words[0]);
  if (o.command == "wim") o.command = "images";
  if (o.command.empty()) o.command = "help";
  const bool needsDisk = o.command == "make" || o.command == "upgrade" || o.command == "restore" ||
                         o.command == "layout";
  if (needsDisk) {
    // words[0] is the command, so the disk is expected in words[1].
    if (words.size() < 2 || !ParseDisk(words[1], o.disk)) o.error = "请指定U盘的磁盘号，例如 1 或 (hd1)。";
  } else if (o.command == "images") {
    if (words.size() < 2) {
      o.error = "请指定映像文件（WIM、ESD、SWM 或 ISO）的完整路径。";
    } else {
      o.path = words[1];
      if (const std::string problem = CommandLinePathProblem(o.path); !problem.empty())
        o.error = "映像文件路径无效：" + problem;
    }
  } else if (o.command == "boot") {
    // A disk number, or the full path of an ISO image.
    if (words.size() < 2) {
      o.error = "请指定U盘的磁盘号或ISO文件的完整路径。";
    } else if (!ParseDisk(words[1], o.disk)) {
      // What doesn't read as a disk number is taken as a path. The -1 is what Console::Boot uses
      // to tell the two apart.
      o.disk = -1;
      o.path = Trim(words[1]);
      if (const std::string problem = CommandLinePathProblem(o.path); !problem.empty())
        o.error = std::string("ISO文件路径无效：") + problem;
    }
  } else if (o.command == "iso") {
    if (words.size() < 2) {
      o.error = kTextIsoPathMissing;
    } else {
      o.path = words[1];
      o.error = IsoPathProblem(o.path);
    }
  }
  if (IsBackupCommand(o.command)) {
    // These commands have their own rules, so the general checks further down are skipped.
    ParseBackupArguments(o, words);
    return o;
  }
  if (IsSoftwareCommand(o.command)) {
    // "soft" lists the catalogue; "soft get <entry>" (its key or name, which
    // may hold blanks) downloads one entry.
    o.action = words.size() >= 2 ? Lower(words[1]) : "list";
    if (o.action == "list") {
      if (words.size() > 2) o.error = "多余的参数: " + words.back();
    } else if (o.action == "get") {
      // Joins the words behind "get" with single blanks: soft get Some Tool gives "Some Tool"
      // without quotes.
      for (size_t i = 2; i < words.size(); ++i) o.entry += (i > 2 ? " " : "") + words[i];
      o.entry = Trim(o.entry);
      if (o.entry.empty()) o.error = "请指定软件（soft 列出的编号或名称）。";
    } else {
      o.error = "未知的软件操作: " + words[1];
    }
    return o;
  }
  if (IsReinstallCommand(o.command)) {
    // An entry of the catalogue (its key or caption, which may hold blanks)
    // or the full path of an image file.
    std::string target;
    // The words are joined with blanks again, so a path or caption with blanks also works without
    // quotes; several blanks in a row become one.
    for (size_t i = 1; i < words.size(); ++i) target += (i > 1 ? " " : "") + words[i];
    target = Trim(target);
    if (target.empty()) {
      o.error = "请指定在线系统（catalogue 列出的编号）或映像文件的完整路径。";
    } else if (target.find('\\') != std::string::npos || target.find('/') != std::string::npos ||
               (target.size() >= 2 && target[1] == ':' && !std::isdigit(static_cast<unsigned char>(target[0])))) {
      // A slash, a backslash or a drive letter marks the text as a file. A digit before the colon
      // does not count as a drive, so such a text remains a catalogue entry.
      o.path = target;
      if (const std::string problem = CommandLinePathProblem(o.path); !problem.empty())
        o.error = "映像文件路径无效：" + problem;
    } else {
      o.entry = target;
    }
    return o;
  }
  if (o.command == "local") {
    o.action = words.size() >= 2 ? Lower(words[1]) : "status";
    // "uninstall" is another word for "remove"; from here on only one spelling has to be handled.
    if (o.action == "uninstall") o.action = "remove";
    if (o.action != "status" && o.action != "install" && o.action != "remove" && o.action != "cancel")
      o.error = "未知的本地模式操作: " + words[1];
    if (o.action == "install" && words.size() >= 3) {
      o.letter = path::UpperAscii(Trim(words[2]));
      // "d:\" is raised to "D:\" and loses its backslash, so the test below only has to accept a
      // letter and a colon.
      if (o.letter.size() == 3 && o.letter[2] == '\\') o.letter.pop_back();
      if (o.letter.size() != 2 || o.letter[1] != ':' || o.letter[0] < 'A' || o.letter[0] > 'Z')
        o.error = "无效的分区: " + words[2];
    }
    // The installation may take a drive as third word, the other actions take none. An earlier
    // message is kept.
    if (words.size() > (o.action == "install" ? 3u : 2u) && o.error.empty()) o.error = "多余的参数: " + words.back();
    return o;
  }
  if (IsRestorePointCommand(o.command)) {
    // Reads the restore point number from the word at this position. A missing word, other
    // characters, 0 and numbers above 100000 give the same message, and pointRow is then left as
    // it was.
    auto row = [&](size_t at) {
      long long n = 0;
      if (words.size() <= at || !ParseNumber(words[at], n) || n < 1 || n > 100000) {
        o.error = "请指定还原点的序号（points 列出的序号）。";
        return;
      }
      o.pointRow = static_cast<int>(n);
    };
    // Joins the words from this position on: in "points rename 3 before update" rest(3) gives
    // "before update". Past the end of the list it gives an empty text.
    auto rest = [&](size_t from) {
      std::string text;
      for (size_t i = from; i < words.size(); ++i) text += (i > from ? " " : "") + words[i];
      return Trim(text);
    };
    if (o.command == "points") {
      o.action = words.size() >= 2 ? Lower(words[1]) : "list";
      if (o.action == "list") {
        if (words.size() > 2) o.error = "多余的参数: " + words.back();
      } else if (o.action == "delete") {
        row(2);
        if (words.size() > 3 && o.error.empty()) o.error = "多余的参数: " + words.back();
      } else if (o.action == "rename") {
        row(2);
        o.description = rest(3);
        if (o.description.empty() && o.error.empty()) o.error = "请指定新的还原点描述。";
      } else {
        o.error = "未知的还原点操作: " + words[1];
      }
    } else if (o.command == "backup") {
      o.description = rest(1);
    } else {
      row(1);
      if (words.size() > 2 && o.error.empty()) o.error = "多余的参数: " + words.back();
    }
    // Options given for the wrong command are refused and not ignored, so nobody believes they had
    // an effect.
    if ((o.imageType >= 0 || o.compression != 0) && o.command != "backup" && o.error.empty())
      o.error = "该选项只用于 backup";
    // The title and the waiting time count as "given" when they differ from these literals. They
    // have to stay equal to the options' initial values, or each restore point command would be
    // refused. The same test follows below for the other commands.
    if ((!o.hotkey.empty() || !o.password.empty() || o.title != "Veltrobox_WinPE" || o.waitTime != "5" ||
         o.peVersion != 0) && o.error.empty())
      o.error = "该选项只用于 local install";
    return o;
  }
  if ((o.imageType >= 0 || o.compression != 0) && o.error.empty()) o.error = "该选项只用于 backup";
  if (!o.hotkey.empty() || !o.password.empty() || o.title != "Veltrobox_WinPE" || o.waitTime != "5" ||
      o.peVersion != 0) {
    if (o.error.empty()) o.error = "该选项只用于 local install";
  }
  if (o.command == "hotkey") {
    // The brand may be given in several words ("Dell Inc." without quotes).
    for (size_t i = 1; i < words.size(); ++i) o.brand += (i > 1 ? " " : "") + words[i];
    o.brand = Trim(o.brand);
    // A brand and the list of brands exclude each other.
    if (o.brands && !o.brand.empty()) o.error = "多余的参数: " + words.back();
    return o;
  }
  // Reached only by commands other than hotkey, which returned above, so both options are out of
  // place here.
  if ((o.brands || o.computerType) && o.error.empty())
    o.error = std::string("未知的选项: ") + (o.brands ? "/brands" : "/type");
  // Commands with a disk or a path may have two words, the others just their own name.
  if (words.size() > (needsDisk || o.command == "iso" || o.command == "images" || o.command == "boot" ? 2u : 1u) && o.error.empty())
    o.error = "多余的参数: " + words.back();
  return o;
}

// Shown for "help", for an unknown command and below each command-line error. The ranges and names
// in it repeat what the parser accepts, so both have to be changed together.
std::string ConsoleHelp() {
  return std::string("Veltrobox /console <command> [options]") + kNl + kNl +
         "  list                      the disks and their partitions" + kNl +
         "  make <disk>               make a USB boot drive (all data on the stick is lost)" + kNl +
         "      /mode:hdd|zip /fs:fat32|exfat|ntfs /method:0|1 /noefi /ud:<MiB> /efi:<MiB>" + kNl +
         "  upgrade <disk>            refresh the boot files, keeping the user's files" + kNl +
         "  restore <disk>            make the stick a plain data drive again" + kNl +
         "  iso <path>                make a bootable ISO image" + kNl +
         "  layout <disk>             the stick's partitions, boot area and folders" + kNl +
         "  images|wim <path>         the images of a WIM, ESD or SWM file, or of the system image in an ISO" +
         kNl +
         "  boot <disk>|<iso path>    try the stick or image in the emulator until its window is closed" + kNl +
         "      /firmware:bios|uefi64|uefi32 (or /bios, /uefi64, /uefi32)" + kNl +
         "  hotkey [<brand>]          the boot-menu key of this computer, or of a brand or maker" + kNl +
         "      /type:desktop|notebook (or /desktop, /notebook) /brands (the brands that have a key)" + kNl +
         "  local [status]            how this computer boots and the state of local mode" + kNl +
         "  local install [<drive>]   put the PE environment on a local partition and into the boot menu" + kNl +
         "      /hotkey:F7..F12 /wait:<0-30> /password:<text> /title:<text> /pe:1|2|3 (the PE edition)" + kNl +
         "  local remove              remove local mode from the disk and the boot menu" + kNl +
         "  local cancel              cancel the PE task that waits for the next start" + kNl +
         "  points                    the restore points (1 = the newest)" + kNl +
         "  points delete <n>         delete restore point n (and its image)" + kNl +
         "  points rename <n> <text>  give restore point n a new description" + kNl +
         "  backup [<description>]    make a restore point of this Windows" + kNl +
         "      /wim (on the running system) /ghost (in PE after a restart) /compress:0|1|2" + kNl +
         "  restore-point <n>         restore Windows to restore point n (in PE after a restart)" + kNl +
         "  backup-files <what>       save personal data into the store (or /to:<folder>)" + kNl +
         "      <what>: all, or profiles,files,browsers,drivers,qq,wangwang (comma-separated)" + kNl +
         "  restore-files <what>      put saved personal data back (from the store or /from:<folder>)" + kNl +
         "  relocate <folder>|/default  move the profile folders (Desktop, Documents ...) to a folder" + kNl +
         "      /only:<name>,<name>    only these folders (value names such as Desktop, Personal)" + kNl +
         "  find-images [<depth>]     search the drives for installable images (depth 0: no limit)" + kNl +
         "  catalogue                 check this computer and list the online images, classified" + kNl +
         "  reinstall <n>|<file>      prepare a reinstall of Windows from online image n (as catalogue" + kNl +
         "                            numbers it) or an image file (WIM, ESD, SWM, GHO, ISO); it runs in" + kNl +
         "                            PE after the next start" + kNl +
         "      /edition:<n> (the image inside the file) /backup (a restore point of this Windows first)" + kNl +
         "      /restart (restart at once when everything is ready)" + kNl +
         "  soft                      the software catalogue: key, name, size, time, downloaded or not" + kNl +
         "  soft get <n>|<name>       download a program, verify it and copy it to the boot drives'" + kNl +
         "                            VBX\\Soft folders" + kNl + kNl +
         "  /yes                      answer every question with its go-ahead" + kNl +
         "Exit codes: 0 success, 1 failed, 2 bad command line or unknown disk, 3 refused or cancelled." + kNl;
}

int RunHotkeyCommand(const ConsoleOptions& o, online::THotkeyClass& hotkeys, IConsoleIo& io) {
  auto line = [&io](const std::string& text) { io.Write(text + kNl); };
  // "Own" means this computer: neither a brand nor the list of brands was asked for.
  const bool own = o.brand.empty() && !o.brands;
  // Load is called in each case, but its failure is reported only when this computer's data
  // matters: for its own maker, or when the type was not given and has to come from it. The
  // command goes on either way.
  if (!hotkeys.Load() && (own || o.computerType == 0))
    line("无法读取本机的SMBIOS信息（" + hotkeys.LastError() + "），按台式机查询。");
  const auto type = o.computerType == 2 ? online::ctNotebook
                    : o.computerType == 1 ? online::ctDesktop
                                          : hotkeys.ComputerType();
  const std::string typeName = online::kComputerTypeNames[type];
  if (o.brands) {
    std::vector<std::string> brands;
    hotkeys.BrandNames(type, brands);
    line(typeName + "品牌 (" + std::to_string(brands.size()) + "):");
    for (const auto& brand : brands) line("    " + brand);
    return kExitOk;
  }
  const std::string maker = own ? hotkeys.OwnMaker() : o.brand;
  if (own) line("本机: " + (maker.empty() ? std::string("未知厂商") : maker) + " (" + typeName + ")");
  else line("品牌: " + maker + " (" + typeName + ")");
  // With an unknown maker the lookup is skipped, and the empty key leads to the "not found"
  // message.
  const std::string key = maker.empty() ? std::string() : hotkeys.GetHotkey(maker, type);
  if (key.empty()) {
    line(own ? "没有找到本机的U盘启动快捷键。" : "没有找到该机型的U盘启动快捷键。");
    return kExitFailed;
  }
  line((own ? online::kTextOwnHotkey : online::kTextBrandHotkey) + key);
  return kExitOk;
}

// Prints a prompt and finds its answer without a window. A prompt with only OK needs no reply,
// /yes answers at once, and otherwise the user gets five tries. Running out of tries, an empty
// line and the end of input all give the prompt's default answer.
PromptAnswer AnswerOnConsole(const Prompt& prompt, const ConsoleOptions& options, IConsoleIo& io) {
  io.Write(kNl + (prompt.caption.empty() ? std::string() : "[" + prompt.caption + "]" + kNl) + prompt.text +
           kNl);
  // A check box keeps its initial state on the console.
  if (!prompt.checkBox.empty())
    io.Write(std::string(prompt.checked && *prompt.checked ? "[x] " : "[ ] ") + prompt.checkBox + kNl);
  if (prompt.buttons == PromptButtons::Ok) return PromptAnswer::Ok;
  if (options.yes) {
    // Takes Yes when the buttons offer it and OK otherwise, so the answer is one that the caller
    // expects.
    PromptAnswer a = Offers(prompt.buttons, PromptAnswer::Yes) ? PromptAnswer::Yes : PromptAnswer::Ok;
    // The EFI question: /noefi answers No.
    if (options.noEfi && prompt.buttons == PromptButtons::YesNoCancel) a = PromptAnswer::No;
    io.Write(std::string("> ") + (a == PromptAnswer::Yes ? "Yes" : a == PromptAnswer::No ? "No" : "OK") + kNl);
    return a;
  }
  for (int tries = 0; tries < 5; ++tries) {
    io.Write(ButtonsText(prompt.buttons) + "? ");
    auto line = io.ReadLine();
    // No more input, for example from a redirected file, ends the questions here instead of
    // looping.
    if (!line) {
      io.Write(kNl);
      return prompt.defaultAnswer;
    }
    const std::string a = Lower(Trim(*line));
    PromptAnswer answer;
    // The full word and its first letter are both accepted. A reply that matches nothing uses up
    // one try and asks again.
    if (a == "o" || a == "ok") answer = PromptAnswer::Ok;
    else if (a == "y" || a == "yes") answer = PromptAnswer::Yes;
    else if (a == "n" || a == "no") answer = PromptAnswer::No;
    else if (a == "c" || a == "cancel") answer = PromptAnswer::Cancel;
    else if (a.empty()) return prompt.defaultAnswer;
    else continue;
    // A known word that these buttons don't offer, such as "ok" to a Yes/No question, also costs a
    // try.
    if (Offers(prompt.buttons, answer)) return answer;
  }
  return prompt.defaultAnswer;
}

// The entry point after parsing. A parse error ends here with the message, the help and the usage
// code, before the engine is touched, so Console can rely on options that passed the parser's
// checks.
int RunConsole(const ConsoleOptions& options, TEngine& engine, platform::IUiInvoker& ui, IConsoleIo& io) {
  if (!options.error.empty()) {
    io.Write(options.error + kNl + kNl + ConsoleHelp());
    return kExitUsage;
  }
  return Console(options, engine, ui, io).Run();
}

}  // namespace vbx
