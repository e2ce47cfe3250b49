// Throughput of the file digest path (4 MiB chunks through libgcrypt SHA-1)
// against sha1sum on the same file, in the same run, plus the peak memory.
//   vbx_digest_bench [FILE] [SIZE_MIB]
// Without FILE a file of SIZE_MIB (default 1024) pseudo-random bytes is made
// in /tmp and removed afterwards. Both read the file from the page cache:
// this measures the hashing path, not the disk.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/Digest.h"

namespace {

// Times the program's own SHA-1 of a file against the sha1sum command and checks that both give
// the same digest. main takes the given file or has MakeFile write one, then runs three rounds,
// each with sha1sum first and Sha1FileHex over a PosixFile second. The best time of each side
// counts, which leaves out rounds slowed by other load. The results are printed as name and value
// lines.
class PosixFile : public vbx::platform::IFile {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override { close(fd_); }
  int64_t Read(void* buffer, size_t count) override { return ::read(fd_, buffer, count); }
  bool Write(const void*, size_t) override { return false; }
  bool Seek(uint64_t position) override {
    return lseek(fd_, static_cast<off_t>(position), SEEK_SET) >= 0;
  }
  std::optional<uint64_t> Position() override {
    off_t p = lseek(fd_, 0, SEEK_CUR);
    if (p < 0) return std::nullopt;
    return static_cast<uint64_t>(p);
  }
  std::optional<uint64_t> Size() override {
    // The current offset must be taken before the jump to the end; the declarations run from left
    // to right, which ensures it.
    off_t now = lseek(fd_, 0, SEEK_CUR), end = lseek(fd_, 0, SEEK_END);
    // Goes back even when the jump failed. Without this the next Read would start at the end of
    // the file and return nothing.
    lseek(fd_, now, SEEK_SET);
    if (end < 0) return std::nullopt;
    return static_cast<uint64_t>(end);
  }
  bool Truncate() override { return false; }

 private:
  int fd_;
};

// A high-water mark that does not fall when memory is freed. RUSAGE_SELF leaves out child
// processes, so the memory of sha1sum is not in it. Linux gives the value in KiB.
long PeakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// sha1sum prints lowercase hex, and the comparison in main is exact. The cast to unsigned char is
// needed because toupper is undefined for negative values.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool MakeFile(const std::string& name, uint64_t mib) {
  FILE* f = std::fopen(name.c_str(), "wb");
  if (!f) return false;
  // The fixed seed makes the same bytes on each run, so runs of equal size hash equal data.
  std::mt19937_64 rng(42);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  for (uint64_t i = 0; i < mib; ++i) {
    for (auto& v : block) v = rng();
    if (std::fwrite(block.data(), 8, block.size(), f) != block.size()) {
      std::fclose(f);
      return false;
    }
  }
  // Closing writes out what is still buffered, so a full disk may show up only here.
  return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string file = argc > 1 ? argv[1] : "";
  // The size matters only when a file is made. An empty first argument selects that case, so a
  // size can be given without a file.
  const uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  bool made = false;
  if (file.empty()) {
    file = "/tmp/vbx_digest_bench.bin";
    std::printf("# making %llu MiB test file %s\n", static_cast<unsigned long long>(mib), file.c_str());
    if (!MakeFile(file, mib)) {
      std::fprintf(stderr, "cannot write %s\n", file.c_str());
      return 1;
    }
    // Remembers that the file is the benchmark's own, so that a file named by the user is not
    // removed at the end.
    made = true;
  }

  // Taken after MakeFile, so its 1 MiB block is already part of the peak and does not count as
  // growth.
  const long rssBefore = PeakRssKiB();
  double best = 1e9, bestRef = 1e9;
  std::string ours, reference;
  uint64_t size = 0;
  for (int round = 0; round < 3; ++round) {
    // Reference: sha1sum reading the same (cached) file.
    auto t0 = std::chrono::steady_clock::now();
    std::string cmd = "sha1sum '" + file + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return 1;
    char line[256] = {};
    if (!std::fgets(line, sizeof line, p)) line[0] = 0;
    pclose(p);
    // This time includes starting the shell and sha1sum, a fixed cost that weighs more the smaller
    // the file is.
    bestRef = std::min(bestRef, Seconds(t0));
    // A SHA-1 digest has 160 bits, so 40 hex digits, and the file name follows them. If nothing
    // was read the reference is empty and the comparison fails.
    reference = Upper(std::string(line).substr(0, 40));

    int fd = open(file.c_str(), O_RDONLY);
    if (fd < 0) return 1;
    // From here f owns the descriptor and closes it at the end of the round.
    PosixFile f(fd);
    size = f.Size().value_or(0);
    auto t1 = std::chrono::steady_clock::now();
    int calls = 0;
    ours = vbx::Sha1FileHex(f, [&](uint64_t, uint64_t, bool&) { ++calls; });
    best = std::min(best, Seconds(t1));
  }
  const long rssAfter = PeakRssKiB();
  const double mibps = size / 1048576.0 / best, refMibps = size / 1048576.0 / bestRef;

  std::printf("file_mib %.1f\n", size / 1048576.0);
  std::printf("digest_matches_sha1sum %s\n", ours == reference ? "yes" : "NO");
  std::printf("file_digest_mib_per_s %.0f\n", mibps);
  std::printf("sha1sum_mib_per_s %.0f\n", refMibps);
  std::printf("peak_memory_growth_kib %ld\n", rssAfter - rssBefore);
  // The size cancels out, leaving bestRef / best: 1.8 s for sha1sum against 2.0 s here gives 0.90.
  std::printf("digest_ratio %.2f (goal >= 0.90)\n", mibps / refMibps);
  if (made) std::remove(file.c_str());
  // The exit status tells only whether the digests agree; a ratio below the goal does not fail the
  // run.
  return ours == reference ? 0 : 1;
}
