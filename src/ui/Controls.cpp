#include "ui/Controls.h"

#include <functional>

#include <commctrl.h>
#include <windowsx.h>
#include <shlobj.h>

#include <cmath>
#include <set>

#include "core/AppConfig.h"
#include "platform/win32/Win32Text.h"
#include "ui/MessageBoxEx.h"
#include "ui/Skin.h"

namespace vbx::ui {

// Double buffering: the callback draws into a memory bitmap the size of the client area, and one
// BitBlt shows the finished picture. The callback must cover the whole rectangle, because the
// window procedures here answer WM_ERASEBKGND without erasing anything.
void PaintOffScreen(HWND hwnd, const std::function<void(HDC, const RECT&)>& paint) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  RECT rc;
  GetClientRect(hwnd, &rc);
  HDC mem = CreateCompatibleDC(dc);
  HBITMAP bmp = CreateCompatibleBitmap(dc, rc.right, rc.bottom);
  HGDIOBJ old = SelectObject(mem, bmp);
  paint(mem, rc);
  BitBlt(dc, 0, 0, rc.right, rc.bottom, mem, 0, 0, SRCCOPY);
  // A bitmap cannot be deleted while it is selected into a device context, so the old one goes
  // back first.
  SelectObject(mem, old);
  DeleteObject(bmp);
  DeleteDC(mem);
  EndPaint(hwnd, &ps);
}

namespace {

// Converts points to pixels at the screen's resolution: 9 points at 96 dpi give -MulDiv(9, 96, 72)
// = -12, and 12 points give -16. The negative sign asks for the character height, without the
// internal leading.
HFONT MakeFont(int weight, int points = 9) {
  HDC dc = GetDC(nullptr);
  const int height = -MulDiv(points, GetDeviceCaps(dc, LOGPIXELSY), 72);
  ReleaseDC(nullptr, dc);
  return CreateFontW(height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                     CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"Tahoma");
}

// Controls carrying the VbxBold property keep the font they already have. Returning TRUE goes on
// with the enumeration.
BOOL CALLBACK SetFontProc(HWND child, LPARAM font) {
  if (!GetPropW(child, L"VbxBold")) SendMessageW(child, WM_SETFONT, static_cast<WPARAM>(font), FALSE);
  return TRUE;
}

// A control marked VbxKeepDisabled is skipped when the page is enabled but is still disabled along
// with it, so enabling a page cannot switch it on by accident.
BOOL CALLBACK EnableProc(HWND child, LPARAM enable) {
  if (!GetPropW(child, L"VbxKeepDisabled") || !enable) EnableWindow(child, enable ? TRUE : FALSE);
  InvalidateRect(child, nullptr, TRUE);
  return TRUE;
}

}  // namespace

// The flag is set before the attempt, so loading is tried once per process. The library is not
// freed, because the control classes it registers must stay available.
void EnsureCommonControls() {
  static bool done = false;
  if (done) return;
  done = true;
  if (HMODULE library = LoadLibraryW(L"comctl32.dll")) {
    using InitFn = void(WINAPI*)();
    if (auto init = reinterpret_cast<InitFn>(reinterpret_cast<void*>(GetProcAddress(library, "InitCommonControls"))))
      init();
  }
}

// Made on first use and shared by all callers for the life of the process, so a caller must not
// delete it. The same holds for the bold and caption fonts.
HFONT FormFont() {
  static HFONT font = MakeFont(FW_NORMAL);
  return font;
}

HFONT BoldFont() {
  static HFONT font = MakeFont(FW_BOLD);
  return font;
}

HFONT CaptionFont() {
  static HFONT font = MakeFont(FW_NORMAL, 12);
  return font;
}

// Reaches nested children too, but only those that exist at the time of the call, so call it after
// the controls are made.
void ApplyFont(HWND window) {
  SendMessageW(window, WM_SETFONT, reinterpret_cast<WPARAM>(FormFont()), FALSE);
  EnumChildWindows(window, SetFontProc, reinterpret_cast<LPARAM>(FormFont()));
}

void EnablePage(HWND page, bool enable) {
  EnumChildWindows(page, EnableProc, enable ? 1 : 0);
}

std::wstring WindowText(HWND window) {
  const int n = GetWindowTextLengthW(window);
  // One character more than the length, for the terminator GetWindowTextW writes; the resize below
  // cuts it off again.
  std::wstring text(static_cast<size_t>(n) + 1, L'\0');
  GetWindowTextW(window, text.data(), n + 1);
  text.resize(static_cast<size_t>(n));
  return text;
}

std::string WindowTextUtf8(HWND window) { return win32::Narrow(WindowText(window)); }
void SetText(HWND window, const std::string& utf8) { SetWindowTextW(window, win32::Widen(utf8).c_str()); }

// Leaves an unchanged control alone: setting the text again would repaint it and, in an edit
// field, put the caret back to the start.
void PutText(HWND control, const std::string& text) {
  if (WindowTextUtf8(control) == text) return;
  SetText(control, text);
  InvalidateRect(control, nullptr, TRUE);
}

void PutCheck(HWND box, bool on) {
  const WPARAM state = on ? BST_CHECKED : BST_UNCHECKED;
  if (static_cast<WPARAM>(SendMessageW(box, BM_GETCHECK, 0, 0)) != state) SendMessageW(box, BM_SETCHECK, state, 0);
}

bool IsChecked(HWND box) { return SendMessageW(box, BM_GETCHECK, 0, 0) == BST_CHECKED; }

void PutEnabled(HWND control, bool on) {
  if ((IsWindowEnabled(control) != 0) != on) EnableWindow(control, on);
}

void PutVisible(HWND control, bool on) {
  // The control's own flag: a control on a hidden page is not visible either.
  const bool shown = (GetWindowLongW(control, GWL_STYLE) & WS_VISIBLE) != 0;
  if (shown != on) ShowWindow(control, on ? SW_SHOW : SW_HIDE);
}

// ---------------------------------------------------------------- windows

TWindow::~TWindow() {
  if (hwnd_ && IsWindow(hwnd_)) {
    // Detaches the object before the window goes. DestroyWindow sends messages synchronously, and
    // with the pointer cleared Proc gives them to DefWindowProcW instead of calling into a
    // half-destroyed object.
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
  }
}

// Registers a class name once per process. The first successful call fixes the shadow and
// background for every window of that name; later calls with other values change nothing. A failed
// registration is not recorded, so the next call tries again.
void TWindow::Register(const wchar_t* className, bool shadow, HBRUSH background) {
  static std::set<std::wstring> registered;
  if (registered.count(className)) return;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = Proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = background;
  wc.lpszClassName = className;
  wc.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  BOOL dropShadow = FALSE;
  // The shadow follows the user's system setting, read at the moment of registration.
  if (shadow && SystemParametersInfoW(SPI_GETDROPSHADOW, 0, &dropShadow, 0) && dropShadow)
    wc.style |= CS_DROPSHADOW;
  if (RegisterClassExW(&wc)) registered.insert(className);
}

// The last argument carries this object to WM_NCCREATE in Proc. It must be passed as a TWindow
// pointer, since Proc casts it back from void* to exactly that type.
HWND TWindow::CreateIn(const wchar_t* className, const std::wstring& caption, DWORD style, DWORD exStyle, int x,
                       int y, int w, int h, HWND parent) {
  hwnd_ = CreateWindowExW(exStyle, className, caption.c_str(), style, x, y, w, h, parent, nullptr,
                          GetModuleHandleW(nullptr), this);
  return hwnd_;
}

LRESULT CALLBACK TWindow::Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
    auto* self = static_cast<TWindow*>(cs->lpCreateParams);
    // Set here and not only after CreateWindowExW returns, because handlers already run during
    // creation (WM_CREATE, for example) and need the handle.
    self->hwnd_ = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<TWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // No object is attached before WM_NCCREATE or after the destructor has cleared the pointer; such
  // messages get the default handling.
  if (!self) return DefWindowProcW(hwnd, msg, wParam, lParam);
  // An exception must not leave a window procedure: the settings a handler
  // saves are the one kind raised on purpose, and the user is told.
  LRESULT result = 0;
  RunSavingSettings(hwnd, [&] { result = self->HandleMessage(msg, wParam, lParam); });
  return result;
}

// Runs the call and returns true, or shows the error and returns false when it raises ConfigError.
// Other exceptions pass through to the caller.
bool RunSavingSettings(HWND owner, const std::function<void()>& call) {
  try {
    call();
    return true;
  } catch (const ConfigError& error) {
    Prompt p;
    p.text = std::string(kTextSettingsNotSaved) + "\r\n\r\n" + error.what();
    p.icon = PromptIcon::Error;
    // The box belongs to the top-level window only if that window is visible. Otherwise it has no
    // owner and is made topmost, so that it does not end up hidden behind other windows.
    HWND top = owner ? GetAncestor(owner, GA_ROOT) : nullptr;
    ShowMessageBox(top && IsWindowVisible(top) ? top : nullptr, p, top && IsWindowVisible(top) ? 0 : MB_TOPMOST);
    return false;
  }
}

LRESULT TWindow::HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_COMMAND:
      OnCommand(LOWORD(wParam), HIWORD(wParam), reinterpret_cast<HWND>(lParam));
      return 0;
    case WM_ERASEBKGND:
      // Claims the background is already erased; OnPaint fills it through the off-screen bitmap,
      // which avoids flicker.
      return 1;
    case WM_PAINT:
      PaintOffScreen(hwnd_, [this](HDC mem, const RECT& rc) { OnPaint(mem, rc); });
      return 0;
  }
  return DefWindowProcW(hwnd_, msg, wParam, lParam);
}

// ---------------------------------------------------------------- base form

HWND TBaseForm::CreateForm(const wchar_t* className, const std::string& caption, int clientW, int clientH,
                           DWORD exStyle) {
  Register(className, true, nullptr);
  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const int workW = work.right - work.left, workH = work.bottom - work.top;
  // The form is shrunk to the work area when it would not fit, then centred. With a 1920 x 1040
  // work area at 0,0, an 800 x 600 form lands at x = 560, y = 220. The window has no border or
  // caption, so its outer size is also its client size.
  const int w = clientW > workW ? workW : clientW, h = clientH > workH ? workH : clientH;
  const int x = work.left + (workW - w) / 2, y = work.top + (workH - h) / 2;
  // Borderless, with the system menu and the boxes the task bar button needs.
  CreateIn(className, win32::Widen(caption), WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_CLIPCHILDREN,
           exStyle | WS_EX_CONTROLPARENT, x, y, w, h, nullptr);
  return hwnd_;
}

LRESULT TBaseForm::HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_LBUTTONDOWN:
      // Dragging the form's background moves the window.
      ReleaseCapture();
      // Pretending the press hit a title bar starts the system's own move loop. The capture has to
      // be released first, or that loop would not get the mouse.
      SendMessageW(hwnd_, WM_NCLBUTTONDOWN, HTCAPTION, 0);
      return 0;
    case WM_MOUSEWHEEL: {
      // Wheel messages carry screen coordinates, and these macros keep the sign, which matters on
      // a monitor left of or above the primary one.
      POINT pt{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      // The scrollable control under the pointer, or the one whose rows it is over.
      HWND under = WindowFromPoint(pt);
      while (under && under != hwnd_ && IsChild(hwnd_, under) && !(GetWindowLongW(under, GWL_STYLE) & WS_VSCROLL))
        under = GetParent(under);
      if (under && under != hwnd_ && IsChild(hwnd_, under)) {
        UINT lines = 3;
        SystemParametersInfoW(SPI_GETWHEELSCROLLLINES, 0, &lines, 0);
        const int delta = GET_WHEEL_DELTA_WPARAM(wParam);
        for (UINT i = 0; i < lines; ++i)
          SendMessageW(under, WM_VSCROLL, delta > 0 ? SB_LINEUP : SB_LINEDOWN, 0);
        return 0;
      }
      break;
    }
    case WM_COMMAND:
      // A zero lParam means the command did not come from a control. A button whose id is IDCANCEL
      // sends its handle here and goes on to OnCommand.
      if (LOWORD(wParam) == IDCANCEL && lParam == 0) {  // Escape
        // Posted, not sent, so the current handler finishes before the window can be destroyed.
        PostMessageW(hwnd_, WM_CLOSE, 0, 0);
        return 0;
      }
      break;
    case WM_CLOSE:
      // CanClose may refuse, and then the form simply stays open.
      if (CanClose()) DestroyWindow(hwnd_);
      return 0;
  }
  return TWindow::HandleMessage(msg, wParam, lParam);
}

// ---------------------------------------------------------------- pages

HWND TContainerForm::CreatePage(HWND parent, int x, int y, int w, int h) {
  // Pages are created without WS_VISIBLE, so the caller has to show them. The brush is made once,
  // from the background colour set at that time.
  Register(L"VbxPage", false, nullptr);
  if (!background_) background_ = CreateSolidBrush(backgroundColour_);
  return CreateIn(L"VbxPage", L"", WS_CHILD | WS_CLIPCHILDREN, WS_EX_CONTROLPARENT, x, y, w, h, parent);
}

LRESULT TContainerForm::HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN: {
      HDC dc = reinterpret_cast<HDC>(wParam);
      HWND control = reinterpret_cast<HWND>(lParam);
      SetBkMode(dc, TRANSPARENT);
      SetBkColor(dc, backgroundColour_);
      // The VbxColour property is read as the colour plus one. Black is 0, which could not be told
      // from a missing property; stored as 1 it comes back as 0 here, while no property gives the
      // default dark grey.
      const auto colour = reinterpret_cast<UINT_PTR>(GetPropW(control, L"VbxColour"));
      SetTextColor(dc, colour ? static_cast<COLORREF>(colour - 1) : RGB(0x33, 0x33, 0x33));
      // Comes after the colour above so that the disabled grey wins even over a control's own
      // colour.
      if (!IsWindowEnabled(control)) SetTextColor(dc, RGB(0x99, 0x99, 0x99));
      // The returned brush fills the control's background. PaintButton and CircleProc send these
      // same messages to their parent to get it.
      return reinterpret_cast<LRESULT>(background_);
    }
    case WM_LBUTTONDOWN: {
      // Dragging a page's background moves the form.
      HWND top = GetAncestor(hwnd_, GA_ROOT);
      ReleaseCapture();
      SendMessageW(top, WM_NCLBUTTONDOWN, HTCAPTION, 0);
      return 0;
    }
  }
  return TWindow::HandleMessage(msg, wParam, lParam);
}

// ---------------------------------------------------------------- image buttons

namespace {

// State of one image button, allocated by MakeImageButton and owned by the window. `pressed` lasts
// while the mouse button is held, `down` is the latched state set through SetButtonDown, and
// `allowClick` blocks clicks without making the button look disabled.
struct ButtonState {
  ButtonLook look = ButtonLook::Push;
  int glyph = 0;
  bool hot = false, pressed = false, down = false, allowClick = true;
  COLORREF linkColour = RGB(0x00, 0x00, 0x80);
};

// Null until WM_NCCREATE has stored the pointer and again after WM_NCDESTROY, so callers check the
// result.
ButtonState* StateOf(HWND hwnd) { return reinterpret_cast<ButtonState*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)); }

// The one way out for mouse, keyboard and BM_CLICK, so the enabled and allowClick checks apply to
// all three. The parent's handler runs synchronously and may destroy the button, so ButtonProc
// does not use its state after this call.
void Click(HWND hwnd) {
  ButtonState* s = StateOf(hwnd);
  if (!s || !IsWindowEnabled(hwnd) || !s->allowClick) return;
  SendMessageW(GetParent(hwnd), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(hwnd), BN_CLICKED),
               reinterpret_cast<LPARAM>(hwnd));
}

void PaintButton(HWND hwnd, HDC dc, const RECT& rc, ButtonState& s) {
  // The parent's background first (the pictures have transparent corners).
  HWND parent = GetParent(hwnd);
  HBRUSH brush = reinterpret_cast<HBRUSH>(SendMessageW(parent, WM_CTLCOLORBTN, reinterpret_cast<WPARAM>(dc),
                                                        reinterpret_cast<LPARAM>(hwnd)));
  const bool onSkin = s.look == ButtonLook::Nav || s.look == ButtonLook::Glyph;
  if (onSkin) {
    // Navigation and title buttons sit on the form's picture.
    RECT inParent = rc;
    MapWindowPoints(hwnd, parent, reinterpret_cast<POINT*>(&inParent), 2);
    RECT pr;
    GetClientRect(parent, &pr);
    // Shifts the parent's whole picture so that the part behind the button falls on the button's
    // own origin. A button at 100,20 draws it at -100,-20 in the parent's full size, and the join
    // is invisible.
    TBaseSkin::Main().Draw(dc, -inParent.left, -inParent.top, pr.right, pr.bottom);
  } else {
    FillRect(dc, &rc, brush ? brush : GetSysColorBrush(COLOR_BTNFACE));
  }
  const bool enabled = IsWindowEnabled(hwnd);
  const std::wstring text = WindowText(hwnd);
  SetBkMode(dc, TRANSPARENT);
  // Buttons draw with the form font whatever WM_SETFONT sent them, so setting another font on one
  // has no effect.
  SelectObject(dc, FormFont());
  RECT tr = rc;
  switch (s.look) {
    case ButtonLook::Push: {
      // Disabled wins over pressed or latched, and those win over hover.
      const int state = !enabled ? 3 : (s.pressed || s.down) ? 2 : s.hot ? 1 : 0;
      TBaseSkin::Button().DrawState(dc, rc, state, 4, 8);
      SetTextColor(dc, enabled ? RGB(255, 255, 255) : RGB(0x70, 0x78, 0x80));
      DrawTextW(dc, text.c_str(), -1, &tr, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
      break;
    }
    case ButtonLook::Nav: {
      // The latched state wins over hover here, so the selected navigation button does not change
      // under the pointer.
      const int state = s.down ? 2 : (s.hot || s.pressed) ? 1 : 0;
      TBaseSkin::Nav().DrawState(dc, rc, state, 3, 10);
      SetTextColor(dc, s.down ? RGB(0x1F, 0x6F, 0xC5) : RGB(255, 255, 255));
      DrawTextW(dc, text.c_str(), -1, &tr, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
      break;
    }
    case ButtonLook::Glyph:
      TBaseSkin::Glyph(s.glyph).DrawState(dc, rc, s.hot ? 1 : 0, 2, 0);
      break;
    case ButtonLook::Link: {
      HFONT base = FormFont();
      LOGFONTW lf{};
      GetObjectW(base, sizeof lf, &lf);
      lf.lfUnderline = TRUE;
      // The underlined copy is made for each painting and deleted after the old font is selected
      // back; the shared form font itself stays untouched.
      HFONT underlined = CreateFontIndirectW(&lf);
      HGDIOBJ old = SelectObject(dc, underlined);
      SetTextColor(dc, s.linkColour);
      DrawTextW(dc, text.c_str(), -1, &tr, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS);
      SelectObject(dc, old);
      DeleteObject(underlined);
      break;
    }
    case ButtonLook::Picture: {
      // A framed square with a brush glyph: the personalisation button.
      HPEN pen = CreatePen(PS_SOLID, 1, enabled ? (s.hot ? RGB(0x2B, 0x8F, 0xE0) : RGB(0x9A, 0xA8, 0xB8))
                                                 : RGB(0xCC, 0xCC, 0xCC));
      HGDIOBJ oldPen = SelectObject(dc, pen);
      // The null brush keeps RoundRect from painting over the parent's background inside the
      // frame.
      HGDIOBJ oldBrush = SelectObject(dc, GetStockObject(NULL_BRUSH));
      RoundRect(dc, rc.left, rc.top, rc.right, rc.bottom, 6, 6);
      SelectObject(dc, oldBrush);
      SelectObject(dc, oldPen);
      DeleteObject(pen);
      SetTextColor(dc, enabled ? RGB(0x1F, 0x6F, 0xC5) : RGB(0x99, 0x99, 0x99));
      DrawTextW(dc, text.c_str(), -1, &tr, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
      break;
    }
  }
  if (GetFocus() == hwnd && s.look != ButtonLook::Glyph) {
    RECT fr = rc;
    InflateRect(&fr, -3, -3);
    DrawFocusRect(dc, &fr);
  }
}

LRESULT CALLBACK ButtonProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  ButtonState* s = StateOf(hwnd);
  switch (msg) {
    case WM_NCCREATE:
      SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams));
      // Goes on to DefWindowProcW, which stores the window text that WindowText reads later.
      break;
    case WM_NCDESTROY:
      // The last message a window gets, so the state can be freed here and the pointer cleared.
      delete s;
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      break;
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT:
      PaintOffScreen(hwnd, [&](HDC mem, const RECT& rc) {
        if (s) PaintButton(hwnd, mem, rc, *s);
      });
      return 0;
    case WM_SETCURSOR:
      if (s && s->look == ButtonLook::Link) {
        SetCursor(LoadCursorW(nullptr, IDC_HAND));
        return TRUE;
      }
      break;
    case WM_MOUSEMOVE:
      if (s && !s->hot) {
        s->hot = true;
        // Leave tracking is a one-time request, so it is renewed each time the pointer enters; the
        // `hot` check keeps further moves from repeating it.
        TRACKMOUSEEVENT tme{sizeof tme, TME_LEAVE, hwnd, 0};
        TrackMouseEvent(&tme);
        InvalidateRect(hwnd, nullptr, FALSE);
      }
      return 0;
    case WM_MOUSELEAVE:
      if (s) {
        s->hot = false;
        InvalidateRect(hwnd, nullptr, FALSE);
      }
      return 0;
    case WM_LBUTTONDOWN:
      if (s) {
        s->pressed = true;
        // With the capture the release arrives here even outside the button, so `pressed` cannot
        // stay set after dragging away.
        SetCapture(hwnd);
        if (GetWindowLongW(hwnd, GWL_STYLE) & WS_TABSTOP) SetFocus(hwnd);
        InvalidateRect(hwnd, nullptr, FALSE);
      }
      return 0;
    case WM_LBUTTONUP:
      if (s && s->pressed) {
        s->pressed = false;
        // Released before Click, because the parent's handler may open a modal window that needs
        // the mouse.
        ReleaseCapture();
        InvalidateRect(hwnd, nullptr, FALSE);
        POINT pt{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        RECT rc;
        GetClientRect(hwnd, &rc);
        // Letting go outside the button cancels the click.
        if (PtInRect(&rc, pt)) Click(hwnd);
      }
      return 0;
    case WM_GETDLGCODE:
      // Asks the dialog keyboard handling to hand over Enter; otherwise it would go to the default
      // button instead of the focused one.
      if (lParam && reinterpret_cast<MSG*>(lParam)->message == WM_KEYDOWN &&
          reinterpret_cast<MSG*>(lParam)->wParam == VK_RETURN)
        return DLGC_WANTMESSAGE;
      return DLGC_BUTTON;
    case WM_KEYDOWN:
      if (wParam == VK_RETURN || wParam == VK_SPACE) {
        Click(hwnd);
        return 0;
      }
      break;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
    case WM_ENABLE:
    case WM_SETTEXT: {
      // The default handling comes first so that the repaint sees the new text.
      LRESULT r = DefWindowProcW(hwnd, msg, wParam, lParam);
      InvalidateRect(hwnd, nullptr, FALSE);
      return r;
    }
    case BM_CLICK:
      Click(hwnd);
      return 0;
    case BM_GETSTATE:
      // Reports the latched state, not a mouse press in progress.
      return s && s->down ? BST_PUSHED : 0;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// The spinner keeps its step (0 to 11) directly in the window's user data, so nothing has to be
// freed. The timer runs only while it is shown; at 80 ms a step, a full turn takes 960 ms.
LRESULT CALLBACK CircleProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_SHOWWINDOW:
      if (wParam) SetTimer(hwnd, 1, 80, nullptr);
      else KillTimer(hwnd, 1);
      break;
    case WM_TIMER:
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, (GetWindowLongPtrW(hwnd, GWLP_USERDATA) + 1) % 12);
      InvalidateRect(hwnd, nullptr, FALSE);
      return 0;
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      RECT rc;
      GetClientRect(hwnd, &rc);
      HBRUSH back = reinterpret_cast<HBRUSH>(SendMessageW(GetParent(hwnd), WM_CTLCOLORSTATIC,
                                                           reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(hwnd)));
      FillRect(dc, &rc, back ? back : GetSysColorBrush(COLOR_WINDOW));
      // Twelve dots on a circle; the current one and its trail are dark.
      const int step = static_cast<int>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
      const double cx = rc.right / 2.0, cy = rc.bottom / 2.0, radius = rc.right / 2.0 - 3;
      for (int i = 0; i < 12; ++i) {
        // Steps since dot i was the current one; adding 12 keeps the value positive. At step 1,
        // dot 11 has age (1 - 11 + 12) % 12 = 2 and red value 0x1F + 2 * 0x30 = 0x7F. From age 4
        // on the dots have the same pale shade.
        const int age = (step - i + 12) % 12;
        const int shade = age < 4 ? 0x1F + age * 0x30 : 0xD0;
        HBRUSH dot = CreateSolidBrush(RGB(shade, shade + 0x20 > 0xFF ? 0xFF : shade + 0x20, 0xE0));
        HGDIOBJ old = SelectObject(dc, dot);
        SelectObject(dc, GetStockObject(NULL_PEN));
        // Thirty degrees per dot, clockwise from the top: dot 0 is at twelve o'clock and dot 3 at
        // three o'clock.
        const double a = i * 3.14159265 / 6;
        const int x = static_cast<int>(cx + radius * std::sin(a)), y = static_cast<int>(cy - radius * std::cos(a));
        Ellipse(dc, x - 2, y - 2, x + 3, y + 3);
        SelectObject(dc, old);
        DeleteObject(dot);
      }
      EndPaint(hwnd, &ps);
      return 0;
    }
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

void RegisterControls() {
  RegisterControlClass(L"VbxImageButton", ButtonProc);
  RegisterControlClass(L"VbxCircularProgress", CircleProc);
}

// Base of the control makers: a visible child with the form font. For a child window the menu
// argument is the control id that comes back in WM_COMMAND. `param` reaches the window procedure
// in WM_NCCREATE.
HWND MakeChild(const wchar_t* cls, HWND parent, int id, const std::string& text, DWORD style, DWORD exStyle,
               int x, int y, int w, int h, void* param = nullptr) {
  HWND hwnd = CreateWindowExW(exStyle, cls, win32::Widen(text).c_str(), WS_CHILD | WS_VISIBLE | style, x, y, w,
                              h, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                              GetModuleHandleW(nullptr), param);
  SendMessageW(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(FormFont()), FALSE);
  return hwnd;
}

}  // namespace

HWND MakeImageButton(HWND parent, int id, const std::string& text, ButtonLook look, int x, int y, int w, int h,
                     int glyph, bool enabled) {
  RegisterControls();
  auto* state = new ButtonState;
  state->look = look;
  state->glyph = glyph;
  const DWORD tab = look == ButtonLook::Glyph ? 0 : WS_TABSTOP;
  return MakeChild(L"VbxImageButton", parent, id, text, tab | (enabled ? 0 : WS_DISABLED), 0, x, y, w, h, state);
}

void SetButtonDown(HWND button, bool down) {
  if (auto* s = StateOf(button)) {
    s->down = down;
    InvalidateRect(button, nullptr, FALSE);
  }
}

bool ButtonDown(HWND button) {
  auto* s = StateOf(button);
  return s && s->down;
}

// A blocked button still looks and reacts as usual to the pointer, but Click sends nothing to the
// parent.
void SetAllowClick(HWND button, bool allow) {
  if (auto* s = StateOf(button)) s->allowClick = allow;
}

void SetLinkColour(HWND button, COLORREF colour) {
  if (auto* s = StateOf(button)) s->linkColour = colour;
}

HWND MakeCircularProgress(HWND parent, int id, int x, int y, int size) {
  RegisterControls();
  HWND hwnd = MakeChild(L"VbxCircularProgress", parent, id, "", 0, 0, x, y, size, size);
  // MakeChild creates visible controls; the spinner starts hidden until its owner shows it.
  ShowWindow(hwnd, SW_HIDE);
  return hwnd;
}

// The insert both tests and records the name, so repeated calls do nothing, even with another
// procedure. The class has no CS_DBLCLKS, so the second press of a double click arrives as an
// ordinary WM_LBUTTONDOWN.
void RegisterControlClass(const wchar_t* className, WNDPROC proc) {
  static std::set<std::wstring> registered;
  if (!registered.insert(className).second) return;
  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = className;
  RegisterClassW(&wc);
}

HWND MakeReportList(HWND parent, int id, int x, int y, int w, int h,
                    const std::vector<std::pair<std::string, int>>& columns) {
  EnsureCommonControls();
  HWND list = MakeChild(WC_LISTVIEWW, parent, id, "", WS_TABSTOP | LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS,
                        WS_EX_CLIENTEDGE, x, y, w, h);
  SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
  for (size_t c = 0; c < columns.size(); ++c) {
    // A writable copy, because the structure takes a non-const pointer; it has to live until the
    // message returns.
    std::wstring text = win32::Widen(columns[c].first);
    LVCOLUMNW column{};
    column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
    column.pszText = text.data();
    column.cx = columns[c].second;
    column.iSubItem = static_cast<int>(c);
    SendMessageW(list, LVM_INSERTCOLUMNW, c, reinterpret_cast<LPARAM>(&column));
  }
  return list;
}

// Replaces all rows, so the selection is lost and a caller that wants to keep it must restore it.
void SetReportRows(HWND list, const std::vector<std::vector<std::string>>& rows) {
  SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
  for (size_t r = 0; r < rows.size(); ++r) {
    for (size_t c = 0; c < rows[r].size(); ++c) {
      std::wstring text = win32::Widen(rows[r][c]);
      LVITEMW item{};
      item.mask = LVIF_TEXT;
      item.iItem = static_cast<int>(r);
      item.iSubItem = static_cast<int>(c);
      item.pszText = text.data();
      // The first cell inserts the row and the others fill its columns: for row 2, cell 0 inserts
      // item 2 and cell 1 sets the text of subitem 1 in it. Every row therefore needs at least one
      // cell.
      SendMessageW(list, c == 0 ? LVM_INSERTITEMW : LVM_SETITEMTEXTW, c == 0 ? 0 : r, reinterpret_cast<LPARAM>(&item));
    }
  }
}

HWND MakeProgressBar(HWND parent, int id, int x, int y, int w, int h) {
  EnsureCommonControls();
  HWND bar = MakeChild(PROGRESS_CLASSW, parent, id, "", 0, 0, x, y, w, h);
  SendMessageW(bar, PBM_SETRANGE32, 0, 100);
  return bar;
}

void PutProgress(HWND bar, int percent) {
  if (static_cast<int>(SendMessageW(bar, PBM_GETPOS, 0, 0)) != percent) SendMessageW(bar, PBM_SETPOS, percent, 0);
}

HWND MakeLabel(HWND parent, int id, const std::string& text, int x, int y, int w, int h, DWORD style) {
  return MakeChild(L"STATIC", parent, id, text, style, 0, x, y, w, h);
}

HWND MakeCombo(HWND parent, int id, int x, int y, int w, bool editable) {
  // For a combo box the height of 200 includes the dropped-down list; the closed field takes its
  // height from the font.
  return MakeChild(L"COMBOBOX", parent, id, "",
                   WS_TABSTOP | WS_VSCROLL | (editable ? CBS_DROPDOWN : CBS_DROPDOWNLIST), 0, x, y, w, 200);
}

HWND MakeEdit(HWND parent, int id, const std::string& text, int x, int y, int w, int h, DWORD style) {
  return MakeChild(L"EDIT", parent, id, text, WS_TABSTOP | ES_AUTOHSCROLL | style, WS_EX_CLIENTEDGE, x, y, w, h);
}

// `group` marks the first button of a set. Checking an automatic radio button clears the others up
// to the next control with WS_GROUP.
HWND MakeRadio(HWND parent, int id, const std::string& text, int x, int y, int w, bool group) {
  return MakeChild(L"BUTTON", parent, id, text, BS_AUTORADIOBUTTON | WS_TABSTOP | (group ? WS_GROUP : 0), 0, x, y,
                   w, 20);
}

HWND MakeCheck(HWND parent, int id, const std::string& text, int x, int y, int w) {
  return MakeChild(L"BUTTON", parent, id, text, BS_AUTOCHECKBOX | WS_TABSTOP, 0, x, y, w, 20);
}

void ComboAdd(HWND combo, const std::string& text) {
  SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(win32::Widen(text).c_str()));
}
void ComboClear(HWND combo) { SendMessageW(combo, CB_RESETCONTENT, 0, 0); }
// Gives -1 (CB_ERR) when nothing is selected, as with free text typed into an editable combo.
int ComboIndex(HWND combo) { return static_cast<int>(SendMessageW(combo, CB_GETCURSEL, 0, 0)); }
// Does not send CBN_SELCHANGE, so the parent's handler does not run; -1 clears the selection.
void ComboSelect(HWND combo, int index) { SendMessageW(combo, CB_SETCURSEL, index, 0); }
std::string ComboText(HWND combo) { return WindowTextUtf8(combo); }

// Three results: no value when the user cancels, an empty string when the choice has no file
// system path, and otherwise the folder in UTF-8.
std::optional<std::string> BrowseForFolder(HWND owner, const std::string& caption) {
  const std::wstring title = win32::Widen(caption);
  BROWSEINFOW bi{};
  bi.hwndOwner = owner;
  bi.lpszTitle = title.c_str();
  bi.ulFlags = BIF_RETURNONLYFSDIRS;
  PIDLIST_ABSOLUTE pidl = SHBrowseForFolderW(&bi);
  if (!pidl) return std::nullopt;
  wchar_t folder[MAX_PATH] = {};
  const bool ok = SHGetPathFromIDListW(pidl, folder);
  // The shell allocates the item list and leaves it to the caller to free, so this comes before
  // either return.
  CoTaskMemFree(pidl);
  if (!ok) return std::string();
  return win32::Narrow(folder);
}

}  // namespace vbx::ui
