// Drives the real program's windows from another process: starts it, finds
// its main window, controls and message boxes, presses buttons, and keeps
// screenshots of windows as PNG files under the build folder's artefacts.
#pragma once

#include <windows.h>
#include <commctrl.h>
#include <objidl.h>
#include <gdiplus.h>

#include <string>
#include <vector>

#include "platform/win32/Win32TestSupport.h"

namespace vbx::testing {

// Waits for a condition, pumping this thread's messages; false when it never held.
template <typename Condition>
bool WaitFor(Condition condition, DWORD limitMs = 60000) {
  const DWORD start = GetTickCount();
  for (;;) {
    if (condition()) return true;
    if (GetTickCount() - start > limitMs) return false;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    Sleep(50);
  }
}

// A visible dialog box of this process (a message box), or null.
inline HWND OwnDialog() {
  struct S { HWND found = nullptr; } s;
  EnumWindows(
      [](HWND hwnd, LPARAM param) -> BOOL {
        DWORD pid = 0;
        GetWindowThreadProcessId(hwnd, &pid);
        wchar_t cls[16] = {};
        GetClassNameW(hwnd, cls, 16);
        if (pid == GetCurrentProcessId() && wcscmp(cls, L"#32770") == 0 && IsWindowVisible(hwnd)) {
          reinterpret_cast<S*>(param)->found = hwnd;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&s));
  return s.found;
}

inline std::string TextOf(HWND hwnd) {
  wchar_t buffer[2048] = {};
  SendMessageTimeoutW(hwnd, WM_GETTEXT, 2048, reinterpret_cast<LPARAM>(buffer), SMTO_ABORTIFHUNG, 5000, nullptr);
  return win32::Narrow(buffer);
}

class TProgramUnderTest {
 public:
  ~TProgramUnderTest() { Stop(); }

  // Starts the program and waits for its visible window of the class.
  bool Start(const std::string& exe, const wchar_t* windowClass = L"TVeltrobox") {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    std::wstring cmd = win32::Widen("\"" + exe + "\"");
    // The program and every tool it starts live in one job, so that the end
    // of the test ends them all (a tool left running keeps the test's output
    // open and CTest waiting).
    job_ = CreateJobObjectW(nullptr, nullptr);
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &si,
                        &pi_))
      return false;
    if (job_) AssignProcessToJobObject(job_, pi_.hProcess);
    ResumeThread(pi_.hThread);
    CloseHandle(pi_.hThread);
    pi_.hThread = nullptr;
    return WaitFor([&] {
      main_ = FindOwn(windowClass);
      return main_ && IsWindowVisible(main_);
    });
  }

  void Stop() {
    if (!pi_.hProcess) return;
    if (WaitForSingleObject(pi_.hProcess, 0) != WAIT_OBJECT_0) {
      if (main_) PostMessageW(main_, WM_CLOSE, 0, 0);
      if (WaitForSingleObject(pi_.hProcess, 15000) != WAIT_OBJECT_0) TerminateProcess(pi_.hProcess, 1);
    }
    if (job_) {
      TerminateJobObject(job_, 1);
      CloseHandle(job_);
      job_ = nullptr;
    }
    CloseHandle(pi_.hProcess);
    pi_.hProcess = nullptr;
  }

  bool Exited(DWORD limitMs) { return WaitForSingleObject(pi_.hProcess, limitMs) == WAIT_OBJECT_0; }
  HWND Main() const { return main_; }

  // A visible top-level window of the program with the class.
  HWND FindOwn(const wchar_t* cls) const {
    struct Search { DWORD pid; const wchar_t* cls; HWND found; } s{pi_.dwProcessId, cls, nullptr};
    EnumWindows(
        [](HWND hwnd, LPARAM param) -> BOOL {
          auto* s = reinterpret_cast<Search*>(param);
          DWORD pid = 0;
          GetWindowThreadProcessId(hwnd, &pid);
          wchar_t cls[64] = {};
          GetClassNameW(hwnd, cls, 64);
          if (pid == s->pid && wcscmp(cls, s->cls) == 0 && IsWindowVisible(hwnd)) {
            s->found = hwnd;
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&s));
    return s.found;
  }

  // The first control of the main window with the class.
  HWND ControlOfClass(const wchar_t* cls) const {
    struct Search { const wchar_t* cls; HWND found; } s{cls, nullptr};
    EnumChildWindows(
        main_,
        [](HWND hwnd, LPARAM param) -> BOOL {
          auto* s = reinterpret_cast<Search*>(param);
          wchar_t name[64] = {};
          GetClassNameW(hwnd, name, 64);
          if (_wcsicmp(name, s->cls) == 0) {
            s->found = hwnd;
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&s));
    return s.found;
  }

  // A control of the main window (at any depth) by its identifier.
  HWND Control(int id) const {
    struct Search { int id; HWND found; } s{id, nullptr};
    EnumChildWindows(
        main_,
        [](HWND hwnd, LPARAM param) -> BOOL {
          auto* s = reinterpret_cast<Search*>(param);
          if (GetDlgCtrlID(hwnd) == s->id) {
            s->found = hwnd;
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&s));
    return s.found;
  }

  // Presses a control without waiting for what it opens.
  void Click(int id) const { PostMessageW(Control(id), BM_CLICK, 0, 0); }

  void SetText(int id, const std::string& text) const {
    std::wstring w = win32::Widen(text);
    SendMessageTimeoutW(Control(id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(w.c_str()), SMTO_ABORTIFHUNG, 5000,
                        nullptr);
  }

  // Chooses an item of a drop-down list as the user would.
  void Choose(int id, int index) const {
    HWND combo = Control(id);
    SendMessageTimeoutW(combo, CB_SETCURSEL, index, 0, SMTO_ABORTIFHUNG, 5000, nullptr);
    PostMessageW(GetParent(combo), WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE), reinterpret_cast<LPARAM>(combo));
  }

  int ItemCount(int id) const {
    DWORD_PTR count = 0;
    SendMessageTimeoutW(Control(id), CB_GETCOUNT, 0, 0, SMTO_ABORTIFHUNG, 5000, &count);
    return static_cast<int>(count);
  }

  // The message box the program shows next; nullptr when none came.
  HWND WaitDialog(DWORD limitMs = 60000) const {
    HWND dialog = nullptr;
    WaitFor([&] { return (dialog = FindOwn(L"#32770")) != nullptr && GetDlgItem(dialog, 0xFFFF); }, limitMs);
    return dialog;
  }
  static std::string DialogText(HWND dialog) { return TextOf(GetDlgItem(dialog, 0xFFFF)); }
  static std::string DialogCaption(HWND dialog) { return TextOf(dialog); }
  static bool HasButton(HWND dialog, int id) {
    HWND b = GetDlgItem(dialog, id);
    return b && IsWindowVisible(b);
  }
  // Answers a message box with a button and waits until it is gone.
  static bool Answer(HWND dialog, int id) {
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
    return WaitFor([&] { return !IsWindow(dialog) || !IsWindowVisible(dialog); }, 30000);
  }

 private:
  PROCESS_INFORMATION pi_{};
  HANDLE job_ = nullptr;
  HWND main_ = nullptr;
};

// The program's list view read through memory of its own process (the list
// view's messages carry pointers, which are not carried across processes).
class RemoteList {
 public:
  explicit RemoteList(HWND list) : list_(list) {
    DWORD pid = 0;
    GetWindowThreadProcessId(list, &pid);
    process_ = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
    if (process_) memory_ = static_cast<char*>(VirtualAllocEx(process_, nullptr, 4096, MEM_COMMIT, PAGE_READWRITE));
  }
  ~RemoteList() {
    if (memory_) VirtualFreeEx(process_, memory_, 0, MEM_RELEASE);
    if (process_) CloseHandle(process_);
  }
  bool Ready() const { return memory_ != nullptr; }

  int Count() const {
    DWORD_PTR count = 0;
    SendMessageTimeoutW(list_, LVM_GETITEMCOUNT, 0, 0, SMTO_ABORTIFHUNG, 5000, &count);
    return static_cast<int>(count);
  }

  std::string Text(int row, int column) const {
    LVITEMW item{};
    item.iSubItem = column;
    item.cchTextMax = 256;
    item.pszText = reinterpret_cast<wchar_t*>(memory_ + 1024);
    WriteProcessMemory(process_, memory_, &item, sizeof item, nullptr);
    DWORD_PTR got = 0;
    SendMessageTimeoutW(list_, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(memory_),
                        SMTO_ABORTIFHUNG, 5000, &got);
    wchar_t text[257] = {};
    ReadProcessMemory(process_, memory_ + 1024, text, 256 * sizeof(wchar_t), nullptr);
    return win32::Narrow(text);
  }

  RECT Rect(int row) const {
    RECT r{LVIR_BOUNDS, 0, 0, 0};
    WriteProcessMemory(process_, memory_, &r, sizeof r, nullptr);
    DWORD_PTR ok = 0;
    SendMessageTimeoutW(list_, LVM_GETITEMRECT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(memory_),
                        SMTO_ABORTIFHUNG, 5000, &ok);
    ReadProcessMemory(process_, memory_, &r, sizeof r, nullptr);
    return r;
  }

  // A click of the left or right button on the row, as the mouse makes it.
  void Click(int row, bool right) const {
    const RECT r = Rect(row);
    const LPARAM at = MAKELPARAM(r.left + 20, (r.top + r.bottom) / 2);
    PostMessageW(list_, right ? WM_RBUTTONDOWN : WM_LBUTTONDOWN, right ? MK_RBUTTON : MK_LBUTTON, at);
    PostMessageW(list_, right ? WM_RBUTTONUP : WM_LBUTTONUP, 0, at);
  }

 private:
  HWND list_;
  HANDLE process_ = nullptr;
  char* memory_ = nullptr;
};

// Saves what the screen shows of a window as a PNG file.
inline bool SaveWindowPicture(HWND hwnd, const std::string& file) {
  using namespace Gdiplus;
  using namespace Gdiplus::DllExports;
  RECT r;
  if (!GetWindowRect(hwnd, &r)) return false;
  const int w = r.right - r.left, h = r.bottom - r.top;
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  HBITMAP bmp = CreateCompatibleBitmap(screen, w, h);
  HGDIOBJ old = SelectObject(mem, bmp);
  BitBlt(mem, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
  SelectObject(mem, old);
  ULONG_PTR token = 0;
  GdiplusStartupInput input;
  bool ok = false;
  if (GdiplusStartup(&token, &input, nullptr) == Gdiplus::Ok) {
    GpBitmap* image = nullptr;
    if (GdipCreateBitmapFromHBITMAP(bmp, nullptr, &image) == Gdiplus::Ok) {
      // The PNG encoder.
      const CLSID png = {0x557CF406, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
      ok = GdipSaveImageToFile(image, win32::Widen(file).c_str(), &png, nullptr) == Gdiplus::Ok;
      GdipDisposeImage(image);
    }
    GdiplusShutdown(token);
  }
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  return ok;
}

// The artefacts folder of the build (beside bin).
inline std::string ArtefactsDir() {
  const std::string dir = path::Join(path::ExtractFileDir(ExeDir()), "artefacts");
  CreateDirectoryW(win32::Widen(dir).c_str(), nullptr);
  return dir;
}

}  // namespace vbx::testing
