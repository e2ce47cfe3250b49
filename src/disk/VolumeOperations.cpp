/*
 * Builds and runs the FORMAT and CHKDSK command lines and drives the file-system library's check.
 * FormatDrive tests its drive text and file system index and fits the label before joining them
 * into one command. CheckDrive prefers the library: CheckDisk starts it, the library reports back
 * through HandleEvent, and the flags gathered there decide the result. CheckDiskVolumes finds the
 * drive letters of a disk by the volumes' extents and hands each match to CheckDrive. One Checker
 * serves successive checks, so its flags and texts describe the latest CheckDisk call.
 */
#include "disk/VolumeOperations.h"

#include <algorithm>
#include <cstring>

#include "core/EnvProbes.h"
#include "core/FileHelpers.h"
#include "core/Path.h"
#include "core/Runner.h"
#include "core/TextHelpers.h"
#include "disk/DiskStructures.h"
#include "platform/Disks.h"
#include "platform/Platform.h"

namespace vbx::disk {

namespace {

bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

std::string FileSystemName(int index) {
  static const char* const kNames[] = {"FAT32", "ExFat", "NTFS"};
  if (index < 0 || index > 2) return {};
  return kNames[index];
}

std::string FormatLabel(const std::string& label) {
  // Blanks go as FORMAT wants; the rest would let a label split or redirect
  // the interpreter's command line, or are not allowed in a label at all.
  static const char kRefused[] = " \t\"&|<>^%!*?/\\:;,+=[]";
  std::string out;
  for (char c : label) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass, so UTF-8 characters of several bytes stay whole for FitLabel to
    // measure.
    if (u < 0x20 || u == 0x7F || std::strchr(kRefused, c) != nullptr) continue;
    out += c;
  }
  return out;
}

namespace {

// Bytes of the UTF-8 character that starts with this byte.
size_t CharacterBytes(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

std::string FitLabel(const std::string& label, int fileSystem) {
  const std::string clean = FormatLabel(label);
  const size_t limit = fileSystem == 2 ? 32 : 11;
  auto& env = platform::Env();
  std::string out;
  size_t used = 0;
  for (size_t i = 0; i < clean.size();) {
    // A sequence cut short by the end of the label counts only the bytes that are left.
    const size_t n = std::min(CharacterBytes(static_cast<unsigned char>(clean[i])), clean.size() - i);
    const std::string character = clean.substr(i, n);
    // A four-byte UTF-8 character needs a surrogate pair: with 31 of the 32 NTFS units used it
    // would make 33, so the label ends before it.
    size_t cost = n == 4 ? 2 : 1;  // UTF-16 units
    if (fileSystem == 0) {
      // FAT keeps the label as bytes of the code page: a character that does
      // not come back from it unchanged cannot be written there.
      const std::string bytes = env.Utf8ToAnsi(character);
      if (bytes.empty() || env.AnsiToUtf8(bytes) != character) break;
      cost = bytes.size();
    }
    // Stops instead of skipping, so the result is a prefix of the cleaned label. On FAT32 five
    // two-byte characters use 10 bytes; a sixth would make 12, over 11, and a one-byte letter
    // after it is not tried.
    if (used + cost > limit) break;
    used += cost;
    out += character;
    i += n;
  }
  return out;
}

bool IsDriveText(const std::string& drive) {
  if (drive.size() != 2 || drive[1] != ':') return false;
  const char c = drive[0];
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// ---------------------------------------------------------------- the component

bool TMagFmtChkDsk::Message(const std::string& text) {
  bool cancel = false;
  if (OnMessage) OnMessage(text, cancel);
  return !cancel;
}

// True lets the check go on. A handler can stop it at progress and message events; without a
// handler the check continues, and output lines only feed the flags.
bool TMagFmtChkDsk::HandleEvent(const platform::CheckEvent& event) {
  switch (event.type) {
    case platform::kCheckProgress: {
      bool cancel = false;
      if (OnProgress) OnProgress(event.percent, cancel);
      return !cancel;
    }
    case platform::kCheckInsufficientRights:
      return Message("Check Disk: Insufficient Rights");
    case platform::kCheckFsNotSupported:
      return Message("Check Disk: FS Not Supported");
    case platform::kCheckVolumeInUse:
      return Message("Check Disk: Volume In-Use");
    case platform::kCheckDone:
      // Set before the message goes out, so an OnMessage handler can already read the result.
      FinishedOk = event.done;
      return Message(event.done ? "Check Disk: Finished OK" : "Check Disk: Unable to Finish");
    case platform::kCheckOutput: {
      // Console output comes in the OEM code page; it is converted before the search so that
      // FirstMessage holds UTF-8.
      const std::string line = Trim(platform::Env().OemToUtf8(event.text));
      bool flagged = false;
      if (Contains(line, "found problems") || Contains(line, "Correcting errors") ||
          Contains(line, "Errors found") || Contains(line, "(fix) option")) {
        ProblemsFound = true;
        flagged = true;
      }
      if (Contains(line, "free space marked as allocated")) {
        FreeSpaceMarked = true;
        flagged = true;
      }
      if (flagged && FirstMessage.empty()) FirstMessage = line;
      return true;
    }
    case platform::kCheckStructureProgress:
      return true;
    default:
      return Message("Check Disk Callback: " + std::to_string(event.type));
  }
}

bool TMagFmtChkDsk::CheckDisk(const std::string& drive, bool correctErrors) {
  FinishedOk = ProblemsFound = FreeSpaceMarked = false;
  FirstMessage.clear();
  LastError.clear();
  if (drive.size() < 2 || drive[1] != ':') {
    LastError = "Invalid Drive Specification: " + drive;
    return false;
  }
  // The volume device is opened as "\\.\E:" without a trailing backslash; with one, Windows would
  // take it for the root directory. VolumeInfo gets the root form, so the backslash is added back
  // there.
  const std::string letter = drive.substr(0, 2);
  const auto info = platform::Disks().VolumeInfo(letter + "\\");
  if (!info) {
    LastError = "Drive Not Found: " + drive;
    return false;
  }
  Message(" Volume Label: " + info->label + ", File System: " + info->fileSystem);
  // Only a correcting run needs the volume to itself. CheckDrive's second, non-correcting attempt
  // skips this test and so gets past this point on a volume in use.
  if (correctErrors && !tools_.CanOpenExclusive("\\\\.\\" + letter)) {
    LastError = "Drive In Use: " + drive;
    return false;
  }
  platform::CheckOptions options;
  options.correctErrors = correctErrors;
  options.verbose = true;
  options.checkOnlyIfDirty = true;
  options.scanDrive = true;
  if (!tools_.Check(drive, info->fileSystem, options,
                    [this](const platform::CheckEvent& e) { return HandleEvent(e); })) {
    LastError = "Check Disk: library not available";
    return false;
  }
  // Flagged problems count as a completed check even if the library then reports that it could not
  // finish; no flag and no success gives false.
  return ProblemsFound || FinishedOk;
}

// ---------------------------------------------------------------- the operations

bool TVolumeOperations::FormatDrive(const std::string& drive, int fileSystem,
                                    const std::string& label) {
  const std::string name = FileSystemName(fileSystem);
  // Both are tested before the command is built, because the text goes to the command interpreter.
  // "E:\" is refused here, and an unknown index gives an empty name.
  if (!IsDriveText(drive) || name.empty()) return false;
  // The window is hidden and the wait has no limit, so nobody could answer a question: /Y keeps
  // FORMAT from asking for confirmation.
  const std::string command =
      "FORMAT " + drive + " /FS:" + name + " /V:" + FitLabel(label, fileSystem) + " /Q /X /Y";
  // Starts as a failure, so a code that was not filled in is not taken for success.
  uint32_t exitCode = 1;
  bool ran = false;
  {
    FsRedirectionOff redirection;
    ran = ShellRunAndWait(command, exitCode, platform::kSwHide, kInfinite, GetSystemDir());
  }
  return ran && exitCode == 0;
}

bool TVolumeOperations::CheckDrive(const std::string& drive) {
  if (Checker.Available() && IsDriveReady(drive)) {
    const std::string root = path::IncludeTrailingDelimiter(drive);
    // The second attempt runs only if the first fails, and it resets the Checker's state;
    // LastError and the flags then tell of the non-correcting check.
    if (Checker.CheckDisk(root, true) || Checker.CheckDisk(root, false)) return true;
  }
  // The fallback takes only a plain drive text onto its command line.
  const std::string letter = path::ExcludeTrailingDelimiter(drive);
  if (!IsDriveText(letter)) return false;
  std::string output;
  FsRedirectionOff redirection;
  return ShellRunCaptured("CHKDSK " + letter + " /F /X", output, GetSystemDir());
}

bool TVolumeOperations::CheckDiskVolumes(int disk) {
  bool any = false;
  for (const std::string& root : ListLogicalDrives()) {
    const std::string letter = path::UpperAscii(path::ExcludeTrailingDelimiter(root));
    // The letter is in upper case by now, so these two comparisons also catch "a:" and "b:".
    if (!IsDriveText(letter) || letter == "A:" || letter == "B:") continue;
    uint32_t error = 0;
    auto device = platform::Disks().Open("\\\\.\\" + letter, platform::DeviceAccess::Query, error);
    if (!device) continue;
    const auto bytes = device->VolumeExtents(error);
    const auto extents = bytes ? DecodeExtents(*bytes) : std::nullopt;
    if (!extents) continue;
    // A volume can span several disks, and one extent is enough: a volume on disks 1 and 2 is
    // checked for either number.
    const bool onDisk = std::any_of(extents->begin(), extents->end(), [&](const DiskExtent& e) {
      return e.diskNumber == static_cast<uint32_t>(disk);
    });
    // A success does not end the loop; the remaining volumes of the disk are checked too.
    if (onDisk && CheckDrive(letter)) any = true;
  }
  return any;
}

}  // namespace vbx::disk
