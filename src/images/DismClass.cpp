/*
 * Chooses a DISM executable, runs it and collects its output. RunDism calls LocateDism before each
 * run, so the choice follows the files present at that time, and shippedChosen_ carries it on to
 * the working folder and the redirection. IsDismAvailable probes through RunDism and caches what
 * it learns.
 */
#include "images/DismClass.h"

#include <exception>
#include <memory>

#include "core/AppConfig.h"
#include "core/EnvProbes.h"
#include "core/Path.h"
#include "core/Runner.h"
#include "core/TextHelpers.h"
#include "images/WimlibClass.h"
#include "payload/PayloadDigest.h"
#include "platform/Platform.h"

namespace vbx {

// A 64-bit process, or a 32-bit one under WOW64, means a 64-bit Windows.
TDismClass::TDismClass(TAppConfig& config) : TDismClass(config, sizeof(void*) == 8 || IsWow64()) {}

TDismClass::TDismClass(TAppConfig& config, bool windows64) : config_(config) {
  shippedPath_ = config_.ToolDir + ToolSubFolder(windows64) + kDismShipped;
}

std::string TDismClass::SystemPath() const {
  return path::IncludeTrailingDelimiter(GetSystemDir()) + kDismSystem;
}

bool TDismClass::LocateDism() {
  FsRedirectionOff redirection;
  auto& fs = platform::Files();
  ToolPath = SystemPath();
  shippedChosen_ = false;
  // The digest check comes first, so the version of a copy that fails it is not even compared.
  // Equal versions keep the system's copy.
  if (VerifyFile(config_, shippedPath_) &&
      CompareVersion(fs.FileVersion(shippedPath_), fs.FileVersion(ToolPath)) == 1) {
    ToolPath = shippedPath_;
    shippedChosen_ = true;
  }
  return fs.FileExists(ToolPath);
}

bool TDismClass::RunDism(const std::string& arguments, std::string& output,
                         const std::function<void(const std::string& text)>& onLines) {
  output.clear();
  try {
    if (!LocateDism()) {
      LastError = kDismMissingError;
      return false;
    }
    // The path is quoted: a folder with blanks must not make another program run.
    const std::string commandLine = "\"" + ToolPath + "\" /English " + Trim(arguments);
    std::string workDir;
    std::unique_ptr<FsRedirectionOff> redirection;
    if (shippedChosen_) {
      workDir = config_.ToolDir;
    } else {
      workDir = GetSystemDir();
      // The guard inside LocateDism ended with that call; this one has to last until the run is
      // over, and an exception releases it too.
      redirection = std::make_unique<FsRedirectionOff>();
    }
    const StreamEnd end = RunStreamed(commandLine, workDir, Cancel, [&](const std::string& piece) {
      output += piece;
      if (onLines) onLines(Trim(piece));
    });
    return end == StreamEnd::Finished;
  } catch (const std::exception& e) {
    LastError = e.what();
    return false;
  }
}

bool TDismClass::IsDismAvailable() {
  if (Checked) return Available;
  Available = false;
  ExportDriverSupported = false;
  std::string output;
  if (RunDism("/?", output) && SplitLines(Trim(output)).size() > 2) Available = true;
  if (Available) {
    std::string help;
    if (RunDism("/online /Export-Driver /?", help))
      ExportDriverSupported = help.find("Destination") != std::string::npos ||
                              path::LowerAscii(help).find("export-driver") != std::string::npos;
  }
  // A negative answer is cached as well, and stays until RecheckDism or a caller clears Checked.
  Checked = true;
  return Available;
}

bool TDismClass::RecheckDism() {
  Checked = false;
  return IsDismAvailable();
}

}  // namespace vbx
