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
  SimulatedDisksTest() {
    platform::Os().disks = &overlay;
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
    efi.sizeMiB = 4;
    efi.fileSystem = "FAT32";
    efi.gptType = gpt_type::kEfiSystem;
    msr.sizeMiB = 1;
    msr.gptType = gpt_type::kMicrosoftReserved;
    windows.fileSystem = "NTFS";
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
    data.fileSystem = "FAT32";
    data.label = "KINGSTON";
    data.wantsLetter = true;
    stick.partitions = {data};
    EXPECT_TRUE(AddSimulatedDisk(machine, stick));
    fake.env.variables[kSimulationVariable] = machine.manifest;
  }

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
  EXPECT_EQ(PartitionFolder(disks[1], kMiB), "C:\\Sim\\stick.img.parts\\1048576");
  EXPECT_EQ(fake.files.Content("C:\\Sim\\stick.img.parts\\1048576\\.windows-label"), "KINGSTON");
  EXPECT_EQ(fake.files.Content("C:\\Sim\\stick.img").size(), 8 * kMiB);
  EXPECT_EQ(machine.letters, std::vector<std::string>{"Y:"});
  EXPECT_EQ(real.folderLetters["Y:"], "C:\\Sim\\stick.img.parts\\1048576");
}

TEST_F(SimulatedDisksTest, RefreshListsSimulatedAndRealDisks) {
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
  const std::string before = *node;
  ASSERT_TRUE(manager.RefreshAndScan());
  ASSERT_TRUE(manager.HasDisk(0));
  EXPECT_EQ(partitions.GetCount(0), 0);
  EXPECT_FALSE(partitions.ScanPartitions(0));
  EXPECT_TRUE(*node == before);
  EXPECT_EQ(partitions.GetCount(1), 1);  // the other disk is not disturbed
  EXPECT_EQ(real.folderLetters.size(), 1u);
}

TEST_F(SimulatedDisksTest, WithoutTheSettingOnlyRealDisksAreListed) {
  fake.env.variables.erase(kSimulationVariable);
  real.AddDisk(5, testing::Descriptor("WD", "Real", kBusSata), testing::Geometry(kGiB), DriveLayout{}.Encode());
  ASSERT_TRUE(manager.Refresh());
  EXPECT_EQ(manager.Count(), 1);
  EXPECT_TRUE(manager.HasDisk(5));
}

}  // namespace
}  // namespace vbx::disk
