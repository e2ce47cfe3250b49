// Extraction of a password-protected 7z archive through the program's own
// extraction (ExtractArchive over 7z.dll) against the official 7z.exe of the
// same 7-Zip package ("7z.exe x"), same archive, same disk, same run, both
// under wine. Three rounds, the order of the two alternating; the best of
// each counts. Both results are compared file by file (names and sizes).
//   vbx_extract_bench.exe ARCHIVE 7Z.DLL 7Z.EXE PASSWORD FOLDER [ROUNDS]
// The ratio is the engine's throughput over 7z.exe's, where 7z.exe's time is
// its whole run less the start of a 7z.exe that does nothing (measured too).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "BenchSupport.h"
#include "payload/SevenZip.h"
#include "platform/win32/Win32Platform.h"

using namespace vbx::bench;

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: vbx_extract_bench.exe ARCHIVE 7Z.DLL 7Z.EXE PASSWORD FOLDER [ROUNDS]\n");
    return 2;
  }
  const std::string archive = argv[1], library = argv[2], sevenZip = argv[3], password = argv[4],
                    folder = argv[5];
  const int rounds = argc > 6 ? std::max(1, std::atoi(argv[6])) : 3;
  vbx::win32::InstallWin32Platform();
  CreateDirectoryW(W(folder).c_str(), nullptr);
  const std::string engineOut = folder + "\\engine", toolOut = folder + "\\tool";

  WIN32_FILE_ATTRIBUTE_DATA info{};
  if (!GetFileAttributesExW(W(archive).c_str(), GetFileExInfoStandard, &info)) {
    std::fprintf(stderr, "no archive %s\n", archive.c_str());
    return 2;
  }
  const uint64_t archiveBytes = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;

  // What starting 7z.exe costs by itself ("i" lists its formats and ends).
  double startCost = 1e9;
  for (int i = 0; i < 3; ++i) {
    const double t = Now();
    RunHidden(L"\"" + W(sevenZip) + L"\" i");
    startCost = std::min(startCost, Now() - t);
  }

  const std::wstring toolCommand = L"\"" + W(sevenZip) + L"\" x -y -bd -p" + W(password) + L" -o\"" +
                                   W(toolOut) + L"\" \"" + W(archive) + L"\"";
  double bestEngine = 1e9, bestTool = 1e9;
  for (int round = 0; round < rounds; ++round) {
    for (int step = 0; step < 2; ++step) {
      const bool engineTurn = (round + step) % 2 == 0;
      const std::string out = engineTurn ? engineOut : toolOut;
      RemoveTree(W(out));
      Settle();
      const double t = Now();
      bool ok;
      std::string error;
      if (engineTurn) {
        ok = vbx::TSevenZipClass::ExtractArchive(library, archive, out, {}, &error, password);
      } else {
        const long code = RunHidden(toolCommand);
        ok = code == 0;
        error = "7z.exe exit code " + std::to_string(code);
      }
      const double seconds = Now() - t;
      if (!ok) {
        std::fprintf(stderr, "%s failed: %s\n", engineTurn ? "ExtractArchive" : "7z.exe", error.c_str());
        return 1;
      }
      std::printf("round %d %s_seconds %.3f\n", round + 1, engineTurn ? "engine" : "tool", seconds);
      std::fflush(stdout);
      (engineTurn ? bestEngine : bestTool) = std::min(engineTurn ? bestEngine : bestTool, seconds);
    }
  }

  const auto engineTree = ListTree(W(engineOut)), toolTree = ListTree(W(toolOut));
  const bool same = !engineTree.empty() && engineTree == toolTree;
  const uint64_t bytes = TotalBytes(toolTree);
  const double toolWork = std::max(bestTool - startCost, 1e-6);
  std::printf("archive_mib %.1f\n", MiB(archiveBytes));
  std::printf("extracted_files %zu\n", toolTree.size());
  std::printf("extracted_mib %.1f\n", MiB(bytes));
  std::printf("same_result %s\n", same ? "yes" : "NO");
  std::printf("engine_seconds %.3f\n", bestEngine);
  std::printf("engine_mib_per_s %.1f\n", MiB(bytes) / bestEngine);
  std::printf("tool_seconds %.3f\n", bestTool);
  std::printf("tool_start_seconds %.3f\n", startCost);
  std::printf("tool_mib_per_s %.1f\n", MiB(bytes) / toolWork);
  std::printf("extract_ratio_with_tool_start %.2f\n", bestTool / bestEngine);
  std::printf("extract_ratio %.2f (goal >= 0.95)\n", toolWork / bestEngine);
  std::fflush(stdout);
  RemoveTree(W(engineOut));
  RemoveTree(W(toolOut));
  return same ? 0 : 1;
}
