// The task procedures of the personal-data engine (backup, restore and
// relocation of the user's files, the driver backup), the system backup made
// before a reinstall and the search for installable image files.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tasks/RestorePointTask.h"
#include "tasks/WorkThread.h"

namespace vbx {

class TBackupRestore;
namespace disk {
class TDiskManager;
class TPartitionManager;
}  // namespace disk

// The categories a backup before a reinstall saves: everything but the drivers
// (which its flag adds) and the system image (a task of its own).
inline constexpr uint32_t kReinstallFilesMask = 0x37;  // profiles, files, browsers, both chat histories
inline constexpr uint32_t kDriverMask = 0x08;

struct BackupTaskDeps {
  TBackupRestore& backup;
  RestorePointDeps& points;
  disk::TDiskManager& disks;
  disk::TPartitionManager& partitions;
  // Guards the engine's stop-flag pointer: the pages may stop a running task.
  std::mutex& stopLock;
  // Where the search looks besides the disks: the restore-point folder and
  // the ISO folder.
  std::function<std::vector<std::string>()> extraSearchFolders;
  // Counts a personal-data backup for the usage statistics as it starts (may be empty).
  std::function<void()> countBackup;
};

// Kind 14: the files before a reinstall (flagA adds the drivers).
void ReinstallFilesProcedure(TTaskThread& task, BackupTaskDeps& deps);
// Kind 16: the categories of params.number for params.owner.
void FileBackupProcedure(TTaskThread& task, BackupTaskDeps& deps);
// Kind 17: the saved categories of params.number put back.
void FileRestoreProcedure(TTaskThread& task, BackupTaskDeps& deps);
// Kind 27: the selected profile folders to params.path (flagA: back to
// Windows' default places).
void FileTransferProcedure(TTaskThread& task, BackupTaskDeps& deps);
// Kind 13: a WIM image of the Windows drive added as a restore point.
void ReinstallSystemBackupProcedure(TTaskThread& task, BackupTaskDeps& deps);
// Kind 22: image files (params.names: extensions; number: depth limit, 0 none)
// into task.results, the best places first.
void ImageSearchProcedure(TTaskThread& task, BackupTaskDeps& deps);

// The image files of a search, kept when they are images indeed, newest
// first and grouped by folder (folders in alphabetical order).
std::vector<std::string> SortFoundImages(const std::vector<std::string>& files);

}  // namespace vbx
