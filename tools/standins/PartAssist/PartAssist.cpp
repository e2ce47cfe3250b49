// Stand-in for the PartAssist command-line tool on simulated MBR disks. Every
// command writes a log of "name: value" lines into the folder "log" beside the
// program (a new file per run); the exit code is 0 when the command was
// carried out. Disks are counted from 0, partitions are table entries counted
// from 0.
//
// Grammar:
//   PartAssist /hd:<d> /cre /pri /size:auto /end /fs:fat32 /hide /align /label:<label>
//   PartAssist /hd:<d> /del:all | /del:<p>
//   PartAssist /fmt:<letter> /fs:fat32|ntfs /label:<label>
//   PartAssist /hd:<d> /resize:<p> /reduce-left|right|auto:<MiB> | /extend:<MiB>|left|right|auto /align
//   PartAssist /init:<d>
//   PartAssist /hd:<d> /whide:<p> /delfiles
//   PartAssist /hd:<d> /whide:<p> /src:<path> [/dest:<folder>]
//   PartAssist /list:<d>
// A path with blanks must be quoted (/src:"C:\My files"): unquoted, the real
// tool reads the part after the blank as further arguments. Such a command
// line is refused, whatever follows.

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/DiskStandin.h"
#include "core/Path.h"
#include "platform/Disks.h"
#include "platform/win32/Win32Text.h"

using namespace vbx;
using namespace vbx::standin;

namespace {

// Partition borders are kept on multiples of this many sectors. With the 512-byte sectors used
// throughout, 2048 sectors are 1 MiB.
constexpr uint64_t kAlign = 2048;

// Collects the lines of the whole run in memory. wmain writes them out once at the end, so a
// refused command leaves a log as well.
std::string g_log;

void Log(const std::string& name, const std::string& value) { g_log += name + ": " + value + "\r\n"; }

void WriteLog() {
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::string folder = path::Join(path::ExtractFileDir(win32::Narrow(self)), "log");
  MakeFolders(folder);
  // The tick count has at most ten digits, so padding to ten, such as 123456 to 0000123456, makes
  // name order match time order until the counter wraps after about 49 days.
  std::string name = std::to_string(GetTickCount());
  while (name.size() < 10) name = "0" + name;  // listed in order
  HANDLE h = CreateFileW(win32::Widen(path::Join(folder, name + ".log")).c_str(), GENERIC_WRITE, 0, nullptr,
                         CREATE_ALWAYS, 0, nullptr);
  // A log that can't be created is dropped without a message, and the exit code stays that of the
  // command.
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(h, g_log.data(), static_cast<DWORD>(g_log.size()), &written, nullptr);
  CloseHandle(h);
}

// Returns the exit code so that callers can log the reason and leave in one statement.
int Fail(const std::string& text) {
  Log("Result", "Error: " + text);
  return 1;
}

int Usage(const std::string& why) { return Fail("bad command line: " + why); }

// Takes plain digits only, so a result is never negative and callers need to check just the upper
// bound. The limit of six digits keeps atoi within int. On failure n is left as it was.
bool Number(const std::string& s, int& n) {
  if (s.empty() || s.size() > 6 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  n = std::atoi(s.c_str());
  return true;
}

// Sets value only when the prefix matches. What follows may be empty: "/label:" matches and gives
// an empty label, so callers that need text must check for it.
bool Take(const std::string& arg, const std::string& prefix, std::string& value) {
  if (arg.compare(0, prefix.size(), prefix) != 0) return false;
  value = arg.substr(prefix.size());
  return true;
}

// Rounds down: 4095 sectors are shown as 1MB.
std::string Mib(uint64_t sectors) { return std::to_string(sectors / 2048) + "MB"; }

// An unreadable first sector and one without a known file system give the same answer,
// "Unformatted".
std::string FileSystemAt(const disk::SimulatedDisk& d, const disk::MbrPartition& p) {
  std::string sector;
  if (!disk::ReadImage(d.image, p.startLba * 512, 512, sector)) return "Unformatted";
  const auto info = disk::ReadBootSector(sector);
  return info ? info->fileSystem : "Unformatted";
}

struct Target {
  disk::SimulatedDisk disk;
  std::vector<disk::MbrPartition> slots;
};

// Returns 0 with t filled, or an exit code whose reason is already logged, so callers pass a
// nonzero result straight on. On failure t is unchanged.
int Load(int number, Target& t) {
  std::string reason;
  auto d = DiskOfNumber(number, reason);
  if (!d) return Fail(reason);
  auto slots = ReadMbrSlots(d->image, &reason);
  if (!slots) return Fail("disk " + std::to_string(number) + ": " + reason);
  t = {*d, *slots};
  return 0;
}

int Format(const std::vector<std::string>& args) {
  std::string letter, fs, label;
  // The count is tested first, which makes the indexing after it valid. The options must come in
  // exactly this order.
  if (args.size() != 3 || !Take(args[0], "/fmt:", letter) || letter.size() != 1 || !Take(args[1], "/fs:", fs) ||
      (fs != "fat32" && fs != "ntfs") || !Take(args[2], "/label:", label))
    return Usage("/fmt:<letter> /fs:fat32|ntfs /label:<label>");
  for (const auto& d : disk::ReadManifest(win32::Narrow(_wgetenv(L"VBX_SIMULATED_DISKS") ? _wgetenv(L"VBX_SIMULATED_DISKS") : L""))) {
    auto slots = ReadMbrSlots(d.image);
    if (!slots) continue;
    for (const auto& p : *slots) {
      // Finds the partition by asking whether the drive's root is the same folder as the one that
      // holds the partition's files. Every disk of the manifest is searched, except those whose
      // table can't be read.
      if (!platform::Disks().SameFolder(letter + ":\\", disk::PartitionFolder(d, p.startLba * 512))) continue;
      // Taken before the format call so that the log can show old and new, such as "Unformatted =>
      // NTFS".
      const std::string before = FileSystemAt(d, p);
      const std::string after = fs == "ntfs" ? "NTFS" : "FAT32";
      if (!FormatPartitionArea(d, p, after, label)) return Fail("write failed");
      Log("File System", before + " => " + after);
      return 0;
    }
  }
  return Fail("no partition has the letter " + letter);
}

// The first path option whose unquoted value holds a blank; empty when none.
// The value of an option ends where the next option begins (" /").
std::string UnquotedPathWithBlanks(const std::string& line) {
  // Works on the raw command line, because the quotes are already gone once it is split into
  // arguments. In "/src:C:\My files /dest:x" the value runs up to " /dest:" and gives "C:\My
  // files", which is reported.
  for (const char* option : {" /src:", " /dest:"}) {
    size_t at = line.find(option);
    if (at == std::string::npos) continue;
    at += std::string(option).size();
    if (at < line.size() && line[at] == '"') continue;
    const size_t end = line.find(" /", at);
    std::string value = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // Blanks before the next option or at the end of the line are not part of the path. For a
    // value of blanks only, npos + 1 is 0 and the whole value is erased.
    value.erase(value.find_last_not_of(" \t") + 1);
    if (value.find_first_of(" \t") != std::string::npos) return value;
  }
  return {};
}

// Chooses the command by its first argument and returns the exit code. Table edits are made on the
// copy in Target and reach the image only through WriteMbrSlots, so a return before that call
// leaves the table alone.
int Run(const std::vector<std::string>& args) {
  if (args.empty()) return Usage("nothing to do");
  std::string v;
  int d = 0;
  if (Take(args[0], "/fmt:", v)) return Format(args);
  if (Take(args[0], "/init:", v) || Take(args[0], "/list:", v)) {
    if (args.size() != 1 || !Number(v, d)) return Usage(args[0]);
    Target t;
    if (int e = Load(d, t)) return e;
    // The log counts disks from 1, unlike the command line: disk 0 is logged as 1.
    Log("Hard Disk", std::to_string(d + 1));
    if (args[0][1] == 'i') return WriteMbrSlots(t.disk.image, {}) ? 0 : Fail("write failed");
    // Table order need not be disk order, and the gaps below can only be found going by start
    // sector. Only the copy is sorted, as listing writes nothing back.
    std::sort(t.slots.begin(), t.slots.end(), [](auto& a, auto& b) { return a.startLba < b.startLba; });
    uint64_t at = kAlign;
    int n = 1;
    // Gaps and partitions share one running number, so it is not the table index that /del or
    // /resize expects. The first hidden entry on disk 0 becomes "0-1--*".
    const auto name = [&](bool starred) {
      std::string s = std::to_string(d) + "-" + std::to_string(n++);
      while (s.size() < 5) s += "-";
      return s + (starred ? "*" : "-");
    };
    for (const auto& p : t.slots) {
      if (p.startLba > at) Log(name(false), Mib(p.startLba - at) + " Unallocated");
      // These types get the star. /cre writes 0x1B, so a partition it made is listed as hidden.
      const bool hidden = p.type == 0x1C || p.type == 0x1B || p.type == 0x17;
      Log(name(hidden), Mib(p.sectors) + " " + FileSystemAt(t.disk, p));
      at = p.startLba + p.sectors;
    }
    return 0;
  }
  if (!Take(args[0], "/hd:", v) || !Number(v, d) || args.size() < 2) return Usage("/hd:<disk> first");
  Target t;
  if (int e = Load(d, t)) return e;
  const auto image = t.disk.image;
  const uint64_t diskSectors = *disk::ImageSize(image) / 512;
  const std::vector<std::string> rest(args.begin() + 1, args.end());

  if (Take(rest[0], "/del:", v)) {
    if (rest.size() != 1) return Usage("/del:all|<p>");
    Log("Hard Disk", std::to_string(d + 1));
    int p = 0;
    if (v == "all") {
      t.slots.clear();
    } else if (!Number(v, p) || p >= static_cast<int>(t.slots.size())) {
      return Fail("no partition " + v);
    } else {
      // Later entries move down by one: after /del:0 the former partition 1 is partition 0.
      t.slots.erase(t.slots.begin() + p);
    }
    return WriteMbrSlots(image, t.slots) ? 0 : Fail("write failed");
  }
  if (rest[0] == "/cre") {
    std::string label;
    const std::vector<std::string> fixed = {"/cre", "/pri", "/size:auto", "/end", "/fs:fat32", "/hide", "/align"};
    // The size test must come first, since std::equal reads seven elements of rest without
    // checking its end.
    if (rest.size() != 8 || !std::equal(fixed.begin(), fixed.end(), rest.begin()) || !Take(rest[7], "/label:", label))
      return Usage("/cre /pri /size:auto /end /fs:fat32 /hide /align /label:<label>");
    // The end is rounded down and the start up to whole MiB. With 1000000 sectors and a last
    // partition ending at 500000, end is 999424 and start 501760, which leaves 243 MiB. On an
    // empty disk the start is 2048.
    uint64_t end = diskSectors / kAlign * kAlign, last = kAlign;
    for (const auto& p : t.slots) last = std::max(last, p.startLba + p.sectors);
    // "/size:auto" takes the free space after the last partition (at least 1 MiB).
    const uint64_t start = (last + kAlign - 1) / kAlign * kAlign;
    // An MBR table has four entries. The sizes are unsigned, so the test adds to start instead of
    // computing end - start, which would wrap when start lies beyond end.
    if (t.slots.size() >= 4 || end < start + kAlign) return Fail("not enough free space at the end");
    disk::MbrPartition efi{start, end - start, 0x1B, false};
    t.slots.push_back(efi);
    if (!WriteMbrSlots(image, t.slots) || !FormatPartitionArea(t.disk, efi, "FAT32", label)) return Fail("write failed");
    Log("Partition Label", label);
    return 0;
  }
  int p = 0;
  if (Take(rest[0], "/resize:", v)) {
    if (!Number(v, p) || p >= static_cast<int>(t.slots.size())) return Fail("no partition " + v);
    if (rest.size() != 3 || rest[2] != "/align") return Usage("/resize:<p> <option> /align");
    // A reference into the table copy, so the changes below are what WriteMbrSlots stores.
    auto& part = t.slots[p];
    const uint64_t before = part.sectors;
    std::string side, amount;
    int mib = 0;
    if (Take(rest[1], "/reduce-", side)) {
      const size_t colon = side.find(':');
      // The amount must be cut out before side is shortened: "left:100" gives "100", then "left".
      // Without a colon the amount is empty and Number refuses it.
      amount = colon == std::string::npos ? "" : side.substr(colon + 1);
      side = side.substr(0, colon);
      if ((side != "left" && side != "right" && side != "auto") || !Number(amount, mib) || mib == 0)
        return Usage("/reduce-left|right|auto:<MiB>");
      // Equality is refused too, as it would leave a partition of no sectors.
      if (static_cast<uint64_t>(mib) * 2048 >= part.sectors) return Fail("too small");
      part.sectors -= static_cast<uint64_t>(mib) * 2048;
      // Moving the start by the amount removed keeps the end in place. Taking 40 MiB from the left
      // of a 100 MiB partition at 2048 gives start 83968 and 122880 sectors. "auto" acts like
      // "right".
      if (side == "left") part.startLba += static_cast<uint64_t>(mib) * 2048;
    } else if (Take(rest[1], "/extend:", amount)) {
      // Growth stops at the nearest partition that starts later, or else at the last whole MiB of
      // the disk.
      uint64_t limit = diskSectors / kAlign * kAlign;
      for (const auto& o : t.slots)
        if (o.startLba > part.startLba) limit = std::min(limit, o.startLba);
      const uint64_t room = limit - (part.startLba + part.sectors);
      // All three words take the whole room behind the partition; the start does not move.
      if (amount == "left" || amount == "right" || amount == "auto") {
        part.sectors += room;
      } else if (Number(amount, mib) && mib > 0) {
        if (static_cast<uint64_t>(mib) * 2048 > room) return Fail("not enough free space");
        part.sectors += static_cast<uint64_t>(mib) * 2048;
      } else {
        return Usage("/extend:<MiB>|left|right|auto");
      }
    } else {
      return Usage("/reduce-<side>:<MiB> or /extend:<MiB|side>");
    }
    if (!WriteMbrSlots(image, t.slots)) return Fail("write failed");
    Log("Size", Mib(before) + " => " + Mib(part.sectors));
    return 0;
  }
  if (Take(rest[0], "/whide:", v)) {
    if (!Number(v, p) || p >= static_cast<int>(t.slots.size())) return Fail("no partition " + v);
    const std::string folder = disk::PartitionFolder(t.disk, t.slots[p].startLba * 512);
    if (rest.size() == 2 && rest[1] == "/delfiles") return EmptyFolder(folder) ? 0 : Fail("can't delete files");
    std::string src, dest;
    if (rest.size() < 2 || rest.size() > 3 || !Take(rest[1], "/src:", src) ||
        (rest.size() == 3 && !Take(rest[2], "/dest:", dest)))
      return Usage("/whide:<p> /delfiles or /src:<path> [/dest:<folder>]");
    const std::string into = dest.empty() ? folder : path::Join(folder, dest);
    // A single file keeps its name in the target folder. Any other source is handled as a folder
    // below.
    if (FileThere(src)) return CopyOneFile(src, path::Join(into, path::ExtractFileName(src))) ? 0 : Fail("copy failed");
    SHFILEOPSTRUCTW op = {};
    MakeFolders(into);
    // The shell expects lists of paths ended by two nulls: one is added here, c_str() supplies the
    // other. The "*" copies what is in the folder, not the folder itself.
    const std::wstring from = win32::Widen(path::Join(src, "*")) + L'\0';
    const std::wstring to = win32::Widen(into) + L'\0';
    op.wFunc = FO_COPY;
    op.pFrom = from.c_str();
    op.pTo = to.c_str();
    op.fFlags = FOF_NO_UI;
    return SHFileOperationW(&op) == 0 ? 0 : Fail("copy failed");
  }
  return Usage("unknown command " + rest[0]);
}

}  // namespace

// The quoting test comes before Run, so a refused line changes no disk. The log is written on
// either path.
int wmain(int argc, wchar_t** argv) {
  Start("PartAssist");
  const std::string unquoted = UnquotedPathWithBlanks(win32::Narrow(GetCommandLineW()));
  const int code = unquoted.empty() ? Run(Arguments(argc, argv)) : Usage("unquoted path with blanks: " + unquoted);
  WriteLog();
  return code;
}
