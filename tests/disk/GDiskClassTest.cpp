/*
 * Checks the command lines TGDiskClass builds for the GDisk tool and how it judges each run, using
 * fake files and processes so that no real disk is touched. The fixture records each process start
 * and answers with the output and exit code set at that moment. A test calls Driver() first, so
 * that the tool is listed with its present bytes, then sets the answer, makes the calls and looks
 * at the recorded starts and LastError.
 */
#include "disk/GDiskClass.h"

#include <gtest/gtest.h>

#include "payload/PayloadTestSupport.h"

namespace vbx::disk {
namespace {

constexpr const char* kTool = "C:\\VBX\\Data\\Bin\\GDisk32.exe";
constexpr const char* kWork = "C:\\Temp\\run1\\";

class GDiskTest : public vbx::testing::PayloadTest {
 protected:
  GDiskTest() {
    fake.files.AddFile(kTool, "gdisk tool bytes");
    fake.files.AddDir(kWork);
    // The lambda reads output and exitCode through this at each start, so a test can change them
    // between calls on one driver.
    fake.processes.behaviour = [this](const platform::ProcessStart& start) {
      starts.push_back(start);
      fakes::FakeRun run;
      run.output = output;
      run.exitCode = exitCode;
      return run;
    };
  }

  TGDiskClass& Driver() {
    if (!driver_) {
      Config().ToolDir = "C:\\VBX\\Data\\Bin\\";
      Config().WorkDir = kWork;
      // The tool is listed while its file still holds the bytes from the constructor; a file
      // altered later no longer matches and the calls fail.
      List(kTool);
      driver_ = std::make_unique<TGDiskClass>(Config());
    }
    return *driver_;
  }

  std::vector<platform::ProcessStart> starts;
  std::string output;
  uint32_t exitCode = 0;

 private:
  std::unique_ptr<TGDiskClass> driver_;
};

TEST_F(GDiskTest, CommandLinesCountDisksAndPartitionsFromOne) {
  auto& d = Driver();
  EXPECT_EQ(d.ToolPath, kTool);
  const std::string q = "\"" + std::string(kTool) + "\"";
  struct Case {
    std::function<bool()> call;
    std::string out, line;
    bool captured;
  };
  // Callers count from zero, the tool from one: DeletePartition(1, 0) becomes disk 2 and /p:1. A
  // size of 0 leaves out /sz, and of the file system values used here only 2 adds /ntfs. The fifth
  // case shows that the marker matches in lower case too.
  const std::vector<Case> cases = {
      {[&] { return d.WipeDisk(1); }, "MBR reinitialised", q + " 2 /y /mbr /wipe /p", true},
      {[&] { return d.CreateEfiPartition(0, 100); }, "*CREATED*", q + " 1 /y /cre /pri /for /q /y /sz:100 /v:EFI /end", true},
      {[&] { return d.CreatePartition(2, 0, 0); }, "*CREATED*", q + " 3 /y /cre /pri /for /q /y", true},
      {[&] { return d.CreatePartition(2, 4096, 2); }, "*CREATED*", q + " 3 /y /cre /pri /for /q /y /sz:4096 /ntfs", true},
      {[&] { return d.CreatePartition(1, 0, 1); }, "*created*", q + " 2 /y /cre /pri /for /q /y", true},
      {[&] { return d.DeleteAllPartitions(1); }, "", q + " 2 /y /del /all", false},
      {[&] { return d.DeletePartition(1, 0); }, "", q + " 2 /y /del /p:1", false},
  };
  for (const auto& c : cases) {
    starts.clear();
    output = c.out;
    EXPECT_TRUE(c.call()) << c.line;
    ASSERT_EQ(starts.size(), 1u) << c.line;
    EXPECT_EQ(starts[0].commandLine, c.line);
    EXPECT_EQ(starts[0].captureOutput, c.captured) << c.line;
    EXPECT_EQ(starts[0].showState, platform::kSwHide);
    EXPECT_EQ(starts[0].workDir, kWork) << c.line;
  }
}

TEST_F(GDiskTest, OutputWithoutTheMarkerFails) {
  auto& d = Driver();
  struct Case {
    std::function<bool()> call;
    std::string out, error;
  };
  // The detail comes from the last line with text: "Disk 2, Access denied, blank" reports "Access
  // denied", and blank output adds no detail. "CREATED" without its asterisks is not the marker.
  const std::vector<Case> cases = {
      {[&] { return d.WipeDisk(1); }, "Disk 2\r\nAccess denied\r\n\r\n", "Partition initialize error: Access denied"},
      {[&] { return d.WipeDisk(1); }, "", "Partition initialize error"},
      {[&] { return d.CreateEfiPartition(1, 100); }, "no room", "EFI partition create error: no room"},
      {[&] { return d.CreatePartition(1, 0, 0); }, "CREATED\n", "Partition create error: CREATED"},
      {[&] { return d.CreatePartition(1, 0, 0); }, "  \r\n", "Partition create error"},
  };
  for (const auto& c : cases) {
    output = c.out;
    EXPECT_FALSE(c.call()) << c.out;
    EXPECT_EQ(d.LastError, c.error);
  }
  // DeleteAllPartitions is judged by the exit code, so 3 fails it, while DeletePartition still
  // returns true with the same code.
  exitCode = 3;
  EXPECT_FALSE(d.DeleteAllPartitions(1));
  EXPECT_EQ(d.LastError, "Partition delete error");
  EXPECT_TRUE(d.DeletePartition(1, 2)) << "not judged";
}

TEST_F(GDiskTest, MissingOrAlteredToolRunsNothing) {
  auto& d = Driver();
  fake.files.AddFile(kTool, "altered");
  EXPECT_FALSE(d.WipeDisk(1));
  EXPECT_EQ(d.LastError, "File verify error");
  fake.files.RemoveFile(kTool);
  EXPECT_FALSE(d.DeletePartition(1, 1));
  EXPECT_FALSE(d.DeleteAllPartitions(1));
  EXPECT_EQ(d.LastError, "File verify error");
  // The check of the tool comes before the start of the process, so neither an altered nor a
  // missing file leads to a run.
  EXPECT_TRUE(starts.empty());
}

}  // namespace
}  // namespace vbx::disk
