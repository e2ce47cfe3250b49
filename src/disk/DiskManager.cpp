/*
 * Keeps the list of physical disks and answers questions about one disk by its number. A scan goes
 * through ScanLocked: Refresh probes the drives and swaps in a new list, then the partition
 * manager reads each listed disk's partitions. scanLock_ covers that whole sequence and is taken
 * before lock_, which is held only briefly around the list and is not recursive. Operations that
 * alter a disk go to the installed hooks; clearing and copying try a mounted letter first and use
 * the hook when that fails.
 */
#include "disk/DiskManager.h"

#include <algorithm>

#include "core/EnvProbes.h"
#include "core/FileHelpers.h"
#include "core/Path.h"
#include "core/TextHelpers.h"
#include "disk/DiskPaths.h"
#include "platform/Disks.h"

namespace vbx::disk {

using platform::Disks;

namespace {

constexpr int kMaxDisks = 16;
constexpr uint64_t kMiB = 1024 * 1024;

// Drops the first match wherever it stands, not only at the start. The offset found in the lowered
// text is applied to the original, which relies on LowerAscii keeping the length.
std::string RemoveFirstNoCase(const std::string& text, const std::string& part) {
  if (part.empty()) return text;
  const std::string lowerText = path::LowerAscii(text), lowerPart = path::LowerAscii(part);
  size_t at = lowerText.find(lowerPart);
  if (at == std::string::npos) return text;
  return text.substr(0, at) + text.substr(at + part.size());
}

}  // namespace

TDiskManager::TDiskManager(TPartitionManager& partitions) : partitions_(partitions) {}

// ---------------------------------------------------------------- the list

bool TDiskManager::Refresh() {
  std::vector<std::string> before;
  std::vector<PDiskInfo> previous;
  {
    // The old state is copied out and the lock released before any drive is opened, so readers of
    // the list do not wait for slow devices.
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& d : disks_) before.push_back(std::to_string(d->diskNumber) + d->name);
    previous = disks_;
  }
  partitions_.ClearSeenLetters();

  std::vector<PDiskInfo> found;
  for (int n = 0; n < kMaxDisks; ++n) {
    uint32_t error = 0;
    auto device = Disks().Open(PhysicalDrivePath(n), platform::DeviceAccess::Query, error);
    // Numbers that do not open are skipped, so the list may have gaps. A disk without a descriptor
    // is dropped too, but one without geometry stays, with size 0.
    if (!device) continue;
    auto descriptorBytes = device->DeviceDescriptor(kDescriptorBuffer, error);
    auto descriptor = descriptorBytes ? DeviceDescriptor::Decode(*descriptorBytes) : std::nullopt;
    if (!descriptor) continue;
    auto geometryBytes = device->Geometry(kGeometrySize, error);
    auto geometry = geometryBytes ? DiskGeometry::Decode(*geometryBytes) : std::nullopt;
    const bool removable = geometry && geometry->mediaType != kMediaFixed;

    auto disk = std::make_shared<TDiskInfo>();
    disk->diskNumber = n;
    disk->name = Trim(descriptor->vendor + " " + descriptor->product);
    // Removable media on another bus count as USB, and so does a fixed disk on the USB bus.
    disk->kind = (removable || descriptor->busType == kBusUsb) ? kKindUsb : kKindLocal;
    disk->size = geometry ? geometry->diskSize : 0;
    disk->bootType = kBootUnknown;
    disk->sectorSize = geometry ? geometry->bytesPerSector : 0;
    // The boot-device discovery runs once: a disk that stays listed keeps what it found.
    for (const auto& old : previous) {
      // Both number and name must match, so a different disk that took over the number starts with
      // an unknown boot type.
      if (old->diskNumber != n || !path::SameText(old->name, disk->name)) continue;
      disk->systemDisk = old->systemDisk;
      disk->bootType = old->bootType;
    }
    found.push_back(disk);
  }

  bool changed = found.size() != before.size();
  // Both lists run in ascending disk number, so comparing them position by position is enough.
  for (size_t i = 0; !changed && i < found.size(); ++i)
    changed = !path::SameText(before[i], std::to_string(found[i]->diskNumber) + found[i]->name);

  std::lock_guard<std::mutex> guard(lock_);
  disks_.swap(found);
  changed_ = changed;
  return !disks_.empty();
}

bool TDiskManager::RefreshAndScan() {
  std::lock_guard<std::mutex> scan(scanLock_);
  return ScanLocked();
}

bool TDiskManager::ScanLocked() {
  std::vector<int> previous;
  // Taken before Refresh replaces the list, since arrivals are judged against these numbers. With
  // {0} before and {0, 1} after, disk 1 is marked; when nothing was listed before, no disk is.
  for (const auto& d : Items()) previous.push_back(d->diskNumber);
  const bool listed = Refresh();
  std::vector<int> current;
  for (const auto& d : Items()) {
    current.push_back(d->diskNumber);
    partitions_.ScanPartitions(d->diskNumber);
    d->newlyArrived = !previous.empty() &&
                      std::find(previous.begin(), previous.end(), d->diskNumber) == previous.end();
  }
  // Records of disks that went away go with them.
  partitions_.KeepDisks(current);
  return listed;
}

int TDiskManager::Count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<int>(disks_.size());
}

// Takes a list position, while GetItems takes a disk number. With disks 0 and 2 listed, ItemAt(1)
// is disk 2 and GetItems(1) is null.
PDiskInfo TDiskManager::ItemAt(int position) const {
  std::lock_guard<std::mutex> guard(lock_);
  if (position < 0 || position >= static_cast<int>(disks_.size())) return nullptr;
  return disks_[position];
}

PDiskInfo TDiskManager::GetItems(int disk) const {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& d : disks_)
    if (d->diskNumber == disk) return d;
  return nullptr;
}

bool TDiskManager::HasDisk(int disk) const { return GetItems(disk) != nullptr; }

std::vector<PDiskInfo> TDiskManager::Items() const {
  std::lock_guard<std::mutex> guard(lock_);
  return disks_;
}

std::vector<PDiskInfo> TDiskManager::UsbDisks() const {
  std::vector<PDiskInfo> usb;
  for (const auto& d : Items())
    if (d->kind == kKindUsb && d->size > 0) usb.push_back(d);
  return usb;
}

bool TDiskManager::Changed() const {
  std::lock_guard<std::mutex> guard(lock_);
  return changed_;
}

// ---------------------------------------------------------------- questions

bool TDiskManager::IsDiskInUse(int disk) {
  // An unlisted disk counts as in use, as does one whose exclusive open fails for whatever reason.
  if (!HasDisk(disk)) return true;
  uint32_t error = 0;
  return Disks().Open(PhysicalDrivePath(disk), platform::DeviceAccess::ReadExclusive, error) == nullptr;
}

bool TDiskManager::IsDiskGone(int disk) { return !HasDisk(disk) || !CanQueryGeometry(disk); }

bool TDiskManager::CanQueryGeometry(int disk) {
  uint32_t error = 0;
  auto device = Disks().Open(PhysicalDrivePath(disk), platform::DeviceAccess::Query, error);
  return device && device->Geometry(kGeometrySize, error).has_value();
}

void TDiskManager::SetPayloadSizes(uint32_t udMiB, uint32_t efiMiB) {
  // Both sizes change under the lock that CheckSpace reads them with, so it cannot pair a new size
  // with an old one.
  std::lock_guard<std::mutex> guard(lock_);
  udMiB_ = udMiB;
  efiMiB_ = efiMiB;
}

// Make mode: 0 for 4 GiB or more, 1 when both payload parts fit, 2 when only the boot area fits, 3
// otherwise. With 500 and 300 MiB, a 700 MiB disk gives 2. Upgrade mode: 4 when the existing boot
// area is too small, otherwise 0 to 2 by the EFI space. An unlisted disk or another mode gives 3.
// SetPayloadSizes must have run, because both sizes start at 0.
int TDiskManager::CheckSpace(int disk, int mode) {
  auto info = GetItems(disk);
  if (!info || (mode != kCheckMake && mode != kCheckUpgrade)) return 3;
  uint64_t ud = 0, efi = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    ud = udMiB_ * kMiB;
    efi = efiMiB_ * kMiB;
  }
  if (mode == kCheckMake) {
    if (info->size >= (uint64_t{1} << 32)) return 0;
    if (ud + efi <= info->size) return 1;
    if (ud <= info->size) return 2;
    return 3;
  }
  uint32_t dataSize = 0;
  // An unreadable boot area counts as empty, which leads to verdict 4 for a nonzero boot-area
  // size.
  if (!GetBootAreaSize(disk, dataSize)) dataSize = 0;
  if (dataSize < ud) return 4;
  uint32_t efiSize = 0;
  const bool hasEfi = GetEfiPartitionSize(disk, efiSize);
  uint64_t used = 0, total = 0, free = 0;
  GetFirstPartitionSpace(disk, used, total, free);
  // An EFI partition of 98% of the wanted size is accepted. For 500 MiB, 490 passes with 0; 480
  // needs 20 MiB free in the first partition to give 1. Without an EFI partition the free space
  // must hold all 500.
  if (hasEfi && efiSize * 100.0 >= efi * 98.0) return 0;
  if (hasEfi ? efiSize + free >= efi : free >= efi) return 1;
  return 2;
}

bool TDiskManager::SystemDriveHasFree(uint64_t bytes) {
  const std::string root = path::DriveRoot(GetWindowsDir());
  if (root.empty()) return false;
  auto p = partitions_.PartitionByLetter(root.substr(0, 2));
  return p && HasDisk(p->diskNumber) && p->freeBytes >= bytes;
}

PPartitionInfo TDiskManager::FindEfiPartition(int disk) {
  return PickEfiPartition(partitions_.PartitionsOf(disk));
}

bool TDiskManager::GetEfiPartitionSize(int disk, uint32_t& size) {
  size = 0;
  auto p = FindEfiPartition(disk);
  if (!p) return false;
  size = static_cast<uint32_t>(p->totalBytes & 0xFFFFFFFFu);
  return true;
}

bool TDiskManager::GetFirstPartitionSpace(int disk, uint64_t& used, uint64_t& total, uint64_t& free) {
  used = total = free = 0;
  auto p = partitions_.GetItems(disk, 0);
  if (!p) return false;
  used = p->usedBytes;
  total = p->totalBytes;
  free = p->freeBytes;
  return true;
}

// Scans first so that the letter tested is the current one. No EFI partition, or one without a
// letter, counts as success.
bool TDiskManager::RemoveEfiLetter(int disk) {
  partitions_.ScanPartitions(disk);
  auto p = FindEfiPartition(disk);
  if (!p || p->letter.empty()) return true;
  return partitions_.RemoveLetter(*p);
}

bool TDiskManager::ClearEfiPartition(int disk) {
  auto p = FindEfiPartition(disk);
  if (!p) return false;
  bool done = false;
  std::string letter;
  if (partitions_.MountPartition(*p, true, letter)) {
    done = DeleteTree(path::IncludeTrailingDelimiter(letter) + "*");
    // The mount is undone whether or not the deletion worked. The hook below then takes over if
    // either the mount or the deletion failed.
    std::string rest;
    partitions_.MountPartition(*p, false, rest);
  }
  if (!done && hooks.clearPartition) done = hooks.clearPartition(disk, p->position);
  return done;
}

bool TDiskManager::CopyToPartition(int disk, int position, uint32_t timeLimitMs,
                                   const std::string& target, const std::string& source) {
  auto p = position < 0 ? FindEfiPartition(disk) : partitions_.GetItems(disk, position);
  bool done = false;
  if (p && platform::Env().Version().major >= 6) {
    std::string letter;
    if (partitions_.MountPartition(*p, true, letter)) {
      if (IsDriveReady(letter)) {
        const std::string root = path::IncludeTrailingDelimiter(letter);
        // The target names a file only when it has an extension and the source is an existing
        // file: boot\b.wim becomes X:\boot\b.wim. Otherwise it is a folder, so target boot becomes
        // X:\boot\. An empty target means the root.
        const bool toFile = !target.empty() && platform::Files().FileExists(source) &&
                            !path::ExtractFileExt(target).empty();
        std::string destination;
        if (toFile) {
          destination = root + target;
          MakeFolders(path::ExtractFileDir(destination));
        } else {
          destination = path::IncludeTrailingDelimiter(root + target);
          MakeFolders(destination);
        }
        done = CopyTree(source, destination);
      }
      std::string rest;
      partitions_.MountPartition(*p, false, rest);
    }
  }
  // Reached also on systems before version 6 and when no partition record was found; the hook then
  // gets the caller's position, which may be negative. Only this route observes timeLimitMs.
  if (!done && hooks.copyToPartition)
    done = hooks.copyToPartition(disk, p ? p->position : position, timeLimitMs, target, source);
  return done;
}

bool TDiskManager::CopyToPartition(int disk, uint32_t timeLimitMs, const std::string& target,
                                   const std::string& source) {
  // Positions count from 0, so this is the disk's second partition.
  return CopyToPartition(disk, 1, timeLimitMs, target, source);
}

PPartitionInfo TDiskManager::FindBootPartition() {
  const auto disks = Items();
  // The first pass looks only at local disks marked as system disk, the second at all local disks.
  // A boot flag on another disk therefore wins only when the system disk has none.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& d : disks) {
      if (d->kind != kKindLocal || (pass == 0 && !d->systemDisk)) continue;
      for (const auto& p : partitions_.PartitionsOf(d->diskNumber)) {
        if (!p->bootFlag) continue;
        // Written into the shared record, so other holders of this partition see the discovered
        // boot type as well.
        if (d->systemDisk && d->bootType != kBootUnknown) p->workingStyle = d->bootType;
        return p;
      }
    }
  }
  return nullptr;
}

bool TDiskManager::MountBootPartition(bool mount, std::string& letter) {
  letter.clear();
  auto p = FindBootPartition();
  return p && partitions_.MountPartition(*p, mount, letter);
}

int TDiskManager::BootPartitionDisk() {
  auto p = FindBootPartition();
  return p ? p->diskNumber : -1;
}

// ---------------------------------------------------------------- hooked operations

bool TDiskManager::FormatFirstPartition(int disk, int fileSystem, const std::string& label) {
  if (!HasDisk(disk) || (!hooks.formatDrive && !hooks.formatPartition)) return false;
  auto p = partitions_.GetItems(disk, 0);
  std::string letter;
  if (!p || !partitions_.MountPartition(*p, true, letter)) return false;
  // NTFS through the system's format fails on Windows XP: the tool formats at once.
  const bool toolFirst = fileSystem == 2 && platform::Env().Version().major == 5;
  bool ok = false;
  // A format that reports success but leaves the drive not ready counts as failed, so the tool
  // gets its turn. The tool handles only file systems 0 and 2; for others this result is final.
  if (!toolFirst && hooks.formatDrive) ok = hooks.formatDrive(letter, fileSystem, label) && IsDriveReady(letter);
  if (!ok && (fileSystem == 0 || fileSystem == 2) && hooks.formatPartition)
    ok = hooks.formatPartition(letter, fileSystem, label);
  std::string rest;
  partitions_.MountPartition(*p, false, rest);
  return ok;
}

bool TDiskManager::RestoreDisk(int disk) {
  if (!HasDisk(disk) || !hooks.restoreDisk) return false;
  if (!hooks.restoreDisk(disk)) return false;
  // The tool has changed the partition table, so the records are read again; after a failure they
  // stay as they were.
  partitions_.ScanPartitions(disk);
  return true;
}

bool TDiskManager::CreateEfiPartition(int disk) {
  if (!HasDisk(disk) || !hooks.createEfiPartition) return false;
  if (!hooks.createEfiPartition(disk)) return false;
  partitions_.ScanPartitions(disk);
  return true;
}

bool TDiskManager::DeletePartition(int disk, int position) {
  // Does not rescan by itself, unlike ResizePartition, so callers must scan before relying on
  // partition records again.
  return HasDisk(disk) && hooks.deletePartition && hooks.deletePartition(disk, position);
}

bool TDiskManager::ResizePartition(int disk, int partition, int sizeChange, int side) {
  if (!HasDisk(disk) || !hooks.resizePartition) return false;
  if (!hooks.resizePartition(disk, partition, sizeChange, side)) return false;
  partitions_.ScanPartitions(disk);
  return true;
}

bool TDiskManager::AddBootFile(int disk, const std::string& file, bool extended, const std::string& name) {
  return HasDisk(disk) && hooks.addBootFile && platform::Files().FileExists(file) &&
         hooks.addBootFile(disk, file, extended, name);
}

bool TDiskManager::AddBootFiles(int disk, const std::vector<std::string>& files,
                                const std::string& targetFolder, const std::string& baseFolder) {
  if (!HasDisk(disk) || !hooks.addBootFile) return false;
  // Each stored name is the prefix plus the path without baseFolder: for target sys and base
  // D:\pe\, the file D:\pe\boot\a.img becomes sys\boot\a.img. Folders in the list are skipped, and
  // the first failure stops the loop with earlier files already added.
  const std::string prefix = targetFolder.empty() ? "" : path::IncludeTrailingDelimiter(targetFolder);
  for (const std::string& file : files) {
    if (platform::Files().DirExists(file)) continue;
    if (!hooks.addBootFile(disk, file, false, prefix + RemoveFirstNoCase(file, baseFolder))) return false;
  }
  return true;
}

bool TDiskManager::AddBootMenu(int disk, const std::string& menuFile) {
  return HasDisk(disk) && hooks.addBootMenu && hooks.addBootMenu(disk, menuFile);
}

bool TDiskManager::ClearBootArea(int disk) {
  return HasDisk(disk) && hooks.clearBootArea && hooks.clearBootArea(disk);
}

bool TDiskManager::FormatBootArea(int disk, const BootAreaFormat& options) {
  return HasDisk(disk) && hooks.formatBootArea && hooks.formatBootArea(disk, options);
}

bool TDiskManager::GetBootAreaSize(int disk, uint32_t& bytes) {
  bytes = 0;
  return HasDisk(disk) && hooks.getBootAreaSize && hooks.getBootAreaSize(disk, bytes);
}

// ---------------------------------------------------------------- display texts

std::string TDiskManager::UsbListText(const TDiskInfo& disk) const {
  std::string letters;
  for (const auto& p : partitions_.PartitionsOf(disk.diskNumber)) {
    if (p->letter.empty()) continue;
    // The leading space belongs to the letters, giving "(hd1) E:,F: name (size)", or "(hd1) name
    // (size)" when no partition has a letter.
    letters += letters.empty() ? " " : ",";
    letters += p->letter;
  }
  return "(hd" + std::to_string(disk.diskNumber) + ")" + letters + " " + disk.name + " (" +
         FormatByteSize(static_cast<int64_t>(disk.size)) + ")";
}

std::string TDiskManager::LocalPartitionText(const TPartitionInfo& p) {
  return p.letter + " | " + (p.label.empty() ? std::string("本地磁盘") : p.label) + " | " + p.fileSystem +
         " | 可用空间：" + FormatByteSize(static_cast<int64_t>(p.freeBytes));
}

}  // namespace vbx::disk
