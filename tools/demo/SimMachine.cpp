// Makes and removes the simulated machine of the demo and the end-to-end
// runs: the fixed disk and an 8 GB stick (disk 1), listed by a manifest.
//
//   vbx_simmachine make <folder> [uefi|bios7|xp]   prints the manifest path;
//                                  the fixed disk boots as given (default uefi)
//   vbx_simmachine remove <folder>   releases the letters, deletes the boot
//                                  files made outside the folder and the folder
#include <windows.h>

#include <string>
#include <vector>

#include "core/FileHelpers.h"
#include "core/Path.h"
#include "disk/SimulatedMachine.h"
#include "platform/Platform.h"
#include "disk/SimulationLayer.h"
#include "platform/win32/Win32Platform.h"
#include "platform/win32/Win32Text.h"

namespace {

void Print(const std::string& text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string LettersFile(const std::string& folder) { return vbx::path::Join(folder, "letters.txt"); }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  vbx::win32::InstallWin32Platform();
  vbx::disk::LaySimulatedDisks();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(vbx::win32::Narrow(argv[i]));
  auto boot = vbx::disk::MachineBoot::Uefi;
  // "data" as the last word: the fixed disk gets a data partition too.
  const bool withData = args.size() >= 3 && args[0] == "make" && args.back() == "data";
  if (withData) args.pop_back();
  const bool make = args.size() >= 2 && args.size() <= 3 && args[0] == "make";
  if (make && args.size() == 3) {
    if (args[2] == "bios7") {
      boot = vbx::disk::MachineBoot::Bios7;
    } else if (args[2] == "xp") {
      boot = vbx::disk::MachineBoot::WindowsXp;
    } else if (args[2] != "uefi") {
      Print("vbx_simmachine: unknown boot kind " + args[2] + " (uefi, bios7 or xp)\r\n");
      return 2;
    }
  }
  if (!make && (args.size() != 2 || args[0] != "remove")) {
    Print("usage: vbx_simmachine make <folder> [uefi|bios7|xp] [data] | remove <folder>\r\n");
    return 2;
  }
  const std::string folder = args[1];
  auto& fs = vbx::platform::Files();
  if (make) {
    vbx::disk::SimulatedMachine machine;
    if (!vbx::disk::MakeSimulatedMachine(folder, false, machine, boot, withData)) {
      Print("vbx_simmachine: the simulated machine could not be made in " + folder + "\r\n");
      vbx::disk::RemoveSimulatedMachine(machine);
      return 1;
    }
    std::string letters;
    for (const auto& l : machine.letters) letters += l + "\r\n";
    auto out = fs.Open(LettersFile(folder), vbx::platform::OpenMode::CreateAlways);
    if (out) out->Write(letters.data(), letters.size());
    Print(machine.manifest + "\r\n");
    return 0;
  }
  vbx::disk::SimulatedMachine machine;
  machine.folder = folder;
  if (auto in = fs.Open(LettersFile(folder), vbx::platform::OpenMode::ReadShared)) {
    std::string text(4096, '\0');
    const int64_t got = in->Read(text.data(), text.size());
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find("\r\n", at);
      if (end == std::string::npos) end = text.size();
      if (end > at) machine.letters.push_back(text.substr(at, end - at));
      at = end + 2;
    }
  }
  vbx::disk::RemoveSimulatedMachine(machine);
  return 0;
}
