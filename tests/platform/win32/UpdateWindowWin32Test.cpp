// The program update as the user meets it: the main window (on a thread of
// this process, its update service pointed at the tests' own loopback server
// with a key of the test's) asks the update question with the version and the
// notes, updates silently when told to, shows the progress window, reports a
// file that cannot be installed, closes while a download runs without waiting
// on it, and closes and restarts after the new program is in place.
#include <atomic>
#include <memory>

#include <nlohmann/json.hpp>

#include "GuiTestSupport.h"
#include "app/EngineHost.h"
#include "payload/PayloadDigest.h"
#include "core/AppConfig.h"
#include "fakes/FakePlatform.h"
#include "online/Signature.h"
#include "online/DriverOnlineClass.h"
#include "online/UpdateClass.h"
#include "tasks/UpdateWiring.h"
#include "platform/Platform.h"
#include "platform/win32/LoopbackServer.h"
#include "tasks/Engine.h"
#include "ui/Controls.h"
#include "ui/MainWindow.h"
#include "ui/Skin.h"

namespace vbx::testing {
namespace {

using nlohmann::json;

std::string Body(size_t size, char salt) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 37 + (i >> 11) + salt) & 0xFF);
  return s;
}

// Ends the window's thread where the program would end its process, after
// recording that it did.
class ExitingProcesses : public fakes::FakeProcesses {
 public:
  std::atomic<bool> exited{false};
  [[noreturn]] void ExitNow(uint32_t) override {
    exited = true;
    ExitThread(0);
  }
};

class UpdateWindowWin32 : public Win32Test {
 protected:
  void SetUp() override {
    Win32Test::SetUp();
    real_ = platform::Os();
    turn_ = CreateMutexW(nullptr, FALSE, L"VbxTestProgramRuns");
    WaitForSingleObject(turn_, INFINITE);
    ASSERT_TRUE(online::NewEd25519Key(secret_, publicKey_));
    config_ = std::make_unique<TAppConfig>();
    MakeDir("prog");
    MakeDir("work");
    config_->ProgramDir = In("prog") + "\\";
    config_->ProgramPath = In("prog\\Veltrobox.exe");
    config_->AppDir = config_->ProgramDir;
    config_->HashFile = In("prog\\Hash");
    config_->ConfigFile = In("prog\\Config");
    config_->WorkDir = In("work") + "\\";
    config_->FixedInstall = true;
    config_->VersionChanged = false;
    config_->Channel.clear();
    WriteFileBytes(config_->ProgramPath, "the old program");
  }
  void TearDown() override {
    if (thread_) {
      if (HWND main = main_.load()) PostMessageW(main, WM_CLOSE, 0, 0);
      if (WaitForSingleObject(thread_, 30000) != WAIT_OBJECT_0) ADD_FAILURE() << "the window did not end";
      CloseHandle(thread_);
    }
    platform::InstallPlatform(real_);
    ReleaseMutex(turn_);
    CloseHandle(turn_);
    Win32Test::TearDown();
  }

  // The document as served, signed with the test's key.
  // Signed with the test's key; a document without a serial gets the first one.
  void Serve(json doc) {
    if (!doc.contains("serial")) doc["serial"] = 1;
    const std::string text = doc.dump(1);
    server_.Set("/vbx1/update.json", {200, text, "application/json; charset=utf-8"});
    server_.Set("/vbx1/update.json.sig", {200, online::SignEd25519(secret_, text), "text/plain"});
  }
  std::pair<std::string, std::string> Digests(const std::string& bytes) {
    const std::string file = In("probe.bin");
    WriteFileBytes(file, bytes);
    auto d = std::make_pair(FileDigest(file), online::FileSha256(file));
    DeleteFileW(win32::Widen(file).c_str());
    return d;
  }
  // A program update served at files/new.exe; "hash" differs from the running file.
  json ProgramDocument(const std::string& body, bool silent, int chunkDelayMs = 0) {
    Route route{200, body};
    route.chunkDelayMs = chunkDelayMs;
    server_.Set("/vbx1/files/new.exe", route);
    const auto d = Digests(body);
    return {{"enable", true},
            {"update", {{"name", "Veltrobox"}, {"ver", "9.9.1"}, {"time", "2025-03-01"},
                        {"history", "修正了U盘识别问题\r\n加快了下载"}, {"silent", silent},
                        {"hash", d.first}, {"url", "files/new.exe"}, {"filehash", d.first},
                        {"filesha256", d.second}}}};
  }

  // Opens the main window on its own thread; the network handler's update check follows.
  void Open() {
    thread_ = CreateThread(nullptr, 0, &UpdateWindowWin32::WindowThread, this, 0, nullptr);
    ASSERT_NE(thread_, nullptr);
    ASSERT_TRUE(WaitFor([&] { return main_.load() != nullptr || ended_; })) << "the main window";
    ASSERT_NE(main_.load(), nullptr);
  }
  static DWORD WINAPI WindowThread(void* param) {
    auto* self = static_cast<UpdateWindowWin32*>(param);
    ui::TGdiplusSession gdiplus;
    {
      // The program's own composition of the engine.
      ui::TVeltrobox window(*self->config_, [](TAppConfig& c) -> std::unique_ptr<IEngineHost> {
        return std::make_unique<win32::TEngineHost>(c);
      });
      if (window.Create()) {
        online::TUpdateClass* update = window.Engine().Update();
        update->server = {self->server_.Root(), self->server_.Root(), self->publicKey_};
        // The driver service, started once online, asks only the loopback server too.
        window.Engine().Drivers()->server.probeUrl = self->server_.Root();
        window.Engine().Drivers()->server.serviceUrl = self->server_.Root() + "drivers";
        update->restartAtExit = self->restartAtExit_;
        self->main_ = window.Handle();
        window.Run();
        self->closedItself_ = !self->closeAsked_;
        self->parked_ = update->OldProgramFile;
      }
      self->main_ = nullptr;
      // The program ends through its exit path: the shell and the process
      // end are the test's from here on.
      if (self->restartAtExit_) {
        platform::Platform exiting = self->real_;
        exiting.shell = &self->shell_;
        exiting.processes = &self->processes_;
        platform::InstallPlatform(exiting);
      }
    }
    self->ended_ = true;
    return 0;
  }
  bool Ended(DWORD limitMs) { return WaitForSingleObject(thread_, limitMs) == WAIT_OBJECT_0; }

  // The next message box of the program, its text and caption.
  HWND Box(DWORD limitMs = 60000) {
    HWND box = nullptr;
    WaitFor([&] { return (box = OwnDialog()) != nullptr; }, limitMs);
    return box;
  }
  HWND UpdateForm() {
    HWND form = nullptr;
    WaitFor([&] {
      form = FindWindowW(L"VbxUpdateForm", nullptr);
      return form && IsWindowVisible(form);
    });
    return form;
  }
  HWND MainControl(int id) { return GetDlgItem(main_.load(), id); }

  LoopbackServer server_;
  std::unique_ptr<TAppConfig> config_;
  std::string secret_, publicKey_;
  HANDLE turn_ = nullptr;
  HANDLE thread_ = nullptr;
  std::atomic<HWND> main_{nullptr};
  std::atomic<bool> ended_{false}, closedItself_{false}, closeAsked_{false};
  bool restartAtExit_ = false;
  std::string parked_;
  platform::Platform real_{};
  fakes::FakeShell shell_;
  ExitingProcesses processes_;
};

TEST_F(UpdateWindowWin32, TheQuestionShowsTheVersionTimeAndNotes) {
  Serve(ProgramDocument(Body(200000, 1), false));
  Open();
  HWND box = Box();
  ASSERT_NE(box, nullptr) << "the update question";
  EXPECT_EQ(TProgramUnderTest::DialogCaption(box), online::kUpdateFoundCaption);
  EXPECT_EQ(TProgramUnderTest::DialogText(box),
            "检测到新版本：9.9.1\r\n\r\n更新时间：2025-03-01\r\n\r\n主程序\r\n修正了U盘识别问题\r\n加快了下载"
            "\r\n\r\n是否立即更新最新版本？");
  EXPECT_TRUE(TProgramUnderTest::HasButton(box, IDYES) && TProgramUnderTest::HasButton(box, IDNO));
  EXPECT_EQ(TextOf(MainControl(ui::kIdNewVersion)), "检测到新版本");
  EXPECT_TRUE(IsWindowVisible(MainControl(ui::kIdDownNew))) << "the link beside it";
  ASSERT_TRUE(TProgramUnderTest::Answer(box, IDNO));
  Sleep(1500);
  EXPECT_EQ(server_.RequestsOf("/vbx1/files/new.exe").size(), 0u) << "No: nothing downloaded";

  // The link asks again.
  PostMessageW(main_.load(), WM_COMMAND, MAKEWPARAM(ui::kIdDownNew, BN_CLICKED),
               reinterpret_cast<LPARAM>(MainControl(ui::kIdDownNew)));
  box = Box();
  ASSERT_NE(box, nullptr) << "the question from the link";
  EXPECT_EQ(TProgramUnderTest::DialogCaption(box), online::kUpdateFoundCaption);
  ASSERT_TRUE(TProgramUnderTest::Answer(box, IDNO));
}

// Yes downloads the program in the progress window, puts it in place, tells
// so, closes the window and restarts the new program with the parked file.
TEST_F(UpdateWindowWin32, AnsweredYesTheProgramIsUpdatedAndRestarted) {
  restartAtExit_ = true;
  const std::string fresh = Body(3 << 20, 2);
  Serve(ProgramDocument(fresh, false, 40));
  Open();
  HWND box = Box();
  ASSERT_NE(box, nullptr) << "the update question";
  ASSERT_TRUE(TProgramUnderTest::Answer(box, IDYES));
  HWND form = UpdateForm();
  ASSERT_NE(form, nullptr) << "the progress window";
  EXPECT_EQ(TextOf(form), "更新程序");
  // The modal loop disables its owner right after showing the window.
  EXPECT_TRUE(WaitFor([&] { return !IsWindowEnabled(main_.load()); })) << "shown modally";
  box = Box(120000);
  ASSERT_NE(box, nullptr) << "the end of the update";
  EXPECT_EQ(TProgramUnderTest::DialogText(box), "程序所有组件下载完成，将关闭程序以进行组件更新。");
  EXPECT_FALSE(IsWindowVisible(form)) << "the progress window is gone";
  ASSERT_TRUE(TProgramUnderTest::Answer(box, IDOK));
  ASSERT_TRUE(Ended(60000)) << "the window closes by itself";
  EXPECT_TRUE(closedItself_);
  EXPECT_TRUE(ReadFileBytes(config_->ProgramPath) == fresh) << "the new program is in place";
  ASSERT_FALSE(parked_.empty());
  EXPECT_EQ(ReadFileBytes(parked_), "the old program");
  EXPECT_TRUE(processes_.exited) << "the process ends";
  ASSERT_EQ(shell_.executes.size(), 1u) << "the new program is started";
  EXPECT_EQ(shell_.executes[0].file, config_->ProgramPath);
  EXPECT_EQ(shell_.executes[0].params, "\"" + parked_ + "\"");
}

TEST_F(UpdateWindowWin32, ASilentUpdateAsksNothing) {
  restartAtExit_ = true;
  const std::string fresh = Body(300000, 3);
  Serve(ProgramDocument(fresh, true));
  Open();
  HWND box = Box(120000);
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(TProgramUnderTest::DialogText(box), "程序所有组件下载完成，将关闭程序以进行组件更新。")
      << "no question comes first";
  ASSERT_TRUE(TProgramUnderTest::Answer(box, IDOK));
  ASSERT_TRUE(Ended(60000)) << "the window closes by itself";
  EXPECT_TRUE(ReadFileBytes(config_->ProgramPath) == fresh);
  ASSERT_EQ(shell_.executes.size(), 1u);
  EXPECT_EQ(shell_.executes[0].params, "\"" + parked_ + "\"");
}

TEST_F(UpdateWindowWin32, AProgramThatCannotBeInstalledEndsTheUpdateAsAFailure) {
  // A 7z archive that cannot be opened: the program file cannot be taken from it.
  std::string archive = std::string("7z\xBC\xAF\x27\x1C", 6) + Body(100000, 4);
  Serve(ProgramDocument(archive, true));
  Open();
  HWND form = UpdateForm();
  ASSERT_NE(form, nullptr);
  ASSERT_TRUE(WaitFor([&] {
    for (HWND c = FindWindowExW(form, nullptr, L"STATIC", nullptr); c; c = FindWindowExW(form, c, L"STATIC", nullptr))
      if (TextOf(c).find("文件安装失败") != std::string::npos) return true;
    return false;
  })) << "the progress window tells of the failure";
  // The user closes the progress window and confirms.
  PostMessageW(form, WM_CLOSE, 0, 0);
  HWND box = Box();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(TProgramUnderTest::DialogText(box), online::kUpdateCancelQuestion);
  ASSERT_TRUE(TProgramUnderTest::Answer(box, IDOK));
  box = Box();
  ASSERT_NE(box, nullptr) << "the end of the update";
  EXPECT_EQ(TProgramUnderTest::DialogText(box),
            std::string(online::kTextInstallFailed) + "\r\n\r\nFile extract error");
  ASSERT_TRUE(TProgramUnderTest::Answer(box, IDOK));
  EXPECT_EQ(ReadFileBytes(config_->ProgramPath), "the old program");
  EXPECT_TRUE(IsWindowVisible(main_.load())) << "the window stays";
}

TEST_F(UpdateWindowWin32, ClosingDuringADownloadEndsWithoutWaitingForIt) {
  const std::string fresh = Body(8 << 20, 5);
  Serve(ProgramDocument(fresh, true, 250));  // about half a minute
  Open();
  HWND form = UpdateForm();
  ASSERT_NE(form, nullptr) << "the download runs";
  ASSERT_TRUE(WaitFor([&] { return !server_.RequestsOf("/vbx1/files/new.exe").empty(); }));
  Sleep(1500);  // progress flows to the window
  closeAsked_ = true;
  PostMessageW(main_.load(), WM_CLOSE, 0, 0);
  ASSERT_TRUE(Ended(20000)) << "the program ends long before the download would have";
  EXPECT_EQ(ReadFileBytes(config_->ProgramPath), "the old program");
  EXPECT_TRUE(parked_.empty());
}

}  // namespace
}  // namespace vbx::testing
