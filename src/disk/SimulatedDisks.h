// Simulated disks: disk images listed by a manifest, answered beside the real
// disks when the variable VBX_SIMULATED_DISKS names the manifest (a real user
// never sets it). The image is the only record of a simulated disk's partition
// table; a partition's files live in a folder, and a letter of such a partition
// is a drive letter that stands for its folder.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "disk/PartitionManager.h"
#include "disk/PartitionTable.h"
#include "platform/Disks.h"

namespace vbx::disk {

inline constexpr const char* kSimulationVariable = "VBX_SIMULATED_DISKS";

// One [DiskN] section of the manifest.
struct SimulatedDisk {
  int number = 0;
  std::string image;  // Windows path of the image file
  std::string vendor, product, serial;
  uint32_t busType = 0;
  bool removable = false;
  std::map<uint64_t, std::string> folders;  // FolderNNN overrides, by start offset
};

// The manifest's disks; empty when the file has none. Two sections that name
// the same disk number ("Disk1" and "Disk01") refuse the whole manifest: no
// disks, and `error` (when given) names the two sections.
std::vector<SimulatedDisk> ReadManifest(const std::string& file, std::string* error = nullptr);
// Bus names of the manifest ("USB", "SATA", "ATA", "SCSI", "NVMe") and their numbers.
uint32_t BusTypeFromName(const std::string& name);
std::string BusTypeName(uint32_t busType);
// The folder of the partition that starts at that byte offset: an override, or
// image + ".parts\" + the offset.
std::string PartitionFolder(const SimulatedDisk& disk, uint64_t start);

// Simulated partitions answer as the system's volume devices
// "\\.\HarddiskVolumeN" with N = 100 + 10 x disk number + volume number, so
// that their numbers stay clear of the few volumes a real system counts from 1
// (wine has none): disk 0 volume 1 is 101, disk 1 volume 2 is 112. Volume
// numbers 1-9 have such a device (1-5 on disk 15: N stops at 255). 0 when none.
int SimulatedVolumeIndex(int disk, int volumeNumber);
// The disk and volume number of such an index; false for any other number.
bool SimulatedVolumeOfIndex(int index, int& disk, int& volumeNumber);

// The [Machine] section of a manifest: the simulated computer's own boot
// configuration. SystemStore: the file the boot configuration editor's
// stand-in takes as the system store (none on a computer without BCD).
// CreatedK (K = 1, 2 ...): files the machine put outside its folder (boot.ini
// in the Windows drive's root), removed with the machine.
// Restarts: how often the program restarted the simulated computer (a restart
// of a simulated machine is counted here instead of restarting the host).
struct SimulatedMachineSection {
  std::string systemStore;
  std::vector<std::string> created;
  int restarts = 0;
  int shellRestarts = 0;  // ShellRestarts: how often the desktop shell was restarted
};
inline constexpr const char* kMachineSection = "Machine";
SimulatedMachineSection ReadMachineSection(const std::string& manifest);

// A partition of a simulated disk as the image describes it.
struct SimulatedPartition {
  int disk = 0;
  PartitionEntry entry;
  int volumeNumber = 0;
  bool canCarryVolume = false;
  std::string folder;
};
// The image's partitions in start order; nullopt when the table is refused.
std::optional<std::vector<SimulatedPartition>> ReadSimulatedPartitions(const SimulatedDisk& disk);

// The disks with the simulation laid over them: every call goes to the real
// disks unless it concerns a simulated disk or a letter of one of its partitions.
class SimulatedDisks : public platform::IDisks {
 public:
  explicit SimulatedDisks(platform::IDisks& real) : real_(real) {}

  std::unique_ptr<platform::IDevice> Open(const std::string& devicePath, platform::DeviceAccess access,
                                          uint32_t& error) override;
  std::vector<std::string> VolumeNames() override { return real_.VolumeNames(); }
  std::string FirstMountPath(const std::string& volumeName) override { return real_.FirstMountPath(volumeName); }
  std::optional<platform::VolumeInformation> VolumeInfo(const std::string& root) override;
  bool DefineDosDevice(uint32_t flags, const std::string& letter, const std::string& target) override;
  bool DeleteVolumeMountPoint(const std::string& mountPoint) override;
  void AnnounceDriveRemoved(const std::string& root) override { real_.AnnounceDriveRemoved(root); }
  bool MapFolderLetter(const std::string& letter, const std::string& folder) override {
    return real_.MapFolderLetter(letter, folder);
  }
  bool UnmapFolderLetter(const std::string& letter) override { return real_.UnmapFolderLetter(letter); }
  bool SameFolder(const std::string& a, const std::string& b) override { return real_.SameFolder(a, b); }
  std::unique_ptr<platform::IDeviceWatch> WatchDevices(platform::DeviceEvents events) override {
    return real_.WatchDevices(std::move(events));
  }

 private:
  std::vector<SimulatedDisk> Manifest();
  // The simulated partition a letter ("E:") stands for.
  std::optional<SimulatedPartition> PartitionOfLetter(const std::string& letter, SimulatedDisk* disk = nullptr);
  // The simulated partition of a volume index (SimulatedVolumeIndex).
  std::optional<SimulatedPartition> PartitionOfVolume(int index, SimulatedDisk* disk = nullptr);

  platform::IDisks& real_;
  std::mutex manifestLock_;
  bool manifestParsed_ = false;
  std::string manifestName_, manifestBytes_;
  std::vector<SimulatedDisk> manifest_;
};

// Reads bytes of an image file; false when they cannot all be read.
bool ReadImage(const std::string& image, uint64_t offset, size_t count, std::string& out);
std::optional<uint64_t> ImageSize(const std::string& image);

// An image is a device of fixed size: a write that would reach past its end
// is refused whole (nothing is written, the image never grows).
bool WriteImage(const std::string& image, uint64_t offset, const std::string& bytes);
// Writes the pieces of a partition table (BuildMbrTable, BuildGptTable) only
// when the image would then hold a table that the inventory accepts for the
// image's size: no entry past the end, no overlap. Otherwise nothing is
// written and `reason` tells why.
bool WriteImageTable(const std::string& image, const std::vector<ImageWrite>& writes, std::string& reason);

}  // namespace vbx::disk
