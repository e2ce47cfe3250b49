/*
 * Checks how TPartitionManager turns a disk's layout into partition records and gives partitions
 * drive letters. The tests describe disks, volumes and letters in FakeDisks, scan a disk, then
 * compare the records, with their numbers, labels and sizes, and the log of letters defined and
 * removed. A scan may give a partition a temporary letter to read its volume and must take it away
 * again, while letters held through MountPartition have to outlive a rescan. Reading a dynamic
 * disk through its volumes and choosing the EFI partition from a list of records are covered as
 * well.
 */
#include "disk/PartitionManager.h"

#include <gtest/gtest.h>

#include "disk/DiskFixtures.h"

namespace vbx::disk {
namespace {

using fakes::FakeDisks;
using testing::kGiB;
using testing::kMiB;
using testing::SparseImage;
using Strings = std::vector<std::string>;

class PartitionManagerTest : public ::testing::Test {
 protected:
  // The body runs after fake, disks and partitions are built, so nothing in their constructors can
  // replace this pointer afterwards.
  PartitionManagerTest() { platform::Os().disks = &disks; }

  void AddDiskImage(int number, const SparseImage& image) {
    disks.AddDisk(number, testing::Descriptor("Vendor", "Disk", kBusSata), testing::Geometry(image.size),
                  image.LayoutBytes());
  }
  // The free size fills the first and third fields of the space record, and the serial number is
  // the same for each volume. Start and length are in bytes, which is why callers multiply sectors
  // by 512.
  static FakeDisks::Volume Vol(int disk, uint64_t start, uint64_t length, const std::string& label,
                               const std::string& fs, uint64_t free, uint64_t total) {
    FakeDisks::Volume v;
    v.disk = disk;
    v.start = start;
    v.length = length;
    v.info = {label, 0x1234ABCD, fs};
    v.space = platform::DiskFreeSpace{free, total, free};
    return v;
  }

  // Must stay above disks: that member takes the address of fake.drives, and members are built in
  // this order and destroyed in reverse.
  fakes::FakePlatform fake;
  FakeDisks disks{&fake.drives};
  TPartitionManager partitions;
};

TEST_F(PartitionManagerTest, GptWithReservedEfiAndDataPartitions) {
  const uint64_t size = 64 * kGiB, sectors = size / 512;
  SparseImage image{size, {}};
  // Starts and lengths are in sectors, and the partitions follow each other without a gap: 2048 +
  // 32768 = 34816, and 34816 + 204800 = 239616.
  image.Write(BuildGptTable(sectors, NewGuid(),
                            {{2048, 32768, gpt_type::kMicrosoftReserved, {}, 0, u""},
                             {34816, 204800, gpt_type::kEfiSystem, {}, 0, u""},
                             {239616, 100000000, gpt_type::kBasicData, {}, 0, u""}}));
  AddDiskImage(0, image);
  const uint64_t efiStart = 34816 * 512, efiLength = 204800 * 512;
  // The ull suffix is needed because 100000000 * 512 is about 51 billion, too large for a 32-bit
  // int.
  const uint64_t dataStart = 239616 * 512, dataLength = 100000000ull * 512;
  disks.AddVolumeDevice(1, Vol(0, efiStart, efiLength, "SYSTEM", "FAT32", 70 * kMiB, 99 * kMiB));
  disks.AddVolumeDevice(2, Vol(0, dataStart, dataLength, "Windows", "NTFS", 20 * kGiB, 47 * kGiB));
  // The letter has the same disk, start and length as volume device 2, so the data partition
  // already has a letter and needs no temporary one.
  disks.AddLetter("C:", Vol(0, dataStart, dataLength, "Windows", "NTFS", 20 * kGiB, 47 * kGiB));

  ASSERT_TRUE(partitions.ScanPartitions(0));
  ASSERT_EQ(partitions.GetCount(0), 3);
  auto msr = partitions.GetItems(0, 0), efi = partitions.GetItems(0, 1), data = partitions.GetItems(0, 2);
  ASSERT_TRUE(msr && efi && data);

  // The reserved partition gets neither number, so the EFI partition becomes number 1 although it
  // is second in the table.
  EXPECT_FALSE(msr->canCarryVolume);
  EXPECT_EQ(msr->volumeNumber, 0);
  EXPECT_EQ(msr->toolNumber, 0);
  EXPECT_TRUE(msr->letter.empty());

  EXPECT_EQ(efi->volumeNumber, 1);
  EXPECT_EQ(efi->toolNumber, 1);
  EXPECT_TRUE(efi->bootFlag);
  EXPECT_EQ(efi->style, kStyleGpt);
  EXPECT_EQ(efi->volumeDevice, "\\Device\\HarddiskVolume1");
  // Read through a temporary letter that is gone again after the scan.
  EXPECT_EQ(efi->label, "SYSTEM");
  EXPECT_EQ(efi->fileSystem, "FAT32");
  EXPECT_EQ(efi->freeBytes, 70 * kMiB);
  EXPECT_EQ(efi->totalBytes, 99 * kMiB);
  // Total minus free: 99 MiB - 70 MiB = 29 MiB.
  EXPECT_EQ(efi->usedBytes, 29 * kMiB);
  EXPECT_TRUE(efi->letter.empty());
  EXPECT_FALSE(efi->temporaryLetter);

  EXPECT_EQ(data->volumeNumber, 2);
  EXPECT_EQ(data->toolNumber, 2);
  EXPECT_FALSE(data->bootFlag);
  EXPECT_EQ(data->letter, "C:");
  EXPECT_EQ(data->startOffset, dataStart);
  EXPECT_EQ(data->length, dataLength);
  EXPECT_EQ(data->label, "Windows");
  EXPECT_EQ(data->serial, 0x1234ABCDu);

  // Only the EFI partition needs a temporary letter, and C: is taken, so D: is the first free one.
  // The removal is announced after the letter is gone.
  EXPECT_EQ(disks.log, (Strings{"define D: \\Device\\HarddiskVolume1", "remove D:", "announce D:\\"}));
  EXPECT_TRUE(disks.defined.empty());
  EXPECT_FALSE(disks.HasLetter("D:"));
  // The temporary D: stays in this list although it no longer exists, and comes first because the
  // EFI partition is read before the data partition.
  EXPECT_EQ(partitions.SeenLetters(), (Strings{"D:", "C:"}));
  // The letter is looked up without regard to case.
  EXPECT_EQ(partitions.PartitionByLetter("c:"), data);
}

TEST_F(PartitionManagerTest, GptNumberingSkipsTheTypesOfTheTable) {
  DriveLayout layout;
  layout.style = kStyleGpt;
  const Guid types[] = {gpt_type::kEfiSystem,        gpt_type::kAppleBoot,   gpt_type::kBasicData,
                        gpt_type::kWindowsRecovery,  gpt_type::kAppleApfs,   gpt_type::kVendorBoot1,
                        gpt_type::kVendorBoot2,      gpt_type::kAppleCoreStorage, gpt_type::kBasicData};
  uint64_t start = kMiB;
  for (const Guid& t : types) {
    layout.entries.push_back(PartitionEntry::Gpt(start, kMiB, 0, t, NewGuid(), 0, u""));
    start += 2 * kMiB;
  }
  disks.AddDisk(2, testing::Descriptor("V", "P", kBusSata), testing::Geometry(kGiB), layout.Encode());
  fake.drives.Add('C', platform::DriveType::Fixed, 1);
  // With C to Z all in use the scan cannot assign a letter, so this test sees the numbering alone.
  for (char c = 'D'; c <= 'Z'; ++c) fake.drives.Add(c, platform::DriveType::Fixed, 1);  // no free letter
  ASSERT_TRUE(partitions.ScanPartitions(2));
  // The two numberings skip different types. The recovery partition has 0 in both; the Apple and
  // vendor types count as volumes but not for the tool. So the last basic data partition is volume
  // 8 but only number 3 for the tool, after the EFI partition and the first data partition.
  const int volume[] = {1, 2, 3, 0, 4, 5, 6, 7, 8};
  const int tool[] = {1, 0, 2, 0, 0, 0, 0, 0, 3};
  for (int i = 0; i < 9; ++i) {
    auto r = partitions.GetItems(2, i);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->volumeNumber, volume[i]) << i;
    EXPECT_EQ(r->toolNumber, tool[i]) << i;
    // Without any free letter nothing is read from the volume.
    EXPECT_EQ(r->totalBytes, 0u);
  }
  EXPECT_TRUE(disks.defined.empty());
}

TEST_F(PartitionManagerTest, MbrLogicalDrivesInStartOrderWithoutTheContainer) {
  SparseImage image{16 * kGiB, {}};
  // The first list holds the primary partitions, the second the logical drives between them. Each
  // logical drive starts one sector past the end of the one before: 2048 + 2097152 = 2099200, so
  // the first is at 2099201.
  image.Write(BuildMbrTable(0xCAFE, {{2048, 2097152, 0x07, true}, {27000000, 2097152, 0x0C, false}},
                            {{2099201, 4194304, 0x07, false}, {6293506, 2097152, 0x0B, false}}));
  AddDiskImage(1, image);
  for (char c = 'C'; c <= 'Z'; ++c) fake.drives.Add(c, platform::DriveType::Fixed, 1);
  ASSERT_TRUE(partitions.ScanPartitions(1));
  // Two primary partitions and two logical drives make four records; the extended partition that
  // holds the logical drives has none.
  ASSERT_EQ(partitions.GetCount(1), 4);
  const uint64_t starts[] = {2048, 2099201, 6293506, 27000000};
  const uint8_t types[] = {0x07, 0x07, 0x0B, 0x0C};
  for (int i = 0; i < 4; ++i) {
    auto r = partitions.GetItems(1, i);
    EXPECT_EQ(r->startOffset, starts[i] * 512) << i;
    EXPECT_EQ(r->mbrType, types[i]) << i;
    // Both numbers follow the start offset, so the second primary partition gets 4, behind the
    // logical drives, and not 2.
    EXPECT_EQ(r->toolNumber, i + 1);
    EXPECT_EQ(r->volumeNumber, i + 1);
    EXPECT_EQ(r->style, kStyleMbr);
  }
  EXPECT_TRUE(partitions.GetItems(1, 0)->bootFlag);
  EXPECT_FALSE(partitions.GetItems(1, 1)->bootFlag);
  // An index past the last record gives an empty pointer.
  EXPECT_FALSE(partitions.GetItems(1, 4));
}

TEST_F(PartitionManagerTest, LetterFallsBackToTheHarddiskPathAndIsRemovedThroughIt) {
  SparseImage image{8 * kGiB, {}};
  image.Write(BuildMbrTable(7, {{2048, 16000000, 0x0C}}, {}));
  AddDiskImage(1, image);
  auto v = Vol(1, 2048 * 512, 16000000ull * 512, "UDISK", "FAT32", 5 * kGiB, 7 * kGiB);
  disks.AddVolumeDevice(1, v);
  // Refusing the volume device makes the driver try the path built from the disk and volume
  // numbers, here Harddisk1 and Partition1. The log below must show the letter defined and removed
  // through that second path.
  disks.refusedTargets.insert("\\device\\harddiskvolume1");
  disks.AddTarget("\\Device\\Harddisk1\\Partition1", v);
  ASSERT_TRUE(partitions.ScanPartitions(1));
  auto r = partitions.GetItems(1, 0);
  EXPECT_EQ(r->label, "UDISK");
  EXPECT_TRUE(r->letter.empty());
  EXPECT_EQ(disks.log, (Strings{"define C: \\Device\\Harddisk1\\Partition1", "remove C:", "announce C:\\"}));
  EXPECT_TRUE(disks.defined.empty());
}

TEST_F(PartitionManagerTest, ARescanNeverTakesAwayALetterThatIsMounted) {
  SparseImage image{8 * kGiB, {}};
  image.Write(BuildMbrTable(7, {{2048, 16000000, 0x0C}}, {}));
  AddDiskImage(1, image);
  auto v = Vol(1, 2048 * 512, 16000000ull * 512, "UDISK", "FAT32", 5 * kGiB, 7 * kGiB);
  disks.AddTarget("\\Device\\Harddisk1\\Partition1", v);
  fake.drives.Add('C', platform::DriveType::Fixed, 1);
  ASSERT_TRUE(partitions.ScanPartitions(1));
  // The shared pointer keeps this record alive after the rescan has replaced it in the manager's
  // list; the release at the end still goes through it.
  auto held = partitions.GetItems(1, 0);
  ASSERT_TRUE(held);
  std::string letter;
  ASSERT_TRUE(partitions.MountPartition(*held, true, letter));
  ASSERT_TRUE(held->temporaryLetter);
  // A second user of the same record mounts and releases it in between.
  std::string again;
  // Mounting a record twice gives the same letter, and each mount needs its own release: the first
  // release below must leave the letter in place.
  ASSERT_TRUE(partitions.MountPartition(*held, true, again));
  EXPECT_EQ(again, letter);
  partitions.MountPartition(*held, false, again);
  EXPECT_TRUE(disks.HasLetter(letter)) << "still mounted by the first user";

  // A background rescan replaces the disk's records while the task copies.
  ASSERT_TRUE(partitions.ScanPartitions(1));
  // The manager now holds a new record for the same partition, so the mounted letter must not
  // depend on the old one still being listed.
  EXPECT_NE(partitions.GetItems(1, 0), held);
  EXPECT_TRUE(disks.HasLetter(letter)) << "the rescan took the task's letter away";
  EXPECT_EQ(held->letter, letter);

  // The task's release removes it.
  std::string rest;
  // This is the second release for two mounts, and so the one that really removes the letter.
  partitions.MountPartition(*held, false, rest);
  EXPECT_FALSE(disks.HasLetter(letter));
}


// Volume numbers keep the gaps that removed volumes leave: the device of a
// partition is found behind any gap, up to the last number.
TEST_F(PartitionManagerTest, VolumeDeviceIsFoundBehindGapsInTheNumbering) {
  const uint64_t start = 2048 * 512, length = 16000000ull * 512;
  const auto ours = Vol(1, start, length, "UDISK", "FAT32", 5 * kGiB, 7 * kGiB);
  // Same start and length as our volume but on disk 0, so a search that ignored the disk number
  // would stop at the wrong device.
  const auto other = Vol(0, start, length, "OTHER", "NTFS", kGiB, 2 * kGiB);
  struct Case {
    const char* name;
    std::vector<int> others;  // numbers of other volumes
    int ours;                 // number of the partition's volume, 0 when it has none
    const char* expected;
  } cases[] = {
      {"no gap", {1, 2}, 3, "\\Device\\HarddiskVolume3"},
      {"one gap", {1, 2}, 4, "\\Device\\HarddiskVolume4"},
      {"no volume 1", {}, 2, "\\Device\\HarddiskVolume2"},
      {"the last number", {1, 5, 9}, 255, "\\Device\\HarddiskVolume255"},
      {"none of them", {1, 3, 7}, 0, ""},
  };
  for (const Case& c : cases) {
    // Each case gets new fake disks, or volumes added for an earlier case would still be found.
    FakeDisks fresh{&fake.drives};
    for (int n : c.others) fresh.AddVolumeDevice(n, other);
    if (c.ours) fresh.AddVolumeDevice(c.ours, ours);
    platform::Os().disks = &fresh;
    EXPECT_EQ(partitions.FindVolumeDevice(1, start, length), c.expected) << c.name;
  }
  // The last case's disks are gone after the loop, so the pointer goes back to the fixture's own.
  platform::Os().disks = &disks;
}

TEST_F(PartitionManagerTest, UnreadableLayoutLeavesTheDiskWithoutRecords) {
  SparseImage image{8 * kGiB, {}};
  image.Write(BuildMbrTable(7, {{2048, 16000000, 0x0C}}, {}));
  AddDiskImage(1, image);
  for (char c = 'C'; c <= 'Z'; ++c) fake.drives.Add(c, platform::DriveType::Fixed, 1);
  // A first scan that works leaves one record, so that the failed scan below has something to
  // drop.
  ASSERT_TRUE(partitions.ScanPartitions(1));
  EXPECT_EQ(partitions.GetCount(1), 1);
  disks.At("\\\\.\\PhysicalDrive1").layout.reset();  // the query now fails (invalid function)
  // A failed scan must also discard the records of the earlier one: the count falls from 1 to 0
  // and no outdated partitions remain.
  EXPECT_FALSE(partitions.ScanPartitions(1));
  EXPECT_EQ(partitions.GetCount(1), 0);
  EXPECT_FALSE(partitions.ScanPartitions(9));  // no such disk
}

TEST_F(PartitionManagerTest, DynamicDiskRecordsComeFromTheVolumes) {
  DriveLayout layout;
  layout.style = kStyleMbr;
  // The type 0x42 marks a dynamic disk. Its single entry covers 100 GiB from byte 32256 (sector 63
  // * 512) and says nothing about the volumes inside, so the records have to come from those.
  layout.entries.push_back(PartitionEntry::Mbr(32256, 100 * kGiB, 1, 0x42, false, 63));
  disks.AddDisk(1, testing::Descriptor("V", "P", kBusSata), testing::Geometry(120 * kGiB), layout.Encode());
  auto volume = [&](const std::string& name, const std::string& mount, std::optional<PartitionEntry> ex,
                    std::optional<std::string> old, std::vector<DiskExtent> extents) {
    disks.volumeNames.push_back(name);
    if (!mount.empty()) disks.mountPaths[name] = mount;
    // Volume names end in a backslash but the device is opened without it, so the last character
    // is cut off.
    auto& d = disks.At(name.substr(0, name.size() - 1));
    // Only the answers a case supplies are set, so a volume can lack the newer partition query and
    // answer just the older one.
    if (ex) d.partitionEx = ex->Bytes();
    d.partition = old;
    d.extents = EncodeExtents(extents);
  };
  // Builds the older query's 32-byte answer by hand: the start at offset 0, the length at 8 and
  // the partition type at 24.
  std::string old(32, '\0');
  PutLe64(old, 0, 1 * kMiB);
  PutLe64(old, 8, 10 * kGiB);
  old[24] = 0x42;
  volume("\\\\?\\Volume{a}\\", "E:\\", PartitionEntry::Mbr(5 * kGiB, 20 * kGiB, 0, 0x42, false, 0), std::nullopt,
         {{1, 5 * kGiB, 20 * kGiB}});
  volume("\\\\?\\Volume{b}\\", "", std::nullopt, old, {{1, 1 * kMiB, 10 * kGiB}});
  volume("\\\\?\\Volume{c}\\", "F:\\", PartitionEntry::Mbr(0, kGiB, 0, 0x42, false, 0), std::nullopt,
         {{1, 40 * kGiB, kGiB}});
  volume("\\\\?\\Volume{d}\\", "", PartitionEntry::Mbr(0, kGiB, 0, 0x07, false, 0), std::nullopt, {{0, kMiB, kGiB}});
  volume("\\\\?\\Volume{e}\\", "", PartitionEntry::Mbr(0, kGiB, 0, 0x42, false, 0), std::nullopt,
         {{1, 5 * kGiB, 3 * kGiB}});
  // The letters the volumes use need a drive type: E: is fixed and F: removable. G to Z are filled
  // so that fewer letters are free.
  fake.drives.Add('E', platform::DriveType::Fixed, 1);
  fake.drives.Add('F', platform::DriveType::Removable, 1);
  for (char c = 'G'; c <= 'Z'; ++c) fake.drives.Add(c, platform::DriveType::Fixed, 1);

  ASSERT_TRUE(partitions.ScanPartitions(1));
  // Only volumes a and b give records. Of the others, c is mounted on a removable drive, d lies on
  // disk 0, and e has its extent at 5 GiB, where a already starts.
  ASSERT_EQ(partitions.GetCount(1), 2);
  // Records are sorted by start: b at 1 MiB comes before a at 5 GiB, though a was listed first.
  // The tool number follows that order.
  auto first = partitions.GetItems(1, 0), second = partitions.GetItems(1, 1);
  EXPECT_EQ(first->startOffset, 1 * kMiB);  // from the older query, with the disk's style
  EXPECT_EQ(first->style, kStyleMbr);
  EXPECT_EQ(first->length, 10 * kGiB);
  EXPECT_EQ(second->startOffset, 5 * kGiB);
  EXPECT_EQ(second->length, 20 * kGiB);
  EXPECT_EQ(second->toolNumber, 2);
}

TEST(PickEfiPartitionTest, LabelTypeAndPositionRules) {
  struct Part {
    uint8_t type;
    const char* label;
  };
  // The rules apply in this order: the last FAT32 partition labelled EFI in any case, then the
  // last FAT32 partition, then the record at position 1, then none. In the third case the EFI
  // label sits on type 0x07 and does not count, so position 2 is chosen.
  struct Case {
    std::vector<Part> parts;
    int expected;  // position, -1 for none
  } cases[] = {
      {{{0x0C, "UDISK"}, {0x0B, "EFI"}, {0x0B, "efi"}}, 2},  // the last labelled one
      {{{0x0B, "EFI"}, {0x1B, "X"}}, 0},
      {{{0x07, "A"}, {0x1B, "B"}, {0x0B, "C"}, {0x07, "EFI"}}, 2},  // last FAT32 type
      {{{0x07, "A"}, {0x07, "B"}, {0x07, "C"}}, 1},               // position 1
      {{{0x07, "A"}}, -1},
      {{}, -1},
  };
  for (size_t c = 0; c < std::size(cases); ++c) {
    TArrPartitionInfo records;
    for (const auto& p : cases[c].parts) {
      auto r = std::make_shared<TPartitionInfo>();
      r->raw = PartitionEntry::Mbr(kMiB, kMiB, 1, p.type, false, 0);
      r->label = p.label;
      // Taken before the record is added, so the position equals its index in the list.
      r->position = static_cast<int>(records.size());
      records.push_back(r);
    }
    auto found = PickEfiPartition(records);
    EXPECT_EQ(found ? found->position : -1, cases[c].expected) << "case " << c;
  }
  // GPT entries never match the type test: position 1 answers, whatever it is.
  TArrPartitionInfo gpt;
  // Both records are labelled EFI and the first even has the EFI system type, yet the second is
  // chosen because only its position counts here.
  for (const Guid& t : {gpt_type::kEfiSystem, gpt_type::kBasicData}) {
    auto r = std::make_shared<TPartitionInfo>();
    r->raw = PartitionEntry::Gpt(kMiB, kMiB, 1, t, NewGuid(), 0, u"");
    r->label = "EFI";
    r->position = static_cast<int>(gpt.size());
    gpt.push_back(r);
  }
  EXPECT_EQ(PickEfiPartition(gpt), gpt[1]);
}

TEST_F(PartitionManagerTest, MountAndRelease) {
  // The letter of this record is not temporary, so mounting just returns it and releasing must
  // leave it in place.
  TPartitionInfo own;
  own.diskNumber = 1;
  own.letter = "E:";
  std::string out;
  EXPECT_TRUE(partitions.MountPartition(own, true, out));
  EXPECT_EQ(out, "E:");
  EXPECT_TRUE(partitions.MountPartition(own, false, out));
  EXPECT_EQ(out, "E:");
  EXPECT_EQ(own.letter, "E:");

  // No volume device is set, so the path comes from the numbers: disk 1 and volume 2 give
  // \Device\Harddisk1\Partition2, the target added below.
  TPartitionInfo bare;
  bare.diskNumber = 1;
  bare.volumeNumber = 2;
  bare.startOffset = kMiB;
  bare.length = kGiB;
  // With C: in use, D: is the first free letter.
  fake.drives.Add('C', platform::DriveType::Fixed, 1);
  disks.AddTarget("\\Device\\Harddisk1\\Partition2", Vol(1, kMiB, kGiB, "", "FAT32", 1, 2));
  ASSERT_TRUE(partitions.MountPartition(bare, true, out));
  EXPECT_EQ(out, "D:");
  EXPECT_TRUE(bare.temporaryLetter);
  EXPECT_TRUE(disks.HasLetter("D:"));
  EXPECT_TRUE(partitions.MountPartition(bare, false, out));
  EXPECT_EQ(out, "2:2");  // disk number + 1 and volume number
  EXPECT_TRUE(bare.letter.empty());
  EXPECT_FALSE(disks.HasLetter("D:"));

  // A letter the system already has is found, not assigned.
  disks.AddLetter("F:", Vol(1, kMiB, kGiB, "", "FAT32", 1, 2));
  // After the release the record has no letter, so it is looked up again; F: has the same disk,
  // start and length and is used as it is.
  ASSERT_TRUE(partitions.MountPartition(bare, true, out));
  EXPECT_EQ(out, "F:");
  // The letter belongs to the system, so it must not be marked as one that a release takes away.
  EXPECT_FALSE(bare.temporaryLetter);
}

}  // namespace
}  // namespace vbx::disk
