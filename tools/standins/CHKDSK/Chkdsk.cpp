// Stand-in for the system's CHKDSK command on the simulated disks: the drive
// letter names a partition folder of a simulated disk; the stand-in reads the
// partition's boot sector and reports its file system as checked. When
// VBX_STANDIN_LOG names a file, the arguments are appended to it as one line
// ("CHKDSK <arguments>"), so a test can see the command arrived.
//
// Grammar (exactly what the driver builds):
//   CHKDSK <letter>: /F /X
// Exit codes: 0 checked, no problems; 3 anything else (could not check).

#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/DiskStandin.h"
#include "core/Path.h"
#include "disk/PartitionTable.h"
#include "disk/SimulatedDisks.h"
#include "platform/Disks.h"
#include "platform/win32/Win32Text.h"

using namespace vbx;
using namespace vbx::standin;

namespace {

int Fatal(const std::string& text) {
  Print(text + "\r\n");
  return 3;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  Start("CHKDSK");
  const auto args = Arguments(argc, argv);
  std::string line = "CHKDSK";
  for (const auto& a : args) line += " " + a;
  AppendLog(line);

  if (args.size() != 3 || args[0].size() != 2 || args[0][1] != ':' || args[1] != "/F" || args[2] != "/X")
    return Fatal("CHKDSK: bad command line: " + line);
  const std::string letter = path::UpperAscii(args[0]);
  const wchar_t* manifest = _wgetenv(L"VBX_SIMULATED_DISKS");
  for (const auto& d : disk::ReadManifest(manifest ? win32::Narrow(manifest) : "")) {
    auto slots = ReadMbrSlots(d.image);
    if (!slots) continue;
    for (const auto& p : *slots) {
      if (!platform::Disks().SameFolder(letter + "\\", disk::PartitionFolder(d, p.startLba * 512))) continue;
      std::string sector;
      const auto info = disk::ReadImage(d.image, p.startLba * 512, 512, sector)
                            ? disk::ReadBootSector(sector)
                            : std::nullopt;
      if (!info) return Fatal("The type of the file system is RAW.\r\nCHKDSK is not available for RAW drives.");
      Print("The type of the file system is " + info->fileSystem + ".\r\n"
            "Volume dismounted.  All opened handles to this volume are now invalid.\r\n"
            "Windows has scanned the file system and found no problems.\r\n");
      return 0;
    }
  }
  return Fatal("Cannot open volume for direct access.");
}
