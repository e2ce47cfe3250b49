// On-disk partition tables (MBR with extended chains, GPT) and volume boot
// sectors. Reading turns a disk's sectors into the layout the system would
// report for it, refusing tables that are inconsistent; writing builds tables
// for disk images (simulated disks, tests and the stand-in tools).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "disk/DiskStructures.h"
#include "platform/Disks.h"

namespace vbx::disk {

uint32_t Crc32(std::string_view bytes);

// Reads `count` bytes at a byte offset of the disk; false when they cannot be read.
using SectorReader = std::function<bool(uint64_t offset, size_t count, std::string& out)>;

enum class TableVerdict { Ok, Corrupt };

struct TableReading {
  TableVerdict verdict = TableVerdict::Ok;
  std::string reason;  // why a table was refused
  DriveLayout layout;  // style raw with no entries when the disk has no table
};

// The layout of a disk as the system reports it: MBR disks give the four
// primary slots and four slots per extended boot record (logical drive, link,
// two empty); GPT disks give their used entries in table order. Entries that
// overlap, reach past the disk, a GPT header or entry array with a bad CRC, or
// a broken extended chain make the table Corrupt.
TableReading ReadPartitionTable(const SectorReader& read, uint64_t diskSize,
                                uint32_t sectorSize = 512);

// Partitions to write. Sizes and starts are in sectors.
struct MbrPartition {
  uint64_t startLba = 0;
  uint64_t sectors = 0;
  uint8_t type = 0x0C;
  bool active = false;
};

struct GptPartition {
  uint64_t startLba = 0;
  uint64_t sectors = 0;
  Guid type = gpt_type::kBasicData;
  Guid id;
  uint64_t attributes = 0;
  std::u16string name;
};

// A piece of the image to write at a byte offset.
struct ImageWrite {
  uint64_t offset = 0;
  std::string bytes;
};

// The MBR with up to four primaries; logical drives go into one extended
// container (type 0x0F) that spans them, placed as the last primary. Each
// logical drive's boot record sits in the sector before it.
std::vector<ImageWrite> BuildMbrTable(uint32_t signature, const std::vector<MbrPartition>& primaries,
                                      const std::vector<MbrPartition>& logicals,
                                      uint32_t sectorSize = 512);
// Protective MBR, primary header and entries, backup entries and header.
std::vector<ImageWrite> BuildGptTable(uint64_t diskSectors, const Guid& diskId,
                                      const std::vector<GptPartition>& partitions,
                                      uint32_t sectorSize = 512);

// A fresh GUID from a random source (version 4).
Guid NewGuid();

// ---------------------------------------------------------------- boot sectors

// The file system a volume boot sector announces ("FAT32", "FAT", "NTFS",
// "exFAT") with its serial; nullopt when the sector holds none of them.
std::optional<platform::VolumeInformation> ReadBootSector(std::string_view sector);
// A minimal boot sector of that file system ("FAT32", "NTFS", "exFAT"): the
// marks and the serial a reader looks for, and the label for FAT32.
std::string BuildBootSector(const std::string& fileSystem, uint32_t serial,
                            const std::string& label, uint64_t sectors);

}  // namespace vbx::disk
