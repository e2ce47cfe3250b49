// The service control manager on Windows.
#pragma once

#include "platform/Services.h"

namespace vbx::win32 {

// The process-wide services access the platform installs.
platform::IServices& ServicesPart();

}  // namespace vbx::win32
