// Stand-in for the PC emulator. It checks its command line strictly, records
// it, and "boots" the machine by opening a top-level window of its own that
// stays until it is closed or the process is ended.
//
// Grammar (exactly these words in this order):
//   myqemu.exe -L <folder> -m <MiB> -localtime (-vga std | -bios <firmware>)
//              -snapshot (-hda \\.\PhysicalDrive<N> | -cdrom <iso>) -boot c
// <folder> exists and holds the BIOS image (bios-256k.bin) and, for -bios,
// the named firmware file (efi64.bin or efi32.bin); <MiB> is 1 to 768; disk N
// is a simulated disk of the manifest (VBX_SIMULATED_DISKS); <iso> is an
// existing ISO image.
//
// Log (VBX_STANDIN_LOG): "myqemu: started <whole command line>", then
// "myqemu: title <text>" for every title the window gets, "myqemu: renamed"
// when it has given itself a new title, "myqemu: closed" when its window was
// closed. Its own titles are "QEMU" and, half a second after the window
// appears, "QEMU [running]" (as the real emulator retitles its window).
//
// Exit codes: 0 after the window was closed; 2 bad command line;
// 1 when told to fail (VBX_STANDIN_MODE).

#include <windows.h>

#include <string>
#include <vector>

#include "boot/OscdimgClass.h"
#include "common/DiskStandin.h"
#include "core/Path.h"
#include "platform/win32/Win32Text.h"

using namespace vbx;
using namespace vbx::standin;

namespace {

constexpr const wchar_t* kClass = L"VbxMyQemuWindow";
constexpr UINT_PTR kRenameTimer = 1;

int Fatal(const std::string& text) {
  Print("myqemu: " + text + "\r\n");
  AppendLog("myqemu: refused: " + text);
  return 2;
}

bool FileThereW(const std::string& file) {
  const DWORD a = GetFileAttributesW(win32::Widen(file).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool FolderThere(const std::string& folder) {
  const DWORD a = GetFileAttributesW(win32::Widen(folder).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool Digits(const std::string& text) {
  if (text.empty() || text.size() > 6) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Why the arguments are not the emulator's grammar; empty when they are.
std::string Problem(const std::vector<std::string>& a) {
  if (a.size() != 12) return "expected 12 arguments, got " + std::to_string(a.size());
  if (a[0] != "-L") return "expected -L first";
  const std::string& folder = a[1];
  if (folder.empty() || folder.back() == '\\' || !FolderThere(folder)) return "no data folder " + folder;
  if (!FileThereW(path::Join(folder, "bios-256k.bin"))) return "no BIOS image in " + folder;
  if (a[2] != "-m" || !Digits(a[3])) return "expected -m <MiB>";
  const long mib = std::stol(a[3]);
  if (mib < 1 || mib > 768) return "memory out of range: " + a[3];
  if (a[4] != "-localtime") return "expected -localtime";
  if (a[5] == "-vga") {
    if (a[6] != "std") return "expected -vga std";
  } else if (a[5] == "-bios") {
    if (a[6] != "efi64.bin" && a[6] != "efi32.bin") return "unknown firmware " + a[6];
    if (!FileThereW(path::Join(folder, a[6]))) return "firmware missing: " + a[6];
  } else {
    return "expected -vga or -bios";
  }
  if (a[7] != "-snapshot") return "expected -snapshot";
  if (a[8] == "-hda") {
    const std::string prefix = "\\\\.\\PhysicalDrive";
    if (a[9].rfind(prefix, 0) != 0 || !Digits(a[9].substr(prefix.size()))) return "bad disk " + a[9];
    std::string reason;
    if (!DiskOfNumber(std::stoi(a[9].substr(prefix.size())), reason)) return "disk not found: " + reason;
  } else if (a[8] == "-cdrom") {
    if (!FileThereW(a[9]) || !IsIsoImage(a[9])) return "not an ISO image: " + a[9];
  } else {
    return "expected -hda or -cdrom";
  }
  if (a[10] != "-boot" || a[11] != "c") return "expected -boot c";
  return {};
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_SETTEXT:
      AppendLog("myqemu: title " + win32::Narrow(reinterpret_cast<const wchar_t*>(lParam)));
      break;
    case WM_TIMER:
      if (wParam == kRenameTimer) {
        KillTimer(hwnd, kRenameTimer);
        SetWindowTextW(hwnd, L"QEMU [running]");
        AppendLog("myqemu: renamed");
      }
      return 0;
    case WM_CLOSE:
      AppendLog("myqemu: closed");
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  Start("myqemu");
  const auto args = Arguments(argc, argv);
  if (const std::string problem = Problem(args); !problem.empty()) return Fatal(problem);
  AppendLog("myqemu: started " + win32::Narrow(GetCommandLineW()));

  WNDCLASSW wc{};
  wc.lpfnWndProc = WindowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kClass;
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  RegisterClassW(&wc);
  HWND hwnd = CreateWindowExW(0, kClass, L"QEMU", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 320, 200,
                              nullptr, nullptr, wc.hInstance, nullptr);
  if (!hwnd) return Fatal("cannot open a window");
  // The first show takes the start-up state the caller asked for (hidden);
  // the emulator's window shows itself all the same.
  ShowWindow(hwnd, SW_SHOWNORMAL);
  ShowWindow(hwnd, SW_SHOWNORMAL);
  UpdateWindow(hwnd);
  SetTimer(hwnd, kRenameTimer, 500, nullptr);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}
