// The uninstall copy's run on Windows for a program that ran from a drive root
// (the simulated stick's letter) and from a Downloads folder: the program's own
// files go, everything else stays, and nothing asks about deleting the folder.
#include <winsock2.h>
#include <windows.h>
#include <shlwapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "GuiTestSupport.h"
#include "SimulatedMachineTestSupport.h"
#include "StatsReceiverTestSupport.h"
#include "ui/StartupUi.h"

namespace vbx::testing {
namespace {

bool There(const std::string& p) { return GetFileAttributesW(win32::Widen(p).c_str()) != INVALID_FILE_ATTRIBUTES; }

constexpr const char* kProgramBytes = "the installed program, 42 bytes long......";

class UninstallWin32 : public SimulatedMachineTest {
 protected:
  UninstallWin32() : SimulatedMachineTest(1, false) {}

  void SetUp() override {
    SimulatedMachineTest::SetUp();
    ASSERT_FALSE(machine_.letters.empty());
    // The uninstall copy lies in the temporary folder, as the first run leaves it.
    copy_ = path::Join(platform::Env().TempDir(), "vbxuninst" + std::to_string(GetCurrentProcessId()) + ".exe");
    WriteFileBytes(copy_, kProgramBytes);
    config_->ProgramPath = copy_;
    config_->DesktopShortcut = In("desktop.lnk");
    config_->ProgramsShortcut = In("programs.lnk");
    // No uninstall entry left by another test: the program is the one in the folder.
    platform::Registry().DeleteKey(platform::RegRoot::LocalMachine, TAppConfig::UninstallKey, false);
  }
  void TearDown() override {
    DeleteFileW(win32::Widen(copy_).c_str());
    SimulatedMachineTest::TearDown();
  }

  // The program installed in the folder, beside the user's files.
  void Install(const std::string& folder, bool userFileInData) {
    CreateDirectoryW(win32::Widen(folder).c_str(), nullptr);
    for (const char* sub : {"Data", "Data\\Bin", "Data\\File", "Photos"})
      CreateDirectoryW(win32::Widen(path::Join(folder, sub)).c_str(), nullptr);
    WriteFileBytes(path::Join(folder, "Veltrobox.exe"), kProgramBytes);
    for (const char* own : {"Data\\Hash", "Data\\Config", "Data\\Bin\\7za.dll", "Data\\File\\UD.7z"})
      WriteFileBytes(path::Join(folder, own), "the program's");
    WriteFileBytes(path::Join(folder, "notes.txt"), "the user's");
    WriteFileBytes(path::Join(folder, "Photos\\a.jpg"), "the user's");
    if (userFileInData) WriteFileBytes(path::Join(folder, "Data\\report.docx"), "the user's");
    WriteFileBytes(config_->DesktopShortcut, "link");
  }

  // Runs the uninstall copy in the folder; a helper answers every box with
  // Yes (or OK) and keeps its text.
  std::vector<std::string> RunCopyIn(const std::string& folder) {
    wchar_t saved[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, saved);
    EXPECT_TRUE(SetCurrentDirectoryW(win32::Widen(folder).c_str())) << folder;
    std::atomic<bool> done{false};
    std::mutex lock;
    std::vector<std::string> shown;
    std::thread helper([&] {
      while (!done) {
        HWND dialog = nullptr;
        WaitFor([&] { return done || (dialog = OwnDialog()) != nullptr; }, 60000);
        if (!dialog || done) break;
        {
          std::lock_guard<std::mutex> guard(lock);
          shown.push_back(TextOf(GetDlgItem(dialog, 0xFFFF)));
        }
        const int id = GetDlgItem(dialog, IDYES) ? IDYES : IDOK;
        PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0);
        WaitFor([&] { return !IsWindow(dialog) || !IsWindowVisible(dialog); }, 30000);
      }
    });
    ui::Win32StartupUi(*config_, {}).Uninstall();
    done = true;
    helper.join();
    SetCurrentDirectoryW(saved);
    std::lock_guard<std::mutex> guard(lock);
    return shown;
  }

  void ExpectOnlyTheProgramGone(const std::string& folder, const std::vector<std::string>& shown) {
    EXPECT_FALSE(There(path::Join(folder, "Veltrobox.exe")));
    for (const char* own : {"Data\\Hash", "Data\\Config", "Data\\Bin", "Data\\File"})
      EXPECT_FALSE(There(path::Join(folder, own))) << own;
    EXPECT_FALSE(There(config_->DesktopShortcut));
    EXPECT_EQ(ReadFileBytes(path::Join(folder, "notes.txt")), "the user's");
    EXPECT_EQ(ReadFileBytes(path::Join(folder, "Photos\\a.jpg")), "the user's");
    EXPECT_EQ(shown, std::vector<std::string>{"青柚子U盘启动装机工具 已从你的计算机卸载。"})
        << "no question about deleting the folder";
  }

  std::string copy_;
};

TEST_F(UninstallWin32, FromADriveRootOnlyTheProgramsFilesGo) {
  const std::string root = machine_.letters[0] + "\\";
  Install(root, true);
  const auto shown = RunCopyIn(root);
  ExpectOnlyTheProgramGone(root, shown);
  EXPECT_EQ(ReadFileBytes(root + "Data\\report.docx"), "the user's");
  EXPECT_TRUE(There(root));
}

TEST_F(UninstallWin32, FromTheDownloadsFolderOnlyTheProgramsFilesGo) {
  const std::string downloads = In("Downloads");
  Install(downloads, false);
  const auto shown = RunCopyIn(downloads);
  ExpectOnlyTheProgramGone(downloads, shown);
  EXPECT_FALSE(There(downloads + "\\Data")) << "it held nothing else";
  EXPECT_TRUE(There(downloads));
}

TEST_F(UninstallWin32, TheProgramsOwnFolderGoesWhole) {
  const std::string own = In("Veltrobox");
  Install(own, false);
  const auto shown = RunCopyIn(own);
  EXPECT_FALSE(There(own));
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].rfind("程序所在目录并不是空目录，是否删除该目录？", 0), 0u) << shown[0];
  EXPECT_TRUE(There(Dir())) << "a parent that is not empty stays";
}

// The first run sends the deployment report the PE side left in the registry
// before it hands over to the copy; accepted, its values are gone.
TEST_F(UninstallWin32, TheFirstRunSendsThePendingInstallReport) {
  const wchar_t* key = L"SOFTWARE\\Veltrobox";
  SHDeleteKeyW(HKEY_LOCAL_MACHINE, key);
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &h,
                            nullptr),
            ERROR_SUCCESS);
  const DWORD id = 77, mode = 1, type = 2;
  RegSetValueExW(h, L"InstallID", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&id), sizeof id);
  RegSetValueExW(h, L"Mode", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&mode), sizeof mode);
  RegSetValueExW(h, L"Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), sizeof type);
  const std::wstring name = L"Win11 家庭版.esd";
  RegSetValueExW(h, L"FileName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                 static_cast<DWORD>((name.size() + 1) * sizeof(wchar_t)));
  const uint64_t size = 4294967296ull;
  RegSetValueExW(h, L"FileSize", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&size), sizeof size);
  RegCloseKey(h);

  LoopbackServer server;
  server.Set("/", {200, "ok", "text/plain"});
  AcceptReports(server);
  config_->StatisticsServer = server.Root();
  // The installed program is not there: the copy step fails, nothing starts.
  config_->ProgramPath = In("installed\\Veltrobox.exe");
  const std::vector<std::string> shown = RunCopyIn(In(""));
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown[0].rfind("你确定要卸载 ", 0), 0u) << shown[0];

  const auto reports = ReportsReceived(server, "5");
  ASSERT_EQ(reports.size(), 1u);
  auto f = reports[0].fields;
  EXPECT_TRUE(reports[0].signedRight);
  EXPECT_EQ(f["imgname"], "Win11 家庭版.esd");
  EXPECT_EQ(f["imgsize"], "4294967296");
  EXPECT_EQ(f["install_system_model"], "1");
  EXPECT_EQ(f["install_type"], "2");
  HKEY left = nullptr;
  const bool keyLeft =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ | KEY_WOW64_64KEY, &left) == ERROR_SUCCESS;
  if (left) RegCloseKey(left);
  EXPECT_FALSE(keyLeft) << "accepted: the values and the key are gone";
  SHDeleteKeyW(HKEY_LOCAL_MACHINE, key);
}

}  // namespace
}  // namespace vbx::testing
