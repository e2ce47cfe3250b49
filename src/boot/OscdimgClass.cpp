// The driver of the ISO mastering tool.
#include "boot/OscdimgClass.h"

#include "boot/BCDEditClass.h"
#include "payload/PayloadDigest.h"
#include "core/AppConfig.h"
#include "core/EnvProbes.h"
#include "core/Path.h"
#include "core/Runner.h"
#include "core/TextHelpers.h"
#include "platform/Platform.h"

namespace vbx {

std::string OscdimgToolName(bool windows64) { return windows64 ? kOscdimg64 : kOscdimg32; }

// An empty output returns before lastError is touched, so the caller's text stays. Run clears
// LastError beforehand for that reason.
bool JudgeDoneOutput(const std::string& output, std::string& lastError) {
  const auto lines = SplitLines(Trim(output));
  if (lines.empty()) return false;
  for (const auto& line : lines)
    if (path::SameText(Trim(line), "Done.")) return true;
  lastError = lines.back();
  return false;
}

bool IsIsoImage(const std::string& path) {
  // Opened shared, so an image that another program is reading can still be tested. A file that
  // does not open counts as no image.
  auto file = platform::Files().Open(path, platform::OpenMode::ReadShared);
  if (!file) return false;
  const auto size = file->Size();
  if (!size || *size < kIsoMinimumSize) return false;
  // The offsets are sectors 16, 17 and 18 of 2,048 bytes plus the type byte: 16 * 2048 + 1 =
  // 32,769. The last read ends at 36,865 + 5 = 36,870, which is kIsoMinimumSize.
  for (uint64_t offset : {32769ull, 34817ull, 36865ull}) {
    char id[5] = {};
    // A failed seek or short read skips just this offset; the next one may still match.
    if (!file->Seek(offset) || file->Read(id, sizeof id) != 5) continue;
    const std::string text(id, sizeof id);
    if (text == "CD001" || text == "BEA01") return true;
  }
  return false;
}

// A 32-bit build under WOW64 also counts as 64-bit Windows, so the tool follows the system and not
// the build.
TOscdimgClass::TOscdimgClass(TAppConfig& config)
    : TOscdimgClass(config, sizeof(void*) == 8 || IsWow64()) {}

TOscdimgClass::TOscdimgClass(TAppConfig& config, bool windows64) : config_(config) {
  const std::string folder = config_.ToolDir + kOscdimgFolder;
  ToolPath = folder + OscdimgToolName(windows64);
  EtfsBootPath = folder + kEtfsBootName;
  GrldrPath = folder + kGrldrName;
  EfiBootPath = folder + kEfiBootName;
}

bool TOscdimgClass::VerifyTool() {
  for (const std::string* file : {&ToolPath, &EtfsBootPath, &EfiBootPath}) {
    if (!VerifyFile(config_, *file)) {
      LastError = kFileVerifyError;
      return false;
    }
  }
  return true;
}

// The tool files are verified before each start. The exit code plays no part here: once the tool
// has run, its output decides.
bool TOscdimgClass::Run(const std::string& commandLine, const std::string& isoPath) {
  if (!VerifyTool()) return false;
  const std::string isoFolder = path::ExtractFileDir(isoPath);
  if (!isoFolder.empty() && !platform::Files().DirExists(isoFolder)) ForceDirectories(isoFolder);
  std::string output;
  if (!RunCaptured(commandLine, output, "")) return false;
  // Drops the error of an earlier run, which would otherwise remain when the tool prints nothing.
  LastError.clear();
  return JudgeDoneOutput(output, LastError);
}

bool TOscdimgClass::MakeIsoNT5(const std::string& sourceFolder, const std::string& isoPath,
                               const std::string& label) {
  // The source folder loses its trailing backslash because one right before the closing quote
  // would escape that quote and merge the next arguments.
  return Run("\"" + ToolPath + "\" -m -o -h -n -b\"" + GrldrPath + "\" -l\"" + label + "\" \"" +
                 path::ExcludeTrailingDelimiter(sourceFolder) + "\" \"" + isoPath + "\"",
             isoPath);
}

bool TOscdimgClass::MakeIsoNT6(const std::string& sourceFolder, const std::string& isoPath,
                               const std::string& label) {
  return Run("\"" + ToolPath + "\" -m -o -h -u1 -udfver102 -b\"" + EtfsBootPath + "\" -l\"" +
                 label + "\" \"" + path::ExcludeTrailingDelimiter(sourceFolder) + "\" \"" +
                 isoPath + "\"",
             isoPath);
}

bool TOscdimgClass::MakeIsoDual(const std::string& sourceFolder, const std::string& biosBootImage,
                                const std::string& label, const std::string& isoPath) {
  // "2#" announces two boot entries, separated by "#": platform 0 is BIOS, platform EF is UEFI.
  return Run("\"" + ToolPath + "\" -h -m -o -d -g -c -n -bootdata:2#p0,e,b\"" + biosBootImage +
                 "\"#pEF,e,b\"" + EfiBootPath + "\" -l\"" + label + "\" \"" +
                 path::ExcludeTrailingDelimiter(sourceFolder) + "\" \"" + isoPath + "\"",
             isoPath);
}

}  // namespace vbx
