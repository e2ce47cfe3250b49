/*
 * Checks the command lines TPartAssistClass runs through the command interpreter and how it
 * decides from the tool's log and exit code whether they worked. The fake process stands in for
 * the tool: at each start it records the call and, if log is set, writes a log file into the
 * folder the driver reads. A test sets log, exitCode or runsForMs before a call and looks at
 * starts, LastError and the remaining logs after it. The tool's folder under the work folder, with
 * its choice by Windows version and its removal, is covered too.
 */
#include "disk/PartAssistClass.h"

#include <gtest/gtest.h>

#include "payload/PayloadTestSupport.h"

namespace vbx::disk {
namespace {

constexpr const char* kWork = "C:\\Temp\\run1\\";
constexpr const char* kTool = "C:\\Temp\\run1\\PACMDforUSB\\PartAssist.exe";
constexpr const char* kLogs = "C:\\Temp\\run1\\PACMDforUSB\\log\\";

class PartAssistTest : public vbx::testing::PayloadTest {
 protected:
  PartAssistTest() {
    // The driver takes the interpreter's path from here, and Command() expects the same path at
    // the start of each line.
    fake.env.variables["COMSPEC"] = "C:\\Windows\\system32\\cmd.exe";
    fake.files.AddFile(kTool, "tool");
    fake.processes.behaviour = [this](const platform::ProcessStart& start) {
      starts.push_back(start);
      // With an empty log no file is written at all, which is how the tests present a run that
      // left no log.
      if (!log.empty()) fake.files.AddFile(std::string(kLogs) + "20240101.log", log);
      fakes::FakeRun run;
      run.exitCode = exitCode;
      run.runsForMs = runsForMs;
      return run;
    };
  }

  TPartAssistClass& Driver() {
    if (!driver_) {
      Config().ToolDir = "C:\\VBX\\Data\\Bin\\";
      // The work folder must be set before the driver is built, because the tool path and log
      // folder below it are already fixed after construction.
      Config().WorkDir = kWork;
      driver_ = std::make_unique<TPartAssistClass>(Config());
    }
    return *driver_;
  }
  // The command line the interpreter runs: the text after "cmd.exe /C ",
  // inside the one pair of quotes around it that the interpreter removes.
  std::string Command(size_t i) const {
    const std::string prefix = "C:\\Windows\\system32\\cmd.exe /C \"";
    const std::string& line = starts.at(i).commandLine;
    EXPECT_EQ(line.substr(0, prefix.size()), prefix);
    EXPECT_EQ(line.back(), '"') << line;
    // Cuts off the prefix, whose last character is the opening quote, and the one closing quote,
    // hence the extra 1. Quotes that belong to the command itself stay.
    return line.substr(prefix.size(), line.size() - prefix.size() - 1);
  }
  bool LogsLeft() { return !fake.files.List(kLogs, "*.log").empty(); }

  std::vector<platform::ProcessStart> starts;
  std::string log;
  uint32_t exitCode = 0, runsForMs = 0;

 private:
  std::unique_ptr<TPartAssistClass> driver_;
};

TEST_F(PartAssistTest, CommandsAndTheirLogChecks) {
  auto& d = Driver();
  EXPECT_EQ(d.ToolPath, kTool);
  EXPECT_EQ(d.LogFolder, kLogs);
  EXPECT_EQ(d.ArchivePath, "C:\\VBX\\Data\\Bin\\PACmd.7z");
  const std::string q = "\"" + std::string(kTool) + "\"";
  struct Case {
    std::function<bool()> call;
    std::string log, command;
  };
  // The disk number goes to the tool unchanged, but its log counts from one:
  // DeleteAllPartitions(1) runs with /hd:1 and must find "Hard Disk: 2". Formatting compares the
  // file system after the arrow, where 2 asks for NTFS and 0 for FAT32. Blanks are removed from
  // the label, even inside it, so " My Data " becomes MyData, and the letter loses its colon.
  const std::vector<Case> cases = {
      {[&] { return d.CreateEfiPartition(1); }, "Operation: create\r\nPartition Label : EFI\r\n",
       q + " /hd:1 /cre /pri /size:auto /end /fs:fat32 /hide /align /label:EFI"},
      {[&] { return d.DeleteAllPartitions(1); }, "Hard Disk: 2", q + " /hd:1 /del:all"},
      {[&] { return d.DeletePartition(2, 1); }, "hard disk:3\n", q + " /hd:2 /del:1"},
      {[&] { return d.FormatPartition(" E: ", 2, " My Data "); }, "File System: FAT32 => NTFS",
       q + " /fmt:E /fs:ntfs /label:MyData"},
      {[&] { return d.FormatPartition("f", 0, "VBX"); }, "File System: NTFS => FAT32", q + " /fmt:f /fs:fat32 /label:VBX"},
      {[&] { return d.ResizePartition(1, 0, -500, 1); }, "Size: 7.4GB => 6.9GB", q + " /hd:1 /resize:0 /reduce-right:500 /align"},
      {[&] { return d.ResizePartition(1, 1, 200, 0); }, "Size: 1GB => 1.2GB", q + " /hd:1 /resize:1 /extend:200 /align"},
      {[&] { return d.ResizePartition(1, 1, 0, 2); }, "Size: 1GB => 2GB", q + " /hd:1 /resize:1 /extend:auto /align"},
      {[&] { return d.InitDisk(3); }, "", q + " /init:3"},
      {[&] { return d.ClearPartition(1, 1); }, "", q + " /hd:1 /whide:1 /delfiles"},
  };
  for (const auto& c : cases) {
    starts.clear();
    log = c.log;
    // An old error is put in place so that the check below can tell clearing it from never setting
    // one.
    d.LastError = "old";
    EXPECT_TRUE(c.call()) << c.command;
    ASSERT_EQ(starts.size(), 1u) << c.command;
    EXPECT_EQ(Command(0), c.command);
    EXPECT_EQ(starts[0].workDir, "C:\\Temp\\run1\\PACMDforUSB\\");
    EXPECT_EQ(starts[0].showState, platform::kSwHide);
    // Logs must be gone after each call, or the next one could be judged by the result of an
    // earlier run.
    EXPECT_FALSE(LogsLeft()) << c.command;
    if (!c.log.empty()) {
      EXPECT_EQ(d.LastError, "") << "a passed log check clears the error";
    }
  }
}

TEST_F(PartAssistTest, FailedLogChecks) {
  auto& d = Driver();
  struct Case {
    std::function<bool()> call;
    std::string log;
    uint32_t exit;
    std::string error;
  };
  // The log and the exit code must both be right: a missing log fails with exit code 0, and the
  // right label fails with exit code 1. The detail in these errors matches the value on the log's
  // last line, such as "no space left" from "Result: no space left". The delete errors carry no
  // detail.
  const std::vector<Case> cases = {
      {[&] { return d.CreateEfiPartition(1); }, "", 0, "Partition create error"},
      {[&] { return d.CreateEfiPartition(1); }, "Partition Label: DATA\nResult: no space left", 0,
       "Partition create error: no space left"},
      {[&] { return d.CreateEfiPartition(1); }, "Partition Label: EFI\nResult: failed", 1, "Partition create error: failed"},
      {[&] { return d.FormatPartition("E:", 0, "x"); }, "File System: FAT32 => NTFS", 0,
       "Partition format error: FAT32 => NTFS"},
      {[&] { return d.ResizePartition(1, 0, 0, 2); }, "Size: 1GB\nError: cannot move", 0, "Partition resize error: cannot move"},
      {[&] { return d.DeleteAllPartitions(1); }, "Hard Disk: 1\nError: busy", 0, "Partition delete error"},
      {[&] { return d.DeletePartition(0, 1); }, "Hard Disk: 2", 0, "Partition delete error"},
      {[&] { return d.InitDisk(1); }, "", 2, "Partition initialize error"},
      {[&] { return d.ClearPartition(1, 0); }, "", 2, "Partition clear error"},
  };
  for (const auto& c : cases) {
    log = c.log;
    exitCode = c.exit;
    EXPECT_FALSE(c.call()) << c.error;
    EXPECT_EQ(d.LastError, c.error);
    EXPECT_FALSE(LogsLeft());
  }
  starts.clear();
  // Refused before any process starts, which the empty list below confirms.
  EXPECT_FALSE(d.FormatPartition("E:", 1, "x")) << "exFAT is refused";
  EXPECT_TRUE(starts.empty());
}

TEST_F(PartAssistTest, StarredPartitions) {
  auto& d = Driver();
  log = "Disk 1: 7.4GB\r\n"
        "1-001* : 6.9GB FAT32\r\n"
        "1-0002  : 100MB Unallocated\r\n"
        "1-0003 : 500MB NTFS\r\n"
        "1-0004* : 1GB\r\n"
        "12-001*: 1GB\r\n";
  // Names are trimmed and count only at six characters: "1-0002" is unallocated,
  // "1-0003" is the second partition, "1-0004*" (seven) is no partition line.
  EXPECT_TRUE(d.IsPartitionStarred(1, 0));
  // Index 1 is "1-0003", which has no asterisk. Index 2 lies past the two partitions that count
  // and answers false.
  EXPECT_FALSE(d.IsPartitionStarred(1, 1));
  EXPECT_FALSE(d.IsPartitionStarred(1, 2));
  EXPECT_FALSE(d.IsPartitionStarred(12, 0)) << "two-digit disks never match";
  EXPECT_EQ(Command(0), "\"" + std::string(kTool) + "\" /list:1");
  EXPECT_FALSE(LogsLeft());
}

TEST_F(PartAssistTest, CopyToPartition) {
  auto& d = Driver();
  // Sources must exist before a copy is started, so the files and folders used by the cases are
  // created first.
  fake.files.AddFile("C:\\Src\\boot.wim", "w");
  fake.files.AddDir("C:\\Src\\Tree");
  fake.files.AddFile("C:\\Documents and Settings\\me\\Local Settings\\Temp\\boot.wim", "w");
  fake.files.AddDir("D:\\");
  const std::string q = "\"" + std::string(kTool) + "\"";
  // /dest names a folder: "\EFI\boot.wim" and "\EFI\" both give "\EFI", and an empty target leaves
  // the option out. A source ending in "\*.*" becomes the folder itself, and blanks around a
  // source are trimmed.
  struct Case {
    std::string target, source, command;
  };
  // Paths go in quotes, read back by the tool as the C runtime reads them: a
  // backslash before the closing quote is doubled.
  const std::vector<Case> cases = {
      {"\\EFI\\boot.wim", " C:\\Src\\boot.wim ", q + " /hd:1 /whide:0 /src:\"C:\\Src\\boot.wim\" /dest:\"\\EFI\""},
      {"\\EFI\\", "C:\\Src\\boot.wim", q + " /hd:1 /whide:0 /src:\"C:\\Src\\boot.wim\" /dest:\"\\EFI\""},
      {"\\Tree.d\\", "C:\\Src\\Tree", q + " /hd:1 /whide:0 /src:\"C:\\Src\\Tree\" /dest:\"\\Tree.d\""},
      {"", "C:\\Src\\Tree\\*.*", q + " /hd:1 /whide:0 /src:\"C:\\Src\\Tree\""},
      {"\\EFI\\My Boot\\boot.wim", "C:\\Documents and Settings\\me\\Local Settings\\Temp\\boot.wim",
       q + " /hd:1 /whide:0 /src:\"C:\\Documents and Settings\\me\\Local Settings\\Temp\\boot.wim\""
           " /dest:\"\\EFI\\My Boot\""},
      {"", "C:\\Src\\Tree\\", q + " /hd:1 /whide:0 /src:\"C:\\Src\\Tree\\\\\""},
      {"Root", "D:\\", q + " /hd:1 /whide:0 /src:\"D:\\\\\" /dest:\"Root\""},
  };
  for (const auto& c : cases) {
    starts.clear();
    EXPECT_TRUE(d.CopyToPartition(1, 0, 60000, c.target, c.source)) << c.command;
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(Command(0), c.command);
  }
  // The third argument is the wait limit in milliseconds and reaches the process wait unchanged.
  EXPECT_EQ(fake.processes.waits.back(), 60000u);
  starts.clear();
  EXPECT_FALSE(d.CopyToPartition(1, 0, 1000, "", "Q:\\nothing\\here"));
  EXPECT_FALSE(d.CopyToPartition(1, 0, 1000, "", "C:\\Src\\Tree\\gone\\x.txt"))
      << "a missing file never stands for the folders above it";
  EXPECT_FALSE(d.CopyToPartition(1, 0, 1000, "", "C:\\Src\\Gone\\*.*"));
  EXPECT_TRUE(starts.empty());
  // The run now takes 5000 ms against a limit of 1000 ms, so the copy fails although the exit code
  // is still 0.
  runsForMs = 5000;
  EXPECT_FALSE(d.CopyToPartition(1, 0, 1000, "", "C:\\Src\\Tree"));
  EXPECT_EQ(d.LastError, "File copy error");
}

TEST_F(PartAssistTest, ToolComesFromItsVerifiedArchive) {
  // Without the unpacked tool the driver depends on the archive in the tool folder, and none was
  // added here, so even InitDisk stops before a start.
  fake.files.RemoveFile(kTool);
  auto& d = Driver();
  EXPECT_FALSE(d.InitDisk(1));
  EXPECT_EQ(d.LastError, "File verify error") << "no archive";
  EXPECT_TRUE(starts.empty());
}

TEST_F(PartAssistTest, OlderWindowsUsesTheNt5Tool) {
  // The version has to be changed before Driver() builds the object, as the paths are checked
  // right after construction.
  fake.env.version.major = 5;
  fake.files.AddFile("C:\\Temp\\run1\\PACMDforUSB_NT5\\PartAssist.exe", "nt5 tool");
  auto& d = Driver();
  EXPECT_EQ(d.ToolPath, "C:\\Temp\\run1\\PACMDforUSB_NT5\\PartAssist.exe");
  EXPECT_EQ(d.LogFolder, "C:\\Temp\\run1\\PACMDforUSB_NT5\\log\\");
}

TEST_F(PartAssistTest, ToolFolderGoesWithTheDriver) {
  // The driver is built in a block of its own, so its destructor has run by the time the deletions
  // are checked. With an empty work folder the second one must add no deletion.
  Config().WorkDir = kWork;
  { TPartAssistClass own(Config()); }
  EXPECT_EQ(fake.shell.deletes, (std::vector<std::string>{"C:\\Temp\\run1\\PACMDforUSB"}));
  Config().WorkDir = "";
  { TPartAssistClass own(Config()); }
  EXPECT_EQ(fake.shell.deletes.size(), 1u) << "nothing outside a work folder is deleted";
}

TEST(PartAssistLog, LinesAndValues) {
  // Empty lines are dropped, and lines lose the blanks at their ends and around the colon. Blanks
  // further inside the value stay, as in "1 => 2", and a line without a colon is kept.
  const auto lines = NormalizeLogLines("\r\n  Hard Disk :  2 \r\nno colon\r\nSize: 1 => 2\r\n\r\n");
  EXPECT_EQ(lines, (std::vector<std::string>{"Hard Disk:2", "no colon", "Size:1 => 2"}));
  std::string v;
  // Names are compared without regard to case; a line without a colon has no value to give.
  EXPECT_TRUE(LogValue(lines, "hard disk", v));
  EXPECT_EQ(v, "2");
  EXPECT_FALSE(LogValue(lines, "no colon", v));
  // A negative amount shrinks by its absolute value, and a positive one extends by that amount.
  // Only with an amount of 0 does the second argument choose between left and auto.
  EXPECT_EQ(ResizeOption(-500, 1), "/reduce-right:500");
  EXPECT_EQ(ResizeOption(0, 2), "/extend:auto");
  EXPECT_EQ(ResizeOption(0, 0), "/extend:left");
  EXPECT_EQ(ResizeOption(300, 1), "/extend:300");
}

}  // namespace
}  // namespace vbx::disk
