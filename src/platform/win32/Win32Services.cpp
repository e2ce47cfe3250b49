// Start types of services through the service control manager (advapi32).
#include "platform/win32/Win32Services.h"

#include <windows.h>

#include <vector>

#include "platform/win32/Win32Text.h"

namespace vbx::win32 {
namespace {

// A manager and service handle pair, closed in reverse order.
class OpenedService {
 public:
  // OpenServiceW runs only when the manager opened, so a failure at either step leaves service_
  // null, and Get() returning null is the one test callers need.
  explicit OpenedService(const std::string& name) {
    manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager_) service_ = OpenServiceW(manager_, Widen(name).c_str(), SERVICE_ALL_ACCESS);
  }
  ~OpenedService() {
    if (service_) CloseServiceHandle(service_);
    if (manager_) CloseServiceHandle(manager_);
  }
  // Copying is off because two owners would close the same handles twice.
  OpenedService(const OpenedService&) = delete;
  OpenedService& operator=(const OpenedService&) = delete;
  SC_HANDLE Get() const { return service_; }

 private:
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

class Win32Services : public platform::IServices {
 public:
  std::optional<uint32_t> StartType(const std::string& name) override {
    OpenedService service(name);
    if (!service.Get()) return std::nullopt;
    DWORD needed = 0;
    // The call with no buffer is meant to fail; it reports in needed how many bytes the
    // configuration takes.
    QueryServiceConfigW(service.Get(), nullptr, 0, &needed);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0) return std::nullopt;
    // The size covers more than the structure, as the strings it points to are stored behind it in
    // the same buffer.
    std::vector<BYTE> buffer(needed);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!QueryServiceConfigW(service.Get(), config, needed, &needed)) return std::nullopt;
    return config->dwStartType;
  }

  bool SetStartType(const std::string& name, uint32_t startType) override {
    OpenedService service(name);
    if (!service.Get()) return false;
    // SERVICE_NO_CHANGE and the null pointers leave the other settings as they are, so only the
    // start type is written.
    return ChangeServiceConfigW(service.Get(), SERVICE_NO_CHANGE, startType, SERVICE_NO_CHANGE,
                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr) != 0;
  }
};

}  // namespace

platform::IServices& ServicesPart() {
  // Built on the first call and kept until the process ends.
  static Win32Services instance;
  return instance;
}

}  // namespace vbx::win32
