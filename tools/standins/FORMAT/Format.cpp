// Stand-in for the system's FORMAT command on the simulated disks: the drive
// letter names a partition folder of a simulated disk; the partition gets a
// fresh boot sector of the file system, an empty folder and the label.
// When VBX_STANDIN_LOG names a file, the arguments are appended to it as one
// line ("FORMAT <arguments>"), so a test can see the command arrived.
//
// Grammar (exactly what the driver builds):
//   FORMAT <letter>: /FS:FAT32|ExFat|NTFS /V:<label without blanks> /Q /X /Y
// The label must fit the file system, as for the real tool: FAT32 holds 11
// bytes in the ANSI code page (a Chinese character takes two in GBK) and only
// characters that code page has, exFAT 11 and NTFS 32 UTF-16 characters.
// Exit codes: 0 formatted; 4 anything else (the real tool's fatal error).

#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/DiskStandin.h"
#include "core/Path.h"
#include "disk/SimulatedDisks.h"
#include "platform/Disks.h"
#include "platform/win32/Win32Text.h"

using namespace vbx;
using namespace vbx::standin;

namespace {

int Fatal(const std::string& text) {
  Print(text + "\r\n");
  return 4;
}

bool Take(const std::string& arg, const std::string& prefix, std::string& value) {
  if (arg.size() < prefix.size() || !path::SameText(arg.substr(0, prefix.size()), prefix)) return false;
  value = arg.substr(prefix.size());
  return true;
}

// Why the label does not fit the file system; empty when it does.
std::string LabelProblem(const std::string& fileSystem, const std::string& label) {
  const std::wstring wide = win32::Widen(label);
  if (fileSystem == "FAT32") {
    if (wide.find_first_of(L"*?/\\|,;:+=<>[]\"") != std::wstring::npos) return "characters FAT does not allow";
    if (wide.empty()) return {};
    BOOL lost = FALSE;
    const int bytes = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                                          nullptr, 0, nullptr, &lost);
    if (lost) return "characters the code page does not have";
    if (bytes > 11) return std::to_string(bytes) + " bytes, FAT holds 11";
    return {};
  }
  const size_t limit = fileSystem == "NTFS" ? 32 : 11;
  if (wide.size() > limit) return std::to_string(wide.size()) + " characters, " + fileSystem + " holds " +
                                  std::to_string(limit);
  return {};
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  Start("FORMAT");
  const auto args = Arguments(argc, argv);
  std::string line = "FORMAT";
  for (const auto& a : args) line += " " + a;
  AppendLog(line);

  std::string fs, label;
  if (args.size() != 6 || args[0].size() != 2 || args[0][1] != ':' || !Take(args[1], "/FS:", fs) ||
      !Take(args[2], "/V:", label) || args[3] != "/Q" || args[4] != "/X" || args[5] != "/Y")
    return Fatal("FORMAT: bad command line: " + line);
  std::string fileSystem;
  if (fs == "FAT32") fileSystem = "FAT32";
  else if (fs == "ExFat") fileSystem = "exFAT";
  else if (fs == "NTFS") fileSystem = "NTFS";
  else return Fatal("FORMAT: unknown file system: " + fs);
  if (const std::string problem = LabelProblem(fileSystem, label); !problem.empty())
    return Fatal("Invalid volume label: " + label + " (" + problem + ")");

  const std::string letter = path::UpperAscii(args[0]);
  const wchar_t* manifest = _wgetenv(L"VBX_SIMULATED_DISKS");
  for (const auto& d : disk::ReadManifest(manifest ? win32::Narrow(manifest) : "")) {
    auto slots = ReadMbrSlots(d.image);
    if (!slots) continue;
    for (const auto& p : *slots) {
      if (!platform::Disks().SameFolder(letter + "\\", disk::PartitionFolder(d, p.startLba * 512))) continue;
      Print("The type of the file system is RAW.\r\nThe new file system is " + fs + ".\r\n");
      if (!FormatPartitionArea(d, p, fileSystem, label)) return Fatal("Format failed.");
      Print("QuickFormatting " + std::to_string(p.sectors / 2048) + "M\r\nFormat complete.\r\n");
      return 0;
    }
  }
  return Fatal("Invalid drive specification.");
}
