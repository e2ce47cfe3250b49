// Until the full installer window, main window and uninstaller exist, the
// entry gets a confirmation box, a plain main window of the main window's
// class, and a notice.
#include "ui/StartupUi.h"

#include <windows.h>

#include "core/BuildSettings.h"
#include "platform/Platform.h"
#include "platform/win32/Win32Text.h"

namespace vbx::ui {
namespace {

LRESULT CALLBACK MainWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      RECT rc;
      GetClientRect(hwnd, &rc);
      std::wstring text = win32::Widen(kDisplayName);
      DrawTextW(dc, text.c_str(), -1, &rc, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

}  // namespace

std::optional<std::string> Win32StartupUi::ShowInstaller(const std::string& target) {
  const std::string text = std::string("安装位置：") + target + "\r\n\r\n是否安装？";
  if (!platform::Shell().Confirm(text, kDisplayName)) return std::nullopt;
  return target;
}

void Win32StartupUi::RunMainWindow() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  std::wstring cls = win32::Widen(kMainWindowClass);
  WNDCLASSW wc{};
  wc.lpfnWndProc = MainWindowProc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = cls.c_str();
  if (!RegisterClassW(&wc)) return;
  std::wstring caption = win32::Widen(kDisplayName);
  HWND hwnd = CreateWindowExW(WS_EX_APPWINDOW, cls.c_str(), caption.c_str(), WS_OVERLAPPEDWINDOW,
                              CW_USEDEFAULT, CW_USEDEFAULT, 640, 420, nullptr, nullptr, instance,
                              nullptr);
  if (!hwnd) return;
  ShowWindow(hwnd, SW_SHOWNORMAL);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

void Win32StartupUi::Uninstall() {
  platform::Shell().ShowMessage("卸载程序尚未提供，请手动删除程序目录。", kDisplayName,
                                platform::MessageIcon::Information);
}

}  // namespace vbx::ui
