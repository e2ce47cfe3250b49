// Files and folders, and the drives they live on.
#include <windows.h>

#include <vector>

#include "core/Path.h"
#include "platform/win32/Win32Util.h"
#include "platform/win32/Win32Parts.h"
#include "platform/win32/Win32Text.h"

namespace vbx::win32 {
namespace {

// Whether the ANSI code page holds every character of the text.
bool FitsAnsiCodePage(const std::wstring& text) {
  if (text.empty()) return true;
  BOOL usedDefault = FALSE;
  // Converts without an output buffer, just to learn whether a substitute was needed. The flag
  // stops lookalike replacements from passing as a fit. Under code page 1252 "é" fits, while a
  // Chinese character sets usedDefault.
  const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.c_str(), static_cast<int>(text.size()),
                                    nullptr, 0, nullptr, &usedDefault);
  return n > 0 && !usedDefault;
}

// Rewrites an ANSI profile file as UTF-16 (with its byte-order mark), the
// text unchanged; the profile functions then keep it in UTF-16. The new
// bytes go to a file beside it first, so a failure leaves the old one.
bool ConvertProfileToUtf16(const std::wstring& file) {
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::string bytes;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  CloseHandle(h);
  // The file already starts with the UTF-16 mark, so it is left untouched and counts as converted.
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE)
    return true;
  std::wstring text;
  // MultiByteToWideChar rejects a length of 0, so an empty file skips the conversion and ends up
  // holding the mark alone.
  if (!bytes.empty()) {
    const int n = MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    if (n <= 0) return false;
    text.resize(static_cast<size_t>(n));
    MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(), n);
  }
  // In the same folder, hence on the same volume, so the final move is a rename rather than a
  // copy. A leftover file of that name is overwritten.
  const std::wstring temp = file + L".new";
  h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  static const unsigned char kBom[] = {0xFF, 0xFE};
  DWORD written = 0;
  bool ok = WriteFile(h, kBom, sizeof kBom, &written, nullptr) && written == sizeof kBom;
  // WriteFile counts bytes: the two characters "ab" take 4.
  const DWORD size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  if (ok && size > 0) ok = WriteFile(h, text.data(), size, &written, nullptr) && written == size;
  // The flush stands first so that it runs even after a failed write. The data should reach the
  // disk before the rename replaces the old file.
  ok = FlushFileBuffers(h) && ok;
  CloseHandle(h);
  // A failed write or rename removes the temporary file, and the original keeps its place.
  if (!ok || !MoveFileExW(temp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DeleteFileW(temp.c_str());
    return false;
  }
  return true;
}

// Joins the two 32-bit halves into one count of 100 ns ticks since 1601. High 1 with low 0 gives
// 4294967296.
int64_t FileTimeValue(const FILETIME& ft) {
  return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

platform::DirEntry EntryOf(const WIN32_FIND_DATAW& data) {
  platform::DirEntry e;
  e.name = Narrow(data.cFileName);
  e.attributes = data.dwFileAttributes;
  // The size also comes in two halves; the low one alone would wrap at 4 GiB.
  e.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  e.lastWriteUtc = FileTimeValue(data.ftLastWriteTime);
  return e;
}

// Owns the handle and closes it on destruction. Open creates one only from a valid handle, so the
// methods do not check for that.
class Win32File : public platform::IFile {
 public:
  explicit Win32File(HANDLE handle) : handle_(handle) {}
  ~Win32File() override { CloseHandle(handle_); }

  int64_t Read(void* buffer, size_t count) override {
    DWORD got = 0;
    // ReadFile takes a 32-bit count, so one call reads at most 1 GiB. Callers must loop on the
    // returned count: 0 is the end of the file, -1 a failure.
    DWORD want = count > 0x40000000u ? 0x40000000u : static_cast<DWORD>(count);
    if (!ReadFile(handle_, buffer, want, &got, nullptr)) return -1;
    return got;
  }
  bool Write(const void* buffer, size_t count) override {
    const char* p = static_cast<const char*>(buffer);
    // Unlike Read, this goes on until the whole buffer is out: 3 GiB takes at least three rounds.
    // A round that writes nothing counts as failure, as the loop would otherwise not end. After a
    // failure, part of the data may already be in the file.
    while (count > 0) {
      DWORD chunk = count > 0x40000000u ? 0x40000000u : static_cast<DWORD>(count);
      DWORD written = 0;
      if (!WriteFile(handle_, p, chunk, &written, nullptr) || written == 0) return false;
      p += written;
      count -= written;
    }
    return true;
  }
  // A position beyond the end is accepted; the file grows only when something is written there or
  // Truncate is called.
  bool Seek(uint64_t position) override {
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(position);
    return SetFilePointerEx(handle_, to, nullptr, FILE_BEGIN) != 0;
  }
  std::optional<uint64_t> Position() override {
    LARGE_INTEGER zero{}, now{};
    // Moving by zero from the current place changes nothing and reports where the pointer stands.
    if (!SetFilePointerEx(handle_, zero, &now, FILE_CURRENT)) return std::nullopt;
    return static_cast<uint64_t>(now.QuadPart);
  }
  std::optional<uint64_t> Size() override {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle_, &size)) return std::nullopt;
    return static_cast<uint64_t>(size.QuadPart);
  }
  // Sets the end of the file at the current position, so Seek comes first. Beyond the old end this
  // lengthens the file.
  bool Truncate() override { return SetEndOfFile(handle_) != 0; }

 private:
  HANDLE handle_;
};

class Win32FileSystem : public platform::IFileSystem {
 public:
  std::optional<uint32_t> Attributes(const std::string& p) override {
    DWORD a = GetFileAttributesW(FilePath(p).c_str());
    // A missing path and one that may not be queried both end up as nullopt.
    if (a == INVALID_FILE_ATTRIBUTES) return std::nullopt;
    return a;
  }
  bool SetAttributes(const std::string& p, uint32_t attributes) override {
    return SetFileAttributesW(FilePath(p).c_str(), attributes) != 0;
  }

  std::vector<platform::DirEntry> List(const std::string& folder, const std::string& mask) override {
    std::vector<platform::DirEntry> out;
    WIN32_FIND_DATAW data;
    // The mask is joined to the folder as a wildcard pattern. The "." and ".." entries are not
    // filtered out, so a caller that descends into subfolders must skip them. No match and an
    // unreadable folder both give an empty list.
    std::wstring pattern = FilePath(path::IncludeTrailingDelimiter(folder) + mask);
    HANDLE find = FindFirstFileW(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return out;
    do {
      out.push_back(EntryOf(data));
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return out;
  }

  std::optional<platform::DirEntry> FirstMatch(const std::string& p) override {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(FilePath(p).c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return std::nullopt;
    // The search can close before the entry is built, because the result was copied into data.
    FindClose(find);
    return EntryOf(data);
  }

  std::unique_ptr<platform::IFile> Open(const std::string& p, platform::OpenMode mode) override {
    // These defaults serve reading: others may have the file open for writing at the same time.
    // The two writing modes narrow sharing to readers, so a second writer is refused.
    // ReadWriteExisting fails if the file is missing, while CreateAlways empties an existing one.
    DWORD access = GENERIC_READ, share = FILE_SHARE_READ | FILE_SHARE_WRITE,
          disposition = OPEN_EXISTING, flags = FILE_ATTRIBUTE_NORMAL;
    switch (mode) {
      case platform::OpenMode::ReadShared: flags |= FILE_FLAG_SEQUENTIAL_SCAN; break;
      case platform::OpenMode::ReadWriteExisting:
        access |= GENERIC_WRITE;
        share = FILE_SHARE_READ;
        break;
      case platform::OpenMode::CreateAlways:
        access |= GENERIC_WRITE;
        share = FILE_SHARE_READ;
        disposition = CREATE_ALWAYS;
        break;
    }
    HANDLE h = CreateFileW(FilePath(p).c_str(), access, share, nullptr, disposition, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_unique<Win32File>(h);
  }

  bool RemoveFile(const std::string& p) override { return DeleteFileW(FilePath(p).c_str()) != 0; }
  uint32_t MakeDir(const std::string& p) override {
    // Returns 0 or the Windows error, so a caller can tell ERROR_ALREADY_EXISTS from a real
    // failure. Just the last level is created; a missing parent is an error.
    return CreateDirectoryW(FilePath(p).c_str(), nullptr) ? 0 : GetLastError();
  }
  bool RemoveDir(const std::string& p) override { return RemoveDirectoryW(FilePath(p).c_str()) != 0; }
  bool RenameFile(const std::string& from, const std::string& to) override {
    // Replaces an existing target. Without the copy flag, moving a file to another volume fails.
    return MoveFileExW(FilePath(from).c_str(), FilePath(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
  }
  uint32_t CopyOver(const std::string& from, const std::string& to) override {
    // FALSE lets the copy overwrite an existing target. The result is 0 or the Windows error.
    return CopyFileW(FilePath(from).c_str(), FilePath(to).c_str(), FALSE) ? 0 : GetLastError();
  }
  bool SetLabel(const std::string& root, const std::string& label) override {
    return SetVolumeLabelW(Widen(root).c_str(), Widen(label).c_str()) != 0;
  }

  std::string CreateTempFile(const std::string& folder, const std::string& prefix) override {
    wchar_t name[MAX_PATH] = {};
    // With 0 as the number, the system picks an unused name and creates the empty file to reserve
    // it. The caller has to delete it later. Up to three characters of the prefix are used.
    if (!GetTempFileNameW(Widen(folder).c_str(), Widen(prefix).c_str(), 0, name)) return {};
    return Narrow(name);
  }

  std::optional<platform::LocalTime> UtcToLocal(int64_t fileTimeUtc) override {
    FILETIME utc, local;
    // Splits the ticks into the two halves FILETIME needs, the reverse of FileTimeValue. The
    // result stops at whole seconds.
    utc.dwLowDateTime = static_cast<DWORD>(fileTimeUtc & 0xFFFFFFFF);
    utc.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(fileTimeUtc) >> 32);
    SYSTEMTIME st;
    if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &st))
      return std::nullopt;
    return platform::LocalTime{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond};
  }

  std::string FileVersion(const std::string& p) override {
    std::wstring file = Widen(p);
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
    if (size == 0) return {};
    std::vector<char> data(size);
    if (!GetFileVersionInfoW(file.c_str(), 0, size, data.data())) return {};
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    // The root block "\\" holds the fixed version numbers. info points into data, so it is valid
    // only as long as that vector lives.
    if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &length) || !info)
      return {};
    // Each 32-bit half packs two numbers: 0x00060001 and 0x1DB10000 give "6.1.7601.0".
    return std::to_string(HIWORD(info->dwFileVersionMS)) + "." +
           std::to_string(LOWORD(info->dwFileVersionMS)) + "." +
           std::to_string(HIWORD(info->dwFileVersionLS)) + "." +
           std::to_string(LOWORD(info->dwFileVersionLS));
  }

  std::optional<std::string> IniRead(const std::string& file, const std::string& section,
                                     const std::string& key) override {
    // A default no real value has tells "absent" apart from "empty".
    static const wchar_t kAbsent[] = L"\x01";
    std::wstring buffer(1024, L'\0');
    for (;;) {
      DWORD n = GetPrivateProfileStringW(Widen(section).c_str(), Widen(key).c_str(), kAbsent,
                                         buffer.data(), static_cast<DWORD>(buffer.size()),
                                         Widen(file).c_str());
      // A value that does not fit is cut to size - 1 characters, so 1023 from a buffer of 1024 may
      // be incomplete and is read again with 2048. A value of exactly 1023 characters merely costs
      // one more round.
      if (n + 1 < buffer.size()) {
        buffer.resize(n);
        break;
      }
      buffer.assign(buffer.size() * 2, L'\0');
    }
    if (buffer == kAbsent) return std::nullopt;
    return Narrow(buffer);
  }

  bool IniWrite(const std::string& file, const std::string& section, const std::string& key,
                const std::string& value) override {
    // The profile calls write a new file in the ANSI code page, which cannot
    // hold every text; a file that starts as UTF-16 is kept in UTF-16.
    std::wstring wfile = Widen(file);
    if (GetFileAttributesW(wfile.c_str()) == INVALID_FILE_ATTRIBUTES) {
      // CREATE_NEW leaves alone a file that someone else creates between the check and this call.
      // If creation fails, the profile write below still decides the result.
      HANDLE h = CreateFileW(wfile.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h != INVALID_HANDLE_VALUE) {
        static const unsigned char kBom[] = {0xFF, 0xFE};
        DWORD written = 0;
        WriteFile(h, kBom, sizeof kBom, &written, nullptr);
        CloseHandle(h);
      }
    }
    // An ANSI file would keep such a value as "?" (a path in Chinese on a
    // Western system): the file becomes UTF-16 first.
    const std::wstring wvalue = Widen(value);
    // The conversion has to come before the write, because the characters would already be lost
    // afterwards. For a file just created above it returns as soon as it sees the mark. If it
    // fails, nothing is written rather than a damaged value.
    if (!FitsAnsiCodePage(wvalue) && !ConvertProfileToUtf16(wfile)) return false;
    return WritePrivateProfileStringW(Widen(section).c_str(), Widen(key).c_str(), wvalue.c_str(), wfile.c_str()) != 0;
  }

  bool IniDeleteKey(const std::string& file, const std::string& section,
                    const std::string& key) override {
    // No key: the whole section goes.
    const std::wstring wkey = Widen(key);
    // The null value is what deletes; an empty string would leave the key in place with nothing
    // after the "=".
    return WritePrivateProfileStringW(Widen(section).c_str(), key.empty() ? nullptr : wkey.c_str(),
                                      nullptr, Widen(file).c_str()) != 0;
  }

  std::vector<std::string> IniSections(const std::string& file) override {
    std::wstring buffer(4096, L'\0');
    DWORD n = GetPrivateProfileSectionNamesW(buffer.data(), static_cast<DWORD>(buffer.size()),
                                             Widen(file).c_str());
    std::vector<std::string> sections;
    // The names follow one another, each with its own terminator. For "a" and "bc" n is 5: p
    // starts at 0, moves to 2, then to 5, and the loop ends.
    for (const wchar_t* p = buffer.c_str(); p < buffer.c_str() + n && *p; p += wcslen(p) + 1)
      sections.push_back(Narrow(p));
    return sections;
  }
};

class Win32Drives : public platform::IDrives {
 public:
  std::vector<std::string> LogicalDriveRoots(size_t bufferChars) override {
    std::wstring buffer(bufferChars, L'\0');
    DWORD n = GetLogicalDriveStringsW(static_cast<DWORD>(bufferChars), buffer.data());
    std::vector<std::string> roots;
    // When the buffer is too small, n is the size needed and the contents are not a usable list,
    // so the result is empty. Two roots such as "C:\" and "D:\" need 4 characters each plus a
    // closing terminator, 9 in all.
    if (n == 0 || n > bufferChars) return roots;
    for (const wchar_t* p = buffer.c_str(); *p; p += wcslen(p) + 1) roots.push_back(Narrow(p));
    return roots;
  }

  std::optional<platform::DiskFreeSpace> FreeSpace(const std::string& root) override {
    QuietErrors quiet;
    ULARGE_INTEGER caller{}, total{}, totalFree{};
    if (!GetDiskFreeSpaceExW(Widen(root).c_str(), &caller, &total, &totalFree)) return std::nullopt;
    // The first number is what the current user may still fill, which disk quotas can hold below
    // the total free space in the third.
    return platform::DiskFreeSpace{caller.QuadPart, total.QuadPart, totalFree.QuadPart};
  }

  platform::DriveType TypeOf(const std::string& root) override {
    switch (GetDriveTypeW(Widen(root).c_str())) {
      // Reported when the path is not a valid root, for instance when no volume is mounted there.
      // The root should end with a backslash.
      case DRIVE_NO_ROOT_DIR: return platform::DriveType::NoRoot;
      case DRIVE_REMOVABLE: return platform::DriveType::Removable;
      case DRIVE_FIXED: return platform::DriveType::Fixed;
      case DRIVE_REMOTE: return platform::DriveType::Remote;
      case DRIVE_CDROM: return platform::DriveType::CdRom;
      case DRIVE_RAMDISK: return platform::DriveType::RamDisk;
      default: return platform::DriveType::Unknown;
    }
  }
};

}  // namespace

// The file system object holds no data of its own, so callers can share this one instance, created
// on first use.
platform::IFileSystem& FilesPart() {
  static Win32FileSystem instance;
  return instance;
}

platform::IDrives& DrivesPart() {
  static Win32Drives instance;
  return instance;
}

}  // namespace vbx::win32
