// The PartAssist driver against its stand-in on a simulated machine.
#include <memory>

#include "payload/PayloadMembers.h"
#include "core/AppConfig.h"
#include "core/FileHelpers.h"
#include "core/Runner.h"
#include "disk/PartAssistClass.h"
#include "disk/PartitionTable.h"
#include "disk/SimulatedDisks.h"
#include "disk/SimulatedMachine.h"
#include "platform/win32/SimulatedMachineTestSupport.h"

namespace vbx::testing {
namespace {

// Drives the partitioning tool's driver on a simulated stick and checks each operation against the
// stick's image instead of trusting the return value. Layout reads the partition table back,
// FileSystemAt reads a boot sector, and files are looked up in the folder that holds a partition's
// content. The calls within a test build on one another: space must be freed before the EFI
// partition fits, and that partition must be deleted before the data partition can grow over it.
// Disk 1 is the stick and partitions are numbered from 0.
constexpr uint64_t kMiB = 1024 * 1024;

class PartAssistWin32 : public SimulatedMachineTest {
 protected:
  PartAssistWin32() : SimulatedMachineTest(1, false) {}

  void SetUp() override {
    SimulatedMachineTest::SetUp();
    // An ASSERT in the base SetUp returns only from that function, so its failure is checked here
    // before machine_ is used.
    if (HasFatalFailure()) return;
    ASSERT_FALSE(machine_.letters.empty());
    config_->WorkDir = In("work") + "\\";
    MakeDir("work");
    MakeDir("work\\PACMDforUSB");
    ASSERT_TRUE(CopyFileW(win32::Widen(path::Join(ExeDir(), "standins\\PartAssist.exe")).c_str(),
                          win32::Widen(In("work\\PACMDforUSB\\PartAssist.exe")).c_str(), FALSE));
    // Built last, when WorkDir is set and the tool is already in place below it.
    pa_ = std::make_unique<disk::TPartAssistClass>(*config_);
  }
  void TearDown() override {
    pa_.reset();
    SimulatedMachineTest::TearDown();
  }

  // (start, length) of every partition in start order.
  std::vector<std::pair<uint64_t, uint64_t>> Layout() {
    // A partition table that cannot be read gives an empty list, the same result as a stick
    // without partitions.
    std::vector<std::pair<uint64_t, uint64_t>> out;
    if (auto parts = disk::ReadSimulatedPartitions(stick_))
      for (const auto& p : *parts) out.emplace_back(p.entry.Start(), p.entry.Length());
    return out;
  }
  std::string FileSystemAt(uint64_t offset) {
    std::string sector;
    disk::ReadImage(stick_.image, offset, 512, sector);
    // A sector that is not recognised gives an empty name, which cannot equal an expected file
    // system.
    auto info = disk::ReadBootSector(sector);
    return info ? info->fileSystem : "";
  }

  std::unique_ptr<disk::TPartAssistClass> pa_;
};

TEST_F(PartAssistWin32, EfiPartitionBesideTheDataPartition) {
  auto& pa = *pa_;
  const auto before = Layout();
  ASSERT_EQ(before.size(), 1u);
  const uint64_t dataLength = before[0].second;
  // The integer division drops the part beyond the last whole MiB: a disk of 10.7 MiB would end at
  // 10 MiB here.
  const uint64_t diskEnd = disk::kStick8GB / kMiB * kMiB;

  EXPECT_FALSE(pa.IsPartitionStarred(1, 0));
  // The change is in MiB and negative to shrink. It frees the last 500 MiB, where the next call
  // puts the EFI partition.
  ASSERT_TRUE(pa.ResizePartition(1, 0, -500, 1)) << pa.LastError;
  ASSERT_TRUE(pa.CreateEfiPartition(1)) << pa.LastError;
  using L = std::vector<std::pair<uint64_t, uint64_t>>;
  // The extra parentheses keep the braced list one macro argument; without them the preprocessor
  // would split it at its commas.
  EXPECT_EQ(Layout(), (L{{kMiB, dataLength - 500 * kMiB}, {diskEnd - 500 * kMiB, 500 * kMiB}}))
      << "the EFI partition takes the space made free at the end";
  EXPECT_TRUE(pa.IsPartitionStarred(1, 1)) << "the hidden EFI partition";
  EXPECT_FALSE(pa.IsPartitionStarred(1, 0));

  // Type 2 gives NTFS, as the boot sector at 1 MiB, the start of the data partition, shows.
  ASSERT_TRUE(pa.FormatPartition(machine_.letters[0], 2, "DATA")) << pa.LastError;
  EXPECT_EQ(FileSystemAt(kMiB), "NTFS");
  ASSERT_TRUE(pa.FormatPartition(machine_.letters[0], 0, "DATA")) << pa.LastError;

  const std::string file = In("bootx64.efi");
  WriteFileBytes(file, "loader");
  ASSERT_TRUE(pa.CopyToPartition(1, 1, 60000, "EFI\\BOOT\\bootx64.efi", file)) << pa.LastError;
  // The partition is found by its start offset, the same one that Layout gave for it above.
  const std::string efiFolder = disk::PartitionFolder(stick_, diskEnd - 500 * kMiB);
  EXPECT_EQ(ReadFileBytes(efiFolder + "\\EFI\\BOOT\\bootx64.efi"), "loader");
  ASSERT_TRUE(pa.ClearPartition(1, 1)) << pa.LastError;
  // ReadFileBytes gives "<missing>" for a file that is not there, so this proves the copied loader
  // is gone.
  EXPECT_EQ(ReadFileBytes(efiFolder + "\\EFI\\BOOT\\bootx64.efi"), "<missing>");

  ASSERT_TRUE(pa.DeletePartition(1, 1)) << pa.LastError;
  EXPECT_EQ(Layout().size(), 1u);
  // A change of 0 with the last argument 2 takes all the room: the partition then runs from 1 MiB
  // to diskEnd, further than its first length if that was shorter.
  ASSERT_TRUE(pa.ResizePartition(1, 0, 0, 2)) << pa.LastError;
  EXPECT_EQ(Layout(), (L{{kMiB, diskEnd - kMiB}}));
  ASSERT_TRUE(pa.DeleteAllPartitions(1)) << pa.LastError;
  EXPECT_TRUE(Layout().empty());
  EXPECT_TRUE(pa.InitDisk(1)) << pa.LastError;
}

// Copies onto a partition without a letter, from and to paths with blanks
// (the scratch folder has one, as the temporary folder of Windows XP does).
TEST_F(PartAssistWin32, CopiesFromAndToPathsWithBlanks) {
  auto& pa = *pa_;
  ASSERT_NE(Dir().find(' '), std::string::npos) << "the scratch folder has a blank";
  const std::string folder = disk::PartitionFolder(stick_, kMiB);
  MakeDir("my files");
  MakeDir("my files\\sub folder");
  WriteFileBytes(In("my files\\boot x64.efi"), "loader");
  WriteFileBytes(In("my files\\sub folder\\menu.lst"), "menu");
  struct Case {
    // For a single file the target is the full path of the copy. For a folder or a mask it is the
    // folder that receives the content, without the source folder's own name, and an empty target
    // is the partition's root.
    std::string target, source;
    std::vector<std::pair<std::string, std::string>> expected;  // file on the partition, content
  } cases[] = {
      {"EFI\\My Boot\\boot x64.efi", In("my files\\boot x64.efi"), {{"EFI\\My Boot\\boot x64.efi", "loader"}}},
      {"Tools Dir", In("my files"), {{"Tools Dir\\boot x64.efi", "loader"}, {"Tools Dir\\sub folder\\menu.lst", "menu"}}},
      {"", In("my files\\sub folder") + "\\", {{"menu.lst", "menu"}}},
      {"Masked", In("my files\\sub folder\\*.*"), {{"Masked\\menu.lst", "menu"}}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(pa.CopyToPartition(1, 0, 60000, c.target, c.source)) << pa.LastError;
    for (const auto& [file, content] : c.expected)
      EXPECT_EQ(ReadFileBytes(folder + "\\" + file), content) << c.source << " -> " << file;
  }
}

// The stand-in takes a path with blanks only in quotes, as the real tool does:
// unquoted, the rest of the path would be read as further arguments.
TEST_F(PartAssistWin32, StandInRefusesAnUnquotedPathWithBlanks) {
  WriteFileBytes(In("a file.txt"), "x");
  // The program path is quoted too, since it lies below the scratch folder and has a blank itself.
  const std::string tool = "\"" + pa_->ToolPath + "\"";
  struct Case {
    std::string arguments;
    bool refused;
  } cases[] = {
      {" /hd:1 /whide:0 /src:" + In("a file.txt"), true},
      {" /hd:1 /whide:0 /src:\"" + In("a file.txt") + "\" /dest:My Folder", true},
      {" /hd:1 /whide:0 /src:\"" + In("a file.txt") + "\" /dest:\"My Folder\"", false},
  };
  for (const Case& c : cases) {
    // 99 is neither of the expected codes, so a call that leaves the variable alone cannot pass.
    uint32_t exitCode = 99;
    // The run counts as successful even when the tool refuses; the refusal shows only in the exit
    // code and the log.
    ASSERT_TRUE(RunAndWait(tool + c.arguments, exitCode, platform::kSwHide, 60000, ""));
    std::vector<std::string> logs;
    ListFiles(pa_->LogFolder, logs, "*.log");
    ASSERT_FALSE(logs.empty());
    const std::string log = ReadFileBytes(logs.back());
    // Each round removes its logs, so logs.back() in the next round belongs to that round's run.
    for (const auto& l : logs) DeleteFileW(win32::Widen(l).c_str());
    EXPECT_EQ(exitCode, c.refused ? 1u : 0u) << c.arguments;
    EXPECT_EQ(log.find("unquoted path with blanks") != std::string::npos, c.refused) << log;
  }
  // Only the last row, with both paths quoted, is accepted, and this is the file it copied.
  EXPECT_EQ(ReadFileBytes(disk::PartitionFolder(stick_, kMiB) + "\\My Folder\\a file.txt"), "x");
}

TEST_F(PartAssistWin32, Failures) {
  auto& pa = *pa_;
  // 100000 MiB is about 97 GiB, far more than the stick holds. LastError joins the driver's own
  // text with the error line of the tool.
  EXPECT_FALSE(pa.ResizePartition(1, 0, 100000, 0));
  EXPECT_EQ(pa.LastError, "Partition resize error: Error: not enough free space");
  // Unlike in the first test, the data partition has not been shrunk before this call.
  EXPECT_FALSE(pa.CreateEfiPartition(1)) << "no room at the end";
  EXPECT_EQ(pa.LastError, "Partition create error: Error: not enough free space at the end");
  // The stick has a single partition, number 0, so number 3 does not exist.
  EXPECT_FALSE(pa.DeletePartition(1, 3));
  EXPECT_EQ(pa.LastError, "Partition delete error");

  SetEnvironmentVariableW(L"VBX_STANDIN_MODE", L"fail");
  EXPECT_FALSE(pa.ResizePartition(1, 0, -500, 1));
  EXPECT_EQ(pa.LastError, "Partition resize error") << "no log";
  EXPECT_FALSE(pa.InitDisk(1));
  EXPECT_EQ(pa.LastError, "Partition initialize error");
  SetEnvironmentVariableW(L"VBX_STANDIN_MODE", nullptr);
  // None of the refused calls may have removed or added a partition.
  EXPECT_EQ(Layout().size(), 1u);
}

}  // namespace
}  // namespace vbx::testing
