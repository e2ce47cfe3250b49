// The Windows imaging library, loaded at run time from the tool directory.
#pragma once

#include "platform/Wimgapi.h"

namespace vbx::win32 {

// The process-wide binding (the library is loaded once and freed at program end).
platform::IWimgapi& Win32Wimgapi();

}  // namespace vbx::win32
