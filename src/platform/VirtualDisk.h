// The system's virtual-disk service (VirtDisk.dll, Windows 7 and later) as a
// seam: open a disk image file, attach it, find the drive it became, detach.
// Calls answer the system error code (0 = success). Where the service is
// missing every call answers kErrorModNotFound.
#pragma once

#include <cstdint>
#include <string>

namespace vbx::platform {

inline constexpr uint32_t kVirtualDiskModNotFound = 126;  // ERROR_MOD_NOT_FOUND
inline constexpr uintptr_t kInvalidVirtualDiskHandle = static_cast<uintptr_t>(-1);

class IVirtualDisk {
 public:
  virtual ~IVirtualDisk() = default;
  // Loads the library with open-file error boxes suppressed and releases it again.
  virtual bool LibraryLoads() = 0;
  // OpenVirtualDisk with the unknown storage type and vendor (the service
  // detects the type from the file), the access mask, flags 0 and version-1
  // parameters with read/write depth 0.
  virtual uint32_t Open(const std::string& path, uint32_t accessMask, uintptr_t& handle) = 0;
  // AttachVirtualDisk without security descriptor, provider flags or
  // overlapped I/O, version-1 parameters.
  virtual uint32_t Attach(uintptr_t handle, uint32_t flags) = 0;
  virtual uint32_t Detach(uintptr_t handle) = 0;
  virtual bool Close(uintptr_t handle) = 0;
  // GetVirtualDiskPhysicalPath (a buffer of 260 characters): "\\.\CDROM1".
  virtual uint32_t PhysicalPath(uintptr_t handle, std::string& devicePath) = 0;
  // The first path name of the volume of the device ("E:\"); empty on failure.
  virtual std::string DriveRootOfDevice(const std::string& devicePath) = 0;
};

// The service in use: the installed one, else one that is always missing.
IVirtualDisk& VirtualDisks();
void InstallVirtualDisk(IVirtualDisk* service);  // nullptr: back to the missing one

}  // namespace vbx::platform
