// The driver of fbinst, the tool that keeps the hidden boot area ("UD" area) at
// the start of a USB disk: formats a disk with a boot area, adds, removes and
// exports files in it, installs its menu, clears and restores it, and reads
// its sizes. Operations return false with LastError set; they never throw.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace vbx {
class TAppConfig;
}

namespace vbx::disk {

// The sizes fbinst reports for a boot area, summed as bytes (the sizes count
// 512-byte sectors); 0 when either size is missing, 0xFFFFFFFF at 4 GiB or more.
uint32_t BootAreaBytes(const std::string& infoOutput, bool& found);

class TFbinstClass {
 public:
  // The tool is config.ToolDir + "fbinst.exe"; the configuration verifies it.
  explicit TFbinstClass(TAppConfig& config);

  std::string ToolPath;
  std::string LastError;
  bool DiskLocked = false;  // the last format failed because the disk could not be locked

  bool AddFile(int disk, const std::string& localFile, bool extended, const std::string& areaName);
  bool AddMenu(int disk, const std::string& menuFile);
  bool Clear(int disk);
  bool RemoveFile(int disk, const std::string& areaName);
  bool ExportFile(int disk, const std::string& areaName, const std::string& localFile);
  bool Restore(int disk);
  bool Load(int disk, const std::string& argument);
  bool Format(int disk, bool zip, bool force, bool chs, int extendedMiB);
  bool FormatRaw(int disk);
  bool Info(int disk, std::string& info);
  bool GetDataSize(int disk, uint32_t& bytes);

  static constexpr const char* kLockedText = "Fbinst: error: can't lock disk";
  static constexpr const char* kNotInitialized = "fb mbr not initialized";
  static constexpr const char* kNoRoomText = "Not enough room in the boot area";

 private:
  // What is known of a disk's boot area, so that a file that cannot fit is
  // refused before fbinst runs: the sizes of the primary and extended data
  // areas (sectors; 0 while unknown) from the last format or info, and the
  // files added since this driver made or emptied the area.
  struct AreaRoom {
    uint64_t primary = 0, extended = 0;
    bool contentsKnown = false;
    std::map<std::string, std::pair<bool, uint64_t>> files;  // name -> extended, sectors
  };
  // False with LastError when the file cannot fit the room left in its area.
  bool HasRoom(int disk, const std::string& localFile, bool extended, const std::string& areaName);
  void Added(int disk, const std::string& localFile, bool extended, const std::string& areaName);

  bool EnsureTool();
  // Runs "<tool> (hdN) <arguments>"; false when the tool could not be run.
  bool Run(int disk, const std::string& arguments, std::string& output);
  // Runs and succeeds when the tool ended with exit code 0 and printed
  // nothing (or only progress dots, when allowed); else LastError = the
  // output, or its last lines when it was longer than the capture.
  bool RunQuiet(int disk, const std::string& arguments, bool dotsAllowed = false);

  TAppConfig& config_;
  std::map<int, AreaRoom> rooms_;
};

}  // namespace vbx::disk
