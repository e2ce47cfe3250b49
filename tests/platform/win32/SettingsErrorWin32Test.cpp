// A setting that cannot be saved from a window's handler: the window procedure
// shows the error and the program goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "GuiTestSupport.h"
#include "core/AppConfig.h"
#include "ui/Controls.h"

namespace vbx::testing {
namespace {

// A window whose command saves the ISO folder, as the ISO page's browse button does.
class TSavingWindow : public ui::TWindow {
 public:
  explicit TSavingWindow(TAppConfig& config) : config_(config) {}
  bool Create() {
    Register(L"VbxSettingsTestWindow", false, nullptr);
    return CreateIn(L"VbxSettingsTestWindow", L"settings", WS_OVERLAPPEDWINDOW, 0, 0, 0, 200, 100, nullptr) !=
           nullptr;
  }
  int saves = 0;

 protected:
  void OnCommand(int, int, HWND) override {
    config_.SetISOPath("C:\\Images " + std::to_string(++saves));
  }

 private:
  TAppConfig& config_;
};

class SettingsErrorWin32 : public Win32Test {};

TEST_F(SettingsErrorWin32, AConfigErrorInAWindowProcedureIsShownAndTheProgramGoesOn) {
  TAppConfig config;
  // A file stands where the configuration's folder must be made.
  WriteFileBytes(In("blocked"), "a file");
  config.ConfigFile = In("blocked\\Data\\Config");
  TSavingWindow window(config);
  ASSERT_TRUE(window.Create());

  std::atomic<bool> done{false};
  std::string shown;
  std::thread helper([&] {
    HWND dialog = nullptr;
    WaitFor([&] { return done || (dialog = OwnDialog()) != nullptr; }, 30000);
    if (!dialog || done) return;
    shown = TextOf(GetDlgItem(dialog, 0xFFFF));
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  });
  const LRESULT result = SendMessageW(window.Handle(), WM_COMMAND, MAKEWPARAM(1, BN_CLICKED), 0);
  done = true;
  helper.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(window.saves, 1);
  EXPECT_EQ(shown.rfind(ui::kTextSettingsNotSaved, 0), 0u) << shown;
  EXPECT_NE(shown.find("blocked"), std::string::npos) << "the reason names the folder: " << shown;

  // The window still works: with a usable folder the setting is saved.
  config.ConfigFile = In("Data\\Config");
  SendMessageW(window.Handle(), WM_COMMAND, MAKEWPARAM(1, BN_CLICKED), 0);
  EXPECT_EQ(window.saves, 2);
  EXPECT_EQ(config.GetISOPath(), "C:\\Images 2");
}

}  // namespace
}  // namespace vbx::testing
