// Bytes read to list the images of a WIM file, for a small file and for a
// multi-GiB one, through a POSIX implementation of the platform's file
// interface that counts every byte, read and open. Listing reads only the
// header and the XML description, so both files should cost the same bytes
// whatever their size (ratio 1). Each listing is also timed with the file's
// pages written back and dropped first (posix_fadvise), best of the rounds.
//   vbx_wim_listing_bench SMALL.wim LARGE.wim [ROUNDS]     (default 5 rounds)
// Both files are made by scripts/bench: SMALL with wimlib-imagex, LARGE from
// SMALL with tests/images/grow-wim (the description moved to the end of a
// sparse file), so their descriptions, and so their listings, are the same.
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

#include "images/WinImagingClass.h"
#include "CountingFiles.h"
#include "platform/Platform.h"

namespace {

using namespace vbx;
using bench::CountingFileSystem;
using bench::Counters;
using bench::g_count;


// Written pages go to disk first: dirty ones cannot be dropped.
void DropPages(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

struct Listing {
  bool ok = false;
  std::string error;
  std::vector<TWimImageInfo> images;
  Counters count;  // of one listing
  double bestSeconds = 1e9;
  uint64_t fileSize = 0, diskBytes = 0;
  WimHeader header;
};

Listing List(const std::string& path, int rounds) {
  Listing out;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    out.fileSize = static_cast<uint64_t>(st.st_size);
    out.diskBytes = static_cast<uint64_t>(st.st_blocks) * 512;
  }
  for (int round = 0; round < rounds; ++round) {
    DropPages(path);
    TWinImagingClass wim;
    g_count = {};
    const auto start = std::chrono::steady_clock::now();
    const bool ok = wim.ReadImageList(path);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out.bestSeconds = std::min(out.bestSeconds, seconds);
    if (round == 0) {
      out.ok = ok;
      out.error = wim.LastError;
      out.count = g_count;
      for (size_t i = 0; i < wim.Count(); ++i) out.images.push_back(*wim.Get(i));
    } else if (g_count.bytesRead != out.count.bytesRead) {
      out.ok = false;
      out.error = "a repeated listing read a different number of bytes";
    }
  }
  ReadWimHeader(path, out.header);
  return out;
}

bool SameImages(const std::vector<TWimImageInfo>& a, const std::vector<TWimImageInfo>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto &x = a[i], &y = b[i];
    if (x.Index != y.Index || x.Name != y.Name || x.Description != y.Description || x.TotalBytes != y.TotalBytes ||
        x.EditionId != y.EditionId || x.Is64Bit != y.Is64Bit || x.DefaultLanguage != y.DefaultLanguage ||
        x.VersionMajor != y.VersionMajor || x.VersionMinor != y.VersionMinor || !(x.Modified == y.Modified))
      return false;
  }
  return true;
}

void Print(const char* which, const Listing& l) {
  std::printf("%s_file_mib %.1f\n", which, l.fileSize / 1048576.0);
  std::printf("%s_disk_mib %.1f\n", which, l.diskBytes / 1048576.0);
  std::printf("%s_xml_offset %llu\n", which, static_cast<unsigned long long>(l.header.xmlOffset));
  std::printf("%s_xml_bytes %llu\n", which, static_cast<unsigned long long>(l.header.xmlSize));
  std::printf("%s_images %zu\n", which, l.images.size());
  std::printf("%s_listing_bytes_read %llu\n", which, static_cast<unsigned long long>(l.count.bytesRead));
  std::printf("%s_listing_reads %llu\n", which, static_cast<unsigned long long>(l.count.reads));
  std::printf("%s_listing_seeks %llu\n", which, static_cast<unsigned long long>(l.count.seeks));
  std::printf("%s_listing_opens %llu\n", which, static_cast<unsigned long long>(l.count.opens));
  std::printf("%s_listing_cold_ms %.3f\n", which, l.bestSeconds * 1000);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: vbx_wim_listing_bench SMALL.wim LARGE.wim [ROUNDS]\n");
    return 2;
  }
  const int rounds = std::max(1, argc > 3 ? std::atoi(argv[3]) : 5);
  CountingFileSystem files;
  platform::InstallPlatform(platform::Platform{nullptr, nullptr, nullptr, &files, nullptr, nullptr});

  const Listing small = List(argv[1], rounds);
  const Listing large = List(argv[2], rounds);
  for (const auto* l : {&small, &large}) {
    if (!l->ok) {
      std::fprintf(stderr, "listing %s failed: %s\n", l == &small ? argv[1] : argv[2], l->error.c_str());
      return 1;
    }
  }
  Print("small", small);
  Print("large", large);
  // Header and description, as the header gives them: what a listing should read.
  std::printf("header_and_xml_bytes %llu\n",
              static_cast<unsigned long long>(kWimHeaderSize + (small.header.xmlSize & ~uint64_t{1})));
  const bool same = SameImages(small.images, large.images);
  std::printf("listings_identical %s\n", same ? "yes" : "NO");
  std::printf("large_to_small_size %.1f\n", static_cast<double>(large.fileSize) / static_cast<double>(small.fileSize));
  std::printf("wim_listing_bytes_ratio %.3f (goal 1.0)\n",
              static_cast<double>(large.count.bytesRead) / static_cast<double>(small.count.bytesRead));
  return same && small.images.size() > 0 ? 0 : 1;
}
