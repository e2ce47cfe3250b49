// Cost of the integrity check of the Data folder (CheckDataFiles) over 2,000
// files of mixed sizes up to 1 GiB, on the real file system through a small
// POSIX implementation of the platform's file interface, read cold: the page
// cache is dropped before every timed pass (/proc/sys/vm/drop_caches when
// allowed; else each file is flushed and dropped with posix_fadvise), and every
// block the sampled digest reads lies on real disk blocks (the files are sparse
// only between those blocks), so the spread reads are what is measured.
//   vbx_datafiles_bench [FILES] [MAX_MIB]     (defaults 2000 and 1024)
// Reports the time and bytes read per file, by size class. The goal is a cost
// independent of file size: every file from 512 KiB up reads exactly 512 KiB,
// so the largest class should cost about what the 512 KiB-8 MiB class costs
// (ratio near 1), and far less than reading one of its files whole (the
// largest file is written whole and read cold as the reference, same run).
#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "payload/PayloadDigest.h"
#include "payload/PayloadMembers.h"
#include "core/AppConfig.h"
#include "BenchEnvironment.h"
#include "platform/Platform.h"

namespace {

namespace fs = std::filesystem;
using namespace vbx;
using bench::BenchEnvironment;
using bench::BenchRegistry;

const std::string kRoot = "/tmp/vbx_datafiles_bench";

// "C:\VBX\Data" -> /tmp/vbx_datafiles_bench/C/VBX/Data
std::string Native(const std::string& windowsPath) {
  std::string p = windowsPath;
  while (p.size() > 3 && p.back() == '\\') p.pop_back();
  std::string out = kRoot + "/";
  for (char c : p) {
    if (c == ':') continue;
    out += c == '\\' ? '/' : c;
  }
  while (out.size() > kRoot.size() + 1 && out.back() == '/') out.pop_back();
  return out;
}

struct Counters {
  uint64_t bytesRead = 0, reads = 0, opens = 0;
  void Reset() { *this = {}; }
};
Counters g_count;

class PosixFile : public platform::IFile {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override { close(fd_); }
  int64_t Read(void* buffer, size_t count) override {
    ssize_t n = ::read(fd_, buffer, count);
    if (n > 0) g_count.bytesRead += static_cast<uint64_t>(n);
    ++g_count.reads;
    return n;
  }
  bool Write(const void* buffer, size_t count) override {
    return ::write(fd_, buffer, count) == static_cast<ssize_t>(count);
  }
  bool Seek(uint64_t position) override { return lseek(fd_, static_cast<off_t>(position), SEEK_SET) >= 0; }
  std::optional<uint64_t> Position() override {
    off_t p = lseek(fd_, 0, SEEK_CUR);
    if (p < 0) return std::nullopt;
    return static_cast<uint64_t>(p);
  }
  std::optional<uint64_t> Size() override {
    struct stat st;
    if (fstat(fd_, &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
  }
  bool Truncate() override {
    auto p = Position();
    return p && ftruncate(fd_, static_cast<off_t>(*p)) == 0;
  }

 private:
  int fd_;
};

int64_t FileTime(time_t t) { return (static_cast<int64_t>(t) + 11644473600LL) * 10000000LL; }

// Just what the check needs of the file system, for this bench only.
class PosixFileSystem : public platform::IFileSystem {
 public:
  std::optional<uint32_t> Attributes(const std::string& p) override {
    struct stat st;
    if (stat(Native(p).c_str(), &st) != 0) return std::nullopt;
    uint32_t a = S_ISDIR(st.st_mode) ? platform::kAttrDirectory : platform::kAttrArchive;
    if (!(st.st_mode & S_IWUSR)) a |= platform::kAttrReadOnly;
    return a;
  }
  bool SetAttributes(const std::string& p, uint32_t attributes) override {
    struct stat st;
    if (stat(Native(p).c_str(), &st) != 0) return false;
    mode_t mode = (attributes & platform::kAttrReadOnly) ? (st.st_mode & ~0222) : (st.st_mode | 0200);
    return chmod(Native(p).c_str(), mode) == 0;
  }
  std::vector<platform::DirEntry> List(const std::string& folder, const std::string& mask) override {
    std::vector<platform::DirEntry> out;
    if (mask != "*" && mask != "*.*") return out;  // the check lists everything
    DIR* dir = opendir(Native(folder).c_str());
    if (!dir) return out;
    while (dirent* e = readdir(dir)) {
      struct stat st;
      std::string full = Native(folder) + "/" + e->d_name;
      if (stat(full.c_str(), &st) != 0) continue;
      platform::DirEntry entry;
      entry.name = e->d_name;
      entry.attributes = S_ISDIR(st.st_mode) ? platform::kAttrDirectory : platform::kAttrArchive;
      entry.size = static_cast<uint64_t>(st.st_size);
      entry.lastWriteUtc = FileTime(st.st_mtime);
      out.push_back(entry);
    }
    closedir(dir);
    return out;
  }
  std::optional<platform::DirEntry> FirstMatch(const std::string& p) override {
    struct stat st;
    if (stat(Native(p).c_str(), &st) != 0) return std::nullopt;
    platform::DirEntry e;
    e.name = p.substr(p.find_last_of('\\') + 1);
    e.attributes = S_ISDIR(st.st_mode) ? platform::kAttrDirectory : platform::kAttrArchive;
    e.size = static_cast<uint64_t>(st.st_size);
    e.lastWriteUtc = FileTime(st.st_mtime);
    return e;
  }
  std::unique_ptr<platform::IFile> Open(const std::string& p, platform::OpenMode mode) override {
    int flags = mode == platform::OpenMode::ReadShared ? O_RDONLY
                : mode == platform::OpenMode::ReadWriteExisting ? O_RDWR
                                                                : O_RDWR | O_CREAT | O_TRUNC;
    int fd = open(Native(p).c_str(), flags, 0644);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      close(fd);
      return nullptr;
    }
    ++g_count.opens;
    return std::make_unique<PosixFile>(fd);
  }
  bool RemoveFile(const std::string& p) override { return unlink(Native(p).c_str()) == 0; }
  uint32_t MakeDir(const std::string& p) override {
    if (mkdir(Native(p).c_str(), 0755) == 0) return 0;
    return errno == EEXIST ? 183 : 3;
  }
  bool RemoveDir(const std::string& p) override { return rmdir(Native(p).c_str()) == 0; }
  bool RenameFile(const std::string& from, const std::string& to) override {
    return rename(Native(from).c_str(), Native(to).c_str()) == 0;
  }
  uint32_t CopyOver(const std::string& from, const std::string& to) override {
    std::error_code error;
    std::filesystem::copy_file(Native(from), Native(to), std::filesystem::copy_options::overwrite_existing, error);
    return error ? 5 : 0;
  }
  // The benchmark has no volumes to label.
  bool SetLabel(const std::string&, const std::string&) override { return false; }
  std::string CreateTempFile(const std::string& folder, const std::string&) override {
    for (int i = 1; i < 100000; ++i) {
      std::string name = folder + (folder.back() == '\\' ? "" : "\\") + std::to_string(i) + ".tmp";
      int fd = open(Native(name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd >= 0) {
        close(fd);
        return name;
      }
      if (errno != EEXIST) return {};
    }
    return {};
  }
  std::optional<platform::LocalTime> UtcToLocal(int64_t fileTimeUtc) override {
    time_t t = static_cast<time_t>(fileTimeUtc / 10000000LL - 11644473600LL);
    tm parts{};
    gmtime_r(&t, &parts);
    return platform::LocalTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                               parts.tm_hour,        parts.tm_min,     parts.tm_sec};
  }
  std::string FileVersion(const std::string&) override { return {}; }
  std::optional<std::string> IniRead(const std::string&, const std::string&, const std::string&) override {
    return std::nullopt;
  }
  bool IniWrite(const std::string&, const std::string&, const std::string&, const std::string&) override {
    return false;
  }
  bool IniDeleteKey(const std::string&, const std::string&, const std::string&) override { return false; }
  std::vector<std::string> IniSections(const std::string&) override { return {}; }
};


class BenchShell : public platform::IShell {
 public:
  intptr_t Execute(const std::string&, const std::string&, const std::string&, const std::string&, int) override {
    return 0;
  }
  bool CopyTree(const std::string&, const std::string&) override { return false; }
  bool DeleteTree(const std::string& folder) override {
    std::error_code ec;
    fs::remove_all(Native(folder), ec);
    return !ec;
  }
  bool CreateLink(const platform::ShortcutSpec&) override { return false; }
  std::string LinkTarget(const std::string&) override { return {}; }
  std::optional<std::string> AdjustPrivilege(const std::string&, bool) override { return std::nullopt; }
  std::vector<platform::TopWindow> TopLevelWindows() override { return {}; }
  std::optional<std::string> WindowTitle(uintptr_t) override { return std::nullopt; }
  bool SetWindowTitle(uintptr_t, const std::string&) override { return false; }
  void BringToFront(uintptr_t) override {}
  void QuitApplication() override {}
  uintptr_t FindWindowOfClass(const std::string&) override { return 0; }
  void RestoreWindow(uintptr_t) override {}
  void ShowMessage(const std::string&, const std::string&, platform::MessageIcon) override {}
  bool Confirm(const std::string&, const std::string&) override { return false; }
  bool RestartComputer() override { return false; }
  int RestartDesktopShell() override { return 0; }
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

struct SizeClass {
  const char* name;
  uint64_t from, to;  // sizes in [from, to]
  int count;
};

// Writes a file of the size. Up to 64 KiB all real bytes; beyond that real
// bytes exactly where the digest reads its blocks and holes between them, or
// (whole) real bytes throughout.
bool MakeFile(const std::string& windowsPath, uint64_t size, std::mt19937_64& rng, bool whole = false) {
  int fd = open(Native(windowsPath).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  std::vector<unsigned char> block(1 << 20);
  const auto put = [&](uint64_t offset, uint64_t count) {
    for (uint64_t done = 0; done < count;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(count - done, block.size()));
      for (size_t i = 0; i < n; i += 8) {
        const uint64_t v = rng();
        std::memcpy(block.data() + i, &v, std::min<size_t>(8, n - i));
      }
      if (pwrite(fd, block.data(), n, static_cast<off_t>(offset + done)) != static_cast<ssize_t>(n)) return false;
      done += n;
    }
    return true;
  };
  bool ok = true;
  if (whole || size <= 65536) {
    ok = put(0, size);
  } else {
    for (uint64_t offset : DigestBlockOffsets(size)) ok = ok && put(offset, std::min<uint64_t>(kDigestBlock, size - offset));
  }
  ok = ok && ftruncate(fd, static_cast<off_t>(size)) == 0;
  close(fd);
  return ok;
}

// Empties the page cache of the bench's files: everything written goes to
// disk first, then the kernel drops its caches, or, where that is not
// allowed, each file drops its own pages. Tells which way was taken.
std::string DropCaches(const std::vector<std::string>& files) {
  sync();
  if (FILE* f = std::fopen("/proc/sys/vm/drop_caches", "w")) {
    const bool ok = std::fputs("3\n", f) >= 0;
    if (std::fclose(f) == 0 && ok) return "drop_caches";
  }
  for (const auto& file : files) {
    int fd = open(Native(file).c_str(), O_RDONLY);
    if (fd < 0) continue;
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
  }
  return "fadvise";
}

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::atoi(argv[1]) : 2000;
  const uint64_t maxMiB = std::max<uint64_t>(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024, 257);
  PosixFileSystem files;
  BenchEnvironment env;
  BenchRegistry registry;
  BenchShell shell;
  platform::InstallPlatform(platform::Platform{nullptr, &env, &registry, &files, nullptr, &shell});

  std::error_code ec;
  fs::remove_all(kRoot, ec);
  for (const char* dir : {"C/VBX/Data/File", "C/VBX/Data/Bin", "C/Temp"}) fs::create_directories(kRoot + "/" + dir);

  // The mix: many small files, fewer big ones, up to MAX_MIB.
  const std::string topName = "256 MiB - " + std::to_string(maxMiB) + " MiB";
  std::vector<SizeClass> classes = {
      {"0 - 64 KiB", 0, 65536, total * 40 / 100},
      {"64 - 512 KiB", 65537, 524287, total * 20 / 100},
      {"512 KiB - 8 MiB", 524288, 8ull << 20, total * 20 / 100},
      {"8 - 256 MiB", (8ull << 20) + 1, 256ull << 20, total * 15 / 100},
      {topName.c_str(), (256ull << 20) + 1, maxMiB << 20, 0},
  };
  int assigned = 0;
  for (auto& c : classes) assigned += c.count;
  classes.back().count = total - assigned;

  std::mt19937_64 rng(7);
  std::map<std::string, int> classOf;  // file -> class index
  std::vector<std::string> all;
  std::string hash, biggest;
  const auto makeStart = std::chrono::steady_clock::now();
  int n = 0;
  for (size_t ci = 0; ci < classes.size(); ++ci) {
    const auto& c = classes[ci];
    std::uniform_int_distribution<uint64_t> size(c.from, c.to);
    for (int i = 0; i < c.count; ++i, ++n) {
      const std::string file = std::string("C:\\VBX\\Data\\") + (n % 2 ? "File\\" : "Bin\\") + "f" +
                               std::to_string(n) + ".bin";
      // The largest file is written whole: it is also the reference read.
      const bool top = i == c.count - 1 && ci == classes.size() - 1;
      if (!MakeFile(file, top ? c.to : size(rng), rng, top)) {
        std::fprintf(stderr, "cannot write %s\n", Native(file).c_str());
        return 1;
      }
      if (top) biggest = file;
      classOf[file] = static_cast<int>(ci);
      all.push_back(file);
      hash += DigestKey("C:\\VBX\\", file) + "=" + FileDigest(file) + "\r\n";
    }
  }
  // The program itself, the hash list and a few strangers the check removes.
  MakeFile("C:\\VBX\\Veltrobox.exe", 300000, rng);
  all.push_back("C:\\VBX\\Veltrobox.exe");
  hash += "Veltrobox.exe=" + FileDigest("C:\\VBX\\Veltrobox.exe") + "\r\n";
  if (auto out = files.Open("C:\\VBX\\Data\\Hash", platform::OpenMode::CreateAlways))
    out->Write(hash.data(), hash.size());
  std::printf("files %d\n", n);
  std::printf("largest_mib %llu\n", static_cast<unsigned long long>(maxMiB));
  std::printf("make_seconds %.1f\n", Seconds(makeStart));

  // The check over the whole folder, cold, best of three (strangers re-made each time).
  double best = 1e9;
  Counters checkCount;
  bool intact = false;
  std::string dropped;
  for (int round = 0; round < 3; ++round) {
    for (int s = 0; s < 10; ++s) MakeFile("C:\\VBX\\Data\\File\\stranger" + std::to_string(s) + ".tmp", 1000, rng);
    TAppConfig config(std::make_unique<PayloadMembers>());
    dropped = DropCaches(all);
    g_count.Reset();
    const auto t = std::chrono::steady_clock::now();
    intact = CheckDataFiles(config);
    best = std::min(best, Seconds(t));
    checkCount = g_count;
  }
  const int checked = n + 1;
  std::printf("cache_drop %s\n", dropped.c_str());
  std::printf("check_result %s\n", intact ? "intact" : "NOT_INTACT");
  std::printf("check_seconds %.3f\n", best);
  std::printf("check_us_per_file %.1f\n", best * 1e6 / checked);
  std::printf("check_mib_read %.1f\n", checkCount.bytesRead / 1048576.0);
  std::printf("check_kib_read_per_file %.0f\n", checkCount.bytesRead / 1024.0 / checked);
  std::printf("check_reads %llu\n", static_cast<unsigned long long>(checkCount.reads));
  std::printf("check_opens %llu\n", static_cast<unsigned long long>(checkCount.opens));

  // Per size class, cold: the digest of each file, timed one by one.
  DropCaches(all);
  std::printf("%-22s %6s %14s %14s %12s\n", "# size class", "files", "us per file", "KiB read/file", "max KiB");
  std::vector<double> perFile(classes.size());
  for (size_t ci = 0; ci < classes.size(); ++ci) {
    double seconds = 0;
    uint64_t bytes = 0, maxBytes = 0;
    int count = 0;
    for (const auto& [file, c] : classOf) {
      if (c != static_cast<int>(ci)) continue;
      g_count.Reset();
      const auto t = std::chrono::steady_clock::now();
      FileDigest(file);
      seconds += Seconds(t);
      bytes += g_count.bytesRead;
      maxBytes = std::max(maxBytes, g_count.bytesRead);
      ++count;
    }
    perFile[ci] = count ? seconds / count : 0;
    std::printf("# %-20s %6d %14.1f %14.1f %12.1f\n", classes[ci].name, count, perFile[ci] * 1e6,
                count ? bytes / 1024.0 / count : 0.0, maxBytes / 1024.0);
    std::printf("class%zu_us_per_file %.1f\n", ci + 1, perFile[ci] * 1e6);
  }

  // The reference: reading the largest file whole and cold, as a whole-file digest would.
  double whole = 0;
  uint64_t wholeBytes = 0;
  if (!biggest.empty()) {
    DropCaches(all);
    auto f = files.Open(biggest, platform::OpenMode::ReadShared);
    std::vector<char> buffer(4 << 20);
    const auto t = std::chrono::steady_clock::now();
    for (int64_t got; f && (got = f->Read(buffer.data(), buffer.size())) > 0;) wholeBytes += static_cast<uint64_t>(got);
    whole = Seconds(t);
  }
  const double big = perFile.back(), mid = perFile[2];
  std::printf("whole_read_mib %.1f\n", wholeBytes / 1048576.0);
  std::printf("whole_read_ms %.1f\n", whole * 1e3);
  std::printf("whole_read_to_sampled_digest %.0f\n", big > 0 ? whole / big : 0.0);
  // Cost independent of size: the top class per file over the 512 KiB-8 MiB class.
  std::printf("datafiles_top_to_mid_ratio %.2f (goal about 1)\n", mid > 0 ? big / mid : 0.0);

  fs::remove_all(kRoot, ec);
  return intact ? 0 : 1;
}
