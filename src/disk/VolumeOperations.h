// Formatting one volume and checking the file system of volumes: FORMAT and
// CHKDSK through the command interpreter, and the check of the system's
// file-system utility library reached through platform::IVolumeTools.
// Operations return false and never throw.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/VolumeTools.h"

namespace vbx::disk {

// The file-system names by index (0 "FAT32", 1 "ExFat", 2 "NTFS"); empty for
// any other index.
std::string FileSystemName(int index);
// The label as it reaches the FORMAT command line: blanks removed, and also
// every character the command interpreter or a volume label would not take.
std::string FormatLabel(const std::string& label);
// The FORMAT label cut to what the file system of the index can hold: FAT32
// 11 bytes in the ANSI code page (a Chinese character takes two), exFAT 11
// and NTFS 32 UTF-16 characters. Whole characters only; it ends before the
// first character that the ANSI code page cannot write (FAT32).
std::string FitLabel(const std::string& label, int fileSystem);
// True for a drive text of exactly a letter and ":" ("E:").
bool IsDriveText(const std::string& drive);

// The format-and-check component: one check of one drive root through the
// library, and the state read afterwards.
class TMagFmtChkDsk {
 public:
  explicit TMagFmtChkDsk(platform::IVolumeTools& tools) : tools_(tools) {}

  bool FinishedOk = false;       // the check ended and the library reported success
  bool ProblemsFound = false;    // the output mentioned problems or corrections
  bool FreeSpaceMarked = false;  // the output mentioned free space marked as allocated
  std::string FirstMessage;      // the first output line that set one of the two flags
  std::string LastError;         // why the last check failed before it ran

  // Events; setting `cancel` asks the library to stop.
  std::function<void(uint32_t percent, bool& cancel)> OnProgress;
  std::function<void(const std::string& message, bool& cancel)> OnMessage;

  bool Available() { return tools_.CheckAvailable(); }
  // Checks the drive root ("E:\") with correct-errors as given, verbose,
  // check-only-if-dirty and scan-drive. False with LastError when the drive
  // text, its volume information or (correcting) its exclusive use is refused,
  // or when the library could not run; else problems found, or finished OK.
  bool CheckDisk(const std::string& drive, bool correctErrors);
  // One callback of the library; answers whether the check goes on.
  bool HandleEvent(const platform::CheckEvent& event);

 private:
  bool Message(const std::string& text);
  platform::IVolumeTools& tools_;
};

class TVolumeOperations {
 public:
  explicit TVolumeOperations(platform::IVolumeTools& tools) : Checker(tools) {}

  // "FORMAT <drive> /FS:<name> /V:<label> /Q /X /Y" through the command
  // interpreter, hidden, without a time limit, in the system folder; true when
  // it ran and ended with exit code 0. The label is cut to what the file
  // system holds (FitLabel): FORMAT refuses a longer one.
  bool FormatDrive(const std::string& drive, int fileSystem, const std::string& label);
  // The library's check (correcting, then once more without correcting), and
  // "CHKDSK <drive> /F /X" when the library is missing, the drive is not ready
  // or both attempts failed.
  bool CheckDrive(const std::string& drive);
  // Checks every lettered volume (but A: and B:) with an extent on the disk;
  // true when at least one check succeeded.
  bool CheckDiskVolumes(int disk);

  TMagFmtChkDsk Checker;
};

}  // namespace vbx::disk
