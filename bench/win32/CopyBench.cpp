// Copying a payload-like tree onto a stick's partition: the disk manager's
// CopyToPartition (letter, shell copy, release) against a plain CopyFileExW
// loop over the same tree onto the same partition, same run, under wine.
// Three rounds, the order of the two alternating; the best of each counts.
// The stick is the simulated 8 GB stick of the standard simulated machine,
// whose partition is a folder of the host's disk.
//   vbx_copy_bench.exe [MiB] [ROUNDS]        (default 256 MiB)
// A third run, for diagnosis, is the shell copy (CopyTree) alone.
// The tree is shaped like a boot payload: many small files, a middle class of
// tool-sized files and a few large images, in nested folders.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "core/Path.h"
#include "disk/DiskManager.h"
#include "disk/PartitionManager.h"
#include "disk/SimulatedMachine.h"
#include "disk/SimulationLayer.h"
#include "platform/Platform.h"
#include "platform/win32/Win32Platform.h"
#include "platform/win32/Win32Text.h"

using namespace vbx;
using namespace vbx::bench;

namespace {

bool WriteRandomFile(const std::wstring& file, uint64_t size, std::mt19937_64& rng) {
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  bool ok = true;
  for (uint64_t left = size; ok && left > 0;) {
    for (auto& v : block) v = rng();
    const DWORD n = static_cast<DWORD>(std::min<uint64_t>(left, block.size() * 8));
    DWORD written = 0;
    ok = WriteFile(h, block.data(), n, &written, nullptr) && written == n;
    left -= n;
  }
  CloseHandle(h);
  return ok;
}

// Files of the tree: relative path -> size, about `total` bytes in all.
std::vector<std::pair<std::wstring, uint64_t>> PlanTree(uint64_t total) {
  std::mt19937_64 rng(11);
  std::vector<std::pair<std::wstring, uint64_t>> files;
  uint64_t planned = 0;
  const uint64_t large = total * 6 / 10, middle = total * 3 / 10;
  // A few large images (60 %), tool-sized files (30 %), small files (10 %).
  for (int i = 0; planned < large; ++i) {
    const uint64_t size = std::min<uint64_t>(large - planned, std::max<uint64_t>(total / 5, 1 << 20));
    files.push_back({L"PE\\image" + std::to_wstring(i) + L".wim", size});
    planned += size;
  }
  std::uniform_int_distribution<uint64_t> tool(256 << 10, 8 << 20), small(100, 64 << 10);
  for (int i = 0; planned < large + middle; ++i) {
    const uint64_t size = std::min(tool(rng), large + middle - planned);
    files.push_back({L"TOOLS\\set" + std::to_wstring(i % 12) + L"\\tool" + std::to_wstring(i) + L".exe", size});
    planned += size;
  }
  for (int i = 0; planned < total; ++i) {
    const uint64_t size = std::min(small(rng), total - planned);
    files.push_back({L"BOOT\\dir" + std::to_wstring(i % 40) + L"\\sub" + std::to_wstring(i % 7) + L"\\file" +
                         std::to_wstring(i) + L".dat",
                     size});
    planned += size;
  }
  return files;
}

void MakeFolders(const std::wstring& file) {
  for (size_t at = file.find(L'\\', 3); at != std::wstring::npos; at = file.find(L'\\', at + 1))
    CreateDirectoryW(file.substr(0, at).c_str(), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  win32::InstallWin32Platform();
  disk::LaySimulatedDisks();

  // Simulated machines share the prefix's drive letters: take turns with the tests.
  HANDLE turn = CreateMutexW(nullptr, FALSE, L"VeltroboxSimulatedMachineTests");
  WaitForSingleObject(turn, INFINITE);
  const std::string temp = platform::Env().TempDir();
  const std::string machineFolder = temp + "vbx_copy_bench_machine";
  const std::wstring sourceRoot = W(temp + "vbx_copy_bench_source");
  RemoveTree(W(machineFolder));
  RemoveTree(sourceRoot);
  disk::SimulatedMachine machine;
  if (!disk::MakeSimulatedMachine(machineFolder, false, machine) || machine.letters.empty()) {
    std::fprintf(stderr, "cannot make the simulated machine in %s\n", machineFolder.c_str());
    return 1;
  }
  SetEnvironmentVariableW(L"VBX_SIMULATED_DISKS", W(machine.manifest).c_str());
  int rc = 1;
  {
    disk::TPartitionManager partitions;
    disk::TDiskManager disks(partitions);
    disks.RefreshAndScan();
    const auto stick = partitions.GetItems(1, 0);

    // The source tree.
    const std::wstring source = sourceRoot + L"\\payload";
    std::mt19937_64 rng(5);
    const auto plan = PlanTree(mib << 20);
    bool made = true;
    for (const auto& [rel, size] : plan) {
      MakeFolders(source + L"\\" + rel);
      made = made && WriteRandomFile(source + L"\\" + rel, size, rng);
    }
    const auto sourceTree = ListTree(source);
    if (!stick || !made || sourceTree.size() != plan.size()) {
      std::fprintf(stderr, "setup failed: stick %s, source %s\n", stick ? "listed" : "missing",
                   made ? "made" : "not made");
    } else {
      const std::string root = path::IncludeTrailingDelimiter(machine.letters[0]);
      const std::wstring engineOut = W(root + "engine"), plainOut = W(root + "plain"), shellOut = W(root + "shell");
      // Diagnosis beside the two: the shell copy alone (no letter, no lookup).
      const std::wstring outs[3] = {engineOut, plainOut, shellOut};
      const char* names[3] = {"engine", "plain", "shell"};
      double best[3] = {1e9, 1e9, 1e9};
      bool ok = true;
      for (int round = 0; ok && round < rounds; ++round) {
        for (int step = 0; ok && step < 3; ++step) {
          const int client = (round + step) % 3;
          RemoveTree(outs[client]);
          CreateDirectoryW(shellOut.c_str(), nullptr);
          Settle();
          const double t = Now();
          if (client == 0) {
            ok = disks.CopyToPartition(1, 0, 3600000, "engine", win32::Narrow(source));
          } else if (client == 2) {
            ok = platform::Shell().CopyTree(win32::Narrow(source), win32::Narrow(shellOut) + "\\");
          } else {
            // The plain reference: the folders, then one CopyFileExW per file.
            for (const auto& [rel, size] : sourceTree) {
              const std::wstring to = plainOut + L"\\payload\\" + rel;
              MakeFolders(to);
              ok = ok && CopyFileExW((source + L"\\" + rel).c_str(), to.c_str(), nullptr, nullptr, nullptr, 0);
            }
          }
          const double seconds = Now() - t;
          if (!ok) std::fprintf(stderr, "%s copy failed\n", names[client]);
          std::printf("round %d %s_seconds %.3f\n", round + 1, names[client], seconds);
          std::fflush(stdout);
          best[client] = std::min(best[client], seconds);
        }
      }
      const double bestEngine = best[0], bestPlain = best[1];
      const auto engineTree = ListTree(engineOut), plainTree = ListTree(plainOut);
      const bool same = ok && !engineTree.empty() && engineTree == plainTree && ListTree(shellOut) == plainTree;
      const uint64_t bytes = TotalBytes(sourceTree);
      std::printf("files %zu\n", sourceTree.size());
      std::printf("tree_mib %.1f\n", MiB(bytes));
      std::printf("same_result %s\n", same ? "yes" : "NO");
      std::printf("engine_seconds %.3f\n", bestEngine);
      std::printf("engine_mib_per_s %.1f\n", MiB(bytes) / bestEngine);
      std::printf("plain_seconds %.3f\n", bestPlain);
      std::printf("plain_mib_per_s %.1f\n", MiB(bytes) / bestPlain);
      std::printf("shell_copy_alone_seconds %.3f\n", best[2]);
      std::printf("copy_ratio %.2f (goal >= 0.95)\n", bestPlain / bestEngine);
      std::fflush(stdout);
      rc = same ? 0 : 1;
    }
  }
  SetEnvironmentVariableW(L"VBX_SIMULATED_DISKS", nullptr);
  disk::RemoveSimulatedMachine(machine);
  RemoveTree(sourceRoot);
  ReleaseMutex(turn);
  CloseHandle(turn);
  return rc;
}
