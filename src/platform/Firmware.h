// The firmware's own data the program reads: the SMBIOS structure table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vbx::platform {

// The SMBIOS structure table as the firmware gives it, with its version.
struct SmbiosData {
  uint8_t majorVersion = 0;
  uint8_t minorVersion = 0;
  std::vector<uint8_t> table;  // the structures, one after the other
};

class IFirmware {
 public:
  virtual ~IFirmware() = default;
  // The SMBIOS table; false with the reason in `error` when there is none.
  virtual bool ReadSmbios(SmbiosData& data, std::string& error) = 0;
};

// While this variable names a file, the SMBIOS table is read from it (the
// plain structure table, as Linux keeps it in /sys/firmware/dmi/tables/DMI)
// instead of from the firmware. Tests and the demo machine set it; a real
// user never does.
inline constexpr const char* kSimulatedSmbiosVariable = "VBX_SIMULATED_SMBIOS";

// The firmware in use: the installed one, behind the simulation setting above.
// Without an installed one there is no SMBIOS table.
IFirmware& Firmware();
// Installs the system's firmware access (null: none). Set once before any thread starts.
void InstallFirmware(IFirmware* firmware);

// The table out of the block Windows returns for the 'RSMB' firmware table
// (one byte calling method, major and minor version, DMI revision, the 32-bit
// table length, the table). False when the block is shorter than its header
// or than the length it gives.
bool SplitRawSmbiosBlock(const uint8_t* block, size_t size, SmbiosData& data);

}  // namespace vbx::platform
