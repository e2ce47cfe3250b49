// Physical disks and volumes through the Win32 device calls.
#include <windows.h>

#include "platform/win32/Win32Parts.h"

namespace vbx::win32 {
namespace {

class Win32Disks : public platform::IDisks {};

}  // namespace

platform::IDisks& DisksPart() {
  static Win32Disks instance;
  return instance;
}

}  // namespace vbx::win32
