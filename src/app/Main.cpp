// Program entry. At this stage: the Win32 platform, the help text on the
// console, and a minimal main window.
#include <windows.h>

#include <string>

#include "core/Path.h"
#include "core/TextHelpers.h"
#include "core/EnvProbes.h"
#include "platform/win32/Win32Platform.h"
#include "platform/win32/Win32Text.h"

namespace {

constexpr wchar_t kWindowClass[] = L"TVeltrobox";

bool WriteConsoleText(const std::string& text) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (!out || out == INVALID_HANDLE_VALUE) {
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) return false;
    out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (!out || out == INVALID_HANDLE_VALUE) return false;
  }
  DWORD written = 0;
  return WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) != 0;
}

std::string HelpText() {
  std::string text = "Veltrobox ";
  text += VBX_VERSION;
  text += "\r\nMakes bootable USB rescue and installation drives.\r\n\r\n";
  text += "  Veltrobox.exe            open the main window\r\n";
  text += "  Veltrobox.exe /help      show this text\r\n\r\n";
  text += "System: ";
  text += vbx::GetOSName();
  text += vbx::IsRunningInPE() ? ", PE" : "";
  text += vbx::IsUEFIFirmware() ? ", UEFI firmware" : ", BIOS firmware";
  text += "\r\n";
  return text;
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      RECT rc;
      GetClientRect(hwnd, &rc);
      std::wstring text = vbx::win32::Widen("Veltrobox " + std::string(VBX_VERSION));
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

int RunWindow(HINSTANCE instance, int show) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = WindowProc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = kWindowClass;
  if (!RegisterClassW(&wc)) return 1;
  HWND hwnd = CreateWindowExW(0, kWindowClass, L"Veltrobox", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                              CW_USEDEFAULT, 480, 320, nullptr, nullptr, instance, nullptr);
  if (!hwnd) return 1;
  ShowWindow(hwnd, show);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return static_cast<int>(msg.wParam);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
  vbx::win32::InstallWin32Platform();
  for (const auto& arg : vbx::platform::Env().Arguments()) {
    std::string a = vbx::path::LowerAscii(arg);
    if (a == "/help" || a == "-help" || a == "/?" || a == "--help") {
      return WriteConsoleText(HelpText()) ? 0 : 1;
    }
  }
  return RunWindow(instance, show);
}
