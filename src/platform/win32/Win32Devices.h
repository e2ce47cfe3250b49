// The present devices through SetupAPI.
#pragma once

#include <memory>

#include "platform/Devices.h"

namespace vbx::win32 {

std::unique_ptr<platform::IDeviceSource> NewSetupApiDevices();

}  // namespace vbx::win32
