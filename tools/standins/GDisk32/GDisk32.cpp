// Stand-in for GDisk32 on simulated MBR disks. Disks are counted from 1 and
// partitions from 1 in their order on the disk, as the real tool counts them. Creating prints a line with
// "*CREATED*", wiping one with "reinitialised"; failures print "Error: ..."
// and end with exit code 1.
//
// Grammar:
//   GDisk32 <disk> /y /mbr /wipe /p
//   GDisk32 <disk> /y /cre /pri /for /q /y /sz:<MiB> /v:<label> /end
//   GDisk32 <disk> /y /cre /pri /for /q /y [/sz:<MiB>] [/ntfs]
//   GDisk32 <disk> /y /del /all
//   GDisk32 <disk> /y /del /p:<partition>

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/DiskStandin.h"

using namespace vbx;
using namespace vbx::standin;

namespace {

constexpr uint64_t kAlign = 2048;  // 1 MiB in sectors

int Fail(const std::string& text) {
  Print("Error: " + text + "\r\n");
  return 1;
}

int Usage(const std::string& why) {
  Print("Error: bad command line: " + why + "\r\n");
  return 2;
}

bool Number(const std::string& s, uint64_t& n) {
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  n = std::strtoull(s.c_str(), nullptr, 10);
  return true;
}

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The first free stretch of at least `want` sectors (0: the largest stretch),
// aligned to 1 MiB; from the end of the disk with `atEnd`.
bool FreeSpace(const std::vector<disk::MbrPartition>& slots, uint64_t diskSectors, uint64_t want, bool atEnd,
               disk::MbrPartition& out) {
  std::vector<disk::MbrPartition> sorted = slots;
  std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.startLba < b.startLba; });
  std::vector<std::pair<uint64_t, uint64_t>> gaps;  // [start, end)
  uint64_t at = kAlign;
  for (const auto& p : sorted) {
    if (p.startLba > at) gaps.push_back({at, p.startLba});
    at = std::max(at, (p.startLba + p.sectors + kAlign - 1) / kAlign * kAlign);
  }
  const uint64_t end = diskSectors / kAlign * kAlign;
  if (end > at) gaps.push_back({at, end});
  if (atEnd) std::reverse(gaps.begin(), gaps.end());
  bool found = false;
  for (const auto& [from, to] : gaps) {
    const uint64_t size = to - from;
    if (want == 0) {
      if (!found || size > out.sectors) out = {from, size, 0, false};
      found = true;
    } else if (size >= want) {
      out = {atEnd ? to - want : from, want, 0, false};
      return true;
    }
  }
  return found;
}

int Run(const std::vector<std::string>& args) {
  uint64_t number = 0;
  if (args.size() < 3 || !Number(args[0], number) || number == 0) return Usage("<disk> counted from 1 first");
  if (args[1] != "/y") return Usage("/y expected");
  std::string reason;
  const auto d = DiskOfNumber(static_cast<int>(number - 1), reason);
  if (!d) return Fail("can't open disk " + args[0] + ": " + reason);
  const auto size = disk::ImageSize(d->image);
  if (!size) return Fail("can't read disk " + args[0]);
  const std::vector<std::string> rest(args.begin() + 2, args.end());

  if (rest == std::vector<std::string>{"/mbr", "/wipe", "/p"}) {
    std::string mbr(512, '\0');
    mbr[510] = '\x55';
    mbr[511] = '\xAA';
    const uint32_t signature = GetTickCount() | 1u;
    for (int i = 0; i < 4; ++i) mbr[440 + i] = static_cast<char>(signature >> (8 * i));
    // A GPT disk loses its headers too.
    if (!WriteImageBytes(d->image, 0, mbr + std::string(33 * 512, '\0'))) return Fail("write failed");
    Print("Disk " + args[0] + ": MBR reinitialised\r\n");
    return 0;
  }

  std::string why;
  auto slots = ReadMbrSlots(d->image, &why);
  if (!slots) return Fail("disk " + args[0] + ": " + why);

  if (!rest.empty() && rest[0] == "/del") {
    if (rest == std::vector<std::string>{"/del", "/all"}) {
      if (!WriteMbrSlots(d->image, {})) return Fail("write failed");
      Print("All partitions deleted\r\n");
      return 0;
    }
    uint64_t p = 0;
    if (rest.size() != 2 || !StartsWith(rest[1], "/p:") || !Number(rest[1].substr(3), p) || p == 0)
      return Usage("/del /all or /del /p:<n>");
    if (p > slots->size()) return Fail("no partition " + std::to_string(p));
    // Partitions are numbered in their order on the disk, whatever the order
    // of their table entries.
    std::vector<size_t> byStart(slots->size());
    for (size_t i = 0; i < byStart.size(); ++i) byStart[i] = i;
    std::stable_sort(byStart.begin(), byStart.end(),
                     [&](size_t a, size_t b) { return (*slots)[a].startLba < (*slots)[b].startLba; });
    slots->erase(slots->begin() + static_cast<std::ptrdiff_t>(byStart[p - 1]));
    if (!WriteMbrSlots(d->image, *slots)) return Fail("write failed");
    Print("Partition " + std::to_string(p) + " deleted\r\n");
    return 0;
  }

  const std::vector<std::string> create = {"/cre", "/pri", "/for", "/q", "/y"};
  if (rest.size() < create.size() || !std::equal(create.begin(), create.end(), rest.begin()))
    return Usage("/cre /pri /for /q /y expected");
  size_t i = create.size();
  uint64_t sizeMiB = 0;
  std::string label;
  bool ntfs = false, atEnd = false;
  if (i < rest.size() && StartsWith(rest[i], "/sz:")) {
    if (!Number(rest[i].substr(4), sizeMiB) || sizeMiB == 0) return Usage("/sz:<MiB>");
    ++i;
  }
  if (i < rest.size() && StartsWith(rest[i], "/v:")) {
    label = rest[i].substr(3);
    if (label.empty() || i + 1 >= rest.size() || rest[i + 1] != "/end" || sizeMiB == 0)
      return Usage("/sz:<MiB> /v:<label> /end");
    atEnd = true;
    i += 2;
  } else if (i < rest.size() && rest[i] == "/ntfs") {
    ntfs = true;
    ++i;
  }
  if (i != rest.size()) return Usage("unexpected " + rest[i]);
  if (slots->size() >= 4) return Fail("no free table entry");
  disk::MbrPartition p;
  if (!FreeSpace(*slots, *size / 512, sizeMiB * 2048, atEnd, p)) return Fail("not enough free space");
  p.type = ntfs ? 0x07 : 0x0C;
  slots->push_back(p);
  if (!WriteMbrSlots(d->image, *slots) || !FormatPartitionArea(*d, p, ntfs ? "NTFS" : "FAT32", label))
    return Fail("write failed");
  Print("Partition " + std::to_string(slots->size()) + " " + std::to_string(p.sectors / 2048) +
        " MiB *CREATED*\r\n");
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  Start("GDisk32");
  return Run(Arguments(argc, argv));
}
