/*
 * Holds the state and decisions of the system backup page: the rows of restore points, the action
 * under way and its progress window. An action records what it needs, sets waiting_ and queues one
 * request; Completed takes the answer and either queues the next step or reloads the rows. A WIM
 * backup ends with a new entry in the store, while a Ghost backup and a restore go on to the PE
 * preparation and end in OneShotDone, which writes the task. The engine is reached through an
 * interface, and the adapter at the top binds it to TEngine.
 */
#include "presenters/RestorePointPresenter.h"

#include <cstdio>
#include <cstdlib>

#include "core/EnvProbes.h"
#include "core/TextHelpers.h"
#include "images/WimlibClass.h"
#include "platform/Platform.h"
#include "presenters/PageEngine.h"
#include "tasks/Engine.h"
#include "tasks/RestorePointTask.h"

namespace vbx {

namespace {

// Forwards the presenter's calls to the parts of TEngine and keeps no state of its own, so each
// answer reflects the engine at the time of the call.
class EngineRestorePoints : public IRestorePointEngine {
 public:
  explicit EngineRestorePoints(TEngine& e) : e_(e) {}
  bool IsBusy() override { return e_.work.IsBusy(); }
  std::vector<TLocalOSItem> RestorePoints() override { return e_.restorePoints.Items(); }
  bool RefreshPoints() override { return e_.restorePoints.Refresh(); }
  bool NameExists(const std::string& name, uint8_t type) override { return e_.restorePoints.NameExists(name, type); }
  std::string NewImagePath(uint8_t type) override { return e_.restorePoints.NewImagePath(type); }
  std::string ListFolder() override { return e_.restorePoints.ListFolder(); }
  bool AddRestorePoint(const TLocalOSItem& i) override {
    return e_.restorePoints.AddRestorePoint(i.Name, i.OS, i.Index, i.FileName, i.ImageType, i.Size, i.Time);
  }
  bool IsPendingTaskFile(const std::string& file) override { return e_.localPE.IsPendingTaskFile(file); }
  int PendingTaskKind() override { return e_.localPE.PendingTaskKind(); }
  bool GetInstalled() override { return e_.localPE.GetInstalled(); }
  void SetCachedInstallState(int state) override { e_.localPE.SetCachedInstallState(state); }
  std::string OSName() override { return GetOSName(); }
  int OSMajorVersion() override { return static_cast<int>(platform::Env().Version().major); }
  // The vbx:: prefix is needed here and in WimImageCount: the member of the same name hides the
  // free function, and WimImageCount would otherwise call itself.
  int64_t SystemDataSize() override { return vbx::SystemDataSize(e_.partitions); }
  bool ShadowCopyAvailable() override { return TWimlibClass::IsShadowCopyAvailable(); }
  int WimImageCount(const std::string& file) override { return vbx::WimImageCount(file); }
  bool ImagingToolStoppable() override { return e_.ImagingToolStoppable(); }
  void StopImagingTool() override { e_.StopImagingTool(); }
  void RequestSystemBackup(const std::string& path, const std::string& description, int compression,
                           int type) override {
    e_.work.RequestSystemBackup(path, description, compression, type);
  }
  void RequestSystemRestore(const std::string& file, int type, int index) override {
    e_.work.RequestSystemRestore(file, type, index);
  }
  void RequestRestorePointDelete(const TLocalOSItem& item) override {
    // The request gets its own copy of the item, because the rows can be rebuilt while the work
    // thread still uses it.
    e_.work.RequestRestorePointDelete(std::make_shared<TLocalOSItem>(item));
  }
  void RequestRestorePointChange(const TLocalOSItem& item, const std::string& text) override {
    e_.work.RequestRestorePointChange(std::make_shared<TLocalOSItem>(item), text);
  }
  // The owner marks the request as the backup page's; the console, for one, ignores progress that
  // carries another owner.
  bool RequestLocalInstallForTask() override { return e_.work.RequestLocalInstallForTask(false, kOwnerBackup); }
  void RequestTaskCancel() override { e_.work.RequestLocalRemove(4, !e_.localPE.GetInstalled(), kOwnerBackup); }
  OneShotOutcome FinishOneShot(const std::string& installError, const PromptFunction& ask,
                               const std::function<bool(bool)>& writeTask) override {
    // The last argument is the way back: it queues the cancel request for a prepared start.
    return FinishOneShotPE(installError, e_.localPE, ask, writeTask, [this] { RequestTaskCancel(); });
  }
  bool WriteBackupTask(uint8_t type, const std::string& file, bool autoRun, uint8_t compression,
                       const std::string& description) override {
    return e_.localPE.WriteBackupTask(type, file, autoRun, compression, description);
  }
  bool WriteRestoreTask(uint8_t type, const std::string& file, bool autoRun, int index) override {
    return e_.localPE.WriteRestoreTask(type, file, false, autoRun, index);
  }

 private:
  TEngine& e_;
};

}  // namespace

std::unique_ptr<IRestorePointEngine> MakeRestorePointEngine(TEngine& engine) {
  return std::make_unique<EngineRestorePoints>(engine);
}

void TRestorePointPresenter::Inform(const std::string& text) {
  Prompt p;
  p.text = text;
  if (ask_) ask_(p);
}

// Rebuilds the rows from the store without reading the store's source again; call RefreshPoints
// first when that may have changed. The selection is dropped, since an old index could now mean
// another point.
void TRestorePointPresenter::Reload() {
  const auto items = engine_.RestorePoints();
  const bool backupPending = engine_.PendingTaskKind() == kPendingBackup;
  rows_.clear();
  // Walks backwards, so the point stored last is shown first.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    RestorePointRow row;
    row.item = *it;
    row.cells[0] = it->Name;
    row.cells[1] = it->OS;
    row.cells[2] = FormatByteSize(it->Size);
    // Only types 0 and 1 have a name here; the check keeps a stored type of 2 or more from
    // indexing the table.
    row.cells[3] = it->ImageType < 2 ? kRestorePointFormatNames[it->ImageType] : "";
    row.cells[4] = FormatMinuteTime(it->Time);
    // Only a pending backup greys its row. The file of a pending restore looks normal, though
    // Select still blocks restoring it.
    row.grey = backupPending && engine_.IsPendingTaskFile(it->FileName);
    rows_.push_back(std::move(row));
  }
  selected_ = -1;
  restoreEnabled_ = false;
}

std::string TRestorePointPresenter::FolderText() const { return engine_.ListFolder(); }

// A row outside the list, such as -1, clears the selection. The file of a pending task can be
// selected, for instance to delete it, but not restored.
void TRestorePointPresenter::Select(int row) {
  restoreEnabled_ = false;
  selected_ = row >= 0 && row < static_cast<int>(rows_.size()) ? row : -1;
  if (selected_ >= 0) restoreEnabled_ = !engine_.IsPendingTaskFile(rows_[static_cast<size_t>(selected_)].item.FileName);
}

// types and typeValues run in parallel: the value at a position is the type code for the name at
// the same position. The order matters, as the console takes the first value as its default.
BackupDialogSetup TRestorePointPresenter::BackupSetup() {
  BackupDialogSetup s;
  s.description = FormatMinuteTime(platform::LocalNow()) + kTextBackupSuffix;
  for (const char* c : kRestorePointCompressions) s.compressions.push_back(c);
  // A WIM restore point needs the volume snapshot of Windows Vista and later.
  if (engine_.OSMajorVersion() > 5 && engine_.ShadowCopyAvailable()) {
    s.types.push_back(kRestorePointFormatNames[kPointWim]);
    s.typeValues.push_back(kPointWim);
  }
  s.types.push_back(kRestorePointFormatNames[kPointGhost]);
  s.typeValues.push_back(kPointGhost);
  return s;
}

// Returns the text of the refusal, or an empty string when the description may be used. Names are
// compared per image type. Backup and Rename do not call this, so their callers must.
std::string TRestorePointPresenter::CheckDescription(const std::string& text, uint8_t imageType) {
  if (Trim(text).empty()) return kTextEnterDescription;
  if (engine_.NameExists(text, imageType)) return kTextDescriptionExists;
  return {};
}

bool TRestorePointPresenter::Backup(const std::string& description, int compression, uint8_t imageType) {
  // waiting_ also covers the page's own unfinished chain, so a second action cannot overwrite the
  // fields that the first one still needs.
  if (engine_.IsBusy() || waiting_) {
    Inform(kTextBusy);
    return false;
  }
  path_ = engine_.NewImagePath(imageType);
  description_ = Trim(description);
  imageType_ = imageType;
  compression_ = compression;
  // Tells OneShotDone later that the PE preparation belongs to a backup.
  backupMark_ = true;
  // Set before the request: Completed clears it, and setting it afterwards could leave the page
  // waiting for a task that has already ended.
  waiting_ = kTaskSystemBackup;
  engine_.RequestSystemBackup(path_, description_, compression_, imageType_);
  return true;
}

bool TRestorePointPresenter::Restore() {
  if (selected_ < 0 || !restoreEnabled_) return false;
  if (engine_.IsBusy() || waiting_) {
    Inform(kTextBusy);
    return false;
  }
  Prompt q;
  q.text = kTextAskRestore;
  q.buttons = PromptButtons::OkCancel;
  q.icon = PromptIcon::Question;
  q.defaultAnswer = PromptAnswer::Ok;
  if (ask_(q) == PromptAnswer::Cancel) return false;
  const TLocalOSItem& item = rows_[static_cast<size_t>(selected_)].item;
  restoreMark_ = true;
  // Copied out of the row because the task is written only after two more requests have completed.
  path_ = item.FileName;
  imageType_ = item.ImageType;
  index_ = item.Index;
  waiting_ = kTaskSystemRestore;
  engine_.RequestSystemRestore(path_, imageType_, index_);
  return true;
}

bool TRestorePointPresenter::Delete() {
  if (selected_ < 0) return false;
  if (engine_.IsBusy() || waiting_) {
    Inform(kTextBusy);
    return false;
  }
  // A copy, so the item does not depend on the row while the question is open.
  const TLocalOSItem item = rows_[static_cast<size_t>(selected_)].item;
  Prompt q;
  q.text = std::string(kTextAskDelete) + item.Name;
  q.buttons = PromptButtons::YesNo;
  q.icon = PromptIcon::Question;
  q.defaultAnswer = PromptAnswer::No;
  if (ask_(q) != PromptAnswer::Yes) return false;
  if (engine_.IsPendingTaskFile(item.FileName)) {
    // The pending task goes first; the point is deleted when that is done.
    deleteAfterCancel_ = item;
    waiting_ = kTaskLocalRemove;
    engine_.RequestTaskCancel();
  } else {
    waiting_ = kTaskRestorePointDelete;
    engine_.RequestRestorePointDelete(item);
  }
  return true;
}

bool TRestorePointPresenter::Rename(const std::string& text) {
  if (selected_ < 0) return false;
  if (engine_.IsBusy() || waiting_) {
    Inform(kTextBusy);
    return false;
  }
  waiting_ = kTaskRestorePointChange;
  // The item travels with its old data and the new text separately; the rows change only when the
  // completion reloads them.
  engine_.RequestRestorePointChange(rows_[static_cast<size_t>(selected_)].item, Trim(text));
  return true;
}

// Needed on each path that gives up. A mark left behind would make the next PE preparation write a
// task for the abandoned action.
void TRestorePointPresenter::ClearMarks() {
  backupMark_ = false;
  restoreMark_ = false;
}

// Moves the current action on by one step. waiting_ is cleared first and set again by a branch
// that queues a follow-up, so callers see one unbroken wait. For example, deleting a pending point
// passes through local remove and then the point's deletion.
void TRestorePointPresenter::Completed(int kind, const std::string& error, bool answer,
                                       const std::vector<std::string>& results) {
  const bool stopped = CloseProgress();
  waiting_ = 0;
  switch (kind) {
    case kTaskSystemBackup:
      if (imageType_ == kPointWim) {
        // A WIM backup has no PE stage, so the mark is not needed any more.
        backupMark_ = false;
        if (!error.empty()) {
          Inform(error);
          break;
        }
        // The task hands back the number of images the file held before; no result counts as 0.
        const int before = results.empty() ? 0 : std::atoi(results.front().c_str());
        const int after = engine_.WimImageCount(path_);
        // The image must really be in the file: with 2 before and 3 after, the new point gets
        // index 3. A stopped run, or one that left the count at 2, adds nothing but still reloads
        // the rows.
        if (!stopped && answer && after > before) {
          TLocalOSItem item;
          item.Name = description_;
          item.OS = engine_.OSName();
          item.Index = after;
          item.FileName = path_;
          item.ImageType = kPointWim;
          item.Size = engine_.SystemDataSize();
          item.Time = platform::LocalNow();
          if (!engine_.AddRestorePoint(item)) engine_.RefreshPoints();
        }
        Reload();
        break;
      }
      // A Ghost backup shares the next step with a restore: both need the PE prepared before their
      // task can be written.
      [[fallthrough]];
    case kTaskSystemRestore:
      if (!error.empty()) {
        ClearMarks();
        Inform(error);
        break;
      }
      if (!engine_.RequestLocalInstallForTask()) {
        ClearMarks();
        Inform(kTextNoWindowsPartition);
        break;
      }
      waiting_ = kTaskLocalInstall;
      break;
    case kTaskLocalInstall:
      OneShotDone(error);
      break;
    case kTaskLocalRemove:
      if (!error.empty()) {
        // The task may still be pending, so the deletion of its file is given up as well.
        deleteAfterCancel_.reset();
        Inform(error);
        break;
      }
      if (deleteAfterCancel_) {
        // Copied before the reset, which destroys the stored item.
        const TLocalOSItem item = *deleteAfterCancel_;
        deleteAfterCancel_.reset();
        waiting_ = kTaskRestorePointDelete;
        engine_.RequestRestorePointDelete(item);
      } else {
        // No deletion is waiting, as after a task that could not be written, so only the list is
        // brought up to date.
        engine_.RefreshPoints();
        Reload();
      }
      break;
    case kTaskRestorePointDelete:
    case kTaskRestorePointChange:
      if (!error.empty()) Inform(error);
      else engine_.RefreshPoints();
      // Runs after an error too, which also clears the selection.
      Reload();
      break;
    default:
      break;
  }
}

// Ends a Ghost backup or a restore once the PE is prepared: writes the task, lets the user answer
// and notes whether to restart. On an error the marks go and nothing is written.
void TRestorePointPresenter::OneShotDone(const std::string& error) {
  if (!error.empty()) {
    ClearMarks();
    Inform(error);
    return;
  }
  // The PE entry is now the default: the point just written is the pending task's file.
  engine_.SetCachedInstallState(2);
  // The marks are taken over and cleared before the user is asked, so they cannot leak into a
  // later action.
  const bool backup = backupMark_, restore = restoreMark_;
  ClearMarks();
  if (!backup && !restore) return;
  auto write = [&](bool autoRun) {
    if (backup) {
      // The point is stored before its image exists, which is why Reload can show it greyed while
      // the backup is pending.
      if (imageType_ == kPointGhost) {
        TLocalOSItem item;
        item.Name = description_;
        item.OS = engine_.OSName();
        item.FileName = path_;
        item.ImageType = kPointGhost;
        item.Size = engine_.SystemDataSize();
        item.Time = platform::LocalNow();
        engine_.AddRestorePoint(item);
      }
      return engine_.WriteBackupTask(imageType_, path_, autoRun, static_cast<uint8_t>(compression_), description_);
    }
    return engine_.WriteRestoreTask(imageType_, path_, autoRun, index_);
  };
  const OneShotOutcome outcome = engine_.FinishOneShot("", ask_, write);
  // A task that could not be written took the prepared start back (a cancel request).
  if (outcome == OneShotOutcome::Failed) waiting_ = kTaskLocalRemove;
  engine_.RefreshPoints();
  Reload();
  // Only a flag; the caller carries out the restart.
  if (outcome == OneShotOutcome::RestartNow) restart_ = true;
}

// Returns true only when the caller should open the progress window, which it does through
// OpenProgress. Until that happens, further reports return false and their percentages are
// dropped.
bool TRestorePointPresenter::ProgressReported(int, int percent) {
  if (!progress_.visible) {
    // The first report opens the window (once); later ones wait for it.
    const bool open = !openPosted_;
    openPosted_ = true;
    return open;
  }
  if (!progress_.stopEnabled) {
    // After a stop the bar runs backwards: a report of 30 shows 70.
    progress_.bar = 100 - percent;
    progress_.status = kTextWithdrawing;
    progress_.centred = true;
    return false;
  }
  progress_.bar = percent;
  // At 0 the backup is still starting, so the animated text stays; the first higher value replaces
  // it with the percentage and stops the timer.
  if (progress_.kind == kTaskSystemBackup && percent == 0) return false;
  progress_.timerRunning = false;
  char text[16];
  std::snprintf(text, sizeof text, "%d%%", percent);
  progress_.status = text;
  progress_.centred = true;
  return false;
}

// Starts from a fresh state, so nothing of an earlier run shows. The percentage that caused the
// opening is not carried over; the next report fills the bar.
void TRestorePointPresenter::OpenProgress(int kind) {
  openPosted_ = false;
  BackupProgressState s;
  s.visible = true;
  s.kind = kind;
  switch (kind) {
    case kTaskLocalInstall: s.caption = "准备PE环境"; break;
    case kTaskLocalRemove: s.caption = "正在取消"; break;
    case kTaskSystemBackup: s.caption = "备份系统"; break;
    case kTaskRestorePointDelete: s.caption = "删除还原点"; break;
    case kTaskRestorePointChange: s.caption = "更新信息"; break;
    default: break;
  }
  // Only the system backup gets stop buttons, and the window is higher to hold them.
  s.stopButtons = kind == kTaskSystemBackup;
  s.height = s.stopButtons ? 300 : 256;
  if (kind == kTaskSystemBackup) {
    s.timerRunning = true;
    s.status = kTextPreparingDots;
  }
  progress_ = s;
}

void TRestorePointPresenter::ProgressTick() {
  if (!progress_.timerRunning) return;
  // Cycles through 0 to 3 added dots: after 3 comes 0 again.
  progress_.dots = (progress_.dots + 1) % 4;
  progress_.status = std::string(kTextPreparingDots) + std::string(static_cast<size_t>(progress_.dots), '.');
  progress_.centred = false;
}

// Returns true when the window may close. If the tool cannot be stopped, closing only hides the
// window and the task goes on; otherwise the user is asked, and the window stays until the
// completion closes it.
bool TRestorePointPresenter::ProgressCloseRequested() {
  if (!engine_.ImagingToolStoppable()) {
    progress_.visible = false;
    return true;
  }
  // A stop is already under way, so the question is not asked twice.
  if (!progress_.stopEnabled) return false;
  Prompt q;
  q.text = kTextAskStop;
  q.buttons = PromptButtons::OkCancel;
  q.icon = PromptIcon::Question;
  q.defaultAnswer = PromptAnswer::Cancel;
  if (ask_(q) != PromptAnswer::Ok) return false;
  progress_.stopCaption = kTextStopping;
  // Besides disabling the button, this is the mark of a requested stop that ProgressReported and
  // CloseProgress read.
  progress_.stopEnabled = false;
  engine_.StopImagingTool();
  return false;
}

// Returns whether a stop was requested in the open window. That has to be read before the fields
// are reset for the next run, and Completed uses it to leave out the point of a stopped WIM
// backup.
bool TRestorePointPresenter::CloseProgress() {
  const bool stopped = progress_.visible && !progress_.stopEnabled;
  openPosted_ = false;
  progress_.visible = false;
  progress_.stopEnabled = true;
  return stopped;
}

}  // namespace vbx
