/*
 * Runs an external partition tool as a hidden process to change one disk's partition table. The
 * public operations only build a command line; Run verifies the tool file, waits for the process
 * without a time limit and turns a failure into LastError. A later success does not clear
 * LastError, so it has meaning only right after a false result.
 */
#include "disk/BooticeClass.h"

#include "payload/PayloadDigest.h"
#include "core/AppConfig.h"
#include "core/Path.h"
#include "core/Runner.h"

namespace vbx::disk {

std::string WithSystemError(const std::string& error, uint32_t code) {
  return code == 0 ? error : error + ": error code " + std::to_string(code);
}

TBooticeClass::TBooticeClass(TAppConfig& config)
    : ToolPath(config.ToolDir + "BOOTICEx86.exe"), config_(config) {}

bool TBooticeClass::EnsureTool() {
  if (platform::Files().FileExists(ToolPath) && VerifyFile(config_, ToolPath)) return true;
  LastError = "File verify error";
  return false;
}

bool TBooticeClass::Run(const std::string& arguments, const std::string& error) {
  if (!EnsureTool()) return false;
  auto& processes = platform::Processes();
  // Cleared first so that a code left by an earlier call is not appended to this run's error text.
  processes.SetLastError(0);
  if (RunAndCheck("\"" + ToolPath + "\" " + arguments, platform::kSwHide,
                  path::ExtractFilePath(ToolPath), kInfinite))
    return true;
  LastError = WithSystemError(error, processes.LastError());
  return false;
}

bool TBooticeClass::SetFirstPartition(int disk, int partition) {
  return Run("/device=" + std::to_string(disk) + " /partitions /firstpart=" + std::to_string(partition) +
                 " /quiet",
             "Set first partition error");
}

bool TBooticeClass::ActivatePartition(int disk) {
  return Run("/device=" + std::to_string(disk) + " /partitions /activate /quiet", "Activate partition error");
}

bool TBooticeClass::AssignDriveLetter(int disk, int partition) {
  return Run("/device=" + std::to_string(disk) + ":" + std::to_string(partition) +
                 " /partitions /assign_letter /quiet",
             "Partition assign letter error");
}

}  // namespace vbx::disk
