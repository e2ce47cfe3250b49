// The Win32 implementation of the platform seam.
#pragma once

#include "platform/Platform.h"

namespace vbx::win32 {

// The process-wide Win32 platform (its parts live for the whole run).
platform::Platform Win32Platform();
// Installs it as the platform in use.
void InstallWin32Platform();

}  // namespace vbx::win32
