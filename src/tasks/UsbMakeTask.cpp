/*
 * Makes a bootable USB stick, upgrades or restores one, and decides how a failed make is tried
 * again. A procedure prepares the task's TMakeParameters record and runs a UsbJob on it: a front
 * part lays out the disk, then WriteAndFinish fills the boot area, the EFI partition and the data
 * partition. A step that returns false stops the run, with the reason in the task's result text
 * and the record's flags; MarkFailure supplies both when a step left the text empty. MakeRetryRule
 * later reads the same record, gets new settings from NextMakeAttempt and queues another make.
 */
#include "tasks/UsbMakeTask.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "boot/BCDEditClass.h"
#include "boot/CustomDiyClass.h"
#include "boot/OscdimgClass.h"
#include "payload/PayloadDigest.h"
#include "payload/SevenZip.h"
#include "core/AppConfig.h"
#include "core/BuildSettings.h"
#include "core/EnvProbes.h"
#include "core/FileHelpers.h"
#include "core/Path.h"
#include "core/TextHelpers.h"
#include "disk/BooticeClass.h"
#include "disk/DiskManager.h"
#include "disk/FbinstClass.h"
#include "disk/GDiskClass.h"
#include "disk/PartAssistClass.h"
#include "disk/VolumeOperations.h"
#include "platform/Platform.h"
#include "tasks/WorkThread.h"

namespace vbx {

namespace {

constexpr uint64_t kMiB = 1048576ull;
constexpr int kSideIndexRight = 1;  // the partition tool's "right"
constexpr const char* kPeBrand = "青柚子";
constexpr const char* kRamdiskOptions = "{AE5534E0-A924-466C-36B8-758539A3EE3A}";
// FinishDataPartition creates these folders inside the tools folder and also moves same-named
// folders there from VBX. A renamed entry therefore no longer picks up the old folder on an
// upgraded stick.
constexpr const char* kUdCategories[] = {"U盘工具", "办公软件", "备份还原", "磁盘光盘", "辅助工具",
                                         "驱动工具", "杀毒软件", "输入法",   "数据恢复", "图形图像",
                                         "网络工具", "文件校验", "硬件检测"};

// The value is passed as long long, so the format needs one matching conversion such as %lld. Text
// beyond 511 bytes is cut off.
std::string FormatInt(const char* format, long long value) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

bool Exists(const std::string& p) { return platform::Files().FileExists(p); }
bool DirThere(const std::string& p) { return platform::Files().DirExists(p); }

bool WriteText(const std::string& file, const std::string& text) {
  auto out = platform::Files().Open(file, platform::OpenMode::CreateAlways);
  return out && out->Write(text.data(), text.size());
}

// Attributes are reset first because a read-only file would refuse deletion. A missing file is
// fine, and a failed delete is not reported to the caller.
void RemoveForced(const std::string& file) {
  auto& fs = platform::Files();
  if (!fs.FileExists(file)) return;
  fs.SetAttributes(file, platform::kAttrNormal);
  fs.RemoveFile(file);
}

// Moves everything below `from` into `to`, keeping relative paths, creating
// missing folders, replacing files, and removing the emptied folders (and
// `from` itself when it ends up empty).
void MoveTreeContent(const std::string& from, const std::string& to) {
  auto& fs = platform::Files();
  const std::string source = path::IncludeTrailingDelimiter(from);
  const std::string target = path::IncludeTrailingDelimiter(to);
  ForceDirectories(target);
  for (const auto& entry : fs.List(source, "*")) {
    if (entry.name == "." || entry.name == "..") continue;
    const std::string a = source + entry.name, b = target + entry.name;
    if (entry.attributes & platform::kAttrDirectory) {
      MoveTreeContent(a, b);
      continue;
    }
    if (fs.FileExists(b)) fs.SetAttributes(b, platform::kAttrNormal);
    // Copying is the fallback when the rename fails, and the source is deleted only after a
    // successful copy. A file that cannot be moved stays where it was, which also keeps its
    // folder.
    if (!fs.RenameFile(a, b) && CopyFileOver(a, b)) RemoveForced(a);
  }
  fs.RemoveDir(path::ExcludeTrailingDelimiter(source));
}

// One run of a make, upgrade or restore task: the steps share the task, its
// disk and the record of the attempt.
class UsbJob {
 public:
  // The disk number is copied here once, so the record must already hold the task's disk;
  // MakeRecordOf sees to that.
  UsbJob(TTaskThread& task, UsbTaskDeps& deps, TMakeParameters& make)
      : task_(task), d_(deps), make_(make), disk_(make.disk) {}

  void RunMake();
  void RunUpgrade();
  void WriteAndFinish(bool ok);
  // The space restore; `complete` makes the completion call (the restore task).
  void RunRestore(bool complete);

 private:
  // ---- shared steps
  bool Start();                 // A
  bool BootAreaMethod();        // B; false: end
  bool PartitionTableMethod();  // C
  bool UpgradeFront();          // the upgrade's front part
  bool WriteBootArea();         // D; false: end; `efiNext` says whether E runs
  bool WriteEfi();              // E
  void FinishDataPartition();   // F
  bool EndOfWork();             // G
  void MarkFailure();           // H
  bool PrepareDisk();           // J

  bool Wait() { return task_.WaitForDisk(); }
  // Sets the text; in the method parts the retry rule of the method decides.
  bool Fail(const std::string& text) {
    task_.SetResult(text);
    // Sets the flag but does not clear it, so a request made earlier in the run survives.
    if (retryOnFailure_) make_.retryRequested = true;
    if (timeoutCounts_ && platform::Processes().LastError() == platform::kWaitTimeoutCode)
      make_.toolTimedOut = true;
    return false;
  }
  void Report(const std::string& stage, int64_t position, uint32_t ms, int64_t target) {
    task_.ReportProgress(stage, position, ms, target);
  }
  void CheckVolumes() { d_.volumes.CheckDiskVolumes(disk_); }
  void Rescan() { d_.disks.Partitions().ScanPartitions(disk_); }
  // Gives partition 0 a letter when the partition tool lists it starred.
  void LetterForStarred() {
    if (d_.partAssist.IsPartitionStarred(disk_, 0)) {
      d_.bootice.AssignDriveLetter(disk_, 0);
      Rescan();
    }
  }
  void ClearWork() { d_.config.Payload().ClearWorkDir(d_.config.WorkDir); }
  std::string Work() const { return path::IncludeTrailingDelimiter(d_.config.WorkDir); }
  uint32_t UdMiB() const { return d_.disks.UdMiB(); }
  uint32_t EfiMiB() const { return d_.disks.EfiMiB(); }
  bool MakePeIso(const char* image, const char* tree, const char* copyName, const char* store,
                 const char* isoName, bool udf, const char* areaName, int edits);
  void EditPeStore(const std::string& store, int edits);
  bool BuildEfiEntries(const std::string& store, bool pe64);
  // Partition 1 is taken as the EFI partition, so both layouts must leave it second in the
  // records.
  bool CopyToEfi(uint32_t limitMs, const std::string& target, const std::string& source) {
    return d_.disks.CopyToPartition(disk_, 1, limitMs, target, source);
  }

  TTaskThread& task_;
  UsbTaskDeps& d_;
  TMakeParameters& make_;
  const int disk_;
  // Set by EndOfWork when the run got to its end, even if the text reports a failed copy;
  // MarkFailure then changes nothing.
  bool success_ = false;
  // Lets Fail request a retry: on during both layout methods and from the EFI stage onward, off
  // while the boot area is written.
  bool retryOnFailure_ = false;
  // Lets Fail record a tool timeout, which sends NextMakeAttempt down its separate timeout
  // sequence. It is switched on after the boot area is written.
  bool timeoutCounts_ = false;
};

// ---------------------------------------------------------------- A

bool UsbJob::Start() {
  ClearWork();
  if (UdMiB() == 0 || EfiMiB() == 0) {
    // Nothing is touched without the sizes the layout is made from.
    task_.SetResult(kTextSizesUnknown);
    return false;
  }
  // The first attempt checks the data files. A retry skips the check and pauses for up to five
  // seconds instead; a wake-up without termination merely shortens the pause.
  if (make_.attempt == 0) {
    Report(kStageInit, 0, 1000, 5);
    if (!CheckDataFiles(d_.config)) {
      task_.SetResult(kTextDataCheckFailed);
      return false;
    }
  } else {
    Report(FormatInt(kStageRetry, make_.attempt), 0, 5000, 5);
    if (task_.WakeEvent().Wait(5000) && task_.Terminated()) return false;
  }
  return !task_.Terminated();
}

// ---------------------------------------------------------------- B

bool UsbJob::BootAreaMethod() {
  bool retryAllowed = true;
  bool restoredOnce = false;
  // Runs at most twice. An unusable EFI partition on the first pass leads to a restore and a
  // complete new layout; on the second pass it ends the attempt.
  for (;;) {
    retryOnFailure_ = retryAllowed;
    Report(kStageCheck, 5, 5000, 10);
    CheckVolumes();
    if (!Wait()) return false;

    Report(kStagePrepare, 10, 5000, 15);
    if (!PrepareDisk()) return false;

    Report(kStageMakeUD, 15, 5000, 20);
    disk::BootAreaFormat format;
    format.zip = make_.usbMode == 1;
    format.force = true;
    format.extendedMiB = static_cast<int>(UdMiB());
    if (!d_.disks.FormatBootArea(disk_, format)) {
      const bool locked = d_.fbinst.DiskLocked;
      if (locked) {
        bool retry = false;
        // lockedRetry travels with the record into the next attempt. If the disk is still locked
        // there, the question is not repeated and the make ends with the locked text.
        if (!make_.lockedRetry) {
          Prompt question;
          question.text = kTextLockedAsk;
          question.caption = kMainCaption;
          question.buttons = PromptButtons::YesNo;
          question.icon = PromptIcon::Question;
          question.defaultAnswer = PromptAnswer::Yes;
          retry = d_.ask && d_.ask(question) == PromptAnswer::Yes;
        }
        if (retry) {
          if (Wait()) {
            d_.disks.FormatFirstPartition(disk_, 0, "");
            Wait();
          }
          make_.lockedRetry = true;
          // The empty text is what brings the retry about: retryRequested becomes false below, but
          // MarkFailure sets it again when it finds no text, and NextMakeAttempt then keeps the
          // same settings.
          task_.SetResult("");
        } else {
          task_.SetResult(kTextLocked);
          make_.lockedRetry = false;
        }
      } else {
        task_.SetResult(std::string("创建UD区失败。") + d_.fbinst.LastError);
      }
      retryAllowed = !locked;
      make_.retryRequested = !task_.Result().empty() && retryAllowed;
      return false;
    }
    if (!Wait()) return false;

    // The boot-area tool rewrote the partition table: read it again.
    Rescan();
    auto p0 = d_.disks.Partitions().GetItems(disk_, 0);
    // No free bytes in partition 0 means the layout did not take. The first time only sets
    // bootAreaRecheck and leaves the text empty, so a retry follows with the other usbMode; the
    // second time is final and has its own text.
    if (!p0 || p0->freeBytes == 0) {
      if (make_.bootAreaRecheck) {
        task_.SetResult("创建UD区失败。请使用检查U盘可用性后更换USB接口或重启系统后重试。");
        make_.bootAreaRecheck = false;
        retryAllowed = false;
        make_.retryRequested = false;
      } else {
        make_.bootAreaRecheck = true;
        make_.retryRequested = retryAllowed;
      }
      return false;
    }

    if (make_.efi) {
      Report(kStageMakeEfi, 20, 15000, 25);
      // The negative size shrinks partition 0. If EfiMiB() is 500, the call passes -500, and the
      // space freed on the right is where the EFI partition is created next.
      if (!d_.disks.ResizePartition(disk_, 0, -static_cast<int>(EfiMiB()), kSideIndexRight))
        return Fail(std::string("创建EFI区失败。") + d_.partAssist.LastError);
      if (!Wait()) return false;
      if (d_.partAssist.IsPartitionStarred(disk_, 0)) {
        d_.bootice.AssignDriveLetter(disk_, 0);
        Rescan();
      }
      if (!Wait()) return false;
      if (!d_.disks.CreateEfiPartition(disk_))
        return Fail(std::string("创建EFI区失败。") + d_.partAssist.LastError);
      if (!Wait()) return false;
      auto efi = d_.disks.FindEfiPartition(disk_);
      // In an MBR table 0x0B is FAT32 and 0x1B its hidden form. Another type or table style means
      // the partition was not made as needed, even though the calls above succeeded.
      const bool usable = efi && efi->style == disk::kStyleMbr &&
                          (efi->mbrType == 0x0B || efi->mbrType == 0x1B);
      if (!usable) {
        if (restoredOnce) return Fail("创建EFI区失败。建议执行初始化U盘后重试。");
        // Passing false keeps the restore from completing the task, which WriteAndFinish does at
        // the end of the make.
        RunRestore(false);
        if (!Wait()) return false;
        restoredOnce = true;
        continue;
      }
      // The repair worked: its own failure text is not the make's.
      if (restoredOnce && task_.Result() == kTextInitDiskError) task_.SetResult("");
    } else {
      LetterForStarred();
    }

    // Zero leaves partition 0 with the file system it already has.
    if (make_.fileSystem != 0) {
      Report(kStageFormat, 25, 5000, 30);
      if (!d_.disks.FormatFirstPartition(disk_, make_.fileSystem, ""))
        return Fail("格式化分区失败。如果重试后问题依旧，请使用FAT32格式。");
      if (!Wait()) return false;
    }
    return true;
  }
}

// ---------------------------------------------------------------- C

bool UsbJob::PartitionTableMethod() {
  retryOnFailure_ = true;
  Report(kStageCheck, 5, 5000, 10);
  CheckVolumes();
  if (!Wait()) return false;

  Report(kStageInitDisk, 10, 5000, 15);
  if (!d_.gdisk.WipeDisk(disk_)) return Fail(std::string("初始化U盘失败。") + d_.gdisk.LastError);
  if (!Wait()) return false;

  if (make_.efi) {
    Report(kStageMakeEfi, 15, 5000, 20);
    if (!d_.gdisk.CreateEfiPartition(disk_, static_cast<int>(EfiMiB())))
      return Fail(std::string("创建EFI区失败。") + d_.gdisk.LastError);
    if (!Wait()) return false;
  }

  Report(kStageDataPartition, 20, 15000, 25);
  // The placeholder of UdMiB() comes before the data partition, which is given size 0 instead of a
  // fixed one. The table entry picked below relies on this order.
  if (!d_.gdisk.CreatePartition(disk_, static_cast<int>(UdMiB()), 0))
    return Fail(std::string("创建数据分区1。") + d_.gdisk.LastError);
  if (!Wait()) return false;
  if (!d_.gdisk.CreatePartition(disk_, 0, make_.fileSystem))
    return Fail(std::string("创建数据分区2。") + d_.gdisk.LastError);
  if (!Wait()) return false;

  // File system 1 gets a format of its own, after a rescan has put the new partition into the
  // records.
  if (make_.fileSystem == 1) {
    Rescan();
    if (!d_.disks.FormatFirstPartition(disk_, 1, "")) return Fail("格式化分区失败。");
    if (!Wait()) return false;
  }

  // The data partition's table entry: created last, after the EFI partition
  // (when there is one) and the boot-area placeholder.
  const int dataEntry = make_.efi ? 2 : 1;
  // The entry is zero-based: with an EFI partition the order is EFI 0, placeholder 1, data 2;
  // without one it is placeholder 0, data 1.
  if (!d_.bootice.SetFirstPartition(disk_, dataEntry) || !d_.bootice.ActivatePartition(disk_))
    return Fail(std::string("创建数据分区4。") + d_.bootice.LastError);
  if (!Wait()) return false;

  d_.gdisk.DeletePartition(disk_, 0);
  if (!Wait()) return false;

  Report(kStageMakeUD, 25, 5000, 30);
  disk::BootAreaFormat format;
  format.zip = make_.usbMode == 1;
  if (!d_.disks.FormatBootArea(disk_, format))
    return Fail(std::string("创建UD区失败。") + d_.fbinst.LastError);

  if (!Wait()) return false;
  if (d_.partAssist.IsPartitionStarred(disk_, 0)) d_.bootice.AssignDriveLetter(disk_, 0);
  if (!Wait()) return false;
  Rescan();
  return true;
}

// ---------------------------------------------------------------- upgrade front part

bool UsbJob::UpgradeFront() {
  Report(kStageClearUD, 10, 5000, 15);
  if (!d_.disks.ClearBootArea(disk_)) {
    task_.SetResult(std::string("清理旧的UD区失败。") + d_.fbinst.LastError);
    return false;
  }
  if (!Wait()) return false;
  uint32_t size = 0;
  d_.disks.GetEfiPartitionSize(disk_, size);
  const uint64_t efiBytes = EfiMiB() * kMiB;
  // An existing EFI partition is reused from 98 percent of the wanted size. For 500 MiB (524288000
  // bytes) the limit is 513802240 bytes. The floating-point factor keeps the 32-bit size from
  // overflowing, and the zero test stops 0 >= 0 from passing.
  if (size * 100.0 >= efiBytes * 98.0 && efiBytes > 0) {
    Report(kStageClearEfi, 15, 10000, 30);
    if (!d_.disks.ClearEfiPartition(disk_)) {
      task_.SetResult("清理旧的EFI区失败。");
      return false;
    }
    // A partition that is large enough is emptied and kept whatever make_.efi says, so WriteEfi
    // will fill it again.
    return Wait();
  }
  // Without a wish for EFI, a smaller partition is left as it is, and WriteAndFinish later skips
  // it by its size.
  if (!make_.efi) return true;

  Report(kStageMakeEfi, 15, 15000, 30);
  if (size > 0) {
    // A too small EFI partition: everything after the data partition goes.
    for (int position = d_.disks.Partitions().GetCount(disk_) - 1; position >= 1; --position)
      d_.disks.DeletePartition(disk_, position);
    if (!Wait()) return false;
    Rescan();
  }
  // This resize may fail without harm to the upgrade; only a failed wait after a successful one
  // stops it. The shrink that follows must succeed.
  if (d_.disks.ResizePartition(disk_, 0, 0, kSideIndexRight) && !Wait()) return false;
  if (!d_.disks.ResizePartition(disk_, 0, -static_cast<int>(EfiMiB()), kSideIndexRight)) {
    task_.SetResult(std::string("创建EFI区失败。") + d_.partAssist.LastError);
    return false;
  }
  if (!Wait()) return false;
  if (!d_.disks.CreateEfiPartition(disk_)) {
    task_.SetResult(std::string("创建EFI区失败。") + d_.partAssist.LastError);
    return false;
  }
  return Wait();
}

// ---------------------------------------------------------------- D

void UsbJob::EditPeStore(const std::string& store, int edits) {
  auto& bcd = d_.bcd;
  // Only the 32-bit edits change the locale and the default entry; the 64-bit ones consist of the
  // two common settings below.
  if (edits == 2) {
    const std::string entry = "{1C047ABA-C8FA-4A4D-9D84-E6933E246AE4}";
    bcd.DeleteValue(store, entry, "locale");
    bcd.SetDefault(store, entry);
  }
  bcd.SetTimeout(store, 0);
  bcd.SetElement(store, "{bootmgr}", "nointegritychecks", "Yes");
}

// Builds, masters and adds one PE image; false ends the task. `edits`: 0 none,
// 1 the 64-bit store edits, 2 the 32-bit ones.
bool UsbJob::MakePeIso(const char* image, const char* tree, const char* copyName, const char* store,
                       const char* isoName, bool udf, const char* areaName, int edits) {
  const std::string source = d_.config.PayloadDir + image;
  // A missing image, or boot files that cannot be extracted, counts as nothing to do, and the task
  // goes on with the next image.
  if (!Exists(source)) return true;
  if (!d_.sevenZip.ExtractBoot()) return true;
  const std::string work = Work();
  const std::string t = work + tree;
  if (!CopyFileOver(source, t + copyName)) {
    // No text is set, so MarkFailure reports an unfinished make and requests a retry, unlike the
    // mastering failure below.
    ClearWork();
    return false;
  }
  if (store) {
    // The prepared store is preferred. Only if it cannot be copied is the store already in the
    // tree edited in place.
    if (!CopyFileOver(work + store, t + "boot\\BCD")) EditPeStore(t + "boot\\BCD", edits);
  }
  const std::string iso = work + isoName;
  const std::string folder = path::ExcludeTrailingDelimiter(t);
  const bool mastered = udf ? d_.oscdimg.MakeIsoNT6(folder, iso, "") : d_.oscdimg.MakeIsoNT5(folder, iso, "");
  if (!mastered) {
    // A mastering failure is the payload's or the tool's, not the stick's: no retry.
    ClearWork();
    task_.SetResult(std::string(isoName) + " 创建失败。" + "\r\n\r\n" + d_.oscdimg.LastError);
    // With its own text set, MarkFailure leaves this flag alone, so no further attempt is made.
    make_.retryRequested = false;
    return false;
  }
  const bool added = d_.disks.AddBootFile(disk_, iso, true, areaName);
  // The ISO lies in the work folder and can go once the attempt to add it is over. Clearing also
  // gives the next image a fresh extraction of the boot files.
  ClearWork();
  if (!added) return false;
  return Wait();
}

bool UsbJob::WriteBootArea() {
  // Most steps here return false without text and leave the retry decision to MarkFailure, which
  // asks for one when the disk still answers.
  retryOnFailure_ = false;
  timeoutCounts_ = false;
  Report(kStageWriteUD, 30, 180000, 70);
  if (!d_.sevenZip.ExtractUD()) return false;
  const std::string work = Work();
  d_.disks.AddBootMenu(disk_, work + "Fbinst.menu");
  if (!Wait()) return false;

  if (!d_.sevenZip.PersonalCopiesCurrent()) d_.diy.ResetCopies();

  const std::string f = work + "VORI\\VORI\\";
  const std::pair<const char*, const char*> custom[] = {
      {"Desk.jpg", "Desk.jpg"}, {"MESSAGE", "GRUB\\MESSAGE"}, {"MENU.LST", "GRUB\\MENU.LST"}};
  // The user's own files replace the extracted ones, so this has to happen before the VORI tree is
  // added to the boot area below.
  for (const auto& [from, to] : custom) {
    const std::string file = d_.config.CustomDir + from;
    if (Exists(file)) CopyFileOver(file, f + to);
  }

  // Images of the personalisation items the user turned off.
  std::vector<std::string> names;
  if (d_.diy.OpenPackage()) {
    const int count = d_.diy.ItemCount();
    for (int i = 0; i < count; ++i) {
      const std::string item = d_.diy.GetName(static_cast<uint8_t>(i));
      // Items without a name and items still selected are passed over; what is collected are the
      // image names to take out of the tree.
      if (item.empty() || d_.diy.GetSelected(item)) continue;
      for (const auto& image : d_.diy.GetImgs(item)) {
        const std::string name = Trim(image);
        if (!name.empty()) names.push_back(name);
      }
    }
    d_.diy.ClosePackage();
  }
  if (!names.empty()) {
    std::vector<std::string> files;
    // The file pattern limits the deletion: a listed name that does not match SUPPORT.IMG* removes
    // nothing.
    ListFiles(f + "IMGS", files, "SUPPORT.IMG*");
    for (const auto& file : files) {
      const std::string name = path::ExtractFileName(file);
      if (std::any_of(names.begin(), names.end(), [&](const std::string& n) { return path::SameText(n, name); }))
        RemoveForced(file);
    }
  }

  std::vector<std::string> files;
  ListFiles(work + "VORI", files, "*.*");
  if (!files.empty()) {
    // Named relative to the outer VORI folder, so the names begin with the inner one.
    if (!d_.disks.AddBootFiles(disk_, files, "", work + "VORI\\")) return false;
  }
  if (!Wait()) return false;

  // The PE images come after the VORI files because MakePeIso clears the work folder, and the
  // extracted tree would be gone.
  if (!MakePeIso("10PE64.wim", "BIOS\\NT6\\", "winpe_x64.wim", "BCD\\UD_10PEx64", "10PEx64.iso", true,
                 "VORI/10PEx64.iso", 1))
    return false;
  if (!MakePeIso("8PE32.wim", "BIOS\\NT6\\", "winpe_x86.wim", "BCD\\UD_8PEx86", "8PEx86.iso", true,
                 "VORI/8PEx86.iso", 2))
    return false;
  if (!MakePeIso("03PE.wim", "BIOS\\NT5\\", "boot\\03PE.wim", nullptr, "03PE.iso", false, "VORI/03PE.iso",
                 0))
    return false;

  // The extra tools are optional: without a path or a successful check they are left out and the
  // make continues. Failing to add a checked image does stop it.
  if (!d_.config.ExToolsImage.empty() && VerifyFile(d_.config, d_.config.ExToolsImage)) {
    if (!d_.disks.AddBootFile(disk_, d_.config.ExToolsImage, true, "VORI\\ExTools.wim")) return false;
    if (!Wait()) return false;
  }

  // The version marker tells a later upgrade what wrote the boot area.
  {
    const std::string name = VersionMarkerName(d_.config.FileVersion(), d_.config.Channel);
    const std::string marker = GetTempDir() + name;
    // The file's content is just a generated temporary name; version and channel are carried by
    // the marker's file name.
    const std::string fresh = MakeTempFileName("vbx", false);
    if (!WriteText(marker, fresh)) return false;
    const bool added = d_.disks.AddBootFile(disk_, marker, false, "VORI/" + name);
    RemoveForced(marker);
    if (!added || !Wait()) return false;
  }
  return true;
}

// ---------------------------------------------------------------- E

bool UsbJob::BuildEfiEntries(const std::string& store, bool pe64) {
  auto& bcd = d_.bcd;
  const std::string source = pe64 ? "{E2F00EF7-AF5F-48D4-99A2-7B1C6F57E63D}" : "{b1ba189b-4283-4807-b257-e1a3ade3d243}";
  const std::string title = pe64 ? "Windows 10 PE x64" : "Windows 8 PE x86";
  const std::string image = pe64 ? "10PE64.wim" : "8PE32.wim";
  // For the 64-bit image this gives "ramdisk=[boot]\boot\10PE64.wim," followed by the options
  // identifier. WriteEfi copies the image to that same path, so the two must be changed together.
  const std::string ramdisk = "ramdisk=[boot]\\boot\\" + image + "," + kRamdiskOptions;
  auto elements = [&](const std::string& id, bool highest) {
    bcd.SetElement(store, id, "device", ramdisk);
    bcd.SetElement(store, id, "osdevice", ramdisk);
    bcd.SetElement(store, id, "path", "\\windows\\system32\\boot\\winload.efi");
    bcd.SetElement(store, id, "systemroot", "\\windows");
    if (pe64) bcd.SetElement(store, id, "locale", "zh-CN");
    else bcd.DeleteValue(store, id, "locale");
    if (highest) bcd.SetElement(store, id, "GraphicsForceHighestMode", "Yes");
    else bcd.SetElement(store, id, "GraphicsResolution", "1024x768");
    bcd.SetElement(store, id, "nx", "OptIn");
    bcd.SetElement(store, id, "pae", "ForceEnable");
    bcd.SetElement(store, id, "detecthal", "Yes");
    bcd.SetElement(store, id, "winpe", "Yes");
  };
  std::string first;
  // The supplied entry serves as a template: the first menu item is a copy of it, and it is
  // deleted below only after the copy exists.
  if (!bcd.CopyEntry(store, source, " [1] " + std::string(kPeBrand) + " " + title, first)) return false;
  elements(first, true);
  bcd.AddToDisplayOrder(store, first);
  if (pe64) bcd.SetDefault(store, first);
  std::string second;
  // The second item is created new instead of copied, so it depends on the elements lambda for its
  // settings. It differs from the first by a fixed resolution of 1024x768 instead of the highest
  // mode.
  if (!bcd.CreateEntry(store, second, "OSLOADER", " [2] " + std::string(kPeBrand) + " " + title + " (1024x768)"))
    return false;
  elements(second, false);
  bcd.AddToDisplayOrder(store, second);
  bcd.DeleteEntry(store, source);
  if (pe64) bcd.DeleteEntry(store, "{1C047ABA-C8FA-4A4D-9D84-E6933E246AE4}");
  bcd.SetElement(store, "{bootmgr}", "nointegritychecks", "Yes");
  return true;
}

bool UsbJob::WriteEfi() {
  Report(kStageWriteEfi, 70, 90000, 100);
  // Extracts the boot files again, because MakePeIso empties the work folder after each image it
  // processes. If that fails, the EFI stage is skipped and the run goes on.
  if (!d_.sevenZip.ExtractBoot()) return true;  // F follows
  const std::string work = Work();
  const std::string pe64 = d_.config.PayloadDir + "10PE64.wim";
  const std::string pe32 = d_.config.PayloadDir + "8PE32.wim";
  if (Exists(pe64)) {
    const std::string store = work + "UEFI\\efi\\microsoft\\boot\\BCD";
    // The entries are built by hand only when the prepared store cannot be copied. If both fail,
    // the stage stops without a text of its own.
    if (!CopyFileOver(work + "BCD\\EFI_10PEx64", store) && !BuildEfiEntries(store, true)) return false;
    if (!Wait()) return false;
  }
  if (Exists(pe32)) {
    const std::string store = work + "UEFI\\efi\\microsoft\\boot\\B32";
    if (!CopyFileOver(work + "BCD\\EFI_8PEx86", store) && !BuildEfiEntries(store, false)) return false;
    if (!Wait()) return false;
  }
  if (DirThere(work + "UEFI")) {
    // The folder tree with the boot stores goes first, then the PE images those stores point to.
    // The images get a limit of 480 seconds each, the tree 60.
    if (!CopyToEfi(60000, "", work + "UEFI\\*")) return Fail("UEFI启动文件写入EFI区失败。");
    if (!Wait()) return false;
  }
  if (Exists(pe64)) {
    if (!CopyToEfi(480000, "boot\\10PE64.wim", pe64)) return Fail("10PE64启动文件写入EFI区失败。");
    if (!Wait()) return false;
  }
  if (Exists(pe32)) {
    if (!CopyToEfi(480000, "boot\\8PE32.wim", pe32)) return Fail("8PE32启动文件写入EFI区失败。");
    if (!Wait()) return false;
  }
  {
    std::string marker = MakeTempFileName("vbx", true);
    if (marker.empty()) return Fail("EFI标识文件写入EFI区失败。");
    const std::string renamed = path::ExtractFilePath(marker) + "IEFI.EFI";
    // A leftover of that name would stand in the way of the rename. If the rename fails all the
    // same, the file is copied from its temporary name.
    RemoveForced(renamed);
    if (platform::Files().RenameFile(marker, renamed)) marker = renamed;
    const bool copied = CopyToEfi(30000, "EFI\\IEFI.EFI", marker);
    RemoveForced(marker);
    if (!copied) return Fail("EFI标识文件写入EFI区失败。");
    if (!Wait()) return false;
  }
  ClearWork();
  return true;
}

// ---------------------------------------------------------------- F

void UsbJob::FinishDataPartition() {
  if (disk_ < 0) return;
  auto& fs = platform::Files();
  const std::string other = path::IncludeTrailingDelimiter(d_.config.OtherDir);
  // From here on an early return does not stop the run: WriteAndFinish calls EndOfWork next in
  // either case.
  if (!d_.sevenZip.ExtractOther()) return;
  struct OtherCleanup {
    std::string dir;
    ~OtherCleanup() { DeleteTree(dir); }
  } cleanup{path::ExcludeTrailingDelimiter(other)};

  // Only a disk with a partition after the data partition has an EFI tree to take.
  if (d_.disks.Partitions().GetItems(disk_, 1) && DirThere(other + "EFI") &&
      !CopyToEfi(30000, "EFI", other + "EFI\\*")) {
    // EndOfWork finds this text and requests a retry, although the run itself counts as carried
    // through.
    task_.SetResult("文件写入EFI区失败。");
    return;
  }

  Rescan();
  auto p0 = d_.disks.Partitions().GetItems(disk_, 0);
  std::string letter;
  // The letter is expected as two characters, such as "E:". Without a mounted partition the
  // remaining steps have nowhere to write.
  if (!p0 || !d_.disks.Partitions().MountPartition(*p0, true, letter) || letter.size() != 2) return;
  // Unmounts the partition on leaving the function. It is declared after the cleanup object, so it
  // is destroyed first, while the extracted files still exist.
  struct Release {
    disk::TPartitionManager& partitions;
    disk::PPartitionInfo record;
    ~Release() {
      std::string rest;
      partitions.MountPartition(*record, false, rest);
    }
  } release{d_.disks.Partitions(), p0};

  // With the letter E: the three paths are E:\, E:\VBX and E:\VBX\我的工具.
  const std::string r = letter + "\\";
  const std::string v = r + "VBX";
  const std::string t = v + "\\我的工具";
  ForceDirectories(v);
  if (DirThere(r + "我的工具")) MoveTreeContent(r + "我的工具", t);
  // Must come before the loop: category folders that arrive in VBX with the GHO content are then
  // moved on into the tools folder.
  if (DirThere(r + "GHO")) MoveTreeContent(r + "GHO", v);
  for (const char* category : kUdCategories) {
    ForceDirectories(t + "\\" + category);
    if (DirThere(v + "\\" + category)) MoveTreeContent(v + "\\" + category, t + "\\" + category);
  }

  auto icon = [&](const std::string& folder, const std::string& iconFile, const std::string& note) {
    if (Exists(other + iconFile)) {
      // Windows reads a folder's Desktop.ini only if the folder is marked system or read-only. Old
      // icon files are reset to normal below so that they can be overwritten.
      fs.SetAttributes(folder, platform::kAttrSystem | platform::kAttrReadOnly);
      for (const char* target : {"\\Icon.ico", "\\Desktop.ini"})
        if (Exists(folder + target)) fs.SetAttributes(folder + target, platform::kAttrNormal);
      CopyFileOver(other + iconFile, folder + "\\Icon.ico");
      CopyFileOver(other + "Icon.ini", folder + "\\Desktop.ini");
    }
    if (Exists(other + note)) {
      // The note is written under its Chinese name, so a Readme.txt in the folder is removed to
      // avoid having two.
      RemoveForced(folder + "\\Readme.txt");
      CopyFileOver(other + note, folder + "\\说明.txt");
    }
  };
  icon(v, "VBX.ico", "VBX.txt");
  icon(t, "我的工具.ico", "我的工具.txt");

  // Drivers are an extra: a failed check or extraction leaves the result text untouched, and the
  // make does not fail over it.
  if (!d_.config.DriverArchive.empty() && VerifyFile(d_.config, d_.config.DriverArchive)) {
    std::string error;
    TSevenZipClass::ExtractArchive(ArchiveLibraryPath(d_.config), d_.config.DriverArchive,
                                   v + "\\VBXDRV\\", {}, &error, Settings().archivePassword);
  }

  for (const char* folder : {"EFI", "VORI"})
    if (DirThere(r + folder)) DeleteTree(r + folder);
  for (const char* entry : {".disk_label", ".disk_label_2x", ".VolumeIcon.icns", "bootmgr.efi"}) {
    // The same name may be a folder on one stick and a file on another, so both forms are handled.
    if (DirThere(r + entry)) DeleteTree(r + entry);
    else RemoveForced(r + entry);
  }
  fs.SetLabel(r, kDataLabel);

  ForceDirectories(v + "\\Soft");
  if (!d_.config.SoftDir.empty()) {
    std::vector<std::string> programs;
    ListFiles(d_.config.SoftDir, programs, "*.exe");
    for (const auto& program : programs)
      CopyFileOver(program, v + "\\Soft\\" + path::ExtractFileName(program));
  }
}

// ---------------------------------------------------------------- G, H, J

bool UsbJob::EndOfWork() {
  if (!Wait()) return false;
  // Text can be left by the data partition stage. It requests another attempt, yet success_ is
  // still set below so that MarkFailure keeps this text.
  if (!task_.Result().empty()) {
    make_.retryRequested = true;
    if (platform::Processes().LastError() == platform::kWaitTimeoutCode) make_.toolTimedOut = true;
  }
  d_.disks.RemoveEfiLetter(disk_);
  LetterForStarred();
  if (!Wait()) return false;
  success_ = true;
  Report(kStageDone, 100, 0, 0);
  return true;
}

void UsbJob::MarkFailure() {
  if (success_) return;
  // The outcome of the last disk wait is looked at first, because a busy or vanished disk explains
  // the failure better than a step's own text, and a retry would not help.
  const auto wait = task_.DiskWaitOutcome();
  if (wait == TTaskThread::DiskWait::Busy) {
    // Held by another program past the wait's bound: the user must close it.
    make_.retryRequested = false;
    task_.SetResult(kTextDiskInUse);
    return;
  }
  if (wait != TTaskThread::DiskWait::Gone && d_.disks.CanQueryGeometry(disk_)) {
    // A text already present stays, along with the retry decision made by the step that wrote it.
    // Only an unexplained stop gets the general text and a retry.
    if (task_.Result().empty()) {
      make_.retryRequested = true;
      task_.SetResult(UnfinishedText(task_.progress.position));
    }
  } else {
    make_.retryRequested = false;
    task_.SetResult(DiskGoneText(task_.Result()));
  }
}

bool UsbJob::PrepareDisk() {
  auto p0 = d_.disks.Partitions().GetItems(disk_, 0);
  // A missing partition 0, or one showing neither used nor free bytes, is replaced by a new one. A
  // failed creation is not reported here; later steps will run into it.
  if (!p0 || (p0->usedBytes == 0 && p0->freeBytes == 0)) {
    if (d_.gdisk.CreatePartition(disk_, 0, 0)) Rescan();
  }
  if (!Wait()) return false;
  LetterForStarred();
  return Wait();
}

// ---------------------------------------------------------------- the runs

void UsbJob::RunMake() {
  bool ok = Start();
  if (ok) {
    if (make_.method == 0) ok = BootAreaMethod();
    else if (make_.method == 1) ok = PartitionTableMethod();
  }
  retryOnFailure_ = false;
  WriteAndFinish(ok);
}

void UsbJob::RunUpgrade() {
  WriteAndFinish(Start() && UpgradeFront());
}

// The common end of a make and an upgrade: the boot area, the EFI partition
// when it is large enough, the data partition, then the failure marking.
void UsbJob::WriteAndFinish(bool ok) {
  if (ok) ok = WriteBootArea();
  if (ok) {
    // The records must show the layout the steps above left behind.
    Rescan();
    uint32_t size = 0;
    d_.disks.GetEfiPartitionSize(disk_, size);
    // From this point a failure is worth another attempt and a timeout counts as a reason to
    // choose other settings. Both must be set before WriteEfi, which reports through Fail.
    retryOnFailure_ = true;
    timeoutCounts_ = true;
    ok = Wait();
    const uint64_t efiBytes = EfiMiB() * kMiB;
    // The size found on the disk decides, not make_.efi, so an upgrade also refills an EFI
    // partition it kept. The 98 percent limit matches the one in UpgradeFront.
    if (ok && efiBytes > 0 && size * 100.0 >= efiBytes * 98.0) ok = WriteEfi();
  }
  if (ok) {
    FinishDataPartition();
    EndOfWork();
  }
  MarkFailure();
  // Reached after success and failure alike, and after MarkFailure, so the result text is final
  // when the task completes.
  task_.Complete();
}

void UsbJob::RunRestore(bool complete) {
  // A restore of its own says why it stopped short; inside a make, the
  // make's failure marking does.
  auto stopShort = [&] {
    // Inside a make, both the text and the completion belong to WriteAndFinish, so nothing is done
    // here.
    if (!complete) return;
    if (!task_.Terminated()) {
      switch (task_.DiskWaitOutcome()) {
        case TTaskThread::DiskWait::Gone: task_.SetResult(DiskGoneText(task_.Result())); break;
        case TTaskThread::DiskWait::Busy: task_.SetResult(kTextDiskInUse); break;
        default:
          // The wait itself gave no reason, so a direct query tells a disk that is merely not
          // ready from one that is gone.
          task_.SetResult(d_.disks.CanQueryGeometry(disk_) ? kTextRestoreNotReady
                                                           : DiskGoneText(task_.Result()));
      }
    }
    task_.Complete();
  };
  Report(kStageCheck, 0, 5000, 10);
  CheckVolumes();
  if (!Wait()) return stopShort();
  Report(kStagePrepare, 10, 5000, 20);
  if (!PrepareDisk()) return stopShort();
  Report(kStageRestore, 20, 15000, 90);
  // A failed restore does not stop the run: the final check still gives the disk a usable
  // partition, and the text stays as the outcome.
  if (!d_.disks.RestoreDisk(disk_)) task_.SetResult(kTextInitDiskError);
  if (!Wait()) return stopShort();
  Report(kStageFinalCheck, 90, 10000, 100);
  if (!PrepareDisk()) return stopShort();
  Report(kStageDone, 100, 0, 0);
  if (complete) task_.Complete();
}

// The make record of the task (a request's TMakeParameters); the task's disk wins.
std::shared_ptr<TMakeParameters> MakeRecordOf(TTaskThread& task) {
  // The cast is unchecked, so a record passed with such a task must really be a TMakeParameters.
  // Tasks that come without one get a new record with default values.
  auto record = std::static_pointer_cast<TMakeParameters>(task.params.record);
  if (!record) {
    record = std::make_shared<TMakeParameters>();
    task.params.record = record;
  }
  record->disk = task.params.disk;
  // These two describe a single attempt and start cleared. lockedRetry and bootAreaRecheck are
  // kept, because the next attempt has to know about them.
  record->retryRequested = record->toolTimedOut = false;
  return record;
}

}  // namespace

// ---------------------------------------------------------------- public

std::string UnfinishedText(int64_t position) {
  // The doubled percent sign prints one: position 30 gives "(30%)".
  return FormatInt("U盘启动盘制作未完成(%lld%%)，出现未知错误。", position) + "\r\n" +
         "如果重试后问题依旧，请联系客服。";
}

std::string DiskGoneText(const std::string& previous) { return Trim(kTextDiskGone + previous); }

std::string VersionMarkerName(const std::string& fileVersion, const std::string& channel) {
  std::string name = "Ver_" + fileVersion;
  if (!channel.empty()) name += "_" + channel.substr(0, 12);
  return name;
}

// Gives the outcome report one number for method and EFI: 1 and 3 are method 0 with and without
// EFI, 2 and 4 the same for method 1. An unknown method is reported as 1.
int MakeModeCode(int method, bool efi) {
  if (method == 0) return efi ? 1 : 3;
  if (method == 1) return efi ? 2 : 4;
  return 1;
}

std::optional<TMakeParameters> NextMakeAttempt(const TMakeParameters& failed, int defaultMode,
                                               bool vistaOrLater) {
  // d is the preferred method and o the other one. A default mode other than 1 counts as 0, so the
  // pair is either 0 and 1 or 1 and 0.
  const int d = defaultMode == 1 ? 1 : 0;
  const int o = 1 - d;
  TMakeParameters next = failed;
  next.retryRequested = next.toolTimedOut = false;
  next.attempt = static_cast<uint8_t>(failed.attempt + 1);
  bool fromTimeout = false;
  if (failed.toolTimedOut) {
    const int mode = failed.usbMode, method = failed.method;
    bool placed = false;
    // After timeouts the order as (usbMode, method) is (0,d), (0,o), (1,d), (1,o); before Vista it
    // is (0,d), (1,d). This sequence returns a next attempt in every case, so the retry limit in
    // MakeRetryRule is what ends it.
    if (vistaOrLater) {
      if (mode == 0 && method == d) next.method = o, placed = true;
      else if (mode == 0 && method == o) next.usbMode = 1, next.method = d, placed = true;
      else if (mode == 1 && method == d) next.method = o, placed = true;
    } else if (mode == 0 && method == d) {
      next.usbMode = 1;
      placed = true;
    }
    if (placed) {
      next.efi = true;
      next.lockedRetry = next.bootAreaRecheck = false;
    } else {
      fromTimeout = true;
    }
    if (placed) return next;
  }
  if (fromTimeout) {
    // The end of the timeout sequence: back to the preferred settings, but without an EFI
    // partition, which removes the long copies to it.
    next.usbMode = 0;
    next.method = d;
    next.efi = false;
    next.lockedRetry = next.bootAreaRecheck = false;
    return next;
  }
  if (failed.lockedRetry && !failed.lockedRetryUsed) {
    // One same-settings retry per request: the user agreed to it once.
    next.lockedRetryUsed = true;
    return next;
  }
  if (failed.bootAreaRecheck) {
    // Switches between 0 and 1; a value other than 1 is treated as 0 and becomes 1.
    // bootAreaRecheck stays set, so a second empty partition is recognised as final.
    next.usbMode = 1 - (failed.usbMode == 1 ? 1 : 0);
    return next;
  }
  if (!vistaOrLater) {
    // Before Vista there is one step only: the preferred method again without EFI.
    if (failed.method == d && failed.efi) {
      next.efi = false;
      return next;
    }
    return std::nullopt;
  }
  // With d = 0 the order is method 0 with EFI, 1 with EFI, 0 without, 1 without, and then no
  // further attempt.
  if (failed.method == d && failed.efi) next.method = o;
  else if (failed.method == o && failed.efi) next.method = d, next.efi = false;
  else if (failed.method == d && !failed.efi) next.method = o;
  else return std::nullopt;
  return next;
}

void UsbMakeProcedure(TTaskThread& task, UsbTaskDeps& deps) {
  // The local pointer keeps the record alive while the job holds a plain reference to it.
  auto record = MakeRecordOf(task);
  UsbJob(task, deps, *record).RunMake();
}

void UsbUpgradeProcedure(TTaskThread& task, UsbTaskDeps& deps) {
  auto record = MakeRecordOf(task);
  // An upgrade request carries these two in the task's parameters, so they are copied into the
  // record before the job reads it.
  record->efi = task.params.flagA;
  record->operationId = task.params.textA;
  UsbJob(task, deps, *record).RunUpgrade();
}

void UsbRestoreProcedure(TTaskThread& task, UsbTaskDeps& deps) {
  auto record = MakeRecordOf(task);
  UsbJob(task, deps, *record).RunRestore(true);
}

void UpgradeCheckProcedure(TTaskThread& task, UsbTaskDeps& deps) {
  const int disk = task.params.disk;
  task.answer = false;
  if (disk >= 0) {
    if (deps.disks.IsDiskInUse(disk)) {
      Prompt notice;
      notice.text = kTextDiskInUse;
      notice.caption = kMainCaption;
      if (deps.ask) deps.ask(notice);
    } else {
      const int verdict = deps.disks.CheckSpace(disk, disk::kCheckUpgrade);
      // Holds a value from the start, so a verdict that needs no question leads to an upgrade
      // without EFI. Below, an empty optional means no upgrade, while false means one without EFI.
      std::optional<bool> efi = false;
      if (auto question = UpgradeQuestion(verdict, task.params.textA)) {
        if (question->caption.empty()) question->caption = kMainCaption;
        // If nobody can be asked, the question's default answer is used.
        const PromptAnswer answer = deps.ask ? deps.ask(*question) : question->defaultAnswer;
        efi = UpgradeAnswerEfi(verdict, answer);
      }
      if (efi && !task.Terminated()) {
        task.answer = true;
        // The upgrade is queued as a separate task under a new operation id; this task just
        // records that it was started.
        task.owner.RequestUSBUpgrade(disk, *efi, NewOperationId());
      }
    }
  }
  task.Complete();
}

bool MakeRetryRule(TWorkThread& work, TTaskThread& task, TAppConfig& config) {
  auto record = std::static_pointer_cast<TMakeParameters>(task.params.record);
  if (!record) return false;
  const bool success = task.Result().empty();
  // Attempts marked for a locked disk or a recheck are not reported.
  if (work.hooks.reportOutcome && !config.DataIncomplete && !record->lockedRetry && !record->bootAreaRecheck)
    work.hooks.reportOutcome(task, success, MakeModeCode(record->method, record->efi));
  if (config.DataIncomplete || !record->retryRequested || success) return false;
  // A disk that no longer answers gets no new attempt, and neither does one when no query function
  // is set.
  if (!work.diskQueries.answers || !work.diskQueries.answers(record->disk)) return false;
  // Windows version 6 is Vista.
  const bool vista = platform::Env().Version().major >= 6;
  auto next = NextMakeAttempt(*record, config.DefaultMode, vista);
  if (!next) return false;
  // The first run is attempt 0, so the limit allows kMaxMakeRetries further runs. The last failure
  // text is kept, and the note about the used-up retries is added below it.
  if (next->attempt > kMaxMakeRetries) {
    task.SetResult(task.Result() + "\r\n\r\n" + FormatInt(kTextRetriesExhausted, kMaxMakeRetries));
    return false;
  }
  // The new make gets a record of its own, so the finished task's record stays as it was.
  work.RequestUSBMake(next->disk, std::make_shared<TMakeParameters>(*next));
  return true;
}

}  // namespace vbx
