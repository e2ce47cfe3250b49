/*
 * Shows a chooser page and what it leads to: the list of system backups, the personal-data
 * transfer and the reinstall wizard, with the modal dialogs and progress window for backups. The
 * windows pass clicks and entered text to presenters, then copy the presenters' state back into
 * their controls, so a sync has to follow the presenter call. The three further pages are built at
 * their first opening and afterwards just shown and hidden. Task reports and completions enter
 * through the chooser form. A report that needs the progress window posts a message, whose handler
 * runs a nested message loop until the presenter's progress state stops being visible.
 */
#include "ui/BackupPages.h"

#include <windows.h>

#include <functional>
#include <commctrl.h>

#include "core/TextHelpers.h"
#include "platform/Platform.h"
#include "platform/win32/Win32Text.h"
#include "presenters/UsbDevicePresenter.h"
#include "tasks/WorkThread.h"
#include "ui/MessageBoxEx.h"
#include "ui/ReinstallPages.h"
#include "ui/TransferPage.h"

namespace vbx::ui {

namespace {

// The message loop of a modal window while `running` holds; a quit seen
// inside it is posted again for the program's own loop.
void RunModalLoop(HWND dialog, const std::function<bool()>& running) {
  MSG msg;
  // The condition is tested again after each message taken from the queue, so a handler ends the
  // loop by changing state and not by destroying the window.
  while (running()) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0) {
      PostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    // A negative result is an error and leaves no valid message to dispatch; going on could repeat
    // the same failure without end.
    if (got < 0) break;
    // Gives these plain windows the keyboard of a dialog: Tab moves between the controls, and
    // Escape arrives as a command with the id IDCANCEL, whether or not a button has that id.
    if (IsDialogMessageW(dialog, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

constexpr UINT_PTR kTickTimer = 1;
// Zero is left out, because TrackPopupMenu returns 0 when the menu is closed without a choice. The
// values equal IDOK and IDCANCEL, which does no harm as long as the menu returns its choice and
// sends no WM_COMMAND.
constexpr UINT kCommandEdit = 1, kCommandDelete = 2;
constexpr int kProgressWidth = 360;
constexpr COLORREF kGreyText = RGB(0x99, 0x99, 0x99);

HWND Child(const wchar_t* cls, HWND parent, int id, const std::string& text, DWORD style, DWORD exStyle, int x,
           int y, int w, int h) {
  // For a child window the menu argument carries the control's id, the one that WM_COMMAND brings
  // back and GetDlgItem searches for.
  HWND hwnd = CreateWindowExW(exStyle, cls, win32::Widen(text).c_str(), WS_CHILD | WS_VISIBLE | style, x, y, w, h,
                              parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr),
                              nullptr);
  SendMessageW(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(FormFont()), FALSE);
  return hwnd;
}

// The id is fixed at kIdDescription, by which TBackupDialog::Run finds the field to give it the
// focus; a dialog can therefore hold one such memo.
HWND MakeMemo(HWND parent, const std::string& text, int x, int y, int w, int h) {
  return Child(L"EDIT", parent, kIdDescription, text, WS_TABSTOP | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL,
               WS_EX_CLIENTEDGE, x, y, w, h);
}

// Centres a window of that size over the owner's top-level window (or the screen).
POINT CentreOver(HWND top, int w, int h) {
  RECT around{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  if (top) GetWindowRect(top, &around);
  // Half of the spare room goes to each side: an owner from 100 to 1100 and a window 360 wide give
  // 100 + (1000 - 360) / 2 = 420. A window larger than its owner gets a negative share and sticks
  // out evenly on both sides.
  return POINT{around.left + (around.right - around.left - w) / 2, around.top + (around.bottom - around.top - h) / 2};
}

}  // namespace

// ---------------------------------------------------------------- dialogs

bool TBackupDialog::Run(HWND owner, const wchar_t* className, const std::string& caption, int clientW,
                        int clientH) {
  // Run builds the window, loops until done_ is set and destroys the window again before it
  // returns. The controls are gone by then, so Accept has to copy what the caller needs into the
  // form's own fields.
  Register(className, false, reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1));
  const DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
  const DWORD exStyle = WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT;
  RECT rc{0, 0, clientW, clientH};
  // The callers give the size of the client area, in which Build places the controls; this adds
  // the caption and frame to get the outer size that CreateIn is given.
  AdjustWindowRectEx(&rc, style, FALSE, exStyle);
  const int w = rc.right - rc.left, h = rc.bottom - rc.top;
  // The owner passed in may be a page inside the main window. Disabling has to reach the top-level
  // window, or the user could still work with the controls around the page.
  HWND top = owner ? GetAncestor(owner, GA_ROOT) : nullptr;
  const POINT at = CentreOver(top, w, h);
  // Reset before the window exists, so a second Run of the same object does not end at once with
  // the answer of the first.
  done_ = ok_ = false;
  if (!CreateIn(className, win32::Widen(caption), style, exStyle, at.x, at.y, w, h, top)) return false;
  Build();
  if (top) EnableWindow(top, FALSE);
  ShowWindow(hwnd_, SW_SHOW);
  SetForegroundWindow(hwnd_);
  if (HWND memo = GetDlgItem(hwnd_, kIdDescription)) SetFocus(memo);
  RunModalLoop(hwnd_, [this] { return !done_; });
  // The owner comes back before the dialog goes, so that it keeps the focus.
  if (top) EnableWindow(top, TRUE);
  HWND window = hwnd_;
  // The window's user data and hwnd_ are both cleared before the destruction, so neither holds its
  // old value while the destroy messages are being sent. The local copy keeps the handle for
  // DestroyWindow.
  SetWindowLongPtrW(window, GWLP_USERDATA, 0);
  hwnd_ = nullptr;
  DestroyWindow(window);
  if (top) SetForegroundWindow(top);
  return ok_;
}

// Closing just sets done_ and leaves the destruction to Run; ok_ stays false, so the close button
// counts as a cancel. Erasing and painting go straight to the system's default, past the handling
// in TWindow.
LRESULT TBackupDialog::HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_CLOSE:
      done_ = true;
      return 0;
    case WM_ERASEBKGND:
      return DefWindowProcW(hwnd_, msg, wParam, lParam);
    case WM_PAINT:
      return DefWindowProcW(hwnd_, msg, wParam, lParam);
  }
  return TWindow::HandleMessage(msg, wParam, lParam);
}

void TBackupDialog::OnCommand(int id, int code, HWND) {
  if (code != BN_CLICKED) return;
  // When Accept refuses, neither flag changes and the dialog stays open with the user's text in
  // it.
  if (id == IDOK && Accept()) {
    ok_ = true;
    done_ = true;
  } else if (id == IDCANCEL) {
    done_ = true;
  }
}

// The parameter is the right edge of the cancel button. With 346, OK covers 176 to 256 and cancel
// 266 to 346, in line with the right edge of the 332 wide memo that starts at 14.
void TBackupDialog::AddOkCancel(int right, int y) {
  Child(L"BUTTON", hwnd_, IDOK, "确定", WS_TABSTOP | BS_DEFPUSHBUTTON, 0, right - 170, y, 80, 28);
  Child(L"BUTTON", hwnd_, IDCANCEL, "取消", WS_TABSTOP | BS_PUSHBUTTON, 0, right - 80, y, 80, 28);
}

// The focus is set after the message box has closed, so that the user can go on typing in the
// refused field. With selectAll the whole text is marked and the next key replaces it.
void TBackupDialog::Refuse(const std::string& text, HWND field, bool selectAll) {
  ShowMessageBox(hwnd_, InformationPrompt(text));
  SetFocus(field);
  if (selectAll) SendMessageW(field, EM_SETSEL, 0, -1);
}

bool TBackupOSInfoForm::Execute(HWND owner) { return Run(owner, L"TBackupOSInfoForm", kTextBackupDialogCaption, 360, 214); }

void TBackupOSInfoForm::Build() {
  // The answer is kept for the life of the dialog, because Accept translates the chosen row of the
  // type list through typeValues. The types and typeValues must therefore have the same order.
  setup_ = p_.BackupSetup();
  MakeLabel(hwnd_, 0, kTextDescriptionLabel, 14, 12, 200, 18);
  memo_ = MakeMemo(hwnd_, setup_.description, 14, 32, 332, 56);
  MakeLabel(hwnd_, 0, kTextCompressionLabel, 14, 104, 80, 18);
  compression_ = MakeCombo(hwnd_, kIdCompression, 100, 100, 246, false);
  for (const auto& c : setup_.compressions) ComboAdd(compression_, c);
  ComboSelect(compression_, 0);
  MakeLabel(hwnd_, 0, kTextTypeLabel, 14, 138, 80, 18);
  type_ = MakeCombo(hwnd_, kIdImageType, 100, 134, 246, false);
  for (const auto& t : setup_.types) ComboAdd(type_, t);
  ComboSelect(type_, 0);
  AddOkCancel(346, 174);
  ApplyFont(hwnd_);
}

bool TBackupOSInfoForm::Accept() {
  const std::string text = WindowTextUtf8(memo_);
  const int chosen = ComboIndex(type_);
  // Covers an empty list, where the index is -1, and a type without a matching value; the dialog
  // then stays open without a message.
  if (chosen < 0 || chosen >= static_cast<int>(setup_.typeValues.size())) return false;
  const uint8_t type = setup_.typeValues[static_cast<size_t>(chosen)];
  if (const std::string refusal = p_.CheckDescription(text, type); !refusal.empty()) {
    // The text is marked for replacement just when the description is already taken; after another
    // refusal it is left unmarked, so that the user can correct it.
    Refuse(refusal, memo_, refusal == kTextDescriptionExists);
    return false;
  }
  description = Trim(text);
  // The row number itself is the compression value, so the order of setup_.compressions carries
  // meaning. No selection counts as row 0.
  compression = ComboIndex(compression_) < 0 ? 0 : ComboIndex(compression_);
  imageType = type;
  return true;
}

bool TBackupRestoreItemInfo::Execute(HWND owner) {
  return Run(owner, L"TBackupRestoreItemInfo", kTextEditDialogCaption, 360, 136);
}

void TBackupRestoreItemInfo::Build() {
  MakeLabel(hwnd_, 0, kTextDescriptionLabel, 14, 12, 200, 18);
  memo_ = MakeMemo(hwnd_, Trim(item_.Name), 14, 32, 332, 56);
  AddOkCancel(346, 98);
  ApplyFont(hwnd_);
}

bool TBackupRestoreItemInfo::Accept() {
  const std::string text = WindowTextUtf8(memo_);
  // The image type cannot be changed here, so the check uses the type of the item being edited; in
  // the backup dialog it comes from the list.
  if (const std::string refusal = p_.CheckDescription(text, item_.ImageType); !refusal.empty()) {
    Refuse(refusal, memo_, refusal == kTextDescriptionExists);
    return false;
  }
  description = Trim(text);
  return true;
}

// ---------------------------------------------------------------- progress window

TBackupOSProgressForm::~TBackupOSProgressForm() {
  if (hwnd_ && timer_) KillTimer(hwnd_, kTickTimer);
}

// The window is created once, hidden and without a caption, and then reused; later calls return at
// once, so it keeps the owner of the first call. Sync sets the real caption and height.
bool TBackupOSProgressForm::Make(HWND owner) {
  if (hwnd_) return true;
  EnsureCommonControls();
  Register(L"TBackupOSProgressForm", false, reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1));
  HWND top = owner ? GetAncestor(owner, GA_ROOT) : nullptr;
  if (!CreateIn(L"TBackupOSProgressForm", L"", WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN,
                WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT, 0, 0, kProgressWidth, 256, top))
    return false;
  // kProgressWidth is the outer width including the frame, so centred controls are moved 4 to the
  // left: the circle starts at (360 - 64) / 2 - 4 = 144.
  circle_ = MakeCircularProgress(hwnd_, kIdProgressCircle, (kProgressWidth - 64) / 2 - 4, 16, 64);
  bar_ = Child(PROGRESS_CLASSW, hwnd_, kIdProgressBar, "", 0, 0, 20, 100, kProgressWidth - 48, 20);
  SendMessageW(bar_, PBM_SETRANGE32, 0, 100);
  status_ = Child(L"STATIC", hwnd_, kIdProgressStatus, "", SS_LEFT, 0, 20, 132, kProgressWidth - 48, 20);
  stop_ = Child(L"BUTTON", hwnd_, kIdProgressStop, "取消", WS_TABSTOP | BS_PUSHBUTTON, 0, (kProgressWidth - 110) / 2 - 4,
                200, 110, 30);
  ApplyFont(hwnd_);
  return true;
}

// May be called repeatedly and before the window exists. It leaves the presenter's state alone, so
// a running ShowModal keeps its owner disabled until that state is no longer visible.
void TBackupOSProgressForm::Hide() {
  if (!hwnd_) return;
  if (timer_) KillTimer(hwnd_, kTickTimer);
  timer_ = false;
  ShowWindow(circle_, SW_HIDE);
  ShowWindow(hwnd_, SW_HIDE);
}

// Brings the controls in line with the presenter's progress state and can be called at any time.
// Texts are compared first, so that frequent reports do not redraw what has not changed.
void TBackupOSProgressForm::Sync() {
  if (!hwnd_) return;
  const BackupProgressState& s = p_.Progress();
  if (!s.visible) {
    Hide();
    return;
  }
  if (WindowTextUtf8(hwnd_) != s.caption) SetText(hwnd_, s.caption);
  // Backups have the close and stop buttons; the other kinds have neither.
  const LONG_PTR style = GetWindowLongPtrW(hwnd_, GWL_STYLE);
  const LONG_PTR wanted = s.stopButtons ? (style | WS_SYSMENU) : (style & ~static_cast<LONG_PTR>(WS_SYSMENU));
  RECT r;
  GetWindowRect(hwnd_, &r);
  // A changed style bit takes effect on the frame just with SWP_FRAMECHANGED, which is why the
  // style and the size are set together. The width stays fixed and the position is kept.
  if (wanted != style || r.bottom - r.top != s.height) {
    SetWindowLongPtrW(hwnd_, GWL_STYLE, wanted);
    SetWindowPos(hwnd_, nullptr, 0, 0, kProgressWidth, s.height,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  }
  ShowWindow(stop_, s.stopButtons ? SW_SHOW : SW_HIDE);
  if (WindowTextUtf8(stop_) != s.stopCaption) SetText(stop_, s.stopCaption);
  EnableWindow(stop_, s.stopEnabled);
  // Without WS_SYSMENU there is no close item to enable or grey. With it, the close button follows
  // the stop button, so both refuse at the same time.
  if (s.stopButtons)
    EnableMenuItem(GetSystemMenu(hwnd_, FALSE), SC_CLOSE, MF_BYCOMMAND | (s.stopEnabled ? MF_ENABLED : MF_GRAYED));
  SendMessageW(bar_, PBM_SETPOS, static_cast<WPARAM>(s.bar), 0);
  const LONG_PTR statusStyle = GetWindowLongPtrW(status_, GWL_STYLE);
  // The type bits of a static control hold its alignment, so the old ones are cleared before the
  // new value goes in; merely adding SS_CENTER could combine with what was there.
  const LONG_PTR align = (statusStyle & ~static_cast<LONG_PTR>(SS_TYPEMASK)) | (s.centred ? SS_CENTER : SS_LEFT);
  if (align != statusStyle) SetWindowLongPtrW(status_, GWL_STYLE, align);
  if (WindowTextUtf8(status_) != s.status || align != statusStyle) {
    SetText(status_, s.status);
    InvalidateRect(status_, nullptr, TRUE);
  }
  // timer_ records whether SetTimer succeeded, so a failed start is tried again at the next Sync
  // and a running timer is not started twice.
  if (s.timerRunning && !timer_) timer_ = SetTimer(hwnd_, kTickTimer, 500, nullptr) != 0;
  if (!s.timerRunning && timer_) {
    KillTimer(hwnd_, kTickTimer);
    timer_ = false;
  }
}

void TBackupOSProgressForm::ShowModal(HWND owner, int kind) {
  if (!Make(owner)) return;
  p_.OpenProgress(kind);
  // Comes before the centring, because Sync sets the height for this kind of progress and the
  // position is worked out from the final size.
  Sync();
  RECT r;
  GetWindowRect(hwnd_, &r);
  HWND top = owner ? GetAncestor(owner, GA_ROOT) : nullptr;
  const POINT at = CentreOver(top, r.right - r.left, r.bottom - r.top);
  SetWindowPos(hwnd_, nullptr, at.x, at.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  if (top) EnableWindow(top, FALSE);
  ShowWindow(circle_, SW_SHOW);
  ShowWindow(hwnd_, SW_SHOW);
  SetForegroundWindow(hwnd_);
  // The loop watches the presenter and not the window: the completion or an accepted close request
  // changes the state, and the loop sees it after the next message.
  RunModalLoop(hwnd_, [this] { return p_.Progress().visible; });
  if (top) EnableWindow(top, TRUE);
  // Needed when the loop ended through a quit message, since the state may then still be visible
  // and nothing else has hidden the window.
  Hide();
  if (top) SetForegroundWindow(top);
}

// The presenter decides. True hides the window; otherwise Sync shows whatever the request changed,
// such as the caption or the enabled state of the stop button.
void TBackupOSProgressForm::CloseRequested() {
  if (p_.ProgressCloseRequested()) Hide();
  else Sync();
}

LRESULT TBackupOSProgressForm::HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_TIMER:
      if (wParam == kTickTimer) {
        p_.ProgressTick();
        Sync();
        return 0;
      }
      break;
    case WM_CLOSE:
      CloseRequested();
      return 0;
    case WM_ERASEBKGND:
    case WM_PAINT:
      return DefWindowProcW(hwnd_, msg, wParam, lParam);
  }
  return TWindow::HandleMessage(msg, wParam, lParam);
}

void TBackupOSProgressForm::OnCommand(int id, int code, HWND) {
  // No button here has the id IDCANCEL; it comes from the Escape key through IsDialogMessageW and
  // takes the same way as the stop button.
  if ((id == kIdProgressStop && code == BN_CLICKED) || id == IDCANCEL) CloseRequested();
}

// ---------------------------------------------------------------- restore-point page

void TBackupRestoreOS::Create(HWND parent, int w, int h) {
  EnsureCommonControls();
  CreatePage(parent, 0, 0, w, h);
  // The navigation bar: back to the chooser, and the page's caption.
  MakeImageButton(hwnd_, kIdBackupBack, "返回", ButtonLook::Link, 8, 12, 48, 22);
  HWND caption = MakeLabel(hwnd_, kIdBackupCaption, kTextBackupPageCaption, 60, 12, w - 120, 22, SS_CENTER);
  std::vector<std::pair<std::string, int>> columns;
  const int widths[5] = {84, 54, 54, 56, 104};
  for (int c = 0; c < 5; ++c) columns.emplace_back(kRestorePointColumns[c], widths[c]);
  list_ = MakeReportList(hwnd_, kIdBackupList, 8, 44, w - 16, 388, columns);
  folder_ = MakeImageButton(hwnd_, kIdBackupFolder, kTextBackupFolderLabel, ButtonLook::Link, 8, 440, w - 16, 22);
  MakeImageButton(hwnd_, kIdBackupStart, "备份", ButtonLook::Push, w / 2 - 130, 480, 110, 36);
  restore_ = MakeImageButton(hwnd_, kIdBackupRestore, "还原", ButtonLook::Push, w / 2 + 20, 480, 110, 36);
  ApplyFont(hwnd_);
  // Follows ApplyFont, so that the caption ends up with its own font and not the one given to the
  // form.
  SendMessageW(caption, WM_SETFONT, reinterpret_cast<WPARAM>(CaptionFont()), FALSE);
  SyncRows();
}

void TBackupRestoreOS::SyncRows() {
  // Refilling the list and setting its selection send change notices while these calls run.
  // Without the flag OnNotify would take them for the user's doing and overwrite the presenter's
  // selection, which is the one to be restored here.
  filling_ = true;
  const auto& rows = p_.Rows();
  std::vector<std::vector<std::string>> cells;
  for (const auto& row : rows) cells.emplace_back(std::begin(row.cells), std::end(row.cells));
  SetReportRows(list_, cells);
  if (p_.Selected() >= 0) {
    LVITEMW state{};
    state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    state.state = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageW(list_, LVM_SETITEMSTATE, static_cast<WPARAM>(p_.Selected()), reinterpret_cast<LPARAM>(&state));
  }
  filling_ = false;
  const std::string folder = std::string(kTextBackupFolderLabel) + p_.FolderText();
  if (WindowTextUtf8(folder_) != folder) {
    SetText(folder_, folder);
    InvalidateRect(folder_, nullptr, TRUE);
  }
  SyncButtons();
}

void TBackupRestoreOS::SyncButtons() { EnableWindow(restore_, p_.RestoreEnabled()); }

void TBackupRestoreOS::Clicked() {
  // The search starts before the first row and gives -1 when nothing is selected, so a click on
  // the empty part of the list clears the presenter's selection as well.
  p_.Select(static_cast<int>(SendMessageW(list_, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED)));
  SyncButtons();
}

LRESULT TBackupRestoreOS::OnNotify(NMHDR* header) {
  if (header->hwndFrom != list_) return 0;
  switch (header->code) {
    case NM_CLICK:
      Clicked();
      return 0;
    case NM_RCLICK:
      // The selection is taken over first, so that the menu acts on the row under the pointer and
      // does not open over empty space.
      Clicked();
      if (p_.Selected() >= 0) ShowRowMenu();
      return 0;
    case LVN_ITEMCHANGED: {
      // The keyboard moves the selection too.
      auto* change = reinterpret_cast<NMLISTVIEW*>(header);
      // The exclusive or leaves the bits that changed. Going from focused (1) to focused and
      // selected (3) gives 2, the selected bit, and counts; losing just the focus gives 1 and is
      // ignored. Moving to another row reports both the old and the new one, and the last call
      // leaves the right selection.
      if (!filling_ && (change->uChanged & LVIF_STATE) && ((change->uOldState ^ change->uNewState) & LVIS_SELECTED))
        Clicked();
      return 0;
    }
    case NM_CUSTOMDRAW: {
      // The file of a pending PE backup is drawn grey.
      auto* draw = reinterpret_cast<NMLVCUSTOMDRAW*>(header);
      // The list asks for each row separately only if the first stage is answered this way;
      // without it the grey colour would never be applied.
      if (draw->nmcd.dwDrawStage == CDDS_PREPAINT) return CDRF_NOTIFYITEMDRAW;
      if (draw->nmcd.dwDrawStage == CDDS_ITEMPREPAINT) {
        const size_t row = draw->nmcd.dwItemSpec;
        // The list may be drawn while it and the presenter's rows differ in number, so the index
        // is checked before use.
        if (row < p_.Rows().size() && p_.Rows()[row].grey) {
          draw->clrText = kGreyText;
          return CDRF_NEWFONT;
        }
      }
      return CDRF_DODEFAULT;
    }
  }
  return 0;
}

void TBackupRestoreOS::ShowRowMenu() {
  HMENU menu = CreatePopupMenu();
  AppendMenuW(menu, MF_STRING, kCommandEdit, win32::Widen(kMenuEditDescription).c_str());
  AppendMenuW(menu, MF_STRING, kCommandDelete, win32::Widen(kMenuDelete).c_str());
  POINT pt{};
  GetCursorPos(&pt);
  // The menu's window must be in front to close when the user clicks elsewhere.
  SetForegroundWindow(GetAncestor(hwnd_, GA_ROOT));
  // TPM_RETURNCMD makes the call wait and return the chosen id, so the choice is handled here and
  // does not pass through OnCommand.
  const UINT chosen = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_LEFTALIGN | TPM_TOPALIGN | TPM_RIGHTBUTTON, pt.x,
                                     pt.y, 0, hwnd_, nullptr);
  DestroyMenu(menu);
  if (chosen == kCommandEdit) EditDescription();
  else if (chosen == kCommandDelete) p_.Delete();
  SyncButtons();
}

void TBackupRestoreOS::Backup() {
  TBackupOSInfoForm form(p_);
  if (form.Execute(hwnd_)) p_.Backup(form.description, form.compression, form.imageType);
  SyncButtons();
}

void TBackupRestoreOS::EditDescription() {
  // Also protects the conversion below, which would turn -1 into a huge index.
  if (p_.Selected() < 0) return;
  TBackupRestoreItemInfo form(p_, p_.Rows()[static_cast<size_t>(p_.Selected())].item);
  if (form.Execute(hwnd_)) p_.Rename(form.description);
}

LRESULT TBackupRestoreOS::HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_NOTIFY) return OnNotify(reinterpret_cast<NMHDR*>(lParam));
  return TContainerForm::HandleMessage(msg, wParam, lParam);
}

void TBackupRestoreOS::OnCommand(int id, int code, HWND) {
  if (code != BN_CLICKED) return;
  switch (id) {
    case kIdBackupBack:
      // Not while a request of the page is under way: its completion ends here.
      if (!p_.Working() && back) back();
      break;
    case kIdBackupStart:
      Backup();
      break;
    case kIdBackupRestore:
      p_.Restore();
      SyncButtons();
      break;
    case kIdBackupFolder:
      // An empty path means there is no folder to open, and the click does nothing.
      if (const std::string folder = p_.FolderText(); !folder.empty())
        platform::Shell().Execute("open", folder, "", "", SW_SHOWNORMAL);
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------- chooser page

TBackupRestoreForm::TBackupRestoreForm(TEngine& engine, PromptFunction ask)
    : engine_(MakeRestorePointEngine(engine)), ask_(std::move(ask)),
      presenter_(std::make_unique<TRestorePointPresenter>(*engine_, ask_)),
      progress_(std::make_unique<TBackupOSProgressForm>(*presenter_)),
      transferEngine_(MakeTransferEngine(engine)),
      transferPresenter_(std::make_unique<TTransferPresenter>(*transferEngine_, ask_)),
      reinstallEngine_(MakeReinstallEngine(engine)),
      reinstallPresenter_(std::make_unique<TReinstallPresenter>(*reinstallEngine_, ask_)) {}

TBackupRestoreForm::~TBackupRestoreForm() {
  // The wizard's pages go before the presenter they show.
  wizard_.reset();
  // The callback set by OpenWizard captures this form, so it is taken out of the presenter before
  // the form's members go.
  reinstallPresenter_->openTransfer = nullptr;
}

void TBackupRestoreForm::Create(HWND container) {
  container_ = container;
  RECT rc{};
  GetClientRect(container, &rc);
  CreatePage(container, 0, 0, rc.right, rc.bottom);
  const char* captions[3] = {"我要备份个人数据", "我要备份系统", "我要重装系统"};
  // The ids are counted up from kIdBackupPersonal, so the ids for system and reinstall must follow
  // it in the order of the captions; otherwise OnCommand opens the wrong page. The buttons start
  // at 70, 210 and 350.
  for (int i = 0; i < 3; ++i)
    MakeImageButton(hwnd_, kIdBackupPersonal + i, captions[i], ButtonLook::Push, (rc.right - 260) / 2, 70 + i * 140,
                    260, 90);
  ApplyFont(hwnd_);
  Show(true);
}

void TBackupRestoreForm::ShowRestorePoints(bool on) {
  if (on) {
    if (!points_) {
      points_ = std::make_unique<TBackupRestoreOS>(*presenter_, *progress_);
      RECT rc{};
      GetClientRect(container_, &rc);
      points_->Create(container_, rc.right, rc.bottom);
      points_->back = [this] { ShowRestorePoints(false); };
    }
    // The list is read again at every opening, as PointsChanged passes over the page while it is
    // hidden.
    presenter_->Reload();
    points_->SyncRows();
    Show(false);
    points_->Show(true);
  } else {
    if (points_) points_->Show(false);
    Show(true);
  }
}

void TBackupRestoreForm::ChooserShown() { transferPresenter_->ChooserShown(); }

void TBackupRestoreForm::OpenTransfer(bool transferFirst) {
  transferPresenter_->SetTransferFirst(transferFirst);
  ShowTransfer(true);
}

void TBackupRestoreForm::ShowTransfer(bool on) {
  if (on) {
    if (!transfer_) {
      transfer_ = std::make_unique<TTransferForm>(*transferPresenter_, *transferEngine_, ui);
      RECT rc{};
      GetClientRect(container_, &rc);
      transfer_->Create(container_, rc.right, rc.bottom);
      transfer_->leave = [this] { TransferLeft(); };
    }
    if (points_) points_->Show(false);
    Show(false);
    transfer_->Open();
  } else {
    if (transfer_) transfer_->Show(false);
    Show(true);
  }
}

// The transfer page can be opened from the chooser or from the wizard, and transferForWizard_
// remembers which. Without the flag or a wizard, leaving goes back to the chooser.
void TBackupRestoreForm::TransferLeft() {
  if (!transferForWizard_ || !wizard_) {
    ShowTransfer(false);
    return;
  }
  // Left for the reinstall: the wizard comes back and goes on.
  transferForWizard_ = false;
  // Takes back what OpenTransfer(true) set for the wizard's visit, so that the next opening starts
  // without it.
  transferPresenter_->SetTransferFirst(false);
  transfer_->Show(false);
  wizard_->Show(true);
  reinstallPresenter_->TransferReturned();
  wizard_->Refresh();
}

void TBackupRestoreForm::OpenWizard() {
  if (!wizard_) {
    wizard_ = std::make_unique<TReinstallMainForm>(*reinstallPresenter_, *reinstallEngine_);
    RECT rc{};
    GetClientRect(container_, &rc);
    wizard_->Create(container_, rc.right, rc.bottom);
    wizard_->leave = [this] {
      wizard_->Show(false);
      Show(true);
    };
    // Set along with the wizard, because it hides that page. The flag is raised before the
    // transfer opens, so that TransferLeft finds its way back to the wizard.
    reinstallPresenter_->openTransfer = [this] {
      wizard_->Show(false);
      transferForWizard_ = true;
      OpenTransfer(true);
    };
  }
  if (points_) points_->Show(false);
  Show(false);
  wizard_->Show(true);
  // The presenter starts the wizard at every entry, and Refresh then shows that state on a page
  // that may still hold the previous visit.
  reinstallPresenter_->Open();
  wizard_->Refresh();
}

void TBackupRestoreForm::ReinstallCompleted(int kind, TTaskThread& task) {
  // The presenter gets the result even if the wizard was never built; the restart is asked for
  // last, after the page has shown the outcome.
  reinstallPresenter_->Completed(kind, task.Result(), task.results);
  if (wizard_) wizard_->Refresh();
  if (reinstallPresenter_->RestartRequested() && restart) restart();
}

void TBackupRestoreForm::TransferCompleted(int kind, TTaskThread& task) {
  transferPresenter_->Completed(kind, task.Result(), task.answer);
  if (transfer_) transfer_->Sync();
}

void TBackupRestoreForm::TransferFile(const std::string& path) {
  transferPresenter_->FileReported(path);
  if (transfer_) transfer_->Sync();
}

void TBackupRestoreForm::TransferProgress(const std::string& item, int64_t total, int64_t copied) {
  transferPresenter_->Progress(item, total, copied);
  if (transfer_) transfer_->Sync();
}

void TBackupRestoreForm::OnCommand(int id, int code, HWND) {
  if (code != BN_CLICKED) return;
  switch (id) {
    case kIdBackupSystem:
      ShowRestorePoints(true);
      break;
    case kIdBackupPersonal:
      OpenTransfer(false);
      break;
    case kIdReinstallSystem:
      OpenWizard();
      break;
    default:
      break;
  }
}

LRESULT TBackupRestoreForm::HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == kOpenBackupProgressMessage) {
    // A report that came after its request ended opens nothing.
    const int kind = static_cast<int>(wParam);
    // Both tests are needed because the message waits in the queue: the request may have ended
    // meanwhile, or an earlier message may have opened the window. ShowModal returns when the
    // window closes, so this handler stays active until then.
    if (presenter_->WaitingFor() == kind && !presenter_->Progress().visible) progress_->ShowModal(hwnd_, kind);
    return 0;
  }
  return TContainerForm::HandleMessage(msg, wParam, lParam);
}

void TBackupRestoreForm::Completed(int kind, TTaskThread& task) {
  // The window goes before the presenter deals with the result; Sync afterwards applies the state
  // the presenter left, which also lets a running ShowModal end.
  progress_->Hide();
  presenter_->Completed(kind, task.Result(), task.answer, task.results);
  progress_->Sync();
  if (points_) points_->SyncRows();
  if (presenter_->RestartRequested() && restart) restart();
}

void TBackupRestoreForm::Reported(int kind, int percent) {
  // Posted and not opened directly, because ShowModal does not return until the window closes and
  // would hold up the caller delivering the report.
  if (presenter_->ProgressReported(kind, percent)) PostMessageW(hwnd_, kOpenBackupProgressMessage, kind, 0);
  else progress_->Sync();
}

// The imaging tool's percentage comes without a task kind, so it is credited to the request the
// presenter is waiting for.
void TBackupRestoreForm::ImageProgress(int percent) { Reported(presenter_->WaitingFor(), percent); }

void TBackupRestoreForm::TaskProgress(const TTaskProgress& progress) {
  // Multiplied before dividing, as whole-number division would otherwise give 0 until the end: 150
  // of 400 gives 15000 / 400 = 37. An unknown maximum of 0 counts as 0 percent, and 450 of 400
  // gives 112, which is cut to 100.
  int64_t percent = progress.maximum > 0 ? progress.position * 100 / progress.maximum : 0;
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  Reported(progress.kind, static_cast<int>(percent));
}

// The test reads the page's own visible bit; IsWindowVisible would also look at its parents and
// answer no while another page covers the container.
void TBackupRestoreForm::PointsChanged() {
  // The page shown in its container follows the list (even while another
  // navigation page covers it, so that it is current when it comes back).
  if (!points_ || !(GetWindowLongPtrW(points_->Handle(), GWL_STYLE) & WS_VISIBLE)) return;
  presenter_->Reload();
  points_->SyncRows();
}

}  // namespace vbx::ui
