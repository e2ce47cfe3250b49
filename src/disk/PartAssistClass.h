// The driver of the PartAssist command-line tool: creates the hidden EFI
// partition, deletes, formats and resizes partitions, initialises a disk,
// deletes or copies files on a partition without a drive letter, and lists
// partitions. The tool comes out of its archive into the work folder on first
// use and writes a log of "name: value" lines; success is read from the log.
// Operations return false with LastError set; they never throw.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vbx {
class TAppConfig;
}

namespace vbx::disk {

// A PartAssist log as name:value lines (names and values trimmed).
std::vector<std::string> NormalizeLogLines(const std::string& text);
// The value of the first line of that name (any case); false when none.
bool LogValue(const std::vector<std::string>& lines, const std::string& name, std::string& value);
// A path as one argument of the tool's command line: in quotes, with the
// backslashes before a quote doubled, so the root C:\ is written "C:\\".
std::string QuotedArgument(const std::string& text);
// The option of a resize: "/reduce-right:500", "/extend:200", "/extend:auto".
std::string ResizeOption(int changeMiB, int side);
// True when the list log shows the partition at `position` of the disk with a starred name.
bool IsStarredInList(const std::vector<std::string>& lines, int disk, int position);

class TPartAssistClass {
 public:
  // The archive is config.ToolDir + "PACmd.7z"; the tool comes out into config.WorkDir.
  explicit TPartAssistClass(TAppConfig& config);
  // Deletes the tool's folder from the work folder.
  ~TPartAssistClass();
  TPartAssistClass(const TPartAssistClass&) = delete;
  TPartAssistClass& operator=(const TPartAssistClass&) = delete;

  std::string ArchivePath;
  std::string ToolPath;
  std::string LogFolder;
  std::string LastError;

  // Disk numbers are 0-based; positions are 0-based list positions.
  bool CreateEfiPartition(int disk);
  bool DeleteAllPartitions(int disk);
  bool DeletePartition(int disk, int position);
  // fileSystem: 0 FAT32, 2 NTFS (exFAT, 1, is refused). The label goes as
  // FitLabel makes it for the file system.
  bool FormatPartition(const std::string& drive, int fileSystem, const std::string& label);
  // side: 0 left, 1 right, 2 auto.
  bool ResizePartition(int disk, int position, int changeMiB, int side);
  bool InitDisk(int disk);
  bool ClearPartition(int disk, int position);
  bool CopyToPartition(int disk, int position, uint32_t timeLimitMs, const std::string& target,
                       const std::string& source);
  bool IsPartitionStarred(int disk, int position);

 private:
  void ChooseToolPath();
  bool EnsureTool();
  bool Run(const std::string& arguments);
  // Reads the newest log, then deletes every log; empty when there is none.
  std::vector<std::string> TakeLog();
  // Runs, then checks the log value; LastError = error [+ ": " + detail] on failure.
  bool RunChecked(const std::string& arguments, const std::string& name, const std::string& expected,
                  const std::string& error);

  TAppConfig& config_;
};

}  // namespace vbx::disk
