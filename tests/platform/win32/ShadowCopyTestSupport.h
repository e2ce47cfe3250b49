// The prefix's service control manager has no shadow-copy service of its own:
// tests that need WIM backups of the running system make a dummy one (never
// started) with the given start type.
#pragma once

#include <windows.h>

namespace vbx::testing {

inline bool EnsureShadowCopyServiceFor(DWORD startType) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) return false;
  SC_HANDLE service = OpenServiceW(manager, L"VSS", SERVICE_ALL_ACCESS);
  if (!service)
    service = CreateServiceW(manager, L"VSS", L"Volume Shadow Copy", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                             startType, SERVICE_ERROR_NORMAL, L"C:\\windows\\system32\\vssvc.exe", nullptr, nullptr,
                             nullptr, nullptr, nullptr);
  bool ok = service != nullptr;
  if (service) {
    ok = ChangeServiceConfigW(service, SERVICE_NO_CHANGE, startType, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr) != 0;
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return ok;
}

}  // namespace vbx::testing
