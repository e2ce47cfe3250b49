// VirtDisk.dll, loaded at run time.
#pragma once

#include "platform/VirtualDisk.h"

namespace vbx::win32 {

platform::IVirtualDisk& Win32VirtualDisk();

}  // namespace vbx::win32
