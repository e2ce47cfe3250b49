// Physical disks and volumes through the Win32 device calls.
#include <windows.h>
#include <winioctl.h>
#include <shlobj.h>

#include <cstring>

#include "platform/win32/DiskNotifier.h"
#include "platform/win32/Win32Util.h"
#include "platform/win32/Win32Parts.h"
#include "platform/win32/Win32Text.h"

namespace vbx::win32 {
namespace {

// Owns the handle it is given and closes it on destruction. Its calls return the raw bytes the
// system wrote, cut to the count reported, and set error to 0; on failure they return nullopt and
// put the Win32 code in error.
class Win32Device : public platform::IDevice {
 public:
  explicit Win32Device(HANDLE handle) : handle_(handle) {}
  ~Win32Device() override { CloseHandle(handle_); }

  std::optional<std::string> DeviceDescriptor(size_t capacity, uint32_t& error) override {
    STORAGE_PROPERTY_QUERY query;
    // Clears the padding and the trailing parameter bytes too, since the whole structure is sent
    // to the driver.
    std::memset(&query, 0, sizeof query);
    query.PropertyId = StorageDeviceProperty;
    query.QueryType = PropertyStandardQuery;
    return Control(IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, capacity, error);
  }
  std::optional<std::string> Geometry(size_t capacity, uint32_t& error) override {
    return Control(IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, capacity, error);
  }
  std::optional<std::string> DriveLayout(size_t capacity, uint32_t& error) override {
    return Control(IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, capacity, error);
  }
  std::optional<std::string> PartitionInfoEx(uint32_t& error) override {
    return Control(IOCTL_DISK_GET_PARTITION_INFO_EX, nullptr, 0, sizeof(PARTITION_INFORMATION_EX), error);
  }
  std::optional<std::string> PartitionInfo(uint32_t& error) override {
    return Control(IOCTL_DISK_GET_PARTITION_INFO, nullptr, 0, sizeof(PARTITION_INFORMATION), error);
  }
  std::optional<std::string> VolumeExtents(uint32_t& error) override {
    // Room for 32 extents: more than any volume spans.
    return Control(IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, 8 + 32 * sizeof(DISK_EXTENT), error);
  }
  // Seeks first, so each call stands alone whatever the handle's position was. The handle must
  // have been opened with read access, and on a raw disk Windows wants offset and count in whole
  // sectors. A read that gets less than count returns the shorter string.
  std::optional<std::string> ReadBytes(uint64_t offset, size_t count, uint32_t& error) override {
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    std::string out(count, '\0');
    DWORD got = 0;
    if (!SetFilePointerEx(handle_, at, nullptr, FILE_BEGIN) ||
        !ReadFile(handle_, out.data(), static_cast<DWORD>(out.size()), &got, nullptr)) {
      error = GetLastError();
      return std::nullopt;
    }
    error = 0;
    out.resize(got);
    return out;
  }

 private:
  // Shared path of the queries above. Capacity is the largest answer accepted: the system writes
  // into a zero-filled buffer of that size, which is then cut to the bytes returned.
  std::optional<std::string> Control(DWORD code, void* in, DWORD inSize, size_t capacity, uint32_t& error) {
    std::string out(capacity, '\0');
    DWORD got = 0;
    if (!DeviceIoControl(handle_, code, in, inSize, out.data(), static_cast<DWORD>(out.size()), &got, nullptr)) {
      error = GetLastError();
      return std::nullopt;
    }
    error = 0;
    out.resize(got);
    return out;
  }

  HANDLE handle_;
};

// ---------------------------------------------------------------- wine drives
//
// Under wine a drive letter is a symbolic link in the prefix's dosdevices
// folder, kept by wine's mount manager. Its wine-only control code defines a
// letter for a unix folder (type fixed) or removes it (type "no root").

constexpr DWORD kDefineUnixDrive = CTL_CODE('m', 32, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);

// Fixed head of the request; its field order and widths are the binary layout sent to the mount
// manager. Strings follow the head and are found by byte offsets counted from its start, and an
// offset left at 0 means that string is absent.
struct UnixDriveRequest {
  ULONG size;
  ULONG type;
  ULONG fsType;
  DWORD serial;
  ULONGLONG unixDevice;
  WCHAR letter;
  USHORT mountPointOffset;
  USHORT deviceOffset;
  USHORT labelOffset;
};

// Wine's ntdll exports this function and the one of Windows does not, so its presence tells them
// apart.
bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Returns an empty string when the function is missing or finds no path. Trailing slashes are cut,
// so "/data/x/" becomes "/data/x", but a lone "/" stays.
std::string UnixPathOf(const std::string& windowsPath) {
  using Fn = char*(CDECL*)(LPCWSTR);
  auto toUnix = Kernel32Function<Fn>("wine_get_unix_file_name");
  if (!toUnix) return {};
  char* unix = toUnix(Widen(windowsPath).c_str());
  if (!unix) return {};
  std::string path = unix;
  // Wine allocates the result on the process heap, so it is released there, after the copy has
  // been taken.
  HeapFree(GetProcessHeap(), 0, unix);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Sends one request to wine's mount manager. An empty unixPath sends the head alone, as used for
// removing a letter.
bool DefineWineDrive(wchar_t letter, UINT type, const std::string& unixPath) {
  std::string request(sizeof(UnixDriveRequest), '\0');
  auto* r = reinterpret_cast<UnixDriveRequest*>(request.data());
  r->size = sizeof(UnixDriveRequest);
  r->type = type;
  r->letter = letter;
  if (!unixPath.empty()) {
    // The path begins right after the 32-byte head: "/tmp" gives offset 32 and a request of 37
    // bytes with its NUL. The offset is set before appending because growing the string may move
    // the buffer and leave r dangling.
    r->mountPointOffset = static_cast<USHORT>(request.size());
    request += unixPath;
    request += '\0';
  }
  HANDLE manager = CreateFileW(L"\\\\.\\MountPointManager", GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (manager == INVALID_HANDLE_VALUE) return false;
  DWORD got = 0;
  BOOL ok = DeviceIoControl(manager, kDefineUnixDrive, request.data(), static_cast<DWORD>(request.size()),
                            nullptr, 0, &got, nullptr);
  CloseHandle(manager);
  return ok != FALSE;
}

// Bit 0 of the mask is A, so D tests bit 3. The letter must be A to Z in upper case, as LetterOf
// returns it.
bool LetterInUse(wchar_t letter) { return (GetLogicalDrives() >> (letter - L'A')) & 1; }

// Looks only at the first character: "d:\" gives D. Empty text or a first character that is no
// ASCII letter gives 0, which callers treat as invalid.
wchar_t LetterOf(const std::string& text) {
  if (text.empty()) return 0;
  wchar_t c = static_cast<wchar_t>(text[0]);
  if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  return (c >= L'A' && c <= L'Z') ? c : 0;
}

// ---------------------------------------------------------------- the disks

class Win32Disks : public platform::IDisks {
 public:
  std::unique_ptr<platform::IDevice> Open(const std::string& devicePath, platform::DeviceAccess access,
                                          uint32_t& error) override {
    // Query asks for no access rights, enough for querying attributes but not for ReadBytes.
    // ReadExclusive shares nothing, so the open fails while another conflicting handle exists.
    DWORD rights = access == platform::DeviceAccess::Query ? 0 : GENERIC_READ;
    DWORD share = access == platform::DeviceAccess::ReadExclusive ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE;
    HANDLE h = CreateFileW(Widen(devicePath).c_str(), rights, share, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      error = GetLastError();
      return nullptr;
    }
    error = 0;
    return std::make_unique<Win32Device>(h);
  }

  std::vector<std::string> VolumeNames() override {
    using First = HANDLE(WINAPI*)(LPWSTR, DWORD);
    using Next = BOOL(WINAPI*)(HANDLE, LPWSTR, DWORD);
    using Close = BOOL(WINAPI*)(HANDLE);
    auto first = Kernel32Function<First>("FindFirstVolumeW");
    auto next = Kernel32Function<Next>("FindNextVolumeW");
    auto close = Kernel32Function<Close>("FindVolumeClose");
    std::vector<std::string> names;
    if (!first || !next || !close) return names;
    wchar_t name[MAX_PATH + 1] = {};
    HANDLE find = first(name, MAX_PATH);
    if (find == INVALID_HANDLE_VALUE) return names;
    // The first call has already filled in a name, so it is stored before the next one is
    // requested.
    do {
      names.push_back(Narrow(name));
    } while (next(find, name, MAX_PATH));
    close(find);
    return names;
  }

  std::string FirstMountPath(const std::string& volumeName) override {
    using Fn = BOOL(WINAPI*)(LPCWSTR, LPWCH, DWORD, PDWORD);
    auto paths = Kernel32Function<Fn>("GetVolumePathNamesForVolumeNameW");
    if (!paths) return {};
    std::wstring buffer(1024, L'\0');
    DWORD needed = 0;
    if (!paths(Widen(volumeName).c_str(), buffer.data(), static_cast<DWORD>(buffer.size()), &needed)) return {};
    // The buffer holds a list of NUL-terminated paths, and c_str() makes the conversion stop after
    // the first. A volume without a mount path gives an empty string, just as a failed call does.
    return Narrow(buffer.c_str());
  }

  std::optional<platform::VolumeInformation> VolumeInfo(const std::string& root) override {
    QuietErrors quiet;
    wchar_t label[MAX_PATH + 1] = {}, fs[MAX_PATH + 1] = {};
    DWORD serial = 0, maxLength = 0, flags = 0;
    if (!GetVolumeInformationW(Widen(root).c_str(), label, MAX_PATH, &serial, &maxLength, &flags, fs, MAX_PATH))
      return std::nullopt;
    return platform::VolumeInformation{Narrow(label), serial, Narrow(fs)};
  }

  bool DefineDosDevice(uint32_t flags, const std::string& letter, const std::string& target) override {
    std::wstring wideTarget = Widen(target);
    // An empty target is passed as null, which together with the removal flag lets Windows drop
    // the letter's current definition without matching a path.
    return ::DefineDosDeviceW(flags, Widen(letter).c_str(), target.empty() ? nullptr : wideTarget.c_str()) != 0;
  }

  bool DeleteVolumeMountPoint(const std::string& mountPoint) override {
    using Fn = BOOL(WINAPI*)(LPCWSTR);
    auto remove = Kernel32Function<Fn>("DeleteVolumeMountPointW");
    return remove && remove(Widen(mountPoint).c_str());
  }

  void AnnounceDriveRemoved(const std::string& root) override {
    SHChangeNotify(SHCNE_DRIVEREMOVED, SHCNF_PATHW, Widen(root).c_str(), nullptr);
  }

  // A letter in use is refused up front, because DefineDosDeviceW would otherwise stack the new
  // definition over the existing one. Under wine the folder is first translated to its unix path,
  // and an untranslatable folder gives false without a request being sent.
  bool MapFolderLetter(const std::string& letter, const std::string& folder) override {
    wchar_t l = LetterOf(letter);
    if (!l || LetterInUse(l)) return false;
    if (UnderWine()) {
      std::string unix = UnixPathOf(folder);
      return !unix.empty() && DefineWineDrive(l, DRIVE_FIXED, unix);
    }
    // The device name must be in the form "D:", without a trailing backslash.
    const wchar_t device[] = {l, L':', 0};
    return ::DefineDosDeviceW(0, device, Widen(folder).c_str()) != 0;
  }

  bool UnmapFolderLetter(const std::string& letter) override {
    wchar_t l = LetterOf(letter);
    if (!l || !LetterInUse(l)) return false;
    if (UnderWine()) return DefineWineDrive(l, DRIVE_NO_ROOT_DIR, {});
    const wchar_t device[] = {l, L':', 0};
    return ::DefineDosDeviceW(DDD_REMOVE_DEFINITION, device, nullptr) != 0;
  }

  // Compares the identity of the opened folders, not their spelling, so two different paths to one
  // folder match. If either cannot be opened, the answer is false.
  bool SameFolder(const std::string& a, const std::string& b) override {
    auto open = [](const std::string& p) {
      // Backup semantics are required to open a folder at all; reading attributes and sharing
      // everything keeps the open from clashing with other users of it.
      return CreateFileW(Widen(p).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    };
    QuietErrors quiet;
    HANDLE ha = open(a);
    if (ha == INVALID_HANDLE_VALUE) return false;
    HANDLE hb = open(b);
    if (hb == INVALID_HANDLE_VALUE) {
      CloseHandle(ha);
      return false;
    }
    bool same = false;
    // The file id names a file across all paths that reach it (Windows 8 and
    // later, and wine); older systems compare volume serial and file index.
    struct FileId {
      ULONGLONG volume;
      BYTE id[16];
    } ia{}, ib{};
    using Fn = BOOL(WINAPI*)(HANDLE, int, LPVOID, DWORD);
    auto byHandleEx = Kernel32Function<Fn>("GetFileInformationByHandleEx");
    constexpr int kFileIdInfo = 18;
    // Both ids must come from the same method, so if either call fails, both folders are compared
    // the older way. The structure is 8 + 16 bytes without padding, which lets memcmp compare it
    // whole.
    if (byHandleEx && byHandleEx(ha, kFileIdInfo, &ia, sizeof ia) && byHandleEx(hb, kFileIdInfo, &ib, sizeof ib)) {
      same = std::memcmp(&ia, &ib, sizeof ia) == 0;
    } else {
      BY_HANDLE_FILE_INFORMATION fa, fb;
      if (GetFileInformationByHandle(ha, &fa) && GetFileInformationByHandle(hb, &fb))
        same = fa.dwVolumeSerialNumber == fb.dwVolumeSerialNumber && fa.nFileIndexHigh == fb.nFileIndexHigh &&
               fa.nFileIndexLow == fb.nFileIndexLow;
    }
    CloseHandle(ha);
    CloseHandle(hb);
    return same;
  }

  std::unique_ptr<platform::IDeviceWatch> WatchDevices(platform::DeviceEvents events) override {
    auto notifier = std::make_unique<TDiskNotifier>(std::move(events));
    // Without a window the notifier is destroyed here and the caller gets null instead of a watch.
    if (!notifier->Window()) return nullptr;
    return notifier;
  }
};

}  // namespace

// The object is built on the first call and shared by all callers; it has no fields, so calls
// leave no state in it.
platform::IDisks& DisksPart() {
  static Win32Disks real;
  return real;
}

}  // namespace vbx::win32
