// Writes the binary seeds of the fuzz targets into the folder given: disk
// images with real MBR, extended and GPT tables made by the same writers the
// tests and the stand-in tools use, in the partition_table target's format
// (image bytes, then the sector-size byte and the disk size).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "disk/PartitionTable.h"

using namespace vbx::disk;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// The first `keep` bytes of an image laid out by the writes, with the trailer.
std::string Seed(const std::vector<ImageWrite>& writes, uint64_t diskSize, size_t keep, char flags = 0) {
  std::string image(keep, '\0');
  for (const auto& w : writes) {
    if (w.offset >= keep) continue;
    const size_t n = std::min<size_t>(w.bytes.size(), keep - static_cast<size_t>(w.offset));
    image.replace(static_cast<size_t>(w.offset), n, w.bytes, 0, n);
  }
  image += flags;
  for (int i = 0; i < 8; ++i) image += static_cast<char>(diskSize >> (8 * i));
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vbx_fuzz_seeds <folder>\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  const uint64_t stick = 8000ull * kMiB, disk = 64ull * 1024 * kMiB;
  const Guid id = NewGuid();
  struct Named {
    const char* name;
    std::string bytes;
  } seeds[] = {
      {"mbr-one-fat32", Seed(BuildMbrTable(0x12345678, {{2048, stick / 512 - 2048, 0x0C, true}}, {}), stick, 4096)},
      {"mbr-boot-area", Seed(BuildMbrTable(0x1, {{63, 16384, 0x0C, false}, {16447, 204800, 0xEF, false}}, {}),
                             stick, 4096)},
      {"mbr-logicals", Seed(BuildMbrTable(0x2, {{2048, 204800, 0x07, true}},
                                          {{206849, 20480, 0x0C}, {227330, 20480, 0x07}, {247811, 4096, 0x0B}}),
                            disk, 256 * 512)},
      {"gpt-system", Seed(BuildGptTable(disk / 512, id,
                                        {{2048, 204800, gpt_type::kEfiSystem, {}, 0, u"EFI system partition"},
                                         {206848, 32768, gpt_type::kMicrosoftReserved, {}, 0, u"Microsoft reserved"},
                                         {239616, 1000000, gpt_type::kBasicData, {}, 0, u"Basic data"}}),
                          disk, 34 * 512)},
      {"gpt-empty", Seed(BuildGptTable(stick / 512, id, {}), stick, 34 * 512)},
      {"gpt-fixed-checksums", Seed(BuildGptTable(stick / 512, id, {{2048, 4096, gpt_type::kBasicData, {}, 0, u"x"}}),
                                   stick, 34 * 512, 2)},
      {"raw", Seed({}, stick, 512)},
      {"boot-fat32", Seed({{0, BuildBootSector("FAT32", 0x1234ABCD, "VBX", 100000)}}, stick, 512)},
      {"boot-ntfs", Seed({{0, BuildBootSector("NTFS", 0x55AA1234, "", 100000)}}, stick, 512)},
      {"boot-exfat", Seed({{0, BuildBootSector("exFAT", 0x0BADF00D, "", 100000)}}, stick, 512)},
  };
  for (const auto& s : seeds) {
    std::ofstream out(folder / s.name, std::ios::binary);
    out.write(s.bytes.data(), static_cast<std::streamsize>(s.bytes.size()));
    if (!out) return 1;
  }
  return 0;
}
