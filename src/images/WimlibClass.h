// The driver of the imaging tool wimlib-imagex (with its library libwim-15.dll)
// in the tool folder: captures a live partition into a WIM file with a volume
// snapshot, appends to, deletes from, renames in and optimises WIM files, and
// turns the tool's console output into progress percentages.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vbx {

class TAppConfig;

inline constexpr const char* kWimlibTool = "wimlib-imagex.exe";
inline constexpr const char* kWimlibLibrary = "libwim-15.dll";
inline constexpr const char* kShadowCopyError = "Volume Shadow Copy Service error";
inline constexpr const char* kShadowCopyService = "VSS";
// A name, description or path that would not stay one quoted argument.
inline constexpr const char* kUnsafeArgumentError = "Invalid character in image name, description or path";

// The tool folder's sub-folder for the running Windows: "amd64\" or "x86\".
std::string ToolSubFolder(bool windows64);
// 0 "XPRESS", 1 "LZX", 2 "LZMS"; empty for any other index.
std::string WimlibCompressionName(int index);
// True when the text can stand between quotation marks of a command line as
// one argument that means itself: no quotation mark, no control character,
// and no backslash at its end (which would escape the closing quotation mark).
bool IsSafeQuotedText(const std::string& text);
// The tool's output as pieces arrive: the piece trimmed and split into lines
// (CR, LF or CR LF); with two or more lines the second-to-last when it is
// longer than the last (the last is still being written), else the last.
std::string PickStreamLine(const std::string& piece);
// The percentage a progress line reports for one of the names "Archiving file
// data", "Calculating integrity table for WIM", "Creating files", "Extracting
// file data" (in this order): the value after the first ":", trimmed, from
// after "(" up to "%"; false when no name matches or that is not an integer.
bool ParseWimlibProgress(const std::string& line, int& percent);

class TWimlibClass {
 public:
  // The tool and its library in the tool folder's sub-folder for the running Windows.
  explicit TWimlibClass(TAppConfig& config);
  TWimlibClass(TAppConfig& config, bool windows64);

  // Shared with the running task; true = stop.
  std::atomic<bool>* Cancel = nullptr;
  std::string ToolPath, LibraryPath;
  // The WIM file of the current capture.
  std::string ImagePath;
  std::string LastError;
  // The output line shown last (the output list's text).
  std::string Output;
  std::function<void(TWimlibClass& sender, uint8_t owner, const std::string& text)> OnMessage;
  // Who shows this run's progress: 2 the reinstall pages, 4 the system backup page.
  uint8_t Owner = 0;
  std::function<void(TWimlibClass& sender, uint8_t owner, int percent)> OnProgress;
  // The image file was already a WIM file when the capture started.
  bool ExistedBefore = false;
  // Kind of the task that runs the tool (13, 18, 20, 21).
  uint8_t TaskKind = 0;

  // Captures the source folder into the image (or appends to it when it
  // exists, unless recreate is set and the old file could be deleted).
  bool CaptureImage(const std::string& sourceFolder, const std::string& imagePath, bool snapshot,
                    bool recreate, int compression, const std::string& description,
                    const std::string& name);
  // Only an index the image's own list holds (1..image count) is deleted.
  bool DeleteImage(const std::string& imagePath, int index);
  bool SetImageInfo(const std::string& imagePath, int index, const std::string& name,
                    const std::string& description);
  bool OptimizeImage(const std::string& imagePath);

  // The Volume Shadow Copy service can be used: it starts automatically or on
  // demand; a disabled one is switched to start on demand.
  static bool IsShadowCopyAvailable();

  // Both tool files pass their digest check; else "File verify error".
  bool VerifyTool();
  // Sets the output line: raises OnMessage and the progress parsing.
  void SetOutput(const std::string& line);

 private:
  // Runs the command line with the output streamed into the progress parsing;
  // with cleanUp a cancelled run removes what it left in the image file.
  bool Run(const std::string& commandLine, const std::string& imagePath, bool cleanUp);

  TAppConfig& config_;
  // The capture's target was a file of another kind: a clean-up leaves it.
  bool existedUnknown_ = false;
};

}  // namespace vbx
