// The driver of the ISO mastering tool (oscdimg) in the tool folder's Oscdimg
// subfolder, and the test by which a file is recognised as an ISO image.
#pragma once

#include <cstdint>
#include <string>

namespace vbx {

class TAppConfig;

inline constexpr const char* kOscdimgFolder = "Oscdimg\\";
inline constexpr const char* kOscdimg64 = "oscdimg_amd64.exe";
inline constexpr const char* kOscdimg32 = "oscdimg_x86.exe";
inline constexpr const char* kEtfsBootName = "etfsboot.com";
inline constexpr const char* kGrldrName = "grldr";
inline constexpr const char* kEfiBootName = "efisys.bin";
// The volume label of the dual-boot image.
inline constexpr const char* kIsoLabel = "青柚子U盘";

// The smallest file that can hold the identifier of the third volume descriptor.
inline constexpr uint64_t kIsoMinimumSize = 36870;

// The tool's file name on 64-bit or 32-bit Windows.
std::string OscdimgToolName(bool windows64);
// Success is a line equal to "Done." anywhere in the trimmed output; otherwise
// the last line is the error (empty when there is no output).
bool JudgeDoneOutput(const std::string& output, std::string& lastError);
// True when the file opens, is at least kIsoMinimumSize bytes long and holds
// "CD001" or "BEA01" at offset 32,769, 34,817 or 36,865.
bool IsIsoImage(const std::string& path);

class TOscdimgClass {
 public:
  // Paths in the tool folder's Oscdimg subfolder; the tool for the running Windows.
  explicit TOscdimgClass(TAppConfig& config);
  TOscdimgClass(TAppConfig& config, bool windows64);

  std::string ToolPath;
  std::string EtfsBootPath;
  std::string GrldrPath;
  std::string EfiBootPath;
  std::string LastError;

  // The tool, the BIOS boot sector and the UEFI boot image, in this order.
  bool VerifyTool();
  // An image that boots through the grub4dos loader.
  bool MakeIsoNT5(const std::string& sourceFolder, const std::string& isoPath,
                  const std::string& label);
  // A UDF 1.02 image that boots as Windows PE media do.
  bool MakeIsoNT6(const std::string& sourceFolder, const std::string& isoPath,
                  const std::string& label);
  // Two boot entries: BIOS with the given boot image, UEFI with efisys.bin.
  bool MakeIsoDual(const std::string& sourceFolder, const std::string& biosBootImage,
                   const std::string& label, const std::string& isoPath);

 private:
  bool Run(const std::string& commandLine, const std::string& isoPath);

  TAppConfig& config_;
};

}  // namespace vbx
