// The disk inventory on a simulated machine under wine: sparse images with
// real partition tables, partition folders shown as wine drives.
#include <algorithm>
#include <cstring>

#include "core/EnvProbes.h"

#include "disk/DiskManager.h"
#include "disk/SimulatedDisks.h"
#include "disk/SimulatedMachine.h"
#include "platform/Disks.h"
#include "platform/win32/Win32TestSupport.h"

namespace vbx::testing {
namespace {

// Also the start of the first partition on the simulated disks, and so the name of its folder,
// 1048576.
constexpr uint64_t kMiB = 1024 * 1024;

// Drive letters are shared by every process of the wine prefix: the tests
// that make machines take turns.
class DiskSimulationWin32 : public Win32Test {
 protected:
  // The mutex is taken before the drive letters are noted, so another test's machine cannot be
  // counted among them. The variable that names the manifest is set last, once the machine is
  // complete.
  void SetUp() override {
    Win32Test::SetUp();
    // Created without ownership; the wait below takes it. The name makes it the same mutex in each
    // process that runs these tests.
    turn_ = CreateMutexW(nullptr, FALSE, L"VeltroboxSimulatedMachineTests");
    ASSERT_TRUE(turn_);
    // If a process died while holding the mutex, the wait still ends and ownership passes on.
    WaitForSingleObject(turn_, INFINITE);
    drivesBefore_ = GetLogicalDrives();
    ASSERT_TRUE(disk::MakeSimulatedMachine(In("sim"), true, machine_));
    SetEnvironmentVariableW(L"VBX_SIMULATED_DISKS", win32::Widen(machine_.manifest).c_str());
  }
  // Undoes SetUp in reverse. The letters must be given back and compared before the mutex is
  // released, or the next test could already be adding its own.
  void TearDown() override {
    SetEnvironmentVariableW(L"VBX_SIMULATED_DISKS", nullptr);
    disk::RemoveSimulatedMachine(machine_);
    EXPECT_EQ(GetLogicalDrives(), drivesBefore_);  // every letter given back
    // TearDown also runs after a failed SetUp, when the handle may still be null.
    if (turn_) {
      ReleaseMutex(turn_);
      CloseHandle(turn_);
    }
    Win32Test::TearDown();
  }

  // A partition's folder is named after its start offset in bytes, so this is the partition at 1
  // MiB of the given image.
  std::string StickFolder(const char* image) const {
    return path::Join(machine_.folder, std::string(image) + ".parts\\1048576");
  }

  // The order of the members matters: manager_ is built on partitions_, so partitions_ must be
  // constructed before it and destroyed after it.
  disk::SimulatedMachine machine_;
  disk::TPartitionManager partitions_;
  disk::TDiskManager manager_{partitions_};

 private:
  HANDLE turn_ = nullptr;
  DWORD drivesBefore_ = 0;
};

TEST_F(DiskSimulationWin32, ImagesAreSparse) {
  struct Case {
    const char* file;
    uint64_t size;
  } cases[] = {{"disk0-fixed.img", 64ull << 30},
               {"disk1-stick8g.img", disk::kStick8GB},
               {"disk2-stick2g.img", disk::kStick2GB},
               {"disk3-stick3g8.img", disk::kStick38GB}};
  for (const auto& c : cases) {
    const std::wstring file = win32::Widen(path::Join(machine_.folder, c.file));
    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_TRUE(GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data)) << c.file;
    // Windows returns the size in two halves. For 64 GiB the high half is 16 and the low half 0.
    EXPECT_EQ((uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow, c.size) << c.file;
    // Wine reports the blocks the host file system gave the file.
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Has the layout of FILE_STANDARD_INFO. The call fills it as raw memory, so neither the order
    // nor the types of the fields may change.
    struct {
      LARGE_INTEGER AllocationSize, EndOfFile;
      DWORD NumberOfLinks;
      BOOLEAN DeletePending, Directory;
    } standard = {};
    using Fn = BOOL(WINAPI*)(HANDLE, int, LPVOID, DWORD);
    // The function is looked up at run time; a system without it gives null, which the assertion
    // below reports.
    auto byHandleEx = reinterpret_cast<Fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetFileInformationByHandleEx")));
    ASSERT_TRUE(byHandleEx);
    ASSERT_TRUE(byHandleEx(h, 1 /* FileStandardInfo */, &standard, sizeof standard));
    CloseHandle(h);
    EXPECT_EQ(static_cast<uint64_t>(standard.EndOfFile.QuadPart), c.size) << c.file;
    // Even the 64 GiB disk may occupy less than 4 MiB, that is, little more than its tables.
    EXPECT_LT(static_cast<uint64_t>(standard.AllocationSize.QuadPart), 4 * kMiB) << c.file;
  }
}

TEST_F(DiskSimulationWin32, RefreshListsTheMachineWithLettersSizesAndFreeSpace) {
  const DWORD drives = GetLogicalDrives();
  ASSERT_TRUE(manager_.RefreshAndScan());
  EXPECT_EQ(GetLogicalDrives(), drives);  // no temporary letter left behind

  // The disks are looked up by number, so the order in which the scan found them plays no part.
  struct Expect {
    int number;
    const char* name;
    uint8_t kind;
    uint64_t size;
  } disks[] = {{0, "ATA VBX Virtual SSD", disk::kKindLocal, 64ull << 30},
               {1, "Kingston DataTraveler 3.0", disk::kKindUsb, disk::kStick8GB},
               {2, "SanDisk Cruzer Blade", disk::kKindUsb, disk::kStick2GB},
               {3, "Generic Flash Disk", disk::kKindUsb, disk::kStick38GB}};
  for (const auto& e : disks) {
    auto d = manager_.GetItems(e.number);
    ASSERT_TRUE(d) << e.number;
    EXPECT_EQ(d->name, e.name);
    EXPECT_EQ(d->kind, e.kind);
    EXPECT_EQ(d->size, e.size);
    EXPECT_EQ(d->sectorSize, 512u);
  }

  // The fixed disk: EFI without a letter, the reserved partition, and the
  // Windows partition shown as the Windows drive.
  ASSERT_EQ(partitions_.GetCount(0), 3);
  // The count is asserted first because indexes 0 to 2 are used from here on: EFI, reserved,
  // Windows.
  auto efi = partitions_.GetItems(0, 0), windows = partitions_.GetItems(0, 2);
  EXPECT_TRUE(efi->bootFlag);
  EXPECT_TRUE(efi->letter.empty());
  EXPECT_EQ(efi->fileSystem, "FAT32");
  // Tool numbers start at 1, while the index of the same partition is 0.
  EXPECT_EQ(efi->toolNumber, 1);
  EXPECT_FALSE(partitions_.GetItems(0, 1)->canCarryVolume);
  // A letter is stored as two characters, such as "C:", without the backslash of the drive root.
  EXPECT_EQ(windows->letter, path::DriveRoot(GetWindowsDir()).substr(0, 2));
  EXPECT_EQ(windows->fileSystem, "NTFS");
  // Windows is the third partition but the second volume, as the reserved one before it carries
  // none.
  EXPECT_EQ(windows->volumeNumber, 2);
  EXPECT_GT(windows->freeBytes, 0u);
  EXPECT_TRUE(manager_.SystemDriveHasFree(1));
  // Compares the pointers: the manager must hand out the very object held in the partition list.
  EXPECT_EQ(manager_.FindBootPartition(), efi);

  // Each stick's partition has its letter, label, file system and free space.
  for (int n = 1; n <= 3; ++n) {
    ASSERT_EQ(partitions_.GetCount(n), 1) << n;
    auto data = partitions_.GetItems(n, 0);
    // The letters belong to the sticks and start at index 0, so disk 1 has letters[0].
    EXPECT_EQ(data->letter, machine_.letters[n - 1]);
    EXPECT_EQ(data->fileSystem, "FAT32");
    EXPECT_EQ(data->startOffset, kMiB);
    EXPECT_GT(data->totalBytes, 0u);
    EXPECT_GT(data->freeBytes, 0u);
    EXPECT_LE(data->freeBytes, data->totalBytes);
  }
  EXPECT_EQ(partitions_.GetItems(1, 0)->label, "KINGSTON");
  EXPECT_EQ(manager_.UsbListText(*manager_.GetItems(1)),
            "(hd1) " + machine_.letters[0] + " Kingston DataTraveler 3.0 (7.5 GB)");

  // The letter is the partition's folder.
  WriteFileBytes(machine_.letters[0] + "\\probe.txt", "seen");
  EXPECT_EQ(ReadFileBytes(path::Join(StickFolder("disk1-stick8g.img"), "probe.txt")), "seen");

  // The size verdicts of the standard sticks.
  manager_.SetPayloadSizes(3000, 100);
  // The result is a verdict code and not a yes or no. With the sizes just set, the 8 GB stick
  // gives 0, the 2 GB stick 3 and the 3.8 GB stick 1.
  EXPECT_EQ(manager_.CheckSpace(1, disk::kCheckMake), 0);
  EXPECT_EQ(manager_.CheckSpace(2, disk::kCheckMake), 3);
  EXPECT_EQ(manager_.CheckSpace(3, disk::kCheckMake), 1);
}

TEST_F(DiskSimulationWin32, LettersAreAssignedAndReleased) {
  ASSERT_TRUE(manager_.RefreshAndScan());
  auto efi = partitions_.GetItems(0, 0);
  ASSERT_TRUE(efi);
  const DWORD before = GetLogicalDrives();
  std::string letter;
  // The EFI partition has no letter after a scan, so this call has to find a free one and returns
  // it in the last argument.
  ASSERT_TRUE(partitions_.MountPartition(*efi, true, letter));
  EXPECT_TRUE(efi->temporaryLetter);
  EXPECT_NE(GetLogicalDrives(), before);
  WriteFileBytes(letter + "\\EFI.txt", "boot");
  const std::string folder = path::Join(machine_.folder, "disk0-fixed.img.parts\\1048576");
  EXPECT_EQ(ReadFileBytes(path::Join(folder, "EFI.txt")), "boot");
  // The letter comes without a backslash, and Windows names a volume by its root, so one is added.
  auto info = platform::Disks().VolumeInfo(letter + "\\");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->fileSystem, "FAT32");

  std::string rest;
  // The same call with false releases the letter. The set of drives must then equal the one noted
  // before mounting.
  ASSERT_TRUE(partitions_.MountPartition(*efi, false, rest));
  EXPECT_EQ(rest, "1:1");
  EXPECT_EQ(GetLogicalDrives(), before);
  EXPECT_EQ(ReadFileBytes(path::Join(folder, "EFI.txt")), "boot");  // the files stay in the folder

  // The Windows drive is never taken away.
  auto windows = partitions_.GetItems(0, 2);
  // The refusal is checked twice: by the result here and by the unchanged drive letters below.
  EXPECT_FALSE(partitions_.RemoveLetter(*windows));
  EXPECT_EQ(GetLogicalDrives(), before);
}

TEST_F(DiskSimulationWin32, CorruptTableListsTheDiskWithoutPartitionsAndWritesNothing) {
  const std::string image = path::Join(machine_.folder, "disk1-stick8g.img");
  // Make the stick's partition reach past the end of the disk.
  HANDLE h = CreateFileW(win32::Widen(image).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char sector[512];
  DWORD done = 0;
  ASSERT_TRUE(ReadFile(h, sector, 512, &done, nullptr));
  // The first partition entry starts at byte 446 and its sector count 12 bytes further on. The new
  // count is that of the whole disk, but the partition starts at sector 2048, so it ends 2048
  // sectors too far.
  const uint32_t tooMany = static_cast<uint32_t>(disk::kStick8GB / 512);
  std::memcpy(sector + 446 + 12, &tooMany, 4);
  // Reading has moved the file position to 512; without going back, the changed sector would land
  // in sector 1.
  SetFilePointer(h, 0, nullptr, FILE_BEGIN);
  ASSERT_TRUE(WriteFile(h, sector, 512, &done, nullptr));
  FILETIME written;
  // Noted after the test's own write, so any later time must come from the scan.
  GetFileTime(h, nullptr, nullptr, &written);
  CloseHandle(h);
  std::string head;
  ASSERT_TRUE(disk::ReadImage(image, 0, 1 << 20, head));

  ASSERT_TRUE(manager_.RefreshAndScan());
  ASSERT_TRUE(manager_.HasDisk(1));
  // The disk stays in the list with no partitions, and the bad table does not keep the scan from
  // reading the next disk.
  EXPECT_EQ(partitions_.GetCount(1), 0);
  EXPECT_EQ(partitions_.GetCount(2), 1);
  std::string after;
  ASSERT_TRUE(disk::ReadImage(image, 0, 1 << 20, after));
  // Compared inside EXPECT_TRUE so that a failure does not print two blocks of 1 MiB.
  EXPECT_TRUE(after == head);
  h = CreateFileW(win32::Widen(image).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  FILETIME now;
  GetFileTime(h, nullptr, nullptr, &now);
  CloseHandle(h);
  // The write time also covers the part of the image beyond the first MiB and writes that put back
  // the same bytes.
  EXPECT_EQ(CompareFileTime(&written, &now), 0);
}

TEST_F(DiskSimulationWin32, DeviceQueriesOfTheSimulatedDisk) {
  uint32_t error = 0;
  auto device = platform::Disks().Open("\\\\.\\PhysicalDrive1", platform::DeviceAccess::Query, error);
  ASSERT_TRUE(device);
  // An MBR with one partition answers four slots: more than the first buffer holds.
  EXPECT_FALSE(device->DriveLayout(336, error));
  // The header takes 48 bytes and each entry 144, so 336 bytes hold two entries. The four slots
  // need 48 + 4 * 144 = 624, the size passed next.
  EXPECT_EQ(error, platform::kErrorInsufficientBuffer);
  auto layout = device->DriveLayout(48 + 4 * 144, error);
  ASSERT_TRUE(layout) << error;
  auto decoded = disk::DriveLayout::Decode(*layout);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->entries.size(), 4u);
  // 0x0C is the MBR type for FAT32 with LBA addressing.
  EXPECT_EQ(decoded->entries[0].MbrType(), 0x0C);
  // The 2048 sectors before the partition are taken off, then the division and multiplication by
  // 2048 drop what does not fill a whole MiB.
  EXPECT_EQ(decoded->entries[0].Length(), (disk::kStick8GB / 512 - 2048) / 2048 * 2048 * 512);  // 1 MiB aligned
  auto descriptor = disk::DeviceDescriptor::Decode(*device->DeviceDescriptor(10000, error));
  ASSERT_TRUE(descriptor);
  EXPECT_EQ(descriptor->busType, disk::kBusUsb);
  EXPECT_TRUE(descriptor->removableMedia);
}

}  // namespace
}  // namespace vbx::testing
