// Disk fixtures for the native tests: sparse in-memory disk images written
// with real MBR/GPT bytes, read back through the same table reader the
// simulated disks use, and device answers for the fake disks.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "disk/DiskStructures.h"
#include "disk/PartitionTable.h"
#include "fakes/FakeDisks.h"

namespace vbx::disk::testing {

inline constexpr uint64_t kMiB = 1024 * 1024;
inline constexpr uint64_t kGiB = 1024 * kMiB;

// A disk image kept as the pieces written to it; everything else reads as zeros.
struct SparseImage {
  uint64_t size = 0;
  std::map<uint64_t, std::string> pieces;

  void Write(const std::vector<ImageWrite>& writes) {
    for (const auto& w : writes) Write(w.offset, w.bytes);
  }
  void Write(uint64_t offset, const std::string& bytes) {
    // Later pieces win; pieces never partly overlap in these fixtures.
    pieces[offset] = bytes;
  }
  SectorReader Reader() const {
    return [this](uint64_t offset, size_t count, std::string& out) {
      if (offset + count > size) return false;
      out.assign(count, '\0');
      for (const auto& [at, bytes] : pieces) {
        const uint64_t end = at + bytes.size();
        if (end <= offset || at >= offset + count) continue;
        const uint64_t from = std::max(at, offset), to = std::min(end, offset + count);
        out.replace(from - offset, to - from, bytes, from - at, to - from);
      }
      return true;
    };
  }
  // The layout answer the system gives for this image.
  std::string LayoutBytes() const {
    TableReading reading = ReadPartitionTable(Reader(), size);
    return reading.layout.Encode();
  }
};

inline std::string Descriptor(const std::string& vendor, const std::string& product, uint32_t bus,
                              bool removable = false) {
  DeviceDescriptor d;
  d.vendor = vendor;
  d.product = product;
  d.busType = bus;
  d.removableMedia = removable;
  return d.Encode();
}

inline std::string Geometry(uint64_t size, uint32_t media = kMediaFixed) {
  return DiskGeometry::ForSize(size, media).Encode();
}

// GPT disk: EFI 100 MiB, MSR 16 MiB, data on the rest.
inline SparseImage GptSystemDisk(uint64_t size) {
  SparseImage image{size, {}};
  const uint64_t sectors = size / 512;
  image.Write(BuildGptTable(sectors, NewGuid(),
                            {{2048, 204800, gpt_type::kEfiSystem, {}, 0, u"EFI system partition"},
                             {206848, 32768, gpt_type::kMicrosoftReserved, {}, 0, u"Microsoft reserved"},
                             {239616, sectors - 239616 - 2048, gpt_type::kBasicData, {}, 0, u"Basic data"}}));
  return image;
}

// A fixed SATA disk with one NTFS partition over all of it, shown as the
// letter (active: the Windows drive of a simple computer).
inline void AddSystemDisk(fakes::FakeDisks& disks, int number, const std::string& letter, uint64_t size,
                          bool active = true) {
  SparseImage image{size, {}};
  MbrPartition p;
  p.startLba = 2048;
  p.sectors = size / 512 - 2048;
  p.type = 0x07;
  p.active = active;
  image.Write(BuildMbrTable(0x1000 + static_cast<uint32_t>(number), {p}, {}));
  disks.AddDisk(number, Descriptor("ATA", "Disk", kBusSata), Geometry(size), image.LayoutBytes());
  fakes::FakeDisks::Volume v;
  v.disk = number;
  v.start = 2048 * 512;
  v.length = size - 2048 * 512;
  v.info = {"SYS", 1, "NTFS"};
  v.space = platform::DiskFreeSpace{kGiB, size, kGiB};
  disks.AddLetter(letter, v);
}

}  // namespace vbx::disk::testing
