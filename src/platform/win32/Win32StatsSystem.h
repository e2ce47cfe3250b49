// The statistics' system access on Windows.
#pragma once

#include "platform/StatsSystem.h"

namespace vbx::win32 {

// The process-wide instance the platform installs.
platform::IStatsSystem& StatsSystemPart();

}  // namespace vbx::win32
