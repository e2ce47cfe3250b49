// Disk image files attached through the system's virtual-disk service.
#pragma once

#include <cstdint>
#include <string>

namespace vbx {

// Access mask of the open: attach read-only, detach, get information.
inline constexpr uint32_t kVirtualDiskAccessMask = 0xD0000;
inline constexpr uint32_t kAttachReadOnlyPermanent = 5;
inline constexpr uint32_t kAttachPermanent = 4;
inline constexpr uint32_t kErrorNotSupported = 50;
inline constexpr uint32_t kErrorInvalidParameter = 87;

class TVirtDiskClass {
 public:
  TVirtDiskClass() = default;
  ~TVirtDiskClass();
  TVirtDiskClass(const TVirtDiskClass&) = delete;
  TVirtDiskClass& operator=(const TVirtDiskClass&) = delete;

  // Only read-only opening is supported (error 50 otherwise).
  bool OpenDisk(const std::string& path, bool readOnly);
  bool AttachDisk(const std::string& path, bool readOnly);
  // False when nothing is attached or the service refuses.
  bool DetachDisk();
  bool CloseDisk();
  // The drive root of the attached disk without its trailing backslash ("E:"); empty on any failure.
  std::string MountedDrive();

  bool Attached() const { return attached_; }
  const std::string& OpenedPath() const { return path_; }
  uint32_t LastErrorCode() const { return lastError_; }

 private:
  bool HandleOpen() const;
  uintptr_t handle_ = 0;
  bool attached_ = false;
  std::string path_;
  uint32_t lastError_ = 0;
};

}  // namespace vbx
