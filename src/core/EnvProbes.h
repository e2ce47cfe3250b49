// Probes of the running system.
#pragma once

#include <cstdint>
#include <string>

namespace vbx {

bool IsRunningInPE();
bool IsUEFIFirmware();
// False with the message to show when this Windows cannot format exFAT.
bool CheckExFatSupport(std::string& message);
bool IsWow64();
bool DisableFsRedirection();
bool RevertFsRedirection();
std::string GetOSName();
std::string GetOSShortName();
uint64_t TotalPhysicalMemory();
uint64_t AvailablePhysicalMemory();
std::string GetWindowsDir();
std::string GetSystemDir();
std::string GetTempDir();  // keeps its trailing delimiter
std::string GetSpecialFolder(int csidl);
// Shell folder ids (CSIDL values) the program asks for.
inline constexpr int kCsidlPersonal = 0x05;
inline constexpr int kCsidlCommonPrograms = 0x17;
inline constexpr int kCsidlCommonDesktop = 0x19;
inline constexpr int kCsidlAppData = 0x1a;
inline constexpr int kCsidlLocalAppData = 0x1c;
inline constexpr int kCsidlCommonAppData = 0x23;
inline constexpr int kCsidlCommonDocuments = 0x2e;

// Switches off the file-system redirection for the life of the object when the
// process runs under WOW64; restores it afterwards.
class FsRedirectionOff {
 public:
  FsRedirectionOff();
  ~FsRedirectionOff();
  FsRedirectionOff(const FsRedirectionOff&) = delete;
  FsRedirectionOff& operator=(const FsRedirectionOff&) = delete;

 private:
  bool active_ = false;
};

inline constexpr const char* kExFatUnsupported = "当前操作系统不支持ExFat文件系统。";
inline constexpr const char* kExFatNeedsPatch =
    "当前操作系统需要补丁KB955704的支持才能使用ExFat文件系统。";

}  // namespace vbx
