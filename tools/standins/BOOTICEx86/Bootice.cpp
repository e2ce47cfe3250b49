// Stand-in for BOOTICE on simulated MBR disks. Quiet like the real tool in
// /quiet mode: the result is the exit code (0 done, 1 failed, 2 bad command
// line). Partition numbers are table entries counted from 0.
//
// Grammar:
//   BOOTICEx86 /device=<disk> /partitions /firstpart=<n> /quiet
//   BOOTICEx86 /device=<disk> /partitions /activate /quiet
//   BOOTICEx86 /device=<disk>:<n> /partitions /assign_letter /quiet

#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/DiskStandin.h"
#include "platform/Disks.h"

using namespace vbx;
using namespace vbx::standin;

namespace {

int Fail(const std::string& text) {
  Print("BOOTICE: error: " + text + "\r\n");
  return 1;
}

int Usage(const std::string& why) {
  Print("BOOTICE: error: bad command line: " + why + "\r\n");
  return 2;
}

// Takes one to three decimal digits and nothing else, so a sign or a blank is refused and atoi
// cannot overflow. On refusal n keeps its old value.
bool Number(const std::string& s, int& n) {
  if (s.empty() || s.size() > 3 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  n = std::atoi(s.c_str());
  return true;
}

// Returns the exit code of the program. An unknown action is noticed only after the disk's table
// has been read, so a disk that cannot be opened gives 1 even then.
int Run(const std::vector<std::string>& args) {
  if (args.size() != 4 || args[0].compare(0, 8, "/device=") != 0 || args[1] != "/partitions" ||
      args[3] != "/quiet")
    return Usage("/device=<disk>[:<n>] /partitions <action> /quiet");
  const std::string device = args[0].substr(8);
  const std::string& action = args[2];
  const size_t colon = device.find(':');
  // -1 means the device had no ":<n>" part. Number yields no negative value, so the sign alone
  // tells the two forms apart below.
  int diskNumber = 0, partition = -1;
  if (!Number(device.substr(0, colon), diskNumber) ||
      (colon != std::string::npos && !Number(device.substr(colon + 1), partition)))
    return Usage("bad device " + device);
  if ((action == "/assign_letter") != (partition >= 0))
    return Usage("only /assign_letter takes <disk>:<n>");

  std::string reason;
  const auto d = DiskOfNumber(diskNumber, reason);
  if (!d) return Fail(reason);
  auto slots = ReadMbrSlots(d->image, &reason);
  if (!slots) return Fail(reason);

  if (action.compare(0, 11, "/firstpart=") == 0) {
    int first = 0;
    if (!Number(action.substr(11), first)) return Usage("/firstpart=<n>");
    if (first >= static_cast<int>(slots->size())) return Fail("no partition " + std::to_string(first));
    // Copied out first because erase shifts the entries behind it. With entries A, B, C and first
    // = 2 the table becomes C, A, B: the others keep their order.
    const auto moved = (*slots)[first];
    slots->erase(slots->begin() + first);
    slots->insert(slots->begin(), moved);
    return WriteMbrSlots(d->image, *slots) ? 0 : Fail("write failed");
  }
  if (action == "/activate") {
    if (slots->empty()) return Fail("no partition");
    // Leaves exactly one active entry, the first, whatever was marked before.
    for (size_t i = 0; i < slots->size(); ++i) (*slots)[i].active = i == 0;
    return WriteMbrSlots(d->image, *slots) ? 0 : Fail("write failed");
  }
  if (action == "/assign_letter") {
    if (partition >= static_cast<int>(slots->size())) return Fail("no partition " + std::to_string(partition));
    const std::string folder = disk::PartitionFolder(*d, (*slots)[partition].startLba * 512);
    MakeFolders(folder);
    const DWORD used = GetLogicalDrives();
    for (char letter = 'D'; letter <= 'Z'; ++letter) {
      // Bit 0 of the mask stands for A, so D is bit 3.
      if (used & (1u << (letter - 'A'))) continue;
      // The first free letter decides: if mapping it fails, no later letter is tried.
      return platform::Disks().MapFolderLetter(std::string(1, letter) + ":", folder) ? 0 : Fail("no letter");
    }
    return Fail("no free letter");
  }
  return Usage("unknown action " + action);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  Start("BOOTICE");
  return Run(Arguments(argc, argv));
}
