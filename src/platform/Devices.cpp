/*
 * Turns a device property into display text, choosing the form by its kind.
 */
#include "platform/Devices.h"

#include <cstdio>

namespace vbx::platform {

std::string DevicePropertyText(const DeviceProperty& property) {
  // Large enough for each format below: the longest, an unsupported type of ten digits, takes 33
  // characters and the terminator.
  char buffer[64];
  switch (property.kind) {
    case DeviceProperty::Kind::Text:
    case DeviceProperty::Kind::MultiText: {
      std::string text;
      for (size_t i = 0; i < property.items.size(); ++i) {
        if (i) text += "\r\n";
        text += property.items[i];
      }
      return text;
    }
    case DeviceProperty::Kind::Number:
      // 26 becomes "26 (0x0000001A)".
      std::snprintf(buffer, sizeof buffer, "%u (0x%8.8X)", property.value, property.value);
      return buffer;
    case DeviceProperty::Kind::Unsupported:
      std::snprintf(buffer, sizeof buffer, "<unsupported property %u>", property.value);
      return buffer;
    // Leaves the switch for the error text below, which also serves as the function's final
    // return.
    case DeviceProperty::Kind::Failed:
      break;
  }
  std::snprintf(buffer, sizeof buffer, "<Win32 error: %u>", property.value);
  return buffer;
}

}  // namespace vbx::platform
