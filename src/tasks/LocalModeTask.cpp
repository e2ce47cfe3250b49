/*
 * Installs a PE system on a local partition together with the boot entry or boot record that
 * starts it, and removes both again. Two task procedures each create one LocalJob. Its Install
 * cleans up silently, picks one of three routes by boot system, boot mode and password, and ends
 * in a shared finishing step. The routes report through an Outcome that decides whether that step
 * runs. Install sets the partition, edition, target folder and loader path that the routes and the
 * finish read, so those methods depend on it having run; the removal methods use none of these
 * fields.
 */
#include "tasks/LocalModeTask.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <random>
#include <vector>

#include "boot/BCDEditClass.h"
#include "boot/CustomDiyClass.h"
#include "boot/OscdimgClass.h"
#include "core/AppConfig.h"
#include "core/BuildSettings.h"
#include "core/EnvProbes.h"
#include "core/FileHelpers.h"
#include "core/Path.h"
#include "core/TextHelpers.h"
#include "disk/DiskManager.h"
#include "disk/GrubInstClass.h"
#include "payload/PayloadDigest.h"
#include "payload/SevenZip.h"
#include "platform/Platform.h"
#include "platform/Wimgapi.h"
#include "reinstall/LocalPEManagerClass.h"
#include "tasks/UsbMakeTask.h"
#include "tasks/WorkThread.h"

namespace vbx {

namespace {

constexpr const char* kNl2 = "\r\n\r\n";
// 2304 MiB, or 2,415,919,104 bytes. AddSupportImages mounts an image only on machines with at
// least this much physical memory.
constexpr uint64_t kSupportMountMemory = 2304ull << 20;
// Five minutes, the longest an install waits for a running driver download.
constexpr uint32_t kDriverWaitMs = 300000;
constexpr uint32_t kHiddenSystem = platform::kAttrSystem | platform::kAttrHidden | platform::kAttrReadOnly;

// Indexed by PE version minus one. Versions 2 and 3 share a build folder but differ in the image's
// name inside it. The null template of version 1 makes BuildIso skip the boot configuration step.
const PeEditionFiles kEditions[3] = {
    {"03PE.wim", "BIOS\\NT5\\", "boot\\03PE.wim", "03PE.iso", nullptr},
    {"8PE32.wim", "BIOS\\NT6\\", "winpe_x86.wim", "8PEx86.iso", "BCD\\UD_8PEx86"},
    {"10PE64.wim", "BIOS\\NT6\\", "winpe_x64.wim", "10PEx64.iso", "BCD\\UD_10PEx64"},
};

// Replaces the first %s only; a format without one comes back unchanged.
std::string Fill(const char* format, const std::string& a) {
  std::string out(format);
  const auto at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, a);
  return out;
}

// Fills from left to right, one marker per argument. Fill3("%s: %s", "x", "y", "") goes from "x:
// %s" to "x: y", and the last argument finds no marker and is dropped, which is why callers may
// pass an empty one.
std::string Fill3(const char* format, const std::string& a, const std::string& b, const std::string& c) {
  return Fill(Fill(Fill(format, a).c_str(), b).c_str(), c);
}

bool Exists(const std::string& p) { return platform::Files().FileExists(p); }
bool DirThere(const std::string& p) { return platform::Files().DirExists(p); }

bool Windows8OrLater() {
  const auto v = platform::Env().Version();
  // Windows 8 reports 6.2 and Windows 7 reports 6.1, so 6.1 is the last version that gives false.
  return v.major > 6 || (v.major == 6 && v.minor >= 2);
}

void RemoveForced(const std::string& file) {
  auto& fs = platform::Files();
  if (!fs.FileExists(file)) return;
  fs.SetAttributes(file, platform::kAttrNormal);
  fs.RemoveFile(file);
}

// Clears the attributes of everything below a folder, so that it can be deleted.
void ClearAttributesBelow(const std::string& folder) {
  std::vector<std::string> items;
  ListFiles(path::IncludeTrailingDelimiter(folder), items, "*", true);
  for (const auto& item : items) platform::Files().SetAttributes(item, platform::kAttrNormal);
  platform::Files().SetAttributes(path::ExcludeTrailingDelimiter(folder), platform::kAttrNormal);
}

// Holds a partition's drive letter for a scope (released when it was given
// only for this use).
class HeldLetter {
 public:
  explicit HeldLetter(disk::TDiskManager& disks) : disks_(disks) {
    // The letter stays empty when none could be had, and users of this class test for that before
    // building a path.
    disks_.MountBootPartition(true, letter_);
  }
  ~HeldLetter() {
    // The call takes its string by reference, so the release needs a throwaway one.
    std::string rest;
    if (!letter_.empty()) disks_.MountBootPartition(false, rest);
  }
  const std::string& Letter() const { return letter_; }
  // Ends with a backslash so that names can be appended directly: "S:" gives "S:\". Without a
  // letter it is empty, and a path built on it would be relative.
  std::string Root() const { return letter_.empty() ? std::string() : letter_ + "\\"; }

 private:
  disk::TDiskManager& disks_;
  std::string letter_;
};

// Carries the state of one install or removal. It only borrows the task and the dependencies, so
// both must outlive it. It sets result texts but leaves completing the task to the procedures.
class LocalJob {
 public:
  LocalJob(TTaskThread& task, LocalModeDeps& deps) : task_(task), d_(deps) {}

  void Install(const TLocalInstallOptions& options);
  // Kind 6 and the silent clean-up of an install.
  bool RemoveLocalFiles(bool silent, bool removeFiles);
  void RemoveLocalEntries(bool silent, bool removeFiles);

 private:
  // Ended means the result text is already set and the install stops. NoEntry means files were
  // missing before an entry was made: the finish still runs and the text is set after it.
  enum class Outcome { Done, Ended, NoEntry };

  void Report(const std::string& stage, int64_t position, uint32_t ms, int64_t target) {
    if (!silent_) task_.ReportProgress(stage, position, ms, target);
  }
  // Returns Ended so that a route can set its text and leave in a single statement.
  Outcome Fail(const std::string& text) {
    task_.SetResult(text);
    return Outcome::Ended;
  }
  std::string Work() const { return path::IncludeTrailingDelimiter(d_.config.WorkDir); }
  // Needs edition_ to be set; Install does that before it calls a route.
  std::string PayloadImage() const {
    return path::IncludeTrailingDelimiter(d_.config.PayloadDir) + edition_->image;
  }
  // The image is looked for first, so nothing is extracted when it is missing.
  bool BootFilesReady() { return Exists(PayloadImage()) && d_.sevenZip.ExtractBoot(); }

  Outcome BcdGrubRoute();
  Outcome BcdMenuRoute();
  Outcome BootIniRoute();
  bool BuildIso(std::string& error);
  bool PrepareLoader(const std::string& loader, bool bootIniEdition1);
  void UpdateUEFIBootFiles();
  void BcdEndOfMenuRoute();
  void Finish(bool bcd);
  bool AddSupportImages(const std::string& image, const std::string& folder);
  bool WriteVersionMarker(const std::string& folder, std::string& marker);

  TTaskThread& task_;
  LocalModeDeps& d_;
  TLocalInstallOptions o_;
  const PeEditionFiles* edition_ = nullptr;
  disk::PPartitionInfo boot_;
  std::string target_;  // "D:\VORI\"
  std::string workLoader_;
  bool silent_ = false;
};

// ---------------------------------------------------------------- install

void LocalJob::Install(const TLocalInstallOptions& options) {
  o_ = options;
  Report(kLocalStageInit, 0, 2000, 5);
  if (!CheckDataFiles(d_.config)) {
    task_.SetResult(kTextLocalDataCheck);
    return;
  }
  boot_ = d_.disks.FindBootPartition();
  if (!boot_) {
    task_.SetResult(kTextNoBootPartition);
    return;
  }
  // The entry that is default now is remembered before the PE entry may replace it.
  d_.localPE.InstallState();
  Report(kLocalStageCleanup, 5, 2000, 10);
  silent_ = true;
  // Removes an earlier install so that the new one does not mix with its files and entries. The
  // return value is not used: a folder that cannot be deleted does not stop the install.
  RemoveLocalFiles(true, true);
  silent_ = false;
  if (task_.Terminated()) return;
  Report(Fill(kLocalStageFiles, kLocalProduct), 10, 10000, 70);

  edition_ = PeEdition(d_.config.PEVersion);
  // PeEdition gives null outside 1 to 3, and the routes dereference edition_ without a test, so
  // other numbers take the files of edition 3.
  if (!edition_) edition_ = PeEdition(3);
  target_ = path::IncludeTrailingDelimiter(o_.letter) + kLocalFolder + "\\";
  workLoader_ = Work() + d_.config.GrubLoaderName;
  const bool bcd = d_.bcd.UsesBCD();
  Outcome outcome;
  if (bcd) {
    ForceDirectories(target_);
    // A password needs the GRUB route because it is written into the loader's menu, and the
    // RAM-disk entry starts no such loader. Boot mode 1 needs it because only that route installs
    // the GRUB boot record on a BCD system.
    outcome = (o_.bootMode == 1 || !o_.password.empty()) ? BcdGrubRoute() : BcdMenuRoute();
  } else {
    outcome = BootIniRoute();
  }
  // Happens before Finish, so nothing the routes extracted is available there; AddSupportImages
  // extracts its images afresh.
  d_.config.Payload().ClearWorkDir(d_.config.WorkDir);
  RemoveForced(workLoader_);
  // NoEntry is let through on purpose of the enum's contract: the folder still gets its extras and
  // attributes before the text is set below.
  if (outcome == Outcome::Ended || task_.Terminated()) return;

  Finish(bcd);
  if (task_.Terminated()) return;
  if (outcome == Outcome::NoEntry) {
    task_.SetResult(kTextLocalFilesMissing);
    return;
  }
  if (d_.driverDownloadRunning) {
    // Polls in steps of 100 ms, at most 300000 / 100 = 3000 rounds. A signalled wake event or a
    // terminated task ends the wait early.
    for (uint32_t waited = 0; waited < kDriverWaitMs && d_.driverDownloadRunning(); waited += 100)
      if (task_.WakeEvent().Wait(100) || task_.Terminated()) break;
  }
  Report(kLocalStageDone, 100, 0, 100);
}

// Starts the PE from an ISO in the target folder through a patched loader on the boot partition.
// Mode 0 reaches the loader by a boot-sector entry in the system's boot menu, other modes by a
// GRUB boot record with a hotkey.
LocalJob::Outcome LocalJob::BcdGrubRoute() {
  if (!BootFilesReady()) return Outcome::NoEntry;
  std::string error;
  if (!BuildIso(error)) return Fail(Fill3(kTextIsoFailed, edition_->isoName, kNl2, error));
  // The loader is patched in the work folder first and copied when complete. The boot partition is
  // addressed by disk number and position, so this route holds no drive letter.
  if (!PrepareLoader(workLoader_, false) ||
      !d_.disks.CopyToPartition(boot_->diskNumber, boot_->position, 0, "", workLoader_))
    return Outcome::NoEntry;
  Report(Fill(kLocalStageEntry, kLocalProduct), 70, 5000, 80);
  auto& bcd = d_.bcd;
  if (o_.bootMode == 0) {
    std::string id = kLocalPeEntryId;
    // An entry that already exists is reused and just has its elements set again; creation is
    // tried only when it is absent.
    if (!bcd.EntryExists("", id) && !bcd.CreateEntry("", id, "BOOTSECTOR", o_.title))
      return Fail(kTextBootSectorEntry);
    bcd.SetElement("", kLocalPeEntryId, "device", "boot");
    bcd.SetElement("", kLocalPeEntryId, "path", "\\" + d_.config.GrubLoaderName);
    bcd.AddToDisplayOrder("", kLocalPeEntryId);
    if (o_.makeDefault) bcd.SetDefault("", kLocalPeEntryId);
    bcd.SetTimeout("", o_.waitTime);
    // Legacy selects the text boot menu instead of the graphical one of Windows 8 and later.
    // RemoveLocalFiles sets it back to Standard.
    if (Windows8OrLater()) bcd.SetElement("", "{current}", "bootmenupolicy", "Legacy");
  } else if (!d_.grubinst.InstallMBR(boot_->diskNumber, d_.config.GrubLoaderName, "", o_.hotkey,
                                     o_.waitTime)) {
    return Fail(Fill3(kTextGrubFailed, kNl2, d_.grubinst.LastError, ""));
  }
  return Outcome::Done;
}

// Reached with an empty password and a boot mode other than 1. Edition 1 goes through an ISO and a
// boot-sector entry as in BcdGrubRoute; the others boot their WIM directly as a RAM disk, without
// a GRUB loader.
LocalJob::Outcome LocalJob::BcdMenuRoute() {
  if (!BootFilesReady()) return Outcome::NoEntry;
  auto& bcd = d_.bcd;
  if (d_.config.PEVersion == 1) {
    std::string error;
    if (!BuildIso(error)) return Fail(Fill3(kTextIsoFailed, edition_->isoName, kNl2, error));
    if (!PrepareLoader(workLoader_, false) ||
        !d_.disks.CopyToPartition(boot_->diskNumber, boot_->position, 0, "", workLoader_))
      return Outcome::NoEntry;
    Report(Fill(kLocalStageEntry, kLocalProduct), 70, 5000, 80);
    std::string id = kLocalPeEntryId;
    if (!bcd.EntryExists("", id) && !bcd.CreateEntry("", id, "BOOTSECTOR", o_.title))
      return Fail(kTextBootSectorEntry);
    bcd.SetElement("", kLocalPeEntryId, "device", "boot");
    bcd.SetElement("", kLocalPeEntryId, "path", "\\" + d_.config.GrubLoaderName);
    bcd.AddToDisplayOrder("", kLocalPeEntryId);
    BcdEndOfMenuRoute();
    return Outcome::Done;
  }
  // The RAM-disk route: the image and Boot.sdi beside it, an options object
  // and a loader entry that boots the image.
  if (!CopyFileOver(Work() + "UEFI\\boot\\Boot.sdi", target_ + "Boot.sdi") ||
      !CopyFileOver(PayloadImage(), target_ + edition_->image))
    return Outcome::NoEntry;
  Report(Fill(kLocalStageEntry, kLocalProduct), 70, 5000, 80);
  UpdateUEFIBootFiles();
  std::string options = kLocalRamdiskOptionsId;
  // The options object comes first because the loader entry's device string refers to it by its
  // identifier.
  if (!bcd.EntryExists("", options) && !bcd.CreateEntry("", options, "", ""))
    return Fail(Fill3(kTextAddEntryFailed, kNl2, bcd.LastError, ""));
  bcd.SetElement("", kLocalRamdiskOptionsId, "ramdisksdidevice", "partition=" + o_.letter);
  bcd.SetElement("", kLocalRamdiskOptionsId, "ramdisksdipath", std::string("\\") + kLocalFolder + "\\Boot.sdi");
  std::string entry = kLocalPeEntryId;
  if (!bcd.EntryExists("", entry) && !bcd.CreateEntry("", entry, "OSLOADER", o_.title)) {
    // The reason is saved before the delete call, which may change LastError. The options object
    // is deleted because no entry would use it.
    const std::string reason = bcd.LastError;
    bcd.DeleteEntry("", kLocalRamdiskOptionsId);
    return Fail(Fill3(kTextAddEntryFailed, kNl2, reason, ""));
  }
  // With letter "D:" and edition 3 this gives ramdisk=[D:]\VORI\10PE64.wim followed by a comma and
  // the options identifier. The letter must come without a trailing backslash. Device and osdevice
  // both take this same string.
  const std::string ramdisk = "ramdisk=[" + o_.letter + "]\\" + kLocalFolder + "\\" + edition_->image + "," +
                              kLocalRamdiskOptionsId;
  // Picks the loader's file extension. Styles 0 and 1 are used as they are and any other value
  // becomes 0, so the index is 0 or 1.
  const uint32_t style = boot_->workingStyle <= 1 ? boot_->workingStyle : 0;
  bcd.SetElement("", kLocalPeEntryId, "device", ramdisk);
  bcd.SetElement("", kLocalPeEntryId, "path",
                 std::string("\\windows\\system32\\boot\\winload") + kLoaderExtensions[style]);
  bcd.SetElement("", kLocalPeEntryId, "osdevice", ramdisk);
  bcd.SetElement("", kLocalPeEntryId, "systemroot", "\\windows");
  if (d_.config.PEVersion == 3) bcd.SetElement("", kLocalPeEntryId, "locale", "zh-CN");
  bcd.SetElement("", kLocalPeEntryId, "nx", "OptIn");
  bcd.SetElement("", kLocalPeEntryId, "pae", "ForceEnable");
  bcd.SetElement("", kLocalPeEntryId, "detecthal", "Yes");
  bcd.SetElement("", kLocalPeEntryId, "winpe", "Yes");
  bcd.AddToDisplayOrder("", kLocalPeEntryId);
  BcdEndOfMenuRoute();
  return Outcome::Done;
}

// The common end of both halves of BcdMenuRoute. It runs after the entry has been made and listed,
// since the default set here must name an existing entry.
void LocalJob::BcdEndOfMenuRoute() {
  auto& bcd = d_.bcd;
  if (o_.makeDefault) bcd.SetDefault("", kLocalPeEntryId);
  bcd.SetTimeout("", o_.waitTime);
  if (Windows8OrLater()) bcd.SetElement("", "{current}", "bootmenupolicy", "Legacy");
  bcd.SetElement("", "{bootmgr}", "nointegritychecks", "Yes");
}

// The route for systems that start through boot.ini. Edition 1 is unpacked as loose files into the
// target folder and a Boot folder, the others are built as an ISO. The letter is held for the
// whole method because loader, Boot folder and boot.ini are all written through it.
LocalJob::Outcome LocalJob::BootIniRoute() {
  if (!BootFilesReady()) return Outcome::NoEntry;
  HeldLetter held(d_.disks);
  if (held.Letter().empty()) return Outcome::NoEntry;
  const std::string root = held.Root();
  ForceDirectories(target_);
  if (d_.config.PEVersion == 1) {
    const std::string nt5 = Work() + "BIOS\\NT5\\";
    ForceDirectories(root + "Boot");
    if (!CopyTree(nt5 + "boot\\*", target_) || !CopyFileOver(PayloadImage(), target_ + edition_->image) ||
        !CopyTree(nt5 + "SRS", target_))
      return Outcome::NoEntry;
    // These files are moved from the target folder to Boot on the boot partition. RemoveLocalFiles
    // deletes them there by the same names, so the two lists must agree.
    for (const char* name : {"NTD.COM", "SETUPL03.BIN", "W2K3"}) {
      if (!CopyFileOver(target_ + name, root + "Boot\\" + name)) return Outcome::NoEntry;
      RemoveForced(target_ + name);
    }
    const std::string w2k3 = root + "Boot\\W2K3";
    platform::Files().SetAttributes(w2k3, platform::kAttrNormal);
    std::string text;
    if (auto in = platform::Files().Open(w2k3, platform::OpenMode::ReadShared)) {
      char buffer[4096];
      for (int64_t n; (n = in->Read(buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    }
    // The file names its source folder, which is the target folder here: rdpath=\BOOT\X becomes
    // rdpath=\VORI\X. It is written back only when something changed, so a file that could not be
    // read is not replaced by an empty one.
    const std::string changed =
        ReplaceNoCase(text, "rdpath=\\BOOT\\", std::string("rdpath=\\") + kLocalFolder + "\\");
    if (changed != text) {
      auto out = platform::Files().Open(w2k3, platform::OpenMode::CreateAlways);
      if (!out || !out->Write(changed.data(), changed.size())) return Outcome::NoEntry;
    }
  } else {
    std::string error;
    if (!BuildIso(error)) return Fail(Fill3(kTextIsoFailed, edition_->isoName, kNl2, error));
  }
  Report(Fill(kLocalStageEntry, kLocalProduct), 70, 2000, 80);
  // Unlike the BCD routes, the loader is patched in place on the boot partition.
  const std::string loader = root + d_.config.GrubLoaderName;
  if (!PrepareLoader(loader, d_.config.PEVersion == 1)) return Outcome::NoEntry;
  if (o_.bootMode == 0) {
    auto& fs = platform::Files();
    const std::string bootIni = root + "boot.ini";
    // The file is normally hidden and read-only, which would block the writes below. Finish sets
    // those attributes again.
    fs.SetAttributes(bootIni, platform::kAttrNormal);
    const std::string key = BootIniLoaderKey(loader);
    fs.IniWrite(bootIni, "boot loader", "timeout", std::to_string(o_.waitTime));
    fs.IniWrite(bootIni, "operating systems", key, o_.title);
    if (o_.makeDefault) fs.IniWrite(bootIni, "boot loader", "default", key);
  } else if (!d_.grubinst.InstallMBR(boot_->diskNumber, d_.config.GrubLoaderName, "", o_.hotkey,
                                     o_.waitTime)) {
    return Fail(Fill3(kTextGrubFailed, kNl2, d_.grubinst.LastError, ""));
  }
  return Outcome::Done;
}

// Puts the edition's image into its build folder, adjusts the boot configuration where the edition
// has one, and masters the result into the target folder. On failure it returns false with the
// reason in the parameter, and the caller builds the user's text from it.
bool LocalJob::BuildIso(std::string& error) {
  const std::string build = Work() + edition_->buildFolder;
  if (!CopyFileOver(PayloadImage(), build + edition_->imageInBuild)) {
    error = "File copy error";
    return false;
  }
  if (edition_->bcdTemplate) {
    if (!CopyTree(Work() + edition_->bcdTemplate, build + "boot\\BCD")) {
      // The store the build folder already holds is adapted instead.
      const std::string store = build + "boot\\BCD";
      auto& bcd = d_.bcd;
      // Only version 2 makes its own entry the store's default; otherwise the store keeps the
      // default it came with.
      if (d_.config.PEVersion == 2) {
        bcd.DeleteValue(store, kPe8x86StoreEntryId, "locale");
        bcd.SetDefault(store, kPe8x86StoreEntryId);
      }
      bcd.SetElement(store, "{bootmgr}", "nointegritychecks", "Yes");
    }
  }
  const std::string iso = target_ + edition_->isoName;
  // An image left by an earlier install may be read-only, as Finish marks it, so its attributes
  // are cleared before it is deleted.
  RemoveForced(iso);
  const bool ok = d_.config.PEVersion == 1 ? d_.oscdimg.MakeIsoNT5(build, iso, "")
                                           : d_.oscdimg.MakeIsoNT6(build, iso, "");
  if (!ok) error = d_.oscdimg.LastError;
  return ok;
}

// Makes a loader for this install from the tool folder's copy: it is patched to its configured
// file name, its menu paths are pointed at the target folder, one menu entry is removed and a
// password is added if there is one. A false return makes the routes give NoEntry.
bool LocalJob::PrepareLoader(const std::string& loader, bool bootIniEdition1) {
  const std::string source = path::IncludeTrailingDelimiter(d_.config.ToolDir) + "Oscdimg\\grldr";
  if (!CopyFileOver(source, loader)) return false;
  platform::Files().SetAttributes(loader, platform::kAttrNormal);
  const std::string name = d_.config.GrubLoaderName;
  // The loader carries its own file name in upper and lower case, and both must be changed or it
  // would look for a file under the old name.
  if (!ReplaceInFile(loader, "GRLDR", path::UpperAscii(name)) ||
      !ReplaceInFile(loader, "grldr", path::LowerAscii(name)))
    return false;
  if (bootIniEdition1) {
    const std::string f = std::string("/") + kLocalFolder + "/SRS/F6IMG";
    ReplaceInFile(loader, "/SRS/F6IMG", f);
    // Relies on the replacement just made. "command /SRS/F6IMG" is first turned into "command
    // /VORI/SRS/F6IMG" and then into "command /VORI/SRS/F6IMG /VORI/SRS". In the other order the
    // search text would not be found.
    ReplaceInFile(loader, "command " + f, "command " + f + " /" + kLocalFolder + "/SRS");
    if (!d_.grubinst.RemoveMenuEntry(loader, 2)) return false;
  } else {
    // Only the base name is inserted: for 10PEx64.iso, "/boot/PE" becomes "/VORI/10PEx64", and
    // whatever follows it in the loader stays.
    const std::string isoBase = path::ChangeFileExt(edition_->isoName, "");
    ReplaceInFile(loader, "/boot/PE", std::string("/") + kLocalFolder + "/" + isoBase);
    if (!d_.grubinst.RemoveMenuEntry(loader, 1)) return false;
  }
  if (!o_.password.empty()) d_.grubinst.SetMenuPassword(loader, o_.password, 1);
  return true;
}

// Offers newer EFI boot files on UEFI machines with a Windows before 8. It returns nothing, and
// BcdMenuRoute goes on whatever happens here.
void LocalJob::UpdateUEFIBootFiles() {
  if (!IsUEFIFirmware() || Windows8OrLater()) return;
  {
    // The inner block gives the letter back before the user is asked, so the partition is not held
    // while the question is open. A missing boot manager file also leads to the question.
    HeldLetter held(d_.disks);
    if (held.Letter().empty()) return;
    const std::string manager = held.Root() + "EFI\\Microsoft\\Boot\\bootmgfw.efi";
    if (Exists(manager)) {
      const int c = CompareVersion("10.0.17134.1", platform::Files().FileVersion(manager));
      if (c == 0 || c == 2) return;
    }
  }
  Prompt question;
  question.text = kTextUefiBootFilesOld;
  question.buttons = PromptButtons::YesNo;
  question.icon = PromptIcon::Question;
  question.defaultAnswer = PromptAnswer::No;
  // Without a callback to ask, nothing on the boot partition is changed.
  if (!d_.ask || d_.ask(question) != PromptAnswer::Yes) return;
  HeldLetter held(d_.disks);
  if (!held.Letter().empty()) CopyTree(Work() + "EFI", held.Root());
}

// Adds the optional parts and then hides everything. The attributes come last because they include
// read-only, which would hinder the copies before them. A failed extra is passed over and does not
// change the install's result.
void LocalJob::Finish(bool bcd) {
  Report(bcd ? kLocalStageTools : kLocalStageToolsXp, 80, 20000, 95);
  auto& config = d_.config;
  if (!config.ExToolsImage.empty() && VerifyFile(config, config.ExToolsImage)) {
    const std::string copy = target_ + path::ExtractFileName(config.ExToolsImage);
    // The support images go into the copy in the target folder, so the verified original stays as
    // it is.
    if (CopyFileOver(config.ExToolsImage, copy)) AddSupportImages(copy, target_);
  }
  if (bcd && !config.DriverArchive.empty() && VerifyFile(config, config.DriverArchive)) {
    std::string error;
    TSevenZipClass::ExtractArchive(ArchiveLibraryPath(config), config.DriverArchive, target_ + "VBXDRV\\", {},
                                   &error, Settings().archivePassword);
  }
  if (!d_.sevenZip.PersonalCopiesCurrent()) d_.diy.ResetCopies();
  const std::string desk = path::IncludeTrailingDelimiter(config.CustomDir) + "Desk.jpg";
  if (Exists(desk)) CopyFileOver(desk, target_ + "Desk.jpg");
  std::string marker;
  WriteVersionMarker(target_, marker);
  Report(kLocalStageFinal, 95, 1000, 100);

  auto& fs = platform::Files();
  std::vector<std::string> items;
  // Listed after the last file is written, so that the loop at the end reaches the new files as
  // well.
  ListFiles(target_, items, "*", true);
  if (bcd) {
    const std::string onTarget = path::ExtractFileDrive(target_) + "\\" + config.GrubLoaderName;
    if (Exists(onTarget)) fs.SetAttributes(onTarget, kHiddenSystem);
    HeldLetter held(d_.disks);
    if (!held.Letter().empty() && Exists(held.Root() + config.GrubLoaderName))
      fs.SetAttributes(held.Root() + config.GrubLoaderName, kHiddenSystem);
  } else {
    HeldLetter held(d_.disks);
    if (!held.Letter().empty()) {
      fs.SetAttributes(held.Root() + config.GrubLoaderName, kHiddenSystem);
      fs.SetAttributes(held.Root() + "boot.ini", kHiddenSystem);
      if (DirThere(held.Root() + "Boot")) ListFiles(held.Root() + "Boot\\", items, "*", true);
    }
    if (!marker.empty()) fs.SetAttributes(marker, kHiddenSystem);
  }
  for (const auto& item : items) {
    // The new value replaces the old attributes, so folders are given their directory bit again.
    const uint32_t keep = DirThere(item) ? platform::kAttrDirectory : 0;
    fs.SetAttributes(item, kHiddenSystem | keep);
  }
}

// Places the selected support images where the PE can use them: inside the tools WIM when it can
// be mounted, otherwise in an IMGS folder beside it. Finish ignores the result, so a false return
// only means that they are absent.
bool LocalJob::AddSupportImages(const std::string& image, const std::string& folder) {
  auto& config = d_.config;
  const std::string library = path::IncludeTrailingDelimiter(config.ToolDir) + "wimgapi.dll";
  if (!VerifyFile(config, library) || !platform::LoadWimgapi(library)) return false;
  if (!d_.diy.ExtractUDImages()) return false;
  const std::string supports = Work() + "VORI\\VORI\\IMGS\\SUPPORT.IMG*";
  // Mounting needs enough memory, a BCD system and a WIM file; if one of these is not met the
  // images go to the folder at the end.
  if (TotalPhysicalMemory() >= kSupportMountMemory && d_.bcd.UsesBCD() &&
      path::SameText(path::ExtractFileExt(image), ".wim")) {
    const std::string mount = Work() + "Mount" + std::to_string(platform::Clock().Ticks());
    const std::string backup = MakeTempFileName("vbx", false);
    ForceDirectories(mount);
    // The mounted image is open to changes, so a full copy is taken first. If that copy cannot be
    // made, the image is not mounted at all.
    if (!backup.empty() && CopyFileOver(image, backup)) {
      uint32_t error = 0;
      if (platform::Wimgapi().MountImage(mount, image, 1, Work(), error)) {
        std::vector<std::string> files;
        ListFiles(path::IncludeTrailingDelimiter(mount), files, "*");
        std::string destination;
        // With one file, size() - 2 would wrap round to a huge number, so at least two are
        // required. With five files the index runs from 0 to 3 and the last one is never drawn.
        if (files.size() > 1) {
          std::mt19937 random(std::random_device{}());
          std::uniform_int_distribution<size_t> pick(0, files.size() - 2);
          for (size_t draws = 0; draws < files.size() && destination.empty(); ++draws) {
            const std::string chosen = files[pick(random)];
            const std::string dir = path::ExtractFilePath(chosen);
            // The chosen file's folder is taken unless a file of the same base name with the
            // extension .IMG stands in it. There are at most as many draws as files, so the loop
            // ends even if every draw is rejected.
            if (!Exists(dir + path::ChangeFileExt(path::ExtractFileName(chosen), ".IMG"))) destination = dir;
          }
        }
        const bool copied = !destination.empty() && CopyTree(supports, destination);
        // The flag decides whether the changes are written back: they are committed only when the
        // images were copied, and discarded otherwise.
        platform::Wimgapi().UnmountImage(mount, image, 1, copied, error);
        DeleteTree(mount);
        if (copied) {
          RemoveForced(backup);
          return true;
        }
        CopyFileOver(backup, image);
        RemoveForced(backup);
        // Without a suitable folder the method gives up here. If only the copy failed, it goes on
        // to the folder beside the image.
        if (destination.empty()) return false;
      } else {
        // The library could not mount the image: the images go beside it instead.
        RemoveForced(backup);
        DeleteTree(mount);
      }
    }
  }
  ForceDirectories(folder + "IMGS");
  return CopyTree(supports, folder + "IMGS\\");
}

// Leaves a file whose name is formed from the version and the channel. It is written as a
// temporary file and then copied, its single line being that temporary file's name. On failure the
// path is cleared, which is how Finish knows that there is none.
bool LocalJob::WriteVersionMarker(const std::string& folder, std::string& marker) {
  const std::string temp = MakeTempFileName("vbx", true);
  if (temp.empty()) return false;
  const std::string line = path::ExtractFileName(temp) + "\r\n";
  bool ok = false;
  if (auto out = platform::Files().Open(temp, platform::OpenMode::CreateAlways))
    ok = out->Write(line.data(), line.size());
  marker = folder + VersionMarkerName(d_.config.FileVersion(), d_.config.Channel);
  ok = ok && CopyFileOver(temp, marker);
  RemoveForced(temp);
  if (!ok) marker.clear();
  return ok;
}

// ---------------------------------------------------------------- uninstall

bool LocalJob::RemoveLocalFiles(bool silent, bool removeFiles) {
  if (!silent) Report(Fill(kLocalStageRemoveFiles, kLocalProduct), 0, 4000, 50);
  HeldLetter held(d_.disks);
  if (held.Letter().empty()) return true;
  const std::string root = held.Root();
  // Only a folder named as the program names it is ever deleted: a boot entry
  // edited by hand could name a file anywhere.
  std::string local = d_.localPE.FindLocalPEDir();
  if (!local.empty() && !path::SameText(path::ExtractFileName(path::ExcludeTrailingDelimiter(local)), kLocalFolder))
    local.clear();
  const std::string loader = root + d_.config.GrubLoaderName;
  auto& fs = platform::Files();
  if (d_.bcd.UsesBCD()) {
    if (removeFiles || silent) {
      if (!local.empty() && DirThere(local)) {
        // Finish marks the files read-only, which would make the deletion fail.
        ClearAttributesBelow(local);
        if (!DeleteTree(local)) return false;
      }
      RemoveForced(loader);
      if (Windows8OrLater()) d_.bcd.SetElement("", "{current}", "bootmenupolicy", "Standard");
    }
  } else if (removeFiles || silent) {
    std::vector<std::string> list = {root + "Boot\\NTD.COM", root + "Boot\\SETUPL03.BIN", root + "Boot\\W2K3",
                                     root + "Boot", loader};
    if (!local.empty()) ListFiles(path::ExcludeTrailingDelimiter(local), list, "*", true);
    std::sort(list.begin(), list.end());
    // A folder's path sorts before the paths inside it, so walking backwards deletes Boot\W2K3
    // before Boot. RemoveDir takes over whatever RemoveFile refuses.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      fs.SetAttributes(*it, platform::kAttrNormal);
      if (!fs.RemoveFile(*it)) fs.RemoveDir(*it);
    }
  }
  if (!silent) Report(Fill(kLocalStageRemoveEntries, kLocalProduct), 50, 4000, 100);
  // The entries go last, because the search for the folder above depends on them.
  RemoveLocalEntries(silent, removeFiles);
  return true;
}

void LocalJob::RemoveLocalEntries(bool silent, bool removeFiles) {
  // Read before the entries are changed. The old default is restored even when the files stay,
  // which leaves the PE in the menu but no longer as the default.
  const std::string previous = d_.localPE.GetPreviousDefault();
  auto& bcd = d_.bcd;
  if (bcd.UsesBCD()) {
    if (removeFiles || silent) {
      bcd.DeleteEntry("", kLocalPeEntryId);
      bcd.DeleteEntry("", kLocalRamdiskOptionsId);
      std::string site = Settings().webSite;
      // Removes entries under the older title too, both with the site name after it and without.
      bcd.DeleteByDescription("", std::string(kOldEntryTitle) + " " + site);
      bcd.DeleteByDescription("", kOldEntryTitle);
    }
    if (!previous.empty()) bcd.SetDefault("", previous);
  } else {
    HeldLetter held(d_.disks);
    if (!held.Letter().empty()) {
      auto& fs = platform::Files();
      const std::string bootIni = held.Root() + "boot.ini";
      fs.SetAttributes(bootIni, platform::kAttrNormal);
      if (removeFiles || silent)
        fs.IniDeleteKey(bootIni, "operating systems", BootIniLoaderKey(held.Root() + d_.config.GrubLoaderName));
      if (!previous.empty()) fs.IniWrite(bootIni, "boot loader", "default", previous);
      fs.SetAttributes(bootIni, kHiddenSystem);
    }
  }
  const int disk = d_.disks.BootPartitionDisk();
  // A negative number means the disk is unknown. The check also keeps a boot record that is not
  // GRUB's from being overwritten.
  if (disk >= 0 && d_.grubinst.IsGrubMBRInstalled(disk)) d_.grubinst.RestoreMBR(disk, "");
}

}  // namespace

// Accepts whole numbers from 0 to 30 with blanks around them: " 5 " and "05" give 5, while "31",
// "-1" and an empty text give nothing. The limit of two characters also keeps stoi from
// overflowing.
std::optional<int> ParseLocalWaitTime(const std::string& text) {
  const std::string t = Trim(text);
  if (t.empty() || t.size() > 2) return std::nullopt;
  for (char c : t)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  const int value = std::stoi(t);
  if (value > 30) return std::nullopt;
  return value;
}

bool LocalPasswordAllowed(const std::string& password) {
  const std::string t = Trim(password);
  // A password passes if cleaning it as a file name would change nothing; blanks at its ends are
  // ignored here.
  return SanitizeFileName(t) == t;
}

const PeEditionFiles* PeEdition(int peVersion) {
  return peVersion >= 1 && peVersion <= 3 ? &kEditions[peVersion - 1] : nullptr;
}

std::string BootIniLoaderKey(const std::string& loaderPath) {
  // The boot partition may have another letter while it is held, so "S:\X" and "D:\X" both become
  // "C:\X". Install and removal thereby build the same key.
  if (loaderPath.size() >= 2 && loaderPath[1] == ':') return "C:" + loaderPath.substr(2);
  return loaderPath;
}


void LocalInstallProcedure(TTaskThread& task, LocalModeDeps& deps) {
  // The cast is unchecked: whoever queues this task must store a TLocalInstallOptions in the
  // record.
  auto options = std::static_pointer_cast<TLocalInstallOptions>(task.params.record);
  if (!options) {
    task.SetResult(kTextNoBootPartition);
    task.Complete();
    return;
  }
  LocalJob job(task, deps);
  job.Install(*options);
  if (task.Terminated()) return;
  // An empty result is the sign of success, since Install sets a text whenever it fails.
  if (task.Result().empty()) {
    // What the boot menu now holds, for the pages of this run.
    deps.localPE.SetCachedInstallState(options->makeDefault ? 2 : 1);
    if (options->mode == 0) deps.localPE.SetInstalled(true);
  }
  // Called after a failure too, because the clean-up may already have removed an earlier install.
  if (deps.stateChanged) deps.stateChanged();
  task.Complete();
}

// Number 0 withdraws the installed mark and, with the flag, the files. Number 4 restores the
// previous default and clears the pending task, deleting files and entries only with the flag;
// without it the cached state becomes 1, installed but not the default. Other numbers change
// nothing and just complete.
void LocalRemoveProcedure(TTaskThread& task, LocalModeDeps& deps) {
  const int kind = task.params.number;
  const bool removeFiles = task.params.flagB;
  LocalJob job(task, deps);
  bool ok = true;
  if (kind == 0) {
    if (removeFiles) ok = job.RemoveLocalFiles(false, true);
    if (ok) deps.localPE.SetInstalled(false);
  } else if (kind == 4) {
    ok = job.RemoveLocalFiles(false, removeFiles);
    deps.localPE.ClearTask();
    if (ok) {
      deps.localPE.SetCachedInstallState(removeFiles ? 0 : 1);
      if (removeFiles) deps.localPE.SetInstalled(false);
    }
  }
  if (ok && kind == 0 && removeFiles) deps.localPE.SetCachedInstallState(0);
  if (task.Terminated()) return;
  if (ok && (kind == 0 || kind == 4)) task.ReportProgress(kLocalStageDone, 100, 0, 100);
  if (deps.stateChanged) deps.stateChanged();
  task.Complete();
}

}  // namespace vbx
