// The Win32 parts that make up the platform (internal to src/platform/win32).
#pragma once

#include "platform/Archives.h"
#include "platform/Disks.h"
#include "platform/Platform.h"

namespace vbx::win32 {

platform::IProcesses& ProcessesPart();
platform::IEnvironment& EnvironmentPart();
platform::IRegistry& RegistryPart();
platform::IFileSystem& FilesPart();
platform::IDrives& DrivesPart();
platform::IShell& ShellPart();
platform::IDisks& DisksPart();
platform::IArchives& ArchivesPart();

}  // namespace vbx::win32
