// The system's service control manager, as far as the program uses it: the
// start type of a service, read and changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vbx::platform {

// Start types as the service control manager numbers them.
inline constexpr uint32_t kServiceBootStart = 0;
inline constexpr uint32_t kServiceSystemStart = 1;
inline constexpr uint32_t kServiceAutoStart = 2;
inline constexpr uint32_t kServiceDemandStart = 3;
inline constexpr uint32_t kServiceDisabled = 4;

class IServices {
 public:
  virtual ~IServices() = default;
  // The start type of the service, opened with full access; nullopt when the
  // service control manager or the service cannot be opened or read.
  virtual std::optional<uint32_t> StartType(const std::string& service) = 0;
  // Changes the start type; false when the service cannot be opened or changed.
  virtual bool SetStartType(const std::string& service, uint32_t startType) = 0;
};

// The services in use; without an installed one no service can be opened.
IServices& Services();
// Installs the system's services access (null: none). Set once before any thread starts.
void InstallServices(IServices* services);

}  // namespace vbx::platform
