// The driver of the OSFMount command-line tool, which maps an image file as a
// drive letter.
#pragma once

#include <string>

namespace vbx {

class TAppConfig;

inline constexpr const char* kOSFMountTool = "OSFMount.com";
inline constexpr const char* kOSFMountDriver64 = "OSFMount64.sys";
inline constexpr const char* kOSFMountDriver32 = "OSFMount.sys";

class TOSFMountClass {
 public:
  // The tool and its driver for the running Windows.
  explicit TOSFMountClass(TAppConfig& config);
  TOSFMountClass(TAppConfig& config, bool windows64);
  // Dismounts; on 64-bit Windows deletes the copies in the work directory.
  ~TOSFMountClass();
  TOSFMountClass(const TOSFMountClass&) = delete;
  TOSFMountClass& operator=(const TOSFMountClass&) = delete;

  std::string ToolPath;
  std::string DriverPath;
  std::string RunPath;
  std::string MountedDrive;  // "X:" while an image is mapped
  std::string LastError;

  // Verifies the tool and its driver; on 64-bit Windows runs them from copies
  // in the work directory.
  bool PrepareTool();
  // Maps the image as the first free drive letter.
  bool MountImage(const std::string& imagePath);
  bool DismountImage();

 private:
  bool Run(const std::string& commandLine);
  TAppConfig& config_;
  bool windows64_;
};

}  // namespace vbx
