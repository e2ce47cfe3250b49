// The PE task file and the persistent settings of local mode.
//
// Backups, restores and installs that cannot run while Windows runs from the
// disk they change are prepared here and carried out by the PE environment:
// this class writes the task the PE side reads after a restart
// (`BackupDir` + "System\Config.ini", section "Task") and keeps the local-mode
// settings in the same file (section "Veltrobox").
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vbx {

class TAppConfig;
class TBCDEditClass;
namespace disk {
class TDiskManager;
}

inline constexpr const char* kTaskSection = "Task";
inline constexpr const char* kLocalModeSection = "Veltrobox";
// The PE menu entry's title of a one-shot run and the keep-entry check box.
inline constexpr const char* kOneShotTitle = "Veltrobox_WinPE";
inline constexpr const char* kOneShotQuestion = "准备完成，是否重启计算机并且自动执行该任务？";
inline constexpr const char* kKeepEntryFormat = "启动菜单保留「%s」(&S)";

// Task kinds of the file's "Task" key.
enum PendingTask : int { kPendingBackup = 0, kPendingRestore = 1 };
// Backup kinds ("Type" of a backup task) and image formats ("Type" of a restore).
enum BackupKind : uint8_t { kBackupWim = 0, kBackupGhost = 1 };
enum ImageFormat : uint8_t { kImageWim = 0, kImageGhost = 1, kImageIso = 2 };

class TLocalPEManagerClass {
 public:
  TLocalPEManagerClass(TAppConfig& config, disk::TDiskManager& disks, TBCDEditClass& bcd);

  // The task file: the store's backup folder + "System\Config.ini"; empty
  // while no store folder is chosen.
  static std::string TaskFileOf(const TAppConfig& config);
  std::string TaskFile() const { return TaskFileOf(config_); }

  // Write the task fresh (the "Task" section is erased first). False with
  // LastError when the Windows partition or the file's partition is not in
  // the partition list (then the section stays erased and nothing is
  // written), or when the file cannot be written.
  bool WriteBackupTask(uint8_t backupKind, const std::string& file, bool autoRun,
                       uint8_t compression, const std::string& description);
  bool WriteRestoreTask(uint8_t imageFormat, const std::string& file, bool downloaded, bool autoRun,
                        int index);
  void ClearTask();
  int PendingTaskKind();
  // Inside PE: the "Task" section exists. On the desktop: also the PE entry
  // is installed and the default for the next start (state 2).
  bool HasPendingTask();
  // With state 2 only: the pending task's "File" is this file (case-insensitive).
  bool IsPendingTaskFile(const std::string& file);
  // The local install state of the system store (0 none, 1 installed,
  // 2 installed and default), computed on first use and kept for the run.
  int InstallState();
  // A local-mode install or uninstall of this run tells the state it left.
  void SetCachedInstallState(int state) {
    state_ = state;
    stateKnown_ = true;
  }

  bool GetInstalled();
  void SetInstalled(bool installed);
  std::string GetPreviousDefault();
  void SetPreviousDefault(const std::string& identifier);
  int GetBranch();

  // The folder of the local PE files: the folder of the file named by the
  // PE entry's device in the system store, else the first drive seen by the
  // last partition scan that holds a "VORI" folder; empty when none.
  std::string FindLocalPEDir();

  std::string LastError;

 private:
  bool SectionExists(const std::string& section);
  std::string Read(const std::string& section, const std::string& key);
  // Creates the folder and an empty (ANSI) file when missing, clears a
  // read-only attribute; false with LastError when that fails.
  bool PrepareFile();
  bool Write(const std::string& section, const std::string& key, const std::string& value);
  // The volume serials of the Windows partition and of the partition holding
  // the file; nullopt with LastError when either is not listed.
  std::optional<std::pair<uint32_t, uint32_t>> Serials(const std::string& file);
  std::string DeviceFile(const std::string& device);

  TAppConfig& config_;
  disk::TDiskManager& disks_;
  TBCDEditClass& bcd_;
  bool stateKnown_ = false;
  int state_ = 0;
};

// The file a BCD device text names: "ramdisk=[C:]\VORI\x.wim,{…}" or
// "file=[C:]\x" gives "C:\VORI\x.wim"; a bracket holding a volume device is
// kept as it is for the caller to map. Empty when the text names no file.
std::string DeviceFilePath(const std::string& device);

}  // namespace vbx
