// The list of physical disks, the questions asked about one disk by its
// number, and the entry point through which the tasks reach the disk tools.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "disk/PartitionManager.h"

namespace vbx::disk {

inline constexpr uint8_t kKindLocal = 1;
inline constexpr uint8_t kKindUsb = 2;

// Boot types found by the boot-device discovery.
inline constexpr uint32_t kBootBios = 0;
inline constexpr uint32_t kBootUefi = 1;
inline constexpr uint32_t kBootUnknown = 2;

// Size verdict modes.
inline constexpr int kCheckMake = 3;
inline constexpr int kCheckUpgrade = 4;

struct TDiskInfo {
  int32_t diskNumber = 0;
  std::string name;           // vendor + " " + product, trimmed
  uint8_t kind = 0;           // kKindUsb or kKindLocal
  uint64_t size = 0;          // bytes; 0 when no medium
  bool systemDisk = false;    // holds the running system's boot device
  uint32_t bootType = kBootUnknown;
  bool newlyArrived = false;
  uint32_t sectorSize = 0;
};

// Records are shared: a reader keeps its record alive while a refresh swaps
// the list.
using PDiskInfo = std::shared_ptr<TDiskInfo>;

// How the boot area is laid out when it is formatted.
struct BootAreaFormat {
  bool zip = false;      // the USB-ZIP geometry (USB mode 1)
  bool force = false;
  bool chs = false;
  int extendedMiB = 0;   // extended data size; 0 = none
};

// The driver operations installed by the work thread. A missing slot makes
// the operation fail.
struct TDiskHooks {
  // Format by letter (fmifs/FORMAT), and the partition tool's format.
  std::function<bool(const std::string& letter, int fileSystem, const std::string& label)> formatDrive;
  std::function<bool(const std::string& letter, int fileSystem, const std::string& label)> formatPartition;
  std::function<bool(int disk)> restoreDisk;
  std::function<bool(int disk)> createEfiPartition;
  std::function<bool(int disk, int position)> deletePartition;
  std::function<bool(int disk, int partition, int sizeChange, int side)> resizePartition;
  // The boot-area tool.
  std::function<bool(int disk, const std::string& file, bool extended, const std::string& name)> addBootFile;
  std::function<bool(int disk, const std::string& menuFile)> addBootMenu;
  std::function<bool(int disk)> clearBootArea;
  std::function<bool(int disk, const BootAreaFormat& options)> formatBootArea;
  std::function<bool(int disk, uint32_t& bytes)> getBootAreaSize;
  // The partition tool's fallbacks for partitions without a letter.
  std::function<bool(int disk, int position)> clearPartition;
  std::function<bool(int disk, int position, uint32_t timeLimitMs, const std::string& target,
                     const std::string& source)>
      copyToPartition;
};

class TDiskManager {
 public:
  explicit TDiskManager(TPartitionManager& partitions);

  // Rebuilds the disk list from disks 0-15; true when at least one is listed.
  bool Refresh();
  // What the disk-list refresh task runs: Refresh, then the partitions of
  // every listed disk, marking disks that newly arrived.
  bool RefreshAndScan();
  // Runs look with a listed and scanned disk list: lists and scans when
  // nothing is listed yet, waits for a refresh under way on another thread
  // (until it ends the list holds disks without their partitions), and keeps
  // refreshes out while look runs. look must not refresh the list itself.
  template <typename Look>
  auto WithScannedList(Look&& look) {
    std::unique_lock<std::mutex> scan(scanLock_);
    if (Count() == 0) ScanLocked();
    return look();
  }

  int Count() const;
  PDiskInfo ItemAt(int position) const;
  PDiskInfo GetItems(int disk) const;
  bool HasDisk(int disk) const;
  std::vector<PDiskInfo> Items() const;
  // The disks of the USB list: kind 2 with a size above 0.
  std::vector<PDiskInfo> UsbDisks() const;
  // Whether the last refresh changed the sequence of (number, name).
  bool Changed() const;

  bool IsDiskInUse(int disk);
  // The disk is not there now: it is no longer listed, or it does not answer
  // its geometry query (which needs no access rights, so a disk that another
  // program holds exclusively still answers).
  bool IsDiskGone(int disk);
  bool CanQueryGeometry(int disk);

  // The payload's boot-area (UD) and EFI sizes in MiB, from the update service.
  void SetPayloadSizes(uint32_t udMiB, uint32_t efiMiB);
  uint32_t UdMiB() const { return udMiB_.load(); }
  uint32_t EfiMiB() const { return efiMiB_.load(); }
  int CheckSpace(int disk, int mode);

  bool SystemDriveHasFree(uint64_t bytes);
  PPartitionInfo FindEfiPartition(int disk);
  bool GetEfiPartitionSize(int disk, uint32_t& size);
  bool GetFirstPartitionSpace(int disk, uint64_t& used, uint64_t& total, uint64_t& free);
  bool RemoveEfiLetter(int disk);
  bool ClearEfiPartition(int disk);
  // position < 0: the EFI partition.
  bool CopyToPartition(int disk, int position, uint32_t timeLimitMs, const std::string& target,
                       const std::string& source);
  bool CopyToPartition(int disk, uint32_t timeLimitMs, const std::string& target,
                       const std::string& source);
  PPartitionInfo FindBootPartition();
  bool MountBootPartition(bool mount, std::string& letter);
  int BootPartitionDisk();  // -1 when none

  // Hooked operations.
  TDiskHooks hooks;
  bool FormatFirstPartition(int disk, int fileSystem, const std::string& label);
  bool RestoreDisk(int disk);
  bool CreateEfiPartition(int disk);
  bool DeletePartition(int disk, int position);
  bool ResizePartition(int disk, int partition, int sizeChange, int side);
  bool AddBootFile(int disk, const std::string& file, bool extended, const std::string& name);
  bool AddBootFiles(int disk, const std::vector<std::string>& files, const std::string& targetFolder,
                    const std::string& baseFolder);
  bool AddBootMenu(int disk, const std::string& menuFile);
  bool ClearBootArea(int disk);
  bool FormatBootArea(int disk, const BootAreaFormat& options);
  bool GetBootAreaSize(int disk, uint32_t& bytes);

  // "(hd%d)%s %s (%s)": the USB list entry of a disk.
  std::string UsbListText(const TDiskInfo& disk) const;
  // "%s | %s | %s | 可用空间：%s": the local partition list entry.
  static std::string LocalPartitionText(const TPartitionInfo& partition);

  TPartitionManager& Partitions() { return partitions_; }

 private:
  TPartitionManager& partitions_;
  // RefreshAndScan with scanLock_ held.
  bool ScanLocked();

  mutable std::mutex lock_;  // the list and the change flag
  std::mutex scanLock_;      // held while the list is rebuilt and scanned
  std::vector<PDiskInfo> disks_;
  bool changed_ = false;
  std::atomic<uint32_t> udMiB_{0}, efiMiB_{0};  // set by the update service's thread
};

}  // namespace vbx::disk
