/*
 * Mirrors the presenter's state in a window and feeds the presenter timer ticks, button clicks and
 * close requests. OnMessage passes each of these on and then calls Refresh, which copies the whole
 * state to the controls. Closing means hiding: once the state's visible flag is false, Refresh
 * hides the window and ShowModal's loop ends, while the window itself lives until the destructor.
 * Create has to succeed first; until then Refresh and ShowModal return at once. Handles are stored
 * as integers, so the header does not need the Windows headers.
 */
#include "ui/UpdateForm.h"

#include <windows.h>
#include <commctrl.h>

#include "platform/win32/Win32Text.h"
#include "ui/Controls.h"

namespace vbx::ui {
namespace {

constexpr wchar_t kClassName[] = L"VbxUpdateForm";
constexpr int kClientWidth = 373, kClientHeight = 187;
constexpr UINT_PTR kCloseTimer = 1;
constexpr int kRetryId = 101;

HWND H(uintptr_t h) { return reinterpret_cast<HWND>(h); }

// Messages sent while CreateWindowExW is still running find no user data and get the default
// treatment. Create sets window_ before the user data, so from then on both tests hold.
LRESULT CALLBACK FormProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<TUpdateForm*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self && self->Handle() == reinterpret_cast<uintptr_t>(window))
    return self->OnMessage(message, wParam, lParam);
  return DefWindowProcW(window, message, wParam, lParam);
}

// Writes only on a difference, which spares a repaint at each Refresh. A text over 511 characters
// is cut in the comparison buffer, so it never compares equal and is simply written again.
void SetText(uintptr_t control, const std::string& text) {
  const std::wstring wide = win32::Widen(text);
  wchar_t current[512] = {};
  GetWindowTextW(H(control), current, 512);
  if (wide != current) SetWindowTextW(H(control), wide.c_str());
}

}  // namespace

// A confirm function already set by the caller is kept. The default reads window_ when it is
// called, so it may be installed before Create; Cancel is the default button, so pressing Enter
// does not confirm.
TUpdateForm::TUpdateForm(online::TUpdateFormPresenter& presenter) : presenter_(presenter) {
  if (!presenter_.confirm) {
    presenter_.confirm = [this](const std::string& question) {
      return MessageBoxW(H(window_), win32::Widen(question).c_str(), L"更新程序",
                         MB_OKCANCEL | MB_DEFBUTTON2 | MB_ICONQUESTION) == IDOK;
    };
  }
}

// The window goes first because its controls use the font until they are destroyed.
TUpdateForm::~TUpdateForm() {
  if (window_) DestroyWindow(H(window_));
  if (font_) DeleteObject(reinterpret_cast<HFONT>(font_));
}

bool TUpdateForm::Create(uintptr_t owner) {
  EnsureCommonControls();
  owner_ = owner;
  static bool registered = false;
  HINSTANCE instance = GetModuleHandleW(nullptr);
  if (!registered) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = FormProc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = kClassName;
    // The class is registered once per process; finding it already there counts as success.
    registered = RegisterClassW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    if (!registered) return false;
  }
  const DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU;
  RECT rc{0, 0, kClientWidth, kClientHeight};
  // Grows the client size to the outer size. The styles must match those given to CreateWindowExW,
  // or the client area comes out wrong.
  AdjustWindowRectEx(&rc, style, FALSE, WS_EX_DLGMODALFRAME);
  const int w = rc.right - rc.left, h = rc.bottom - rc.top;
  // The screen is the fallback and the owner's rectangle replaces it. With an owner at 100, 800
  // wide, and a window 400 wide, x is 100 + (800 - 400) / 2 = 300.
  RECT around{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  if (owner) GetWindowRect(H(owner), &around);
  const int x = around.left + (around.right - around.left - w) / 2;
  const int y = around.top + (around.bottom - around.top - h) / 2;
  HWND window = CreateWindowExW(WS_EX_DLGMODALFRAME, kClassName, L"更新程序", style, x, y, w, h,
                                H(owner), nullptr, instance, this);
  if (!window) return false;
  window_ = reinterpret_cast<uintptr_t>(window);
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));

  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  // Must precede the controls, which take the font as they are made. If the query fails, font_
  // stays 0 and they keep the system's default font.
  if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0))
    font_ = reinterpret_cast<uintptr_t>(CreateFontIndirectW(&metrics.lfMessageFont));
  auto make = [&](const wchar_t* cls, DWORD extra, int cx, int cy, int cw, int ch, int id) {
    HWND c = CreateWindowExW(0, cls, L"", WS_CHILD | WS_VISIBLE | extra, cx, cy, cw, ch, window,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
    if (font_) SendMessageW(c, WM_SETFONT, static_cast<WPARAM>(font_), FALSE);
    return reinterpret_cast<uintptr_t>(c);
  };
  title_ = make(L"STATIC", SS_LEFT, 20, 16, 333, 20, 0);
  fileName_ = make(L"STATIC", SS_LEFT | SS_ENDELLIPSIS, 20, 46, 333, 20, 0);
  bar_ = make(PROGRESS_CLASSW, 0, 20, 76, 333, 20, 0);
  progress_ = make(L"STATIC", SS_LEFT, 20, 106, 333, 20, 0);
  retry_ = make(L"BUTTON", BS_PUSHBUTTON, 273, 142, 80, 28, kRetryId);
  ShowWindow(H(retry_), SW_HIDE);
  // With this range the state's percentage can be used directly as the bar's position.
  SendMessageW(H(bar_), PBM_SETRANGE32, 0, 100);
  Refresh();
  return true;
}

void TUpdateForm::Refresh() {
  if (!window_) return;
  const online::UpdateFormState& s = presenter_.State();
  SetText(window_, s.caption);
  SetText(title_, s.title);
  SetText(fileName_, s.fileName);
  SetText(progress_, s.progressText);
  SendMessageW(H(bar_), PBM_SETPOS, static_cast<WPARAM>(s.percent), 0);
  SetText(retry_, s.retryCaption);
  ShowWindow(H(retry_), s.retryVisible ? SW_SHOW : SW_HIDE);
  EnableWindow(H(retry_), s.retryEnabled);
  // SetTimer on a running timer would restart its second, so frequent refreshes could hold back
  // the tick; timerSet_ limits the calls to changes. If SetTimer fails, the flag stays false and
  // the next Refresh tries again.
  if (s.timerRunning && !timerSet_) timerSet_ = SetTimer(H(window_), kCloseTimer, 1000, nullptr) != 0;
  if (!s.timerRunning && timerSet_) {
    KillTimer(H(window_), kCloseTimer);
    timerSet_ = false;
  }
  const bool shown = IsWindowVisible(H(window_)) != 0;
  if (s.visible != shown) ShowWindow(H(window_), s.visible ? SW_SHOW : SW_HIDE);
}

// Refresh shows the window, and the loop looks at the visible flag after each message. If the
// state is not visible to begin with, the loop is skipped and the owner is enabled again.
void TUpdateForm::ShowModal() {
  if (!window_) return;
  if (owner_) EnableWindow(H(owner_), FALSE);
  Refresh();
  MSG msg;
  while (presenter_.State().visible) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0) {
      // The program is ending: the outer loop must see the quit as well.
      PostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    // GetMessageW returns -1 on an error; msg then holds nothing to dispatch.
    if (got < 0) break;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // The window is normally hidden while its owner is still disabled, so Windows may have activated
  // another program; the owner is therefore brought to the front explicitly.
  if (owner_) {
    EnableWindow(H(owner_), TRUE);
    SetForegroundWindow(H(owner_));
  }
}

intptr_t TUpdateForm::OnMessage(unsigned message, uintptr_t wParam, intptr_t lParam) {
  switch (message) {
    case WM_TIMER:
      if (wParam == kCloseTimer) {
        presenter_.Tick();
        Refresh();
        return 0;
      }
      break;
    case WM_COMMAND:
      if (LOWORD(wParam) == kRetryId && HIWORD(wParam) == BN_CLICKED) {
        presenter_.Click();
        Refresh();
        return 0;
      }
      break;
    case WM_CLOSE:
      // Closing by the user asks first; the window is only hidden.
      presenter_.RequestClose(false);
      // WM_CLOSE is not passed on, because DefWindowProcW would destroy the window and leave the
      // stored handles stale. If the presenter keeps the state visible, the window stays.
      Refresh();
      return 0;
  }
  return DefWindowProcW(H(window_), message, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam));
}

}  // namespace vbx::ui
