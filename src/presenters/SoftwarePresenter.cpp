/*
 * Keeps the software page's rows and turns clicks and download reports into changes of them, while
 * TEngineSoftware forwards the requests to the engine. Show requests the list once, ListDone
 * builds the rows from it, and ClickButton starts or stops a download. Later reports find their
 * row through the engine's item for the queue entry. EnterDownloading and LeaveDownloading switch
 * a row's bar, time and button together, so that these agree.
 */
#include "presenters/SoftwarePresenter.h"

#include <algorithm>

#include "core/TextHelpers.h"
#include "online/DownloadEngine.h"
#include "tasks/Engine.h"

namespace vbx {

void TEngineSoftware::RequestList() { e_.work.RequestSoftwareList(); }

void TEngineSoftware::RequestIcon(const online::PSoftItem& item) { e_.work.RequestSoftwareAction(item); }

bool TEngineSoftware::CatalogueLoaded() { return e_.software.CatalogueLoaded; }

std::vector<online::PSoftItem> TEngineSoftware::Items() { return e_.software.Items(); }

bool TEngineSoftware::IsDownloaded(const online::TSoftItem& item) { return e_.software.IsDownloaded(item); }

bool TEngineSoftware::StartDownload(const online::PSoftItem& item) { return e_.software.StartDownload(item); }

void TEngineSoftware::StopDownload(const online::PSoftItem& item) { e_.software.StopDownload(item); }

online::PSoftItem TEngineSoftware::ItemOfDownload(const void* queueItem) {
  return e_.software.ItemOfDownload(queueItem);
}

std::string TEngineSoftware::FormatSize(int64_t bytes) { return FormatByteSize(bytes); }

void TSoftwarePresenter::Show() {
  if (state_.requested) return;
  // Both flags are set before the request, so a completion that arrives during the call is not
  // overwritten.
  state_.requested = true;
  state_.loading = true;
  e_.RequestList();
}

SoftRow TSoftwarePresenter::MakeRow(const online::PSoftItem& item) {
  SoftRow row;
  row.item = item;
  row.caption = item->Name;
  if (item->Size > 0) row.sizeText = kTextSoftSizeLabel + e_.FormatSize(item->Size);
  if (!item->Time.empty()) row.timeText = kTextSoftTimeLabel + item->Time;
  row.info = item->Info;
  row.button = e_.IsDownloaded(*item) ? kTextSoftDownloaded : kTextSoftDownload;
  return row;
}

void TSoftwarePresenter::ListDone() {
  state_.loading = false;
  // Cleared before the check, so a failed load leaves no rows of an earlier list behind.
  state_.rows.clear();
  if (!e_.CatalogueLoaded()) {
    state_.noNetwork = true;
    state_.listShown = false;
    return;
  }
  state_.noNetwork = false;
  state_.listShown = true;
  for (const online::PSoftItem& item : e_.Items()) {
    state_.rows.push_back(MakeRow(item));
    if (item->Icon().empty() && !item->IconUrl.empty()) e_.RequestIcon(item);
  }
}

// Compares the object's address, not its key or name, so an item that is not the very object held
// by a row gives -1.
int TSoftwarePresenter::RowOf(const online::TSoftItem* item) const {
  for (size_t i = 0; i < state_.rows.size(); ++i)
    if (state_.rows[i].item.get() == item) return static_cast<int>(i);
  return -1;
}

void TSoftwarePresenter::ClickRow(size_t row) {
  if (row >= state_.rows.size()) return;
  // At most one row is expanded; clicking the expanded row leaves it so.
  for (size_t i = 0; i < state_.rows.size(); ++i) state_.rows[i].expanded = i == row;
}

void TSoftwarePresenter::EnterDownloading(SoftRow& row) {
  row.downloading = true;
  row.percent = 0;
  row.barVisible = true;
  row.timeVisible = false;
  // A new attempt must not show the previous failure; the console also takes a non-empty text as a
  // failed download.
  row.failure.clear();
  row.button = kTextSoftCancel;
}

// Leaves failure and percent alone, so DownloadFailed can set its text before calling this.
void TSoftwarePresenter::LeaveDownloading(SoftRow& row, const char* button) {
  row.downloading = false;
  row.barVisible = false;
  row.timeVisible = true;
  row.button = button;
}

void TSoftwarePresenter::ClickButton(size_t index) {
  if (index >= state_.rows.size()) return;
  // The button takes no second click while this one is handled.
  state_.rows[index].buttonEnabled = false;
  // Enables the button again on every return path. It keeps an index and checks it against the
  // size, since the list may have become shorter by then.
  struct Enable {
    SoftPageState& s;
    size_t i;
    ~Enable() {
      if (i < s.rows.size()) s.rows[i].buttonEnabled = true;
    }
  } enable{state_, index};
  if (changed) changed();
  SoftRow& row = state_.rows[index];
  if (row.downloading) {
    e_.StopDownload(row.item);
    LeaveDownloading(row, kTextSoftDownload);
    return;
  }
  if (e_.IsDownloaded(*row.item)) {
    Prompt again;
    again.text = kTextSoftAgain;
    again.buttons = PromptButtons::YesNo;
    again.icon = PromptIcon::Question;
    // No is also the answer when no ask function is set, so an existing file is not downloaded
    // again without a Yes.
    again.defaultAnswer = PromptAnswer::No;
    const PromptAnswer answer = ask_ ? ask_(again) : again.defaultAnswer;
    if (answer != PromptAnswer::Yes) return;
  }
  // A refused start leaves the row as it was; the console detects the refusal by downloading still
  // being false.
  if (e_.StartDownload(row.item)) EnterDownloading(row);
}

int TSoftwarePresenter::RowOfDownload(const online::DownloadView& view) {
  // Reports of other owners or without a queue item are ignored, as are those whose item has no
  // row: the callers return on -1.
  if (view.owner != online::kSoftwareDownloadOwner || !view.item) return -1;
  const online::PSoftItem item = e_.ItemOfDownload(view.item);
  return item ? RowOf(item.get()) : -1;
}

void TSoftwarePresenter::DownloadProgress(const online::DownloadView& view) {
  const int index = RowOfDownload(view);
  if (index < 0) return;
  SoftRow& row = state_.rows[static_cast<size_t>(index)];
  // A row can receive progress without a click having put it in this state, for example after
  // ListDone has rebuilt the rows during a download.
  if (!row.downloading) EnterDownloading(row);
  // Keeps the bar within its range: 130 becomes 100 and -5 becomes 0.
  row.percent = std::max(0, std::min(100, view.percent));
}

void TSoftwarePresenter::DownloadFinished(const online::DownloadView& view) {
  const int index = RowOfDownload(view);
  if (index < 0) return;
  SoftRow& row = state_.rows[static_cast<size_t>(index)];
  row.percent = 100;
  LeaveDownloading(row, kTextSoftDownloaded);
}

void TSoftwarePresenter::DownloadFailed(const online::DownloadView& view) {
  const int index = RowOfDownload(view);
  if (index < 0) return;
  SoftRow& row = state_.rows[static_cast<size_t>(index)];
  row.failure = view.failText.empty() ? online::FailureText(view.failCode) : view.failText;
  // The engine is asked again because a failed repeat download may leave the item still counted as
  // downloaded; the button then keeps saying so.
  LeaveDownloading(row, e_.IsDownloaded(*row.item) ? kTextSoftDownloaded : kTextSoftDownload);
}

}  // namespace vbx
