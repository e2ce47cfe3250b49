// The boot-device discovery against listed disks: the disk holding the boot
// manager's device is marked, and the running loader refines its boot type.
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <vector>
#include <string>

#include "boot/BCDEditClass.h"
#include "payload/PayloadTestSupport.h"
#include "disk/DiskFixtures.h"
#include "disk/DiskManager.h"

namespace vbx::testing {
namespace {

using disk::testing::kGiB;
using disk::testing::SparseImage;

// The tests here run FindBootDevice and ProbeUsesBCD on a pretend machine made of fake disks,
// registry, files and processes. Each started process takes the next entry of replies, so a test
// queues its listings in the order the tool will run. Disks have to be added before
// RefreshAndScan, which fills the manager that both functions mark. The result is read from
// BootDevice and the disk's systemDisk and bootType, and the number of started processes tells
// which lookups took place.
class BCDEditBootDeviceTest : public PayloadTest {
 protected:
  BCDEditBootDeviceTest() {
    platform::Os().disks = &disks;
    // An installed Windows, not the PE environment.
    fake.registry.SetDword(platform::RegRoot::LocalMachine,
                           "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "InstallDate",
                           1600000000);
    // Has to be there before a test builds its TBCDEditClass, because the constructor picks the
    // tool and copies this file to C:\Temp.
    fake.files.AddFile("C:\\Windows\\system32\\bcdedit.exe", "MZ");
    fake.processes.behaviour = [this](const platform::ProcessStart&) {
      fakes::FakeRun run;
      // With the queue empty the run has no output set, so a run too many shows up in the process
      // count and does not break the fake.
      if (!replies.empty()) {
        run.output = replies.front();
        replies.pop_front();
      }
      return run;
    };
  }
  // An MBR disk with one partition at 1 MiB, active or not, with a letter.
  void AddDisk(int number, bool active, const std::string& letter) {
    disk::testing::AddSystemDisk(disks, number, letter, 4 * kGiB, active);
  }
  // One text answers both lookups: the {bootmgr} block carries the device, the {current} block the
  // loader path.
  static std::string Store(const std::string& device, const std::string& loader) {
    return "identifier {bootmgr}\r\ndevice partition=" + device +
           "\r\n\r\nidentifier {current}\r\ndevice partition=" + device + "\r\npath " + loader +
           "\r\n";
  }

  fakes::FakeDisks disks{&fake.drives};
  disk::TPartitionManager partitions;
  // Built from partitions, which therefore has to be declared above it.
  disk::TDiskManager manager{partitions};
  std::deque<std::string> replies;
};

TEST_F(BCDEditBootDeviceTest, TheActivePartitionsDiskBecomesTheSystemDisk) {
  AddDisk(0, false, "D:");
  AddDisk(1, true, "C:");
  ASSERT_TRUE(manager.RefreshAndScan());
  TBCDEditClass bcd(Config());
  // The first run finds the device of the boot manager, the second the path of the running loader.
  replies = {Store("C:", "\\Windows\\system32\\winload.efi"),
             Store("C:", "\\Windows\\system32\\winload.efi")};
  bcd.FindBootDevice("", manager);
  EXPECT_EQ(bcd.BootDevice, "C:");
  EXPECT_FALSE(manager.GetItems(0)->systemDisk);
  EXPECT_TRUE(manager.GetItems(1)->systemDisk);
  // The disk is marked with its partition style first; the .efi of the second reply then replaces
  // that type.
  EXPECT_EQ(manager.GetItems(1)->bootType, 1u) << "winload.efi: UEFI";
  EXPECT_EQ(fake.processes.started.size(), 2u);

  // Found once: a second call asks nothing.
  bcd.FindBootDevice("", manager);
  EXPECT_EQ(fake.processes.started.size(), 2u);
}

// LoaderBootType gives -1 for a name without extension, and the type taken from the MBR partition
// is then left alone.
TEST_F(BCDEditBootDeviceTest, WithoutALoaderExtensionThePartitionStyleStays) {
  AddDisk(0, true, "C:");
  ASSERT_TRUE(manager.RefreshAndScan());
  TBCDEditClass bcd(Config());
  replies = {Store("C:", "\\Windows\\system32\\winload"),
             Store("C:", "\\Windows\\system32\\winload")};
  bcd.FindBootDevice("", manager);
  EXPECT_TRUE(manager.GetItems(0)->systemDisk);
  EXPECT_EQ(manager.GetItems(0)->bootType, disk::kStyleMbr);
  EXPECT_EQ(fake.processes.started.size(), 2u) << "the loader was looked up";
}

TEST_F(BCDEditBootDeviceTest, InsideThePeEnvironmentTheLoaderIsNotAsked) {
  fake.registry.AddKey(platform::RegRoot::LocalMachine,
                       "SYSTEM\\CurrentControlSet\\Control\\MiniNT");
  AddDisk(0, true, "C:");
  ASSERT_TRUE(manager.RefreshAndScan());
  TBCDEditClass bcd(Config());
  // The reply names winload.efi on purpose: if the loader were read after all, bootType would no
  // longer be the MBR style.
  replies = {Store("C:", "\\Windows\\system32\\winload.efi")};
  bcd.FindBootDevice("", manager);
  EXPECT_TRUE(manager.GetItems(0)->systemDisk);
  EXPECT_EQ(manager.GetItems(0)->bootType, disk::kStyleMbr);
  EXPECT_EQ(fake.processes.started.size(), 1u);
}

// The device is remembered although no disk could be marked. Both the boot type and the second run
// depend on a marked disk, so neither happens.
TEST_F(BCDEditBootDeviceTest, AnInactiveBootDevicePartitionMarksNothing) {
  AddDisk(0, false, "C:");
  ASSERT_TRUE(manager.RefreshAndScan());
  TBCDEditClass bcd(Config());
  replies = {Store("C:", "\\Windows\\system32\\winload.exe")};
  bcd.FindBootDevice("", manager);
  EXPECT_EQ(bcd.BootDevice, "C:");
  EXPECT_FALSE(manager.GetItems(0)->systemDisk);
  EXPECT_EQ(manager.GetItems(0)->bootType, disk::kBootUnknown);
  EXPECT_EQ(fake.processes.started.size(), 1u) << "no loader lookup without a system disk";
}

// ---------------------------------------------------------------- the UsesBCD probe

TEST_F(BCDEditBootDeviceTest, ALoadedSystemStoreMeansBcd) {
  AddDisk(0, true, "C:");
  ASSERT_TRUE(manager.RefreshAndScan());
  TBCDEditClass bcd(Config());
  const std::vector<std::string> subKeys = {"HARDWARE", "BCD00000000", "SOFTWARE"};
  // A key whose KeyName names another key does not count.
  fake.registry.SetString(platform::RegRoot::LocalMachine, "HARDWARE\\Description", "KeyName",
                          "SOFTWARE");
  // The value differs from the key's name in case only, so this also holds the comparison to
  // ignoring case.
  fake.registry.SetString(platform::RegRoot::LocalMachine, "BCD00000000\\Description",
                          "KeyName", "bcd00000000");
  replies = {Store("C:", "\\Windows\\system32\\winload.exe"),
             Store("C:", "\\Windows\\system32\\winload.exe")};
  EXPECT_TRUE(ProbeUsesBCD(bcd, manager, subKeys));
  EXPECT_EQ(bcd.BootDevice, "C:");
  EXPECT_TRUE(manager.GetItems(0)->systemDisk);
  ASSERT_EQ(fake.processes.started.size(), 2u);
  EXPECT_EQ(fake.processes.started[0].commandLine, "\"C:\\Temp\\bcdedit.exe\" /enum all")
      << "the system store";
}

TEST_F(BCDEditBootDeviceTest, BiosBootPartitionDecidesByItsSectorAndItsStore) {
  fake.env.version.major = 5;  // Windows XP: no store in the registry
  AddDisk(0, true, "C:");
  ASSERT_TRUE(manager.RefreshAndScan());
  fake.files.AddFile("C:\\Boot\\BCD", "regf and the rest of a hive");
  // The zeros are added by count because a literal would end at the first one. The text starts at
  // 11 + 400 = 411 and ends before 432, inside the first 512 bytes; the tail makes the content
  // longer than one sector.
  const std::string bootmgrSector = "\xEB\x52\x90NTFS    " + std::string(400, '\0') +
                                    "BOOTMGR is compressed" + std::string(512, '\0');
  const std::string ntldrSector = "\xEB\x52\x90NTFS    " + std::string(400, '\0') +
                                  "NTLDR is missing" + std::string(512, '\0');
  // Three runs are one listing to check the store and two boot-device lookups. An empty listing
  // ends the probe after the first run, and an NTLDR sector ends it before any. A short or
  // unreadable sector does not rule the store out.
  struct Case {
    const char* name;
    std::optional<std::string> sector;  // nullopt: the volume does not read
    std::string listing;
    bool result;
    size_t runs;
  } cases[] = {
      {"bootmgr and a listing", bootmgrSector, Store("C:", "\\Windows\\system32\\winload.exe"),
       true, 3},
      {"bootmgr, empty store", bootmgrSector, "", false, 1},
      {"ntldr sector", ntldrSector, "", false, 0},
      {"short sector", std::string("BOOT"), Store("C:", "x"), true, 3},
      {"volume not read", std::nullopt, Store("C:", "x"), true, 3},
  };
  for (const auto& c : cases) {
    // The sector is read from the volume device, not through the file system.
    disks.At("\\\\.\\C:").content = c.sector;
    fake.processes.started.clear();
    // Enough for the longest case; the assignment also drops what a shorter case left over.
    replies = {c.listing, c.listing, c.listing};
    // The disk outlives the case, so a mark from the case before would hide a missing one. The
    // driver is new each time for the same reason: it remembers BootDevice.
    manager.GetItems(0)->systemDisk = false;
    TBCDEditClass bcd(Config());
    EXPECT_EQ(ProbeUsesBCD(bcd, manager, {"BCD00000000"}), c.result) << c.name;
    ASSERT_EQ(fake.processes.started.size(), c.runs) << c.name;
    if (c.runs > 0) {
      EXPECT_EQ(fake.processes.started[0].commandLine,
                "\"C:\\Temp\\bcdedit.exe\" /store \"C:\\Boot\\BCD\" /enum all")
          << c.name;
    }
    EXPECT_EQ(manager.GetItems(0)->systemDisk, c.result) << c.name;
  }
}

TEST_F(BCDEditBootDeviceTest, AnEfiSystemPartitionMeansBcd) {
  fake.env.version.major = 5;  // no store in the registry to find
  const uint64_t size = 8 * kGiB;
  SparseImage image = disk::testing::GptSystemDisk(size);
  disks.AddDisk(0, disk::testing::Descriptor("ATA", "SSD", disk::kBusSata),
                disk::testing::Geometry(size), image.LayoutBytes());
  fakes::FakeDisks::Volume efi;
  efi.disk = 0;
  // 2048 sectors of 512 bytes put the start at 1 MiB, and 204800 sectors make the volume 100 MiB
  // long.
  efi.start = 2048 * 512;
  efi.length = 204800 * 512;
  efi.info = {"", 2, "FAT32"};
  efi.space = platform::DiskFreeSpace{kGiB / 20, kGiB / 10, kGiB / 20};
  disks.AddLetter("S:", efi);
  ASSERT_TRUE(manager.RefreshAndScan());
  fake.files.AddFile("S:\\EFI\\Microsoft\\Boot\\BCD", "regf");
  replies = {Store("S:", "\\Windows\\system32\\winload.efi"),
             Store("S:", "\\Windows\\system32\\winload.efi")};
  TBCDEditClass bcd(Config());
  // With no registry keys passed in, the answer rests on the BCD file of the EFI partition. Unlike
  // the BIOS case, no extra listing is run to check it.
  EXPECT_TRUE(ProbeUsesBCD(bcd, manager, {}));
  ASSERT_EQ(fake.processes.started.size(), 2u) << "only the boot-device lookups";
  EXPECT_EQ(fake.processes.started[0].commandLine,
            "\"C:\\Temp\\bcdedit.exe\" /store \"S:\\EFI\\Microsoft\\Boot\\BCD\" /enum all");
  EXPECT_TRUE(manager.GetItems(0)->systemDisk);
  EXPECT_EQ(manager.GetItems(0)->bootType, disk::kBootUefi);
}

TEST_F(BCDEditBootDeviceTest, NoBootPartitionNoBcd) {
  fake.env.version.major = 5;
  AddDisk(0, false, "C:");
  ASSERT_TRUE(manager.RefreshAndScan());
  TBCDEditClass bcd(Config());
  // The only partition is inactive, so there is no sector to read and no store to list: the answer
  // is false without starting the tool.
  EXPECT_FALSE(ProbeUsesBCD(bcd, manager, {}));
  EXPECT_TRUE(fake.processes.started.empty());
}

}  // namespace
}  // namespace vbx::testing
