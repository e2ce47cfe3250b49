/*
 * Turns clicks into presenter calls and then copies the presenter's state back to the controls
 * with Sync, so a choice the presenter did not take is undone on screen. Create makes the fixed
 * controls; the rows come with the first Open, which also starts a worker thread that measures the
 * folders. The worker hands each size to the user-interface thread through the invoker, so
 * StopSizes has to keep pumping that invoker while it waits, or the two threads would block each
 * other. The atomics stop_ and counting_ are what the two threads share.
 */
#include "ui/TransferPage.h"

#include <windows.h>
#include <shlobj.h>

#include <optional>

#include "platform/Platform.h"
#include "platform/UiInvoker.h"
#include "platform/win32/Win32Text.h"
#include "presenters/RestorePointPresenter.h"

namespace vbx::ui {

namespace {

// Row i starts at 44 + 27 * i, so the third row is at 98; a path box is 22 high, which leaves a
// gap of 5.
constexpr int kRowTop = 44, kRowStep = 27;

}  // namespace

// The callback holds this page's pointer, so it is taken back first. The thread must be joined
// before the members go: destroying a joinable std::thread ends the program.
TTransferForm::~TTransferForm() {
  p_.beforeMessage = nullptr;
  StopSizes();
}

void TTransferForm::Create(HWND parent, int w, int h) {
  width_ = w;
  CreatePage(parent, 0, 0, w, h);
  // The navigation bar: back to the chooser (or on with the reinstall), the caption.
  back_ = MakeImageButton(hwnd_, kIdTransferBack, "返回主菜单", ButtonLook::Link, 8, 12, 80, 22);
  next_ = MakeImageButton(hwnd_, kIdTransferNext, "下一步", ButtonLook::Link, w - 60, 12, 52, 22);
  ShowWindow(next_, SW_HIDE);
  HWND caption = MakeLabel(hwnd_, kIdTransferCaption, kTextTransferCaption, 90, 12, w - 180, 22, SS_CENTER);
  // Room is kept for the largest number of rows, since the rows do not exist yet; MakeRows can add
  // them later without moving anything below.
  const int below = kRowTop + static_cast<int>(kMaxTransferRows) * kRowStep + 4;
  all_ = MakeCheck(hwnd_, kIdTransferAll, kTextTransferAll, 8, below, 80);
  useDefault_ = MakeCheck(hwnd_, kIdTransferDefault, kTextTransferDefault, 100, below, 200);
  MakeLabel(hwnd_, kIdTransferTargetLabel, kTextTransferTargetLabel, 8, below + 30, 120, 18);
  target_ = MakeEdit(hwnd_, kIdTransferTarget, p_.Target(), 8, below + 50, w - 90, 24, ES_READONLY);
  browse_ = MakeImageButton(hwnd_, kIdTransferBrowse, kTextTransferBrowse, ButtonLook::Push, w - 76, below + 48, 68, 28);
  transfer_ = MakeImageButton(hwnd_, kIdTransferStart, kTextTransferButton, ButtonLook::Push, w / 2 - 55, below + 86, 110,
                              34);
  driver_ = MakeImageButton(hwnd_, kIdTransferDriver, p_.DriverCaption(), ButtonLook::Push, 8, below + 138, 110, 30);
  status_ = MakeLabel(hwnd_, kIdTransferDriverStatus, "", 126, below + 144, w - 134, 18);
  ShowWindow(status_, SW_HIDE);
  folder_ = MakeImageButton(hwnd_, kIdTransferFolder, std::string(kTextBackupFolderLabel) + p_.DriverFolder(),
                            ButtonLook::Link, 8, below + 178, w - 16, 22);
  ApplyFont(hwnd_);
  // Set after ApplyFont so that the caption ends up with its own font.
  SendMessageW(caption, WM_SETFONT, reinterpret_cast<WPARAM>(CaptionFont()), FALSE);
  // Lets the presenter bring the page up to date in the middle of an action, before the Sync at
  // the end of OnCommand.
  p_.beforeMessage = [this] { Sync(); };
  Sync();
}

// Gives the controls of row i the base identifier plus i, which OnCommand subtracts again. The
// path box runs from 124 to width_ - 82, 4 short of the size label. It appends to rows_, so a
// second call would double the rows.
void TTransferForm::MakeRows() {
  const auto& rows = p_.Rows();
  for (size_t i = 0; i < rows.size(); ++i) {
    const int y = kRowTop + static_cast<int>(i) * kRowStep;
    const int n = static_cast<int>(i);
    RowControls r;
    r.check = MakeCheck(hwnd_, kIdTransferRowCheck + n, rows[i].name, 8, y + 1, 112);
    r.path = MakeEdit(hwnd_, kIdTransferRowPath + n, rows[i].path, 124, y, width_ - 206, 22, ES_READONLY);
    r.size = MakeLabel(hwnd_, kIdTransferRowSize + n, "", width_ - 78, y + 3, 70, 18);
    rows_.push_back(r);
  }
  ApplyFont(hwnd_);
}

// Rows and counting depend on FirstShow's answer; when it is false the page still opens, without
// them.
void TTransferForm::Open() {
  if (!p_.Shown()) {
    if (p_.FirstShow()) {
      MakeRows();
      StartSizes();
    }
  }
  Sync();
  Show(true);
}

// Without an invoker no sizes are counted. A finished thread stays joinable until it is joined, so
// this check also prevents a second count.
void TTransferForm::StartSizes() {
  if (!ui_ || sizes_.joinable()) return;
  stop_ = false;
  // Set before the thread starts, not inside it: otherwise StopSizes could still read false, skip
  // its pumping and join a thread that waits for this one.
  counting_ = true;
  // The paths are fetched here and moved into the thread, which then need not read the presenter's
  // rows while this thread changes them.
  sizes_ = std::thread([this, paths = p_.SizePaths()] {
    TTransferPresenter::CountSizes(engine_, paths, stop_, *ui_, [this](size_t row, int64_t bytes) {
      // Delivered on the user-interface thread; nothing once the page goes.
      if (stop_) return;
      p_.SetRowSize(row, bytes);
      Sync();
    });
    counting_ = false;
  });
}

void TTransferForm::StopSizes() {
  if (!sizes_.joinable()) return;
  // Besides ending the count, this turns the deliveries that Pump runs below into no-ops, so they
  // do not touch the controls while the page is going.
  stop_ = true;
  // The thread may be waiting for this thread to take a size: let it.
  while (counting_) {
    if (ui_) ui_->Pump();
    Sleep(5);
  }
  sizes_.join();
}

// Does nothing before Create. The loop is bounded by both lists because rows_ stays empty until
// MakeRows.
void TTransferForm::Sync() {
  if (!hwnd_) return;
  const auto& rows = p_.Rows();
  const bool enabled = p_.Enabled();
  for (size_t i = 0; i < rows_.size() && i < rows.size(); ++i) {
    PutCheck(rows_[i].check, rows[i].checked);
    PutText(rows_[i].path, rows[i].path);
    PutText(rows_[i].size, rows[i].Label());
    PutEnabled(rows_[i].check, enabled);
    PutEnabled(rows_[i].path, enabled);
  }
  PutCheck(all_, p_.AllChecked());
  PutCheck(useDefault_, p_.UseDefault());
  PutEnabled(all_, enabled);
  PutEnabled(useDefault_, enabled);
  PutText(target_, p_.Target());
  PutEnabled(target_, p_.TargetEnabled());
  PutEnabled(browse_, p_.TargetEnabled());
  PutEnabled(transfer_, p_.TransferEnabled());
  PutText(driver_, p_.DriverCaption());
  PutEnabled(driver_, p_.DriverButtonEnabled());
  PutText(status_, p_.DriverStatus());
  PutVisible(status_, p_.DriverStatusVisible());
  // Both links depend on the same flag with opposite sense, so one of them is visible at a time.
  PutVisible(back_, !p_.TransferFirst());
  PutVisible(next_, p_.TransferFirst());
}

void TTransferForm::Browse() {
  p_.Browse([this] { return BrowseForFolder(hwnd_, kTextTransferChooseTarget); });
}

// A row's box is recognised by its identifier: with three rows the range is the base to base + 2,
// and before MakeRows it is empty.
void TTransferForm::OnCommand(int id, int code, HWND) {
  if (code != BN_CLICKED) return;
  if (id >= kIdTransferRowCheck && id < kIdTransferRowCheck + static_cast<int>(rows_.size())) {
    const auto row = static_cast<size_t>(id - kIdTransferRowCheck);
    p_.CheckRow(row, IsChecked(rows_[row].check));
    Sync();
    return;
  }
  switch (id) {
    case kIdTransferBack:
    case kIdTransferNext:
      // An empty std::function throws when called, hence the second test. When the presenter
      // refuses, the page stays as it is.
      if (p_.CanLeave() && leave) leave();
      return;
    case kIdTransferAll:
      p_.SetAll(IsChecked(all_));
      break;
    case kIdTransferDefault:
      p_.SetUseDefault(IsChecked(useDefault_));
      break;
    case kIdTransferBrowse:
      Browse();
      break;
    case kIdTransferStart:
      p_.Transfer();
      break;
    case kIdTransferDriver:
      p_.DriverButtonClicked();
      break;
    case kIdTransferFolder:
      if (const std::string folder = p_.DriverFolder(); !folder.empty())
        platform::Shell().Execute("open", folder, "", "", SW_SHOWNORMAL);
      break;
    default:
      return;
  }
  Sync();
}

}  // namespace vbx::ui
