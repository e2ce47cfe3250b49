/*
 * Shows a prompt as a Windows message box and turns the pressed button back into a PromptAnswer.
 * The plain route maps the prompt to message box flags and calls MessageBoxW. The extended route
 * calls the same function, but first installs a thread hook that catches the dialog as it is
 * created and swaps in its own window procedure. That procedure lets the standard box lay itself
 * out, then changes captions, adds check boxes and starts a countdown, and on destruction copies
 * the ticks back to the caller's options. Hook, window procedure and caller share one context,
 * reached through a thread-local pointer that must be set before the box opens.
 */
#include "ui/MessageBoxEx.h"

#include <commctrl.h>

#include <algorithm>

#include "platform/win32/Win32Text.h"
#include "tasks/UsbRequests.h"
#include "ui/Controls.h"

namespace vbx::ui {

UINT PromptFlags(const Prompt& p) {
  UINT flags = 0;
  switch (p.buttons) {
    case PromptButtons::Ok: flags |= MB_OK; break;
    case PromptButtons::OkCancel: flags |= MB_OKCANCEL; break;
    case PromptButtons::YesNo: flags |= MB_YESNO; break;
    case PromptButtons::YesNoCancel: flags |= MB_YESNOCANCEL; break;
  }
  switch (p.icon) {
    case PromptIcon::None: break;
    case PromptIcon::Information: flags |= MB_ICONINFORMATION; break;
    case PromptIcon::Question: flags |= MB_ICONQUESTION; break;
    case PromptIcon::Warning: flags |= MB_ICONWARNING; break;
    case PromptIcon::Error: flags |= MB_ICONERROR; break;
  }
  // The default answer becomes a button position: No is the second button of a Yes/No or
  // Yes/No/Cancel box, Cancel the second of OK/Cancel. With Yes/No/Cancel and a default of Cancel,
  // only the third-button flag is set. A default that matches neither test leaves the first button
  // as the default.
  const bool second = (p.buttons == PromptButtons::OkCancel && p.defaultAnswer == PromptAnswer::Cancel) ||
                      (p.buttons != PromptButtons::Ok && p.defaultAnswer == PromptAnswer::No);
  const bool third = p.buttons == PromptButtons::YesNoCancel && p.defaultAnswer == PromptAnswer::Cancel;
  if (third) flags |= MB_DEFBUTTON3;
  else if (second) flags |= MB_DEFBUTTON2;
  return flags;
}

// Anything other than OK, Yes or No counts as Cancel, including the 0 that MessageBoxW returns
// when it fails.
PromptAnswer AnswerOf(int id) {
  switch (id) {
    case IDOK: return PromptAnswer::Ok;
    case IDYES: return PromptAnswer::Yes;
    case IDNO: return PromptAnswer::No;
    default: return PromptAnswer::Cancel;
  }
}

namespace {

// Ends a message box or other standard dialog still open over the owner, as if No had been
// pressed, before a new one is shown. GetLastActivePopup returns the owner itself when it has no
// popup, hence the comparison; the class test leaves popups of other window classes alone.
void CloseLeftDialog(HWND owner) {
  if (!owner) return;
  HWND popup = GetLastActivePopup(owner);
  if (!popup || popup == owner) return;
  wchar_t cls[16] = {};
  GetClassNameW(popup, cls, 16);
  if (wcscmp(cls, L"#32770") == 0) EndDialog(popup, IDNO);
}

std::wstring Caption(const Prompt& p) { return win32::Widen(p.caption.empty() ? kMainCaption : p.caption); }

// ---------------------------------------------------------------- custom box

struct BoxContext {
  TMessageBoxExOptions* options = nullptr;
  HHOOK hook = nullptr;
  // Also marks the box as taken over: once set, the hook ignores further dialogs created on the
  // thread.
  HWND dialog = nullptr;
  HWND owner = nullptr;
  WNDPROC oldProc = nullptr;
  std::vector<HWND> buttons;     // visible buttons, left to right
  std::vector<HWND> checks;
  std::wstring countdownCaption;
  int remaining = 5;
};
// Neither the hook nor the window procedure receives a user pointer, so both find the context
// here. One pointer per thread lets boxes on different threads run side by side.
thread_local BoxContext* g_box = nullptr;

constexpr int kGap = 12;
constexpr int kFirstCheckId = 0x600;

// countdownButton counts from 1 among the visible buttons, so 0 means no countdown. The text is
// built from the saved caption each time; otherwise the numbers would pile up, as in "No(5)(4)".
void UpdateCountdown(BoxContext& c) {
  const int index = c.options->countdownButton - 1;
  if (index < 0 || index >= static_cast<int>(c.buttons.size())) return;
  const std::wstring text = c.countdownCaption + L"(" + std::to_wstring(c.remaining) + L")";
  SetWindowTextW(c.buttons[index], text.c_str());
}

void Rebuild(BoxContext& c);

LRESULT CALLBACK BoxProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  BoxContext* c = g_box;
  if (!c) return DefWindowProcW(hwnd, msg, wParam, lParam);
  if (msg == WM_TIMER && wParam == 0x5D) {
    // The count starts at 5 and drops once a second: the caption shows 4, 3, 2, 1, and the fifth
    // tick presses the button. The click goes through the dialog as a user's would, so MessageBoxW
    // returns that button's id. The index needs no check here because the timer is started only
    // for a valid button.
    if (--c->remaining <= 0) {
      KillTimer(hwnd, 0x5D);
      const int index = c->options->countdownButton - 1;
      SendMessageW(c->buttons[index], BM_CLICK, 0, 0);
      return 0;
    }
    UpdateCountdown(*c);
    return 0;
  }
  if (msg == WM_INITDIALOG) {
    // The standard box lays itself out first; then it is changed.
    const LRESULT result = CallWindowProcW(c->oldProc, hwnd, msg, wParam, lParam);
    Rebuild(*c);
    return result;
  }
  // The parent gets WM_DESTROY while its child windows still exist, so this is the last chance to
  // read the check boxes. Each one carries its option index, because empty options create no box:
  // with options A, empty, B the second box writes to states[2].
  if (msg == WM_DESTROY) {
    KillTimer(hwnd, 0x5D);
    for (size_t i = 0; i < c->checks.size(); ++i) {
      const auto index = static_cast<size_t>(GetWindowLongPtrW(c->checks[i], GWLP_USERDATA));
      if (index < c->options->states.size())
        c->options->states[index] = SendMessageW(c->checks[i], BM_GETCHECK, 0, 0) == BST_CHECKED;
    }
  }
  return CallWindowProcW(c->oldProc, hwnd, msg, wParam, lParam);
}

// Keeps push buttons only; the type mask drops check boxes and group boxes, which share the same
// window class.
BOOL CALLBACK CollectButtons(HWND child, LPARAM param) {
  auto* list = reinterpret_cast<std::vector<HWND>*>(param);
  wchar_t cls[16] = {};
  GetClassNameW(child, cls, 16);
  const LONG type = GetWindowLongW(child, GWL_STYLE) & BS_TYPEMASK;
  if (_wcsicmp(cls, L"Button") == 0 && (type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON) &&
      (GetWindowLongW(child, GWL_STYLE) & WS_VISIBLE))  // the box itself is not shown yet
    list->push_back(child);
  return TRUE;
}

RECT ChildRect(HWND dialog, HWND child) {
  RECT r;
  GetWindowRect(child, &r);
  MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

void Rebuild(BoxContext& c) {
  HWND dlg = c.dialog;
  TMessageBoxExOptions& o = *c.options;
  std::vector<HWND> all;
  EnumChildWindows(dlg, CollectButtons, reinterpret_cast<LPARAM>(&all));
  // Enumeration order need not match the screen, so the buttons are sorted by left edge; captions
  // and the countdown number then count from the left.
  std::sort(all.begin(), all.end(), [&](HWND a, HWND b) { return ChildRect(dlg, a).left < ChildRect(dlg, b).left; });
  // 1. Captions replaced in order; the buttons beyond them hidden.
  for (size_t i = 0; i < all.size(); ++i) {
    // An empty caption list keeps every button as it is. Otherwise its length sets how many stay:
    // two captions on a three-button box rename the first two and hide the third.
    if (!o.captions.empty() && i >= o.captions.size()) {
      ShowWindow(all[i], SW_HIDE);
      continue;
    }
    if (i < o.captions.size()) SetWindowTextW(all[i], win32::Widen(o.captions[i]).c_str());
    c.buttons.push_back(all[i]);
  }
  if (c.buttons.empty()) return;
  RECT client;
  GetClientRect(dlg, &client);
  RECT br = ChildRect(dlg, c.buttons[0]);
  const int bw = br.right - br.left, bh = br.bottom - br.top;
  int buttonTop = br.top;

  // 2. Check boxes below the message, in rows.
  HDC dc = GetDC(dlg);
  HGDIOBJ oldFont = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(dlg, WM_GETFONT, 0, 0)));
  struct Box { std::wstring caption, hint; int width, row, column; size_t index; };
  std::vector<Box> boxes;
  int row = 0, column = 0;
  for (size_t i = 0; i < o.options.size(); ++i) {
    std::string text = o.options[i];
    if (text.empty()) continue;
    // A line break anywhere in an option's text starts a new row with that option, except for the
    // first box. The part after a bar becomes the tooltip.
    const bool breakRow = text.find('\n') != std::string::npos;
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
    if (breakRow && !boxes.empty()) {
      ++row;
      column = 0;
    }
    const auto bar = text.find('|');
    Box b;
    b.caption = win32::Widen(text.substr(0, bar));
    if (bar != std::string::npos) b.hint = win32::Widen(text.substr(bar + 1));
    SIZE size{};
    GetTextExtentPoint32W(dc, b.caption.c_str(), static_cast<int>(b.caption.size()), &size);
    b.width = size.cx + size.cy + 4;  // the text plus the box (as wide as the text is high)
    b.row = row;
    b.column = column++;
    b.index = i;
    boxes.push_back(b);
  }
  ReleaseDC(dlg, dc);
  (void)oldFont;
  int columnWidth = 0;
  for (const auto& b : boxes) columnWidth = std::max(columnWidth, b.width);
  int grow = 0, needWidth = 0;
  if (!boxes.empty()) {
    // Rows are 24 pixels apart, so one row adds 36 pixels and two rows add 60. The check boxes
    // start where the buttons were, and the buttons and the dialog's bottom edge move down by this
    // same amount.
    grow = 36 + 24 * row;
    const int left = kGap;
    for (const auto& b : boxes) {
      // Every column is as wide as the widest box, which keeps boxes aligned between rows.
      const int x = left + b.column * (columnWidth + kGap);
      const int y = buttonTop + b.row * 24;
      HWND box = CreateWindowExW(0, L"BUTTON", b.caption.c_str(), WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX,
                                 x, y, b.width, 18, dlg,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(kFirstCheckId + b.index)),
                                 GetModuleHandleW(nullptr), nullptr);
      SendMessageW(box, WM_SETFONT, SendMessageW(dlg, WM_GETFONT, 0, 0), FALSE);
      SetWindowLongPtrW(box, GWLP_USERDATA, static_cast<LONG_PTR>(b.index));
      if (b.index < o.states.size() && o.states[b.index]) SendMessageW(box, BM_SETCHECK, BST_CHECKED, 0);
      if (!b.hint.empty()) {
        HWND tip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP, 0, 0, 0, 0,
                                   dlg, nullptr, GetModuleHandleW(nullptr), nullptr);
        TOOLINFOW ti{};
        ti.cbSize = TTTOOLINFOW_V1_SIZE;
        ti.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
        ti.hwnd = dlg;
        ti.uId = reinterpret_cast<UINT_PTR>(box);
        std::wstring hint = b.hint;
        ti.lpszText = hint.data();
        SendMessageW(tip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
      }
      c.checks.push_back(box);
      needWidth = std::max(needWidth, x + b.width + kGap);
    }
    buttonTop += grow;
  }
  // The dialog grows and widens to fit.
  const int visible = static_cast<int>(c.buttons.size());
  // Room for the buttons with a gap on both outer sides: two buttons of 88 pixels need 2 * 88 + 3
  // * 12 = 212.
  needWidth = std::max(needWidth, visible * bw + (visible + 1) * kGap);
  RECT wr;
  GetWindowRect(dlg, &wr);
  const int extraW = std::max(0, needWidth - static_cast<int>(client.right));
  SetWindowPos(dlg, nullptr, 0, 0, wr.right - wr.left + extraW, wr.bottom - wr.top + grow,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  // Read again because the dialog may have widened; the old width would put the buttons off
  // centre. In a client width of 300, two 88-pixel buttons total 188 and start at 56 and 156.
  GetClientRect(dlg, &client);
  // Visible buttons re-centred with 12-pixel gaps.
  const int total = visible * bw + (visible - 1) * kGap;
  int x = (client.right - total) / 2;
  for (HWND b : c.buttons) {
    SetWindowPos(b, nullptr, x, buttonTop, bw, bh, SWP_NOZORDER | SWP_NOACTIVATE);
    x += bw + kGap;
  }
  // 3. The count-down button.
  if (o.countdownButton >= 1 && o.countdownButton <= visible) {
    c.countdownCaption = WindowText(c.buttons[o.countdownButton - 1]);
    c.remaining = 5;
    UpdateCountdown(c);
    SetTimer(dlg, 0x5D, 1000, nullptr);
  }
  // 4. Centred on the owner.
  RECT owner{};
  // A missing or hidden owner gives no useful position, so the work area of the screen is used
  // instead.
  if (c.owner && IsWindowVisible(c.owner)) GetWindowRect(c.owner, &owner);
  else SystemParametersInfoW(SPI_GETWORKAREA, 0, &owner, 0);
  GetWindowRect(dlg, &wr);
  const int w = wr.right - wr.left, h = wr.bottom - wr.top;
  SetWindowPos(dlg, nullptr, owner.left + (owner.right - owner.left - w) / 2,
               owner.top + (owner.bottom - owner.top - h) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

LRESULT CALLBACK CbtProc(int code, WPARAM wParam, LPARAM lParam) {
  BoxContext* c = g_box;
  // The box is taken over when it is created, before its WM_INITDIALOG.
  if (c && code == HCBT_CREATEWND && !c->dialog) {
    HWND hwnd = reinterpret_cast<HWND>(wParam);
    wchar_t cls[16] = {};
    GetClassNameW(hwnd, cls, 16);
    if (wcscmp(cls, L"#32770") == 0) {
      c->dialog = hwnd;
      c->oldProc = reinterpret_cast<WNDPROC>(
          SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(BoxProc)));
    }
  }
  return CallNextHookEx(c ? c->hook : nullptr, code, wParam, lParam);
}

}  // namespace

PromptAnswer ShowMessageBox(HWND owner, const Prompt& prompt, UINT extraFlags) {
  CloseLeftDialog(owner);
  const int id = MessageBoxW(owner, win32::Widen(prompt.text).c_str(), Caption(prompt).c_str(),
                             PromptFlags(prompt) | extraFlags);
  return AnswerOf(id);
}

PromptAnswer TMessageBoxEx(HWND owner, const Prompt& prompt, TMessageBoxExOptions& options) {
  CloseLeftDialog(owner);
  // Gives each option a state, unticked where the caller supplied none; on return the states hold
  // what the user left ticked.
  options.states.resize(options.options.size(), false);
  BoxContext context;
  context.options = &options;
  context.owner = owner;
  BoxContext* previous = g_box;
  g_box = &context;
  // The hook covers this thread only and must be in place before MessageBoxW, which creates the
  // dialog and returns after it closes. If it cannot be installed, the standard box appears
  // unchanged.
  context.hook = SetWindowsHookExW(WH_CBT, CbtProc, nullptr, GetCurrentThreadId());
  const int id = MessageBoxW(owner, win32::Widen(prompt.text).c_str(), Caption(prompt).c_str(), PromptFlags(prompt));
  if (context.hook) UnhookWindowsHookEx(context.hook);
  g_box = previous;
  return AnswerOf(id);
}

}  // namespace vbx::ui
