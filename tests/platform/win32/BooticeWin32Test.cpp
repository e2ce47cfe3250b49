// The BOOTICE driver against its stand-in on a simulated machine.
#include <memory>

#include "payload/PayloadDigest.h"
#include "payload/PayloadMembers.h"
#include "core/AppConfig.h"
#include "disk/BooticeClass.h"
#include "disk/PartitionTable.h"
#include "disk/SimulatedDisks.h"
#include "disk/SimulatedMachine.h"
#include "platform/Disks.h"
#include "platform/win32/SimulatedMachineTestSupport.h"

namespace vbx::testing {
namespace {

class BooticeWin32 : public SimulatedMachineTest {
 protected:
  BooticeWin32() : SimulatedMachineTest(3, true) {}

  void SetUp() override {
    SimulatedMachineTest::SetUp();
    // An ASSERT in a called function leaves only that function, so the failure has to be looked
    // for here before going on with a half-built machine.
    if (HasFatalFailure()) return;
    TrustTool("BOOTICEx86.exe");
    if (HasFatalFailure()) return;
    bootice_ = std::make_unique<disk::TBooticeClass>(*config_);
  }
  void TearDown() override {
    bootice_.reset();
    SimulatedMachineTest::TearDown();
  }

  // Rewrites the stick as two primaries: 100 MiB at 1 MiB and the rest after it,
  // the second one in the first table entry.
  void TwoPartitions() {
    const uint64_t sectors = disk::kStick38GB / 512;
    // In 512-byte sectors 1 MiB is 2048 and 100 MiB is 204800, so the rest begins at 2048 + 204800
    // = 206848. Table order is the reverse of disk order, which lets the test tell a table
    // position from a place on the disk.
    auto writes = disk::BuildMbrTable(0x1234, {{206848, sectors - 206848, 0x0C, false}, {2048, 204800, 0x0C, true}}, {});
    HANDLE h = CreateFileW(win32::Widen(stick_.image).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(h, writes[0].bytes.data(), 512, &written, nullptr);
    CloseHandle(h);
  }

  // (start sector, active) of the table entries in table order.
  std::vector<std::pair<uint64_t, bool>> Entries() {
    std::string mbr;
    EXPECT_TRUE(disk::ReadImage(stick_.image, 0, 512, mbr));
    std::vector<std::pair<uint64_t, bool>> out;
    for (int i = 0; i < 4; ++i) {
      const auto* e = reinterpret_cast<const unsigned char*>(mbr.data()) + 446 + 16 * i;
      if (e[4] == 0) continue;
      // Little-endian start sector: bytes 00 28 03 00 give 0x32800 = 206848. The top byte is
      // widened first, as shifting an int by 24 could reach its sign bit.
      const uint64_t start = e[8] | e[9] << 8 | e[10] << 16 | static_cast<uint64_t>(e[11]) << 24;
      out.emplace_back(start, e[0] == 0x80);
    }
    return out;
  }

  std::unique_ptr<disk::TBooticeClass> bootice_;
};

TEST_F(BooticeWin32, FirstPartitionAndActive) {
  TwoPartitions();
  auto& b = *bootice_;
  using E = std::vector<std::pair<uint64_t, bool>>;
  ASSERT_EQ(Entries(), (E{{206848, false}, {2048, true}}));
  // The index is a table position counted from 0: 1 picks the entry at 2048 and moves it to the
  // front. The same call again picks 206848, now second, and restores the order.
  ASSERT_TRUE(b.SetFirstPartition(3, 1)) << b.LastError;
  EXPECT_EQ(Entries(), (E{{2048, true}, {206848, false}}));
  ASSERT_TRUE(b.SetFirstPartition(3, 1)) << b.LastError;
  // No partition is named: the first table entry gets the active flag and the other loses it.
  ASSERT_TRUE(b.ActivatePartition(3)) << b.LastError;
  EXPECT_EQ(Entries(), (E{{206848, true}, {2048, false}}));

  // Just positions 0 and 1 are filled, so 2 is refused.
  EXPECT_FALSE(b.SetFirstPartition(3, 2));
  EXPECT_EQ(b.LastError.rfind("Set first partition error", 0), 0u) << b.LastError;
  SetEnvironmentVariableW(L"VBX_STANDIN_MODE", L"fail");
  EXPECT_FALSE(b.ActivatePartition(3));
  EXPECT_EQ(b.LastError.rfind("Activate partition error", 0), 0u) << b.LastError;
  EXPECT_EQ(Entries(), (E{{206848, true}, {2048, false}})) << "unchanged";
}

TEST_F(BooticeWin32, AssignDriveLetter) {
  auto& b = *bootice_;
  const DWORD before = GetLogicalDrives();
  ASSERT_TRUE(b.AssignDriveLetter(3, 0)) << b.LastError;
  // Bit 0 stands for A:, so a bit set now but not before is a new letter; bit 4 would give E:.
  const DWORD added = GetLogicalDrives() & ~before;
  ASSERT_NE(added, 0u) << "a new drive letter";
  std::string letter;
  for (char l = 'A'; l <= 'Z'; ++l)
    if (added & (1u << (l - 'A'))) letter = std::string(1, l) + ":";
  EXPECT_TRUE(platform::Disks().SameFolder(letter + "\\", disk::PartitionFolder(stick_, 1048576)));
  // The letter has to go again because the last check expects the same drive mask as at the start,
  // which also shows that the refused call mapped nothing.
  EXPECT_TRUE(platform::Disks().UnmapFolderLetter(letter));

  EXPECT_FALSE(b.AssignDriveLetter(3, 3));
  EXPECT_EQ(b.LastError.rfind("Partition assign letter error", 0), 0u) << b.LastError;
  EXPECT_EQ(GetLogicalDrives(), before);
}

}  // namespace
}  // namespace vbx::testing
