/*
 * Exercises simulated disks laid over fake real ones. The fixture installs the overlay as the
 * platform's disks, writes two images and a manifest through AddSimulatedDisk, and sets the
 * environment variable that leads the overlay to that manifest. Tests go in through the disk
 * manager, the partition manager or the overlay and compare the answers with the plans; letters
 * are followed down to the folder mappings of the fake underneath. Partition items are there only
 * after a refresh, while devices can be opened without one.
 */
#include "disk/SimulatedDisks.h"

#include <gtest/gtest.h>

#include "disk/DiskFixtures.h"
#include "disk/DiskManager.h"
#include "disk/DiskPaths.h"
#include "disk/SimulatedMachine.h"

namespace vbx::disk {
namespace {

using testing::kGiB;
using testing::kMiB;

// Small simulated disks on the fake file system, laid over fake real disks.
class SimulatedDisksTest : public ::testing::Test {
 protected:
  // Builds disk 0 with three partitions and disk 1 with one. EXPECT is used because the ASSERT
  // macros return from the function, which a constructor does not allow.
  SimulatedDisksTest() {
    platform::Os().disks = &overlay;
    // With C: taken, D: is the next free letter, which the tests of temporary and assigned letters
    // rely on.
    fake.drives.Add('C', platform::DriveType::Fixed, 30 * kGiB, 60 * kGiB);
    machine.folder = "C:\\Sim";
    machine.manifest = "C:\\Sim\\disks.ini";
    MakeFolders(machine.folder);

    SimulatedDiskPlan fixed;
    fixed.number = 0;
    fixed.fileName = "fixed.img";
    fixed.size = 16 * kMiB;
    fixed.vendor = "ATA";
    fixed.product = "VBX Virtual SSD";
    fixed.busType = kBusSata;
    fixed.removable = false;
    fixed.gpt = true;
    SimulatedPartitionPlan efi, msr, windows;
    // Plans give sizes, not offsets. The first partition starts at 1 MiB, so EFI covers 1 to 5
    // MiB, the reserved one 5 to 6, and Windows starts at 6 MiB.
    efi.sizeMiB = 4;
    efi.fileSystem = "FAT32";
    efi.gptType = gpt_type::kEfiSystem;
    msr.sizeMiB = 1;
    msr.gptType = gpt_type::kMicrosoftReserved;
    windows.fileSystem = "NTFS";
    // Backs the partition with the system drive instead of a folder beside the image, which is why
    // its letter is C: and cannot be taken away.
    windows.folder = "C:\\";
    fixed.partitions = {efi, msr, windows};
    EXPECT_TRUE(AddSimulatedDisk(machine, fixed));

    SimulatedDiskPlan stick;
    stick.number = 1;
    stick.fileName = "stick.img";
    stick.size = 8 * kMiB;
    stick.vendor = "Kingston";
    stick.product = "DataTraveler 3.0";
    SimulatedPartitionPlan data;
    // Left without a size, this partition takes what remains: 8 MiB less the first 1 MiB, so 7
    // MiB.
    data.fileSystem = "FAT32";
    data.label = "KINGSTON";
    data.wantsLetter = true;
    stick.partitions = {data};
    EXPECT_TRUE(AddSimulatedDisk(machine, stick));
    fake.env.variables[kSimulationVariable] = machine.manifest;
  }

  // Declaration order matters: real takes the drives of fake, overlay refers to real, and manager
  // to partitions, so each must be built before its user and outlive it.
  fakes::FakePlatform fake;
  fakes::FakeDisks real{&fake.drives};
  SimulatedDisks overlay{real};
  SimulatedMachine machine;
  TPartitionManager partitions;
  TDiskManager manager{partitions};
};

TEST_F(SimulatedDisksTest, ManifestAndImagesAsWritten) {
  auto disks = ReadManifest(machine.manifest);
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0].number, 0);
  EXPECT_EQ(disks[0].image, "C:\\Sim\\fixed.img");
  EXPECT_EQ(disks[0].busType, kBusSata);
  EXPECT_FALSE(disks[0].removable);
  EXPECT_EQ(PartitionFolder(disks[0], 6 * kMiB), "C:\\");
  EXPECT_EQ(disks[1].vendor, "Kingston");
  EXPECT_TRUE(disks[1].removable);
  // A partition's folder is named by its byte offset on the disk, here 1 MiB = 1048576.
  EXPECT_EQ(PartitionFolder(disks[1], kMiB), "C:\\Sim\\stick.img.parts\\1048576");
  EXPECT_EQ(fake.files.Content("C:\\Sim\\stick.img.parts\\1048576\\.windows-label"), "KINGSTON");
  EXPECT_EQ(fake.files.Content("C:\\Sim\\stick.img").size(), 8 * kMiB);
  EXPECT_EQ(machine.letters, std::vector<std::string>{"Y:"});
  EXPECT_EQ(real.folderLetters["Y:"], "C:\\Sim\\stick.img.parts\\1048576");
}

// Sections are told apart by the number in them, not by their text: Disk01 and Disk001 are both
// disk 1. A clash refuses the whole manifest, while Disk16 lies above the highest number, 15, and
// is passed over without an error.
TEST_F(SimulatedDisksTest, SectionsNamingOneDiskTwiceRefuseTheManifest) {
  const std::string one = "[Disk1]\r\nImage=C:\\Sim\\a.img\r\n";
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
    size_t disks;
  } cases[] = {
      {one + "[Disk01]\r\nImage=C:\\Sim\\b.img\r\n", "sections [Disk1] and [Disk01] both name disk 1", 0},
      {one + "[Disk001]\r\nImage=C:\\Sim\\b.img\r\n", "sections [Disk1] and [Disk001] both name disk 1", 0},
      {one + "[Disk10]\r\nImage=C:\\Sim\\b.img\r\n", "", 2},
      {one + "[Disk16]\r\nImage=C:\\Sim\\b.img\r\n", "", 1},
  };
  for (const auto& c : cases) {
    fake.files.AddFile("C:\\Sim\\twice.ini", c.text);
    // Starts with text in it so that an accepted manifest has to clear it.
    std::string error = "stale";
    const auto disks = ReadManifest("C:\\Sim\\twice.ini", &error);
    EXPECT_EQ(error, c.error) << c.text;
    EXPECT_EQ(disks.size(), c.disks) << c.text;
  }
}

TEST_F(SimulatedDisksTest, RefreshListsSimulatedAndRealDisks) {
  // The number 5 leaves a gap after 0 and 1, so GetItems is seen to look up by disk number, not by
  // position in the list.
  real.AddDisk(5, testing::Descriptor("WD", "Real", kBusSata), testing::Geometry(kGiB), DriveLayout{}.Encode());
  ASSERT_TRUE(manager.RefreshAndScan());
  ASSERT_EQ(manager.Count(), 3);
  auto fixed = manager.GetItems(0), stick = manager.GetItems(1);
  ASSERT_TRUE(fixed && stick && manager.GetItems(5));
  EXPECT_EQ(fixed->name, "ATA VBX Virtual SSD");
  EXPECT_EQ(fixed->kind, kKindLocal);
  EXPECT_EQ(fixed->size, 16 * kMiB);
  EXPECT_EQ(stick->name, "Kingston DataTraveler 3.0");
  EXPECT_EQ(stick->kind, kKindUsb);
  EXPECT_EQ(stick->size, 8 * kMiB);

  ASSERT_EQ(partitions.GetCount(0), 3);
  auto efi = partitions.GetItems(0, 0), windows = partitions.GetItems(0, 2);
  EXPECT_TRUE(efi->bootFlag);
  EXPECT_EQ(efi->fileSystem, "FAT32");  // read through a temporary letter
  EXPECT_TRUE(efi->letter.empty());
  EXPECT_EQ(windows->letter, "C:");
  EXPECT_EQ(windows->fileSystem, "NTFS");
  // Windows is the third partition but the second volume, since the reserved partition carries
  // none.
  EXPECT_EQ(windows->volumeNumber, 2);
  EXPECT_EQ(windows->toolNumber, 2);
  auto data = partitions.GetItems(1, 0);
  EXPECT_EQ(data->letter, "Y:");
  EXPECT_EQ(data->label, "KINGSTON");
  EXPECT_EQ(data->fileSystem, "FAT32");
  EXPECT_EQ(data->serial, 0x5A010000u);
  EXPECT_EQ(manager.UsbListText(*stick), "(hd1) Y: Kingston DataTraveler 3.0 (8.0 MB)");
  // The temporary letter of the EFI partition was given and taken back.
  EXPECT_EQ(real.folderLetters.size(), 1u);
  EXPECT_NE(std::find(real.log.begin(), real.log.end(), "map D: C:\\Sim\\fixed.img.parts\\1048576"), real.log.end());
  EXPECT_NE(std::find(real.log.begin(), real.log.end(), "unmap D:"), real.log.end());
}

TEST_F(SimulatedDisksTest, LettersAssignedAndReleasedButTheSystemDriveStays) {
  ASSERT_TRUE(manager.RefreshAndScan());
  auto efi = partitions.GetItems(0, 0);
  std::string letter;
  // The letter comes back in the last argument: D: after assigning, the text 1:1 once the
  // partition has none.
  ASSERT_TRUE(partitions.MountPartition(*efi, true, letter));
  EXPECT_EQ(letter, "D:");
  EXPECT_TRUE(fake.files.DirExists("C:\\Sim\\fixed.img.parts\\1048576"));
  EXPECT_EQ(partitions.PartitionByLetter("D:"), efi);
  uint32_t error = 0;
  auto device = overlay.Open("\\\\.\\D:", platform::DeviceAccess::Query, error);
  ASSERT_TRUE(device);
  auto extents = DecodeExtents(*device->VolumeExtents(error));
  EXPECT_EQ(*extents, (std::vector<DiskExtent>{{0, kMiB, 4 * kMiB}}));
  ASSERT_TRUE(partitions.MountPartition(*efi, false, letter));
  EXPECT_EQ(letter, "1:1");
  EXPECT_EQ(real.folderLetters.count("D:"), 0u);

  auto windows = partitions.GetItems(0, 2);
  EXPECT_FALSE(partitions.RemoveLetter(*windows));
  EXPECT_EQ(windows->letter, "C:");
}

TEST_F(SimulatedDisksTest, CorruptTableListsTheDiskWithoutPartitionsAndWritesNothing) {
  // Spoil the GPT header's disk GUID: its CRC no longer matches.
  auto* node = fake.files.nodes.at(fakes::FakeFileSystem::Key("C:\\Sim\\fixed.img")).content.get();
  (*node)[512 + 60] ^= 0x01;
  // Copied after the damage, so the comparison below catches any attempt to repair or rewrite the
  // table during the refresh.
  const std::string before = *node;
  ASSERT_TRUE(manager.RefreshAndScan());
  ASSERT_TRUE(manager.HasDisk(0));
  EXPECT_EQ(partitions.GetCount(0), 0);
  // The refresh tolerates the bad table and still lists the disk; a scan of that disk alone
  // reports the failure.
  EXPECT_FALSE(partitions.ScanPartitions(0));
  EXPECT_TRUE(*node == before);
  EXPECT_EQ(partitions.GetCount(1), 1);  // the other disk is not disturbed
  EXPECT_EQ(real.folderLetters.size(), 1u);
}

// An image is a device of fixed size: writes and table entries past its end
// are refused whole, and the image never grows.
TEST_F(SimulatedDisksTest, WritesPastTheEndOfAnImageAreRefusedWhole) {
  const std::string image = "C:\\Sim\\stick.img";
  auto* content = fake.files.nodes.at(fakes::FakeFileSystem::Key(image)).content.get();
  const uint64_t size = 8 * kMiB, sectors = size / 512;
  ASSERT_EQ(content->size(), size);

  struct Write {
    const char* name;
    // Offsets are chosen around the end: 512 bytes at size - 256 would have 256 inside the image,
    // and those must not be written either.
    uint64_t offset;
    size_t bytes;
    bool done;
  } writes[] = {
      {"the last sector", size - 512, 512, true},
      {"across the end", size - 256, 512, false},
      {"at the end", size, 1, false},
      {"far past the end", 0x1A1A1A1Aull * 512, 512, false},
  };
  for (const Write& w : writes) {
    const std::string before = *content;
    EXPECT_EQ(WriteImage(image, w.offset, std::string(w.bytes, 'w')), w.done) << w.name;
    EXPECT_EQ(content->size(), size) << w.name;
    if (!w.done) {
      EXPECT_TRUE(*content == before) << w.name << " wrote something";
    }
  }

  // The image has 16384 sectors. 2048 + 14336 ends exactly there and fits, 2048 + 14337 is one too
  // many, and in the last case the first entry runs up to 10240 while the second starts at 8192.
  struct Table {
    const char* name;
    std::vector<MbrPartition> partitions;
    const char* reason;  // empty when the table is written
  } tables[] = {
      {"up to the end", {{2048, sectors - 2048, 0x0C, true}}, ""},
      {"one sector past the end", {{2048, sectors - 2047, 0x0C, true}}, "MBR entry past the end of the disk"},
      {"a garbage entry", {{2048, 4096, 0x0C, true}, {0x0C0C0C0C, 0x0E0E0E0E, 0x83, false}},
       "MBR entry past the end of the disk"},
      {"overlapping entries", {{2048, 8192, 0x0C, true}, {8192, 4096, 0x07, false}}, "MBR entries overlap"},
  };
  for (const Table& t : tables) {
    const std::string before = *content;
    std::string reason;
    EXPECT_EQ(WriteImageTable(image, BuildMbrTable(7, t.partitions, {}), reason), std::string(t.reason).empty())
        << t.name;
    EXPECT_EQ(reason, t.reason) << t.name;
    EXPECT_EQ(content->size(), size) << t.name;
    if (*t.reason) {
      EXPECT_TRUE(*content == before) << t.name << " wrote something";
    }
  }
  // Only the first table was accepted, so its length, (16384 - 2048) * 512 = 7 MiB, must still be
  // on the image after three refusals.
  auto parts = ReadSimulatedPartitions(ReadManifest(machine.manifest)[1]);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ(parts->front().entry.Length(), (sectors - 2048) * 512) << "the table written last is the one that fit";

  // A GPT table built for a larger disk reaches past this one's end.
  std::string reason;
  // GPT keeps a backup header in the last sector. For 32768 sectors that is 32767, past this
  // image's last sector 16383, so even a table without entries does not fit.
  EXPECT_FALSE(WriteImageTable(image, BuildGptTable(2 * sectors, NewGuid(), {}), reason));
  EXPECT_EQ(reason, "the table reaches past the end of the disk");
  EXPECT_EQ(content->size(), size);
}

// The index is 100 + 10 * disk + volume: disk 3, volume 9 gives 139. The volume digit runs from 1
// to 9 and the index stops at 255, so disk 15 ends at volume 5; 0 means no index.
TEST(SimulatedVolumeNumbers, DiskAndVolumeMakeTheDeviceNumber) {
  struct Case {
    int disk, volume, index;
  } cases[] = {
      {0, 1, 101}, {1, 2, 112}, {3, 9, 139}, {14, 9, 249}, {15, 5, 255},  // numbered
      {15, 6, 0},  {0, 10, 0},  {0, 0, 0},   {-1, 1, 0},   {16, 1, 0},    // beyond the scheme
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SimulatedVolumeIndex(c.disk, c.volume), c.index) << c.disk << ":" << c.volume;
    if (c.index == 0) continue;
    int disk = -1, volume = -1;
    ASSERT_TRUE(SimulatedVolumeOfIndex(c.index, disk, volume)) << c.index;
    EXPECT_EQ(disk, c.disk);
    EXPECT_EQ(volume, c.volume);
  }
  // Of these, 100, 110 and 250 would mean volume 0; the others lie below 101 or above 255.
  for (int index : {0, 1, 99, 100, 110, 250, 256, 1000}) {
    int disk = -1, volume = -1;
    EXPECT_FALSE(SimulatedVolumeOfIndex(index, disk, volume)) << index;
  }
}

TEST_F(SimulatedDisksTest, PartitionsAnswerAsNumberedVolumeDevices) {
  ASSERT_TRUE(manager.RefreshAndScan());
  EXPECT_EQ(partitions.GetItems(0, 0)->volumeDevice, "\\Device\\HarddiskVolume101");  // EFI
  EXPECT_EQ(partitions.GetItems(0, 1)->volumeDevice, "") << "Microsoft reserved carries no volume";
  EXPECT_EQ(partitions.GetItems(0, 2)->volumeDevice, "\\Device\\HarddiskVolume102");  // Windows
  EXPECT_EQ(partitions.GetItems(1, 0)->volumeDevice, "\\Device\\HarddiskVolume111");  // the stick

  uint32_t error = 0;
  auto stick = overlay.Open("\\\\.\\HarddiskVolume111", platform::DeviceAccess::Read, error);
  ASSERT_TRUE(stick);
  EXPECT_EQ(*DecodeExtents(*stick->VolumeExtents(error)), (std::vector<DiskExtent>{{1, kMiB, 7 * kMiB}}));
  // The volume reads from its own start, and stops at its end.
  auto sector = stick->ReadBytes(0, 512, error);
  ASSERT_TRUE(sector);
  EXPECT_EQ(ReadBootSector(*sector)->fileSystem, "FAT32");
  // Only 256 bytes are left before the end, so the read comes back short; at the end itself it
  // succeeds with nothing.
  EXPECT_EQ(stick->ReadBytes(7 * kMiB - 256, 512, error)->size(), 256u);
  EXPECT_EQ(stick->ReadBytes(7 * kMiB, 512, error)->size(), 0u);
  auto whole = overlay.Open("\\\\.\\PhysicalDrive1", platform::DeviceAccess::Read, error);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->ReadBytes(kMiB, 512, error), sector) << "the disk reads the same bytes at the offset";

  // Numbers of no simulated partition are the system's.
  for (const char* device : {"\\\\.\\HarddiskVolume103", "\\\\.\\HarddiskVolume1", "\\\\.\\HarddiskVolume121"})
    EXPECT_FALSE(overlay.Open(device, platform::DeviceAccess::Query, error)) << device;

  // A letter defined for the volume device stands for the partition's folder;
  // the system drive's partition gets no second letter.
  EXPECT_TRUE(overlay.DefineDosDevice(platform::kDddRawTargetPath, "E:", "\\Device\\HarddiskVolume101"));
  // The overlay turns the device into its folder before passing the letter on; the fake below sees
  // just the folder.
  EXPECT_EQ(real.folderLetters["E:"], "C:\\Sim\\fixed.img.parts\\1048576");
  EXPECT_TRUE(overlay.DefineDosDevice(platform::kDddRemoveDefinition, "E:", "\\Device\\HarddiskVolume101"));
  EXPECT_EQ(real.folderLetters.count("E:"), 0u);
  EXPECT_FALSE(overlay.DefineDosDevice(platform::kDddRawTargetPath, "F:", "\\Device\\HarddiskVolume102"));
  EXPECT_EQ(real.folderLetters.count("F:"), 0u);
}

TEST_F(SimulatedDisksTest, ABootMessageLiesInTheBootCodeOfTheSector) {
  SimulatedDiskPlan plan;
  plan.number = 2;
  plan.fileName = "mbr.img";
  plan.size = 8 * kMiB;
  plan.removable = false;
  SimulatedPartitionPlan system;
  system.fileSystem = "NTFS";
  system.mbrType = 0x07;
  system.active = true;
  system.bootMessage = "A disk read error occurred\r\nBOOTMGR is missing\r\n";
  plan.partitions = {system};
  // Disk 2 joins the manifest after the fixture is built, and no refresh follows: the overlay
  // finds it when the device is opened. Its first volume is 100 + 20 + 1 = 121.
  ASSERT_TRUE(AddSimulatedDisk(machine, plan));
  uint32_t error = 0;
  auto volume = overlay.Open("\\\\.\\HarddiskVolume121", platform::DeviceAccess::Read, error);
  ASSERT_TRUE(volume);
  const auto sector = volume->ReadBytes(0, 512, error);
  ASSERT_TRUE(sector);
  EXPECT_NE(sector->find("BOOTMGR is missing"), std::string::npos);
  const auto info = ReadBootSector(*sector);
  ASSERT_TRUE(info) << "the parameter block and the boot mark stay";
  EXPECT_EQ(info->fileSystem, "NTFS");
  EXPECT_EQ(info->serial, 0x5A020000u);
}

TEST_F(SimulatedDisksTest, TheMachineSectionNamesTheStoreAndTheFilesRemovedWithTheMachine) {
  auto& fs = platform::Files();
  ASSERT_TRUE(fs.IniWrite(machine.manifest, kMachineSection, "SystemStore", "C:\\Sim\\BCD"));
  ASSERT_TRUE(fs.IniWrite(machine.manifest, kMachineSection, "Created1", "C:\\boot.ini"));
  ASSERT_TRUE(fs.IniWrite(machine.manifest, kMachineSection, "Created2", "C:\\ntldr"));
  fake.files.AddFile("C:\\boot.ini", "[boot loader]");
  fake.files.AddFile("C:\\ntldr", "loader");
  fake.files.AddFile("C:\\NTDETECT.COM", "not the machine's");
  // Windows does not delete a read-only file, so the removal has to deal with the attributes
  // first.
  fs.SetAttributes("C:\\boot.ini", platform::kAttrReadOnly | platform::kAttrHidden | platform::kAttrSystem);

  const auto section = ReadMachineSection(machine.manifest);
  EXPECT_EQ(section.systemStore, "C:\\Sim\\BCD");
  EXPECT_EQ(section.created, (std::vector<std::string>{"C:\\boot.ini", "C:\\ntldr"}));
  EXPECT_EQ(ReadManifest(machine.manifest).size(), 2u) << "the section is no disk";

  // Removed by a process that knows only the folder (the demo's remove).
  SimulatedMachine other;
  // The manifest path is left unset, so the removal must find the list through the folder, and
  // must read it before that folder is deleted.
  other.folder = machine.folder;
  RemoveSimulatedMachine(other);
  EXPECT_FALSE(fs.FileExists("C:\\boot.ini"));
  EXPECT_FALSE(fs.FileExists("C:\\ntldr"));
  EXPECT_TRUE(fs.FileExists("C:\\NTDETECT.COM")) << "only what the machine made goes";
  // The shell sees one deletion, the folder; the listed files go by another way.
  EXPECT_EQ(fake.shell.deletes, std::vector<std::string>{"C:\\Sim"}) << "then the folder";
}

TEST_F(SimulatedDisksTest, WithoutTheSettingOnlyRealDisksAreListed) {
  // Images and manifest stay in place; only the way to them is gone, and the overlay passes the
  // real disks through.
  fake.env.variables.erase(kSimulationVariable);
  real.AddDisk(5, testing::Descriptor("WD", "Real", kBusSata), testing::Geometry(kGiB), DriveLayout{}.Encode());
  ASSERT_TRUE(manager.Refresh());
  EXPECT_EQ(manager.Count(), 1);
  EXPECT_TRUE(manager.HasDisk(5));
}

}  // namespace
}  // namespace vbx::disk
