// MBR with extended chains, GPT, and volume boot sectors, as the disk layer
// reads them from a disk's first sectors (real disks and simulated images).
//
// Input: the image's first bytes, then a trailer of 9 bytes: a flags byte
// (bit 0: sectors of 4096 bytes, else 512; bit 1: the GPT checksums are
// recomputed first, so mutations get past them) and the disk size in bytes
// (little-endian 64 bits). The disk reads as zeros past the given bytes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "disk/PartitionTable.h"

using namespace vbx;
using namespace vbx::disk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  std::string image(reinterpret_cast<const char*>(data), size - 9);
  const uint32_t sectorSize = (data[size - 9] & 1) ? 4096 : 512;
  uint64_t diskSize = 0;
  std::memcpy(&diskSize, data + size - 8, 8);
  if ((data[size - 9] & 2) && image.size() >= 2 * sectorSize) {
    const size_t h = sectorSize;
    const uint64_t entriesLba = Le64(image, h + 72);
    const uint64_t arrayBytes = uint64_t{Le32(image, h + 80)} * Le32(image, h + 84);
    if (entriesLba < image.size() / sectorSize && arrayBytes <= image.size() - entriesLba * sectorSize)
      PutLe32(image, h + 88, Crc32(std::string_view(image).substr(entriesLba * sectorSize, arrayBytes)));
    const uint32_t headerSize = std::min<uint32_t>(Le32(image, h + 12), sectorSize);
    PutLe32(image, h + 16, 0);
    PutLe32(image, h + 16, Crc32(std::string_view(image).substr(h, headerSize)));
  }

  const SectorReader read = [&](uint64_t offset, size_t count, std::string& out) {
    const bool inside = offset <= diskSize && count <= diskSize - offset;
    // The first two sectors are read on any disk, and a real disk's reader
    // fails past its end. Every other read follows an offset taken from the
    // table, which the reader checks against the disk first.
    if (offset >= 2ull * sectorSize) fuzzing::Expect(inside, "reads the table points to stay inside the disk");
    if (!inside) return false;
    out.assign(count, '\0');
    if (offset < image.size()) image.copy(out.data(), count, static_cast<size_t>(offset));
    return true;
  };
  const TableReading reading = ReadPartitionTable(read, diskSize, sectorSize);
  if (reading.verdict == TableVerdict::Ok) {
    // An accepted table lies inside the disk, and its entries encode.
    for (const PartitionEntry& e : reading.layout.entries) {
      fuzzing::Expect(e.Start() <= diskSize && e.Length() <= diskSize - e.Start(), "entries inside the disk");
      (void)e.Bytes();
    }
    (void)reading.layout.Encode();
  } else {
    fuzzing::Expect(!reading.reason.empty(), "a refused table says why");
  }
  (void)ReadBootSector(image);
  return 0;
}
