/*
 * Builds GDisk32 command lines and runs them against one disk at a time. Each operation first has
 * EnsureTool check the program, then hands the text made by Line to RunExpecting, which looks for
 * a success word in the output, or to RunAndCheck where the output is not read. LastError is not
 * cleared on success, so it is meaningful only after a false return.
 */
#include "disk/GDiskClass.h"

#include "payload/PayloadDigest.h"
#include "core/AppConfig.h"
#include "core/Path.h"
#include "core/Runner.h"
#include "core/TextHelpers.h"

namespace vbx::disk {

namespace {

std::string LastLine(const std::string& text) {
  // Trimmed before the search, so that the newline ending the output does not yield an empty last
  // line.
  const std::string trimmed = Trim(text);
  const size_t cut = trimmed.find_last_of('\n');
  return Trim(cut == std::string::npos ? trimmed : trimmed.substr(cut + 1));
}

}  // namespace

TGDiskClass::TGDiskClass(TAppConfig& config)
    : ToolPath(path::Join(config.ToolDir, "GDisk32.exe")), config_(config) {}

bool TGDiskClass::EnsureTool() {
  if (platform::Files().FileExists(ToolPath) && VerifyFile(config_, ToolPath)) return true;
  LastError = "File verify error";
  return false;
}

std::string TGDiskClass::Line(int disk, const std::string& arguments) const {
  return "\"" + ToolPath + "\" " + std::to_string(disk + 1) + " " + arguments;
}

bool TGDiskClass::RunExpecting(const std::string& commandLine, const std::string& marker,
                               const std::string& error) {
  std::string output;
  const bool ran = RunCaptured(commandLine, output, config_.WorkDir);
  // A plain text search: the asterisks of "*CREATED*" must appear in the output, they are not
  // wildcards.
  if (ran && path::LowerAscii(output).find(path::LowerAscii(marker)) != std::string::npos) return true;
  const std::string detail = LastLine(output);
  LastError = detail.empty() ? error : error + ": " + detail;
  return false;
}

bool TGDiskClass::WipeDisk(int disk) {
  return EnsureTool() &&
         RunExpecting(Line(disk, "/y /mbr /wipe /p"), "reinitialised", "Partition initialize error");
}

bool TGDiskClass::CreateEfiPartition(int disk, int sizeMiB) {
  return EnsureTool() &&
         RunExpecting(Line(disk, "/y /cre /pri /for /q /y /sz:" + std::to_string(sizeMiB) + " /v:EFI /end"),
                      "*CREATED*", "EFI partition create error");
}

// Disk 1, 4096 MiB and file system 2 give "2 /y /cre /pri /for /q /y /sz:4096 /ntfs" after the
// tool path. Only 2 adds a switch; 0 and 1 run the same command line.
bool TGDiskClass::CreatePartition(int disk, int sizeMiB, int fileSystem) {
  std::string arguments = "/y /cre /pri /for /q /y";
  if (sizeMiB != 0) arguments += " /sz:" + std::to_string(sizeMiB);
  if (fileSystem == 2) arguments += " /ntfs";
  return EnsureTool() && RunExpecting(Line(disk, arguments), "*CREATED*", "Partition create error");
}

bool TGDiskClass::DeleteAllPartitions(int disk) {
  if (!EnsureTool()) return false;
  if (RunAndCheck(Line(disk, "/y /del /all"), platform::kSwHide, config_.WorkDir, kInfinite)) return true;
  LastError = "Partition delete error";
  return false;
}

bool TGDiskClass::DeletePartition(int disk, int partition) {
  if (!EnsureTool()) return false;
  RunAndCheck(Line(disk, "/y /del /p:" + std::to_string(partition + 1)), platform::kSwHide,
              config_.WorkDir, kInfinite);
  return true;
}

}  // namespace vbx::disk
