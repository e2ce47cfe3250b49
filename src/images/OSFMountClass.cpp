/*
 * Maps an image file as a drive letter by running the OSFMount command line, one mapping at a time
 * per object. Mounting and dismounting both go through PrepareTool, which verifies the files and
 * sets RunPath, and then through Run, which turns the tool's output into success or a text in
 * LastError. MountedDrive ties the two together: a successful mount sets it, and a dismount needs
 * it to be non-empty.
 */
#include "images/OSFMountClass.h"

#include "boot/OscdimgClass.h"
#include "core/AppConfig.h"
#include "core/EnvProbes.h"
#include "core/FileHelpers.h"
#include "core/Path.h"
#include "core/Runner.h"
#include "payload/PayloadDigest.h"
#include "payload/ToolTexts.h"
#include "platform/Platform.h"

namespace vbx {

// A 32-bit process under WOW64 also picks the 64-bit driver, since a kernel driver has to match
// the system and not the process.
TOSFMountClass::TOSFMountClass(TAppConfig& config) : TOSFMountClass(config, sizeof(void*) == 8 || IsWow64()) {}

TOSFMountClass::TOSFMountClass(TAppConfig& config, bool windows64) : config_(config), windows64_(windows64) {
  ToolPath = config_.ToolDir + kOSFMountTool;
  DriverPath = config_.ToolDir + (windows64 ? kOSFMountDriver64 : kOSFMountDriver32);
  RunPath = ToolPath;
}

TOSFMountClass::~TOSFMountClass() {
  // Must come before the copies are deleted, because on 64-bit Windows the dismount runs the tool
  // from the work directory.
  if (!MountedDrive.empty()) DismountImage();
  if (windows64_ && !config_.WorkDir.empty()) {
    platform::Files().RemoveFile(config_.WorkDir + kOSFMountTool);
    platform::Files().RemoveFile(config_.WorkDir + kOSFMountDriver32);
  }
}

bool TOSFMountClass::PrepareTool() {
  const bool verified = VerifyFile(config_, ToolPath) && VerifyFile(config_, DriverPath);
  if (windows64_) {
    auto& files = platform::Files();
    if (!config_.WorkDir.empty() && !files.DirExists(config_.WorkDir)) ForceDirectories(config_.WorkDir);
    if (verified) {
      const std::string tool = config_.WorkDir + kOSFMountTool, driver = config_.WorkDir + kOSFMountDriver32;
      if (!files.FileExists(tool)) CopyFileOver(ToolPath, tool);
      // The 64-bit driver is copied under the 32-bit driver's file name, which is also the name
      // the destructor deletes.
      if (!files.FileExists(driver)) CopyFileOver(DriverPath, driver);
    }
    RunPath = config_.WorkDir + kOSFMountTool;
  } else {
    RunPath = ToolPath;
  }
  if (!verified) LastError = kFileVerifyError;
  return verified;
}

bool TOSFMountClass::Run(const std::string& commandLine) {
  std::string output;
  LastError.clear();
  if (!RunCaptured(commandLine, output, path::ExtractFileDir(RunPath))) {
    LastError = "Cannot run " + RunPath;
    return false;
  }
  return JudgeDoneOutput(output, LastError);
}

bool TOSFMountClass::MountImage(const std::string& imagePath) {
  if (!PrepareTool()) return false;
  // A path with a quote would end the quoted argument early.
  if (imagePath.find('"') != std::string::npos) {
    LastError = "Invalid image path";
    return false;
  }
  if (!MountedDrive.empty()) DismountImage();
  const std::string drive = FirstFreeDriveLetter();
  if (drive.empty()) {
    LastError = "No free drive letter";
    return false;
  }
  if (!Run("\"" + RunPath + "\" -a -t file -f \"" + imagePath + "\" -m " + drive)) return false;
  MountedDrive = drive;
  return true;
}

bool TOSFMountClass::DismountImage() {
  if (MountedDrive.empty() || !PrepareTool()) return false;
  const std::string drive = MountedDrive;
  // Forgotten before the run, so a failed dismount is not tried again by the destructor.
  MountedDrive.clear();
  return Run("\"" + RunPath + "\" -D -m " + drive);
}

}  // namespace vbx
