// Copying a personal-data tree: the backup engine's TransferTree (counting
// pass, then one CopyFileW per file with folders made as it goes) against a
// plain recursive FindFirstFileW / CreateDirectoryW / CopyFileExW walk of the
// same tree into a fresh folder, same run, under wine. Rounds alternate the
// order of the two; the best of each counts. Both copies must hold every file
// of the source with its size, or the benchmark fails.
//   vbx_transfer_bench.exe [FILES] [LARGE_MIB] [ROUNDS] [FOLDER]
// FILES small files of 1-16 KiB (default 10,000) over 100 nested folders, and
// four large files of LARGE_MIB each (default 32), in FOLDER (default: the
// temporary folder). Also timed: FolderSize on the source, the share of
// TransferTree a counting walk costs. Between runs the driving script removes
// the copies on the host (far quicker than file by file under wine).
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "core/AppConfig.h"
#include "core/Path.h"
#include "platform/Platform.h"
#include "platform/win32/Win32Platform.h"
#include "platform/win32/Win32Text.h"
#include "reinstall/BackupRestoreClass.h"

using namespace vbx;
using namespace vbx::bench;

namespace {

constexpr int kLargeFiles = 4;

bool WriteRandomFile(const std::wstring& file, uint64_t size, std::mt19937_64& rng) {
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  static std::vector<uint64_t> block(1 << 17);  // 1 MiB, made once: the tree has many small files
  bool ok = true;
  for (uint64_t left = size; ok && left > 0;) {
    const size_t words = static_cast<size_t>(std::min<uint64_t>(block.size(), (left + 7) / 8));
    for (size_t i = 0; i < words; ++i) block[i] = rng();
    const DWORD n = static_cast<DWORD>(std::min<uint64_t>(left, block.size() * 8));
    DWORD written = 0;
    ok = WriteFile(h, block.data(), n, &written, nullptr) && written == n;
    left -= n;
  }
  CloseHandle(h);
  return ok;
}

// The 100 folders of the tree: 10 at the top, 3 below each, 2 below those.
std::vector<std::wstring> PlanFolders() {
  std::vector<std::wstring> folders;
  for (int a = 0; a < 10; ++a) {
    const std::wstring top = L"folder" + std::to_wstring(a);
    folders.push_back(top);
    for (int b = 0; b < 3; ++b) {
      const std::wstring middle = top + L"\\sub" + std::to_wstring(b);
      folders.push_back(middle);
      for (int c = 0; c < 2; ++c) folders.push_back(middle + L"\\deep" + std::to_wstring(c));
    }
  }
  return folders;
}

bool MakeSource(const std::wstring& source, int files, uint64_t largeBytes) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<uint64_t> small(1 << 10, 16 << 10);
  if (!CreateDirectoryW(source.c_str(), nullptr)) return false;
  const auto folders = PlanFolders();
  for (const auto& folder : folders)
    if (!CreateDirectoryW((source + L"\\" + folder).c_str(), nullptr)) return false;
  for (int i = 0; i < files; ++i) {
    const std::wstring name =
        source + L"\\" + folders[static_cast<size_t>(i) % folders.size()] + L"\\file" + std::to_wstring(i) + L".dat";
    if (!WriteRandomFile(name, small(rng), rng)) return false;
  }
  for (int i = 0; i < kLargeFiles && largeBytes > 0; ++i)
    if (!WriteRandomFile(source + L"\\folder" + std::to_wstring(i) + L"\\large" + std::to_wstring(i) + L".bin",
                         largeBytes, rng))
      return false;
  return true;
}

// The plain reference: the folder made, then each entry in listing order.
bool PlainCopy(const std::wstring& from, const std::wstring& to) {
  if (!CreateDirectoryW(to.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((from + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
      ok = PlainCopy(from + L"\\" + name, to + L"\\" + name) && ok;
    else
      ok = CopyFileExW((from + L"\\" + name).c_str(), (to + L"\\" + name).c_str(), nullptr, nullptr, nullptr, 0) &&
           ok;
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return ok;
}

// Removed by the driving script when it answers, else file by file.
bool Remove(const std::wstring& folder) {
  if (GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES) return true;
  if (AskDriver("remove " + win32::Narrow(folder)) == "ok" &&
      GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES)
    return true;
  return RemoveTree(folder);
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  const uint64_t largeMib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 32;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  std::string folder = argc > 4 ? std::string(argv[4]) : std::string();
  // The platform as the program installs it.
  win32::InstallWin32Platform();

  if (folder.empty()) folder = platform::Env().TempDir();
  const std::string rootText = path::IncludeTrailingDelimiter(folder) + "vbx_transfer_bench";
  const std::wstring root = W(rootText);
  const std::wstring source = root + L"\\source", plainOut = root + L"\\plain", engineOut = root + L"\\engine";
  Remove(root);
  CreateDirectoryW(root.c_str(), nullptr);
  const double madeAt = Now();
  const bool made = MakeSource(source, files, largeMib << 20);
  const auto sourceTree = ListTree(source);
  const uint64_t sourceBytes = TotalBytes(sourceTree);
  const size_t expectedFiles = static_cast<size_t>(files) + (largeMib > 0 ? kLargeFiles : 0);
  if (!made || sourceTree.size() != expectedFiles) {
    std::fprintf(stderr, "cannot make the source tree in %s\n", win32::Narrow(source).c_str());
    Remove(root);
    return 1;
  }
  std::printf("files %zu\n", sourceTree.size());
  std::printf("tree_mib %.1f\n", MiB(sourceBytes));
  std::printf("setup_seconds %.1f\n", Now() - madeAt);
  std::fflush(stdout);

  // The engine's store lies elsewhere, as on a real computer.
  TAppConfig config;
  config.BackupDir = rootText + "\\store\\Backup\\";
  TBackupRestore engine(config);
  std::atomic<bool> stop{false};
  engine.Stop = &stop;
  const std::string sourceText = win32::Narrow(source), engineText = win32::Narrow(engineOut);

  double bestPlain = 1e9, bestEngine = 1e9, bestCount = 1e9;
  bool ok = true;
  for (int round = 0; ok && round < rounds; ++round) {
    for (int step = 0; ok && step < 2; ++step) {
      const bool plain = (round + step) % 2 == 0;
      const std::wstring out = plain ? plainOut : engineOut;
      if (!Remove(out)) {
        std::fprintf(stderr, "cannot remove %s\n", win32::Narrow(out).c_str());
        ok = false;
        break;
      }
      Settle();
      const double t = Now();
      bool copied;
      if (plain) {
        copied = PlainCopy(source, plainOut);
      } else {
        engine.Failures.clear();
        copied = engine.TransferTree(sourceText, engineText, {}) && engine.Failures.empty();
        if (!engine.Failures.empty())
          std::fprintf(stderr, "%zu failed, first %s: %s\n", engine.Failures.size(), engine.Failures[0].path.c_str(),
                       engine.Failures[0].reason.c_str());
      }
      const double seconds = Now() - t;
      // Every file of the source, with its size, or the round does not count.
      const auto outTree = ListTree(out);
      const bool complete = outTree == sourceTree;
      if (!copied || !complete) {
        std::fprintf(stderr, "%s copy %s: %zu files, %.1f MiB of %zu files, %.1f MiB\n", plain ? "plain" : "engine",
                     copied ? "incomplete" : "failed", outTree.size(), MiB(TotalBytes(outTree)), sourceTree.size(),
                     MiB(sourceBytes));
        ok = false;
      }
      std::printf("round %d %s_seconds %.3f\n", round + 1, plain ? "plain" : "transfer", seconds);
      std::fflush(stdout);
      (plain ? bestPlain : bestEngine) = std::min(plain ? bestPlain : bestEngine, seconds);
    }
    // The counting walk alone, over the same (now cached) tree.
    const double t = Now();
    const int64_t counted = engine.FolderSize(sourceText);
    const double seconds = Now() - t;
    if (counted != static_cast<int64_t>(sourceBytes)) {
      std::fprintf(stderr, "FolderSize %lld, expected %llu\n", static_cast<long long>(counted),
                   static_cast<unsigned long long>(sourceBytes));
      ok = false;
    }
    std::printf("round %d count_seconds %.3f\n", round + 1, seconds);
    std::fflush(stdout);
    bestCount = std::min(bestCount, seconds);
  }
  Remove(root);
  if (!ok) {
    std::printf("complete NO\n");
    return 1;
  }
  std::printf("complete yes\n");
  std::printf("plain_seconds %.3f\n", bestPlain);
  std::printf("plain_files_per_s %.0f\n", static_cast<double>(sourceTree.size()) / bestPlain);
  std::printf("transfer_seconds %.3f\n", bestEngine);
  std::printf("transfer_files_per_s %.0f\n", static_cast<double>(sourceTree.size()) / bestEngine);
  std::printf("count_seconds %.3f\n", bestCount);
  std::printf("transfer_ratio %.2f (goal >= 0.9)\n", bestPlain / bestEngine);
  std::printf("transfer_count_share %.3f (goal: small; informational)\n", bestCount / bestEngine);
  std::fflush(stdout);
  return 0;
}
