/*
 * Tests the process runners against a fake platform that records what they ask for. A test scripts
 * the child with Behave, calls a runner, then reads the recorded start parameters, wait times,
 * termination count and last error. The runners take no platform argument, yet their calls land in
 * the fixture's fake, so the fixture has to be alive while they run. The records pile up within a
 * test, so tests that start several children clear them between runs or index them in call order.
 */
#include "core/Runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/FakePlatform.h"

namespace vbx {
namespace {

using fakes::FakeRun;
using platform::ProcessStart;

// With the default of 0 ms the child has ended by the first wait; a larger runsForMs makes waits
// and limits matter.
FakeRun Exits(uint32_t code, uint32_t runsForMs = 0, std::string output = {}) {
  FakeRun run;
  run.exitCode = code;
  run.runsForMs = runsForMs;
  run.output = std::move(output);
  return run;
}

// The output is filled in on purpose: a runner that passed on text from a failed start would be
// caught by the test that expects an empty string.
FakeRun FailsToStart() {
  FakeRun run;
  run.startFails = true;
  run.output = "never";
  return run;
}

FakeRun Writes(std::string output) { return Exits(0, 0, std::move(output)); }

// GoogleTest builds a new fixture for each TEST_F, so files, variables and records never carry
// over from one test to the next.
class RunnerTest : public ::testing::Test {
 protected:
  RunnerTest() {
    fake.files.AddFile("C:\\tools\\gdisk32.exe");
    fake.files.AddDir("C:\\work");
  }

  // Every started command behaves as `run`.
  void Behave(const FakeRun& run) {
    // The lambda holds its own copy because callers pass temporaries such as Exits(7), and a
    // reference would dangle by the time the runner starts the child. The behaviour stays in force
    // until the next call.
    fake.processes.behaviour = [run](const ProcessStart&) { return run; };
  }
  // ASSERT macros need a void function, so a wrong count is only recorded here and at() throws if
  // nothing was started. The reference points into the list and is invalid once started is
  // cleared.
  const ProcessStart& OnlyStart() {
    EXPECT_EQ(fake.processes.started.size(), 1u);
    return fake.processes.started.at(0);
  }

  fakes::FakePlatform fake;
};

// ---------------------------------------------------------------- working folder

TEST_F(RunnerTest, WorkingFolderRule) {
  struct Case {
    const char* commandLine;
    const char* workDir;
    const char* expected;
  };
  // The second row shows that an existing folder is matched regardless of case and of a trailing
  // backslash, yet is handed to the child unchanged. An empty result means that the child inherits
  // the current folder.
  const Case cases[] = {
      {"C:\\tools\\gdisk32.exe", "C:\\work", "C:\\work"},       // existing folder wins
      {"C:\\tools\\gdisk32.exe", "c:\\WORK\\", "c:\\WORK\\"},   // used as given
      {"C:\\tools\\gdisk32.exe", "C:\\missing", "C:\\tools"},   // else the program's folder
      {"C:\\tools\\gdisk32.exe", "", "C:\\tools"},
      {"C:\\tools\\gdisk32.exe", "C:\\tools\\gdisk32.exe", "C:\\tools"},  // a file is no folder
      {"C:\\tools\\gdisk32.exe -l", "", ""},            // the whole line must name the file
      {"\"C:\\tools\\gdisk32.exe\"", "", ""},           // no unquoting either
      {"C:\\tools", "", ""},                            // a folder is not a file
      {"C:\\tools\\missing.exe", "C:\\missing", ""},    // nothing exists: inherit
      {"gdisk32.exe", "", ""},
  };
  for (const Case& c : cases) {
    // OnlyStart demands exactly one record, so the previous row's start has to go first.
    fake.processes.started.clear();
    uint32_t code = 0;
    RunAndWait(c.commandLine, code, platform::kSwHide, kInfinite, c.workDir);
    EXPECT_EQ(OnlyStart().workDir, c.expected) << c.commandLine << " in " << c.workDir;
    // ChooseWorkDir on its own must give the same answer that the started process received.
    EXPECT_EQ(ChooseWorkDir(c.commandLine, c.workDir), c.expected);
  }
}

TEST_F(RunnerTest, WorkingFolderOfAProgramInADriveRoot) {
  fake.files.AddFile("C:\\boot.exe");
  // The root keeps its backslash, since a bare "C:" would mean the current folder of that drive.
  EXPECT_EQ(ChooseWorkDir("C:\\boot.exe", ""), "C:\\");
}

// ---------------------------------------------------------------- RunAndWait

TEST_F(RunnerTest, RunAndWaitPassesTheCommandAsItStandsAndReportsTheExitCode) {
  Behave(Exits(7));
  uint32_t code = 0;
  EXPECT_TRUE(RunAndWait("C:\\tools\\gdisk32.exe /l \"a b\"", code, platform::kSwShow, 5000, ""));
  EXPECT_EQ(code, 7u);
  const ProcessStart& s = OnlyStart();
  EXPECT_EQ(s.commandLine, "C:\\tools\\gdisk32.exe /l \"a b\"");
  EXPECT_EQ(s.showState, platform::kSwShow);
  EXPECT_FALSE(s.inheritHandles);
  EXPECT_FALSE(s.captureOutput);
  // With no stop scope active the limit is passed on as one single wait.
  EXPECT_EQ(fake.processes.waits, std::vector<uint32_t>{5000});
}

TEST_F(RunnerTest, RunAndWaitWithLimitZeroNeverWaits) {
  Behave(Exits(3, 10 * 60 * 1000));
  // The 99 shows that the code is overwritten with 0 even though the child, still running, would
  // later exit with 3.
  uint32_t code = 99;
  EXPECT_TRUE(RunAndWait("x.exe", code, platform::kSwHide, 0, ""));
  EXPECT_EQ(code, 0u);
  EXPECT_TRUE(fake.processes.waits.empty());
  EXPECT_EQ(fake.processes.terminated, 0);
}

TEST_F(RunnerTest, RunAndWaitInfiniteWaitsForALongChild) {
  Behave(Exits(4, 10 * 60 * 1000));
  uint32_t code = 0;
  EXPECT_TRUE(RunAndWait("x.exe", code, platform::kSwHide, kInfinite, ""));
  EXPECT_EQ(code, 4u);
  EXPECT_EQ(fake.processes.terminated, 0);
}

TEST_F(RunnerTest, RunAndWaitTimeOutKillsTheChild) {
  Behave(Exits(0, 60000));
  uint32_t code = 5;
  EXPECT_FALSE(RunAndWait("x.exe", code, platform::kSwHide, 1000, ""));
  EXPECT_EQ(fake.processes.terminated, 1);
  // A time-out puts the same number into the exit code and the last error, replacing the initial
  // 5.
  EXPECT_EQ(code, 258u);
  EXPECT_EQ(fake.processes.lastError, 258u);
  ASSERT_FALSE(fake.processes.waits.empty());
  // Only the first wait is compared, because another one can follow the termination, as the stop
  // flag test shows with its 5000.
  EXPECT_EQ(fake.processes.waits.front(), 1000u);
}

TEST_F(RunnerTest, RunAndWaitTimeOutWhenTerminationFailsLeavesTheCodeAlone) {
  FakeRun stuck = Exits(0, 60000);
  stuck.refuseTerminate = true;
  Behave(stuck);
  uint32_t code = 5;
  EXPECT_FALSE(RunAndWait("x.exe", code, platform::kSwHide, 1000, ""));
  // The time-out value is reported only if the child could really be ended; otherwise the caller's
  // 5 survives and the last error is a different one.
  EXPECT_EQ(code, 5u);
  EXPECT_NE(fake.processes.lastError, 258u);
}

TEST_F(RunnerTest, RunAndWaitStartFailureLeavesTheExitCodeUntouched) {
  Behave(FailsToStart());
  uint32_t code = 77;
  EXPECT_FALSE(RunAndWait("x.exe", code, platform::kSwHide, kInfinite, ""));
  EXPECT_EQ(code, 77u);
  // A failed start returns before any wait, so there is no exit code to store.
  EXPECT_TRUE(fake.processes.waits.empty());
}

// ---------------------------------------------------------------- RunAndCheck

TEST_F(RunnerTest, RunAndCheckIsTrueOnlyForExitCodeZero) {
  struct Case {
    FakeRun run;
    uint32_t limit;
    bool expected;
  };
  // With limit 0 the exit code is taken as 0 without asking the child, so true then means no more
  // than that it started: the child that would exit with 9 still passes.
  const Case cases[] = {
      {Exits(0), kInfinite, true},
      {Exits(1), kInfinite, false},
      {Exits(0xFFFFFFFFu), kInfinite, false},
      {Exits(0, 60000), 3000, false},  // time-out
      {Exits(9, 60000), 0, true},      // no wait: code 0
      {FailsToStart(), kInfinite, false},
  };
  for (const Case& c : cases) {
    Behave(c.run);
    fake.processes.started.clear();
    EXPECT_EQ(RunAndCheck("C:\\tools\\gdisk32.exe", platform::kSwShow, "C:\\work", c.limit),
              c.expected)
        << "exit " << c.run.exitCode << " limit " << c.limit;
    // These checks hold for the FailsToStart row as well, because the fake records a refused start
    // too.
    EXPECT_EQ(OnlyStart().showState, platform::kSwShow);
    EXPECT_EQ(OnlyStart().workDir, "C:\\work");
  }
}

// ---------------------------------------------------------------- RunCaptured

TEST_F(RunnerTest, RunCapturedStartsHiddenWithAPipeAndWaitsForTheEnd) {
  Behave(Exits(1, 10 * 60 * 1000, "Volume C\r\nerror: 5\r\n"));
  // Old text in the string shows that the output replaces the content instead of being appended to
  // it.
  std::string out = "stale";
  EXPECT_TRUE(RunCaptured("C:\\tools\\gdisk32.exe", out, "C:\\missing"));  // exit code ignored
  EXPECT_EQ(out, "Volume C\r\nerror: 5\r\n");
  const ProcessStart& s = OnlyStart();
  EXPECT_EQ(s.commandLine, "C:\\tools\\gdisk32.exe");
  EXPECT_EQ(s.showState, platform::kSwHide);
  // The child can write to the pipe only through a handle it inherits, so capture needs this flag,
  // unlike RunAndWait.
  EXPECT_TRUE(s.inheritHandles);
  EXPECT_TRUE(s.captureOutput);
  EXPECT_EQ(s.captureLimit, 65535u);
  // The missing folder falls back to the program's own folder, by the same rule as in
  // WorkingFolderRule.
  EXPECT_EQ(s.workDir, "C:\\tools");
  EXPECT_EQ(fake.processes.waits, std::vector<uint32_t>{kInfinite});
}

TEST_F(RunnerTest, RunCapturedOutputLimits) {
  struct Case {
    std::string written;
    std::string expected;
  };
  // The limit falls between 'y' and 'z': 65534 + 1 = 65535 bytes are kept, so a cut one byte too
  // early or too late changes the last character.
  const std::string big = std::string(65534, 'x') + "yz" + std::string(5000, 'w');
  // The strings with a zero byte need an explicit length, or the constructor itself would stop at
  // the zero and the cut would not be tested.
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {std::string("abc\0def", 7), "abc"},           // cut at the first zero byte
      {std::string("\0abc", 4), ""},
      {big, std::string(65534, 'x') + "y"},          // first 65535 bytes only
      {std::string(65535, 'q'), std::string(65535, 'q')},
  };
  for (const Case& c : cases) {
    Behave(Writes(c.written));
    std::string out = "stale";
    EXPECT_TRUE(RunCaptured("x.exe", out, ""));
    EXPECT_EQ(out.size(), c.expected.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing tens of thousands of characters.
    EXPECT_TRUE(out == c.expected) << "written " << c.written.size() << " bytes";
  }
}

TEST_F(RunnerTest, RunCapturedStartFailureClearsTheOutput) {
  Behave(FailsToStart());
  std::string out = "stale";
  EXPECT_FALSE(RunCaptured("x.exe", out, ""));
  EXPECT_EQ(out, "");
}

TEST_F(RunnerTest, RunCapturedWholeKeepsTheEndOfALongOutputAndTheExitCode) {
  // An error printed after more progress dots than the capture keeps.
  const std::string dots(70000, '.');
  // The text is longer than 65535 bytes, so output holds only dots from its start while the error
  // message can be found only in tail.
  Behave(Exits(3, 0, dots + "\r\nFbinst: error: write failed\r\n"));
  CapturedRun run;
  ASSERT_TRUE(RunCapturedWhole("x.exe", run, ""));
  EXPECT_EQ(run.output, std::string(65535, '.'));
  EXPECT_TRUE(run.truncated);
  EXPECT_EQ(run.tail.size(), kCaptureTail);
  const std::string end = "...\r\nFbinst: error: write failed\r\n";
  // The subtraction needs a tail at least as long as end, or the unsigned result wraps and substr
  // throws. The three dots in end show that the tail runs on unbroken from the progress output
  // into the message.
  EXPECT_EQ(run.tail.substr(run.tail.size() - end.size()), end);
  EXPECT_EQ(run.exitCode, 3u);
  EXPECT_EQ(OnlyStart().tailLimit, kCaptureTail);
  EXPECT_TRUE(OnlyStart().ownTree) << "a captured tool is ended with what it started";

  fake.processes.started.clear();
  Behave(Exits(0, 0, "short"));
  // The same run object is used again, so the tail, the truncated flag and the exit code of the
  // first run must all be replaced. Output that fits is held whole in both output and tail.
  ASSERT_TRUE(RunCapturedWhole("x.exe", run, ""));
  EXPECT_EQ(run.output, "short");
  EXPECT_EQ(run.tail, "short");
  EXPECT_FALSE(run.truncated);
  EXPECT_EQ(run.exitCode, 0u);
}

TEST_F(RunnerTest, AStopFlagEndsTheRunningChildAndTheWait) {
  std::atomic<bool> stop{false};
  // The scope keeps a pointer to the flag, so the flag is declared first and thus destroyed last.
  RunnerStopScope scope(&stop);

  // While the flag is down, a child that ends is waited for in short slices.
  Behave(Exits(6, 250));
  uint32_t code = 0;
  EXPECT_TRUE(RunAndWait("x.exe", code, platform::kSwHide, kInfinite, ""));
  EXPECT_EQ(code, 6u);
  // The child lives 250 ms: two slices of 100 pass and it ends during the third, which is still
  // requested in full.
  EXPECT_EQ(fake.processes.waits, (std::vector<uint32_t>{100, 100, 100}));
  EXPECT_EQ(fake.processes.terminated, 0);
  // A limit is still kept.
  fake.processes.waits.clear();
  Behave(Exits(0, 60000));
  EXPECT_FALSE(RunAndWait("x.exe", code, platform::kSwHide, 250, ""));
  EXPECT_EQ(code, 258u);
  // The last slice is cut to what is left of the limit, 250 - 100 - 100 = 50. The 5000 comes after
  // the limit is used up, when the child has been ended.
  EXPECT_EQ(fake.processes.waits, (std::vector<uint32_t>{100, 100, 50, 5000}));

  // Once the flag is up, a hung tool (no limit) is ended, tree and all.
  stop = true;
  // The time-out above also ended a child, so the counter restarts for the two cancelled runs.
  fake.processes.terminated = 0;
  // A lifetime near the uint32_t maximum means that only the flag can end this wait.
  Behave(Exits(0, 0xFFFFFFF0u));
  std::string out = "stale";
  EXPECT_FALSE(RunCaptured("x.exe", out, ""));
  EXPECT_EQ(fake.processes.terminated, 1);
  // A cancelled run has its own error value, which tells it apart from a time-out with 258.
  EXPECT_EQ(fake.processes.lastError, kErrorCancelled);
  EXPECT_FALSE(RunAndWait("x.exe", code, platform::kSwHide, kInfinite, ""));
  EXPECT_EQ(fake.processes.terminated, 2);
  // This 258 is left over from the time-out run above; cancelling writes no exit code.
  EXPECT_EQ(code, 258u) << "the exit code is left as it was";
}

TEST_F(RunnerTest, TheStopScopeBelongsToItsThreadAndEnds) {
  std::atomic<bool> stop{true};
  {
    // The flag is up from the start, so a scope that outlived this block would get the child below
    // terminated and RunAndWait would return false.
    RunnerStopScope scope(&stop);
  }
  Behave(Exits(0, 10));
  uint32_t code = 9;
  EXPECT_TRUE(RunAndWait("x.exe", code, platform::kSwHide, kInfinite, ""));
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(fake.processes.terminated, 0);
}

// ---------------------------------------------------------------- command interpreter

TEST_F(RunnerTest, ShellRunnersPutTheInterpreterInFront) {
  fake.env.variables["COMSPEC"] = "C:\\Program Files\\sh\\cmd.exe";
  Behave(Writes("ok"));

  EXPECT_TRUE(ShellRun("format D: /q", platform::kSwShow, "C:\\work"));
  std::string out;
  EXPECT_TRUE(ShellRunCaptured("chkdsk D:", out, ""));
  EXPECT_EQ(out, "ok");
  uint32_t code = 1;
  EXPECT_TRUE(ShellRunAndWait("dir", code, platform::kSwHide, 2000, ""));
  EXPECT_EQ(code, 0u);

  // All three starts stay in the list in call order, and the assertion guards the indexing that
  // follows.
  ASSERT_EQ(fake.processes.started.size(), 3u);
  EXPECT_EQ(fake.processes.started[0].commandLine, "C:\\Program Files\\sh\\cmd.exe /C format D: /q");
  EXPECT_EQ(fake.processes.started[0].showState, platform::kSwShow);
  EXPECT_EQ(fake.processes.started[0].workDir, "C:\\work");
  EXPECT_EQ(fake.processes.started[1].commandLine, "C:\\Program Files\\sh\\cmd.exe /C chkdsk D:");
  EXPECT_TRUE(fake.processes.started[1].captureOutput);
  EXPECT_EQ(fake.processes.started[1].showState, platform::kSwHide);
  EXPECT_EQ(fake.processes.started[2].commandLine, "C:\\Program Files\\sh\\cmd.exe /C dir");
  // The two earlier runs have waits of their own, so only the last entry belongs to
  // ShellRunAndWait.
  EXPECT_EQ(fake.processes.waits.back(), 2000u);
}

TEST_F(RunnerTest, ShellRunIsTrueOnlyForExitCodeZero) {
  fake.env.variables["COMSPEC"] = "C:\\Windows\\system32\\cmd.exe";
  Behave(Exits(2));
  EXPECT_FALSE(ShellRun("x", platform::kSwHide, ""));
  // ShellRun takes no limit and waits until the command ends.
  EXPECT_EQ(fake.processes.waits, std::vector<uint32_t>{kInfinite});
}

// ShellRun and ShellRunCaptured use COMSPEC unchanged; ShellRunAndWait trims it
// and falls back to cmd.exe in the system folder.
TEST_F(RunnerTest, ComSpecBlankOrMissing) {
  struct Case {
    std::optional<std::string> comspec;
    const char* shellRunLine;      // what ShellRun and ShellRunCaptured start
    bool shellRunStarts;
    const char* shellRunAndWaitLine;
  };
  // The untrimmed line is the value followed by " /C dir", so three blanks give four spaces before
  // the switch. The lines that begin with a space fail to start, while a tab after the program
  // name does no harm.
  const Case cases[] = {
      {std::nullopt, " /C dir", false, "C:\\Windows\\system32\\cmd.exe /C dir"},
      {"", " /C dir", false, "C:\\Windows\\system32\\cmd.exe /C dir"},
      {"   ", "    /C dir", false, "C:\\Windows\\system32\\cmd.exe /C dir"},
      {" D:\\x\\cmd.exe ", " D:\\x\\cmd.exe  /C dir", false, "D:\\x\\cmd.exe /C dir"},
      {"D:\\x\\cmd.exe\t", "D:\\x\\cmd.exe\t /C dir", true, "D:\\x\\cmd.exe /C dir"},
  };
  for (const Case& c : cases) {
    // The map still holds the previous row's value, and an unset variable must be absent rather
    // than empty.
    fake.env.variables.erase("COMSPEC");
    if (c.comspec) fake.env.variables["COMSPEC"] = *c.comspec;
    fake.processes.started.clear();
    const std::string label = c.comspec ? "[" + *c.comspec + "]" : "unset";

    EXPECT_EQ(ShellRun("dir", platform::kSwHide, ""), c.shellRunStarts) << label;
    std::string out = "stale";
    EXPECT_EQ(ShellRunCaptured("dir", out, ""), c.shellRunStarts) << label;
    uint32_t code = 1;
    EXPECT_TRUE(ShellRunAndWait("dir", code, platform::kSwHide, kInfinite, "")) << label;
    EXPECT_EQ(code, 0u);

    // Failed starts are recorded as well, so the count is three in each row.
    ASSERT_EQ(fake.processes.started.size(), 3u) << label;
    EXPECT_EQ(fake.processes.started[0].commandLine, c.shellRunLine) << label;
    EXPECT_EQ(fake.processes.started[1].commandLine, c.shellRunLine) << label;
    EXPECT_EQ(fake.processes.started[2].commandLine, c.shellRunAndWaitLine) << label;
  }
}

// COMSPEC is read into a buffer of 260 characters (UTF-16 units with the
// terminator): a longer value does not arrive at all.
TEST_F(RunnerTest, ComSpecMustFitTheBuffer) {
  std::string cjk;  // 86 characters, 258 bytes of UTF-8
  for (int i = 0; i < 86; ++i) cjk += "软";
  struct Case {
    std::string comspec;
    bool used;
  };
  // The first value has 3 + 252 + 4 = 259 characters and just fits with its terminator; one more
  // does not. The last has 3 + 86 + 8 = 97 characters but 269 bytes, so it would be refused if the
  // limit counted UTF-8 bytes.
  const Case cases[] = {
      {"C:\\" + std::string(252, 'a') + ".exe", true},    // 259 characters
      {"C:\\" + std::string(253, 'a') + ".exe", false},   // 260
      {"C:\\" + cjk + "\\cmd.exe", true},                 // 97 characters, 269 bytes
  };
  for (const Case& c : cases) {
    fake.env.variables["COMSPEC"] = c.comspec;
    fake.processes.started.clear();
    // The result is ignored because a value that is too long leaves a line without a program; only
    // the recorded line matters.
    ShellRun("ver", platform::kSwHide, "");
    uint32_t code = 0;
    ShellRunAndWait("ver", code, platform::kSwHide, kInfinite, "");
    ASSERT_EQ(fake.processes.started.size(), 2u);
    // A value that does not fit acts like an unset one: ShellRun puts nothing in front, while
    // ShellRunAndWait falls back to the system folder.
    EXPECT_EQ(fake.processes.started[0].commandLine,
              (c.used ? c.comspec : std::string()) + " /C ver")
        << c.comspec.size() << " bytes";
    EXPECT_EQ(fake.processes.started[1].commandLine,
              (c.used ? c.comspec : std::string("C:\\Windows\\system32\\cmd.exe")) + " /C ver");
  }
}

}  // namespace
}  // namespace vbx
