// The driver of BOOTICE: makes a partition the first entry of the MBR table,
// sets the active partition and assigns a drive letter. Success is the tool's
// exit code 0. Operations return false with LastError set; they never throw.
#pragma once

#include <cstdint>
#include <string>

namespace vbx {
class TAppConfig;
}

namespace vbx::disk {

class TBooticeClass {
 public:
  // The tool is config.ToolDir + "BOOTICEx86.exe", run in its own folder.
  explicit TBooticeClass(TAppConfig& config);

  std::string ToolPath;
  std::string LastError;

  // Disk numbers are 0-based; partition arguments are passed as given.
  bool SetFirstPartition(int disk, int partition);
  bool ActivatePartition(int disk);
  bool AssignDriveLetter(int disk, int partition);

 private:
  bool EnsureTool();
  bool Run(const std::string& arguments, const std::string& error);
  TAppConfig& config_;
};

// "<error>: error code <n>" for a system error, or the bare error text for 0.
std::string WithSystemError(const std::string& error, uint32_t code);

}  // namespace vbx::disk
