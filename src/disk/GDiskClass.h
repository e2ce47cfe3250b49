// The driver of GDisk32, the partition tool that wipes the MBR, creates the
// EFI and the data partition, and deletes partitions. Disk and partition
// numbers are given as the system counts them (0-based); the tool counts from
// 1. Operations return false with LastError set; they never throw.
#pragma once

#include <string>

namespace vbx {
class TAppConfig;
}

namespace vbx::disk {

class TGDiskClass {
 public:
  // The tool is config.ToolDir + "GDisk32.exe"; it runs in config.WorkDir.
  explicit TGDiskClass(TAppConfig& config);

  std::string ToolPath;
  std::string LastError;

  bool WipeDisk(int disk);
  bool CreateEfiPartition(int disk, int sizeMiB);
  // sizeMiB 0: the rest of the disk. fileSystem: 0 FAT32, 1 exFAT, 2 NTFS.
  bool CreatePartition(int disk, int sizeMiB, int fileSystem);
  bool DeleteAllPartitions(int disk);
  // The tool's result is not judged: true once the tool is there.
  bool DeletePartition(int disk, int partition);

 private:
  bool EnsureTool();
  // Runs the command line with captured output; true when the output contains
  // `marker` (any case). Otherwise LastError = error + ": " + the last output
  // line, or the bare error text when there is no output.
  bool RunExpecting(const std::string& commandLine, const std::string& marker, const std::string& error);
  std::string Line(int disk, const std::string& arguments) const;

  TAppConfig& config_;
};

}  // namespace vbx::disk
