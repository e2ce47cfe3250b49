// The system backup page: the restore points as rows, the backup and the
// description dialogs' checks, restore, delete and rename, the completions of
// its requests (a Ghost backup and every restore end in a one-shot PE start)
// and the state of its progress window. The window and the console front end
// both drive it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "reinstall/BackupRestoreOSClass.h"
#include "tasks/OneShotPE.h"
#include "tasks/Prompts.h"

namespace vbx {

class TEngine;

inline constexpr const char* kTextBackupPageCaption = "系统备份和还原";
inline constexpr const char* kTextBackupFolderLabel = "备份目录: ";
inline constexpr const char* kTextBackupDialogCaption = "备份系统参数设置";
inline constexpr const char* kTextEditDialogCaption = "设置还原点备注";
inline constexpr const char* kTextDescriptionLabel = "还原点描述:";
inline constexpr const char* kTextCompressionLabel = "压缩等级";
inline constexpr const char* kTextTypeLabel = "类型:";
inline constexpr const char* kTextEnterDescription = "请输入还原点的描述信息。";
inline constexpr const char* kTextDescriptionExists = "该还原点描述已存在，请输入新的还原点描述信息。";
inline constexpr const char* kTextAskRestore = "您确定将系统还原到该还原点的状态吗？";
inline constexpr const char* kTextAskDelete = "是否删除该还原点？\r\n\r\n";
inline constexpr const char* kTextAskStop = "操作未完成，确定停止吗？";
inline constexpr const char* kTextStopping = "正在停止...";
inline constexpr const char* kTextWithdrawing = "正在撤回";
inline constexpr const char* kTextPreparingDots = "正在准备";
inline constexpr const char* kTextNoWindowsPartition = "没有找到Windows所在的分区，无法准备PE环境。";
inline constexpr const char* kMenuEditDescription = "编辑备注(&E)";
inline constexpr const char* kMenuDelete = "删除(&D)";
// Column captions of the list.
inline constexpr const char* kRestorePointColumns[5] = {"还原点", "系统", "大小", "类型", "时间"};

// What the page asks of the engine; bound to the real engine by default.
class IRestorePointEngine {
 public:
  virtual ~IRestorePointEngine() = default;
  virtual bool IsBusy() = 0;
  virtual std::vector<TLocalOSItem> RestorePoints() = 0;
  virtual bool RefreshPoints() = 0;
  virtual bool NameExists(const std::string& name, uint8_t imageType) = 0;
  virtual std::string NewImagePath(uint8_t imageType) = 0;
  virtual std::string ListFolder() = 0;
  virtual bool AddRestorePoint(const TLocalOSItem& item) = 0;
  virtual bool IsPendingTaskFile(const std::string& file) = 0;
  virtual int PendingTaskKind() = 0;
  virtual bool GetInstalled() = 0;
  virtual void SetCachedInstallState(int state) = 0;
  // The running Windows: its name, its major version and the bytes a
  // restore point of it saves.
  virtual std::string OSName() = 0;
  virtual int OSMajorVersion() = 0;
  virtual int64_t SystemDataSize() = 0;
  virtual bool ShadowCopyAvailable() = 0;
  virtual int WimImageCount(const std::string& file) = 0;
  virtual bool ImagingToolStoppable() = 0;
  virtual void StopImagingTool() = 0;
  virtual void RequestSystemBackup(const std::string& path, const std::string& description, int compression,
                                   int imageType) = 0;
  virtual void RequestSystemRestore(const std::string& file, int imageType, int index) = 0;
  virtual void RequestRestorePointDelete(const TLocalOSItem& item) = 0;
  virtual void RequestRestorePointChange(const TLocalOSItem& item, const std::string& text) = 0;
  // The one-shot PE start for this page; false when no partition holds Windows.
  virtual bool RequestLocalInstallForTask() = 0;
  // Cancels the pending PE task (the uninstall of a one-shot start).
  virtual void RequestTaskCancel() = 0;
  // Asks the one-shot question and writes the task (see FinishOneShotPE).
  virtual OneShotOutcome FinishOneShot(const std::string& installError, const PromptFunction& ask,
                                       const std::function<bool(bool autoRun)>& writeTask) = 0;
  virtual bool WriteBackupTask(uint8_t imageType, const std::string& file, bool autoRun, uint8_t compression,
                               const std::string& description) = 0;
  virtual bool WriteRestoreTask(uint8_t imageType, const std::string& file, bool autoRun, int index) = 0;
};

std::unique_ptr<IRestorePointEngine> MakeRestorePointEngine(TEngine& engine);

struct RestorePointRow {
  TLocalOSItem item;
  std::string cells[5];  // name, system, size, type, time
  bool grey = false;     // the file of a pending backup task
};

// The backup dialog's lists and starting text.
struct BackupDialogSetup {
  std::string description;
  std::vector<std::string> compressions;
  std::vector<std::string> types;  // "增量备份" only where WIM backups work
  std::vector<uint8_t> typeValues;
};

// The progress window (modal while visible).
struct BackupProgressState {
  bool visible = false;
  int kind = 0;
  std::string caption;
  int height = 256;
  bool stopButtons = false;  // close and stop buttons (backups only)
  bool stopEnabled = true;
  std::string stopCaption = "取消";
  int bar = 0;
  std::string status = "正在准备...";
  bool centred = false;
  bool timerRunning = false;
  int dots = 0;
};

class TRestorePointPresenter {
 public:
  TRestorePointPresenter(IRestorePointEngine& engine, PromptFunction ask) : engine_(engine), ask_(std::move(ask)) {}

  // The rows again from the list (newest on top); the selection is cleared.
  void Reload();
  const std::vector<RestorePointRow>& Rows() const { return rows_; }
  std::string FolderText() const;
  void Select(int row);
  int Selected() const { return selected_; }
  bool RestoreEnabled() const { return restoreEnabled_; }

  BackupDialogSetup BackupSetup();
  // The dialog's check of a description: empty when it may be used, else
  // the text to show (the field then gets the focus).
  std::string CheckDescription(const std::string& text, uint8_t imageType);
  // "备份" confirmed: the request is sent. False when refused (busy).
  bool Backup(const std::string& description, int compression, uint8_t imageType);
  // "还原" on the selected row: asks, then sends the request.
  bool Restore();
  // "删除(&D)" on the selected row: asks, then deletes (first cancelling the
  // pending PE task when the row is its file).
  bool Delete();
  // "编辑备注(&E)" confirmed with the checked text.
  bool Rename(const std::string& text);

  // Completions of this page's requests (kinds 18–21, and 5 and 6 of the
  // one-shot start and its cancel). `results`, `answer`: the task's.
  void Completed(int kind, const std::string& error, bool answer, const std::vector<std::string>& results);
  // True once a completion asked for the computer to restart.
  bool RestartRequested() const { return restart_; }
  // A request of this page is under way (its completion chain has not ended).
  bool Working() const { return waiting_ != 0; }
  int WaitingFor() const { return waiting_; }

  // Progress for this page (owner 4): true when the window must be opened
  // (the caller opens it outside the notification).
  bool ProgressReported(int kind, int percent);
  void OpenProgress(int kind);
  void ProgressTick();
  // The user closes the window or presses stop: true when it may close now.
  bool ProgressCloseRequested();
  const BackupProgressState& Progress() const { return progress_; }

 private:
  void Inform(const std::string& text);
  // Closes the progress window; true when the user had stopped it.
  bool CloseProgress();
  void OneShotDone(const std::string& error);
  void ClearMarks();

  IRestorePointEngine& engine_;
  PromptFunction ask_;
  std::vector<RestorePointRow> rows_;
  int selected_ = -1;
  bool restoreEnabled_ = false;
  bool restart_ = false;
  int waiting_ = 0;
  BackupProgressState progress_;
  bool openPosted_ = false;

  // What a backup or restore in progress remembers until its task is written.
  bool backupMark_ = false, restoreMark_ = false;
  std::string path_, description_;
  uint8_t imageType_ = 0;
  int compression_ = 0;
  int index_ = 0;
  // The row deleted after the pending task's cancel.
  std::optional<TLocalOSItem> deleteAfterCancel_;
};

}  // namespace vbx
