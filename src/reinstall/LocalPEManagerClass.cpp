/*
 * Hands a backup or restore job to the PE side through an INI file in the backup folder's System
 * subfolder, and keeps the local-mode settings in the same file. A new job first clears the old
 * one, then looks up the partition serials, makes the file writable and writes its keys one by
 * one. Whether a job counts as pending depends on its section being present and, outside PE, on
 * the install state taken from the boot configuration. That configuration also leads to the folder
 * of the local PE, with a search of the local disks as the fallback.
 */
#include "reinstall/LocalPEManagerClass.h"

#include <algorithm>

#include <charconv>

#include "boot/BCDEditClass.h"
#include "core/AppConfig.h"
#include "core/EnvProbes.h"
#include "core/Path.h"
#include "core/TextHelpers.h"
#include "disk/DiskManager.h"
#include "platform/Platform.h"

namespace vbx {
namespace {

std::string Bool(bool value) { return value ? "1" : "0"; }

// An integer as the profile functions read one: leading decimal digits
// (with a sign), the default when there are none or they overflow.
long long ProfileInt(const std::string& text, long long fallback) {
  // from_chars does not skip leading blanks, hence the Trim. "12ab" gives 12, while "" and "ab"
  // give the fallback.
  const std::string t = Trim(text);
  long long value = 0;
  const auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), value);
  return error == std::errc() ? value : fallback;
}

}  // namespace

// Turns a boot entry's device text into a path: "ramdisk=[C:]\VORI\a.wim,{id}" has the volume "C:"
// in the brackets, the rest is cut at the comma, and "C:\VORI\a.wim" results. A text without
// brackets, with an empty volume or without a backslash right after the bracket gives an empty
// result.
std::string DeviceFilePath(const std::string& device) {
  const std::string text = Trim(device);
  const size_t open = text.find('[');
  const size_t close = text.find(']', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos) return {};
  const std::string volume = text.substr(open + 1, close - open - 1);
  std::string rest = text.substr(close + 1);
  if (const size_t comma = rest.find(','); comma != std::string::npos) rest.resize(comma);
  if (volume.empty() || rest.empty() || rest[0] != '\\') return {};
  return volume + rest;
}

TLocalPEManagerClass::TLocalPEManagerClass(TAppConfig& config, disk::TDiskManager& disks,
                                           TBCDEditClass& bcd)
    : config_(config), disks_(disks), bcd_(bcd) {}

std::string TLocalPEManagerClass::TaskFileOf(const TAppConfig& config) {
  if (config.BackupDir.empty()) return {};
  return path::IncludeTrailingDelimiter(config.BackupDir) + "System\\Config.ini";
}

bool TLocalPEManagerClass::SectionExists(const std::string& section) {
  for (const auto& s : platform::Files().IniSections(TaskFile()))
    if (path::SameText(s, section)) return true;
  return false;
}

// A missing file, section or key reads as an empty text, just like an empty value, so the numeric
// readers fall back to 0.
std::string TLocalPEManagerClass::Read(const std::string& section, const std::string& key) {
  const std::string file = TaskFile();
  if (file.empty()) return {};
  return platform::Files().IniRead(file, section, key).value_or("");
}

// Has to succeed before Write is used, because Write itself neither creates the folder nor lifts a
// read-only attribute.
bool TLocalPEManagerClass::PrepareFile() {
  auto& fs = platform::Files();
  const std::string taskFile = TaskFile();
  if (taskFile.empty()) {
    LastError = "没有选定备份文件夹。";
    return false;
  }
  const std::string folder = path::ExtractFileDir(taskFile);
  if (const uint32_t error = fs.DirExists(folder) ? 0 : ForceDirectories(folder)) {
    LastError = "无法创建文件夹: " + folder + " (" + std::to_string(error) + ")";
    return false;
  }
  if (const auto attributes = fs.Attributes(taskFile)) {
    if (*attributes & platform::kAttrReadOnly)
      fs.SetAttributes(taskFile, *attributes & ~platform::kAttrReadOnly);
  } else {
    // An empty file first: the profile functions then keep writing it in
    // the ANSI code page, the form the PE side reads (a value that code page
    // cannot hold turns the file into UTF-16, which the profile functions
    // read as well).
    if (!fs.Open(taskFile, platform::OpenMode::CreateAlways)) {
      LastError = "无法写入文件: " + taskFile;
      return false;
    }
  }
  return true;
}

bool TLocalPEManagerClass::Write(const std::string& section, const std::string& key,
                                 const std::string& value) {
  if (platform::Files().IniWrite(TaskFile(), section, key, value)) return true;
  LastError = "无法写入文件: " + TaskFile();
  return false;
}

// The Windows partition's serial comes first and that of the partition holding the file second.
// The two task writers assign them to Src and Dest in opposite ways, so the order of the pair must
// not change.
std::optional<std::pair<uint32_t, uint32_t>> TLocalPEManagerClass::Serials(const std::string& file) {
  auto& partitions = disks_.Partitions();
  const auto windows = partitions.PartitionByLetter(path::ExtractFileDrive(GetWindowsDir()));
  const auto holder = partitions.PartitionByLetter(path::ExtractFileDrive(file));
  if (!windows) {
    LastError = "找不到Windows所在的分区。";
    return std::nullopt;
  }
  if (!holder) {
    LastError = "找不到文件所在的分区: " + file;
    return std::nullopt;
  }
  return std::make_pair(windows->serial, holder->serial);
}

bool TLocalPEManagerClass::WriteBackupTask(uint8_t backupKind, const std::string& file,
                                           bool autoRun, uint8_t compression,
                                           const std::string& description) {
  LastError.clear();
  // The old job is cleared before anything can fail, so an unsuccessful lookup or preparation does
  // not leave it looking like the new one.
  ClearTask();
  const auto serials = Serials(file);
  if (!serials || !PrepareFile()) return false;
  const auto [windows, holder] = *serials;
  // The chain stops at the first key that cannot be written, with LastError set by Write. Type
  // passes through int8_t, so 255 is written as "-1", while values up to 127 stay as they are.
  return Write(kTaskSection, "Task", std::to_string(kPendingBackup)) &&
         Write(kTaskSection, "Type", std::to_string(static_cast<int8_t>(backupKind))) &&
         Write(kTaskSection, "Auto", Bool(autoRun)) && Write(kTaskSection, "File", file) &&
         Write(kTaskSection, "Description", description) &&
         Write(kTaskSection, "Compression", std::to_string(compression)) &&
         Write(kTaskSection, "Src", std::to_string(windows)) &&
         Write(kTaskSection, "Dest", std::to_string(holder));
}

bool TLocalPEManagerClass::WriteRestoreTask(uint8_t imageFormat, const std::string& file,
                                            bool downloaded, bool autoRun, int index) {
  LastError.clear();
  ClearTask();
  const auto serials = Serials(file);
  if (!serials || !PrepareFile()) return false;
  const auto [windows, holder] = *serials;
  // Data flows the opposite way to a backup: Src is the partition holding the image and Dest the
  // Windows partition.
  return Write(kTaskSection, "Task", std::to_string(kPendingRestore)) &&
         Write(kTaskSection, "Type", std::to_string(static_cast<int8_t>(imageFormat))) &&
         Write(kTaskSection, "Auto", Bool(autoRun)) && Write(kTaskSection, "File", file) &&
         Write(kTaskSection, "Index", std::to_string(index)) &&
         Write(kTaskSection, "Src", std::to_string(holder)) &&
         Write(kTaskSection, "Dest", std::to_string(windows)) &&
         Write(kTaskSection, "Down", Bool(downloaded));
}

void TLocalPEManagerClass::ClearTask() {
  auto& fs = platform::Files();
  const std::string taskFile = TaskFile();
  // Without a task section the file is left alone, so a read-only attribute is lifted only when
  // there is something to delete.
  if (taskFile.empty() || !fs.FileExists(taskFile) || !SectionExists(kTaskSection)) return;
  if (const auto attributes = fs.Attributes(taskFile); attributes && (*attributes & platform::kAttrReadOnly))
    fs.SetAttributes(taskFile, *attributes & ~platform::kAttrReadOnly);
  fs.IniDeleteKey(taskFile, kTaskSection, "");
}

int TLocalPEManagerClass::PendingTaskKind() {
  return static_cast<int>(ProfileInt(Read(kTaskSection, "Task"), 0));
}

bool TLocalPEManagerClass::HasPendingTask() {
  // Inside PE the section alone decides and the boot configuration is not asked. Elsewhere install
  // state 2 is needed as well, so a section left in the file does not count by itself.
  if (IsRunningInPE()) return SectionExists(kTaskSection);
  return InstallState() == 2 && SectionExists(kTaskSection);
}

bool TLocalPEManagerClass::IsPendingTaskFile(const std::string& file) {
  if (InstallState() != 2) return false;
  // The path must be spelled as it was given to the task writer, apart from letter case.
  return path::SameText(Read(kTaskSection, "File"), file);
}

int TLocalPEManagerClass::InstallState() {
  // The boot configuration is queried once and the answer kept while stateKnown_ is set. Repeated
  // calls, such as those through IsPendingTaskFile, are then cheap, but they do not see a boot
  // entry changed in the meantime.
  if (!stateKnown_) {
    state_ = bcd_.LocalInstallState("");
    stateKnown_ = true;
  }
  return state_;
}

bool TLocalPEManagerClass::GetInstalled() {
  return ProfileInt(Read(kLocalModeSection, "Install"), 0) != 0;
}

void TLocalPEManagerClass::SetInstalled(bool installed) {
  // An unchanged value writes nothing, so setting false where no key exists does not create the
  // task file.
  if (GetInstalled() == installed) return;
  if (PrepareFile()) Write(kLocalModeSection, "Install", Bool(installed));
}

std::string TLocalPEManagerClass::GetPreviousDefault() { return Read(kLocalModeSection, "Default"); }

void TLocalPEManagerClass::SetPreviousDefault(const std::string& identifier) {
  // A missing key reads as empty, so setting an empty identifier where none is stored writes
  // nothing either.
  if (GetPreviousDefault() == identifier) return;
  if (PrepareFile()) Write(kLocalModeSection, "Default", identifier);
}

int TLocalPEManagerClass::GetBranch() {
  return static_cast<int>(ProfileInt(Read(kLocalModeSection, "Branch"), 0));
}

std::string TLocalPEManagerClass::DeviceFile(const std::string& device) {
  std::string file = DeviceFilePath(device);
  // An empty result and a path that already has a drive letter are final.
  if (file.empty() || file.size() < 2 || file[1] == ':') return file;
  // A volume device instead of a letter: the listed partition's letter.
  const size_t mark = file.find("Volume");
  // In "\Device\HarddiskVolume2\VORI\a.wim" mark stands at "Volume2" and end at the backslash
  // after it. The part before end is compared with each partition's volumeDevice, and if the match
  // has the letter D: the result is "D:\VORI\a.wim".
  const size_t end = mark == std::string::npos ? mark : file.find('\\', mark);
  if (end == std::string::npos) return {};
  const std::string volume = file.substr(0, end);
  for (const auto& disk : disks_.Items()) {
    for (const auto& p : disks_.Partitions().PartitionsOf(disk->diskNumber)) {
      // A partition without a letter is passed over, since no path could be built from it.
      if (!p->letter.empty() && path::SameText(p->volumeDevice, volume))
        return p->letter + file.substr(end);
    }
  }
  return {};
}

// The boot entry is tried first because it names the file in use. The disk search also runs when
// that file or its folder no longer exists. The result ends in a backslash, or is empty when
// neither way finds a folder.
std::string TLocalPEManagerClass::FindLocalPEDir() {
  auto& fs = platform::Files();
  if (bcd_.UsesBCD()) {
    if (const auto boot = disks_.FindBootPartition()) {
      std::string letter;
      if (disks_.Partitions().MountPartition(*boot, true, letter)) {
        const std::string store = path::IncludeTrailingDelimiter(letter) +
                                  (boot->workingStyle == disk::kStyleGpt
                                       ? "EFI\\Microsoft\\Boot\\BCD"
                                       : "Boot\\BCD");
        // The device has to be read while the boot partition is mounted, because the store's path
        // uses the letter that mounting supplied.
        const std::string file = DeviceFile(bcd_.GetDevice(store, kLocalPeEntryId, true));
        std::string rest;
        // Released before the result is examined, so the return below does not leave the partition
        // mounted. The text received in rest is not used.
        disks_.Partitions().MountPartition(*boot, false, rest);
        if (!file.empty() && fs.FileExists(file) && fs.DirExists(path::ExtractFileDir(file)))
          return path::IncludeTrailingDelimiter(path::ExtractFileDir(file));
      }
    }
  }
  // Only the computer's own disks: a USB drive's VORI folder belongs to the
  // drive (the uninstall deletes what this finds).
  const auto disks = disks_.Items();
  for (const auto& letter : disks_.Partitions().SeenLetters()) {
    const auto partition = disks_.Partitions().PartitionByLetter(letter);
    // A letter with no known partition counts as not local, just like one on a disk of another
    // kind.
    const bool local = partition && std::any_of(disks.begin(), disks.end(), [&](const disk::PDiskInfo& d) {
                         return d->diskNumber == partition->diskNumber && d->kind == disk::kKindLocal;
                       });
    if (!local) continue;
    const std::string folder = path::IncludeTrailingDelimiter(letter) + "VORI\\";
    // The first match in the order of SeenLetters wins, even if several local partitions have such
    // a folder.
    if (fs.DirExists(folder)) return folder;
  }
  return {};
}

}  // namespace vbx
