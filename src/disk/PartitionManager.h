// The partition records of all listed disks, built from each disk's layout,
// and the drive letters of those partitions: found, assigned and released.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "disk/DiskStructures.h"

namespace vbx::disk {

// One partition of a listed disk.
struct TPartitionInfo {
  int32_t diskNumber = 0;
  int32_t position = 0;       // among this disk's records, in start order
  int32_t volumeNumber = 0;   // 1-based, counting partitions that can carry a volume
  int32_t toolNumber = 0;     // 1-based as the partition tools count; 0 when skipped
  std::string letter;         // "X:" or empty
  std::string label;
  std::string volumeDevice;   // "\Device\HarddiskVolumeN" or empty
  uint32_t serial = 0;
  uint64_t startOffset = 0;
  uint64_t length = 0;
  bool canCarryVolume = false;
  bool temporaryLetter = false;
  int mounts = 0;  // MountPartition calls not yet released (the manager's lock)
  uint64_t usedBytes = 0;
  uint64_t freeBytes = 0;
  uint64_t totalBytes = 0;
  bool bootFlag = false;
  uint32_t style = kStyleRaw;
  uint32_t workingStyle = kStyleRaw;  // the firmware boot type may replace it
  uint8_t mbrType = 0;
  std::string fileSystem;
  PartitionEntry raw;
};

// Records are shared: a reader keeps its record alive while a rescan replaces
// the list.
using PPartitionInfo = std::shared_ptr<TPartitionInfo>;
using TArrPartitionInfo = std::vector<PPartitionInfo>;

// ---------------------------------------------------------------- layout rules

// Extended containers zeroed, entries in start order, zero-length ones left out.
std::vector<PartitionEntry> PrepareEntries(const std::vector<PartitionEntry>& entries);
// An entry of a dynamic disk (GPT dynamic metadata or data, MBR type 0x42).
bool IsDynamicEntry(const PartitionEntry& entry);
// Numbers records in place by the rules of the GPT type table: can-carry-volume,
// volume number and tool number, from each record's raw entry and position.
void NumberRecords(TArrPartitionInfo& records);
// The EFI partition among one disk's records (in position order); null when none.
PPartitionInfo PickEfiPartition(const TArrPartitionInfo& records);

// ---------------------------------------------------------------- the manager

// Volume operations (format, check disk) join the partition manager here.
class IVolumeTools {
 public:
  virtual ~IVolumeTools() = default;
};

class TPartitionManager {
 public:
  TPartitionManager() = default;
  ~TPartitionManager();
  TPartitionManager(const TPartitionManager&) = delete;
  TPartitionManager& operator=(const TPartitionManager&) = delete;

  // Drops the disk's records and builds new ones from its layout; false when
  // the layout could not be read (the disk then has no records).
  bool ScanPartitions(int disk);
  int GetCount(int disk) const;
  PPartitionInfo GetItems(int disk, int index) const;
  PPartitionInfo PartitionByLetter(const std::string& letter) const;
  TArrPartitionInfo PartitionsOf(int disk) const;
  // Drops the records of every disk not in the list (releasing temporary letters).
  void KeepDisks(const std::vector<int>& disks);

  bool AssignLetter(TPartitionInfo& record);
  bool RemoveLetter(TPartitionInfo& record);
  // Mount: the record's letter, a found one, or a temporary one. Release: a
  // temporary letter is removed once every mount of it was released. The out
  // text is the letter, or "%d:%d" (disk number + 1, volume number) for a
  // record left without one. A rescan never takes away a temporary letter
  // that is mounted: its record is kept until the release.
  bool MountPartition(TPartitionInfo& record, bool mount, std::string& out);

  std::string FindPartitionLetter(int disk, uint64_t start, uint64_t length);
  std::string FindVolumeDevice(int disk, uint64_t start, uint64_t length);

  // Letters seen by the scans since the last disk-list refresh.
  std::vector<std::string> SeenLetters() const;
  void ClearSeenLetters();

  std::unique_ptr<IVolumeTools> volumeTools;

 private:
  void Complete(TPartitionInfo& record);
  void DropRecords(TArrPartitionInfo& dropped);
  // Removes the temporary letter of a record nobody mounts any more.
  void ReleaseHeld(TPartitionInfo& record);

  std::mutex scanLock_;        // one scan at a time
  mutable std::mutex lock_;    // the record list and the letter list
  TArrPartitionInfo records_;  // grouped per disk, in start order
  TArrPartitionInfo held_;     // dropped records whose temporary letter is still mounted
  std::vector<std::string> seenLetters_;
};

}  // namespace vbx::disk
