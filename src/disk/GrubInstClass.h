// The grub4dos installer: runs grubinst to write or restore the master boot
// record of the system disk, tells whether the grub4dos MBR with the
// program's loader name is in place, and edits the menu embedded at the end of
// the grub4dos loader file. Operations return false with LastError set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vbx {
class TAppConfig;
}

namespace vbx::disk {

// The menu at the end of a loader file: it starts at the last "timeout 0".
struct EmbeddedMenu {
  uint64_t start = 0;              // byte offset of the menu in the file
  std::vector<std::string> lines;  // split at "\n", one character per byte
};

// Finds and reads the menu; false when the file cannot be read or has no
// "timeout 0".
bool ReadEmbeddedMenu(const std::string& file, EmbeddedMenu& menu);
// Writes the lines (each followed by "\n") at the menu start; with `cut` the
// file ends right after them. True when every byte was written.
bool WriteEmbeddedMenu(const std::string& file, const EmbeddedMenu& menu, bool cut);

// Menu edits on the lines (entry numbers are 1-based).
void RemoveEntryLines(std::vector<std::string>& lines, int entry);
void InsertPasswordLines(std::vector<std::string>& lines, const std::string& password, int entry);

// True when the bytes of the MBR area hold the grub4dos MBR that names the loader.
bool MbrAreaHasGrub(const std::string& bytes, const std::string& loaderName);

class TGrubInstClass {
 public:
  // The tool is config.ToolDir + "grubinst.exe"; the configuration verifies it
  // and names the loader (GrubLoaderName).
  explicit TGrubInstClass(TAppConfig& config);

  std::string ToolPath;
  std::string LastError;

  bool VerifyTool();
  bool InstallMBR(int disk, const std::string& bootFile, const std::string& saveFile,
                  const std::string& hotkey, uint8_t timeoutSeconds);
  bool RestoreMBR(int disk, const std::string& saveFile);
  // `bootDisk` is the disk of the boot partition (TDiskManager::BootPartitionDisk).
  bool IsGrubMBRInstalled(int bootDisk);
  bool RemoveMenuEntry(const std::string& loaderFile, int entry);
  bool SetMenuPassword(const std::string& loaderFile, const std::string& password, int entry);

 private:
  bool RunTool(const std::string& commandLine);
  TAppConfig& config_;
};

}  // namespace vbx::disk
