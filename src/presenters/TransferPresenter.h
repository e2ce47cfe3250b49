// The personal data transfer page: profile folders as rows with their sizes,
// the target folder, the move of the checked folders to it (or back to
// Windows' default places), and the driver backup with its button and status.
// The window copies this state to its controls.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "reinstall/BackupRestoreClass.h"
#include "tasks/Prompts.h"
#include "tasks/TaskKinds.h"

namespace vbx {

namespace platform {
class IUiInvoker;
}

class TEngine;

inline constexpr const char* kTextTransferCaption = "重要数据转移";
inline constexpr const char* kTextTransferAll = "全选";
inline constexpr const char* kTextTransferDefault = "使用 Windows 默认值";
inline constexpr const char* kTextTransferTargetLabel = "目标文件夹：";
inline constexpr const char* kTextTransferBrowse = "浏览";
inline constexpr const char* kTextTransferButton = "转移";
inline constexpr const char* kTextStartDriverBackup = "开始备份";
inline constexpr const char* kTextDriverUnsupported = "不支持当前系统";
inline constexpr const char* kTextTransferChooseTarget = "选择目标文件夹";
inline constexpr const char* kTextTargetUnusable = "该目录不可用，请重新选择。";
inline constexpr const char* kTextNothingChecked = "没有选中任何项目，请重新选择。";
inline constexpr const char* kTextAlreadyThere = "选中的项目已经在目标目录内，无需转移。";
inline constexpr const char* kTextAskDriverBackup = "您确定备份驱动程序吗？";
inline constexpr const char* kTextAskCancelBackup = "您确定取消备份吗？";
inline constexpr const char* kTextDriverCancel = "取消";
inline constexpr const char* kTextDriverCancelling = "正在取消";
inline constexpr const char* kTextDriverPreparing = "正在准备";
inline constexpr const char* kTextDriverBackingUp = "正在备份";
inline constexpr const char* kTextTransferScanning = "正在扫描";
inline constexpr const char* kTextDriverBackupDone = "驱动程序备份完成！";
inline constexpr const char* kTextTransferDone = "个人数据转移完成！";
inline constexpr size_t kMaxTransferRows = 10;

// What the page asks of the engine; bound to the real engine by default.
class ITransferEngine {
 public:
  virtual ~ITransferEngine() = default;
  virtual bool IsBusy() = 0;
  virtual bool DiscoverProfiles() = 0;
  // A copy of the engine's profile items.
  virtual std::vector<TUserProfileItem> Items() = 0;
  // Marks the items with these keys (case-insensitive) for the next move and
  // every other item not.
  virtual void SetSelection(const std::vector<std::string>& keys) = 0;
  // Bytes under a folder; called on the size-counting thread.
  virtual int64_t FolderSize(const std::string& path, const std::atomic<bool>* stop) = 0;
  virtual std::string DriverFolder() = 0;
  virtual std::string AppDir() = 0;
  // True when the folder exists or could be made.
  virtual bool MakeFolder(const std::string& path) = 0;
  // The folder of an item in Windows' default place (its template expanded).
  virtual std::string DefaultPath(const TUserProfileItem& item) = 0;
  virtual void RequestFileTransfer(const std::string& target, bool useDefault) = 0;
  virtual void RequestDriverBackup() = 0;
  // DISM's check; its completion answers whether drivers can be exported.
  virtual void RequestImagingToolPrep() = 0;
  virtual void StopBackup() = 0;
  // Ends every running "explorer.exe"; how many were ended.
  virtual int TerminateExplorer() = 0;
};

std::unique_ptr<ITransferEngine> MakeTransferEngine(TEngine& engine);

// One folder row: the profile item and what its three controls show.
struct TransferRow {
  TUserProfileItem item;
  std::string name;      // the check box's caption
  std::string path;      // the read-only edit
  std::string sizeText;  // the folder size once counted
  std::string progress;  // shown instead of the size while the folder moves
  bool moving = false;
  bool checked = false;
  // What the size label shows.
  const std::string& Label() const { return moving ? progress : sizeText; }
};

class TTransferPresenter {
 public:
  TTransferPresenter(ITransferEngine& engine, PromptFunction ask);

  // The page's first show: the rows from the engine's profile items (at most
  // ten, named ones only). Later calls change nothing. True when rows exist.
  bool FirstShow();
  bool Shown() const { return shown_; }
  const std::vector<TransferRow>& Rows() const { return rows_; }
  std::string DriverFolder() const { return driverFolder_; }

  // "全选" and the rows' check boxes.
  void SetAll(bool checked);
  void CheckRow(size_t row, bool checked);
  bool AllChecked() const { return all_; }

  // The target folder and "使用 Windows 默认值".
  const std::string& Target() const { return target_; }
  void SetUseDefault(bool on) { useDefault_ = on; }
  bool UseDefault() const { return useDefault_; }
  bool TargetEnabled() const { return enabled_ && !useDefault_; }
  // "浏览": the dialog is asked until it is cancelled (false) or gives a
  // usable folder, which becomes the target (true).
  bool Browse(const std::function<std::optional<std::string>()>& chooseFolder);

  // "转移": true when the move was requested.
  bool Transfer();
  // The page's controls (not the driver backup's) take input.
  bool Enabled() const { return enabled_; }
  bool TransferEnabled() const { return enabled_ && !driverRunning_; }

  // The chooser was shown: the first time in the program's run, DISM is
  // asked whether it can export drivers.
  void ChooserShown();

  // The driver backup button and its status label.
  void DriverSupport(bool supported);
  void DriverButtonClicked();
  const std::string& DriverCaption() const { return driverCaption_; }
  bool DriverButtonEnabled() const;
  const std::string& DriverStatus() const { return driverStatus_; }
  bool DriverStatusVisible() const { return driverStatusVisible_; }
  bool DriverRunning() const { return driverRunning_; }

  // The backup engine's notifications for this page: the item being moved
  // (empty for the driver backup) and its bytes.
  void Progress(const std::string& item, int64_t total, int64_t copied);
  void FileReported(const std::string& path);
  // Completions of the driver backup (16), the move (27) and the imaging
  // tool's check (25, `answer`: whether drivers can be exported).
  void Completed(int kind, const std::string& error, bool answer);
  bool Transferring() const { return transferring_; }

  // Navigation: "下一步" instead of "返回主菜单" while the reinstall waits
  // for this page; either leaves it only when no task runs.
  void SetTransferFirst(bool on) { transferFirst_ = on; }
  bool TransferFirst() const { return transferFirst_; }
  bool CanLeave();

  // Called before every message box, so that the page shows its state behind it.
  std::function<void()> beforeMessage;

  // The folder sizes for the counting thread: the rows' paths, fixed after
  // the first show.
  std::vector<std::string> SizePaths() const;
  void SetRowSize(size_t row, int64_t bytes);
  // The counting loop (on its own thread): each folder's size, handed to
  // `deliver` on the user-interface thread through the invoker, until `stop`.
  static void CountSizes(ITransferEngine& engine, const std::vector<std::string>& paths,
                         const std::atomic<bool>& stop, platform::IUiInvoker& ui,
                         const std::function<void(size_t row, int64_t bytes)>& deliver);

 private:
  void Inform(const std::string& text, PromptIcon icon = PromptIcon::Information);
  bool Confirm(const std::string& text);
  TransferRow* RowOf(const std::string& key);
  std::string ScanText(int64_t total, int64_t copied) const;

  ITransferEngine& engine_;
  PromptFunction ask_;
  std::vector<TransferRow> rows_;
  bool shown_ = false;
  bool all_ = false;
  bool useDefault_ = false;
  bool enabled_ = true;
  bool transferFirst_ = false;
  std::string target_;
  std::string driverFolder_;
  // The move: running, and whether a folder reached its new place.
  bool transferring_ = false;
  bool folderMoved_ = false;
  // The driver backup.
  bool probed_ = false;
  bool driverSupported_ = true;
  bool driverRunning_ = false;
  bool driverCancelled_ = false;
  bool driverCancelling_ = false;
  bool driverProgress_ = false;  // bytes were reported
  std::string driverCaption_;
  std::string savedCaption_;
  std::string driverStatus_;
  bool driverStatusVisible_ = false;
};

}  // namespace vbx
