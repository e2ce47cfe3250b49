// The installer window of the real program started from a foreign folder.
#include <gtest/gtest.h>

#include "GuiTestSupport.h"
#include "core/AppConfig.h"

namespace vbx::testing {
namespace {

// Runs a copy of Veltrobox.exe from a scratch folder and drives its installer window from outside,
// through window handles and messages. The fixture takes a named mutex before the base setup and
// gives it back after the base teardown, so fixtures holding the same name take turns. The test
// checks the window's texts, size and read-only target, saves a picture, then closes the window
// twice: Cancel first, as OK ends the program.
class InstallFormWin32 : public Win32Test {
 protected:
  void SetUp() override {
    // The name makes the mutex visible to other processes of the session. FALSE leaves it unowned,
    // so ownership comes from the wait below, which has no time limit.
    turn_ = CreateMutexW(nullptr, FALSE, L"VbxTestProgramRuns");
    WaitForSingleObject(turn_, INFINITE);
    Win32Test::SetUp();
  }
  void TearDown() override {
    program_.Stop();
    Win32Test::TearDown();
    ReleaseMutex(turn_);
    CloseHandle(turn_);
  }
  TProgramUnderTest program_;
  HANDLE turn_ = nullptr;
};

TEST_F(InstallFormWin32, ShowsTheTargetAndAsksBeforeClosing) {
  // The program in a foreign folder, configured to run only when installed.
  const std::string foreign = In("download\\Veltrobox.exe");
  ASSERT_EQ(ForceDirectories(In("download\\Data")), 0u);
  ASSERT_TRUE(CopyFileW(win32::Widen(path::Join(ExeDir(), "Veltrobox.exe")).c_str(), win32::Widen(foreign).c_str(),
                        FALSE));
  WriteFileBytes(In("download\\Data\\Config"), "[Config]\r\nGeneral=1\r\n");

  ASSERT_TRUE(program_.Start(foreign, L"TInstallForm")) << "the installer window appears";
  EXPECT_EQ(TextOf(program_.Main()), "青柚子安装程序");
  RECT client;
  GetClientRect(program_.Main(), &client);
  EXPECT_EQ(client.right, 600);
  EXPECT_EQ(client.bottom, 380);
  HWND edit = program_.ControlOfClass(L"Edit");
  ASSERT_NE(edit, nullptr);
  EXPECT_FALSE(TextOf(edit).empty()) << "the target is pre-set";
  EXPECT_TRUE(GetWindowLongW(edit, GWL_STYLE) & ES_READONLY);
  RedrawWindow(program_.Main(), nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
  // WM_NULL does nothing, but the call returns once the window's thread has handled it, or after 5
  // seconds at most.
  SendMessageTimeoutW(program_.Main(), WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 5000, nullptr);
  Sleep(500);
  EXPECT_TRUE(SaveWindowPicture(program_.Main(), path::Join(ArtefactsDir(), "install_form.png")));

  // Closing asks; Cancel keeps the window, OK ends the program without installing.
  for (int answer : {IDCANCEL, IDOK}) {
    // Posted, not sent: a send would block until the close question was answered, and the code
    // that answers it comes after this line.
    PostMessageW(program_.Main(), WM_CLOSE, 0, 0);
    HWND box = program_.WaitDialog();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(TProgramUnderTest::DialogText(box), "你确实要退出 青柚子 安装程序吗？");
    EXPECT_EQ(TProgramUnderTest::DialogCaption(box), "青柚子安装程序");
    ASSERT_TRUE(TProgramUnderTest::Answer(box, answer));
    if (answer == IDCANCEL) {
      EXPECT_TRUE(WaitFor([&] { return IsWindowVisible(program_.Main()) != 0; }, 5000));
    }
  }
  EXPECT_TRUE(program_.Exited(30000)) << "the program ends when the installer is left";
}

}  // namespace
}  // namespace vbx::testing
