// Mounts an ISO file as a drive, through the system's virtual-disk service on
// Windows 8 and later, else through OSFMount; and finds the installable
// system image inside one.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "images/OSFMountClass.h"
#include "images/VirtDiskClass.h"

namespace vbx {

class TAppConfig;

inline constexpr uint8_t kIsoBackEndVirtDisk = 2;
inline constexpr uint8_t kIsoBackEndOSFMount = 0;
// Image files smaller than this are never the system image.
inline constexpr uint64_t kIsoImageMinimumSize = 104857600;
// ERROR_CALL_NOT_IMPLEMENTED: a service that exists only as a stub.
inline constexpr uint32_t kErrorCallNotImplemented = 120;

class TISOClass {
 public:
  explicit TISOClass(TAppConfig& config);
  TISOClass(TAppConfig& config, bool windows64);
  ~TISOClass();
  TISOClass(const TISOClass&) = delete;
  TISOClass& operator=(const TISOClass&) = delete;

  static bool IsIsoImage(const std::string& path);
  bool MountIso(const std::string& path);
  bool UnmountIso();

  uint8_t BackEnd() const { return backEnd_; }
  const std::string& MountedDrive() const { return drive_; }
  const std::string& MountedImagePath() const { return imagePath_; }
  std::string LastError;

  TVirtDiskClass virtDisk;
  TOSFMountClass osfMount;

 private:
  void ChooseBackEnd();
  uint8_t backEnd_ = kIsoBackEndOSFMount;
  std::string drive_;
  std::string imagePath_;
};

// True when the file is a Ghost image: its first two bytes are FE EF and it
// is at least 512 bytes long.
bool IsGhostImage(const std::string& path);

// Mounts the ISO and picks the system image inside it: the largest file left
// after dropping image files (.GHO, .WIM, .SWM, .ESD, .ISO) below 100 MiB and
// those that are neither Ghost nor WIM images. Empty when there is none (the
// ISO is then unmounted again) or when stopped; otherwise the ISO stays mounted.
// `minimumSize` is the size limit (tests scale it down).
std::string FindImageInIso(TISOClass& iso, const std::string& isoPath, const std::atomic<bool>* cancel,
                           uint64_t minimumSize = kIsoImageMinimumSize);

}  // namespace vbx
