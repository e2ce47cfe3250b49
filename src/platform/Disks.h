// Physical disks and volumes: the device queries the disk inventory needs.
// Device answers come back as the raw bytes of the system's structures; the
// disk layer (src/disk) interprets them, so the same code reads real devices,
// simulated disks and test fixtures.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Platform.h"

namespace vbx::platform {

// System error codes the disk algorithms tell apart.
inline constexpr uint32_t kErrorInvalidFunction = 1;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorNotReady = 21;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;

// DefineDosDevice flags (the Win32 values).
inline constexpr uint32_t kDddRawTargetPath = 0x1;
inline constexpr uint32_t kDddRemoveDefinition = 0x2;
inline constexpr uint32_t kDddNoBroadcastSystem = 0x8;

// How a device is opened.
enum class DeviceAccess {
  Query,          // no access rights, sharing read and write (device queries only)
  Read,           // read access, sharing read and write
  ReadExclusive,  // read access, no sharing: fails while anyone else has it open
};

// An open physical disk, volume or drive device. Each query answers the raw
// structure bytes, or nullopt with the system error code in `error`.
class IDevice {
 public:
  virtual ~IDevice() = default;
  // IOCTL_STORAGE_QUERY_PROPERTY, standard query of the device property: the
  // STORAGE_DEVICE_DESCRIPTOR, at most `capacity` bytes.
  virtual std::optional<std::string> DeviceDescriptor(size_t capacity, uint32_t& error) = 0;
  // IOCTL_DISK_GET_DRIVE_GEOMETRY_EX into a buffer of `capacity` bytes.
  virtual std::optional<std::string> Geometry(size_t capacity, uint32_t& error) = 0;
  // IOCTL_DISK_GET_DRIVE_LAYOUT_EX into a buffer of `capacity` bytes: the
  // DRIVE_LAYOUT_INFORMATION_EX (error 122 when the buffer is too small).
  virtual std::optional<std::string> DriveLayout(size_t capacity, uint32_t& error) = 0;
  // IOCTL_DISK_GET_PARTITION_INFO_EX: one PARTITION_INFORMATION_EX (144 bytes).
  virtual std::optional<std::string> PartitionInfoEx(uint32_t& error) = 0;
  // IOCTL_DISK_GET_PARTITION_INFO: the older PARTITION_INFORMATION (32 bytes).
  virtual std::optional<std::string> PartitionInfo(uint32_t& error) = 0;
  // IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS: the VOLUME_DISK_EXTENTS.
  virtual std::optional<std::string> VolumeExtents(uint32_t& error) = 0;
  // ReadFile of `count` bytes from the byte offset (a device opened for
  // reading; whole sectors): the bytes read, fewer at the end of the device.
  virtual std::optional<std::string> ReadBytes(uint64_t offset, size_t count, uint32_t& error) = 0;
};

struct VolumeInformation {
  std::string label;
  uint32_t serial = 0;
  std::string fileSystem;
};

// Told when a USB device interface arrives or is removed, and when a volume
// arrives or goes (its letter, "E:").
struct DeviceEvents {
  std::function<void()> arrived;
  std::function<void()> removed;
  std::function<void(const std::string& letter)> volumeArrived;
  std::function<void(const std::string& letter)> volumeRemoved;
};

// Lives as long as the notices are wanted.
class IDeviceWatch {
 public:
  virtual ~IDeviceWatch() = default;
};

class IDisks {
 public:
  virtual ~IDisks() = default;

  // CreateFile of a device path ("\\.\PhysicalDrive0", "\\.\HarddiskVolume3",
  // "\\.\E:", a volume name without its trailing delimiter). Null on failure,
  // with the system error code in `error`.
  virtual std::unique_ptr<IDevice> Open(const std::string& devicePath, DeviceAccess access,
                                        uint32_t& error) = 0;

  // Volume names ("\\?\Volume{...}\") from FindFirstVolume/FindNextVolume;
  // empty when the calls are not available.
  virtual std::vector<std::string> VolumeNames() = 0;
  // The first mount path of a volume ("E:\"), empty when it has none.
  virtual std::string FirstMountPath(const std::string& volumeName) = 0;

  // GetVolumeInformation of a root ("E:\"), critical-error dialogs suppressed.
  virtual std::optional<VolumeInformation> VolumeInfo(const std::string& root) = 0;

  // DefineDosDevice of a letter ("E:") with the flags above; target may be
  // empty when removing.
  virtual bool DefineDosDevice(uint32_t flags, const std::string& letter,
                               const std::string& target) = 0;
  // DeleteVolumeMountPoint of a mount point ("E:\").
  virtual bool DeleteVolumeMountPoint(const std::string& mountPoint) = 0;
  // Tells the shell that a drive ("E:\") went away (SHChangeNotify).
  virtual void AnnounceDriveRemoved(const std::string& root) = 0;

  // A drive letter that stands for a folder: a wine drive (through wine's mount
  // manager) or a substituted drive on Windows. Used by the simulated disks.
  virtual bool MapFolderLetter(const std::string& letter, const std::string& folder) = 0;
  virtual bool UnmapFolderLetter(const std::string& letter) = 0;
  // True when both paths name the same existing folder (file identity).
  virtual bool SameFolder(const std::string& a, const std::string& b) = 0;

  // Starts watching USB device interfaces and volumes; null when not possible.
  virtual std::unique_ptr<IDeviceWatch> WatchDevices(DeviceEvents events) = 0;
};

}  // namespace vbx::platform
