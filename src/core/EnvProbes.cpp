/*
 * Answers questions about the running Windows from registry values, system files and the platform
 * environment. Most functions only forward to that environment, while the PE, firmware and exFAT
 * probes draw conclusions from several facts. Checks for files in the system folder hold an
 * FsRedirectionOff, so that a 32-bit process on 64-bit Windows sees the real folder.
 */
#include "core/EnvProbes.h"

#include "core/Path.h"
#include "core/TextHelpers.h"
#include "platform/Platform.h"

namespace vbx {
namespace {

using platform::Env;
using platform::RegRoot;

constexpr uint32_t kErrorInvalidFunction = 1;

}  // namespace

FsRedirectionOff::FsRedirectionOff() {
  // Remembers whether switching off succeeded, so the destructor reverts only what this object
  // changed.
  if (IsWow64()) active_ = DisableFsRedirection();
}

FsRedirectionOff::~FsRedirectionOff() {
  if (active_) RevertFsRedirection();
}

bool IsRunningInPE() {
  auto& reg = platform::Registry();
  const bool view64 = IsWow64();
  if (reg.KeyExists(RegRoot::LocalMachine, "SYSTEM\\CurrentControlSet\\Control\\MiniNT", view64))
    return true;
  auto options = reg.ReadString(RegRoot::LocalMachine, "SYSTEM\\CurrentControlSet\\Control",
                                "SystemStartOptions", view64);
  if (options && path::LowerAscii(*options).find("minint") != std::string::npos) return true;
  // A missing or zero install date is taken as a sign of PE, since a normal setup records one.
  auto installDate = reg.ReadDword(RegRoot::LocalMachine,
                                   "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                   "InstallDate", view64);
  if (!installDate || *installDate == 0) return true;

  FsRedirectionOff redirectionOff;
  auto& fs = platform::Files();
  const std::string sys = path::IncludeTrailingDelimiter(GetSystemDir());
  return fs.FileExists(sys + "WPEInit.exe") && fs.FileExists(sys + "WPEUtil.exe");
}

bool IsUEFIFirmware() {
  // Legacy BIOS answers the firmware variable call with "invalid function". Another error code
  // means UEFI, and no answer at all counts as not UEFI.
  auto error = Env().FirmwareProbeError();
  return error && *error != kErrorInvalidFunction;
}

bool CheckExFatSupport(std::string& message) {
  const auto v = Env().Version();
  if (v.major >= 6) return true;
  // Refuses 5.0 and 5.1 below service pack 2; 5.1 with service pack 2 and 5.2 go on to the driver
  // check.
  if (v.major < 5 || (v.major == 5 && v.minor == 0) ||
      (v.major == 5 && v.minor == 1 && v.servicePackMajor < 2)) {
    message = kExFatUnsupported;
    return false;
  }
  bool present;
  {
    FsRedirectionOff redirectionOff;
    present = platform::Files().FileExists(path::IncludeTrailingDelimiter(GetSystemDir()) +
                                           "drivers\\exfat.sys");
  }
  if (!present) {
    message = kExFatNeedsPatch;
    return false;
  }
  return true;
}

bool IsWow64() { return Env().IsWow64Process(); }
bool DisableFsRedirection() { return Env().DisableFsRedirection(); }
bool RevertFsRedirection() { return Env().RevertFsRedirection(); }

std::string GetOSName() { return OsNameFromVersion(Env().Version()); }
std::string GetOSShortName() { return OsShortNameFrom(GetOSName()); }

uint64_t TotalPhysicalMemory() { return Env().TotalPhysicalMemory(); }
uint64_t AvailablePhysicalMemory() { return Env().AvailablePhysicalMemory(); }
std::string GetWindowsDir() { return Env().WindowsDir(); }
std::string GetSystemDir() { return Env().SystemDir(); }
std::string GetTempDir() { return Env().TempDir(); }
std::string GetSpecialFolder(int csidl) { return Env().SpecialFolder(csidl); }

}  // namespace vbx
