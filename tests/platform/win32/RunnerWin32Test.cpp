// The runners against a real child process under Windows.
#include "core/Runner.h"

#include "platform/win32/Win32TestSupport.h"

namespace vbx::testing {
namespace {

class RunnerWin32 : public Win32Test {
 protected:
  std::string Child(const std::string& args) const { return "\"" + ChildPath() + "\" " + args; }
};

TEST_F(RunnerWin32, RunAndWaitReportsExitCodes) {
  for (uint32_t code : {0u, 7u, 255u}) {
    uint32_t exitCode = 12345;
    ASSERT_TRUE(RunAndWait(Child("exit=" + std::to_string(code)), exitCode, platform::kSwHide,
                           kInfinite, ""));
    EXPECT_EQ(exitCode, code);
  }
  EXPECT_TRUE(RunAndCheck(Child("exit=0"), platform::kSwHide, "", 10000));
  EXPECT_FALSE(RunAndCheck(Child("exit=3"), platform::kSwHide, "", 10000));
}

TEST_F(RunnerWin32, ZeroLimitDoesNotWait) {
  uint32_t exitCode = 99;
  const std::string marker = In("done.txt");
  // The child would write its folder only after a long sleep; the call must
  // come back long before that, with exit code 0.
  ASSERT_TRUE(RunAndWait(Child("sleep=1500 cwd=" + marker), exitCode, platform::kSwHide, 0, ""));
  EXPECT_EQ(exitCode, 0u);
  EXPECT_EQ(ReadFileBytes(marker), "<missing>");
}

TEST_F(RunnerWin32, TimeOutKillsTheChild) {
  uint32_t exitCode = 0;
  const std::string marker = In("late.txt");
  SetLastError(0);
  EXPECT_FALSE(RunAndWait(Child("sleep=2000 cwd=" + marker), exitCode, platform::kSwHide, 300, ""));
  EXPECT_EQ(GetLastError(), 258u);
  EXPECT_EQ(exitCode, 258u);
  Sleep(2500);
  EXPECT_EQ(ReadFileBytes(marker), "<missing>") << "the child went on after the time-out";
}

TEST_F(RunnerWin32, StartFailureLeavesExitCode) {
  uint32_t exitCode = 4321;
  EXPECT_FALSE(RunAndWait("\"" + In("missing.exe") + "\"", exitCode, platform::kSwHide, 1000, ""));
  EXPECT_EQ(exitCode, 4321u);
  std::string output = "stale";
  EXPECT_FALSE(RunCaptured("\"" + In("missing.exe") + "\"", output, ""));
  EXPECT_EQ(output, "");
}

TEST_F(RunnerWin32, RunCapturedTakesBothStreams) {
  std::string output;
  ASSERT_TRUE(RunCaptured(Child("out=alpha err=beta exit=4"), output, ""));
  EXPECT_EQ(output, "alphabeta");
  ASSERT_TRUE(RunCaptured(Child("err=only-stderr"), output, ""));
  EXPECT_EQ(output, "only-stderr");
  ASSERT_TRUE(RunCaptured(Child("exit=0"), output, ""));
  EXPECT_EQ(output, "");
}

TEST_F(RunnerWin32, RunCapturedDrainsLargeOutput) {
  // Far more than the pipe holds: the child must not stall, and the text is
  // the first 65,535 bytes.
  std::string output;
  ASSERT_TRUE(RunCaptured(Child("bulk=1000000 err=tail"), output, ""));
  ASSERT_EQ(output.size(), kCaptureLimit);
  EXPECT_EQ(output.substr(0, 20), "01234567890123456789");
  EXPECT_EQ(output.substr(65530), "01234");
}

TEST_F(RunnerWin32, WorkingFolderRule) {
  MakeDir("work");
  const std::string report = In("cwd.txt");
  uint32_t exitCode = 1;
  // An existing folder is used as given.
  ASSERT_TRUE(RunAndWait(Child("\"cwd=" + report + "\""), exitCode, platform::kSwHide, 10000, In("work")));
  EXPECT_TRUE(path::SameText(path::ExcludeTrailingDelimiter(ReadFileBytes(report)), In("work")));

  // A missing folder with a command line that is exactly a file: that file's
  // folder. The rule reads the whole line as a path, unquoted, so the file
  // lies in a folder without blanks (the scratch folder has one).
  const std::string plain =
      path::Join(platform::Env().TempDir(), "vbx_runner_" + std::to_string(GetCurrentProcessId()));
  DeleteTree(plain);
  ASSERT_TRUE(CreateDirectoryW(win32::Widen(plain).c_str(), nullptr));
  const std::string copy = path::Join(plain, "child.exe");
  ASSERT_TRUE(CopyFileW(win32::Widen(ChildPath()).c_str(), win32::Widen(copy).c_str(), FALSE));
  SetEnvironmentVariableW(L"VBX_CHILD_CWD_FILE", win32::Widen(report).c_str());
  const bool ran = RunAndWait(copy, exitCode, platform::kSwHide, 10000, In("nowhere"));
  SetEnvironmentVariableW(L"VBX_CHILD_CWD_FILE", nullptr);
  const std::string reported = path::ExcludeTrailingDelimiter(ReadFileBytes(report));
  DeleteTree(plain);
  ASSERT_TRUE(ran);
  EXPECT_TRUE(path::SameText(reported, plain)) << reported;
}

class ComSpecScope {
 public:
  explicit ComSpecScope(const wchar_t* value) {
    wchar_t buffer[MAX_PATH] = {};
    had_ = GetEnvironmentVariableW(L"COMSPEC", buffer, MAX_PATH) > 0;
    old_ = buffer;
    SetEnvironmentVariableW(L"COMSPEC", value);
  }
  ~ComSpecScope() { SetEnvironmentVariableW(L"COMSPEC", had_ ? old_.c_str() : nullptr); }

 private:
  bool had_;
  std::wstring old_;
};

TEST_F(RunnerWin32, ShellFormsRunThroughTheInterpreter) {
  uint32_t exitCode = 0;
  ASSERT_TRUE(ShellRunAndWait("exit 6", exitCode, platform::kSwHide, 20000, ""));
  EXPECT_EQ(exitCode, 6u);
  EXPECT_TRUE(ShellRun("exit 0", platform::kSwHide, ""));
  EXPECT_FALSE(ShellRun("exit 2", platform::kSwHide, ""));
  std::string output;
  // The system's error tells a child that never started from one that failed.
  ASSERT_TRUE(ShellRunCaptured("echo hello", output, ""))
      << "last error " << platform::Processes().LastError();
  EXPECT_EQ(output.substr(0, 5), "hello");
}

TEST_F(RunnerWin32, BlankComSpec) {
  ComSpecScope blank(L"   ");
  uint32_t exitCode = 0;
  // Only the waiting form falls back to cmd.exe in the system folder.
  ASSERT_TRUE(ShellRunAndWait("exit 9", exitCode, platform::kSwHide, 20000, ""));
  EXPECT_EQ(exitCode, 9u);
  EXPECT_FALSE(ShellRun("exit 0", platform::kSwHide, ""));
  std::string output;
  EXPECT_FALSE(ShellRunCaptured("echo x", output, ""));
}

}  // namespace
}  // namespace vbx::testing
