// Stand-in for the OSFMount command-line tool (built as OSFMount.com). Accepts
// exactly the two command lines its driver builds:
//   -a -t file -f "<image>" -m X:   maps the ISO image's files as drive X:
//   -D -m X:                        removes drive X: again
// The image's ISO 9660 file tree (Joliet names when present) is copied into a
// folder (%TEMP%\vbx-osfmount\X, all-zero blocks left as holes) that becomes
// the drive letter, the way simulated partitions are drives. Prints "Done."
// on success; VBX_STANDIN_MODE makes it fail, hang or print junk.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/DiskStandin.h"
#include "core/Path.h"
#include "platform/Disks.h"
#include "platform/win32/Win32Text.h"

namespace {

using vbx::standin::Print;
using vbx::win32::Narrow;
using vbx::win32::Widen;

constexpr uint32_t kSector = 2048;

// Ends the process from any call depth, so code after a call needs no error path. Destructors of
// local objects do not run, and a half-copied folder stays until the next Mount on that letter
// clears it.
[[noreturn]] void Fail(const std::string& reason) {
  Print("OSFMount stand-in\r\nError: " + reason + "\r\n");
  std::exit(1);
}

// Reads an ISO 9660 image through a handle it borrows: Mount opens and closes the file. FindRoot
// must come first, as its extent, size and joliet flag are what CopyTree starts from.
class IsoReader {
 public:
  explicit IsoReader(HANDLE file) : file_(file) {}

  // Sets the absolute position on each call, so reads may come in any order. A short read counts
  // as failure, which catches extents that point past the end of the image.
  bool ReadAt(uint64_t offset, void* buffer, uint32_t count) {
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    DWORD got = 0;
    return SetFilePointerEx(file_, at, nullptr, FILE_BEGIN) && ReadFile(file_, buffer, count, &got, nullptr) &&
           got == count;
  }

  // The root directory of the Joliet volume when there is one, else of the primary volume.
  bool FindRoot(uint32_t& extent, uint32_t& size, bool& joliet) {
    bool found = false;
    // Volume descriptors start at sector 16. The list normally ends with type 255; the limit of 64
    // bounds the search when that is absent.
    for (uint32_t sector = 16; sector < 64; ++sector) {
      unsigned char d[kSector];
      if (!ReadAt(uint64_t{sector} * kSector, d, kSector) || std::memcmp(d + 1, "CD001", 5) != 0) return found;
      if (d[0] == 255) break;
      // Type 2 is a supplementary descriptor; the escape sequences %/@, %/C and %/E mark it as
      // Joliet levels 1 to 3.
      const bool isJoliet = d[0] == 2 && d[88] == '%' && d[89] == '/' && (d[90] == '@' || d[90] == 'C' || d[90] == 'E');
      // A primary volume counts only while nothing has been found, but a Joliet volume replaces
      // it, so the order of the descriptors does not matter.
      if (d[0] == 1 && !found) {
        // The root's directory record sits at byte 156. Its numbers are stored in both byte
        // orders, little-endian first, so they can be copied directly on Windows.
        std::memcpy(&extent, d + 156 + 2, 4);
        std::memcpy(&size, d + 156 + 10, 4);
        found = true;
        joliet = false;
      } else if (isJoliet) {
        std::memcpy(&extent, d + 156 + 2, 4);
        std::memcpy(&size, d + 156 + 10, 4);
        found = true;
        joliet = true;
      }
    }
    return found;
  }

  // Copies the directory's tree into the folder.
  void CopyTree(uint32_t extent, uint32_t size, bool joliet, const std::wstring& folder, int depth) {
    // Bounds the recursion and the memory: a directory that lists itself as a child would
    // otherwise never end.
    if (depth > 32 || size > (64u << 20)) Fail("directory tree too deep or too large");
    std::vector<unsigned char> data(size);
    if (size && !ReadAt(uint64_t{extent} * kSector, data.data(), size)) Fail("cannot read a directory");
    for (uint32_t at = 0; at < size;) {
      const uint32_t length = data[at];
      if (length == 0) {
        // A zero length means padding up to the next sector: at = 2000 moves on to 2048.
        at = (at / kSector + 1) * kSector;  // records never cross a sector
        continue;
      }
      // A record has 33 fixed bytes and at least one byte of name. Checking this first keeps the
      // reads up to r[33] inside the buffer.
      if (at + length > size || length < 34) Fail("broken directory record");
      const unsigned char* r = data.data() + at;
      uint32_t childExtent, childSize;
      std::memcpy(&childExtent, r + 2, 4);
      std::memcpy(&childSize, r + 10, 4);
      const bool isDir = (r[25] & 2) != 0;
      const uint32_t nameLength = r[32];
      // Advanced before the checks below, so that the continue for "." and ".." still reaches the
      // next record.
      at += length;
      if (33 + nameLength > length) Fail("broken directory record");
      if (nameLength == 1 && (r[33] == 0 || r[33] == 1)) continue;  // "." and ".."
      std::wstring name;
      if (joliet) {
        // Joliet names are big-endian 16-bit units: the bytes 00 41 give "A". An odd last byte is
        // dropped.
        for (uint32_t i = 0; i + 1 < nameLength; i += 2) name += static_cast<wchar_t>((r[33 + i] << 8) | r[34 + i]);
      } else {
        name.assign(r + 33, r + 33 + nameLength);
      }
      // Cuts the version number and then one trailing dot: "README.TXT;1" becomes "README.TXT" and
      // "README.;1" becomes "README".
      if (const auto semicolon = name.find(L';'); semicolon != std::wstring::npos) name.resize(semicolon);
      if (!name.empty() && name.back() == L'.') name.pop_back();
      if (name.empty() || name.find_first_of(L"\\/:*?\"<>|") != std::wstring::npos || name == L"..")
        Fail("unsafe name in the image");
      const std::wstring target = folder + L"\\" + name;
      if (isDir) {
        CreateDirectoryW(target.c_str(), nullptr);
        CopyTree(childExtent, childSize, joliet, target, depth + 1);
      } else {
        CopyFile(childExtent, childSize, target);
      }
    }
  }

 private:
  // Copies the file in blocks of up to 1 MiB. The output position is set from done each time, so a
  // skipped all-zero block leaves a gap that reads back as zeros.
  void CopyFile(uint32_t extent, uint32_t size, const std::wstring& target) {
    HANDLE out = CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) Fail("cannot write " + Narrow(target));
    std::vector<char> block(1 << 20);
    uint64_t done = 0;
    while (done < size) {
      const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(block.size(), size - done));
      if (!ReadAt(uint64_t{extent} * kSector + done, block.data(), count)) Fail("cannot read a file");
      const bool zero = std::all_of(block.begin(), block.begin() + count, [](char c) { return c == 0; });
      LARGE_INTEGER at;
      at.QuadPart = static_cast<LONGLONG>(done);
      SetFilePointerEx(out, at, nullptr, FILE_BEGIN);
      DWORD written = 0;
      if (!zero && (!WriteFile(out, block.data(), count, &written, nullptr) || written != count))
        Fail("cannot write " + Narrow(target));
      done += count;
    }
    // Skipped blocks at the end were never written, so the length is set explicitly. Without this,
    // a 3 MiB file whose last 1 MiB is zero would end at 2 MiB.
    LARGE_INTEGER end;
    end.QuadPart = size;
    SetFilePointerEx(out, end, nullptr, FILE_BEGIN);
    SetEndOfFile(out);
    CloseHandle(out);
  }

  HANDLE file_;
};

// GetTempPathW returns a path ending in a backslash, so none is added. The path depends only on
// the letter and the temp folder, which lets a later Dismount run find what Mount made.
std::wstring MapFolder(wchar_t letter) {
  wchar_t temp[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, temp);
  return std::wstring(temp) + L"vbx-osfmount\\" + letter;
}

// Empties the folder depth first, because RemoveDirectoryW removes only empty folders. A folder
// that does not exist is passed over quietly, as Mount needs on first use.
void RemoveTree(const std::wstring& folder) {
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileW((folder + L"\\*").c_str(), &data);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring child = folder + L"\\" + name;
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) RemoveTree(child);
      else DeleteFileW(child.c_str());
    } while (FindNextFileW(h, &data));
    FindClose(h);
  }
  RemoveDirectoryW(folder.c_str());
}

// "X:" with X from C to Z.
wchar_t DriveLetterOf(const std::string& text) {
  if (text.size() != 2 || text[1] != ':') Fail("Invalid drive letter " + text);
  // Clearing bit 0x20 turns a lower-case letter into upper case: 'x' (0x78) becomes 'X' (0x58).
  const char c = static_cast<char>(text[0] & ~0x20);
  if (c < 'C' || c > 'Z') Fail("Invalid drive letter " + text);
  return static_cast<wchar_t>(c);
}

bool LetterInUse(wchar_t letter) { return (GetLogicalDrives() >> (letter - L'A')) & 1; }

// Checks the letter and the image before it touches the old folder, and maps the letter last, so
// the drive appears only once the whole tree is copied.
void Mount(const std::string& image, wchar_t letter) {
  if (LetterInUse(letter)) Fail(std::string("Drive letter ") + static_cast<char>(letter) + ": is in use");
  HANDLE file = CreateFileW(Widen(image).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) Fail("Cannot open image file " + image);
  IsoReader reader(file);
  uint32_t extent = 0, size = 0;
  bool joliet = false;
  if (!reader.FindRoot(extent, size, joliet)) Fail("Unrecognised image format: " + image);
  const std::wstring folder = MapFolder(letter);
  RemoveTree(folder);
  // Drops the last two characters, the backslash and the letter. CreateDirectoryW makes one level
  // at a time, so this parent must exist first; its result is ignored because the parent may
  // already be there.
  const std::wstring parent = folder.substr(0, folder.size() - 2);
  CreateDirectoryW(parent.c_str(), nullptr);
  if (!CreateDirectoryW(folder.c_str(), nullptr)) Fail("Cannot create " + Narrow(folder));
  reader.CopyTree(extent, size, joliet, folder, 0);
  CloseHandle(file);
  if (!vbx::platform::Disks().MapFolderLetter(std::string(1, static_cast<char>(letter)) + ":", Narrow(folder))) {
    RemoveTree(folder);
    Fail("Cannot create the virtual drive");
  }
  vbx::standin::AppendLog("mount " + image + " " + static_cast<char>(letter) + ":");
  Print("Creating device...\r\nMounted " + image + " as " + static_cast<char>(letter) + ":\r\nDone.\r\n");
}

// Needs both the folder and the letter in use. The letter goes first and the files after it, so if
// unmapping fails the drive keeps its contents.
void Dismount(wchar_t letter) {
  const std::wstring folder = MapFolder(letter);
  if (GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES || !LetterInUse(letter))
    Fail(std::string("No virtual disk on ") + static_cast<char>(letter) + ":");
  if (!vbx::platform::Disks().UnmapFolderLetter(std::string(1, static_cast<char>(letter)) + ":"))
    Fail("Cannot remove the virtual drive");
  RemoveTree(folder);
  vbx::standin::AppendLog(std::string("dismount ") + static_cast<char>(letter) + ":");
  Print("Dismounting...\r\nDone.\r\n");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  vbx::standin::Start("OSFMount");
  const auto a = vbx::standin::Arguments(argc, argv);
  if (a.size() == 7 && a[0] == "-a" && a[1] == "-t" && a[2] == "file" && a[3] == "-f" && a[5] == "-m") {
    Mount(a[4], DriveLetterOf(a[6]));
  } else if (a.size() == 3 && a[0] == "-D" && a[1] == "-m") {
    Dismount(DriveLetterOf(a[2]));
  } else {
    std::string line;
    // The brackets show where each argument starts and ends, so one with blanks can be told from
    // two.
    for (const auto& arg : a) line += " [" + arg + "]";
    Fail("Unknown command line:" + line);
  }
  return 0;
}
