/*
 * Opens a disk image through the virtual-disk service, attaches it and finds the drive letter it
 * received. AttachDisk opens the file itself; MountedDrive and DetachDisk work only after a
 * successful attach, and a successful detach also closes the handle. One object holds at most one
 * handle.
 */
#include "images/VirtDiskClass.h"

#include "core/Path.h"
#include "platform/VirtualDisk.h"

namespace vbx {

using platform::VirtualDisks;

// Only closes the handle: the attach flags ask for a permanent attachment, so ending it takes a
// DetachDisk call first.
TVirtDiskClass::~TVirtDiskClass() { CloseDisk(); }

bool TVirtDiskClass::HandleOpen() const {
  return handle_ != 0 && handle_ != platform::kInvalidVirtualDiskHandle;
}

bool TVirtDiskClass::OpenDisk(const std::string& path, bool readOnly) {
  if (HandleOpen()) {
    // Asking again for the path already held reuses its handle, so after a failed attach the next
    // AttachDisk can retry without a second open.
    if (path::SameText(path, path_)) return true;
    if (!DetachDisk() && !CloseDisk()) return false;
  }
  if (!readOnly) {
    lastError_ = kErrorNotSupported;
    return false;
  }
  uintptr_t handle = 0;
  lastError_ = VirtualDisks().Open(path, kVirtualDiskAccessMask, handle);
  if (lastError_ != 0 || handle == 0 || handle == platform::kInvalidVirtualDiskHandle) return false;
  handle_ = handle;
  path_ = path;
  return true;
}

bool TVirtDiskClass::AttachDisk(const std::string& path, bool readOnly) {
  if (!OpenDisk(path, readOnly)) return false;
  lastError_ = VirtualDisks().Attach(handle_, readOnly ? kAttachReadOnlyPermanent : kAttachPermanent);
  attached_ = lastError_ == 0;
  return attached_;
}

bool TVirtDiskClass::DetachDisk() {
  if (!attached_) return false;
  lastError_ = VirtualDisks().Detach(handle_);
  if (lastError_ != 0) return false;
  attached_ = false;
  CloseDisk();
  return true;
}

bool TVirtDiskClass::CloseDisk() {
  path_.clear();
  if (!HandleOpen()) {
    handle_ = 0;
    return true;
  }
  const bool ok = VirtualDisks().Close(handle_);
  handle_ = 0;
  return ok;
}

std::string TVirtDiskClass::MountedDrive() {
  if (!attached_) return {};
  std::string device;
  if (VirtualDisks().PhysicalPath(handle_, device) != 0 || device.empty()) return {};
  return path::ExcludeTrailingDelimiter(VirtualDisks().DriveRootOfDevice(device));
}

}  // namespace vbx
