/*
 * Routes virtual-disk calls to the installed service or, without one, to an object that fails
 * them. The pointer is atomic and not owned, so a service must stay alive while callers still hold
 * the reference.
 */
#include "platform/VirtualDisk.h"

#include <atomic>

namespace vbx::platform {
namespace {

class MissingVirtualDisk : public IVirtualDisk {
 public:
  bool LibraryLoads() override { return false; }
  uint32_t Open(const std::string&, uint32_t, uintptr_t& handle) override {
    // Clears the caller's variable, so no stale handle is left in it after the failure.
    handle = 0;
    return kVirtualDiskModNotFound;
  }
  uint32_t Attach(uintptr_t, uint32_t) override { return kVirtualDiskModNotFound; }
  uint32_t Detach(uintptr_t) override { return kVirtualDiskModNotFound; }
  bool Close(uintptr_t) override { return false; }
  uint32_t PhysicalPath(uintptr_t, std::string&) override { return kVirtualDiskModNotFound; }
  std::string DriveRootOfDevice(const std::string&) override { return {}; }
};

MissingVirtualDisk g_missing;
std::atomic<IVirtualDisk*> g_service{nullptr};

}  // namespace

IVirtualDisk& VirtualDisks() {
  IVirtualDisk* service = g_service.load();
  return service ? *service : g_missing;
}

void InstallVirtualDisk(IVirtualDisk* service) { g_service.store(service); }

}  // namespace vbx::platform
