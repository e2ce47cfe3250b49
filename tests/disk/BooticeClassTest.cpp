/*
 * Checks the command lines built for the partition tool, how its exit code becomes a result, and
 * that a changed tool file is not run. The fixture answers process starts with a callback that
 * records them and plays back the exit code and system error a test has set. Driver() must be
 * called before a test alters the tool file, because it lists the tool and creates the driver
 * while the file still has its first content.
 */
#include "disk/BooticeClass.h"

#include <gtest/gtest.h>

#include "payload/PayloadTestSupport.h"

namespace vbx::disk {
namespace {

constexpr const char* kTool = "C:\\VBX\\Data\\Bin\\BOOTICEx86.exe";

class BooticeTest : public vbx::testing::PayloadTest {
 protected:
  BooticeTest() {
    fake.files.AddFile(kTool, "bootice tool bytes");
    fake.processes.lastError = 87;  // left over from an earlier call
    // The callback reads exitCode and setsError at each run, so a test can change them between
    // calls to the same driver.
    fake.processes.behaviour = [this](const platform::ProcessStart& start) {
      starts.push_back(start);
      // Noted before this run can change it, so it shows what the driver left there just before
      // the start.
      errorAtStart.push_back(fake.processes.lastError);
      // With 0 the value found at the start stays, which plays a tool that fails without a system
      // error.
      if (setsError) fake.processes.lastError = setsError;
      fakes::FakeRun run;
      run.exitCode = exitCode;
      return run;
    };
  }

  // Built on first use, after the tool's folder is set and the tool is listed; later calls return
  // the same driver.
  TBooticeClass& Driver() {
    if (!driver_) {
      Config().ToolDir = "C:\\VBX\\Data\\Bin\\";
      List(kTool);
      driver_ = std::make_unique<TBooticeClass>(Config());
    }
    return *driver_;
  }

  std::vector<platform::ProcessStart> starts;
  std::vector<uint32_t> errorAtStart;
  uint32_t exitCode = 0, setsError = 0;

 private:
  std::unique_ptr<TBooticeClass> driver_;
};

// The partition goes into /firstpart for one operation and behind the disk number for another:
// AssignDriveLetter(1, 0) becomes "/device=1:0".
TEST_F(BooticeTest, CommandLines) {
  auto& d = Driver();
  const std::string q = "\"" + std::string(kTool) + "\"";
  EXPECT_TRUE(d.SetFirstPartition(2, 1));
  EXPECT_TRUE(d.ActivatePartition(3));
  EXPECT_TRUE(d.AssignDriveLetter(1, 0));
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[0].commandLine, q + " /device=2 /partitions /firstpart=1 /quiet");
  EXPECT_EQ(starts[1].commandLine, q + " /device=3 /partitions /activate /quiet");
  EXPECT_EQ(starts[2].commandLine, q + " /device=1:0 /partitions /assign_letter /quiet");
  for (const auto& s : starts) {
    EXPECT_EQ(s.showState, platform::kSwHide);
    EXPECT_EQ(s.workDir, "C:\\VBX\\Data\\Bin\\");
    EXPECT_FALSE(s.captureOutput);
  }
  EXPECT_EQ(errorAtStart, (std::vector<uint32_t>{0, 0, 0})) << "last error cleared before each run";
}

// LastError gets the operation's text, and the system error is added only when it is not 0: with 5
// the text ends in ": error code 5".
TEST_F(BooticeTest, NonZeroExitCodeFails) {
  auto& d = Driver();
  exitCode = 1;
  struct Case {
    std::function<bool()> call;
    uint32_t error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {[&] { return d.SetFirstPartition(1, 1); }, 0, "Set first partition error"},
      {[&] { return d.SetFirstPartition(1, 1); }, 5, "Set first partition error: error code 5"},
      {[&] { return d.ActivatePartition(1); }, 0, "Activate partition error"},
      {[&] { return d.ActivatePartition(1); }, 32, "Activate partition error: error code 32"},
      {[&] { return d.AssignDriveLetter(1, 1); }, 0, "Partition assign letter error"},
      {[&] { return d.AssignDriveLetter(1, 1); }, 2, "Partition assign letter error: error code 2"},
  };
  for (const auto& c : cases) {
    setsError = c.error;
    EXPECT_FALSE(c.call()) << c.text;
    EXPECT_EQ(d.LastError, c.text);
  }
}

// The driver already exists when the file changes, so the check has to be made at each call and
// before any process is started.
TEST_F(BooticeTest, MissingOrAlteredToolRunsNothing) {
  auto& d = Driver();
  fake.files.AddFile(kTool, "altered");
  EXPECT_FALSE(d.ActivatePartition(1));
  EXPECT_EQ(d.LastError, "File verify error");
  fake.files.RemoveFile(kTool);
  EXPECT_FALSE(d.SetFirstPartition(1, 1));
  EXPECT_TRUE(starts.empty());
}

}  // namespace
}  // namespace vbx::disk
