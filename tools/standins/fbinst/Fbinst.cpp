// Stand-in for fbinst on simulated disks. The boot area lives in the image:
// sector 0 is the boot-area MBR (its code starts with the mark "FBVBX"),
// sector 1 the area header ("VBXFBAREA primary=<sectors> extended=<sectors>"),
// sector 2 a copy of the MBR that "restore" puts back. The area's files live
// in the folder <image>.fbarea. Like the real tool it prints nothing when a
// command succeeds (progress dots for "add").
//
// The two data areas have the sizes the format gave them: a file goes into
// the primary data area (the menu too), or with --extended into the extended
// one, and takes its size in whole sectors. A file that does not fit the room
// left in its area is refused ("not enough room"). What each file takes is
// kept in the list <image>.fbarea.files (lines "<P|E> <sectors> <name>").
//
// Grammar:
//   fbinst (hdN) format [--force] --fat32 [--zip] --align --primary 8M [--extended <n>M] [--chs]
//   fbinst (hdN) format --raw --force --fat32 --align
//   fbinst (hdN) info | clear | restore
//   fbinst (hdN) add <name> <file> [--extended]
//   fbinst (hdN) add-menu fb.cfg <file>
//   fbinst (hdN) remove <name>
//   fbinst (hdN) export <name> <file>
//   fbinst (hdN) load <argument>
// VBX_STANDIN_MODE=locked makes "format" fail as on a disk that cannot be locked.

#include <cstdlib>
#include <string>
#include <vector>

#include "common/DiskStandin.h"
#include "core/Path.h"
#include "platform/win32/Win32Text.h"

#include <windows.h>

using namespace vbx;
using namespace vbx::standin;

namespace {

constexpr uint64_t kPrimarySectors = 16384;  // 8M
const std::string kMark = "FBVBX";
const std::string kHeader = "VBXFBAREA";

int Fail(const std::string& text) {
  Print("fbinst: error: " + text + "\r\n");
  return 1;
}

int Usage(const std::string& why) {
  Print("fbinst: error: bad command line: " + why + "\r\n");
  return 2;
}

struct Area {
  bool present = false;
  uint64_t primary = 0, extended = 0;
};

Area ReadArea(const std::string& image) {
  Area a;
  std::string header;
  if (!disk::ReadImage(image, 512, 512, header) || header.compare(0, kHeader.size(), kHeader) != 0)
    return a;
  const std::string text = header.substr(0, header.find('\0'));
  const auto value = [&](const std::string& key) -> uint64_t {
    const size_t at = text.find(key + "=");
    return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + key.size() + 1, nullptr, 10);
  };
  a.present = true;
  a.primary = value("primary");
  a.extended = value("extended");
  return a;
}

bool MbrIntact(const std::string& image) {
  std::string mbr;
  return disk::ReadImage(image, 0, 512, mbr) && mbr.compare(0, kMark.size(), kMark) == 0 &&
         static_cast<unsigned char>(mbr[510]) == 0x55 && static_cast<unsigned char>(mbr[511]) == 0xAA;
}

std::string AreaFolder(const disk::SimulatedDisk& d) { return d.image + ".fbarea"; }

// ---------------------------------------------------------------- room in the area

struct AreaFile {
  bool extended = false;
  uint64_t sectors = 0;
  std::string name;  // as stored, forward slashes
};

std::string FilesList(const disk::SimulatedDisk& d) { return d.image + ".fbarea.files"; }

std::vector<AreaFile> ReadFiles(const disk::SimulatedDisk& d) {
  std::vector<AreaFile> files;
  std::string text;
  const auto size = disk::ImageSize(FilesList(d));
  if (!size || !disk::ReadImage(FilesList(d), 0, static_cast<size_t>(*size), text)) return files;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const size_t blank = line.find(' ', 2);
    if (line.size() < 4 || blank == std::string::npos) continue;
    files.push_back({line[0] == 'E', std::strtoull(line.c_str() + 2, nullptr, 10), line.substr(blank + 1)});
  }
  return files;
}

bool WriteFiles(const disk::SimulatedDisk& d, const std::vector<AreaFile>& files) {
  std::string text;
  for (const auto& f : files)
    text += std::string(f.extended ? "E " : "P ") + std::to_string(f.sectors) + " " + f.name + "\n";
  HANDLE h = CreateFileW(win32::Widen(FilesList(d)).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                  written == text.size();
  CloseHandle(h);
  return ok;
}

bool SameName(const std::string& a, const std::string& b) { return path::SameText(a, b); }

uint64_t SectorsOf(const std::string& file) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(win32::Widen(file).c_str(), GetFileExInfoStandard, &data)) return 0;
  const uint64_t bytes = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return (bytes + 511) / 512;
}

// A name in the area: forward slashes only, no empty parts, no "..".
bool AreaName(const std::string& name, std::string& relative) {
  if (name.empty() || name.find('\\') != std::string::npos || name.front() == '/') return false;
  relative.clear();
  size_t from = 0;
  while (from <= name.size()) {
    size_t end = name.find('/', from);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(from, end - from);
    if (part.empty() || part == "." || part == "..") return false;
    relative += (relative.empty() ? "" : "\\") + part;
    from = end + 1;
  }
  return true;
}

bool ParseSize(const std::string& text, uint64_t& mib) {
  if (text.size() < 2 || text.back() != 'M') return false;
  mib = 0;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    mib = mib * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  return mib > 0;
}

int Format(const disk::SimulatedDisk& d, const std::vector<std::string>& options) {
  if (!options.empty() && options[0] == "--raw") {
    if (options != std::vector<std::string>{"--raw", "--force", "--fat32", "--align"})
      return Usage("format --raw takes --raw --force --fat32 --align");
    if (Mode() == "locked") return Fail("can't lock disk");
    // A plain drive: no area, one FAT32 partition at 1 MiB.
    if (!WriteImageBytes(d.image, 512, std::string(1024, '\0')) || !WriteSingleFat32(d, 2048, ""))
      return Fail("write failed");
    EmptyFolder(AreaFolder(d));
    DeleteFileW(win32::Widen(FilesList(d)).c_str());
    return 0;
  }
  // The options in the tool's fixed order, each optional one at most once.
  size_t i = 0;
  const auto take = [&](const std::string& option) {
    if (i < options.size() && options[i] == option) {
      ++i;
      return true;
    }
    return false;
  };
  const bool forced = take("--force");
  if (!take("--fat32")) return Usage("--fat32 expected");
  take("--zip");
  if (!take("--align")) return Usage("--align expected");
  if (!take("--primary") || i >= options.size() || options[i++] != "8M")
    return Usage("--primary 8M expected");
  uint64_t extendedMiB = 0;
  if (take("--extended") && (i >= options.size() || !ParseSize(options[i++], extendedMiB)))
    return Usage("--extended <n>M expected");
  take("--chs");
  if (i != options.size()) return Usage("unexpected " + options[i]);
  if (Mode() == "locked") {
    Print("Fbinst: error: can't lock disk\r\n");
    return 1;
  }
  uint64_t extended = extendedMiB * 2048;
  std::string why;
  const auto slots = ReadMbrSlots(d.image, &why);
  // Without --force the partitions are kept, so their table must be sound.
  if (!forced && !slots && why.rfind("invalid", 0) == 0) return Fail(why + ", use --force");
  uint64_t firstStart = 0;
  if (slots)
    for (const auto& p : *slots)
      if (p.sectors && (!firstStart || p.startLba < firstStart)) firstStart = p.startLba;
  if (!forced && firstStart) {
    // Without --force the partitions stay: the area takes the room before the
    // first one (the extended data gets what the primary data leaves).
    if (firstStart < kPrimarySectors + 2048) return Fail("not enough room before the first partition, use --force");
    if (extended == 0) extended = firstStart - kPrimarySectors;
    if (kPrimarySectors + extended > firstStart) return Fail("extended data does not fit before the first partition");
    std::string mbr;
    if (!disk::ReadImage(d.image, 0, 512, mbr)) return Fail("read failed");
    if (mbr.compare(0, kMark.size(), kMark) != 0) mbr.replace(0, kMark.size(), kMark);
    std::string header = kHeader + " primary=" + std::to_string(kPrimarySectors) +
                         " extended=" + std::to_string(extended) + "\n";
    header.resize(512, '\0');
    std::string original;
    disk::ReadImage(d.image, 0, 512, original);
    if (!WriteImageBytes(d.image, 0, mbr) || !WriteImageBytes(d.image, 512, header + original))
      return Fail("write failed");
    EmptyFolder(AreaFolder(d));
    WriteFiles(d, {});
    return 0;
  }
  const uint64_t dataStart = kPrimarySectors + extended;
  if (!WriteSingleFat32(d, dataStart, kMark)) return Fail("disk too small");
  std::string mbr;
  disk::ReadImage(d.image, 0, 512, mbr);
  std::string header = kHeader + " primary=" + std::to_string(kPrimarySectors) +
                       " extended=" + std::to_string(extended) + "\n";
  header.resize(512, '\0');
  if (!WriteImageBytes(d.image, 512, header + mbr)) return Fail("write failed");
  EmptyFolder(AreaFolder(d));
  WriteFiles(d, {});
  return 0;
}

int Run(const std::vector<std::string>& args) {
  if (args.size() < 2) return Usage("(hdN) and a command expected");
  const std::string& hd = args[0];
  if (hd.size() < 5 || hd.compare(0, 3, "(hd") != 0 || hd.back() != ')')
    return Usage("disk must be (hdN): " + hd);
  const std::string number = hd.substr(3, hd.size() - 4);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
    return Usage("disk must be (hdN): " + hd);
  std::string reason;
  const auto d = DiskOfNumber(std::atoi(number.c_str()), reason);
  if (!d) return Fail("can't open disk: " + reason);

  const std::string& command = args[1];
  const std::vector<std::string> rest(args.begin() + 2, args.end());
  if (command == "format") return Format(*d, rest);

  const Area area = ReadArea(d->image);
  const std::string folder = AreaFolder(*d);
  const auto needArea = [&]() -> int {
    if (!area.present) return Fail("fb mbr not initialized");
    if (!MbrIntact(d->image)) return Fail("fb mbr corrupted");
    return 0;
  };

  if (command == "info") {
    if (!rest.empty()) return Usage("info takes nothing");
    if (int e = needArea()) return e;
    Print("version: 1.7 (stand-in)\r\nprimary data size: " + std::to_string(area.primary) +
          "\r\nextended data size: " + std::to_string(area.extended) + "\r\n");
    return 0;
  }
  if (command == "restore") {
    if (!rest.empty()) return Usage("restore takes nothing");
    if (!area.present) return Fail("fb mbr not initialized");
    std::string copy;
    if (!disk::ReadImage(d->image, 1024, 512, copy) || !WriteImageBytes(d->image, 0, copy))
      return Fail("restore failed");
    return 0;
  }
  if (command == "clear") {
    if (!rest.empty()) return Usage("clear takes nothing");
    if (int e = needArea()) return e;
    EmptyFolder(folder);
    WriteFiles(*d, {});
    return 0;
  }
  if (command == "add" || command == "add-menu") {
    const bool menu = command == "add-menu";
    const bool extended = !menu && rest.size() == 3 && rest[2] == "--extended";
    if (rest.size() != 2 && !extended) return Usage(command + " <name> <file>" + (menu ? "" : " [--extended]"));
    if (menu && rest[0] != "fb.cfg") return Usage("add-menu stores fb.cfg");
    std::string relative;
    if (!AreaName(rest[0], relative)) return Usage("bad name in the area: " + rest[0]);
    if (int e = needArea()) return e;
    if (extended && area.extended == 0) return Fail("no extended data area");
    if (!FileThere(rest[1])) return Fail("can't open file " + rest[1]);
    // The room left in the file's area; a file of the same name gives its room back.
    auto files = ReadFiles(*d);
    std::erase_if(files, [&](const AreaFile& f) { return SameName(f.name, rest[0]); });
    uint64_t used = 0;
    for (const auto& f : files)
      if (f.extended == extended) used += f.sectors;
    const uint64_t size = extended ? area.extended : area.primary;
    const uint64_t need = SectorsOf(rest[1]);
    if (used + need > size)
      return Fail("not enough room in the " + std::string(extended ? "extended" : "primary") + " data area for " +
                  rest[0] + ": " + std::to_string(need) + " sectors needed, " + std::to_string(size - used) +
                  " free");
    if (!CopyOneFile(rest[1], path::Join(folder, relative))) return Fail("write failed");
    files.push_back({extended, need, rest[0]});
    if (!WriteFiles(*d, files)) return Fail("write failed");
    if (!menu) Print("....");
    return 0;
  }
  if (command == "remove" || command == "export") {
    const size_t want = command == "remove" ? 1 : 2;
    if (rest.size() != want) return Usage(command + (want == 1 ? " <name>" : " <name> <file>"));
    std::string relative;
    if (!AreaName(rest[0], relative)) return Usage("bad name in the area: " + rest[0]);
    if (int e = needArea()) return e;
    const std::string inside = path::Join(folder, relative);
    if (!FileThere(inside)) return Fail("file not found: " + rest[0]);
    if (command == "export") return CopyOneFile(inside, rest[1]) ? 0 : Fail("can't write " + rest[1]);
    if (!DeleteFileW(win32::Widen(inside).c_str())) return Fail("can't remove " + rest[0]);
    auto files = ReadFiles(*d);
    std::erase_if(files, [&](const AreaFile& f) { return SameName(f.name, rest[0]); });
    return WriteFiles(*d, files) ? 0 : Fail("write failed");
  }
  if (command == "load") {
    if (rest.size() != 1) return Usage("load <argument>");
    return needArea();
  }
  return Usage("unknown command " + command);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  Start("fbinst");
  const auto args = Arguments(argc, argv);
  std::string line = "fbinst";
  for (const auto& a : args) line += " " + a;
  AppendLog(line);
  return Run(args);
}
