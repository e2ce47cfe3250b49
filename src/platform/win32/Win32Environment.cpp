// Environment variables, version, folders, memory, firmware, WOW64 and code pages.
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include "platform/win32/Win32Parts.h"
#include "platform/win32/Win32Util.h"
#include "platform/win32/Win32Text.h"

namespace vbx::win32 {
namespace {

// The returned count includes the terminator: "," gives 2, an empty setting 1 and a failure 0. The
// last two both yield the fallback.
std::string LocaleText(LCTYPE type, const char* fallback) {
  wchar_t buffer[16] = {};
  if (GetLocaleInfoW(LOCALE_USER_DEFAULT, type, buffer, 16) <= 1) return fallback;
  return Narrow(buffer);
}

class Win32Environment : public platform::IEnvironment {
 public:
  std::optional<std::string> Variable(const std::string& name) override {
    std::wstring wname = Widen(name);
    // The first call returns the size with the terminator, the second the length without it. For
    // "abc" that is 4, then 3, and the resize drops the spare character.
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    // Only "not found" counts as absent; another error is reported as an empty value.
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    value.resize(n);
    return Narrow(value);
  }

  std::vector<std::string> Arguments() override {
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    // Starts at 1 to leave out the program name. If the command line cannot be split, argv is null
    // and the list stays empty.
    for (int i = 1; argv && i < count; ++i) args.push_back(Narrow(argv[i]));
    // The pointers and their strings share one block, so a single LocalFree releases everything;
    // the texts must have been copied by then.
    if (argv) LocalFree(argv);
    return args;
  }

  std::string ProgramPath() override {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
      DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
      if (n == 0) return {};
      // A path that does not fit is cut and n equals the buffer size, so only a smaller n proves
      // the path complete. The buffer grows from 260 to 520 and so on until it does.
      if (n < buffer.size()) {
        buffer.resize(n);
        return Narrow(buffer);
      }
      buffer.resize(buffer.size() * 2);
    }
  }

  platform::OsVersion Version() override {
    OSVERSIONINFOEXW info;
    ZeroMemory(&info, sizeof info);
    info.dwOSVersionInfoSize = sizeof info;
    platform::OsVersion v;
    // If the query fails, the caller gets a default-constructed OsVersion.
    if (!GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info))) return v;
    v.major = info.dwMajorVersion;
    v.minor = info.dwMinorVersion;
    v.build = info.dwBuildNumber;
    v.servicePackMajor = info.wServicePackMajor;
    v.server = info.wProductType != VER_NT_WORKSTATION;
    // This metric is nonzero on Windows Server 2003 R2 alone; later R2 servers must be told apart
    // by their version numbers.
    v.serverR2 = GetSystemMetrics(SM_SERVERR2) != 0;
    v.nt = info.dwPlatformId == VER_PLATFORM_WIN32_NT;
    return v;
  }

  platform::NumberFormat UserNumberFormat() override {
    return {LocaleText(LOCALE_STHOUSAND, ","), LocaleText(LOCALE_SDECIMAL, ".")};
  }

  std::string WindowsDir() override {
    wchar_t buffer[MAX_PATH] = {};
    UINT n = GetWindowsDirectoryW(buffer, MAX_PATH);
    // When the buffer is too small the call returns the size it needs, which is at least MAX_PATH,
    // and the contents must not be used. That case and a failure (0) both give an empty string.
    return n && n < MAX_PATH ? Narrow(buffer) : std::string();
  }

  std::string SystemDir() override {
    wchar_t buffer[MAX_PATH] = {};
    UINT n = GetSystemDirectoryW(buffer, MAX_PATH);
    return n && n < MAX_PATH ? Narrow(buffer) : std::string();
  }

  // Unlike the Windows and system folders, this path ends with a backslash. The call does not
  // check that the folder exists.
  std::string TempDir() override {
    wchar_t buffer[MAX_PATH] = {};
    DWORD n = GetTempPathW(MAX_PATH, buffer);
    return n && n < MAX_PATH ? Narrow(buffer) : std::string();
  }

  std::string SpecialFolder(int csidl) override {
    wchar_t buffer[MAX_PATH] = {};
    // FALSE means the folder is not created when missing; the call then fails and the result is
    // empty.
    if (!SHGetSpecialFolderPathW(nullptr, buffer, csidl, FALSE)) return {};
    return Narrow(buffer);
  }

  std::string KnownFolderDefaultPath(const std::string& guid) override {
    // Vista and later only: looked up at run time so that the program starts on XP.
    using Getter = HRESULT(WINAPI*)(REFGUID, DWORD, HANDLE, PWSTR*);
    // Looked up once and kept. GetModuleHandleW is enough, with no load to balance, because the
    // program already imports from shell32.dll.
    static const auto getter = reinterpret_cast<Getter>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"shell32.dll"), "SHGetKnownFolderPath")));
    if (!getter) return {};
    GUID id{};
    std::wstring text = Widen(guid);
    // Expects the GUID in braces.
    if (FAILED(CLSIDFromString(text.data(), &id))) return {};
    PWSTR found = nullptr;
    // Together these ask for the folder's default location, even if the user has moved it or it
    // does not exist.
    constexpr DWORD kDontVerify = 0x00004000, kDefaultPath = 0x00000400;
    std::string result;
    if (SUCCEEDED(getter(id, kDontVerify | kDefaultPath, nullptr, &found)) && found) result = Narrow(found);
    if (found) CoTaskMemFree(found);
    return result;
  }

  std::string ModuleString(const std::string& module, uint32_t id) override {
    // Mapped as data, so none of the module's code runs.
    HMODULE h = LoadLibraryExW(Widen(module).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!h) return {};
    wchar_t* text = nullptr;
    // Length 0 asks for a read-only pointer into the resource itself.
    const int n = LoadStringW(h, id, reinterpret_cast<wchar_t*>(&text), 0);
    // Resource strings have no terminator, so the count n sets the end. The text lies inside the
    // mapped module and has to be copied before FreeLibrary.
    std::string result = n > 0 && text ? Narrow(std::wstring(text, static_cast<size_t>(n))) : std::string();
    FreeLibrary(h);
    return result;
  }

  uint64_t TotalPhysicalMemory() override {
    MEMORYSTATUSEX status{};
    // The call fails unless the structure's size is filled in first.
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
  }

  uint64_t AvailablePhysicalMemory() override {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) ? status.ullAvailPhys : 0;
  }

  std::optional<uint32_t> FirmwareProbeError() override {
    using Fn = DWORD(WINAPI*)(LPCWSTR, LPCWSTR, PVOID, DWORD);
    auto get = Kernel32Function<Fn>("GetFirmwareEnvironmentVariableW");
    if (!get) return std::nullopt;
    get(L"", L"{00000000-0000-0000-0000-000000000000}", nullptr, 0);
    // The error left by the call is the result itself, so nothing may come between the two.
    // nullopt means the system lacks the function.
    return GetLastError();
  }

  uint16_t ProcessorArchitecture() override {
    // A 32-bit process on 64-bit Windows sees the machine only through the
    // native call; a system without it (older than XP) is an x86 one.
    using Fn = void(WINAPI*)(LPSYSTEM_INFO);
    auto native = Kernel32Function<Fn>("GetNativeSystemInfo");
    if (!native) return PROCESSOR_ARCHITECTURE_INTEL;
    SYSTEM_INFO info{};
    native(&info);
    return info.wProcessorArchitecture;
  }

  uint32_t ProductType() override {
    using Fn = BOOL(WINAPI*)(DWORD, DWORD, DWORD, DWORD, PDWORD);
    auto get = Kernel32Function<Fn>("GetProductInfo");
    if (!get) return 0;
    const platform::OsVersion v = Version();
    DWORD type = 0;
    // 0 covers both a system without the function and a call that failed.
    return get(v.major, v.minor, v.servicePackMajor, 0, &type) ? type : 0;
  }

  bool IsWow64Process() override {
    using Fn = BOOL(WINAPI*)(HANDLE, PBOOL);
    auto isWow64 = Kernel32Function<Fn>("IsWow64Process");
    BOOL result = FALSE;
    // Stays false where the function does not exist, as well as for a 64-bit process.
    return isWow64 && isWow64(GetCurrentProcess(), &result) && result;
  }

  // One process-wide saved value, as the system's pair of calls expects.
  bool DisableFsRedirection() override {
    using Fn = BOOL(WINAPI*)(PVOID*);
    // A system without this function has no redirection to turn off, so the answer is still true.
    if (auto disable = Kernel32Function<Fn>("Wow64DisableWow64FsRedirection")) disable(&saved_);
    return true;
  }

  bool RevertFsRedirection() override {
    using Fn = BOOL(WINAPI*)(PVOID);
    if (auto revert = Kernel32Function<Fn>("Wow64RevertWow64FsRedirection")) revert(saved_);
    return true;
  }

  // The ANSI and OEM code pages differ above byte 127, so the conversion must match the source:
  // 0x82 is "é" in OEM page 437 but a low quotation mark in ANSI page 1252.
  std::string AnsiToUtf8(const std::string& bytes) override { return CodePageToUtf8(bytes, CP_ACP); }
  std::string Utf8ToAnsi(const std::string& text) override { return Utf8ToCodePage(text, CP_ACP); }
  std::string OemToUtf8(const std::string& bytes) override { return CodePageToUtf8(bytes, CP_OEMCP); }

 private:
  // Filled by the disable call and handed back by the revert. A second disable before the revert
  // would overwrite it, so the calls must come in pairs, and on one thread, since redirection is a
  // per-thread setting.
  PVOID saved_ = nullptr;
};

}  // namespace

// Built on the first call and shared by its callers, together with the saved redirection value.
platform::IEnvironment& EnvironmentPart() {
  static Win32Environment instance;
  return instance;
}

}  // namespace vbx::win32
