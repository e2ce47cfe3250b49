/*
 * Keeps one child window per row and scrolls by moving those windows, so a row can take focus and
 * clicks by itself. SetRows compares the new rows with the old ones: rows of equal shape are
 * updated in place, a different set goes through Rebuild. Measure turns row heights into tops_ and
 * content_, on which placing and scrolling rest, so it must run again when a height changes and
 * before windows are placed. rows_, windows_ and tops_ run in parallel by index. A click goes from
 * RowProc as WM_COMMAND to the list, where OnCommand turns the identifier back into an index for
 * the callbacks.
 */
#include "ui/RowList.h"

#include <windowsx.h>
#include <objidl.h>
#include <gdiplus.h>

#include <algorithm>

#include "platform/win32/Win32Text.h"
#include "ui/Skin.h"

namespace vbx::ui {

namespace {

constexpr COLORREF kWhite = RGB(0xFF, 0xFF, 0xFF);
constexpr COLORREF kSelected = RGB(0xDD, 0xEB, 0xFA);
constexpr COLORREF kGroup = RGB(0xEE, 0xF3, 0xF8);
constexpr COLORREF kSeparator = RGB(0xDD, 0xE3, 0xEB);
constexpr COLORREF kCaptionText = RGB(0x10, 0x3A, 0x6E);
constexpr COLORREF kLineText = RGB(0x80, 0x88, 0x90);
constexpr int kLineStep = 18, kPad = 7, kIcon = 32, kButtonW = 86, kButtonH = 28, kWheelStep = 40;
constexpr int kBarH = 12;

const wchar_t kRowClass[] = L"VbxListRow";

// What a row window keeps: its row and the brush of its background.
struct RowData {
  ListRow row;
  // Borrowed from BrushFor, which shares its brushes between rows; freeing a RowData must not
  // delete it.
  HBRUSH brush = nullptr;
};

// The three brushes are made on the first call and kept for the life of the process. Selection
// wins over group, so a selected group row gets the selected colour.
HBRUSH BrushFor(const ListRow& row) {
  static HBRUSH white = CreateSolidBrush(kWhite), selected = CreateSolidBrush(kSelected),
                group = CreateSolidBrush(kGroup);
  return row.selected ? selected : row.group ? group : white;
}

// Height, bar position and painting all count lines through this function, so an empty text takes
// no space in any of them.
std::vector<std::string> ShownLines(const ListRow& row) {
  std::vector<std::string> lines;
  for (const auto& line : row.lines)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// Any progress outside 0-100, such as the default -1, hides the bar and gives its strip of height
// back.
bool BarShown(const ListRow& row) { return row.bar && row.progress >= 0 && row.progress <= 100; }

// The caption alone needs 7 + 18 + 7 = 32 pixels, and each shown line or visible bar adds 18. Icon
// and button set a floor: an item with only a caption and an icon gets 32 + 14 = 46, while one
// with two lines, a bar and a picture gets 86 from its text. The result depends on the row's data
// alone, so Measure, Relayout and ScrollTo agree without storing heights.
int RowHeight(const ListRow& row) {
  int text = kPad + kLineStep + static_cast<int>(ShownLines(row).size()) * kLineStep + kPad;
  if (BarShown(row)) text += kLineStep;
  int least = row.group ? 32 : 36;
  if (!row.icon.empty() || !row.picture.empty()) least = std::max(least, kIcon + 2 * kPad);
  if (!row.button.empty()) least = std::max(least, kButtonH + 2 * kPad);
  return std::max(text, least);
}

// Rows of the same shape have the same windows: only texts, states and
// heights differ.
bool SameShape(const ListRow& a, const ListRow& b) {
  return a.group == b.group && a.icon == b.icon && a.picture.empty() == b.picture.empty() &&
         a.button.empty() == b.button.empty() && a.bar == b.bar;
}

// Draws picture bytes into the square through GDI+; nothing when they hold no picture.
void DrawPicture(HDC dc, const std::string& bytes, int x, int y, int size) {
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
  if (!block) return;
  memcpy(GlobalLock(block), bytes.data(), bytes.size());
  GlobalUnlock(block);
  IStream* stream = nullptr;
  // TRUE hands the block to the stream, which frees it on its last release. Only when no stream
  // was made does the block have to be freed here.
  if (CreateStreamOnHGlobal(block, TRUE, &stream) != S_OK) {
    GlobalFree(block);
    return;
  }
  Gdiplus::GpBitmap* bitmap = nullptr;
  if (Gdiplus::DllExports::GdipCreateBitmapFromStream(stream, &bitmap) == Gdiplus::Ok) {
    Gdiplus::GpGraphics* g = nullptr;
    if (Gdiplus::DllExports::GdipCreateFromHDC(dc, &g) == Gdiplus::Ok) {
      Gdiplus::DllExports::GdipSetInterpolationMode(g, Gdiplus::InterpolationModeHighQualityBicubic);
      Gdiplus::DllExports::GdipDrawImageRectI(g, bitmap, x, y, size, size);
      Gdiplus::DllExports::GdipDeleteGraphics(g);
    }
    // The bitmap may still read from the stream, so it is disposed of before the stream is
    // released.
    Gdiplus::DllExports::GdipDisposeImage(bitmap);
  }
  stream->Release();
}

// Where a row's bar stands.
RECT BarRect(const ListRow& row, int left, int right) {
  const int top = kPad + kLineStep + static_cast<int>(ShownLines(row).size()) * kLineStep + (kLineStep - kBarH) / 2;
  return RECT{left, top, right, top + kBarH};
}

// Must match the x that PaintRow reaches before the caption: 10 + 18 = 28, or 70 with an icon or
// picture. Otherwise the bar no longer lines up with the text.
int TextLeft(const ListRow& row) {
  return 28 + (!row.icon.empty() || !row.picture.empty() ? kIcon + 10 : 0);
}

// Sends the same notification a real button would, synchronously. The row window may be gone when
// this returns, so callers must not touch it or its data afterwards.
void Click(HWND row) {
  SendMessageW(GetParent(row), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(row), BN_CLICKED), reinterpret_cast<LPARAM>(row));
}

void PaintRow(HWND hwnd, HDC dc, const RECT& rc, const RowData& data) {
  const ListRow& row = data.row;
  FillRect(dc, &rc, data.brush);
  HPEN pen = CreatePen(PS_SOLID, 1, kSeparator);
  HGDIOBJ oldPen = SelectObject(dc, pen);
  MoveToEx(dc, 0, rc.bottom - 1, nullptr);
  LineTo(dc, rc.right, rc.bottom - 1);
  SelectObject(dc, oldPen);
  DeleteObject(pen);
  SetBkMode(dc, TRANSPARENT);
  int x = 10;
  if (row.group) {
    // The arrow: right while closed, down while open.
    HBRUSH arrow = CreateSolidBrush(RGB(0x4A, 0x6A, 0x8A));
    HGDIOBJ oldBrush = SelectObject(dc, arrow);
    HGDIOBJ noPen = SelectObject(dc, GetStockObject(NULL_PEN));
    const int cy = kPad + kLineStep / 2;
    POINT open[3] = {{x, cy - 3}, {x + 10, cy - 3}, {x + 5, cy + 3}};
    POINT closed[3] = {{x + 2, cy - 5}, {x + 8, cy}, {x + 2, cy + 5}};
    Polygon(dc, row.expanded ? open : closed, 3);
    SelectObject(dc, noPen);
    SelectObject(dc, oldBrush);
    DeleteObject(arrow);
    x += 18;
  } else {
    x += 18;  // items stand under their group's caption
  }
  if (!row.icon.empty()) {
    if (TSkinImage* icon = TBaseSkin::Icon(row.icon))
      icon->Draw(dc, x, (rc.bottom - kIcon) / 2, kIcon, kIcon);
    // The space is taken even when no skin icon of that name exists, which keeps the caption in
    // line with TextLeft.
    x += kIcon + 10;
  } else if (!row.picture.empty()) {
    DrawPicture(dc, row.picture, x, std::min<int>(kPad + 2, (rc.bottom - kIcon) / 2), kIcon);
    x += kIcon + 10;
  }
  // The button is 86 wide and stands 8 from the right edge, so 102 pixels are kept free: the
  // button and a gap of 8 on both sides. PlaceBar uses the same limit.
  const int right = rc.right - (row.button.empty() ? 8 : kButtonW + 16);
  // The caption in the form's font (a bold face loses the Chinese glyphs
  // of the linked font on some systems), set apart by its colour.
  SelectObject(dc, FormFont());
  SetTextColor(dc, kCaptionText);
  const UINT format = DT_LEFT | DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX;
  RECT tr{x, kPad, right, kPad + kLineStep};
  // The caption is read from the window text, not from the RowData, so SetRows has to set that
  // text when a caption changes.
  const std::wstring caption = WindowText(hwnd);
  DrawTextW(dc, caption.c_str(), -1, &tr, format);
  SetTextColor(dc, kLineText);
  for (const auto& line : ShownLines(row)) {
    OffsetRect(&tr, 0, kLineStep);
    DrawTextW(dc, win32::Widen(line).c_str(), -1, &tr, format);
  }
  if (GetFocus() == hwnd) {
    RECT fr = rc;
    InflateRect(&fr, -2, -2);
    DrawFocusRect(dc, &fr);
  }
}

LRESULT CALLBACK RowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* data = reinterpret_cast<RowData*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (msg) {
    case WM_NCCREATE:
      // Stores the RowData passed by Rebuild, which the window owns from here on. Messages that
      // come earlier find a null pointer, hence the checks on data. The break matters:
      // DefWindowProcW sets the window text that PaintRow reads as the caption.
      SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams));
      break;
    case WM_NCDESTROY:
      // The last message a window gets, so nothing can ask for the data after this. The pointer is
      // cleared all the same, because DefWindowProcW still runs below.
      delete data;
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      break;
    case WM_ERASEBKGND:
      // PaintRow fills the whole row itself; erasing first would only add flicker.
      return 1;
    case WM_PAINT:
      PaintOffScreen(hwnd, [&](HDC mem, const RECT& rc) {
        if (data) PaintRow(hwnd, mem, rc, *data);
      });
      return 0;
    case WM_CTLCOLORBTN:
      // The row's button paints its corners in the row's colour.
      return reinterpret_cast<LRESULT>(data ? data->brush : GetSysColorBrush(COLOR_WINDOW));
    case WM_COMMAND:
      // The row's button: the list hears it as its own control.
      return SendMessageW(GetParent(hwnd), WM_COMMAND, wParam, lParam);
    case WM_LBUTTONDOWN:
      SetFocus(hwnd);
      return 0;
    case WM_LBUTTONUP: {
      RECT rc;
      GetClientRect(hwnd, &rc);
      POINT pt{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      // The last thing done here: the click may replace the rows.
      if (PtInRect(&rc, pt)) Click(hwnd);
      return 0;
    }
    case WM_GETDLGCODE:
      // Asks the dialog manager to leave the arrow keys to the row instead of moving the focus
      // with them.
      return DLGC_BUTTON | DLGC_WANTARROWS;
    case WM_KEYDOWN:
      if (wParam == VK_RETURN || wParam == VK_SPACE) {
        Click(hwnd);
        return 0;
      }
      break;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      // PaintRow draws the focus rectangle from GetFocus, so both gaining and losing the focus
      // need a repaint.
      InvalidateRect(hwnd, nullptr, FALSE);
      break;
    case WM_MOUSEWHEEL:
      // The wheel goes to the focused window, often a row, but the scroll position belongs to the
      // list.
      return SendMessageW(GetParent(hwnd), msg, wParam, lParam);
    case BM_CLICK:
      Click(hwnd);
      return 0;
    case BM_GETCHECK:
      // Lets a caller ask for the selected state as it would ask a check box.
      return data && data->row.selected ? BST_CHECKED : BST_UNCHECKED;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

}  // namespace

// Both window classes are registered before the list window is created, as the rows made later by
// Rebuild need theirs too. The two bases must leave room for one identifier per row, since
// OnCommand tells rows from buttons by range.
void TRowList::Create(HWND parent, int id, int x, int y, int w, int h, int rowBase, int buttonBase) {
  RegisterControlClass(kRowClass, RowProc);
  Register(L"VbxRowList", false, nullptr);
  rowBase_ = rowBase;
  buttonBase_ = buttonBase;
  CreateIn(L"VbxRowList", L"", WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_BORDER | WS_CLIPCHILDREN | WS_TABSTOP,
           WS_EX_CONTROLPARENT, x, y, w, h, parent);
  // The identifier is set afterwards because CreateIn is given none.
  SetWindowLongPtrW(hwnd_, GWLP_ID, id);
  SetScrollBar();
}

int TRowList::ClientHeight() const {
  RECT rc{};
  GetClientRect(hwnd_, &rc);
  return rc.bottom;
}

void TRowList::SetRows(const std::vector<ListRow>& rows) {
  if (!hwnd_) return;
  // Both lists must have the same length and the same shape at each index. One differing row is
  // enough to rebuild them all.
  bool same = rows.size() == rows_.size();
  for (size_t i = 0; same && i < rows.size(); ++i) same = SameShape(rows[i], rows_[i]);
  if (!same) {
    rows_ = rows;
    Rebuild();
    return;
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    // The comparison covers all fields of the row, so an unchanged row causes no window calls and
    // no repaint.
    if (rows[i] == rows_[i]) continue;
    rows_[i] = rows[i];
    HWND row = windows_[i];
    auto* data = reinterpret_cast<RowData*>(GetWindowLongPtrW(row, GWLP_USERDATA));
    // The window paints from its own copy of the row, so this copy, the brush and rows_ have to
    // change together.
    data->row = rows[i];
    data->brush = BrushFor(rows[i]);
    if (WindowTextUtf8(row) != rows[i].caption) SetText(row, rows[i].caption);
    if (HWND button = GetDlgItem(row, buttonBase_ + static_cast<int>(i))) {
      if (WindowTextUtf8(button) != rows[i].button) SetText(button, rows[i].button);
      if ((IsWindowEnabled(button) != 0) != rows[i].buttonEnabled) EnableWindow(button, rows[i].buttonEnabled);
      InvalidateRect(button, nullptr, FALSE);
    }
    PlaceBar(row, rows[i], static_cast<int>(i));
    InvalidateRect(row, nullptr, FALSE);
  }
  // Lines that came or went change heights: the rows move, none is rebuilt.
  for (size_t i = 0; i < rows_.size(); ++i) {
    // The height a row was laid out with is the distance to the next top, or to content_ for the
    // last row. If a row stood at 46 with the next at 114, it had 68; a bar that now appears makes
    // it 86 and calls for a Relayout. One mismatch is enough, as Relayout places them all.
    if (i >= tops_.size() || (i + 1 < tops_.size() ? tops_[i + 1] : content_) - tops_[i] != RowHeight(rows_[i])) {
      Relayout();
      break;
    }
  }
}

// Rows made without a bar have no such window and are left alone. Only the row's width is read
// here, so it also works before the row has been given its new height.
void TRowList::PlaceBar(HWND row, const ListRow& data, int index) {
  HWND bar = GetDlgItem(row, barBase() + index);
  if (!bar) return;
  RECT rc{};
  GetClientRect(row, &rc);
  const RECT r = BarRect(data, TextLeft(data), rc.right - (data.button.empty() ? 8 : kButtonW + 16));
  SetWindowPos(bar, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
  if (BarShown(data)) PutProgress(bar, data.progress);
  PutVisible(bar, BarShown(data));
}

void TRowList::Measure() {
  tops_.clear();
  content_ = 0;
  for (const auto& row : rows_) {
    tops_.push_back(content_);
    content_ += RowHeight(row);
  }
  // Shorter content may leave the old position past the end. With 500 pixels of content in a 200
  // pixel client area the last valid position is 300.
  scroll_ = std::clamp(scroll_, 0, std::max(0, content_ - ClientHeight()));
  SetScrollBar();
}

void TRowList::Relayout() {
  Measure();
  // Painting is held back while the windows move. Turning it on again repaints nothing by itself,
  // so the RedrawWindow at the end is needed, children included.
  SendMessageW(hwnd_, WM_SETREDRAW, FALSE, 0);
  RECT rc{};
  GetClientRect(hwnd_, &rc);
  for (size_t i = 0; i < windows_.size() && i < rows_.size(); ++i) {
    const int h = RowHeight(rows_[i]);
    SetWindowPos(windows_[i], nullptr, 0, tops_[i] - scroll_, rc.right, h, SWP_NOZORDER | SWP_NOACTIVATE);
    if (HWND button = GetDlgItem(windows_[i], buttonBase_ + static_cast<int>(i)))
      SetWindowPos(button, nullptr, rc.right - kButtonW - 8, (h - kButtonH) / 2, 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    PlaceBar(windows_[i], rows_[i], static_cast<int>(i));
  }
  SendMessageW(hwnd_, WM_SETREDRAW, TRUE, 0);
  RedrawWindow(hwnd_, nullptr, nullptr, RDW_ERASE | RDW_INVALIDATE | RDW_ALLCHILDREN);
}

void TRowList::Rebuild() {
  SendMessageW(hwnd_, WM_SETREDRAW, FALSE, 0);
  // Destroying a row also destroys its button and bar, and frees its RowData in WM_NCDESTROY.
  for (HWND row : windows_) DestroyWindow(row);
  windows_.clear();
  // Comes before the loop, which needs tops_ and the clamped scroll_ to place the new windows.
  Measure();
  RECT rc{};
  GetClientRect(hwnd_, &rc);
  for (size_t i = 0; i < rows_.size(); ++i) {
    const ListRow& row = rows_[i];
    const int h = RowHeight(row);
    // The new window takes this over through its creation parameter and deletes it when it is
    // destroyed.
    auto* data = new RowData{row, BrushFor(row)};
    HWND window = CreateWindowExW(0, kRowClass, win32::Widen(row.caption).c_str(),
                                  WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 0, tops_[i] - scroll_, rc.right, h, hwnd_,
                                  reinterpret_cast<HMENU>(static_cast<INT_PTR>(rowBase_ + static_cast<int>(i))),
                                  GetModuleHandleW(nullptr), data);
    if (!row.button.empty()) {
      HWND button = MakeImageButton(window, buttonBase_ + static_cast<int>(i), row.button, ButtonLook::Push,
                                    rc.right - kButtonW - 8, (h - kButtonH) / 2, kButtonW, kButtonH);
      EnableWindow(button, row.buttonEnabled);
    }
    if (row.bar) {
      // The position and width are placeholders; PlaceBar sets the real rectangle and decides
      // whether the bar is seen.
      MakeProgressBar(window, barBase() + static_cast<int>(i), 0, 0, 10, kBarH);
      PlaceBar(window, row, static_cast<int>(i));
    }
    windows_.push_back(window);
  }
  SendMessageW(hwnd_, WM_SETREDRAW, TRUE, 0);
  RedrawWindow(hwnd_, nullptr, nullptr, RDW_ERASE | RDW_FRAME | RDW_INVALIDATE | RDW_ALLCHILDREN);
}

void TRowList::SetScrollBar() {
  // Windows lets the thumb reach nMax - nPage + 1, so the maximum is content_ - 1: 499 - 200 + 1 =
  // 300, the same limit ScrollTo clamps to. SIF_DISABLENOSCROLL greys the bar instead of hiding
  // it, so the client width stays the same when everything fits.
  SCROLLINFO si{sizeof si, SIF_ALL | SIF_DISABLENOSCROLL, 0, std::max(0, content_ - 1),
                static_cast<UINT>(ClientHeight()), scroll_, 0};
  SetScrollInfo(hwnd_, SB_VERT, &si, TRUE);
}

// Accepts any position and clamps it, so callers may overshoot. Nothing is moved or painted when
// the clamped position is the current one.
void TRowList::ScrollTo(int position) {
  position = std::clamp(position, 0, std::max(0, content_ - ClientHeight()));
  if (position == scroll_) return;
  scroll_ = position;
  SetScrollBar();
  // The rows move without painting and the list is painted once.
  SendMessageW(hwnd_, WM_SETREDRAW, FALSE, 0);
  RECT rc{};
  GetClientRect(hwnd_, &rc);
  for (size_t i = 0; i < windows_.size(); ++i)
    SetWindowPos(windows_[i], nullptr, 0, tops_[i] - scroll_, rc.right, RowHeight(rows_[i]),
                 SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOREDRAW);
  SendMessageW(hwnd_, WM_SETREDRAW, TRUE, 0);
  RedrawWindow(hwnd_, nullptr, nullptr, RDW_ERASE | RDW_INVALIDATE | RDW_ALLCHILDREN);
}

void TRowList::ScrollIntoView(size_t row) {
  if (row >= tops_.size()) return;
  const int top = tops_[row], bottom = top + RowHeight(rows_[row]), page = ClientHeight();
  // A row above the view is brought to its top edge, a row below it to the bottom edge: with a
  // page of 200, a row from 250 to 336 scrolls to 136. A row taller than the page gives bottom -
  // page > top, and the smaller value shows its start.
  if (top < scroll_) ScrollTo(top);
  else if (bottom > scroll_ + page) ScrollTo(std::min(top, bottom - page));
}

void TRowList::OnCommand(int id, int code, HWND) {
  if (code != BN_CLICKED) return;
  if (id >= rowBase_ && id < rowBase_ + static_cast<int>(rows_.size())) {
    if (rowClicked) rowClicked(static_cast<size_t>(id - rowBase_));
  } else if (id >= buttonBase_ && id < buttonBase_ + static_cast<int>(rows_.size())) {
    if (buttonClicked) buttonClicked(static_cast<size_t>(id - buttonBase_));
  }
}

// Covers the space the rows leave free; WS_CLIPCHILDREN keeps the fill off the rows themselves.
void TRowList::OnPaint(HDC dc, const RECT& rc) { FillRect(dc, &rc, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH))); }

LRESULT TRowList::HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_VSCROLL: {
      SCROLLINFO si{sizeof si, SIF_ALL, 0, 0, 0, 0, 0};
      GetScrollInfo(hwnd_, SB_VERT, &si);
      const int page = ClientHeight();
      int position = scroll_;
      switch (LOWORD(wParam)) {
        case SB_LINEUP: position -= kLineStep; break;
        case SB_LINEDOWN: position += kLineStep; break;
        case SB_PAGEUP: position -= page; break;
        case SB_PAGEDOWN: position += page; break;
        case SB_THUMBTRACK:
        // Taken from SCROLLINFO because the position packed in wParam has only 16 bits.
        case SB_THUMBPOSITION: position = si.nTrackPos; break;
        case SB_TOP: position = 0; break;
        case SB_BOTTOM: position = content_; break;
        default: return 0;
      }
      ScrollTo(position);
      return 0;
    }
    case WM_MOUSEWHEEL:
      // One notch of 120 moves 40 pixels, and turning away from the user scrolls up. Multiplying
      // before dividing keeps the smaller steps of fine wheels: 30 gives 10 pixels instead of 0.
      ScrollTo(scroll_ - GET_WHEEL_DELTA_WPARAM(wParam) * kWheelStep / WHEEL_DELTA);
      return 0;
    case WM_LBUTTONDOWN:
      SetFocus(hwnd_);
      return 0;
  }
  return TWindow::HandleMessage(msg, wParam, lParam);
}

}  // namespace vbx::ui
