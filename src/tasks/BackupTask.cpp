/*
 * Runs the personal-data jobs, the system backup before a reinstall and the image search inside a
 * task, and leaves their outcome in the task object. The file procedures share one pattern:
 * EngineRun lends the task's stop flag and owner to the backup engine, the engine does the work,
 * and Finish turns its failures and last error into the task's results and text. The system backup
 * instead captures into a WIM file and lists it as a restore point. An empty result text means
 * success, and a stopped task gets no error text.
 */
#include "tasks/BackupTask.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/AppConfig.h"
#include "core/EnvProbes.h"
#include "core/FileHelpers.h"
#include "core/Path.h"
#include "disk/DiskManager.h"
#include "images/ISOClass.h"
#include "images/WimlibClass.h"
#include "images/WinImagingClass.h"
#include "platform/Platform.h"
#include "reinstall/BackupRestoreClass.h"
#include "reinstall/BackupRestoreOSClass.h"

namespace vbx {

namespace {

// Lends the task's stop flag and owner to the engine for one procedure.
class EngineRun {
 public:
  // Taken at the top of a procedure, so it lasts until after Finish. The lock covers the pointer
  // because another thread may use it to stop the running task.
  EngineRun(TTaskThread& task, BackupTaskDeps& deps, uint8_t owner) : deps_(deps) {
    std::lock_guard<std::mutex> guard(deps_.stopLock);
    deps_.backup.Stop = task.cancel.get();
    deps_.backup.Owner = owner;
  }
  // The flag belongs to the task, so the engine's pointer to it is cleared under the same lock
  // before the task can go away.
  ~EngineRun() {
    std::lock_guard<std::mutex> guard(deps_.stopLock);
    deps_.backup.Stop = nullptr;
  }
  EngineRun(const EngineRun&) = delete;
  EngineRun& operator=(const EngineRun&) = delete;

 private:
  BackupTaskDeps& deps_;
};

// A failed run's error text, and every file that did not arrive.
void Finish(TTaskThread& task, TBackupRestore& backup, bool ok) {
  // The failures are handed over even when the run as a whole succeeded. The tab separates path
  // and reason for the console, which splits at the first one.
  for (const auto& failure : backup.Failures) task.results.push_back(failure.path + "\t" + failure.reason);
  if (ok || task.cancel->load() || task.Terminated()) return;
  task.SetResult(backup.LastError.empty() ? std::string(kTextBackupFailed) : backup.LastError);
}

// A file that is not found gets the time 0 and so sorts behind those with a real date.
int64_t LastWrite(const std::string& file) {
  const auto entry = platform::Files().FirstMatch(file);
  return entry ? entry->lastWriteUtc : 0;
}

bool IsImageFile(const std::string& file) {
  return IsGhostImage(file) || TISOClass::IsIsoImage(file) || IsWimFile(file);
}

// Newest first, then grouped by folder: folders in alphabetical order, each
// keeping its files' time order.
std::vector<std::string> ArrangeImages(const std::vector<std::string>& images) {
  struct Found {
    std::string file;
    int64_t time;
  };
  std::vector<Found> kept;
  for (const auto& file : images) kept.push_back({file, LastWrite(file)});
  // A stable sort keeps files with equal times in the order in which they were found.
  std::stable_sort(kept.begin(), kept.end(), [](const Found& a, const Found& b) { return a.time > b.time; });
  std::map<std::string, std::vector<std::string>> byFolder;
  // The lower-case key puts "D:\Img" and "d:\img" in one group, and the map's order gives the
  // alphabetical folders. With b\1 (newest), a\2 and b\3 (oldest) the result is a\2, b\1, b\3.
  for (const auto& f : kept) byFolder[path::LowerAscii(path::ExtractFileDir(f.file))].push_back(f.file);
  std::vector<std::string> out;
  for (auto& [folder, list] : byFolder) out.insert(out.end(), list.begin(), list.end());
  return out;
}

}  // namespace

// The duplicate test comes first, so a path listed twice in different letter case is examined as
// an image only once.
std::vector<std::string> SortFoundImages(const std::vector<std::string>& files) {
  std::vector<std::string> images;
  std::set<std::string> seen;
  for (const auto& file : files)
    if (seen.insert(path::LowerAscii(file)).second && IsImageFile(file)) images.push_back(file);
  return ArrangeImages(images);
}

void ReinstallFilesProcedure(TTaskThread& task, BackupTaskDeps& deps) {
  EngineRun run(task, deps, kOwnerReinstall);
  // 0x37 alone leaves the drivers out; with flagA it becomes 0x37 | 0x08 = 0x3F.
  const uint32_t mask = kReinstallFilesMask | (task.params.flagA ? kDriverMask : 0);
  if (deps.countBackup) deps.countBackup();
  Finish(task, deps.backup, deps.backup.BackupFiles(mask));
}

void FileBackupProcedure(TTaskThread& task, BackupTaskDeps& deps) {
  EngineRun run(task, deps, task.params.owner);
  if (deps.countBackup) deps.countBackup();
  Finish(task, deps.backup, deps.backup.BackupFiles(static_cast<uint32_t>(task.params.number)));
}

void FileRestoreProcedure(TTaskThread& task, BackupTaskDeps& deps) {
  EngineRun run(task, deps, task.params.owner);
  Finish(task, deps.backup, deps.backup.RestoreFiles(static_cast<uint32_t>(task.params.number)));
}

void FileTransferProcedure(TTaskThread& task, BackupTaskDeps& deps) {
  EngineRun run(task, deps, task.params.owner);
  Finish(task, deps.backup, deps.backup.RelocateProfiles(task.params.path, task.params.flagA));
}

void ReinstallSystemBackupProcedure(TTaskThread& task, BackupTaskDeps& deps) {
  auto& points = deps.points;
  auto& fs = platform::Files();
  const std::string image = points.points.NewImagePath(kPointWim);
  if (points.points.ListFolder().empty() || image.empty()) {
    task.SetResult(kTextNoStoreFolder);
    return;
  }
  const std::string folder = path::ExtractFileDir(image);
  if (!fs.DirExists(folder) && ForceDirectories(folder) != 0) {
    task.SetResult(kTextNoStoreFolder);
    return;
  }
  const platform::DateTime now = platform::LocalNow();
  const std::string name = FormatMinuteTime(now) + kTextBackupSuffix;
  // The capture can add to an existing file, so the count is taken before and after it, and
  // success needs a higher count. With 2 images before and 3 after, the new one has index 3, which
  // is what the restore point stores.
  const int before = WimImageCount(image);
  // Must be read before the capture creates the file. DropUnfinishedImage gets it to tell a file
  // that this run began from one that already held images.
  const bool created = !fs.FileExists(image);
  bool captured = false;
  {
    // The inner block ends the tool run before the images are counted again.
    ToolRun run(task, points, kTaskPreReinstallBackup, kOwnerReinstall);
    const std::string root = points.windowsRoot ? points.windowsRoot() : std::string();
    captured = points.wimlib.CaptureImage(root, image, true, false, 0, name, name);
  }
  const int after = captured ? WimImageCount(image) : 0;
  if (!captured || after <= before) {
    DropUnfinishedImage(image, created);
    if (!task.cancel->load() && !task.Terminated())
      task.SetResult(points.wimlib.LastError.empty() ? std::string(kTextBackupFailed) : points.wimlib.LastError);
    return;
  }
  // The image is whole: it is listed even when a stop came after the tool
  // had finished, as the list's next reading would list it anyway.
  if (!points.points.AddRestorePoint(name, GetOSName(), after, image, kPointWim, SystemDataSize(deps.partitions), now)) {
    task.SetResult(points.points.LastError.empty() ? std::string(kTextBackupFailed) : points.points.LastError);
    return;
  }
  // Set only once the image is listed as a restore point, so a failed backup leaves the timestamp
  // as it was.
  deps.backup.SetTimestamp(brtSystem, now);
}

// Searches in two passes that share `seen`, so that a file reached twice is reported once. The
// lettered partitions of the fixed disks come first; then the other ready drives and the extra
// folders, whose images are put in front of the results.
void ImageSearchProcedure(TTaskThread& task, BackupTaskDeps& deps) {
  const auto* cancel = task.cancel.get();
  auto stopped = [&] { return cancel->load() || task.Terminated(); };
  std::vector<std::string> masks;
  // "wim" becomes ".wim"; an empty text or one that already starts with a dot stays as it is.
  for (const auto& ext : task.params.names) masks.push_back(ext.empty() || ext[0] == '.' ? ext : "." + ext);
  const int depth = task.params.number;
  const int owner = task.params.owner;
  // Each image file is told to the pages the moment the walk meets it (once,
  // whatever the letter case), so that a search stopped early has listed
  // what it found.
  std::set<std::string> seen;
  auto collectInto = [&](std::vector<std::string>& images) {
    return [&](const std::string& file) {
      if (stopped() || !seen.insert(path::LowerAscii(file)).second || !IsImageFile(file)) return;
      images.push_back(file);
      // Posted with copies of the owner and the file, because the callback can run after this one
      // has returned. The slot is tested when the call runs, since it may have been cleared by
      // then.
      task.Post([&work = task.owner, owner, file] {
        if (work.slots.OnImageFound) work.slots.OnImageFound(owner, file);
      });
    };
  };
  // The fixed disks' lettered partitions, last first.
  std::set<std::string> searched;
  std::vector<std::string> onDisks;
  auto items = deps.disks.Items();
  for (auto it = items.rbegin(); it != items.rend() && !stopped(); ++it) {
    if ((*it)->kind != disk::kKindLocal) continue;
    auto partitions = deps.partitions.PartitionsOf((*it)->diskNumber);
    for (auto p = partitions.rbegin(); p != partitions.rend() && !stopped(); ++p) {
      if ((*p)->letter.empty()) continue;
      const std::string root = path::DriveRoot((*p)->letter);
      // Remembers the root, so the drive pass below skips what was searched here.
      if (!searched.insert(path::LowerAscii(root)).second) continue;
      FindFilesEach(cancel, root, masks, false, false, collectInto(onDisks), depth);
    }
  }
  if (stopped()) return;
  // Stored before the second pass, so a stop during that pass still leaves the fixed disks' images
  // in the results.
  task.results = ArrangeImages(onDisks);
  // Then every other ready drive, and the program's own folders in full;
  // these come first in the results.
  std::vector<std::string> elsewhere;
  for (const auto& root : ListLogicalDrives()) {
    if (stopped()) return;
    if (searched.count(path::LowerAscii(root)) || !IsDriveReady(root)) continue;
    searched.insert(path::LowerAscii(root));
    FindFilesEach(cancel, root, masks, false, false, collectInto(elsewhere), depth);
  }
  if (deps.extraSearchFolders)
    for (const auto& folder : deps.extraSearchFolders()) {
      // The folders are walked with depth 0, which means no limit, whatever depth the user chose
      // for the drives.
      if (stopped()) return;
      if (!folder.empty() && platform::Files().DirExists(folder))
        FindFilesEach(cancel, folder, masks, false, false, collectInto(elsewhere), 0);
    }
  if (stopped()) return;
  const std::vector<std::string> first = ArrangeImages(elsewhere);
  task.results.insert(task.results.begin(), first.begin(), first.end());
}

}  // namespace vbx
