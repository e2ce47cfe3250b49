#include "ui/ReinstallPages.h"

#include <windows.h>
#include <commctrl.h>
#include <commdlg.h>

#include <cstdlib>

#include "core/TextHelpers.h"
#include "platform/win32/Win32Text.h"
#include "ui/Skin.h"

namespace vbx::ui {

namespace {

// The host's own controls sit in this top strip; the pages start below it and get the remaining
// height.
constexpr int kNavHeight = 44;
// Height of one text line; a value of three lines gets 3 * 18 = 54.
constexpr int kLineHeight = 18;
// The progress page: the rows' height and the top of the first.
constexpr int kRowTop = 14, kRowHeight = 74;
// Indexed by the numeric value of WizardRow, so the order must match that enum.
const char* const kRowIcons[3] = {"icon_download", "icon_backup", "icon_files"};
// The image chooser's columns.
const char* const kImageColumns[3] = {"名称", "大小", "时间"};

// The break goes in front of a line, and only once there is text: an empty list gives an empty
// string, and {"", "a"} gives just "a".
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += (text.empty() ? "" : "\r\n") + line;
  return text;
}

// Coordinates are relative to the parent's client area, so the screen rectangle is mapped there
// before comparing. A control already in place is left alone, which spares a repaint on the
// frequent refreshes.
void Place(HWND control, int x, int y, int w, int h) {
  RECT r{};
  GetWindowRect(control, &r);
  MapWindowPoints(nullptr, GetParent(control), reinterpret_cast<POINT*>(&r), 2);
  if (r.left == x && r.top == y && r.right - r.left == w && r.bottom - r.top == h) return;
  SetWindowPos(control, nullptr, x, y, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
}

// The online rows as the row list shows them: groups with their description,
// images with their size, time and description lines and their button.
std::vector<ListRow> OnlineListRows(const std::vector<OnlineRow>& rows, bool withButtons, const std::string& chosen) {
  // One output row per input row, in the same order: the click handlers use the list's row number
  // directly as an index into the presenter's rows.
  std::vector<ListRow> out;
  for (const auto& r : rows) {
    ListRow row;
    row.group = r.group;
    row.caption = r.caption;
    row.expanded = r.expanded;
    if (r.group) {
      row.lines = {r.description};
    } else {
      row.lines = {r.sizeText, r.timeText, r.description};
      if (withButtons) {
        row.button = r.button;
        row.buttonEnabled = r.buttonEnabled;
        row.selected = r.selected;
      } else {
        // The modal list has no buttons: an image that cannot be installed says so.
        if (!r.buttonEnabled) row.lines.push_back(r.button);
        // The mark follows the dialog's own pending key, not the presenter's selection, which
        // stays unchanged while the user is still choosing.
        row.selected = r.key == chosen;
      }
    }
    out.push_back(row);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- environment check

void TReinstallStep2::Create(HWND parent, int y, int w, int h) {
  CreatePage(parent, 0, y, w, h);
  const char* names[5] = {kTextCpuLabel, kTextMemoryLabel, kTextDiskLabel, kTextSystemLabel, kTextNetworkLabel};
  for (int i = 0; i < 5; ++i) {
    labels_[i] = MakeLabel(hwnd_, kIdPrepCpuLabel + i, names[i], 40, 0, 56, kLineHeight);
    values_[i] = MakeLabel(hwnd_, kIdPrepCpu + i, "", 100, 0, w - 130, kLineHeight, SS_LEFTNOWORDWRAP | SS_NOPREFIX);
  }
  busy_ = MakeCircularProgress(hwnd_, kIdPrepBusy, (w - 40) / 2, 326, 40);
  // Enabled only by the check's result.
  next_ = MakeImageButton(hwnd_, kIdPrepNext, kTextChooseSystem, ButtonLook::Push, (w - 220) / 2, 400, 220, 40, 0,
                          false);
  ApplyFont(hwnd_);
  Refresh();
}

void TReinstallStep2::Refresh() {
  if (!hwnd_) return;
  const PrepView& v = p_.Prep();
  // Same order as the names in Create, as label and value are paired by index.
  const std::vector<std::string> values[5] = {{v.cpu}, v.memory, v.disks, {v.system}, {v.network}};
  // More than one memory module or disk moves the labels below down.
  RECT page{};
  GetClientRect(hwnd_, &page);
  // Each block takes its lines plus a gap of 16. With one CPU line at 40, memory starts at 40 + 18
  // + 16 = 74; two memory modules then put the disks at 74 + 36 + 16 = 126.
  int y = 40;
  for (int i = 0; i < 5; ++i) {
    // An empty list still takes one line, so its label does not collide with the next.
    const int lines = values[i].empty() ? 1 : static_cast<int>(values[i].size());
    Place(labels_[i], 40, y, 56, kLineHeight);
    Place(values_[i], 100, y, page.right - 130, lines * kLineHeight);
    PutText(values_[i], JoinLines(values[i]));
    y += lines * kLineHeight + 16;
  }
  PutVisible(busy_, v.busy);
  PutEnabled(next_, v.nextEnabled);
}

void TReinstallStep2::OnCommand(int id, int code, HWND) {
  if (code != BN_CLICKED || id != kIdPrepNext) return;
  p_.ChooseSystem();
  Refresh();
}

// ---------------------------------------------------------------- online list

void TReinstallStep3Online::Create(HWND parent, int y, int w, int h) {
  CreatePage(parent, 0, y, w, h);
  list_.Create(hwnd_, kIdOnlineList, 8, 6, w - 16, 336, kIdOnlineRow, kIdOnlineRowButton);
  list_.rowClicked = [this](size_t row) {
    const auto& rows = p_.OnlineRows();
    // Guards against a row number that the presenter's present list no longer covers.
    if (row >= rows.size()) return;
    // A group opens or closes after this click: the rows are built anew.
    if (rows[row].group) PostMessageW(hwnd_, kToggleGroupMessage, row, 0);
    else p_.SelectOnline(row);
    Refresh();
  };
  list_.buttonClicked = [this](size_t row) {
    p_.InstallOnline(row);
    Refresh();
  };
  saveDir_ = MakeLabel(hwnd_, kIdOnlineSaveDir, p_.DownloadDirText(), 8, 348, w - 16, kLineHeight,
                       SS_LEFTNOWORDWRAP | SS_NOPREFIX);
  ShowWindow(saveDir_, SW_HIDE);
  transfer_ = MakeCheck(hwnd_, kIdOnlineTransfer, kTextTransferFirstBox, 8, 350, w - 16);
  backup_ = MakeCheck(hwnd_, kIdOnlineBackup, kTextBackupFirstBox, 8, 374, w - 16);
  own_ = MakeImageButton(hwnd_, kIdOnlineOwn, kTextOwnImage, ButtonLook::Push, (w - 200) / 2, 410, 200, 36);
  help_ = MakeImageButton(hwnd_, kIdOnlineHelp, kTextHelpMe, ButtonLook::Link, (w - 260) / 2, 458, 260, 22);
  ApplyFont(hwnd_);
}

void TReinstallStep3Online::Refresh() {
  if (!hwnd_) return;
  list_.SetRows(OnlineListRows(p_.OnlineRows(), true, std::string()));
  PutText(saveDir_, p_.DownloadDirText());
  // The boxes are set from the presenter each time, so a tick it did not take over disappears
  // again.
  PutCheck(transfer_, p_.TransferFirstChecked());
  PutCheck(backup_, p_.BackupFirstChecked());
}

// Uses presenter indexes as list rows, so the list must have been filled from the same rows just
// before; both callers refresh first.
void TReinstallStep3Online::ShowSelected() {
  const auto& rows = p_.OnlineRows();
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].selected) list_.ScrollIntoView(i);
}

void TReinstallStep3Online::Shown() {
  Refresh();
  ShowSelected();
}

LRESULT TReinstallStep3Online::HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
  // Arrives after the click handler has returned, so rebuilding the list cannot pull a row away
  // from under its own click. wParam is the index that handler posted.
  if (msg == kToggleGroupMessage) {
    p_.ToggleGroup(static_cast<size_t>(wParam));
    Refresh();
    return 0;
  }
  return TContainerForm::HandleMessage(msg, wParam, lParam);
}

void TReinstallStep3Online::OnCommand(int id, int code, HWND) {
  if (code != BN_CLICKED) return;
  switch (id) {
    case kIdOnlineOwn:
      p_.ToggleMode();
      break;
    case kIdOnlineHelp:
      p_.HelpMe();
      // Refresh must come first, as scrolling needs the new rows; the early return then avoids a
      // second refresh.
      Refresh();
      ShowSelected();
      return;
    case kIdOnlineTransfer:
      p_.SetTransferFirst(IsChecked(transfer_));
      break;
    case kIdOnlineBackup:
      p_.SetBackupFirst(IsChecked(backup_));
      break;
    default:
      return;
  }
  Refresh();
}

// ---------------------------------------------------------------- own image files

void TReinstallStep3Local::Create(HWND parent, int y, int w, int h) {
  CreatePage(parent, 0, y, w, h);
  // Refresh gives these rows no button text, but the list still takes an id base for buttons, set
  // 1000 above that of the rows.
  list_.Create(hwnd_, kIdLocalList, 8, 6, w - 16, 300, kIdLocalRow, kIdLocalRow + 1000);
  list_.rowClicked = [this](size_t row) {
    p_.SelectFile(row);
    Refresh();
  };
  // The search depth is kept but not offered (its default serves).
  depthBefore_ = MakeLabel(hwnd_, kIdLocalDepthBefore, kTextSearchTo, 8, 316, 58, kLineHeight);
  depth_ = MakeEdit(hwnd_, kIdLocalDepth, std::to_string(p_.SearchDepth()), 68, 313, 36, 22, ES_NUMBER);
  // Two digits limit typed input to 99; OnCommand ignores a 0.
  SendMessageW(depth_, EM_LIMITTEXT, 2, 0);
  depthAfter_ = MakeLabel(hwnd_, kIdLocalDepthAfter, kTextSearchLevels, 108, 316, 60, kLineHeight);
  for (HWND c : {depthBefore_, depth_, depthAfter_}) ShowWindow(c, SW_HIDE);
  transfer_ = MakeCheck(hwnd_, kIdLocalTransfer, kTextTransferFirstBox, 8, 316, w - 16);
  backup_ = MakeCheck(hwnd_, kIdLocalBackup, kTextBackupFirstBox, 8, 340, w - 16);
  search_ = MakeImageButton(hwnd_, kIdLocalSearch, p_.SearchCaption(), ButtonLook::Push, 8, 380, 100, 36);
  online_ = MakeImageButton(hwnd_, kIdLocalOnline, kTextMsdnImage, ButtonLook::Push, 116, 380, 140, 36);
  next_ = MakeImageButton(hwnd_, kIdLocalNext, kTextNextStep, ButtonLook::Push, w - 108, 380, 100, 36);
  searching_ = MakeCircularProgress(hwnd_, kIdLocalSearching, (w - 28) / 2, 430, 28);
  ApplyFont(hwnd_);
}

void TReinstallStep3Local::Refresh() {
  if (!hwnd_) return;
  // Built in the presenter's order, since a click hands the row number straight to SelectFile.
  std::vector<ListRow> rows;
  for (const auto& f : p_.FileRows()) {
    ListRow row;
    row.caption = f.caption;
    row.lines = {f.folderLine};
    row.icon = f.icon;
    row.selected = f.selected;
    rows.push_back(row);
  }
  list_.SetRows(rows);
  PutText(search_, p_.SearchCaption());
  PutVisible(searching_, p_.Searching());
  PutText(online_, p_.LocalOnlineCaption());
  PutEnabled(online_, p_.LocalOnlineEnabled());
  // While the user is in the field its text is left alone. A cleared field, for example, is not
  // passed on, and a refresh would put the old number back in the middle of typing.
  if (GetFocus() != depth_) {
    // Setting the text makes the edit control send EN_CHANGE at once; the flag lets OnCommand tell
    // this from typing.
    filling_ = true;
    PutText(depth_, std::to_string(p_.SearchDepth()));
    filling_ = false;
  }
  PutCheck(transfer_, p_.TransferFirstChecked());
  PutCheck(backup_, p_.BackupFirstChecked());
}

void TReinstallStep3Local::OpenFile() {
  // The filter's parts are separated by "|" in the text and by NULs for the dialog.
  std::wstring filter = win32::Widen(kTextImageFilter);
  for (auto& c : filter)
    if (c == L'|') c = L'\0';
  // The dialog expects two NULs at the end of the filter: this is one, the string's own terminator
  // the other. "A|*.x" thus becomes A, NUL, *.x, NUL, NUL.
  filter.push_back(L'\0');
  const std::wstring initial = win32::Widen(engine_.ImageDownloadDir());
  // Must start with a NUL, as the dialog reads this buffer as the initial file name before writing
  // the result to it.
  wchar_t file[MAX_PATH] = {};
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  // The owner has to be the top-level window, not this child page, so that the whole window is
  // blocked while the dialog is open.
  ofn.hwndOwner = GetAncestor(hwnd_, GA_ROOT);
  ofn.lpstrFilter = filter.c_str();
  ofn.lpstrFile = file;
  ofn.nMaxFile = MAX_PATH;
  ofn.lpstrInitialDir = initial.c_str();
  ofn.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_NOCHANGEDIR;
  // Cancelling and errors, such as a path too long for the buffer, both return FALSE and add
  // nothing.
  if (GetOpenFileNameW(&ofn)) p_.AddFile(win32::Narrow(file));
}

void TReinstallStep3Local::Next() {
  // The presenter receives a chooser to call when it needs one image picked from several; it gets
  // back a position in that list, or -1. The form only refers to the images, so it must not
  // outlive the call.
  p_.NextLocal([this](const std::vector<ImageChoice>& images) {
    TWimImageForm form(images);
    return form.Execute(hwnd_);
  });
}

void TReinstallStep3Local::OnCommand(int id, int code, HWND) {
  // Handled before the BN_CLICKED test, which would drop the edit field's EN_CHANGE.
  if (id == kIdLocalDepth) {
    if (code != EN_CHANGE || filling_) return;
    const int depth = std::atoi(WindowTextUtf8(depth_).c_str());
    // An empty field or 0 converts to 0 and leaves the last valid depth in force.
    if (depth > 0) p_.SetSearchDepth(depth);
    return;
  }
  if (code != BN_CLICKED) return;
  switch (id) {
    case kIdLocalNext:
      Next();
      break;
    case kIdLocalOnline:
      // One button with two jobs: the presenter supplies both its caption and this decision, so
      // what it says and what it does come from one source.
      if (p_.LocalOnlineOpensFile()) OpenFile();
      else p_.ToggleMode();
      break;
    case kIdLocalSearch:
      p_.SearchClicked();
      break;
    case kIdLocalTransfer:
      p_.SetTransferFirst(IsChecked(transfer_));
      break;
    case kIdLocalBackup:
      p_.SetBackupFirst(IsChecked(backup_));
      break;
    default:
      return;
  }
  Refresh();
}

// ---------------------------------------------------------------- progress

void TReinstallStep5::Create(HWND parent, int y, int w, int h) {
  // Kept for Refresh, which works out the row positions and widths anew each time.
  width_ = w;
  CreatePage(parent, 0, y, w, h);
  for (int i = 0; i < 3; ++i) {
    RowControls& r = rows_[i];
    r.name = MakeLabel(hwnd_, kIdWizardRowName + i, "", 58, 0, w - 66, kLineHeight, SS_LEFTNOWORDWRAP | SS_NOPREFIX);
    r.bar = MakeProgressBar(hwnd_, kIdWizardRowBar + i, 58, 0, w - 66, 14);
    r.status = MakeLabel(hwnd_, kIdWizardRowStatus + i, "", 58, 0, w - 170, kLineHeight, SS_LEFTNOWORDWRAP | SS_NOPREFIX);
    r.time = MakeLabel(hwnd_, kIdWizardRowTime + i, "", w - 108, 0, 100, kLineHeight, SS_RIGHT);
    r.line = MakeLabel(hwnd_, kIdWizardRowLine + i, "", 8, 0, w - 16, 2, SS_ETCHEDHORZ);
    // Hidden at top 0 until Refresh finds the row visible and places it.
    for (HWND c : {r.name, r.bar, r.status, r.time, r.line}) ShowWindow(c, SW_HIDE);
  }
  status_ = MakeLabel(hwnd_, kIdWizardStatus, "", 12, kRowTop, w - 24, 2 * kLineHeight, SS_LEFT | SS_NOPREFIX);
  install_ = MakeImageButton(hwnd_, kIdWizardInstall, kTextInstallNow, ButtonLook::Push, w / 2 - 130, 400, 120, 40);
  reselect_ = MakeImageButton(hwnd_, kIdWizardReselect, kTextReselect, ButtonLook::Push, w / 2 + 10, 400, 120, 40);
  ApplyFont(hwnd_);
}

void TReinstallStep5::Refresh() {
  if (!hwnd_) return;
  // The shown rows stack in their order, each with its line under it.
  int top = kRowTop;
  bool moved = false;
  for (int i = 0; i < 3; ++i) {
    const ProgressRow& row = p_.Row(static_cast<WizardRow>(i));
    RowControls& r = rows_[i];
    for (HWND c : {r.name, r.bar, r.status, r.time, r.line}) PutVisible(c, row.visible);
    if (!row.visible) continue;
    RECT before{};
    GetWindowRect(r.name, &before);
    Place(r.name, 58, top + 4, width_ - 66, kLineHeight);
    RECT after{};
    GetWindowRect(r.name, &after);
    // The name label stands for the whole row, since the other controls and the icon are placed
    // from the same top. A row shown for the first time also counts, as it leaves its provisional
    // top.
    moved = moved || before.top != after.top;
    Place(r.bar, 58, top + 26, width_ - 66, 14);
    Place(r.status, 58, top + 46, width_ - 170, kLineHeight);
    Place(r.time, width_ - 108, top + 46, 100, kLineHeight);
    Place(r.line, 8, top + kRowHeight - 4, width_ - 16, 2);
    PutText(r.name, row.name);
    PutProgress(r.bar, row.percent);
    PutText(r.status, row.status);
    PutText(r.time, row.timeText);
    top += kRowHeight;
  }
  // The icons are drawn by the page beside the rows.
  if (moved) InvalidateRect(hwnd_, nullptr, TRUE);
  Place(status_, 12, top + 8, width_ - 24, 2 * kLineHeight);
  PutText(status_, p_.Status());
  PutEnabled(install_, p_.InstallEnabled());
  PutVisible(reselect_, p_.ReselectVisible());
  PutEnabled(reselect_, p_.ReselectEnabled());
  // Alone, "立即安装" stands in the middle.
  Place(install_, p_.ReselectVisible() ? width_ / 2 - 130 : (width_ - 120) / 2, 400, 120, 40);
}

void TReinstallStep5::OnPaint(HDC dc, const RECT& rc) {
  // The background comes first, or it would cover the icons.
  TContainerForm::OnPaint(dc, rc);
  // Must stack exactly as Refresh does, with the same start, the same skipping of hidden rows and
  // the same step, or icons and texts drift apart.
  int top = kRowTop;
  for (int i = 0; i < 3; ++i) {
    if (!p_.Row(static_cast<WizardRow>(i)).visible) continue;
    // An icon that is not found is left out, but its row still takes its height.
    if (TSkinImage* icon = TBaseSkin::Icon(kRowIcons[i])) icon->Draw(dc, 14, top + 12, 32, 32);
    top += kRowHeight;
  }
}

void TReinstallStep5::Reselect() {
  // The rows passed in are not needed: the form reads them from the presenter itself, so it also
  // sees groups opened while it is up. The result is a key, empty when cancelled.
  p_.Reselect([this](const std::vector<OnlineRow>&) {
    TReselectForm form(p_);
    return form.Execute(hwnd_);
  });
}

void TReinstallStep5::OnCommand(int id, int code, HWND) {
  if (code != BN_CLICKED) return;
  switch (id) {
    case kIdWizardInstall:
      p_.InstallNow();
      break;
    case kIdWizardReselect:
      Reselect();
      break;
    default:
      return;
  }
  Refresh();
}

// ---------------------------------------------------------------- image chooser

int TWimImageForm::Execute(HWND owner) {
  // Reset so that a second run cannot return the choice of the first.
  chosen_ = -1;
  return Run(owner, L"TWimImageForm", kTextWimChooserCaption, 420, 236) ? chosen_ : -1;
}

void TWimImageForm::Build() {
  // The columns add up to 196 + 84 + 112 = 392, just inside the list's width of 396.
  list_ = MakeReportList(hwnd_, kIdImageChoices, 12, 12, 396, 172,
                         {{kImageColumns[0], 196}, {kImageColumns[1], 84}, {kImageColumns[2], 112}});
  std::vector<std::vector<std::string>> rows;
  // Rows keep the order of images_, so the selected row is the position returned; the image's own
  // index serves only as text for a missing name.
  for (const ImageChoice& image : images_)
    // An image without a name is shown by its number.
    rows.push_back({image.name.empty() ? std::to_string(image.index) : image.name,
                    FormatByteSize(static_cast<int64_t>(image.bytes)), image.time});
  SetReportRows(list_, rows);
  AddOkCancel(408, 196);
  ApplyFont(hwnd_);
  SetFocus(list_);
}

bool TWimImageForm::Accept() {
  // Starting from -1 searches from the first item; the result is -1 when nothing is selected.
  const int selected = static_cast<int>(SendMessageW(list_, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
  if (selected < 0) {
    Refuse(kTextChooseImage, list_, false);
    return false;
  }
  chosen_ = selected;
  return true;
}

LRESULT TWimImageForm::HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_NOTIFY) {
    // A double click on an image chooses it.
    const auto* header = reinterpret_cast<NMHDR*>(lParam);
    // iItem is -1 for a double click beside the items, which is ignored. The OK command is posted,
    // not handled here, so the list can finish with the click before the dialog acts on it.
    if (header->hwndFrom == list_ && header->code == NM_DBLCLK &&
        reinterpret_cast<const NMITEMACTIVATE*>(lParam)->iItem >= 0)
      PostMessageW(hwnd_, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    return 0;
  }
  return TBackupDialog::HandleMessage(msg, wParam, lParam);
}

// ---------------------------------------------------------------- "重选系统"

std::string TReselectForm::Execute(HWND owner) {
  // An earlier choice must not survive into a new run, where it would be marked and could be
  // accepted without a click.
  chosen_.clear();
  return Run(owner, L"TReselectForm", kTextReselect, 360, 420) ? chosen_ : std::string();
}

void TReselectForm::Build() {
  list_.Create(hwnd_, kIdReselectList, 12, 12, 336, 356, kIdReselectRow, kIdReselectRow + 1000);
  list_.rowClicked = [this](size_t row) {
    const auto& rows = p_.OnlineRows();
    if (row >= rows.size()) return;
    if (rows[row].group) {
      // Posted for the same reason as on the online page: the list is rebuilt only after the click
      // has ended.
      PostMessageW(hwnd_, kToggleGroupMessage, row, 0);
      return;
    }
    // The key is kept instead of the row number, because opening or closing a group above shifts
    // the numbers.
    chosen_ = rows[row].key;
    Fill();
  };
  AddOkCancel(348, 380);
  ApplyFont(hwnd_);
  Fill();
}

// Run at build time, after a choice and after a group toggle, so the mark always comes from
// chosen_.
void TReselectForm::Fill() { list_.SetRows(OnlineListRows(p_.OnlineRows(), false, chosen_)); }

bool TReselectForm::Accept() {
  if (chosen_.empty()) {
    Refuse(kTextChooseImageFile, list_.Handle(), false);
    return false;
  }
  return true;
}

LRESULT TReselectForm::HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == kToggleGroupMessage) {
    // This changes the presenter's own rows, which the online page shows as well.
    p_.ToggleGroup(static_cast<size_t>(wParam));
    Fill();
    return 0;
  }
  return TBackupDialog::HandleMessage(msg, wParam, lParam);
}

// ---------------------------------------------------------------- host

TReinstallMainForm::TReinstallMainForm(TReinstallPresenter& presenter, IReinstallEngine& engine)
    : p_(presenter), prep_(presenter), online_(presenter), local_(presenter, engine), progress_(presenter) {}

// Both callbacks capture this host, so they are cleared before it goes; a later notification would
// otherwise call into a destroyed object. The presenter must outlive the host.
TReinstallMainForm::~TReinstallMainForm() {
  p_.changed = nullptr;
  p_.beforeMessage = nullptr;
}

void TReinstallMainForm::Create(HWND parent, int w, int h) {
  CreatePage(parent, 0, 0, w, h);
  back_ = MakeImageButton(hwnd_, kIdWizardBack, kTextBackToMenu, ButtonLook::Link, 8, 12, 80, 22);
  HWND caption = MakeLabel(hwnd_, kIdWizardCaption, kTextReinstallCaption, 90, 12, w - 180, 22, SS_CENTER);
  prep_.Create(hwnd_, kNavHeight, w, h - kNavHeight);
  online_.Create(hwnd_, kNavHeight, w, h - kNavHeight);
  local_.Create(hwnd_, kNavHeight, w, h - kNavHeight);
  progress_.Create(hwnd_, kNavHeight, w, h - kNavHeight);
  ApplyFont(hwnd_);
  // Set after ApplyFont so that the caption ends up with its own font.
  SendMessageW(caption, WM_SETFONT, reinterpret_cast<WPARAM>(CaptionFont()), FALSE);
  // Connected only once all four pages exist, as a notification refreshes them straight away.
  p_.changed = [this] { Refresh(); };
  p_.beforeMessage = [this] { Refresh(); };
  Refresh();
}

void TReinstallMainForm::Refresh() {
  // A change the refresh itself causes is shown by the rest of this refresh.
  if (!hwnd_ || refreshing_) return;
  // Set for the whole refresh, as calls below may make the presenter notify again and re-enter
  // here.
  refreshing_ = true;
  const WizardPage page = p_.Page();
  const bool switched = page != shown_;
  if (switched) {
    prep_.Show(page == WizardPage::Prep);
    online_.Show(page == WizardPage::Online);
    local_.Show(page == WizardPage::Local);
    progress_.Show(page == WizardPage::Progress);
    shown_ = page;
    // Comes before the page's Refresh below, so whatever it changes in the presenter is copied in
    // this same pass.
    if (page == WizardPage::Local) p_.LocalShown();
  }
  switch (page) {
    case WizardPage::Prep: prep_.Refresh(); break;
    case WizardPage::Online:
      // Scrolling to the selected image happens only on arrival; later refreshes do not jump back
      // to it while the user browses.
      if (switched) online_.Shown();
      else online_.Refresh();
      break;
    case WizardPage::Local: local_.Refresh(); break;
    case WizardPage::Progress: progress_.Refresh(); break;
    case WizardPage::None: break;
  }
  // Back is always enabled outside the progress page; there the presenter decides.
  PutEnabled(back_, page != WizardPage::Progress || p_.BackEnabled());
  // Every path has to reach this line: an early return above it would leave the flag set and block
  // all later refreshes.
  refreshing_ = false;
}

void TReinstallMainForm::OnCommand(int id, int code, HWND) {
  if (code != BN_CLICKED || id != kIdWizardBack) return;
  // True means that the wizard itself is left, so the owner is told, if it set a callback, and
  // nothing is refreshed. False means the wizard stays open, and its current page is shown.
  if (p_.Back()) {
    if (leave) leave();
    return;
  }
  Refresh();
}

}  // namespace vbx::ui
