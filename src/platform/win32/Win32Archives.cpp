// The 7-Zip archive library, loaded from its DLL and bound through CreateObject.
#include <windows.h>

#include "platform/win32/Win32Parts.h"

namespace vbx::win32 {
namespace {

class Win32Archives : public platform::IArchives {};

}  // namespace

platform::IArchives& ArchivesPart() {
  static Win32Archives instance;
  return instance;
}

}  // namespace vbx::win32
