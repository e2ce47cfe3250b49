// Environment probes, registry reads and shell helpers on real Windows calls.
#include <algorithm>

#include "core/EnvProbes.h"
#include "core/ShellHelpers.h"
#include "core/TextHelpers.h"
#include "platform/win32/Win32TestSupport.h"

namespace vbx::testing {
namespace {

class EnvShellWin32 : public Win32Test {};

TEST_F(EnvShellWin32, FoldersAndVersion) {
  EXPECT_TRUE(path::EndsWithDelimiter(GetTempDir()));
  EXPECT_TRUE(platform::Files().DirExists(GetWindowsDir()));
  EXPECT_TRUE(platform::Files().FileExists(path::Join(GetSystemDir(), "cmd.exe")));
  EXPECT_NE(GetOSName(), "Unknown");
  EXPECT_EQ(GetOSShortName().find("Windows"), std::string::npos);
  EXPECT_GT(TotalPhysicalMemory(), 0u);
  EXPECT_LE(AvailablePhysicalMemory(), TotalPhysicalMemory());
  EXPECT_FALSE(IsWow64()) << "a 64-bit process never runs under WOW64";
  EXPECT_TRUE(platform::Files().DirExists(GetSpecialFolder(0x0005)));  // CSIDL_PERSONAL
  // A folder number Windows does not know must give an empty text rather than an error.
  EXPECT_EQ(GetSpecialFolder(0x7777), "");
  std::string message;
  EXPECT_TRUE(CheckExFatSupport(message));
}

TEST_F(EnvShellWin32, RegistryReads) {
  HKEY key;
  const wchar_t* kKey = L"Software\\VeltroboxTest";
  // The current user's branch can be written without administrator rights.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  std::wstring text = win32::Widen("青柚子 value");
  // The size is in bytes and counts the closing NUL: a text of n UTF-16 units takes (n + 1) * 2
  // bytes. The text goes beyond ASCII to check the way from UTF-16 to UTF-8.
  RegSetValueExW(key, L"Text", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  DWORD number = 1234;
  RegSetValueExW(key, L"Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4);
  RegCloseKey(key);

  auto& reg = platform::Registry();
  using platform::RegRoot;
  EXPECT_TRUE(reg.KeyExists(RegRoot::CurrentUser, "Software\\VeltroboxTest", true));
  EXPECT_EQ(reg.ReadString(RegRoot::CurrentUser, "Software\\VeltroboxTest", "Text", true),
            "青柚子 value");
  EXPECT_EQ(reg.ReadDword(RegRoot::CurrentUser, "Software\\VeltroboxTest", "Number", false), 1234u);
  // Wrong type and missing values read as absent.
  EXPECT_EQ(reg.ReadDword(RegRoot::CurrentUser, "Software\\VeltroboxTest", "Text", false),
            std::nullopt);
  EXPECT_EQ(reg.ReadString(RegRoot::CurrentUser, "Software\\VeltroboxTest", "None", false),
            std::nullopt);
  // The test's key has no subkeys, which RegDeleteKeyW requires. Deleting it also lets the next
  // line check that an absent key is reported as absent.
  RegDeleteKeyW(HKEY_CURRENT_USER, kKey);
  EXPECT_FALSE(reg.KeyExists(RegRoot::CurrentUser, "Software\\VeltroboxTest", false));

  // The probe answers from the same registry: the InstallDate rule decides here.
  auto installDate = reg.ReadDword(RegRoot::LocalMachine,
                                   "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "InstallDate",
                                   true);
  // The check applies only where there is no MiniNT key and the install date is missing or zero.
  // On an ordinary installation the condition is false and nothing is checked here.
  if (!reg.KeyExists(RegRoot::LocalMachine, "SYSTEM\\CurrentControlSet\\Control\\MiniNT", true) &&
      (!installDate || *installDate == 0)) {
    EXPECT_TRUE(IsRunningInPE());
  }
}

TEST_F(EnvShellWin32, CodePages) {
  auto& env = platform::Env();
  // Plain ASCII is the same in the usual ANSI code pages, so the result does not depend on the
  // machine's language.
  EXPECT_EQ(env.AnsiToUtf8("plain ascii"), "plain ascii");
  EXPECT_EQ(env.AnsiToUtf8(env.Utf8ToAnsi("abc-123")), "abc-123");
}

TEST_F(EnvShellWin32, ShortcutsRoundTrip) {
  WriteFileBytes(In("tool.exe"), "MZ");
  // A name outside ASCII makes sure the link is written and read through the wide-character calls.
  const std::string link = In("工具.lnk");
  ASSERT_TRUE(CreateShortcut(In("tool.exe"), link, "A tool", Dir(), "/x", In("tool.exe"), 0));
  EXPECT_TRUE(platform::Files().FileExists(link));
  EXPECT_TRUE(path::SameText(ResolveShortcut(link), In("tool.exe")));
  EXPECT_EQ(ResolveShortcut(In("none.lnk")), "");
}

TEST_F(EnvShellWin32, Privileges) {
  EXPECT_NO_THROW(SetPrivilege("SeShutdownPrivilege", true));
  try {
    SetPrivilege("SeNoSuchPrivilegeAtAll", true);
    // Reached only when the line above did not throw, so a silently ignored name fails the test.
    FAIL() << "an unknown privilege must raise";
  } catch (const PrivilegeError& e) {
    EXPECT_STRNE(e.what(), "");
  }
}

TEST_F(EnvShellWin32, FindsOwnWindow) {
  EXPECT_EQ(FindProcessWindow(0), 0u);
  // STATIC is a window class Windows registers itself. Without WS_VISIBLE the window starts
  // hidden, which the first search relies on.
  HWND hwnd = CreateWindowExW(0, L"STATIC", L"vbx test", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100,
                              nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(hwnd, nullptr);
  EXPECT_EQ(FindProcessWindow(GetCurrentProcessId()), 0u) << "hidden windows do not count";
  // Shows the window without activating it, so the test does not take the focus from whoever is
  // using the machine.
  ShowWindow(hwnd, SW_SHOWNOACTIVATE);
  EXPECT_EQ(FindProcessWindow(GetCurrentProcessId()), reinterpret_cast<uintptr_t>(hwnd));
  // The window stays visible and only its enabled state changes, so this checks the second
  // condition by itself.
  EnableWindow(hwnd, FALSE);
  EXPECT_EQ(FindProcessWindow(GetCurrentProcessId()), 0u) << "disabled windows do not count";
  DestroyWindow(hwnd);
}

}  // namespace
}  // namespace vbx::testing
