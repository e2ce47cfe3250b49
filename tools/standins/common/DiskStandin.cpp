#include "DiskStandin.h"

#include <windows.h>


#include <cstdlib>

#include "core/Path.h"
#include "disk/PartitionTable.h"
#include "disk/SimulationLayer.h"
#include "platform/win32/Win32Platform.h"
#include "platform/win32/Win32Text.h"

namespace vbx::standin {

using win32::Narrow;
using win32::Widen;

// Folded to lower case, so FAIL works like fail here, while a tool that compares ModeAsSet itself
// needs the exact text.
std::string Mode() { return path::LowerAscii(ModeAsSet()); }

// The platform goes in first because the disk code works through it. Modes not handled here, such
// as fbinst's locked, fall through to the tool. Since fbinst logs only after this returns, a mode
// that ends or hangs here leaves no log line.
void Start(const std::string& tool) {
  win32::InstallWin32Platform();
  disk::LaySimulatedDisks();
  BinaryStdout();  // lines end exactly as printed
  const std::string mode = Mode();
  if (mode == "fail") {
    Print(tool + ": error: told to fail\r\n");
    std::exit(1);
  }
  if (mode == "hang") {
    for (;;) Sleep(1000);
  }
  if (mode == "junk") {
    Print("#@!? \x01\x7f garbage from " + tool + "\r\n");
    std::exit(0);
  }
  if (mode == "dots-then-error" || mode == "dots-exit-1") {
    Print(std::string(70000, '.'));
    if (mode == "dots-exit-1") std::exit(1);
    Print("\r\n" + tool + ": error: told to fail after the dots\r\n");
    std::exit(0);
  }
  if (mode == "flood") {
    // 99 characters plus the line feed make 100 bytes, so 700 lines give exactly 70,000.
    std::string line(99, 'x');
    line += "\n";
    std::string all;
    while (all.size() < 70000) all += line;
    Print(all);
    std::exit(0);
  }
}

std::optional<disk::SimulatedDisk> DiskOfNumber(int number, std::string& reason) {
  wchar_t buffer[1024] = {};
  if (!GetEnvironmentVariableW(L"VBX_SIMULATED_DISKS", buffer, 1024)) {
    reason = "no simulated disks";
    return std::nullopt;
  }
  for (auto& d : disk::ReadManifest(Narrow(buffer)))
    if (d.number == number) return d;
  reason = "no disk " + std::to_string(number);
  return std::nullopt;
}

bool WriteImageBytes(const std::string& image, uint64_t offset, const std::string& bytes) {
  return disk::WriteImage(image, offset, bytes);
}

// Recursion climbs until it meets an existing folder or a path with no further parent, then
// creates each level on the way back. An existing file with the folder's name gives false.
bool MakeFolders(const std::string& folder) {
  const std::string f = path::ExcludeTrailingDelimiter(folder);
  if (f.empty()) return false;
  const DWORD a = GetFileAttributesW(Widen(f).c_str());
  if (a != INVALID_FILE_ATTRIBUTES) return (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const std::string parent = path::ExtractFileDir(f);
  if (!parent.empty() && parent != f && !MakeFolders(parent)) return false;
  return CreateDirectoryW(Widen(f).c_str(), nullptr) != 0;
}

namespace {

void DeleteInside(const std::string& folder) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(Widen(path::Join(folder, "*")).c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    const std::string name = Narrow(data.cFileName);
    // Following these two entries would recurse into this same folder or its parent; continue
    // still advances, as it jumps to the FindNextFileW condition.
    if (name == "." || name == "..") continue;
    const std::string full = path::Join(folder, name);
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      // Contents go first, because RemoveDirectoryW removes only empty folders.
      DeleteInside(full);
      RemoveDirectoryW(Widen(full).c_str());
    } else {
      // DeleteFileW refuses read-only files, so the attribute is cleared beforehand.
      SetFileAttributesW(Widen(full).c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileW(Widen(full).c_str());
    }
  } while (FindNextFileW(find, &data));
  FindClose(find);
}

}  // namespace

bool EmptyFolder(const std::string& folder) {
  if (!MakeFolders(folder)) return false;
  DeleteInside(path::ExcludeTrailingDelimiter(folder));
  return true;
}

bool CopyOneFile(const std::string& from, const std::string& to) {
  // The result is ignored because an empty folder part yields false although the copy may still
  // work; CopyFileW decides, and FALSE lets it overwrite.
  MakeFolders(path::ExtractFileDir(to));
  return CopyFileW(Widen(from).c_str(), Widen(to).c_str(), FALSE) != 0;
}

bool FileThere(const std::string& file) {
  const DWORD a = GetFileAttributesW(Widen(file).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool WriteSingleFat32(const disk::SimulatedDisk& d, uint64_t startLba, const std::string& bootCode) {
  const auto size = disk::ImageSize(d.image);
  if (!size || *size / 512 <= startLba) return false;
  // A 64 MiB image has 131072 sectors, so a start at 2048 leaves 129024. The check above keeps
  // this subtraction from wrapping or giving zero.
  const uint64_t sectors = *size / 512 - startLba;
  // The low bit is forced on so that the disk signature is never zero.
  auto writes = disk::BuildMbrTable(GetTickCount() | 1u, {disk::MbrPartition{startLba, sectors, 0x0C, true}}, {});
  // Overwrites in place, so bootCode must be shorter than the 440 bytes before the disk signature;
  // fbinst passes five.
  if (!writes.empty()) writes[0].bytes.replace(0, bootCode.size(), bootCode);
  std::string reason;
  if (!disk::WriteImageTable(d.image, writes, reason)) return false;
  const std::string boot = disk::BuildBootSector("FAT32", GetTickCount(), "", sectors);
  if (!WriteImageBytes(d.image, startLba * 512, boot)) return false;
  return EmptyFolder(disk::PartitionFolder(d, startLba * 512));
}

std::optional<std::vector<disk::MbrPartition>> ReadMbrSlots(const std::string& image, std::string* reason) {
  const auto fail = [&](const std::string& why) {
    if (reason) *reason = why;
    return std::nullopt;
  };
  std::string mbr, gpt;
  const auto size = disk::ImageSize(image);
  if (!size || !disk::ReadImage(image, 0, 512, mbr)) return fail("the disk cannot be read");
  if (static_cast<unsigned char>(mbr[510]) != 0x55 || static_cast<unsigned char>(mbr[511]) != 0xAA)
    return fail("no MBR table");
  // Tested before the full reading, so a damaged GPT is also reported as GPT and not as an invalid
  // table.
  if (disk::ReadImage(image, 512, 8, gpt) && gpt == "EFI PART") return fail("a GPT disk");
  // The same reading the system's inventory does: a table it refuses is
  // refused here too, so no step works from entries beyond the disk.
  const disk::TableReading reading = disk::ReadPartitionTable(
      [&](uint64_t offset, size_t count, std::string& out) { return disk::ReadImage(image, offset, count, out); },
      *size);
  // fbinst's format looks for "invalid" at the start of this reason to demand --force, so the
  // wording matters.
  if (reading.verdict == disk::TableVerdict::Corrupt) return fail("invalid partition table: " + reading.reason);
  if (reading.layout.style != disk::kStyleMbr) return fail("a GPT disk");
  std::vector<disk::MbrPartition> slots;
  for (int i = 0; i < 4; ++i) {
    // Entries are 16 bytes from offset 446; the fourth ends at 509, just before the signature
    // bytes.
    const auto* e = reinterpret_cast<const unsigned char*>(mbr.data()) + 446 + 16 * i;
    // Each byte is widened before shifting, so a top byte of 0x80 or more cannot reach a sign bit.
    // Bytes 00 08 00 00 give 2048.
    const auto le32 = [&](int at) {
      return static_cast<uint64_t>(e[at]) | static_cast<uint64_t>(e[at + 1]) << 8 |
             static_cast<uint64_t>(e[at + 2]) << 16 | static_cast<uint64_t>(e[at + 3]) << 24;
    };
    // Type 0 marks an unused slot. Skipping it means that an index in the result need not be the
    // slot number.
    if (e[4] == 0) continue;
    slots.push_back(disk::MbrPartition{le32(8), le32(12), e[4], e[0] == 0x80});
  }
  return slots;
}

bool WriteMbrSlots(const std::string& image, const std::vector<disk::MbrPartition>& slots) {
  std::string old;
  if (!disk::ReadImage(image, 0, 512, old)) return false;
  auto writes = disk::BuildMbrTable(0, slots, {});
  if (writes.empty()) return false;
  // The zero signature passed above is only a placeholder, replaced here by the old bytes 440 to
  // 443.
  writes[0].bytes.replace(0, 444, old.substr(0, 444));  // code and signature stay
  writes.resize(1);
  std::string reason;
  return disk::WriteImageTable(image, writes, reason);
}

bool FormatPartitionArea(const disk::SimulatedDisk& d, const disk::MbrPartition& p,
                         const std::string& fileSystem, const std::string& label) {
  const std::string boot = disk::BuildBootSector(fileSystem, GetTickCount(), label, p.sectors);
  if (!WriteImageBytes(d.image, p.startLba * 512, boot)) return false;
  const std::string folder = disk::PartitionFolder(d, p.startLba * 512);
  // Emptying must come before the label file is written, or the label would be deleted with the
  // old contents.
  if (!EmptyFolder(folder)) return false;
  if (label.empty()) return true;
  HANDLE h = CreateFileW(Widen(path::Join(folder, ".windows-label")).c_str(), GENERIC_WRITE, 0, nullptr,
                         CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const std::string line = label + "\n";
  WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(h);
  return true;
}

}  // namespace vbx::standin
