// The driver of the imaging tool wimlib-imagex.
#include "images/WimlibClass.h"

#include <exception>

#include "core/AppConfig.h"
#include "core/EnvProbes.h"
#include "core/FileHelpers.h"
#include "core/Path.h"
#include "core/Runner.h"
#include "core/TextHelpers.h"
#include "images/WinImagingClass.h"
#include "payload/PayloadDigest.h"
#include "payload/ToolTexts.h"
#include "platform/Platform.h"
#include "platform/Services.h"

namespace vbx {

namespace {

constexpr const char* kDriveNotReadyError = "Source drive not ready";
constexpr const char* kFolderNotWritableError = "Image folder not writable";
constexpr const char* kCompressionError = "Unknown compression level";
constexpr const char* kIndexError = "Image index out of range";

bool IsInteger(const std::string& text) {
  size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  // At most nine digits, so std::stoi in ParseWimlibProgress cannot overflow an int; a lone sign
  // is refused.
  if (i >= text.size() || text.size() - i > 9) return false;
  for (; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// A source folder stands unquoted on the command line: one word, no quotes.
bool IsSafeBareText(const std::string& text) {
  if (text.empty()) return false;
  // Unsigned, so that bytes of non-ASCII names, 0x80 and up, do not compare as negative and get
  // refused as control characters.
  for (unsigned char c : text)
    if (c <= ' ' || c == '"' || c == 0x7F) return false;
  return true;
}

void ClearReadOnly(const std::string& file) {
  auto& fs = platform::Files();
  const auto attributes = fs.Attributes(file);
  if (attributes && (*attributes & platform::kAttrReadOnly) && !(*attributes & platform::kAttrDirectory))
    fs.SetAttributes(file, *attributes & ~platform::kAttrReadOnly);
}

}  // namespace

std::string ToolSubFolder(bool windows64) { return windows64 ? "amd64\\" : "x86\\"; }

std::string WimlibCompressionName(int index) {
  switch (index) {
    case 0: return "XPRESS";
    case 1: return "LZX";
    case 2: return "LZMS";
    default: return {};
  }
}

// A backslash at the end would escape the closing quote on the command line and merge the next
// argument into this one. Empty text passes, since names and descriptions may be empty; callers
// test the image path for that themselves.
bool IsSafeQuotedText(const std::string& text) {
  for (unsigned char c : text)
    if (c < ' ' || c == '"' || c == 0x7F) return false;
  return text.empty() || text.back() != '\\';
}

// A piece can end in the middle of a line, so the longer of its last two lines wins, and equal
// lengths go to the last. A complete progress line followed by "Arch" therefore still yields the
// complete one.
std::string PickStreamLine(const std::string& piece) {
  const auto lines = SplitLines(Trim(piece));
  if (lines.empty()) return {};
  if (lines.size() == 1) return lines[0];
  const std::string& last = lines[lines.size() - 1];
  const std::string& before = lines[lines.size() - 2];
  return before.size() > last.size() ? before : last;
}

// For "Creating files: 5 of 10 (50%) done" the name before the colon matches, the text between "("
// and "%" is "50", and percent becomes 50. On false, percent is left unchanged and SetOutput
// reports no progress.
bool ParseWimlibProgress(const std::string& line, int& percent) {
  static const char* const kNames[] = {"Archiving file data", "Calculating integrity table for WIM",
                                       "Creating files", "Extracting file data"};
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return false;
  const std::string name = line.substr(0, colon);
  for (const char* wanted : kNames) {
    if (!path::SameText(name, wanted)) continue;
    const std::string value = Trim(line.substr(colon + 1));
    if (value.empty()) return false;
    const size_t open = value.find('(');
    // Searched from the bracket on, so the length computed below cannot go negative.
    const size_t sign = value.find('%', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || sign == std::string::npos) return false;
    const std::string number = value.substr(open + 1, sign - open - 1);
    if (!IsInteger(number)) return false;
    percent = std::stoi(number);
    return true;
  }
  return false;
}

TWimlibClass::TWimlibClass(TAppConfig& config) : TWimlibClass(config, sizeof(void*) == 8 || IsWow64()) {}

TWimlibClass::TWimlibClass(TAppConfig& config, bool windows64) : config_(config) {
  const std::string folder = config_.ToolDir + ToolSubFolder(windows64);
  ToolPath = folder + kWimlibTool;
  // The library stands beside the tool, where the Windows loader finds it when the tool starts.
  LibraryPath = folder + kWimlibLibrary;
}

bool TWimlibClass::VerifyTool() {
  if (VerifyFile(config_, ToolPath) && VerifyFile(config_, LibraryPath)) return true;
  LastError = kFileVerifyError;
  return false;
}

bool TWimlibClass::IsShadowCopyAvailable() {
  auto& services = platform::Services();
  const auto startType = services.StartType(kShadowCopyService);
  if (!startType) return false;
  switch (*startType) {
    case platform::kServiceAutoStart:
    case platform::kServiceDemandStart:
      return true;
    case platform::kServiceDisabled:
      // Switching a disabled service to demand start changes a lasting system setting, and this
      // class does not set it back.
      return services.SetStartType(kShadowCopyService, platform::kServiceDemandStart);
    default:
      return false;  // a boot or system driver's start type is no service's
  }
}

void TWimlibClass::SetOutput(const std::string& line) {
  Output = line;
  if (OnMessage) OnMessage(*this, Owner, Trim(line));
  int percent = 0;
  if (OnProgress && ParseWimlibProgress(line, percent)) OnProgress(*this, Owner, percent);
}

// Runs the tool and cleans up after a cancelled capture. An end other than Finished returns false
// without a text of its own, so an empty LastError can go with a failure.
bool TWimlibClass::Run(const std::string& commandLine, const std::string& imagePath, bool cleanUp) {
  try {
    ClearReadOnly(imagePath);
    const StreamEnd end = RunStreamed(commandLine, "", Cancel, [this](const std::string& piece) {
      const std::string line = PickStreamLine(piece);
      if (!line.empty()) SetOutput(line);
    });
    if (end == StreamEnd::Finished) return true;
    if (end == StreamEnd::Cancelled && cleanUp) {
      if (ExistedBefore) {
        // The unfinished appended image goes when the file is rewritten.
        if (Cancel) Cancel->store(false);
        // This goes through Run again with the same Cancel flag, which is why the flag is reset
        // first; the caller then no longer sees it set. The inner call passes cleanUp as false, so
        // a second cancel cannot start another clean-up.
        OptimizeImage(imagePath);
      } else if (!existedUnknown_) {
        // Reached only when the run was a capture into a new file, so just its partial output is
        // deleted.
        platform::Files().RemoveFile(imagePath);
      }
    }
    return false;
  } catch (const std::exception& e) {
    LastError = e.what();
    return false;
  }
}

// Checks the arguments, tool, shadow copy service, source drive and target folder in that order
// before it touches the image file, so a refused call leaves an existing image as it was.
bool TWimlibClass::CaptureImage(const std::string& sourceFolder, const std::string& imagePath,
                                bool snapshot, bool recreate, int compression,
                                const std::string& description, const std::string& name) {
  LastError.clear();
  const std::string theName = Trim(name), theDescription = Trim(description);
  // Ends in a backslash, which would escape a closing quote. It is passed bare instead, so "D:\My
  // Files" is refused for its space.
  const std::string source = path::IncludeTrailingDelimiter(sourceFolder);
  if (!IsSafeQuotedText(theName) || !IsSafeQuotedText(theDescription) ||
      !IsSafeQuotedText(imagePath) || imagePath.empty() || !IsSafeBareText(source)) {
    LastError = kUnsafeArgumentError;
    return false;
  }
  const std::string compressionName = WimlibCompressionName(compression);
  if (compressionName.empty()) {
    LastError = kCompressionError;
    return false;
  }
  if (!VerifyTool()) return false;
  if (!IsShadowCopyAvailable()) {
    LastError = kShadowCopyError;
    return false;
  }
  if (!IsDriveReady(source)) {
    LastError = kDriveNotReadyError;
    return false;
  }
  auto& fs = platform::Files();
  const std::string folder = path::ExtractFileDir(imagePath);
  if (!folder.empty() && !fs.DirExists(folder) && ForceDirectories(folder) != 0) {
    LastError = kFolderNotWritableError;
    return false;
  }
  if (!IsDirWritable(folder)) {
    LastError = kFolderNotWritableError;
    return false;
  }
  const bool exists = fs.FileExists(imagePath);
  // A missing file is captured anew. An existing one is appended to, unless recreate is set and
  // the old file could be deleted.
  const bool capture = !exists || (recreate && fs.RemoveFile(imagePath));
  const std::string solid = compression == 2 ? " --solid" : "";
  const std::string snapshotOption = snapshot ? " --snapshot" : "";
  ImagePath = imagePath;
  // Read after the possible deletion above, so a recreated file counts as new and a cancelled run
  // removes it instead of optimizing it.
  ExistedBefore = IsWimFile(imagePath);
  // A file that is there but is no image file is never deleted by a clean-up.
  existedUnknown_ = !capture && !ExistedBefore;
  const std::string commandLine = "\"" + ToolPath + "\" " + (capture ? "capture" : "append") + " " +
                                  source + " \"" + imagePath + "\" \"" + theName + "\" \"" +
                                  theDescription + "\" --compress=" + compressionName + solid +
                                  snapshotOption;
  return Run(commandLine, imagePath, true);
}

bool TWimlibClass::DeleteImage(const std::string& imagePath, int index) {
  LastError.clear();
  if (!IsSafeQuotedText(imagePath) || imagePath.empty()) {
    LastError = kUnsafeArgumentError;
    return false;
  }
  if (!VerifyTool()) return false;
  TWinImagingClass reader;
  // Image indexes start at 1: with three images, 1 to 3 pass while 0 and 4 are refused. The signed
  // test comes first, so the cast never sees a negative number.
  if (!reader.ReadImageList(imagePath) || index < 1 ||
      static_cast<uint32_t>(index) > reader.ImageCount()) {
    LastError = kIndexError;
    return false;
  }
  return Run("\"" + ToolPath + "\" delete \"" + imagePath + "\" " + std::to_string(index), imagePath,
             false);
}

bool TWimlibClass::SetImageInfo(const std::string& imagePath, int index, const std::string& name,
                                const std::string& description) {
  LastError.clear();
  const std::string theName = Trim(name), theDescription = Trim(description);
  if (!IsSafeQuotedText(theName) || !IsSafeQuotedText(theDescription) ||
      !IsSafeQuotedText(imagePath) || imagePath.empty()) {
    LastError = kUnsafeArgumentError;
    return false;
  }
  if (!VerifyTool()) return false;
  // Both texts are placed in the command even when empty, as a bare pair of quotes, so the
  // arguments keep their positions.
  return Run("\"" + ToolPath + "\" info \"" + imagePath + "\" " + std::to_string(index) + " \"" +
                 theName + "\" \"" + theDescription + "\"",
             imagePath, false);
}

bool TWimlibClass::OptimizeImage(const std::string& imagePath) {
  LastError.clear();
  if (!IsSafeQuotedText(imagePath) || imagePath.empty()) {
    LastError = kUnsafeArgumentError;
    return false;
  }
  if (!VerifyTool()) return false;
  // With cleanUp false, a cancelled optimize does not delete the file or start itself again
  // through Run.
  return Run("\"" + ToolPath + "\" optimize \"" + imagePath + "\"", imagePath, false);
}

}  // namespace vbx
