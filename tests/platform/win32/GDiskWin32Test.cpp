// The GDisk32 driver against its stand-in on a simulated machine.
#include <memory>

#include "payload/PayloadDigest.h"
#include "payload/PayloadMembers.h"
#include "core/AppConfig.h"
#include "disk/GDiskClass.h"
#include "disk/PartitionTable.h"
#include "disk/SimulatedDisks.h"
#include "disk/SimulatedMachine.h"
#include "platform/win32/SimulatedMachineTestSupport.h"

namespace vbx::testing {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

class GDiskWin32 : public SimulatedMachineTest {
 protected:
  GDiskWin32() : SimulatedMachineTest(2, true) {}

  void SetUp() override {
    SimulatedMachineTest::SetUp();
    if (HasFatalFailure()) return;
    TrustTool("GDisk32.exe");
    if (HasFatalFailure()) return;
    gdisk_ = std::make_unique<disk::TGDiskClass>(*config_);
  }
  void TearDown() override {
    gdisk_.reset();
    SimulatedMachineTest::TearDown();
  }

  // (start, length, file system) of every partition, in start order.
  std::vector<std::tuple<uint64_t, uint64_t, std::string>> Layout() {
    std::vector<std::tuple<uint64_t, uint64_t, std::string>> out;
    auto parts = disk::ReadSimulatedPartitions(stick_);
    if (!parts) return out;
    for (const auto& p : *parts) {
      std::string sector;
      // The file system comes from the partition's first sector; one that is not recognised gives
      // an empty name, and the partition still appears in the list.
      disk::ReadImage(stick_.image, p.entry.Start(), 512, sector);
      const auto info = disk::ReadBootSector(sector);
      out.emplace_back(p.entry.Start(), p.entry.Length(), info ? info->fileSystem : "");
    }
    return out;
  }

  std::unique_ptr<disk::TGDiskClass> gdisk_;
};

TEST_F(GDiskWin32, WipeCreateAndDelete) {
  auto& g = *gdisk_;
  const uint64_t diskMiB = disk::kStick2GB / kMiB;
  ASSERT_EQ(Layout().size(), 1u);
  ASSERT_TRUE(g.WipeDisk(2)) << g.LastError;
  EXPECT_TRUE(Layout().empty());

  ASSERT_TRUE(g.CreateEfiPartition(2, 100)) << g.LastError;
  ASSERT_TRUE(g.CreatePartition(2, 0, 2)) << g.LastError;
  using L = std::vector<std::tuple<uint64_t, uint64_t, std::string>>;
  // Size 0 takes all the space left, and the EFI partition sits at the end of the disk. With 2000
  // MiB, NTFS would run from 1 to 1900 and FAT32 from 1900 to 2000.
  EXPECT_EQ(Layout(), (L{{kMiB, (diskMiB - 101) * kMiB, "NTFS"}, {(diskMiB - 100) * kMiB, 100 * kMiB, "FAT32"}}));
  EXPECT_EQ(ReadFileBytes(disk::PartitionFolder(stick_, (diskMiB - 100) * kMiB) + "\\.windows-label"), "EFI\n");

  // Partitions count in their order on the disk, not by table entry: the
  // first one is the NTFS partition, though its entry came second.
  EXPECT_TRUE(g.DeletePartition(2, 0));
  EXPECT_EQ(Layout(), (L{{(diskMiB - 100) * kMiB, 100 * kMiB, "FAT32"}}));
  EXPECT_TRUE(g.CreatePartition(2, 512, 0)) << g.LastError;
  // Layout() is in start order, so front() is the new partition in the gap before the EFI one.
  EXPECT_EQ(std::get<1>(Layout().front()), 512 * kMiB);
  EXPECT_TRUE(g.DeleteAllPartitions(2)) << g.LastError;
  EXPECT_TRUE(Layout().empty());
}

TEST_F(GDiskWin32, Failures) {
  auto& g = *gdisk_;
  EXPECT_FALSE(g.CreatePartition(2, 4096, 0)) << "larger than the free space";
  EXPECT_EQ(g.LastError, "Partition create error: Error: not enough free space");
  EXPECT_FALSE(g.CreatePartition(9, 0, 0));
  EXPECT_NE(g.LastError.find("no disk 9"), std::string::npos) << g.LastError;
  EXPECT_FALSE(g.DeleteAllPartitions(9));
  // Unlike the other operations here, this one reports no tool output, not even for a missing
  // disk.
  EXPECT_EQ(g.LastError, "Partition delete error");

  SetEnvironmentVariableW(L"VBX_STANDIN_MODE", L"junk");
  EXPECT_FALSE(g.WipeDisk(2));
  EXPECT_EQ(g.LastError.rfind("Partition initialize error: #@!?", 0), 0u) << g.LastError;
  SetEnvironmentVariableW(L"VBX_STANDIN_MODE", L"fail");
  EXPECT_FALSE(g.CreateEfiPartition(2, 100));
  EXPECT_EQ(g.LastError, "EFI partition create error: GDisk32: error: told to fail");
  SetEnvironmentVariableW(L"VBX_STANDIN_MODE", L"flood");
  EXPECT_FALSE(g.CreatePartition(2, 0, 0));
  // Only one line of the output goes into the message. The capture stops in the middle of a line,
  // and the 35 characters are what it kept of that line.
  EXPECT_EQ(g.LastError, "Partition create error: " + std::string(35, 'x'))
      << "the last line of the first 65,535 bytes";
  SetEnvironmentVariableW(L"VBX_STANDIN_MODE", nullptr);
  EXPECT_EQ(Layout().size(), 1u) << "the stick is unchanged";
}

}  // namespace
}  // namespace vbx::testing
