#include "images/QemuClass.h"

#include <exception>

#include "core/AppConfig.h"
#include "core/EnvProbes.h"
#include "core/FileHelpers.h"
#include "core/Path.h"
#include "core/ShellHelpers.h"
#include "payload/SevenZip.h"
#include "platform/Platform.h"

namespace vbx {

namespace {

// How long an ended emulator is given to go away before the caller goes on.
constexpr uint32_t kEndWaitMs = 5000;
constexpr uint32_t kPollMs = 10;

}  // namespace

std::string BootModeOption(int mode) {
  switch (mode) {
    case 0: return "-vga std";
    case 1: return "-bios efi64.bin";
    case 2: return "-bios efi32.bin";
  }
  return {};
}

uint32_t GuestMemoryFor(uint64_t availableBytes) {
  if (availableBytes > kGuestMemoryCapBytes) return 768;
  return static_cast<uint32_t>(((availableBytes * 8) / 10) / 1048576);
}

TQemuClass::TQemuClass(TAppConfig& config)
    : ArchivePath(config.ToolDir + "Qemu.7z"),
      ToolPath(path::IncludeTrailingDelimiter(config.WorkDir) + kQemuFolder + "\\" + kQemuToolName),
      config_(config) {}

TQemuClass::~TQemuClass() {
  // Only a folder inside the work folder is ever deleted.
  const std::string work = config_.WorkDir;
  const std::string folder = path::ExtractFilePath(ToolPath);
  if (!work.empty() && folder.size() > work.size() && path::SameText(folder.substr(0, work.size()), work))
    DeleteTree(folder);
}

bool TQemuClass::EnsureTool() {
  if (platform::Files().FileExists(ToolPath)) return true;
  std::string error;
  if (!vbx::EnsureTool(config_, ArchivePath, ToolPath, path::ExtractFilePath(ToolPath), error)) {
    LastError = error;
    return false;
  }
  return true;
}

uint32_t TQemuClass::GuestMemoryMB() { return GuestMemoryFor(AvailablePhysicalMemory()); }

bool TQemuClass::Command(const std::string& target, int mode, std::string& command) {
  command.clear();
  const std::string option = BootModeOption(mode);
  if (option.empty()) {
    LastError = kQemuModeError;
    return false;
  }
  if (!EnsureTool()) return false;
  const std::string folder = path::ExcludeTrailingDelimiter(path::ExtractFilePath(ToolPath));
  command = "\"" + ToolPath + "\" -L \"" + folder + "\" -m " + std::to_string(GuestMemoryMB()) +
            " -localtime " + option + " -snapshot " + target + " -boot c";
  return true;
}

bool TQemuClass::IsoCommand(const std::string& iso, int mode, std::string& command) {
  command.clear();
  // The path goes inside quotes: a quote of its own would end them and let
  // the rest of the path pass as options.
  if (iso.empty() || iso.find('"') != std::string::npos) {
    LastError = kQemuPathError;
    return false;
  }
  return Command("-cdrom \"" + iso + "\"", mode, command);
}

bool TQemuClass::DiskCommand(int disk, int mode, std::string& command) {
  command.clear();
  if (disk < 0) {
    LastError = kQemuPathError;
    return false;
  }
  return Command("-hda \\\\.\\PhysicalDrive" + std::to_string(disk), mode, command);
}

bool TQemuClass::RunEmulator(const std::string& command, const std::atomic<bool>* stop) {
  try {
    platform::ProcessStart start;
    start.commandLine = command;
    start.showState = platform::kSwHide;
    start.inheritHandles = false;
    // No working folder: the emulator starts in the caller's current folder.
    auto process = platform::Processes().Start(start);
    if (!process) {
      LastError = std::string(kQemuStartError) + " (" + std::to_string(platform::Processes().LastError()) + ")";
      return false;
    }
    auto& shell = platform::Shell();
    uintptr_t window = 0;
    for (;;) {
      const auto waited = process->Wait(kPollMs);
      if (waited == platform::WaitResult::Signalled) {
        // Closing its window ends the emulator with 0; anything else means it
        // refused the drive or image.
        const auto code = process->ExitCode();
        if (code && *code != 0) {
          LastError = std::string(kQemuExitError) + " (" + std::to_string(*code) + ")";
          return false;
        }
        break;
      }
      if (waited == platform::WaitResult::Failed) break;
      if (!window) window = FindProcessWindow(process->Id());
      if (window) {
        // Checked on every pass, so that the emulator cannot keep a title of its own.
        const auto title = shell.WindowTitle(window);
        if (!title) window = 0;  // the window went away: look for its successor
        else if (*title != kQemuWindowTitle) shell.SetWindowTitle(window, kQemuWindowTitle);
      }
      if (stop && stop->load()) {
        process->Terminate(0);
        process->Wait(kEndWaitMs);
        break;
      }
    }
  } catch (const std::exception& e) {
    LastError = e.what();
    return false;
  }
  return true;
}

bool TQemuClass::BootIso(const std::string& iso, int mode, const std::atomic<bool>* stop) {
  LastError.clear();
  std::string command;
  if (!IsoCommand(iso, mode, command)) return false;
  return RunEmulator(command, stop);
}

bool TQemuClass::BootDisk(int disk, int mode, const std::atomic<bool>* stop) {
  LastError.clear();
  std::string command;
  if (!DiskCommand(disk, mode, command)) return false;
  return RunEmulator(command, stop);
}

}  // namespace vbx
