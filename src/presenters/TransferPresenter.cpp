/*
 * Keeps the state of a page that moves profile folders and backs up drivers, turning clicks and
 * engine notifications into changes of that state. FirstShow builds the rows the other methods
 * work on. Transfer and DriverButtonClicked set a running flag and post a request; Progress then
 * updates the rows or the driver status, and Completed clears the flag, unlocks the controls and
 * reports the result. The two jobs exclude each other: Transfer refuses during a driver backup,
 * and the driver button cannot start one while a move has cleared enabled_. CountSizes uses no
 * presenter state, so it can run on its own thread.
 */
#include "presenters/TransferPresenter.h"

#include <cstdio>

#include "core/AppConfig.h"
#include "core/Path.h"
#include "core/TextHelpers.h"
#include "platform/UiInvoker.h"
#include "platform/Platform.h"
#include "presenters/PageEngine.h"
#include "tasks/Engine.h"
#include "tasks/TaskKinds.h"

namespace vbx {

namespace {

// d × 100 / t with two decimals.
std::string Percent(int64_t total, int64_t copied) {
  // A total of zero or less gives "0.00%" instead of a division by zero. The product is formed in
  // double, so large byte counts cannot overflow; 1 of 3 bytes gives "33.33%".
  const double value = total > 0 ? static_cast<double>(copied) * 100.0 / static_cast<double>(total) : 0.0;
  char text[64];
  std::snprintf(text, sizeof text, "%.2f%%", value);
  return text;
}

}  // namespace

namespace {

// The folder a template path names with its leading variable ("%USERPROFILE%")
// taken from the environment.
std::string ExpandLeadingVariable(const std::string& text) {
  // For "%USERPROFILE%\Documents" the closing sign is at index 12, the name between is looked up
  // and "\Documents" is appended to its value. Text without a leading or closed variable, or whose
  // variable is unset or empty, comes back unchanged.
  if (text.size() < 2 || text[0] != '%') return text;
  const size_t end = text.find('%', 1);
  if (end == std::string::npos) return text;
  const auto value = platform::Env().Variable(text.substr(1, end - 1));
  if (!value || value->empty()) return text;
  return *value + text.substr(end + 1);
}

class EngineTransfer : public ITransferEngine {
 public:
  explicit EngineTransfer(TEngine& e) : e_(e) {}
  bool IsBusy() override { return e_.work.IsBusy(); }
  bool DiscoverProfiles() override { return e_.backup.DiscoverProfiles(); }
  std::vector<TUserProfileItem> Items() override { return e_.backup.Items; }
  void SetSelection(const std::vector<std::string>& keys) override {
    // This changes the engine's own list, not the copy Items() returns. Each flag is cleared
    // first, so a selection from an earlier move cannot carry over; a key without an item has no
    // effect.
    for (auto& item : e_.backup.Items) {
      item.Selected = false;
      for (const auto& key : keys)
        if (path::SameText(key, item.Key)) item.Selected = true;
    }
  }
  int64_t FolderSize(const std::string& folder, const std::atomic<bool>* stop) override {
    return e_.backup.FolderSize(folder, stop);
  }
  std::string DriverFolder() override { return e_.backup.CategoryFolder(brtDriver); }
  std::string AppDir() override { return e_.config.AppDir; }
  bool MakeFolder(const std::string& folder) override { return ForceDirectories(folder) == 0; }
  std::string DefaultPath(const TUserProfileItem& item) override { return ExpandLeadingVariable(item.TemplatePath); }
  void RequestFileTransfer(const std::string& target, bool useDefault) override {
    e_.work.RequestFileTransfer(target, useDefault);
  }
  // Categories are passed as a bit mask; here only the driver bit is set.
  void RequestDriverBackup() override { e_.work.RequestDriverBackup(1u << brtDriver, kOwnerTransfer); }
  void RequestImagingToolPrep() override { e_.RequestImagingToolPrepOnce(); }
  void StopBackup() override { e_.StopBackup(); }
  int TerminateExplorer() override { return platform::Shell().RestartDesktopShell(); }

 private:
  TEngine& e_;
};

}  // namespace

std::unique_ptr<ITransferEngine> MakeTransferEngine(TEngine& engine) { return std::make_unique<EngineTransfer>(engine); }

TTransferPresenter::TTransferPresenter(ITransferEngine& engine, PromptFunction ask)
    : engine_(engine), ask_(std::move(ask)), driverCaption_(kTextStartDriverBackup) {
  // With the program on drive "D:" the target starts as "D:\Personal". The folder is not created
  // here.
  target_ = path::ExtractFileDrive(engine_.AppDir()) + "\\Personal";
  driverFolder_ = engine_.DriverFolder();
}

// beforeMessage lets the view redraw before the box opens, so callers must bring their flags up to
// date before they call this.
void TTransferPresenter::Inform(const std::string& text, PromptIcon icon) {
  Prompt p;
  p.text = text;
  p.caption = kTextTransferCaption;
  p.icon = icon;
  if (beforeMessage) beforeMessage();
  if (ask_) ask_(p);
}

// Cancel is the default answer, and a missing ask_ also counts as a refusal, so neither can start
// or stop a backup.
bool TTransferPresenter::Confirm(const std::string& text) {
  Prompt p;
  p.text = text;
  p.caption = kTextTransferCaption;
  p.buttons = PromptButtons::OkCancel;
  p.icon = PromptIcon::Question;
  p.defaultAnswer = PromptAnswer::Cancel;
  if (beforeMessage) beforeMessage();
  return ask_ && ask_(p) == PromptAnswer::Ok;
}

bool TTransferPresenter::FirstShow() {
  if (shown_) return !rows_.empty();
  // Set before the discovery, so a failed discovery is not tried again on a later show.
  shown_ = true;
  if (!engine_.DiscoverProfiles()) return false;
  for (const auto& item : engine_.Items()) {
    // The limit counts rows already kept, so items without a name do not use up a place.
    if (rows_.size() >= kMaxTransferRows) break;
    const std::string name = Trim(item.DisplayName);
    if (name.empty()) continue;
    TransferRow row;
    row.item = item;
    row.name = name;
    row.path = item.CurrentPath;
    rows_.push_back(std::move(row));
  }
  return !rows_.empty();
}

void TTransferPresenter::SetAll(bool checked) {
  all_ = checked;
  for (auto& row : rows_) row.checked = checked;
}

void TTransferPresenter::CheckRow(size_t row, bool checked) {
  if (row >= rows_.size()) return;
  rows_[row].checked = checked;
  // all_ has to follow the rows: Transfer ticks every row again while it is set, so a stale true
  // would move a folder the user had just unticked.
  bool every = true;
  for (const auto& r : rows_) every = every && r.checked;
  all_ = every;
}

bool TTransferPresenter::Browse(const std::function<std::optional<std::string>()>& chooseFolder) {
  for (;;) {
    const std::optional<std::string> chosen = chooseFolder();
    if (!chosen) return false;
    const std::string folder = path::ExcludeTrailingDelimiter(Trim(*chosen));
    // A drive root keeps its delimiter ("D:\").
    const std::string usable = folder.size() == 2 && folder[1] == ':' ? folder + "\\" : folder;
    // A blank choice counts as unusable and the dialog opens again. MakeFolder gets the root form
    // because Windows reads a bare "D:" as the current folder of that drive.
    if (!usable.empty() && engine_.MakeFolder(usable)) {
      target_ = folder;
      return true;
    }
    Inform(kTextTargetUnusable);
  }
}

bool TTransferPresenter::Transfer() {
  if (!enabled_ || driverRunning_) return false;
  if (engine_.IsBusy()) {
    Inform(kTextBusy);
    return false;
  }
  bool any = false;
  for (auto& row : rows_) {
    if (all_) row.checked = true;
    any = any || row.checked;
  }
  if (!any) {
    Inform(kTextNothingChecked);
    return false;
  }
  // folderMoved_ starts afresh, so the shell restart in Completed depends on this move alone.
  enabled_ = false;
  folderMoved_ = false;
  // Only checked folders that are not already in their target place move;
  // every other item of the engine's list is left out of this move.
  std::vector<std::string> keys;
  // Fetched anew so that the comparison uses the engine's present paths, not those stored when the
  // rows were built.
  const auto items = engine_.Items();
  for (const auto& row : rows_) {
    if (!row.checked) continue;
    for (const auto& item : items) {
      if (!path::SameText(item.Key, row.item.Key)) continue;
      // With target "D:\Personal" and template "%USERPROFILE%\Documents" the destination is
      // "D:\Personal\Documents". A current path that differs from it only by a trailing delimiter
      // counts as already there.
      const std::string destination = useDefault_ ? engine_.DefaultPath(item)
                                                  : path::Join(target_, path::ExtractFileName(item.TemplatePath));
      if (!path::SameText(path::ExcludeTrailingDelimiter(item.CurrentPath),
                          path::ExcludeTrailingDelimiter(destination)))
        keys.push_back(item.Key);
      break;
    }
  }
  if (keys.empty()) {
    // Unlocked before the message, as no request follows and so no completion would do it.
    enabled_ = true;
    Inform(kTextAlreadyThere);
    return false;
  }
  // The request carries no keys, so the selection must be in place first. transferring_ is also
  // set beforehand, because Progress and Completed ignore move notifications without it.
  engine_.SetSelection(keys);
  transferring_ = true;
  engine_.RequestFileTransfer(target_, useDefault_);
  return true;
}

void TTransferPresenter::ChooserShown() {
  if (probed_) return;
  probed_ = true;
  engine_.RequestImagingToolPrep();
}

void TTransferPresenter::DriverSupport(bool supported) {
  driverSupported_ = supported;
  // A running backup keeps its cancel caption on the button.
  if (!supported && !driverRunning_) driverCaption_ = kTextDriverUnsupported;
}

bool TTransferPresenter::DriverButtonEnabled() const {
  // During a backup the button serves to cancel, so it stays enabled until a cancel was confirmed,
  // whatever driverSupported_ and enabled_ say.
  if (driverRunning_) return !driverCancelling_;
  return driverSupported_ && enabled_;
}

void TTransferPresenter::DriverButtonClicked() {
  if (!driverRunning_) {
    if (!DriverButtonEnabled()) return;
    if (engine_.IsBusy()) {
      Inform(kTextBusy);
      return;
    }
    if (!Confirm(kTextAskDriverBackup)) return;
    // Kept so that Completed can put the caption back when the backup ends.
    savedCaption_ = driverCaption_;
    driverCaption_ = kTextDriverCancel;
    driverStatus_ = kTextDriverPreparing;
    driverStatusVisible_ = true;
    driverRunning_ = true;
    driverCancelled_ = driverCancelling_ = driverProgress_ = false;
    engine_.RequestDriverBackup();
    return;
  }
  if (driverCancelling_) return;
  if (!Confirm(kTextAskCancelBackup)) return;
  // The answer may come after the backup ended.
  if (!driverRunning_) return;
  driverCaption_ = kTextDriverCancelling;
  // driverCancelling_ disables the button and mutes further progress, while driverCancelled_
  // suppresses the result message. driverRunning_ stays set until Completed, because StopBackup is
  // only the request to end.
  driverCancelling_ = true;
  driverCancelled_ = true;
  driverStatusVisible_ = false;
  engine_.StopBackup();
}

// The pointer leads into rows_ and stays valid while no row is added; only FirstShow adds rows.
TransferRow* TTransferPresenter::RowOf(const std::string& key) {
  for (auto& row : rows_)
    if (path::SameText(row.item.Key, key)) return &row;
  return nullptr;
}

std::string TTransferPresenter::ScanText(int64_t total, int64_t copied) const {
  (void)copied;
  if (total <= 0) return std::string(kTextTransferScanning) + "...";
  return std::string(kTextTransferScanning) + " " + FormatByteSize(total);
}

void TTransferPresenter::Progress(const std::string& item, int64_t total, int64_t copied) {
  // A named item belongs to the folder move, an empty name to the driver backup.
  if (!item.empty()) {
    if (!transferring_) return;
    TransferRow* row = RowOf(item);
    if (!row) return;
    // The test for copied > 0 keeps a report of 0 of 0 bytes, made before anything is counted,
    // from passing as a finished folder.
    if (copied > 0 && copied >= total) {
      // The folder reached its new place.
      folderMoved_ = true;
      row->moving = false;
      row->progress.clear();
      // Worked out by the same rule as in Transfer; Completed later replaces it with the path the
      // engine holds.
      row->path = useDefault_ ? engine_.DefaultPath(row->item)
                              : path::Join(target_, path::ExtractFileName(row->item.TemplatePath));
      return;
    }
    row->moving = true;
    // Nothing copied yet means scanning; 250 of 1000 bytes shows "25.00%".
    row->progress = copied > 0 ? Percent(total, copied) : ScanText(total, copied);
    return;
  }
  if (!driverRunning_ || driverCancelling_) return;
  if (copied > 0) {
    driverProgress_ = true;
    driverStatus_ = std::string(kTextDriverBackingUp) + " " + Percent(total, copied);
    // The status disappears once all bytes are copied, though the backup still counts as running
    // until Completed.
    driverStatusVisible_ = copied < total;
  } else {
    driverStatus_ = ScanText(total, copied);
    driverStatusVisible_ = true;
  }
}

void TTransferPresenter::FileReported(const std::string& path) {
  (void)path;
  // Files before any count: the work is scanning.
  if (driverRunning_ && !driverCancelling_ && !driverProgress_ && driverStatus_ == kTextDriverPreparing) {
    driverStatus_ = ScanText(0, 0);
    driverStatusVisible_ = true;
  }
}

void TTransferPresenter::Completed(int kind, const std::string& error, bool answer) {
  switch (kind) {
    case kTaskImagingToolPrep:
      DriverSupport(answer);
      break;
    case kTaskDriverBackup: {
      // A driver backup this page did not start is ignored.
      if (!driverRunning_) break;
      // Read before the flags are reset, since the message below depends on it. A cancelled backup
      // ends without a message, even if it reports an error.
      const bool cancelled = driverCancelled_;
      driverRunning_ = driverCancelling_ = driverCancelled_ = false;
      driverCaption_ = savedCaption_.empty() ? std::string(kTextStartDriverBackup) : savedCaption_;
      driverStatusVisible_ = false;
      if (!cancelled) {
        if (error.empty()) Inform(kTextDriverBackupDone);
        else Inform(error, PromptIcon::Error);
      }
      break;
    }
    case kTaskFileTransfer: {
      if (!transferring_) break;
      transferring_ = false;
      enabled_ = true;
      // Every row shows where its folder is now, also one that was empty or
      // whose move ended early.
      const auto items = engine_.Items();
      for (auto& row : rows_) {
        row.moving = false;
        row.progress.clear();
        for (const auto& item : items) {
          if (!path::SameText(item.Key, row.item.Key)) continue;
          // Compared before row.item is overwritten. Progress changes only row.path, so the old
          // CurrentPath still reveals a move that never reported its full byte count.
          if (!path::SameText(item.CurrentPath, row.item.CurrentPath)) folderMoved_ = true;
          row.item = item;
          row.path = item.CurrentPath;
          break;
        }
      }
      // The desktop shell starts again and reads the new folder places.
      if (folderMoved_) {
        // This also happens when the move ended with an error, as some folders may have moved
        // before it.
        folderMoved_ = false;
        engine_.TerminateExplorer();
      }
      if (error.empty()) Inform(kTextTransferDone);
      else Inform(error, PromptIcon::Error);
      break;
    }
    default:
      break;
  }
}

bool TTransferPresenter::CanLeave() { return !transferring_ && !driverRunning_ && !engine_.IsBusy(); }

std::vector<std::string> TTransferPresenter::SizePaths() const {
  std::vector<std::string> paths;
  // One path per row in row order, so an index from CountSizes fits SetRowSize.
  for (const auto& row : rows_) paths.push_back(row.item.CurrentPath);
  return paths;
}

void TTransferPresenter::SetRowSize(size_t row, int64_t bytes) {
  if (row < rows_.size()) rows_[row].sizeText = FormatByteSize(bytes);
}

void TTransferPresenter::CountSizes(ITransferEngine& engine, const std::vector<std::string>& paths,
                                    const std::atomic<bool>& stop, platform::IUiInvoker& ui,
                                    const std::function<void(size_t, int64_t)>& deliver) {
  for (size_t i = 0; i < paths.size() && !stop.load(); ++i) {
    const int64_t bytes = engine.FolderSize(paths[i], &stop);
    // A count interrupted by stop may be incomplete, so it is dropped.
    if (stop.load()) break;
    // The lambda holds i and bytes by reference, so Invoke must have run it before returning.
    ui.Invoke([&] { deliver(i, bytes); });
  }
}

}  // namespace vbx
