// The virtual-disk service bound by name at run time (VirtDisk.dll exists from
// Windows 7 on; the program also runs where it does not).
#include "platform/win32/Win32VirtualDisk.h"

#include <windows.h>

#include <mutex>

#include "platform/win32/Win32Text.h"

namespace vbx::win32 {
namespace {

struct StorageType {
  ULONG deviceId;
  GUID vendorId;
};
struct OpenParametersV1 {
  ULONG version;
  ULONG rwDepth;
};
struct AttachParametersV1 {
  ULONG version;
  ULONG reserved;
};

using OpenFn = DWORD(WINAPI*)(StorageType*, PCWSTR, DWORD, DWORD, OpenParametersV1*, PHANDLE);
using AttachFn = DWORD(WINAPI*)(HANDLE, PSECURITY_DESCRIPTOR, DWORD, ULONG, AttachParametersV1*, LPOVERLAPPED);
using DetachFn = DWORD(WINAPI*)(HANDLE, DWORD, ULONG);
using PhysicalPathFn = DWORD(WINAPI*)(HANDLE, PULONG, PWSTR);

HMODULE LoadQuietly() {
  const UINT mode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE module = LoadLibraryW(L"VirtDisk.dll");
  SetErrorMode(mode);
  return module;
}

class Service : public platform::IVirtualDisk {
 public:
  bool LibraryLoads() override {
    HMODULE module = LoadQuietly();
    if (!module) return false;
    FreeLibrary(module);
    return true;
  }

  uint32_t Open(const std::string& path, uint32_t accessMask, uintptr_t& handle) override {
    handle = 0;
    if (!Bind()) return platform::kVirtualDiskModNotFound;
    StorageType type{};  // device 0 and the all-zero vendor: detected from the file
    OpenParametersV1 parameters{1, 0};
    HANDLE h = nullptr;
    const DWORD result = open_(&type, Widen(path).c_str(), accessMask, 0, &parameters, &h);
    handle = reinterpret_cast<uintptr_t>(h);
    return result;
  }
  uint32_t Attach(uintptr_t handle, uint32_t flags) override {
    if (!Bind()) return platform::kVirtualDiskModNotFound;
    AttachParametersV1 parameters{1, 0};
    return attach_(reinterpret_cast<HANDLE>(handle), nullptr, flags, 0, &parameters, nullptr);
  }
  uint32_t Detach(uintptr_t handle) override {
    if (!Bind()) return platform::kVirtualDiskModNotFound;
    return detach_(reinterpret_cast<HANDLE>(handle), 0, 0);
  }
  bool Close(uintptr_t handle) override { return CloseHandle(reinterpret_cast<HANDLE>(handle)) != FALSE; }
  uint32_t PhysicalPath(uintptr_t handle, std::string& devicePath) override {
    if (!Bind()) return platform::kVirtualDiskModNotFound;
    wchar_t buffer[MAX_PATH] = {};
    ULONG size = sizeof buffer;
    const DWORD result = physical_(reinterpret_cast<HANDLE>(handle), &size, buffer);
    if (result == 0) devicePath = Narrow(buffer);
    return result;
  }
  std::string DriveRootOfDevice(const std::string& devicePath) override {
    wchar_t volume[MAX_PATH] = {};
    if (!GetVolumeNameForVolumeMountPointW(Widen(devicePath + "\\").c_str(), volume, MAX_PATH)) return {};
    wchar_t names[1024] = {};
    DWORD length = 0;
    if (!GetVolumePathNamesForVolumeNameW(volume, names, 1024, &length) || !names[0]) return {};
    return Narrow(names);  // the first name of the list
  }

 private:
  // Loads the library for the calls that need it, once.
  bool Bind() {
    std::lock_guard<std::mutex> lock(lock_);
    if (module_) return open_ && attach_ && detach_ && physical_;
    module_ = LoadQuietly();
    if (!module_) return false;
    open_ = reinterpret_cast<OpenFn>(reinterpret_cast<void (*)()>(GetProcAddress(module_, "OpenVirtualDisk")));
    attach_ = reinterpret_cast<AttachFn>(reinterpret_cast<void (*)()>(GetProcAddress(module_, "AttachVirtualDisk")));
    detach_ = reinterpret_cast<DetachFn>(reinterpret_cast<void (*)()>(GetProcAddress(module_, "DetachVirtualDisk")));
    physical_ = reinterpret_cast<PhysicalPathFn>(reinterpret_cast<void (*)()>(GetProcAddress(module_, "GetVirtualDiskPhysicalPath")));
    return open_ && attach_ && detach_ && physical_;
  }

  std::mutex lock_;
  HMODULE module_ = nullptr;
  OpenFn open_ = nullptr;
  AttachFn attach_ = nullptr;
  DetachFn detach_ = nullptr;
  PhysicalPathFn physical_ = nullptr;
};

}  // namespace

platform::IVirtualDisk& Win32VirtualDisk() {
  static Service service;
  return service;
}

}  // namespace vbx::win32
