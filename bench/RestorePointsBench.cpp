// The restore-point list read again (Refresh) with N points over 20 WIM
// files, through a POSIX implementation of the platform's file interface
// that counts every byte read. Each file's images are listed from its header
// and XML description alone, so the cost follows the number of points, not
// the size of the files:
//   size_ratio   bytes read with 20 large (sparse) files / with 20 small ones
//                (goal: 1.0 — no image data is read)
//   count_ratio  time of 1,000 points / time of 100 points (goal: about 10,
//                linear; far above means a cost per pair of points)
//   vbx_restore_points_bench FOLDER [GIB] [ROUNDS]   (default 4 GiB per large file, 5 rounds)
// FOLDER is made and emptied by the benchmark; the large files are sparse.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/AppConfig.h"
#include "images/WinImagingClass.h"
#include "BenchEnvironment.h"
#include "CountingFiles.h"
#include "platform/Platform.h"
#include "reinstall/BackupRestoreOSClass.h"

namespace {

using namespace vbx;
using bench::BenchEnvironment;
using bench::BenchRegistry;
using bench::CountingFileSystem;
using bench::g_count;

std::string Le(uint64_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// ASCII text as UTF-16LE.
std::string Utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) out += Le(static_cast<unsigned char>(c), 2);
  return out;
}

constexpr uint64_t kTicks = (1796119200ull + 11644473600ull) * 10000000ull;  // 2026-12-01 10:00 UTC

// A WIM file of `images` image descriptions; with `bytes` above its natural
// size the description sits at the end of a sparse file of that size.
bool WriteWim(const std::string& file, int images, uint64_t bytes, const std::string& prefix) {
  char hex[32];
  std::string xml = "<WIM>";
  for (int i = 1; i <= images; ++i) {
    const uint64_t ticks = kTicks + static_cast<uint64_t>(i) * 600000000ull;
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(ticks >> 32));
    std::string high = hex;
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(ticks & 0xFFFFFFFFu));
    xml += "<IMAGE INDEX=\"" + std::to_string(i) + "\"><NAME>" + prefix + std::to_string(i) +
           "</NAME><TOTALBYTES>" + std::to_string(1000 + i) + "</TOTALBYTES><LASTMODIFICATIONTIME><HIGHPART>" +
           high + "</HIGHPART><LOWPART>" + hex +
           "</LOWPART></LASTMODIFICATIONTIME><WINDOWS><INSTALLATIONTYPE>Client</INSTALLATIONTYPE><VERSION>"
           "<MAJOR>10</MAJOR><MINOR>0</MINOR></VERSION></WINDOWS></IMAGE>";
  }
  xml += "</WIM>";
  const std::string description = Le(0xFEFF, 2) + Utf16(xml);
  const uint64_t offset = bytes > kWimHeaderSize + description.size() ? bytes - description.size() : kWimHeaderSize;
  std::string header("MSWIM\0\0\0", 8);
  header.resize(kWimHeaderSize, '\0');
  header.replace(44, 4, Le(static_cast<uint64_t>(images), 4));
  header.replace(72, 4, Le(description.size(), 4));
  header.replace(80, 8, Le(offset, 8));
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = pwrite(fd, header.data(), header.size(), 0) == static_cast<ssize_t>(header.size()) &&
            pwrite(fd, description.data(), description.size(), static_cast<off_t>(offset)) ==
                static_cast<ssize_t>(description.size());
  close(fd);
  return ok;
}

// The list that names every image as it is (so that reading it changes nothing).
bool WriteList(const std::string& listFile, const std::vector<std::string>& files, int perFile,
               const std::string& prefix) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& file : files) {
    for (int i = 1; i <= perFile; ++i) {
      platform::LocalTime local =
          *CountingFileSystem().UtcToLocal(static_cast<int64_t>(kTicks + static_cast<uint64_t>(i) * 600000000ull));
      auto utc = platform::LocalToUtcTime({local.year, local.month, local.day, local.hour, local.minute, local.second, 0});
      list.push_back({{"name", prefix + std::to_string(i)}, {"os", "Windows 10"}, {"time", FormatListTime(*utc)},
                      {"size", 1000 + i}, {"filename", file}, {"type", 0}, {"index", i}});
    }
  }
  const std::string text = list.dump(2);
  const int fd = open(listFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

struct Run {
  uint64_t bytes = 0;
  double bestSeconds = 1e9;
  int points = 0;
};

// Sets up `files` WIM files of `perFile` images each (of `bytes` bytes) and the
// list, then times Refresh (best of the rounds).
bool Measure(const std::string& folder, int files, int perFile, uint64_t bytes, int rounds, Run& run) {
  // Backslashes are no separators on POSIX: the store "folder" and its
  // "System\" folder are parts of file names directly in FOLDER.
  const std::string store = folder + "/store-" + std::to_string(files) + "-" + std::to_string(perFile) + "-" +
                            std::to_string(bytes) + "\\";
  std::vector<std::string> names;
  // The names of every file's images differ, so that none is taken for another's.
  for (int f = 0; f < files; ++f) {
    names.push_back(folder + "/w" + std::to_string(f) + "-" + std::to_string(bytes) + ".wim");
    if (!WriteWim(names.back(), perFile, bytes, "Image " + std::to_string(f) + "-")) return false;
  }
  // One list per file prefix: the elements of file f name "Image f-i".
  nlohmann::json all = nlohmann::json::array();
  for (int f = 0; f < files; ++f) {
    const std::string part = folder + "/part.json";
    if (!WriteList(part, {names[static_cast<size_t>(f)]}, perFile, "Image " + std::to_string(f) + "-")) return false;
    FILE* in = std::fopen(part.c_str(), "rb");
    std::string text;
    char buffer[65536];
    for (size_t n; in && (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) text.append(buffer, n);
    if (in) std::fclose(in);
    for (auto& e : nlohmann::json::parse(text)) all.push_back(e);
    unlink(part.c_str());
  }
  TAppConfig config;
  config.AppDir.clear();
  config.BackupDir = store;
  const std::string listFile = store + "System\\" + kRestorePointListFile;
  {
    const std::string text = all.dump(2);
    const int fd = open(listFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
    close(fd);
  }
  TBackupRestoreOSClass points(config, {});
  for (int r = 0; r < rounds; ++r) {
    g_count = {};
    const auto start = std::chrono::steady_clock::now();
    if (!points.Refresh()) {
      std::fprintf(stderr, "Refresh failed: %s\n", points.LastError.c_str());
      return false;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.bestSeconds = std::min(run.bestSeconds, seconds);
    run.bytes = g_count.bytesRead;
  }
  run.points = points.Count();
  for (const auto& n : names) unlink(n.c_str());
  unlink(listFile.c_str());
  if (run.points != files * perFile)
    std::fprintf(stderr, "read %d restore points of %d\n", run.points, files * perFile);
  return run.points == files * perFile;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vbx_restore_points_bench FOLDER [GIB] [ROUNDS]\n");
    return 2;
  }
  const std::string folder = argv[1];
  const uint64_t gib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 4;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  mkdir(folder.c_str(), 0755);
  CountingFileSystem files;
  BenchEnvironment env;
  BenchRegistry registry;
  platform::Platform os;
  os.files = &files;
  os.environment = &env;
  os.registry = &registry;
  platform::InstallPlatform(os);

  Run small, large, few;
  if (!Measure(folder, 20, 50, 0, rounds, small) || !Measure(folder, 20, 50, gib << 30, rounds, large) ||
      !Measure(folder, 20, 5, 0, rounds, few)) {
    std::fprintf(stderr, "the benchmark could not set up or read its restore points\n");
    return 1;
  }
  std::printf("points_small_files %d points, %llu bytes read, %.3f ms\n", small.points,
              static_cast<unsigned long long>(small.bytes), small.bestSeconds * 1000);
  std::printf("points_large_files %d points over 20 files of %llu GiB, %llu bytes read, %.3f ms\n", large.points,
              static_cast<unsigned long long>(gib), static_cast<unsigned long long>(large.bytes),
              large.bestSeconds * 1000);
  std::printf("points_100 %d points, %llu bytes read, %.3f ms\n", few.points, static_cast<unsigned long long>(few.bytes),
              few.bestSeconds * 1000);
  std::printf("restore_points_size_ratio %.3f (goal 1.0: bytes read, %llu GiB files vs small ones)\n",
              static_cast<double>(large.bytes) / static_cast<double>(small.bytes), static_cast<unsigned long long>(gib));
  std::printf("restore_points_count_ratio %.2f (goal about 10: time of 1,000 points vs 100)\n",
              large.bestSeconds > 0 ? small.bestSeconds / few.bestSeconds : 0.0);
  return 0;
}
