/*
 * Shows the software page: a list of rows, a busy circle or a no-network picture, depending on the
 * presenter's state. Clicks, finished loads and download events are passed to the presenter p_,
 * and then Sync copies its whole state to the windows. Sync is the one place that decides what is
 * visible, so a handler that changes the state must end in it. ListRowsOf translates the state
 * into list rows, and TRowList works out what really changed.
 */
#include "ui/SoftwarePage.h"

namespace vbx::ui {

namespace {

constexpr COLORREF kPictureGrey = RGB(0xA8, 0xB4, 0xC0);
constexpr COLORREF kPictureRed = RGB(0xD0, 0x40, 0x40);

std::vector<ListRow> ListRowsOf(const SoftPageState& state) {
  std::vector<ListRow> out;
  for (const SoftRow& r : state.rows) {
    ListRow row;
    row.caption = r.caption;
    // A failure text takes the place of the time text, but it too is shown only while timeVisible
    // is set.
    const std::string timeLine = r.failure.empty() ? r.timeText : r.failure;
    row.lines = {r.sizeText, r.timeVisible ? timeLine : std::string(), r.expanded ? r.info : std::string()};
    row.picture = r.item ? r.item->Icon() : std::string();
    row.button = r.button;
    row.buttonEnabled = r.buttonEnabled;
    row.selected = r.expanded;
    // Set for all rows so that each has its bar window from the start. Progress then only shows or
    // hides it, and a starting download does not force the list to be rebuilt.
    row.bar = true;
    row.progress = r.barVisible ? r.percent : -1;
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

void TSoftwareForm::Create(HWND parent, int w, int h) {
  width_ = w;
  height_ = h;
  CreatePage(parent, 0, 0, w, h);
  Show(true);  // the container it fills is shown and hidden by the main window
  list_.Create(hwnd_, kIdSoftList, 8, 8, w - 16, h - 16, kIdSoftRow, kIdSoftRowButton);
  ShowWindow(list_.Handle(), SW_HIDE);
  // A row opens in place (its windows stay); the button's click is handled
  // by the presenter, which may ask first.
  list_.rowClicked = [this](size_t row) {
    p_.ClickRow(row);
    Sync();
  };
  list_.buttonClicked = [this](size_t row) {
    p_.ClickButton(row);
    Sync();
  };
  p_.changed = [this] { Sync(); };
  busy_ = MakeCircularProgress(hwnd_, kIdSoftBusy, (w - 48) / 2, h / 2 - 60, 48);
  ShowWindow(busy_, SW_HIDE);
  // Placed to fit OnPaint: circle centre, plus its radius of 40, plus a gap of 20. In a page 400
  // high the circle ends at 180 and the text starts at 200.
  failed_ = MakeLabel(hwnd_, 0, online::kTextCatalogueFailed, 0, h / 2 - 60 + 40 + 20, w, 22, SS_CENTER | SS_NOPREFIX);
  ShowWindow(failed_, SW_HIDE);
  ApplyFont(hwnd_);
}

void TSoftwareForm::Open() {
  p_.Show();
  Sync();
}

void TSoftwareForm::ListDone() {
  p_.ListDone();
  Sync();
}

// Nothing to pass on: ListRowsOf reads the icons afresh. A row's first picture changes its shape,
// so the list is then rebuilt.
void TSoftwareForm::IconDone() { Sync(); }

void TSoftwareForm::DownloadProgress(const online::DownloadView& view) {
  p_.DownloadProgress(view);
  Sync();
}

void TSoftwareForm::DownloadFinished(const online::DownloadView& view) {
  p_.DownloadFinished(view);
  Sync();
}

void TSoftwareForm::DownloadFailed(const online::DownloadView& view) {
  p_.DownloadFailed(view);
  Sync();
}

void TSoftwareForm::Sync() {
  // Events may arrive before Create has run; the state is then kept by the presenter and shown by
  // a later Sync.
  if (!hwnd_) return;
  const SoftPageState& s = p_.State();
  PutVisible(busy_, s.loading);
  // Read before SetRows, since turning WM_SETREDRAW on again can by default make a hidden window
  // visible. The list is filled before it is shown, so old rows do not flash up.
  const bool wasShown = IsWindowVisible(list_.Handle()) != 0;
  if (s.listShown) list_.SetRows(ListRowsOf(s));
  PutVisible(list_.Handle(), s.listShown);
  PutVisible(failed_, s.noNetwork);
  if (wasShown != s.listShown || s.noNetwork) InvalidateRect(hwnd_, nullptr, TRUE);
}

void TSoftwareForm::OnPaint(HDC dc, const RECT& rc) {
  TContainerForm::OnPaint(dc, rc);
  if (!p_.State().noNetwork) return;
  // The no-network picture: a grey globe crossed out, the failure text under it.
  const int cx = width_ / 2, cy = height_ / 2 - 60, r = 40;
  HPEN grey = CreatePen(PS_SOLID, 4, kPictureGrey);
  HGDIOBJ oldPen = SelectObject(dc, grey);
  // The hollow brush leaves only outlines, so the narrow ellipse and the cross lines show inside
  // the circle.
  HGDIOBJ oldBrush = SelectObject(dc, GetStockObject(NULL_BRUSH));
  Ellipse(dc, cx - r, cy - r, cx + r, cy + r);
  Ellipse(dc, cx - r / 2, cy - r, cx + r / 2, cy + r);
  MoveToEx(dc, cx - r, cy, nullptr);
  LineTo(dc, cx + r, cy);
  MoveToEx(dc, cx, cy - r, nullptr);
  LineTo(dc, cx, cy + r);
  HPEN red = CreatePen(PS_SOLID, 6, kPictureRed);
  // Takes the grey pen out of the DC. With the old pen selected again below, neither pen is in use
  // when it is deleted.
  SelectObject(dc, red);
  MoveToEx(dc, cx - r - 6, cy + r + 6, nullptr);
  LineTo(dc, cx + r + 6, cy - r - 6);
  SelectObject(dc, oldPen);
  SelectObject(dc, oldBrush);
  DeleteObject(grey);
  DeleteObject(red);
}

}  // namespace vbx::ui
