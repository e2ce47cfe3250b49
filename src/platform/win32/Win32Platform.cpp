/*
 * Connects the Win32 parts to the platform layer: one function gathers the addresses of the core
 * parts, the other installs that set and then the separately held services.
 */
#include "platform/win32/Win32Platform.h"

#include "platform/win32/Win32Firmware.h"
#include "platform/win32/Win32Parts.h"
#include "platform/win32/Win32Services.h"
#include "platform/win32/Win32StatsSystem.h"
#include "platform/win32/Win32VirtualDisk.h"
#include "platform/win32/Win32Wimgapi.h"

namespace vbx::win32 {

platform::Platform Win32Platform() {
  // Filled by position, so the order here must follow that of platform::Platform.
  return platform::Platform{&ProcessesPart(), &EnvironmentPart(), &RegistryPart(),
                            &FilesPart(),     &DrivesPart(),      &ShellPart(),
                            &DisksPart(),     &ArchivesPart()};
}

void InstallWin32Platform() {
  platform::InstallPlatform(Win32Platform());
  platform::InstallWimgapi(&Win32Wimgapi());
  platform::InstallVirtualDisk(&Win32VirtualDisk());
  platform::InstallFirmware(&FirmwarePart());
  platform::InstallServices(&ServicesPart());
  platform::InstallStatsSystem(&StatsSystemPart());
}

}  // namespace vbx::win32
