// The present devices of this computer and the properties the network driver
// service reads of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vbx::platform {

// One property as the system gave it, before it is shown as text.
struct DeviceProperty {
  enum class Kind { Text, MultiText, Number, Unsupported, Failed };
  Kind kind = Kind::Failed;
  std::vector<std::string> items;  // Text: one item; MultiText: every item
  uint32_t value = 0;              // Number: the value; Unsupported: the type; Failed: the error code
};

// A property as text: a multi-string's items joined by CR LF, a 32-bit value
// as "%u (0x%8.8X)", "<unsupported property %u>" for another type and
// "<Win32 error: %u>" for a failed read.
std::string DevicePropertyText(const DeviceProperty& property);

// The properties of one present device, as text.
struct DeviceProperties {
  std::string description;    // the device description
  std::string friendlyName;
  std::string hardwareIds;    // one identifier per line (CR LF)
  std::string compatibleIds;  // one identifier per line (CR LF)
};

class IDeviceSource {
 public:
  virtual ~IDeviceSource() = default;
  // The present devices of every class, or of the class the driver-information
  // file names when one is given. False with `error` when the list could not be
  // made.
  virtual bool PresentDevices(const std::string& infFile, std::vector<DeviceProperties>& devices,
                              std::string& error) = 0;
};

}  // namespace vbx::platform
