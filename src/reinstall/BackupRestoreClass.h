// The personal-data engine: profile folders, files found on the Windows drive
// by type, browser profiles, the installed drivers and chat histories are
// copied into the store's backup folder and back, and profile folders are
// relocated to another drive. Every file that could not be copied is counted
// and named; a category with such a file gets no new backup time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Clock.h"

namespace vbx {

class TAppConfig;

enum TBackupRestoreTag : uint8_t {
  brtUserProfile = 0,
  brtFiles = 1,
  brtBrowsers = 2,
  brtDriver = 3,
  brtQQChat = 4,
  brtWangwangChat = 5,
  brtSystem = 6,
};
inline constexpr int kBackupCategoryCount = 7;
// Folder names of the categories, in their order.
extern const char* const kBackupCategoryFolders[kBackupCategoryCount];
inline constexpr const char* kBackupTimesFile = "Config.ini";
inline constexpr const char* kTextNoBackupFolder = "没有可用的备份目录。";

// The file-type groups of the files category ("|"-separated masks).
inline constexpr const char* kMasksPictures = "*.jpg|*.png|*.raw|*.gif|*.jpeg|*.bmp|*.tif";
inline constexpr const char* kMasksMusic =
    "*.mp3|*.wma|*.ogg|*.wav|*.aac|*.m4a|*.flac|*.aif|*.aiff|*.aifc|*.aifr|*.midi|*.mid|*.rmi|*.mp2";
inline constexpr const char* kMasksDocuments =
    "*.txt|*.doc|*.xls|*.ppt|*.odt|*.ods|*.pdf|*.docx|*.xlsx|*.pptx|*.odc";
inline constexpr const char* kMasksVideos =
    "*.avi|*.mov|*.mpg|*.mp4|*.flv|*.wmv|*.mpeg|*.mpe|*.mpv|*.m1v|*.m4v|*.ifv|*.qt";
inline constexpr const char* kMasksArchives = "*.zip|*.rar|*.7z|*.ace|*.arj|*.cab";
inline constexpr const char* kMasksMail = "*.eml|*.pst|:emails:";

// The extensions of a "|"-separated mask text, lower-cased, without "*"
// (".jpg"); a mask that names no extension is kept as it stands.
std::vector<std::string> MaskExtensions(const std::string& masks);

// One profile folder as the pages show it; a user folder and its public
// counterpart may share one item.
struct TUserProfileItem {
  std::string Key, Key2;
  std::string ValueName;
  std::string DisplayName;
  std::string CurrentPath, CurrentPath2;
  std::string TemplatePath, TemplatePath2;
  bool Selected = false;
};

// A file that could not be copied: its source path and the system's reason.
struct TCopyFailure {
  std::string path;
  uint32_t error = 0;
  std::string reason;
};

// What the engine asks of the system besides files and the registry; each
// has a working default bound to the platform.
struct BackupRestoreHooks {
  // Runs DISM with the arguments; each piece of output reaches onLine.
  std::function<bool(const std::string& arguments, std::string& output,
                     const std::function<void(const std::string&)>& onLine)>
      runDism;
  // The drive root of the running Windows ("C:\").
  std::function<std::string()> windowsRoot;
};

class TBackupRestore {
 public:
  explicit TBackupRestore(TAppConfig& config);

  // The running task's stop flag (set before each run; true ends every loop).
  std::atomic<bool>* Stop = nullptr;
  std::string LastError;
  uint8_t Owner = 0;
  // Profile folders found by DiscoverProfiles: key → current path.
  std::vector<std::pair<std::string, std::string>> ProfileFolders;
  std::vector<TUserProfileItem> Items;
  // Byte counters of the category (or relocated folder) being worked on.
  int64_t TotalBytes = 0;
  int64_t CopiedBytes = 0;
  bool Copying = false;
  int Category = -1;
  // The key of the profile item being relocated (empty otherwise).
  std::string CurrentItem;
  // Every file the last operation could not copy, and the folders that could
  // not be listed.
  std::vector<TCopyFailure> Failures;
  // Output lines of the last driver export.
  std::vector<std::string> ToolOutput;
  BackupRestoreHooks hooks;

  std::function<void(TBackupRestore&, uint8_t owner, const std::string& path)> OnFile;
  std::function<void(TBackupRestore&, uint8_t owner, int64_t total, int64_t copied)> OnProgress;
  std::function<void(TBackupRestore&)> OnCategoryDone;

  // The store's "Backup" folder (with its trailing delimiter; empty without
  // a store) and a category's folder in it.
  std::string BackupDir() const;
  std::string CategoryFolder(TBackupRestoreTag tag) const;

  // Backup times by category (local time); absent when never set.
  std::optional<platform::DateTime> GetTimestamp(TBackupRestoreTag tag);
  bool SetTimestamp(TBackupRestoreTag tag, const platform::DateTime& value);

  // Copy the selected categories (bit n = category n) into the store, or
  // back. False when something failed: LastError and Failures tell what.
  bool BackupFiles(uint32_t mask);
  bool RestoreFiles(uint32_t mask);
  // Copies every selected item to TargetRoot + its folder name (or back to
  // Windows' default place), verifies the copy and only then points the
  // folder's registry values at it. The original folder is left in place.
  bool RelocateProfiles(const std::string& targetRoot, bool toDefault);
  bool DiscoverProfiles();
  // Bytes of the files under a folder; touches no state of the engine, so a
  // page may count on its own thread (with its own stop flag).
  int64_t FolderSize(const std::string& path, const std::atomic<bool>* stop = nullptr) const;
  // The one tree copy every category uses: counting pass, then copying pass
  // (masks: lower-case extensions, empty for all files).
  bool TransferTree(const std::string& source, const std::string& dest,
                    const std::vector<std::string>& masks);
  // Runs one category's two passes over its source trees; false when its
  // folder could not be made or a stop was asked for.
  struct TransferJob {
    std::string source, dest;
    std::vector<std::string> masks;
  };
  bool TransferCategory(const std::vector<TransferJob>& jobs, const std::string& categoryFolder);

  bool Stopped() const { return Stop && Stop->load(); }
  // A short summary of Failures for the user ("" when none).
  std::string FailureText() const;

 private:
  struct Totals {
    int64_t bytes = 0;
    int64_t files = 0;
  };
  static Totals TreeTotals(const std::string& folder, const std::atomic<bool>* stop);
  std::vector<std::string> BrowserFolders();
  std::string QQChatFolder();
  std::string WangwangChatFolder();
  bool BackupDriver();
  // Clears the last run's outcome; false without a store folder.
  bool BeginRun();
  // Ends a run: the failures' summary as the error; whether it succeeded.
  bool EndRun(bool ok);
  static std::string SavedBrowserFolder(const std::string& categoryFolder, const std::string& found);
  std::string LocalizedName(const std::string& folder);
  bool CountOrCopy(const std::string& source, const std::string& dest,
                   const std::vector<std::string>& masks, bool copying, int depth);
  void LoadTimes();
  bool SaveTimes();
  TAppConfig& config_;
  std::string timesFile_;
  std::string timesJson_ = "{}";
  uint32_t lastTick_ = 0;
  bool eventDue_ = false;
  size_t categoryFailures_ = 0;
  std::string skippedStore_;  // the store folder the running tree copy leaves out
};

}  // namespace vbx
