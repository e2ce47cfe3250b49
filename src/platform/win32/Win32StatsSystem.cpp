// CPUID, the first adapter's address (iphlpapi), 64-bit registry values, the
// SYSTEM account test and a start as the console user (wtsapi32, userenv).
// The libraries that older systems may lack are loaded at run time.
#include "platform/win32/Win32StatsSystem.h"

#include <windows.h>
#include <cpuid.h>

#include <vector>

#include "platform/win32/Win32Text.h"
#include "platform/win32/Win32Util.h"

#ifndef KEY_WOW64_64KEY
// Supplies the flag for headers that do not define it.
#define KEY_WOW64_64KEY 0x0100
#endif

namespace vbx::win32 {
namespace {

// The first bytes of IP_ADAPTER_INFO as GetAdaptersInfo fills it.
struct AdapterInfoHead {
  // The reply is read through a cast, so order and sizes must follow the system's layout. With
  // 8-byte pointers addressLength lies at 8 + 4 + 260 + 132 = 404 and address at 408.
  void* next;
  DWORD comboIndex;
  char adapterName[260];
  char description[132];
  UINT addressLength;
  BYTE address[8];
};
using GetAdaptersInfoFn = ULONG(WINAPI*)(void*, ULONG*);
using WtsQueryUserTokenFn = BOOL(WINAPI*)(ULONG, HANDLE*);
using CreateEnvironmentBlockFn = BOOL(WINAPI*)(void**, HANDLE, BOOL);
using DestroyEnvironmentBlockFn = BOOL(WINAPI*)(void*);

// Gives null when the library or the function is missing, so callers test the result before use.
// The library stays loaded, which keeps the returned pointer valid.
template <typename F>
F Proc(const wchar_t* library, const char* name) {
  HMODULE module = LoadLibraryW(library);
  return module ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
}

// The token of the process named by the "Shell" value of WinLogon (the
// desktop shell of the logged-on user), duplicated as a primary token.
HANDLE ShellProcessToken() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows NT\\CurrentVersion\\WinLogon", 0,
                    KEY_READ, &key) != ERROR_SUCCESS)
    return nullptr;
  wchar_t shell[MAX_PATH] = {};
  // One character is held back from the size: 518 of the 520 bytes are offered, so a value stored
  // without its terminator still ends in a zero.
  DWORD bytes = sizeof shell - sizeof(wchar_t), type = 0;
  const bool read = RegQueryValueExW(key, L"Shell", nullptr, &type, reinterpret_cast<BYTE*>(shell), &bytes) ==
                    ERROR_SUCCESS;
  RegCloseKey(key);
  if (!read) return nullptr;
  using SnapshotFn = HANDLE(WINAPI*)(DWORD, DWORD);
  std::wstring wanted = shell;
  // Process entries carry the bare file name, so a value such as C:\Windows\explorer.exe is cut to
  // explorer.exe before the comparison.
  if (const size_t slash = wanted.find_last_of(L"\\/"); slash != std::wstring::npos) wanted.erase(0, slash + 1);
  // Process32FirstW / NextW through kernel32 (tlhelp32 without its header's macros).
  struct Entry {
    // The system fills this directly, so the fields must match PROCESSENTRY32W in order and width;
    // heapId is pointer-sized and changes the layout between 32 and 64 bits.
    DWORD size, usage, processId;
    ULONG_PTR heapId;
    DWORD moduleId, threads, parentId;
    LONG priority;
    DWORD flags;
    wchar_t exeFile[MAX_PATH];
  };
  auto snapshot = Kernel32Function<SnapshotFn>("CreateToolhelp32Snapshot");
  auto first = Kernel32Function<BOOL(WINAPI*)(HANDLE, Entry*)>("Process32FirstW");
  auto next = Kernel32Function<BOOL(WINAPI*)(HANDLE, Entry*)>("Process32NextW");
  if (!snapshot || !first || !next) return nullptr;
  HANDLE list = snapshot(0x2 /* TH32CS_SNAPPROCESS */, 0);
  if (list == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE result = nullptr;
  Entry e{};
  // Process32FirstW fails unless the size is set beforehand.
  e.size = sizeof e;
  // Ends at the first matching process whose token could be duplicated; one that cannot be opened
  // is passed over and the search goes on.
  for (BOOL ok = first(list, &e); ok && !result; ok = next(list, &e)) {
    if (lstrcmpiW(e.exeFile, wanted.c_str()) != 0) continue;
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, e.processId);
    if (!process) continue;
    HANDLE token = nullptr;
    if (OpenProcessToken(process, TOKEN_DUPLICATE | TOKEN_QUERY, &token)) {
      // CreateProcessAsUserW takes a primary token, hence TokenPrimary. The duplicate outlives the
      // handles closed below and belongs to the caller, who must close it.
      DuplicateTokenEx(token, MAXIMUM_ALLOWED, nullptr, SecurityIdentification, TokenPrimary, &result);
      CloseHandle(token);
    }
    CloseHandle(process);
  }
  CloseHandle(list);
  return result;
}

class Win32StatsSystem : public platform::IStatsSystem {
 public:
  std::optional<std::array<uint32_t, 4>> CpuidLeaf0() override {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(0, &a, &b, &c, &d)) return std::nullopt;
    // Kept in register order eax, ebx, ecx, edx. The vendor text of leaf 0 runs ebx, edx, ecx, so
    // a reader has to swap the last two.
    return std::array<uint32_t, 4>{a, b, c, d};
  }

  std::string FirstAdapterAddress() override {
    auto get = Proc<GetAdaptersInfoFn>(L"iphlpapi.dll", "GetAdaptersInfo");
    if (!get) return {};
    ULONG size = 0;
    // The first call passes no buffer and should report an overflow together with the size needed.
    // Any other answer, such as no adapter present, gives an empty string, and the size test makes
    // sure the head can be read in full.
    if (get(nullptr, &size) != ERROR_BUFFER_OVERFLOW || size < sizeof(AdapterInfoHead)) return {};
    std::vector<unsigned char> buffer(size);
    if (get(buffer.data(), &size) != ERROR_SUCCESS) return {};
    const auto* head = reinterpret_cast<const AdapterInfoHead*>(buffer.data());
    // Limited to the 8 bytes the array holds; an Ethernet adapter reports 6.
    const UINT length = head->addressLength > 8 ? 8 : head->addressLength;
    // These are raw bytes, not hex text. The explicit length keeps zero bytes inside the address.
    return std::string(reinterpret_cast<const char*>(head->address), length);
  }

  std::optional<uint64_t> ReadQword(platform::RegRoot root, const std::string& path, const std::string& name,
                                    bool view64) override {
    HKEY key = nullptr;
    // With view64 a 32-bit process reads the 64-bit registry view instead of being redirected to
    // its own.
    if (RegOpenKeyExW(RootKey(root), Widen(path).c_str(), 0, KEY_READ | (view64 ? KEY_WOW64_64KEY : 0), &key) !=
        ERROR_SUCCESS)
      return std::nullopt;
    DWORD type = 0, bytes = sizeof(uint64_t);
    uint64_t value = 0;
    const LONG r = RegQueryValueExW(key, Widen(name).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &bytes);
    RegCloseKey(key);
    // Only a REG_QWORD of exactly 8 bytes counts. A 4-byte REG_DWORD fails on type, and a longer
    // value already fails in the query because it does not fit.
    if (r != ERROR_SUCCESS || type != REG_QWORD || bytes != sizeof value) return std::nullopt;
    return value;
  }

  // False also stands for a failed query, so it does not prove that another account is in use.
  bool RunsAsSystem() override {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    // Holds the TOKEN_USER structure and the SID it points to; a SID takes at most 68 bytes, so
    // 256 are enough.
    unsigned char buffer[256];
    DWORD size = 0;
    bool system = false;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
      SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
      PSID local = nullptr;
      // Builds S-1-5-18, the LocalSystem account, from one sub-authority; the remaining zeros are
      // unused places.
      if (AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &local)) {
        system = EqualSid(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, local) != 0;
        FreeSid(local);
      }
    }
    CloseHandle(token);
    return system;
  }

  bool StartAsConsoleUser(const std::string& commandLine) override {
    HANDLE token = nullptr;
    auto query = Proc<WtsQueryUserTokenFn>(L"wtsapi32.dll", "WTSQueryUserToken");
    auto session = Kernel32Function<DWORD(WINAPI*)()>("WTSGetActiveConsoleSessionId");
    // WTSQueryUserToken succeeds only for a caller with LocalSystem's rights and a user logged on
    // at the console. In other cases the token comes from the running desktop shell.
    if (!(query && session && query(session(), &token))) token = ShellProcessToken();
    if (!token) return false;
    void* environment = nullptr;
    auto create = Proc<CreateEnvironmentBlockFn>(L"userenv.dll", "CreateEnvironmentBlock");
    auto destroy = Proc<DestroyEnvironmentBlockFn>(L"userenv.dll", "DestroyEnvironmentBlock");
    // With a null environment the new process inherits the caller's variables instead of the
    // user's, so a failure here does not stop the start.
    if (create && !create(&environment, token, FALSE)) environment = nullptr;
    // CreateProcessAsUserW may write into the command line, so it needs a modifiable buffer of its
    // own.
    std::wstring line = Widen(commandLine);
    // Names the interactive desktop, so that windows of the new process appear to the user even
    // when the caller runs on another one.
    std::wstring desktop = L"winsta0\\default";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.lpDesktop = desktop.data();
    PROCESS_INFORMATION pi{};
    // The environment block is UTF-16, which CREATE_UNICODE_ENVIRONMENT has to announce.
    const BOOL started = CreateProcessAsUserW(token, nullptr, line.data(), nullptr, nullptr, FALSE,
                                              CREATE_NEW_CONSOLE | CREATE_UNICODE_ENVIRONMENT, environment,
                                              nullptr, &si, &pi);
    if (environment && destroy) destroy(environment);
    CloseHandle(token);
    if (!started) return false;
    // Closing these handles does not end the process; it runs on by itself.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
  }
};

}  // namespace

platform::IStatsSystem& StatsSystemPart() {
  static Win32StatsSystem part;
  return part;
}

}  // namespace vbx::win32
