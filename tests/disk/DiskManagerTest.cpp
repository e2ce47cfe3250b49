/*
 * Runs the disk list, and the partition work built on it, against fake disks, drives, files and a
 * fake shell. A test adds disks whose tables come from in-memory images, has the manager refresh
 * its list, and then asks it for records or verdicts. RefreshAndScan also fills the partition
 * records in the TPartitionManager that manager and test share, so it comes before lookups by
 * letter or role. Operations on partitions go through hooks, which the tests set to record the
 * arguments and choose the result.
 */
#include "disk/DiskManager.h"

#include <gtest/gtest.h>

#include "disk/DiskFixtures.h"

namespace vbx::disk {
namespace {

using fakes::FakeDisks;
using testing::kGiB;
using testing::kMiB;
using testing::SparseImage;
using Strings = std::vector<std::string>;

class DiskManagerTest : public ::testing::Test {
 protected:
  // The body runs after the members are built, so the platform gets the address of a finished
  // object.
  DiskManagerTest() { platform::Os().disks = &disks; }

  // A USB stick with one FAT32 partition that has the letter.
  void AddStick(int number, uint64_t size, const std::string& letter, uint64_t free = 0) {
    // The partition starts at sector 2048, 1 MiB into the stick, and takes all the rest.
    SparseImage image{size, {}};
    image.Write(BuildMbrTable(number, {{2048, size / 512 - 2048, 0x0C}}, {}));
    disks.AddDisk(number, testing::Descriptor("Kingston", "DataTraveler", kBusUsb, true),
                  testing::Geometry(size, kMediaRemovable), image.LayoutBytes());
    // Tables count in sectors and volumes in bytes, hence the factor 512; both must describe the
    // same partition. With an empty letter no volume is added at all.
    if (!letter.empty()) disks.AddLetter(letter, Vol(number, 2048 * 512, size - 2048 * 512, "UDISK", free, size));
  }
  // Start and length are in bytes, and free comes before total, which is easy to swap because both
  // have the same type.
  static FakeDisks::Volume Vol(int disk, uint64_t start, uint64_t length, const std::string& label,
                               uint64_t free, uint64_t total, const std::string& fs = "FAT32") {
    FakeDisks::Volume v;
    v.disk = disk;
    v.start = start;
    v.length = length;
    v.info = {label, 1, fs};
    v.space = platform::DiskFreeSpace{free, total, free};
    return v;
  }

  // The order of these members matters: disks takes the address of fake.drives, and manager is
  // built on partitions, so each comes after what it uses.
  fakes::FakePlatform fake;
  FakeDisks disks{&fake.drives};
  TPartitionManager partitions;
  TDiskManager manager{partitions};
};

// The gap separates two ways to reach a record: GetItems takes the disk number, ItemAt the place
// in the list. Disk 3 is at place 2, so GetItems(3) and ItemAt(2) agree, while GetItems(2) and
// ItemAt(3) find nothing.
TEST_F(DiskManagerTest, DiskNumbersWithAGap) {
  for (int n : {0, 1, 3})
    disks.AddDisk(n, testing::Descriptor("ATA", "Disk" + std::to_string(n), kBusSata), testing::Geometry(kGiB), {});
  ASSERT_TRUE(manager.Refresh());
  EXPECT_EQ(manager.Count(), 3);
  auto third = manager.GetItems(3);
  ASSERT_TRUE(third);
  EXPECT_EQ(manager.ItemAt(2), third);
  EXPECT_EQ(third->diskNumber, 3);
  EXPECT_EQ(third->name, "ATA Disk3");
  EXPECT_FALSE(manager.HasDisk(2));
  EXPECT_FALSE(manager.GetItems(2));
  EXPECT_FALSE(manager.ItemAt(3));
  EXPECT_FALSE(manager.ItemAt(-1));
  // All sixteen disk numbers are asked for.
  EXPECT_EQ(std::count_if(disks.opened.begin(), disks.opened.end(),
                          [](const std::string& p) { return p.find("PhysicalDrive") != std::string::npos; }),
            16);
}

// Bus and media decide the kind together. The USB bus is enough even with fixed media, and
// removable media is enough on a SCSI bus. A failed geometry query does not drop the disk; it is
// listed with size 0. A vendor that arrives as hex digits is listed as readable text.
TEST_F(DiskManagerTest, KindSizeAndName) {
  struct Case {
    std::string vendor, product;
    uint32_t bus;
    std::optional<uint32_t> media;  // nullopt: the geometry query fails
    uint64_t size;
    std::string name;
    uint8_t kind;
    uint64_t listedSize;
  } cases[] = {
      {"ATA", "Samsung SSD", kBusSata, kMediaFixed, 256 * kGiB, "ATA Samsung SSD", kKindLocal, 256 * kGiB},
      {"WD", "Elements", kBusUsb, kMediaFixed, 1000 * kGiB, "WD Elements", kKindUsb, 1000 * kGiB},  // USB hard disk
      {"Generic", "SD Reader", kBusUsb, std::nullopt, 0, "Generic SD Reader", kKindUsb, 0},  // no card
      {"", "Stick", kBusScsi, kMediaRemovable, 4 * kGiB, "Stick", kKindUsb, 4 * kGiB},
      {"4B696E6773746F6E", "DT", kBusUsb, kMediaRemovable, 8 * kGiB, "Kingston DT", kKindUsb, 8 * kGiB},
  };
  // Numbers are given in table order without a gap, so disk number, list place and row index are
  // the same below.
  int n = 0;
  for (const auto& c : cases) {
    disks.AddDisk(n++, testing::Descriptor(c.vendor, c.product, c.bus),
                  c.media ? std::optional<std::string>(testing::Geometry(c.size, *c.media)) : std::nullopt, {});
  }
  ASSERT_TRUE(manager.Refresh());
  ASSERT_EQ(manager.Count(), static_cast<int>(std::size(cases)));
  for (int i = 0; i < n; ++i) {
    auto d = manager.ItemAt(i);
    EXPECT_EQ(d->name, cases[i].name) << i;
    EXPECT_EQ(d->kind, cases[i].kind) << i;
    EXPECT_EQ(d->size, cases[i].listedSize) << i;
    EXPECT_EQ(d->bootType, kBootUnknown);
    EXPECT_FALSE(d->systemDisk);
  }
  // The card reader without a card is listed but is no USB list entry.
  std::vector<int> usb;
  for (const auto& d : manager.UsbDisks()) usb.push_back(d->diskNumber);
  EXPECT_EQ(usb, (std::vector<int>{1, 3, 4}));
}

// Changed() compares each new list with the one just before it, so a second refresh with the same
// answers clears it. A disk whose property query fails is left out even though its geometry can be
// read.
TEST_F(DiskManagerTest, UnreadableDisksAreNotListedAndTheChangeFlagFollowsTheList) {
  disks.AddDisk(0, testing::Descriptor("ATA", "Disk", kBusSata), testing::Geometry(kGiB), {});
  disks.AddDisk(1, std::nullopt, testing::Geometry(kGiB), {});  // property query fails
  ASSERT_TRUE(manager.Refresh());
  EXPECT_EQ(manager.Count(), 1);
  EXPECT_TRUE(manager.Changed());  // from the empty list
  EXPECT_TRUE(manager.Refresh());
  EXPECT_FALSE(manager.Changed());
  disks.At("\\\\.\\PhysicalDrive0").descriptor = testing::Descriptor("ata", "DISK", kBusSata);
  EXPECT_TRUE(manager.Refresh());
  EXPECT_FALSE(manager.Changed());  // names compare without case
  disks.At("\\\\.\\PhysicalDrive0").descriptor = testing::Descriptor("ATA", "Other", kBusSata);
  EXPECT_TRUE(manager.Refresh());
  EXPECT_TRUE(manager.Changed());
  // With no disk left Refresh returns false, yet the old entries are gone and the change is
  // reported. A false result therefore does not mean that the list stayed as it was.
  disks.devices.clear();
  EXPECT_FALSE(manager.Refresh());
  EXPECT_TRUE(manager.Changed());
  EXPECT_EQ(manager.Count(), 0);
}

TEST_F(DiskManagerTest, RecordsOutliveARefresh) {
  disks.AddDisk(0, testing::Descriptor("ATA", "Disk", kBusSata), testing::Geometry(kGiB), {});
  ASSERT_TRUE(manager.Refresh());
  // The held pointer keeps the record alive by itself: the number is no longer known after the
  // refresh, but the name can still be read.
  PDiskInfo held = manager.GetItems(0);
  disks.devices.clear();
  manager.Refresh();
  EXPECT_FALSE(manager.HasDisk(0));
  EXPECT_EQ(held->name, "ATA Disk");  // still valid for the thread that holds it
}

// The marks are written into the records from outside, so Refresh has to carry them over to the
// new list. The number alone is not enough for that: once number 0 answers with another vendor and
// product, both systemDisk and bootType start afresh.
TEST_F(DiskManagerTest, TheSystemDiskMarkStaysWithItsDiskAcrossRefreshes) {
  disks.AddDisk(0, testing::Descriptor("ATA", "Disk", kBusSata), testing::Geometry(kGiB), {});
  disks.AddDisk(1, testing::Descriptor("ATA", "Other", kBusSata), testing::Geometry(kGiB), {});
  ASSERT_TRUE(manager.Refresh());
  manager.GetItems(0)->systemDisk = true;
  manager.GetItems(0)->bootType = kBootUefi;
  ASSERT_TRUE(manager.Refresh());
  EXPECT_TRUE(manager.GetItems(0)->systemDisk);
  EXPECT_EQ(manager.GetItems(0)->bootType, kBootUefi);
  EXPECT_FALSE(manager.GetItems(1)->systemDisk);
  EXPECT_EQ(manager.GetItems(1)->bootType, kBootUnknown);
  // Another disk under that number starts without a mark.
  disks.At("\\\\.\\PhysicalDrive0").descriptor = testing::Descriptor("WD", "Blue", kBusSata);
  ASSERT_TRUE(manager.Refresh());
  EXPECT_FALSE(manager.GetItems(0)->systemDisk);
  EXPECT_EQ(manager.GetItems(0)->bootType, kBootUnknown);
}

// A disk is marked when the list before did not have it. Disk 1 is in both lists, so only disk 2
// gets the mark at the second scan.
TEST_F(DiskManagerTest, RefreshAndScanMarksNewDisks) {
  AddStick(1, 8 * kGiB, "E:");
  ASSERT_TRUE(manager.RefreshAndScan());
  EXPECT_FALSE(manager.GetItems(1)->newlyArrived);  // the first list has nothing before it
  EXPECT_EQ(partitions.GetCount(1), 1);
  AddStick(2, 4 * kGiB, "F:");
  ASSERT_TRUE(manager.RefreshAndScan());
  EXPECT_FALSE(manager.GetItems(1)->newlyArrived);
  EXPECT_TRUE(manager.GetItems(2)->newlyArrived);
  // Erasing goes straight to the map, whose keys are in lower case; another spelling would remove
  // nothing and give no error. At() accepts the mixed-case path.
  disks.devices.erase("\\\\.\\physicaldrive2");
  ASSERT_TRUE(manager.RefreshAndScan());
  EXPECT_EQ(partitions.GetCount(2), 0);  // the records went with the disk
  EXPECT_FALSE(partitions.PartitionByLetter("F:"));
}

// The two questions are independent: a disk that cannot be opened exclusively still answers the
// geometry query. Both are put to the device at the time of the call, since the test changes its
// answers without a refresh. For a disk that is not listed the replies are the cautious ones, in
// use and no geometry.
TEST_F(DiskManagerTest, DiskInUseAndGeometry) {
  AddStick(1, 8 * kGiB, "E:");
  ASSERT_TRUE(manager.Refresh());
  EXPECT_FALSE(manager.IsDiskInUse(1));
  EXPECT_TRUE(manager.IsDiskInUse(5));  // not listed
  disks.At("\\\\.\\PhysicalDrive1").exclusiveFails = true;
  EXPECT_TRUE(manager.IsDiskInUse(1));
  EXPECT_TRUE(manager.CanQueryGeometry(1));
  disks.At("\\\\.\\PhysicalDrive1").geometry.reset();
  EXPECT_FALSE(manager.CanQueryGeometry(1));
  EXPECT_FALSE(manager.CanQueryGeometry(7));
}

// The verdicts grade the room: 0 from 4 GiB up, 1 when both payloads fit, 2 when only the first
// does, 3 when not even that. Payload sizes are in MiB, so 3800000000 bytes, about 3624 MiB, hold
// 3000 + 100 and give 1. At 3050 MiB only the 3000 fit, which gives 2.
TEST_F(DiskManagerTest, CheckSpaceBeforeMaking) {
  struct Case {
    uint64_t size;
    int verdict;
  } cases[] = {
      {3800000000ull, 1},  // 3.8 GB: UD and EFI fit
      {2000000000ull, 3},  // 2 GB: not even UD
      {8 * kGiB, 0},
      {4 * kGiB, 0},       // 2^32 bytes or more
      {3050 * kMiB, 2},    // UD alone fits
      {3100 * kMiB, 1},    // exactly UD + EFI
  };
  manager.SetPayloadSizes(3000, 100);
  int n = 0;
  for (const auto& c : cases)
    disks.AddDisk(n++, testing::Descriptor("U", "S", kBusUsb), testing::Geometry(c.size, kMediaRemovable), {});
  ASSERT_TRUE(manager.Refresh());
  for (int i = 0; i < n; ++i) EXPECT_EQ(manager.CheckSpace(i, kCheckMake), cases[i].verdict) << cases[i].size;
  EXPECT_EQ(manager.CheckSpace(15, kCheckMake), 3);  // not listed
  // Disk 2 has 8 GiB and gets 0 in the known mode, so this 3 comes from the mode alone.
  EXPECT_EQ(manager.CheckSpace(2, 5), 3);            // unknown mode
}

// First the boot area must be readable and hold at least the 3000 MiB payload, otherwise the
// verdict is 4. Then an EFI partition of at least 98 % of its payload gives 0. If it is smaller,
// the data partition must have the difference free: 100 - 97 = 3 MiB give 1, and 2 MiB give 2.
// Without an EFI partition the whole 100 MiB must be free there.
TEST_F(DiskManagerTest, CheckSpaceBeforeUpgrading) {
  manager.SetPayloadSizes(3000, 100);
  const uint64_t size = 16 * kGiB;
  // Data partition at position 0, EFI partition (FAT32, labelled EFI) at position 1.
  SparseImage image{size, {}};
  // The values are sectors: 8192 + 20000000 = 20008192, so the second partition begins where the
  // first ends, and its 204800 sectors are 100 MiB.
  image.Write(BuildMbrTable(1, {{8192, 20000000, 0x07}, {20008192, 204800, 0x0B}}, {}));
  disks.AddDisk(1, testing::Descriptor("U", "S", kBusUsb), testing::Geometry(size, kMediaRemovable),
                image.LayoutBytes());
  struct Case {
    std::optional<uint32_t> bootArea;  // nullopt: the hook fails
    uint64_t efiTotal;                 // 0: the EFI partition is missing
    uint64_t dataFree;
    int verdict;
  } cases[] = {
      {std::nullopt, 100 * kMiB, 0, 4},
      {2999u * 1024 * 1024, 100 * kMiB, 0, 4},
      {3000u * 1024 * 1024, 98 * kMiB, 0, 0},  // 98 % of the EFI size
      {3000u * 1024 * 1024, 97 * kMiB, 3 * kMiB, 1},
      {3000u * 1024 * 1024, 97 * kMiB, 2 * kMiB, 2},
      {3000u * 1024 * 1024, 0, 100 * kMiB, 1},
      {3000u * 1024 * 1024, 0, 99 * kMiB, 2},
  };
  for (const auto& c : cases) {
    // The letters of the previous row are removed from both the devices and the drive list.
    // Otherwise an F: left over would still offer an EFI volume to a row that has none.
    disks.devices.erase("\\\\.\\e:");
    disks.devices.erase("\\\\.\\f:");
    fake.drives.drives.clear();
    disks.AddLetter("E:", Vol(1, 8192 * 512, 20000000ull * 512, "DATA", c.dataFree, 9 * kGiB, "NTFS"));
    if (c.efiTotal) {
      // The table keeps its 100 MiB partition while the volume's total varies by row, so the
      // verdict depends on the size the volume reports.
      disks.AddLetter("F:", Vol(1, 20008192ull * 512, 204800 * 512, "EFI", 0, c.efiTotal));
    } else {
      // A disk with only the data partition.
      SparseImage one{size, {}};
      one.Write(BuildMbrTable(1, {{8192, 20000000, 0x07}}, {}));
      disks.At("\\\\.\\PhysicalDrive1").layout = one.LayoutBytes();
    }
    // Set again in each pass because it refers to the current row. Returning false says that the
    // size could not be read, whatever is in bytes.
    manager.hooks.getBootAreaSize = [&](int, uint32_t& bytes) {
      bytes = c.bootArea.value_or(0);
      return c.bootArea.has_value();
    };
    ASSERT_TRUE(manager.RefreshAndScan());
    EXPECT_EQ(manager.CheckSpace(1, kCheckUpgrade), c.verdict)
        << c.bootArea.value_or(0) << " " << c.efiTotal << " " << c.dataFree;
    // Puts the table with two partitions back, since a row without an EFI partition has replaced
    // it.
    disks.At("\\\\.\\PhysicalDrive1").layout = image.LayoutBytes();
  }
}

// An operation returns false when its hook is not set, and also when the disk is not listed, in
// which case the hook is not reached. Creating the EFI partition is followed by a new scan, so its
// record is there at once. After DeletePartition the disk is not read again.
TEST_F(DiskManagerTest, HookedOperationsNeedTheDiskAndTheHook) {
  AddStick(1, 8 * kGiB, "E:");
  ASSERT_TRUE(manager.Refresh());
  EXPECT_FALSE(manager.CreateEfiPartition(1));  // no hook
  std::vector<int> calls;
  manager.hooks.createEfiPartition = [&](int disk) {
    calls.push_back(disk);
    return true;
  };
  // Both arguments are folded into one number: disk 1 with position 0 is recorded as 10.
  manager.hooks.deletePartition = [&](int disk, int position) {
    calls.push_back(disk * 10 + position);
    return true;
  };
  EXPECT_FALSE(manager.CreateEfiPartition(4));  // not listed: the driver is not called
  EXPECT_TRUE(calls.empty());

  // A scan opens the physical drive to read its table, so the number of opens tells whether one
  // took place.
  auto layoutReads = [&] {
    return std::count(disks.opened.begin(), disks.opened.end(), "\\\\.\\PhysicalDrive1");
  };
  auto before = layoutReads();
  EXPECT_TRUE(manager.CreateEfiPartition(1));
  EXPECT_EQ(layoutReads(), before + 1);  // rescanned
  EXPECT_EQ(partitions.GetCount(1), 1);
  before = layoutReads();
  EXPECT_TRUE(manager.DeletePartition(1, 0));
  EXPECT_EQ(layoutReads(), before);  // no rescan
  EXPECT_EQ(calls, (std::vector<int>{1, 10}));
}

// The name in the area is the prefix plus the part of the path below the base folder. That folder
// is matched without regard to case, so "c:\\pay\\boot\\Sub\\b.img" still becomes
// "VORI\\Sub\\b.img". A folder in the list is passed over and does not make the call fail.
TEST_F(DiskManagerTest, AddBootFilesNamesEachFileInTheArea) {
  AddStick(1, 8 * kGiB, "");
  ASSERT_TRUE(manager.Refresh());
  fake.files.AddFile("C:\\Pay\\Boot\\a.iso");
  fake.files.AddFile("C:\\Pay\\Boot\\Sub\\b.img");
  fake.files.AddDir("C:\\Pay\\Boot\\Sub");
  std::vector<std::string> names;
  manager.hooks.addBootFile = [&](int, const std::string& file, bool, const std::string& name) {
    names.push_back(name);
    return file.find("fail") == std::string::npos;
  };
  EXPECT_TRUE(manager.AddBootFiles(1, {"C:\\Pay\\Boot\\a.iso", "C:\\Pay\\Boot\\Sub", "c:\\pay\\boot\\Sub\\b.img"},
                                   "VORI", "C:\\Pay\\Boot\\"));
  EXPECT_EQ(names, (Strings{"VORI\\a.iso", "VORI\\Sub\\b.img"}));
  names.clear();
  fake.files.AddFile("C:\\Pay\\Boot\\fail.bin");
  EXPECT_FALSE(manager.AddBootFiles(1, {"C:\\Pay\\Boot\\fail.bin", "C:\\Pay\\Boot\\a.iso"}, "VORI", "C:\\Pay\\Boot\\"));
  EXPECT_EQ(names, (Strings{"VORI\\fail.bin"}));  // stops at the first failure
  EXPECT_FALSE(manager.AddBootFile(1, "C:\\none.bin", false, "x"));  // only existing files
  EXPECT_TRUE(manager.AddBootFile(1, "C:\\Pay\\Boot\\a.iso", true, "VORI/a.iso"));
}

// The drive formatter is tried first, and the partition tool takes over if it fails. The recorded
// calls matter as much as the result: they show which of the two ran, in what order, and that both
// got the same letter and file system number.
TEST_F(DiskManagerTest, FormatFirstPartitionFallsBackToThePartitionTool) {
  AddStick(1, 8 * kGiB, "E:", 1);
  ASSERT_TRUE(manager.RefreshAndScan());
  struct Case {
    int fs;
    uint32_t windowsMajor;
    bool driveFormats;
    bool toolFormats;
    bool result;
    Strings calls;
  } cases[] = {
      {0, 6, true, true, true, {"drive E: 0"}},
      {0, 6, false, true, true, {"drive E: 0", "tool E: 0"}},
      {2, 6, false, false, false, {"drive E: 2", "tool E: 2"}},
      {1, 6, false, true, false, {"drive E: 1"}},  // exFAT has no fallback
      {2, 5, true, true, true, {"tool E: 2"}},     // NTFS on Windows XP: the tool at once
      {0, 5, true, true, true, {"drive E: 0"}},
  };
  for (const auto& c : cases) {
    Strings calls;
    fake.env.version.major = c.windowsMajor;
    manager.hooks.formatDrive = [&](const std::string& letter, int fs, const std::string& label) {
      EXPECT_EQ(label, "VBX");
      calls.push_back("drive " + letter + " " + std::to_string(fs));
      return c.driveFormats;
    };
    manager.hooks.formatPartition = [&](const std::string& letter, int fs, const std::string&) {
      calls.push_back("tool " + letter + " " + std::to_string(fs));
      return c.toolFormats;
    };
    EXPECT_EQ(manager.FormatFirstPartition(1, c.fs, "VBX"), c.result) << c.fs << " " << c.windowsMajor;
    EXPECT_EQ(calls, c.calls);
  }
  // A format that reports success while the drive is not ready afterwards failed.
  fake.env.version.major = 6;
  Strings calls;
  manager.hooks.formatDrive = [&](const std::string&, int, const std::string&) {
    // Without an answer for its free space the drive counts as not ready, although the hook goes
    // on to report success.
    fake.drives.drives["E:\\"].space.reset();
    return true;
  };
  manager.hooks.formatPartition = [&](const std::string&, int, const std::string&) {
    calls.push_back("tool");
    return true;
  };
  // The tool's own success is accepted here: the drive still has no free space answer, and the
  // call returns true.
  EXPECT_TRUE(manager.FormatFirstPartition(1, 0, "VBX"));
  EXPECT_EQ(calls, Strings{"tool"});
}

// Position -1 selects the EFI partition, which is at position 1 on this stick; the overload
// without a position selects it as well. Copying goes through the shell if a letter can be had,
// and through the hook if the shell fails or the system is Windows XP.
TEST_F(DiskManagerTest, CopyToPartitionThroughALetterOrTheTool) {
  // Stick with data (E:) and an EFI partition without a letter.
  const uint64_t size = 8 * kGiB;
  SparseImage image{size, {}};
  image.Write(BuildMbrTable(1, {{8192, 10000000, 0x07}, {10008192, 204800, 0x0B}}, {}));
  disks.AddDisk(1, testing::Descriptor("U", "S", kBusUsb), testing::Geometry(size, kMediaRemovable), image.LayoutBytes());
  disks.AddLetter("E:", Vol(1, 8192 * 512, 10000000ull * 512, "DATA", kGiB, 4 * kGiB, "NTFS"));
  // The device path counts partitions from 1 and the manager counts positions from 0, so
  // Partition2 is position 1.
  disks.AddTarget("\\Device\\Harddisk1\\Partition2", Vol(1, 10008192ull * 512, 204800 * 512, "EFI", kMiB, 99 * kMiB));
  // C: is taken here and E: above, so the temporary letter comes out as D:, which the expected
  // paths rely on.
  fake.drives.Add('C', platform::DriveType::Fixed, 1);
  ASSERT_TRUE(manager.RefreshAndScan());
  fake.files.AddFile("C:\\Pay\\bootx64.efi");
  fake.files.AddDir("C:\\Pay\\EFI");
  fake.files.AddDir("D:\\");
  fake.files.AddDir("E:\\");
  Strings tool;
  // All five arguments are joined in order, so one comparison checks each of them. An empty target
  // shows up as two blanks in a row.
  manager.hooks.copyToPartition = [&](int disk, int position, uint32_t limit, const std::string& target,
                                      const std::string& source) {
    tool.push_back(std::to_string(disk) + " " + std::to_string(position) + " " + std::to_string(limit) + " " +
                   target + " " + source);
    return true;
  };

  // A file to a target with an extension: root + target, its folder made.
  EXPECT_TRUE(manager.CopyToPartition(1, -1, 5000, "EFI\\Boot\\bootx64.efi", "C:\\Pay\\bootx64.efi"));
  // A folder: root + target + delimiter.
  EXPECT_TRUE(manager.CopyToPartition(1, 0, 5000, "VBX", "C:\\Pay\\EFI"));
  ASSERT_EQ(fake.shell.copies.size(), 2u);
  EXPECT_EQ(fake.shell.copies[0], (std::pair<std::string, std::string>{"C:\\Pay\\bootx64.efi", "D:\\EFI\\Boot\\bootx64.efi"}));
  EXPECT_EQ(fake.shell.copies[1], (std::pair<std::string, std::string>{"C:\\Pay\\EFI", "E:\\VBX\\"}));
  EXPECT_TRUE(fake.files.DirExists("D:\\EFI\\Boot"));
  EXPECT_TRUE(tool.empty());
  EXPECT_TRUE(disks.defined.empty());  // the temporary letter was released

  // The shell copy fails: the tool copies with the partition's position.
  fake.shell.fileOpResult = false;
  // The tool receives position 1 and not the -1 given here, so the partition is looked up before
  // the hook is called.
  EXPECT_TRUE(manager.CopyToPartition(1, -1, 7000, "", "C:\\Pay\\EFI"));
  EXPECT_EQ(tool, Strings{"1 1 7000  C:\\Pay\\EFI"});
  // Windows XP: always the tool.
  fake.shell.fileOpResult = true;
  fake.env.version.major = 5;
  tool.clear();
  EXPECT_TRUE(manager.CopyToPartition(1, 3000, "x", "C:\\Pay\\EFI"));
  EXPECT_EQ(tool, Strings{"1 1 3000 x C:\\Pay\\EFI"});
  // Two copies from the first part and the failed try make three; the call under Windows XP added
  // none.
  EXPECT_EQ(fake.shell.copies.size(), 3u);  // the one failed try only
}

// Clearing borrows a letter, deletes what is below its root through the shell, and gives the
// letter back. If the shell reports failure, the hook is called with the partition's position,
// again 1 for the second partition.
TEST_F(DiskManagerTest, ClearEfiPartitionAndRemoveItsLetter) {
  const uint64_t size = 8 * kGiB;
  SparseImage image{size, {}};
  image.Write(BuildMbrTable(1, {{8192, 10000000, 0x07}, {10008192, 204800, 0x0B}}, {}));
  disks.AddDisk(1, testing::Descriptor("U", "S", kBusUsb), testing::Geometry(size, kMediaRemovable), image.LayoutBytes());
  fake.drives.Add('C', platform::DriveType::Fixed, 1);
  // Neither partition has a letter at first, so the manager has to reach the EFI partition through
  // its device path.
  disks.AddTarget("\\Device\\Harddisk1\\Partition1", Vol(1, 8192 * 512, 10000000ull * 512, "DATA", 1, 2));
  disks.AddTarget("\\Device\\Harddisk1\\Partition2", Vol(1, 10008192ull * 512, 204800 * 512, "EFI", 1, 2));
  ASSERT_TRUE(manager.RefreshAndScan());
  std::vector<int> toolClears;
  manager.hooks.clearPartition = [&](int, int position) {
    toolClears.push_back(position);
    return true;
  };
  EXPECT_TRUE(manager.ClearEfiPartition(1));
  EXPECT_EQ(fake.shell.deletes, Strings{"D:\\*"});
  EXPECT_TRUE(toolClears.empty());
  EXPECT_TRUE(disks.defined.empty());
  fake.shell.fileOpResult = false;
  EXPECT_TRUE(manager.ClearEfiPartition(1));
  EXPECT_EQ(toolClears, std::vector<int>{1});

  // An EFI partition with an own letter loses it; one without has nothing to lose.
  EXPECT_TRUE(manager.RemoveEfiLetter(1));
  // The letter appears after the scan, and the test does not scan again, so RemoveEfiLetter has to
  // notice it by itself.
  disks.AddLetter("G:", Vol(1, 10008192ull * 512, 204800 * 512, "EFI", 1, 2));
  disks.defined["G:"] = "\\Device\\Harddisk1\\Partition2";
  EXPECT_TRUE(manager.RemoveEfiLetter(1));
  EXPECT_FALSE(disks.HasLetter("G:"));
  // The partition record must lose the letter too, or later work would use one that no longer
  // exists.
  EXPECT_TRUE(manager.FindEfiPartition(1)->letter.empty());
}

// A look at the list from a thread that came before any refresh: the list is
// made and scanned first (the boot partition is known inside the look), and
// a list already made is not refreshed again.
TEST_F(DiskManagerTest, WithScannedListScansAnEmptyListOnce) {
  const uint64_t size = 64 * kGiB;
  SparseImage image = testing::GptSystemDisk(size);
  disks.AddDisk(0, testing::Descriptor("ATA", "Disk", kBusSata), testing::Geometry(size), image.LayoutBytes());
  ASSERT_EQ(manager.Count(), 0);
  EXPECT_TRUE(manager.WithScannedList([&] { return manager.FindBootPartition() != nullptr; }));
  // Taken after the first look, so every open that the first refresh and scan needed is already
  // counted.
  const size_t opened = disks.opened.size();
  EXPECT_EQ(manager.WithScannedList([&] { return manager.Count(); }), 1);
  EXPECT_EQ(disks.opened.size(), opened) << "no second refresh";
}

TEST_F(DiskManagerTest, BootPartitionAndSystemDrive) {
  const uint64_t size = 64 * kGiB;
  for (int n : {0, 1}) {
    SparseImage image = testing::GptSystemDisk(size);
    disks.AddDisk(n, testing::Descriptor("ATA", "Disk", kBusSata), testing::Geometry(size), image.LayoutBytes());
  }
  AddStick(2, 8 * kGiB, "F:");
  // The volume lies on the third partition of disk 1: sector 239616 is its start, and the last
  // 2048 sectors of the disk are not part of it.
  disks.AddLetter("C:", Vol(1, 239616ull * 512, size - 239616ull * 512 - 2048 * 512, "", 30 * kGiB, 60 * kGiB,
                            "NTFS"));
  // Together with C: and F: these drives occupy every letter from C to Z, so none is left for a
  // temporary assignment.
  for (char c = 'D'; c <= 'E'; ++c) fake.drives.Add(c, platform::DriveType::Fixed, 1);
  for (char c = 'G'; c <= 'Z'; ++c) fake.drives.Add(c, platform::DriveType::Fixed, 1);
  ASSERT_TRUE(manager.RefreshAndScan());

  // Without a marked disk: the first local disk with a boot partition.
  auto boot = manager.FindBootPartition();
  ASSERT_TRUE(boot);
  EXPECT_EQ(boot->diskNumber, 0);
  EXPECT_EQ(boot->position, 0);
  EXPECT_EQ(boot->workingStyle, kStyleGpt);
  // The marked disk wins, and its known boot type becomes the working style.
  manager.GetItems(1)->systemDisk = true;
  // The table of disk 1 is GPT, so a working style of kBootBios can only come from this record.
  manager.GetItems(1)->bootType = kBootBios;
  EXPECT_EQ(manager.BootPartitionDisk(), 1);
  EXPECT_EQ(manager.FindBootPartition()->workingStyle, kBootBios);

  auto windows = partitions.PartitionByLetter("C:");
  ASSERT_TRUE(windows);
  // The limit is inclusive: exactly 30 GiB are free, so one byte more fails. The drive asked about
  // is the one that holds the Windows folder.
  EXPECT_TRUE(manager.SystemDriveHasFree(30 * kGiB));
  EXPECT_FALSE(manager.SystemDriveHasFree(30 * kGiB + 1));
  fake.env.windowsDir = "D:\\Windows";
  EXPECT_FALSE(manager.SystemDriveHasFree(1));  // no listed partition holds D:

  // Display texts.
  EXPECT_EQ(manager.UsbListText(*manager.GetItems(2)), "(hd2) F: Kingston DataTraveler (8.0 GB)");
  EXPECT_EQ(manager.UsbListText(*manager.GetItems(0)), "(hd0) ATA Disk (64.0 GB)");
  // This volume has an empty label, and a default name is shown in its place.
  EXPECT_EQ(TDiskManager::LocalPartitionText(*windows), "C: | 本地磁盘 | NTFS | 可用空间：30.0 GB");
  windows->label = "系统";
  EXPECT_EQ(TDiskManager::LocalPartitionText(*windows), "C: | 系统 | NTFS | 可用空间：30.0 GB");
}

}  // namespace
}  // namespace vbx::disk
