/*
 * Runs TFbinstClass against a fake process runner and checks the command lines it builds and how
 * it judges what the tool prints and returns. A test queues outputs and exit codes, calls the
 * driver, then compares the result, LastError and the recorded lines. Each run takes one entry
 * from each queue, so the queues have to be filled before the call and in the order of the runs.
 * One driver serves a whole test, so the area sizes and contents it remembers carry over from call
 * to call.
 */
#include "disk/FbinstClass.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "payload/PayloadTestSupport.h"
#include "fakes/FakeClock.h"

namespace vbx::disk {
namespace {

constexpr const char* kTool = "C:\\VBX\\Data\\Bin\\fbinst.exe";
constexpr const char* kQuoted = "\"C:\\VBX\\Data\\Bin\\fbinst.exe\"";

// Fixture with a scripted fbinst: the tool exists only as a fake file, and its runs are answered
// from the queues below.
class FbinstTest : public vbx::testing::PayloadTest {
 protected:
  FbinstTest() {
    fake.files.AddFile(kTool, "fbinst tool bytes");
    // Stands in for every process start, so the checks on captured output and the hidden window
    // cover each run of each test that keeps this behaviour.
    fake.processes.behaviour = [this](const platform::ProcessStart& start) {
      lines.push_back(start.commandLine);
      EXPECT_TRUE(start.captureOutput) << start.commandLine;
      EXPECT_EQ(start.showState, platform::kSwHide);
      FakeRun run;
      // An exhausted queue leaves the defaults of a quiet, successful run. An unexpected extra run
      // therefore does not fail by itself; tests that care count the lines.
      if (!outputs.empty()) {
        run.output = outputs.front();
        outputs.pop_front();
      }
      if (!exitCodes.empty()) {
        run.exitCode = exitCodes.front();
        exitCodes.pop_front();
      }
      return run;
    };
  }

  // Built on first use, because the tool directory has to be set and the tool listed before the
  // driver is constructed. Listing happens while the file holds its first content, which is what
  // lets a later replacement fail verification.
  TFbinstClass& Driver() {
    if (!driver_) {
      Config().ToolDir = "C:\\VBX\\Data\\Bin\\";
      List(kTool);
      driver_ = std::make_unique<TFbinstClass>(Config());
    }
    return *driver_;
  }

  using FakeRun = fakes::FakeRun;
  std::vector<std::string> lines;
  std::deque<std::string> outputs;  // what each run prints, in order; then nothing
  std::deque<uint32_t> exitCodes;   // each run's exit code, in order; then 0
  // Waits of the driver advance this clock, so retries can be timed without real delay.
  fakes::FakeClock clock;

 private:
  std::unique_ptr<TFbinstClass> driver_;
};

TEST_F(FbinstTest, CommandLines) {
  auto& d = Driver();
  EXPECT_EQ(d.ToolPath, kTool);
  const std::string q = kQuoted;
  // Names inside the boot area get forward slashes, while paths on the host keep their
  // backslashes.
  struct Case {
    std::function<bool()> call;
    std::string line;
  };
  // The Format cases show its arguments after the disk: zip, force, chs and the extended size in
  // megabytes. A size of 0 or -1 leaves --extended out.
  const std::vector<Case> cases = {
      {[&] { return d.AddFile(1, "C:\\w\\10PEx64.iso", false, "VORI\\10PEx64.iso"); },
       q + " (hd1) add \"VORI/10PEx64.iso\" \"C:\\w\\10PEx64.iso\""},
      {[&] { return d.AddFile(2, "C:\\w\\a b.wim", true, "VORI/a.wim"); },
       q + " (hd2) add \"VORI/a.wim\" \"C:\\w\\a b.wim\" --extended"},
      {[&] { return d.AddMenu(1, "C:\\w\\Fbinst.menu"); },
       q + " (hd1) add-menu fb.cfg \"C:\\w\\Fbinst.menu\""},
      {[&] { return d.Clear(3); }, q + " (hd3) clear"},
      {[&] { return d.RemoveFile(1, "VORI/x.iso"); }, q + " (hd1) remove \"VORI/x.iso\""},
      {[&] { return d.ExportFile(1, "fb.cfg", "C:\\w\\fb.cfg"); },
       q + " (hd1) export \"fb.cfg\" \"C:\\w\\fb.cfg\""},
      {[&] { return d.Restore(4); }, q + " (hd4) restore"},
      {[&] { return d.Load(1, "fb.cfg"); }, q + " (hd1) load fb.cfg"},
      {[&] { return d.Format(1, true, true, false, 512); },
       q + " (hd1) format --force --fat32 --zip --align --primary 8M --extended 512M"},
      {[&] { return d.Format(2, false, false, true, 0); },
       q + " (hd2) format --fat32 --align --primary 8M --chs"},
      {[&] { return d.Format(0, false, true, true, -1); },
       q + " (hd0) format --force --fat32 --align --primary 8M --chs"},
      {[&] { return d.FormatRaw(1); }, q + " (hd1) format --raw --force --fat32 --align"},
  };
  for (const auto& c : cases) {
    lines.clear();
    EXPECT_TRUE(c.call()) << c.line;
    // Has to stop the test on a mismatch, since lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u) << c.line;
    EXPECT_EQ(lines[0], c.line);
    EXPECT_TRUE(d.LastError.empty()) << c.line;
  }
}

TEST_F(FbinstTest, AnyOutputFailsButDotsOfAddFile) {
  auto& d = Driver();
  // Progress dots, blanks and line breaks are accepted from AddFile. One other character makes the
  // whole output an error, and LastError keeps it unchanged, dots included.
  outputs = {"....  . \r\n..", "...\r\nfbinst: error: file not found\r\n"};
  EXPECT_TRUE(d.AddFile(1, "C:\\a", false, "a"));
  EXPECT_FALSE(d.AddFile(1, "C:\\a", false, "a"));
  EXPECT_EQ(d.LastError, "...\r\nfbinst: error: file not found\r\n");

  // These operations have no progress output, so even a single blank or a bare line break means
  // failure.
  const std::vector<std::pair<std::function<bool()>, std::string>> others = {
      {[&] { return d.AddMenu(1, "m"); }, "."},
      {[&] { return d.Clear(1); }, " "},
      {[&] { return d.RemoveFile(1, "x"); }, "fbinst: error: file not found"},
      {[&] { return d.ExportFile(1, "x", "y"); }, "junk"},
      {[&] { return d.Restore(1); }, "\r\n"},
      {[&] { return d.Load(1, "x"); }, "x"},
  };
  for (const auto& [call, text] : others) {
    outputs = {text};
    EXPECT_FALSE(call()) << text;
    EXPECT_EQ(d.LastError, text);
  }
}

TEST_F(FbinstTest, TheExitCodeAndTheEndOfALongOutputDecide) {
  auto& d = Driver();
  // Long enough to overflow the capture. The error text comes after the dots, so a driver that
  // looked only at the start of the output would take the failed run for a success.
  const std::string dots(70000, '.');
  struct Case {
    const char* what;
    std::string output;
    uint32_t exitCode;
    bool ok;
    std::string error;
  };
  const Case cases[] = {
      {"dots only", dots + "\r\n", 0, true, ""},
      {"an error after more dots than the capture keeps", dots + "\r\nfbinst: error: write failed\r\n", 0,
       false, "fbinst: error: write failed"},
      {"dots only but a failing exit code", dots, 1, false, "Fbinst: exit code 1"},
      {"nothing printed but a failing exit code", "", 2, false, "Fbinst: exit code 2"},
  };
  for (const Case& c : cases) {
    outputs = {c.output};
    exitCodes = {c.exitCode};
    EXPECT_EQ(d.AddFile(1, "C:\\a", false, "a"), c.ok) << c.what;
    EXPECT_EQ(d.LastError, c.error) << c.what;
  }
  outputs = {""};
  exitCodes = {1};
  EXPECT_FALSE(d.Clear(1)) << "a quiet tool that failed";
  EXPECT_EQ(d.LastError, "Fbinst: exit code 1");
}

// The tool is replaced after Driver() has listed it, so verification fails at the next call and no
// process may start.
TEST_F(FbinstTest, UnverifiedToolRunsNothing) {
  auto& d = Driver();
  fake.files.AddFile(kTool, "another tool");
  EXPECT_FALSE(d.Clear(1));
  EXPECT_EQ(d.LastError, "File verify error");
  // Starts at a nonzero value to show that a failed GetDataSize writes 0 instead of leaving the
  // variable alone.
  uint32_t bytes = 7;
  EXPECT_FALSE(d.GetDataSize(1, bytes));
  EXPECT_EQ(bytes, 0u);
  EXPECT_FALSE(d.FormatRaw(1));
  EXPECT_TRUE(lines.empty());
}

TEST_F(FbinstTest, FormatSetsLockedOnlyForTheLockText) {
  auto& d = Driver();
  // The lock text has to match as a whole, ignoring case and surrounding blanks; an added "(in
  // use)" is enough to miss. That third case follows two that set the flag, so it also shows
  // Format dropping an old value.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Fbinst: error: can't lock disk\r\n", true},
      {"  FBINST: ERROR: CAN'T LOCK DISK", true},
      {"Fbinst: error: can't lock disk (in use)", false},
      {"fbinst: error: invalid disk", false},
  };
  for (const auto& [text, locked] : cases) {
    // Only one output is queued: a second try would print nothing and succeed, so the expected
    // failure also shows that Format does not retry.
    outputs = {text};
    EXPECT_FALSE(d.Format(1, false, true, false, 0)) << text;
    EXPECT_EQ(d.DiskLocked, locked) << text;
    EXPECT_EQ(d.LastError, text);
  }
  EXPECT_TRUE(d.Clear(1));
  EXPECT_FALSE(d.DiskLocked) << "cleared at the start of every operation";
}

TEST_F(FbinstTest, InfoSizes) {
  auto& d = Driver();
  struct Case {
    std::string output;
    bool ok;
    uint32_t bytes;
  };
  // The result is the sum of both sizes in sectors times 512: (16384 + 1048576) * 512 = 545259520.
  // Labels match in either case and with a blank before the colon. An extended size that is no
  // number counts as 0, but a missing line fails. 8388607 + 1 sectors make 2^32 bytes, one more
  // than fits, so the result stops at 0xFFFFFFFF.
  const std::vector<Case> cases = {
      {"version: 1.7\r\nprimary data size: 16384\r\nextended data size: 0\r\n", true, 8388608},
      {"Primary Data Size : 16384\nEXTENDED DATA SIZE: 1048576\n", true, 545259520},
      {"primary data size: 16384\nextended data size: lots\n", true, 8388608},
      {"primary data size: 16384\n", false, 0},
      {"primary data size: 8388607\nextended data size: 1\n", true, 0xFFFFFFFF},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    outputs = {c.output};
    uint32_t bytes = 1;
    EXPECT_EQ(d.GetDataSize(1, bytes), c.ok) << c.output;
    EXPECT_EQ(bytes, c.bytes) << c.output;
  }
  outputs = {"version: 1.7\r\nprimary data size: 16384\r\nextended data size: 0\r\n"};
  std::string info;
  EXPECT_TRUE(d.Info(1, info));
  EXPECT_EQ(info, "version: 1.7\r\nprimary data size: 16384\r\nextended data size: 0\r\n");
}

// With the sizes of a disk's data areas known (from its format or info) a
// file that cannot fit the room left in its area is refused before fbinst
// runs; the room is counted from the files added since the area was made or
// emptied here. Without known sizes fbinst alone decides.
TEST_F(FbinstTest, FilesThatCannotFitTheirAreaAreRefusedBeforeTheToolRuns) {
  auto& d = Driver();
  // In sectors of 512 bytes the files take 1200, 1000 and 4096; the 1M extended area used below
  // has 2048.
  fake.files.AddFile("C:\\w\\600k", std::string(600 * 1024, 'x'));
  fake.files.AddFile("C:\\w\\500k", std::string(500 * 1024, 'x'));
  fake.files.AddFile("C:\\w\\2m", std::string(2 * 1024 * 1024, 'x'));
  fake.files.AddFile("C:\\w\\menu", "m");
  struct Step {
    const char* name;
    std::function<bool()> call;
    bool ok;
    size_t runs;  // tool runs of the step
  };
  // The steps build on each other and must stay in this order. Replacing a.iso under another case
  // and slash drops its 1200 sectors for 1000, so b.iso then fits at 2000 of 2048. If the old copy
  // still counted, the total would be 3200 and b.iso would be refused.
  const std::vector<Step> steps = {
      {"sizes unknown", [&] { return d.AddFile(1, "C:\\w\\2m", true, "VORI/big.iso"); }, true, 1},
      {"format: 8M + 1M", [&] { return d.Format(1, false, true, false, 1); }, true, 1},
      {"1200 of 2048 sectors", [&] { return d.AddFile(1, "C:\\w\\600k", true, "VORI\\a.iso"); }, true, 1},
      {"1000 more do not fit", [&] { return d.AddFile(1, "C:\\w\\500k", true, "VORI/b.iso"); }, false, 0},
      {"the same name is replaced", [&] { return d.AddFile(1, "C:\\w\\500k", true, "vori/A.ISO"); }, true, 1},
      {"2000 of 2048", [&] { return d.AddFile(1, "C:\\w\\500k", true, "VORI/b.iso"); }, true, 1},
      {"the primary area is apart", [&] { return d.AddFile(1, "C:\\w\\2m", false, "VORI/c"); }, true, 1},
      {"so is the menu", [&] { return d.AddMenu(1, "C:\\w\\menu"); }, true, 1},
      {"another disk is apart", [&] { return d.AddFile(2, "C:\\w\\2m", true, "VORI/big.iso"); }, true, 1},
      {"removing gives room back", [&] { return d.RemoveFile(1, "VORI/b.iso"); }, true, 1},
      {"1000 + 1000", [&] { return d.AddFile(1, "C:\\w\\500k", true, "VORI/d.iso"); }, true, 1},
      {"full again", [&] { return d.AddFile(1, "C:\\w\\500k", true, "VORI/e.iso"); }, false, 0},
      {"clear empties the area", [&] { return d.Clear(1); }, true, 1},
      {"room after the clear", [&] { return d.AddFile(1, "C:\\w\\500k", true, "VORI/e.iso"); }, true, 1},
      {"larger than the whole area", [&] { return d.AddFile(1, "C:\\w\\2m", true, "VORI/f.iso"); }, false, 0},
      {"no area after a raw format", [&] { return d.FormatRaw(1); }, true, 1},
      {"sizes unknown again", [&] { return d.AddFile(1, "C:\\w\\2m", true, "VORI/f.iso"); }, true, 1},
  };
  for (const Step& step : steps) {
    lines.clear();
    EXPECT_EQ(step.call(), step.ok) << step.name << ": " << d.LastError;
    EXPECT_EQ(lines.size(), step.runs) << step.name;
  }
  lines.clear();
  // The new format makes the sizes known again and the area empty. 1048576 - 614400 = 434176 bytes
  // remain for a file of 512000, and the message names the file as the caller wrote it.
  EXPECT_TRUE(d.Format(1, false, true, false, 1));
  EXPECT_TRUE(d.AddFile(1, "C:\\w\\600k", true, "VORI/a.iso"));
  EXPECT_FALSE(d.AddFile(1, "C:\\w\\500k", true, "VORI\\b.iso"));
  EXPECT_EQ(d.LastError, std::string(TFbinstClass::kNoRoomText) +
                             ": VORI\\b.iso needs 512000 bytes, 434176 bytes are free");

  // Sizes from info, contents unknown: only a file larger than its whole area is refused.
  outputs = {"primary data size: 16384\nextended data size: 2048\n"};
  uint32_t bytes = 0;
  ASSERT_TRUE(d.GetDataSize(3, bytes));
  lines.clear();
  // Together the two files need 2400 of 2048 sectors, yet both reach the tool: info gives the size
  // of the area, not what is in it. The 4096 sectors of the next file exceed the area even when it
  // is empty.
  EXPECT_TRUE(d.AddFile(3, "C:\\w\\600k", true, "VORI/a.iso"));
  EXPECT_TRUE(d.AddFile(3, "C:\\w\\600k", true, "VORI/b.iso")) << "what the area holds is fbinst's to judge";
  EXPECT_FALSE(d.AddFile(3, "C:\\w\\2m", true, "VORI/c.iso"));
  EXPECT_EQ(lines.size(), 2u);
}

TEST_F(FbinstTest, InfoWithoutBootArea) {
  auto& d = Driver();
  outputs = {"fbinst: error: fb mbr not initialized\r\n"};
  uint32_t bytes = 1;
  EXPECT_FALSE(d.GetDataSize(2, bytes));
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(d.LastError, TFbinstClass::kNotInitialized);
  EXPECT_EQ(lines.size(), 1u) << "no restore for a missing boot area";
}

TEST_F(FbinstTest, CorruptedBootAreaIsRestoredOnce) {
  auto& d = Driver();
  const std::string q = kQuoted;
  // Still corrupted after the restore: the second info is the last run.
  outputs = {"fbinst: error: fb mbr corrupted", "", "fbinst: error: fb mbr corrupted"};
  std::string info;
  EXPECT_FALSE(d.Info(1, info));
  EXPECT_EQ(lines, (std::vector<std::string>{q + " (hd1) info", q + " (hd1) restore", q + " (hd1) info"}));
  EXPECT_EQ(d.LastError, "fb mbr corrupted");

  lines.clear();
  // The empty middle entry is the quiet, successful restore; the second info then supplies the
  // sizes, (2 + 2) * 512 = 2048 bytes.
  outputs = {"fbinst: error: fb mbr corrupted", "", "primary data size: 2\nextended data size: 2\n"};
  uint32_t bytes = 0;
  EXPECT_TRUE(d.GetDataSize(1, bytes));
  EXPECT_EQ(bytes, 2048u);
  EXPECT_EQ(lines.size(), 3u);
}

TEST_F(FbinstTest, FormatRawTriesFourTimes) {
  auto& d = Driver();
  // The fifth output has to stay unused. Waits fall between tries only, with none after the last,
  // and LastError comes from the fourth try.
  outputs = {"e1", "e2", "e3", "e4", "e5"};
  const uint32_t before = clock.now;
  EXPECT_FALSE(d.FormatRaw(1));
  EXPECT_EQ(lines.size(), 4u);
  EXPECT_EQ(clock.now - before, 3000u) << "500 + 1000 + 1500 ms of waiting";
  EXPECT_EQ(d.LastError, "e4");

  lines.clear();
  // Assigning the queue also drops the leftover "e5"; the second try is quiet, so the retries end
  // there.
  outputs = {"e1", ""};
  EXPECT_TRUE(d.FormatRaw(1));
  EXPECT_EQ(lines.size(), 2u);
}

TEST_F(FbinstTest, ToolThatCannotStart) {
  auto& d = Driver();
  // Replaces the fixture's behaviour, so nothing is recorded in lines. The run still carries empty
  // output and exit code 0, which a driver ignoring the failed start would report as success.
  fake.processes.behaviour = [](const platform::ProcessStart&) {
    FakeRun run;
    run.startFails = true;
    return run;
  };
  EXPECT_FALSE(d.Clear(1));
  std::string info;
  EXPECT_FALSE(d.Info(1, info));
}

}  // namespace
}  // namespace vbx::disk
