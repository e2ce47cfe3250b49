// The emulator driver: unpacks the PC emulator from its tool archive on first
// use, sizes the guest's memory from the host's free memory, builds the
// emulator's command line for a USB disk or an ISO image in BIOS or UEFI mode,
// runs the emulator while keeping its window title, and ends it when the work
// is stopped. "-snapshot" keeps the tried disk or image unchanged. Operations
// return false (or an empty command) with LastError set; they never throw.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace vbx {

class TAppConfig;

// The emulator's window title while a drive or image is tried.
inline constexpr const char* kQemuWindowTitle = "青柚子 - 模拟测试（按住 Ctrl + Alt 释放鼠标）";
// The caption of each entry of the pages' test menu, by boot-mode index.
inline constexpr const char* kBootModeCaptions[3] = {"BIOS", "UEFI 64位", "UEFI 32位"};
inline constexpr int kBootModeCount = 3;
inline constexpr const char* kQemuToolName = "myqemu.exe";
inline constexpr const char* kQemuFolder = "Qemu";
// The guest never gets more than this.
inline constexpr uint64_t kGuestMemoryCapBytes = 805306368;  // 768 MiB
// Failures of the driver itself; the archive's failures carry its texts.
inline constexpr const char* kQemuStartError = "Emulator start error";
inline constexpr const char* kQemuExitError = "Emulator exit error";
inline constexpr const char* kQemuModeError = "Boot mode error";
inline constexpr const char* kQemuPathError = "Image path error";

// The emulator option of a boot-mode index (0 BIOS, 1 UEFI 64-bit, 2 UEFI
// 32-bit); empty for any other index.
std::string BootModeOption(int mode);
// Whole MiB for a guest, from the available bytes: 768 above 768 MiB, else
// 80 % with the fraction dropped.
uint32_t GuestMemoryFor(uint64_t availableBytes);

class TQemuClass {
 public:
  // The archive is config.ToolDir + "Qemu.7z"; the emulator comes out into
  // config.WorkDir + "Qemu\".
  explicit TQemuClass(TAppConfig& config);
  // Deletes the emulator's folder from the work folder.
  ~TQemuClass();
  TQemuClass(const TQemuClass&) = delete;
  TQemuClass& operator=(const TQemuClass&) = delete;

  std::string ArchivePath;
  std::string ToolPath;
  std::string LastError;

  // True when the emulator is there; unpacks it (verified first) when it is not.
  bool EnsureTool();
  // The guest memory of a start now, in whole MiB.
  uint32_t GuestMemoryMB();
  // The command lines; false with an empty command (and LastError) when the
  // emulator is not there or the arguments are refused.
  bool IsoCommand(const std::string& iso, int mode, std::string& command);
  bool DiskCommand(int disk, int mode, std::string& command);
  // Starts the command hidden and waits for the emulator to end, polling every
  // 10 ms: keeps the title of its window, and ends it once `stop` (may be
  // null) is set. False with LastError when it could not be started or ended
  // by itself with an exit code other than 0.
  bool RunEmulator(const std::string& command, const std::atomic<bool>* stop);
  bool BootIso(const std::string& iso, int mode, const std::atomic<bool>* stop);
  bool BootDisk(int disk, int mode, const std::atomic<bool>* stop);

 private:
  bool Command(const std::string& target, int mode, std::string& command);

  TAppConfig& config_;
};

}  // namespace vbx
