// An in-memory fake of the physical disks and volumes. Devices answer the raw
// bytes a test puts in; defining a letter for a known target makes the letter
// a drive of the fake drives, with the target's extents, volume information
// and free space. Install with `platform::Os().disks = &fake;`.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakes/FakePlatform.h"
#include "platform/Disks.h"

namespace vbx::fakes {

class FakeDisks : public platform::IDisks {
 public:
  explicit FakeDisks(FakeDrives* drives = nullptr) : drives_(drives) {}

  struct Device {
    std::optional<std::string> descriptor, geometry, layout, partitionEx, partition, extents;
    std::optional<std::string> content;  // the bytes a read sees
    uint32_t missingError = platform::kErrorInvalidFunction;  // error of an absent answer
    bool exclusiveFails = false;  // somebody else has it open
  };
  // A volume behind a device target ("\Device\HarddiskVolume5", "\Device\Harddisk1\Partition1").
  struct Volume {
    int disk = 0;
    uint64_t start = 0, length = 0;
    platform::VolumeInformation info;
    std::optional<platform::DiskFreeSpace> space;  // nullopt: not ready
    platform::DriveType type = platform::DriveType::Fixed;
  };

  std::map<std::string, Device> devices;        // lower-case device path
  std::map<std::string, Volume> targets;        // lower-case target text
  std::set<std::string> refusedTargets;         // lower-case targets that cannot be defined
  std::map<std::string, std::string> defined;   // "E:" -> target, letters defined here
  std::vector<std::string> volumeNames;
  std::map<std::string, std::string> mountPaths;  // volume name -> first mount path
  std::map<std::string, platform::VolumeInformation> volumeInfo;  // "E:\" -> information
  bool deleteMountPointWorks = false;
  std::vector<std::string> log;  // "define E: target", "remove E:", "unmount E:\", "announce E:\"
  std::vector<std::string> opened;  // every device path opened
  // Folder letters and folder identity (lower-case paths that name the same folder).
  std::map<std::string, std::string> folderLetters;  // "E:" -> folder
  std::set<std::pair<std::string, std::string>> sameFolders;
  platform::DeviceEvents* lastWatch = nullptr;

  Device& At(const std::string& devicePath);
  // A physical disk answering its descriptor, geometry and layout.
  void AddDisk(int number, const std::optional<std::string>& descriptor,
               const std::optional<std::string>& geometry, const std::optional<std::string>& layout);
  // "\\.\HarddiskVolumeN" with the volume's extent; its target becomes known.
  void AddVolumeDevice(int index, const Volume& volume);
  void AddTarget(const std::string& target, const Volume& volume);
  // A letter the system already has for a volume (its own, not defined here).
  void AddLetter(const std::string& letter, const Volume& volume);
  bool HasLetter(const std::string& letter) const;

  std::unique_ptr<platform::IDevice> Open(const std::string& devicePath, platform::DeviceAccess access,
                                          uint32_t& error) override;
  std::vector<std::string> VolumeNames() override { return volumeNames; }
  std::string FirstMountPath(const std::string& volumeName) override;
  std::optional<platform::VolumeInformation> VolumeInfo(const std::string& root) override;
  bool DefineDosDevice(uint32_t flags, const std::string& letter, const std::string& target) override;
  bool DeleteVolumeMountPoint(const std::string& mountPoint) override;
  void AnnounceDriveRemoved(const std::string& root) override { log.push_back("announce " + root); }
  bool MapFolderLetter(const std::string& letter, const std::string& folder) override;
  bool UnmapFolderLetter(const std::string& letter) override;
  bool SameFolder(const std::string& a, const std::string& b) override;
  std::unique_ptr<platform::IDeviceWatch> WatchDevices(platform::DeviceEvents events) override;

 private:
  void ShowLetter(const std::string& letter, const Volume& volume);
  void HideLetter(const std::string& letter);
  FakeDrives* drives_;
  std::vector<std::unique_ptr<platform::DeviceEvents>> watches_;
};

}  // namespace vbx::fakes
