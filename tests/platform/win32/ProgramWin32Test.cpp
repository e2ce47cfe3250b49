// The real program started as a user would start it.
#include <algorithm>

#include "core/AppConfig.h"
#include "core/Startup.h"
#include "platform/win32/Win32TestSupport.h"

namespace vbx::testing {
namespace {

class ProgramWin32 : public Win32Test {
 protected:
  // The tests of this suite run the program, which takes the instance mutex:
  // they take turns, also across the test processes that run side by side.
  void SetUp() override {
    turn_ = CreateMutexW(nullptr, FALSE, L"VbxTestProgramRuns");
    WaitForSingleObject(turn_, INFINITE);
    Win32Test::SetUp();
  }
  void TearDown() override {
    Win32Test::TearDown();
    ReleaseMutex(turn_);
    CloseHandle(turn_);
  }
  HANDLE turn_ = nullptr;

  std::string Program() const { return path::Join(ExeDir(), "Veltrobox.exe"); }

  // Starts the program and waits for it, pumping this thread's messages so
  // that windows of the test can answer it. Exit code, or -1 on time-out.
  int64_t RunProgram(const std::string& exe, const std::string& args, DWORD limitMs) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::wstring cmd = win32::Widen("\"" + exe + "\" " + args);
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      return -2;
    CloseHandle(pi.hThread);
    const DWORD start = GetTickCount();
    int64_t result = -1;
    while (GetTickCount() - start < limitMs) {
      DWORD r = MsgWaitForMultipleObjects(1, &pi.hProcess, FALSE, 100, QS_ALLINPUT);
      if (r == WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        result = code;
        break;
      }
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
    if (result == -1) TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hProcess);
    return result;
  }
};

bool g_restored = false;

LRESULT CALLBACK FakeMainWindow(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_SYSCOMMAND && (wParam & 0xFFF0) == SC_RESTORE) g_restored = true;
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

TEST_F(ProgramWin32, SecondStartActivatesTheRunningInstance) {
  // This test plays the running instance: it holds the mutex and a main window.
  bool existed = false;
  uintptr_t mutex = platform::Processes().CreateNamedMutex(InstanceMutexName, existed);
  ASSERT_FALSE(existed);
  WNDCLASSW wc{};
  wc.lpfnWndProc = FakeMainWindow;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"TVeltrobox";
  ASSERT_TRUE(RegisterClassW(&wc));
  HWND hwnd = CreateWindowExW(0, L"TVeltrobox", L"running", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                              nullptr, nullptr, wc.hInstance, nullptr);
  ASSERT_NE(hwnd, nullptr);
  ShowWindow(hwnd, SW_MINIMIZE);

  g_restored = false;
  EXPECT_EQ(RunProgram(Program(), "", 30000), 0) << "the second start ends by itself";
  EXPECT_TRUE(g_restored) << "the running main window was restored";

  DestroyWindow(hwnd);
  UnregisterClassW(L"TVeltrobox", wc.hInstance);
  platform::Processes().ReleaseNamedMutex(mutex);
}

TEST_F(ProgramWin32, SilentStartFromAForeignFolderInstalls) {
  // The installed copy lives in a folder of a drive root that the folder scan
  // finds (it holds Veltrobox.exe and Data\Hash).
  const std::string target =
      "C:\\vbx_install_" + std::to_string(GetCurrentProcessId()) + "\\";
  DeleteTree(target);
  ASSERT_EQ(ForceDirectories(target + "Data"), 0u);
  WriteFileBytes(target + "Veltrobox.exe", "old copy");
  WriteFileBytes(target + "Data\\Hash", "");

  // The program in a foreign folder, configured to run only when installed.
  const std::string foreign = In("download\\Veltrobox.exe");
  ASSERT_EQ(ForceDirectories(In("download\\Data")), 0u);
  ASSERT_TRUE(CopyFileW(win32::Widen(Program()).c_str(), win32::Widen(foreign).c_str(), FALSE));
  WriteFileBytes(In("download\\Data\\Config"), "[Config]\r\nGeneral=1\r\n");

  TAppConfig probe;  // for the shortcut paths of this machine
  const std::string programsLink = probe.ProgramsShortcut, desktopLink = probe.DesktopShortcut;
  DeleteFileW(win32::Widen(programsLink).c_str());
  DeleteFileW(win32::Widen(desktopLink).c_str());

  EXPECT_EQ(RunProgram(foreign, "/silent", 60000), 0);

  EXPECT_TRUE(ReadFileBytes(target + "Veltrobox.exe") == ReadFileBytes(foreign))
      << "the running program was copied over the installed one; installed size "
      << ReadFileBytes(target + "Veltrobox.exe").size();
  EXPECT_TRUE(path::SameText(ResolveShortcut(programsLink), target + "Veltrobox.exe"));
  EXPECT_TRUE(path::SameText(ResolveShortcut(desktopLink), target + "Veltrobox.exe"));
  Sleep(500);
  EXPECT_EQ(FindWindowW(L"TVeltrobox", nullptr), nullptr) << "no relaunch when silent";

  DeleteFileW(win32::Widen(programsLink).c_str());
  DeleteFileW(win32::Widen(desktopLink).c_str());
  DeleteTree(target);
}


TEST_F(ProgramWin32, PostInstallStepWithNoStatus) {
  // A deployed Windows runs the program once with /inst: the Programs-menu link
  // points to it, and with /nostatus the uninstall entry is written.
  const std::string program = In("deployed\\Veltrobox.exe");
  MakeDir("deployed");
  ASSERT_TRUE(CopyFileW(win32::Widen(Program()).c_str(), win32::Widen(program).c_str(), FALSE));
  TAppConfig probe;
  const std::string link = probe.ProgramsShortcut;
  DeleteFileW(win32::Widen(link).c_str());
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, win32::Widen(TAppConfig::UninstallKey).c_str());

  EXPECT_EQ(RunProgram(program, "/inst /nostatus", 60000), 0);
  EXPECT_TRUE(path::SameText(ResolveShortcut(link), program)) << ResolveShortcut(link);
  EXPECT_EQ(platform::Registry().ReadString(platform::RegRoot::LocalMachine,
                                            TAppConfig::UninstallKey, "UninstallString", false),
            "\"" + program + "\" /uninst");

  DeleteFileW(win32::Widen(link).c_str());
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, win32::Widen(TAppConfig::UninstallKey).c_str());
}

}  // namespace
}  // namespace vbx::testing
