// The firmware's SMBIOS table on Windows: the firmware-table call where the
// system has it (Windows Vista SP1 / Server 2003 SP1 and later), WMI's raw
// SMBIOS class otherwise.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Firmware.h"

namespace vbx::win32 {

// The process-wide firmware access the platform installs.
platform::IFirmware& FirmwarePart();

// The two ways, each on its own (for the tests of each).
bool ReadSmbiosFromFirmwareTable(platform::SmbiosData& data, std::string& error);
bool ReadSmbiosFromWmi(platform::SmbiosData& data, std::string& error);
// The bytes of WMI's SMBiosData value: a one-dimensional byte array; false
// for any other value (empty, null, another type).
bool BytesOfVariant(const VARIANT& value, std::vector<uint8_t>& bytes);

}  // namespace vbx::win32
