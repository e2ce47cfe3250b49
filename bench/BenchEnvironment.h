// The environment and registry of the native benchmarks: a Windows 10
// computer, as little as the configuration asks of them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/Platform.h"

namespace vbx::bench {

// The rest of the platform, as little as the configuration asks of it.
class BenchEnvironment : public platform::IEnvironment {
 public:
  // No variable is set, which the caller can tell from a variable set to an empty string.
  std::optional<std::string> Variable(const std::string&) override { return std::nullopt; }
  std::vector<std::string> Arguments() override { return {}; }
  std::string ProgramPath() override { return "C:\\VBX\\Veltrobox.exe"; }
  // The values fill the fields of OsVersion by position, so a change in the order of those fields
  // changes what is reported here without any other edit.
  platform::OsVersion Version() override { return {10, 0, 19045, 0, false, false, true}; }
  platform::NumberFormat UserNumberFormat() override { return {}; }
  std::string WindowsDir() override { return "C:\\Windows"; }
  std::string SystemDir() override { return "C:\\Windows\\System32"; }
  // This path ends with a backslash while WindowsDir and SystemDir end without one, so a file name
  // can be appended to it directly.
  std::string TempDir() override { return "C:\\Temp\\"; }
  // The folder number is ignored: two different special folders come back as the same path.
  std::string SpecialFolder(int) override { return "C:\\Users\\Bench"; }
  std::string KnownFolderDefaultPath(const std::string&) override { return {}; }
  std::string ModuleString(const std::string&, uint32_t) override { return {}; }
  // The shift gives 8 * 1,073,741,824 = 8,589,934,592 bytes. It needs the ull suffix, because the
  // result does not fit in a 32-bit int.
  uint64_t TotalPhysicalMemory() override { return 8ull << 30; }
  uint64_t AvailablePhysicalMemory() override { return 4ull << 30; }
  std::optional<uint32_t> FirmwareProbeError() override { return std::nullopt; }
  uint16_t ProcessorArchitecture() override { return 9; }
  uint32_t ProductType() override { return 0; }
  bool IsWow64Process() override { return false; }
  // Turning redirection off and on again both report success and change nothing, so a caller that
  // pairs the two calls carries on as usual.
  bool DisableFsRedirection() override { return true; }
  bool RevertFsRedirection() override { return true; }
  // The three conversions hand the bytes back unchanged. That is exact for ASCII text, which is
  // the same in UTF-8 and in the Windows code pages; other bytes pass through unconverted.
  std::string AnsiToUtf8(const std::string& s) override { return s; }
  std::string Utf8ToAnsi(const std::string& s) override { return s; }
  std::string OemToUtf8(const std::string& s) override { return s; }
};

// Acts as an empty registry that refuses changes. It holds no state, so the answers depend neither
// on the root, key or flag passed in nor on earlier calls.
class BenchRegistry : public platform::IRegistry {
 public:
  bool KeyExists(platform::RegRoot, const std::string&, bool) override { return false; }
  // A missing value is reported as nullopt, so it stays distinct from a stored empty string, or
  // from a stored 0 in ReadDword.
  std::optional<std::string> ReadString(platform::RegRoot, const std::string&, const std::string&, bool) override {
    return std::nullopt;
  }
  std::optional<uint32_t> ReadDword(platform::RegRoot, const std::string&, const std::string&, bool) override {
    return std::nullopt;
  }
  std::vector<std::string> SubKeys(platform::RegRoot, const std::string&, bool) override { return {}; }
  std::vector<std::string> ValueNames(platform::RegRoot, const std::string&, bool) override { return {}; }
  // The writing calls report failure instead of a pretended success, which agrees with the reads:
  // nothing written could be read back.
  bool WriteExpandString(platform::RegRoot, const std::string&, const std::string&, const std::string&,
                         bool) override {
    return false;
  }
  bool CreateKey(platform::RegRoot, const std::string&, bool) override { return false; }
  bool WriteString(platform::RegRoot, const std::string&, const std::string&, const std::string&, bool) override {
    return false;
  }
  bool WriteDword(platform::RegRoot, const std::string&, const std::string&, uint32_t, bool) override {
    return false;
  }
  bool DeleteValue(platform::RegRoot, const std::string&, const std::string&, bool) override { return false; }
  bool DeleteKey(platform::RegRoot, const std::string&, bool) override { return false; }
  bool LoadHive(const std::string&, const std::string&) override { return false; }
  bool UnloadHive(const std::string&) override { return false; }
};

}  // namespace vbx::bench
