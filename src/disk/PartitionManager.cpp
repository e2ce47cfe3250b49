/*
 * Keeps a list of partition records for the scanned disks and lends drive letters to partitions
 * that have none. ScanPartitions drops a disk's old records, reads and filters its layout, numbers
 * the entries and lets Complete fill them in, often through a letter that exists just for that
 * moment. MountPartition lends letters for longer and counts their users; a record dropped while
 * in use waits in held_ for the last release. scanLock_ lets one scan run at a time, while lock_
 * guards the lists and mount counts and is let go before a letter is removed.
 */
#include "disk/PartitionManager.h"

#include <algorithm>

#include "core/FileHelpers.h"
#include "core/Path.h"
#include "disk/DiskPaths.h"
#include "platform/Disks.h"

namespace vbx::disk {

using platform::Disks;

// ---------------------------------------------------------------- layout rules

std::vector<PartitionEntry> PrepareEntries(const std::vector<PartitionEntry>& entries) {
  // Works on a copy. MBR entries of types 0x05 and 0x0F are emptied so that the length filter
  // below takes them out together with the unused slots. The order by start is what positions and
  // numbers are later counted from; entries with equal starts keep their table order.
  std::vector<PartitionEntry> out = entries;
  for (auto& e : out) {
    if (e.Style() == kStyleMbr && (e.MbrType() == 0x05 || e.MbrType() == 0x0F)) {
      e.SetStart(0);
      e.SetLength(0);
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const PartitionEntry& a, const PartitionEntry& b) { return a.Start() < b.Start(); });
  out.erase(std::remove_if(out.begin(), out.end(), [](const PartitionEntry& e) { return e.Length() == 0; }),
            out.end());
  return out;
}

// A single entry of this kind makes ScanPartitions build the records of the whole disk from the
// system's volumes instead of the layout.
bool IsDynamicEntry(const PartitionEntry& e) {
  if (e.Style() == kStyleGpt)
    return e.GptType() == gpt_type::kDynamicMetadata || e.GptType() == gpt_type::kDynamicData;
  return e.Style() == kStyleMbr && e.MbrType() == 0x42;
}

// Needs the records of one disk in start order, since both numbers are the position less the
// records passed over so far; 0 means no number. GPT entries EFI system, Microsoft reserved, Apple
// APFS, basic data get volume numbers 1, 0, 2, 3 and tool numbers 1, 0, 0, 2: for the last, 3 - 1
// + 1 = 3 and 3 - 2 + 1 = 2. On other styles both are the position plus one.
void NumberRecords(TArrPartitionInfo& records) {
  int notCounted = 0, skipped = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    TPartitionInfo& r = *records[i];
    const int position = static_cast<int>(i);
    r.position = position;
    bool carries = true, toolSkips = false;
    if (r.raw.Style() == kStyleGpt) {
      const Guid type = r.raw.GptType();
      carries = !(type == gpt_type::kMicrosoftReserved || type == gpt_type::kWindowsRecovery);
      toolSkips = !carries || type == gpt_type::kAppleCoreStorage || type == gpt_type::kAppleBoot ||
                  type == gpt_type::kAppleApfs || type == gpt_type::kVendorBoot1 ||
                  type == gpt_type::kVendorBoot2;
    }
    r.canCarryVolume = carries;
    r.volumeNumber = carries ? position - notCounted + 1 : 0;
    if (!carries) ++notCounted;
    if (r.raw.Style() == kStyleGpt) {
      r.toolNumber = toolSkips ? 0 : position - skipped + 1;
      if (toolSkips) ++skipped;
    } else {
      r.toolNumber = position + 1;
    }
  }
}

// Tries the strongest sign first: the label with a fitting type byte, then the type byte alone,
// then simply the second record. Both searches run from the end, so the last of several candidates
// wins. Labels are filled in by Complete, so the first search finds nothing on records that have
// not been through it. Null is left for fewer than two records without a fitting type.
PPartitionInfo PickEfiPartition(const TArrPartitionInfo& records) {
  auto fat32 = [](const TPartitionInfo& r) { return r.raw.TypeByte() == 0x0B || r.raw.TypeByte() == 0x1B; };
  for (auto it = records.rbegin(); it != records.rend(); ++it)
    if (path::SameText((*it)->label, "EFI") && fat32(**it)) return *it;
  for (auto it = records.rbegin(); it != records.rend(); ++it)
    if (fat32(**it)) return *it;
  if (records.size() >= 2) return records[1];
  return nullptr;
}

// ---------------------------------------------------------------- scanning

namespace {

// Nothing comes back when the device does not open, does not answer or sends bytes that cannot be
// decoded; FindPartitionLetter then moves on to the next drive.
std::optional<std::vector<DiskExtent>> ExtentsOf(const std::string& devicePath) {
  uint32_t error = 0;
  auto device = Disks().Open(devicePath, platform::DeviceAccess::Query, error);
  if (!device) return std::nullopt;
  auto bytes = device->VolumeExtents(error);
  if (!bytes) return std::nullopt;
  return DecodeExtents(*bytes);
}

// Disk, start and length must all be equal. A volume spread over several partitions matches for
// each of its extents.
bool HasExtent(const std::vector<DiskExtent>& extents, int disk, uint64_t start, uint64_t length) {
  return std::any_of(extents.begin(), extents.end(), [&](const DiskExtent& e) {
    return e.diskNumber == static_cast<uint32_t>(disk) && e.start == start && e.length == length;
  });
}

// Reads the layout, growing the buffer by one entry while the system asks for more.
std::optional<DriveLayout> ReadLayout(platform::IDevice& device) {
  constexpr size_t kMaxEntries = 4096;
  // Starts with room for two entries. A layout that needs five is read on the fourth try, after 2,
  // 3 and 4 were too small. Errors other than a short buffer end the search at once, and
  // kMaxEntries bounds it if the system keeps asking for more.
  size_t capacity = kLayoutHeaderSize + 2 * kEntrySize;
  while (capacity <= kLayoutHeaderSize + kMaxEntries * kEntrySize) {
    uint32_t error = 0;
    if (auto bytes = device.DriveLayout(capacity, error)) return DriveLayout::Decode(*bytes);
    if (error != platform::kErrorInsufficientBuffer) return std::nullopt;
    capacity += kEntrySize;
  }
  return std::nullopt;
}

// The records of a dynamic disk: one per system volume with an extent on it.
TArrPartitionInfo RecordsFromVolumes(int disk, uint32_t style) {
  TArrPartitionInfo records;
  for (const std::string& name : Disks().VolumeNames()) {
    const std::string mount = Disks().FirstMountPath(name);
    if (!mount.empty()) {
      const auto type = platform::Drives().TypeOf(mount);
      if (type == platform::DriveType::Removable || type == platform::DriveType::CdRom) continue;
    }
    uint32_t error = 0;
    // Volume names end in a backslash, and with it the path would mean the root folder of the
    // volume and not the volume device.
    auto volume = Disks().Open(path::ExcludeTrailingDelimiter(name), platform::DeviceAccess::Read, error);
    if (!volume) continue;
    std::optional<PartitionEntry> entry;
    if (auto bytes = volume->PartitionInfoEx(error)) {
      entry = PartitionEntry::FromBytes(*bytes);
    } else if (auto old = volume->PartitionInfo(error)) {
      // The older query is the fallback, and its bytes are read with the partition style of the
      // disk.
      entry = PartitionEntry::FromOldBytes(*old, style);
    }
    if (!entry) continue;
    auto extentBytes = volume->VolumeExtents(error);
    auto extents = extentBytes ? DecodeExtents(*extentBytes) : std::nullopt;
    if (!extents) continue;
    for (const DiskExtent& e : *extents) {
      if (e.diskNumber != static_cast<uint32_t>(disk)) continue;
      // Two volumes can report the same start on this disk; the first one found keeps the record.
      const bool known = std::any_of(records.begin(), records.end(),
                                     [&](const PPartitionInfo& r) { return r->startOffset == e.start; });
      if (!known) {
        auto record = std::make_shared<TPartitionInfo>();
        record->diskNumber = disk;
        record->raw = *entry;
        // The start of the extent has to go into `raw` as well, because Complete sets startOffset
        // from there again.
        record->raw.SetStart(e.start);
        record->startOffset = e.start;
        records.push_back(record);
      }
      // Only the first extent on this disk is used, so a volume gives at most one record.
      break;
    }
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const PPartitionInfo& a, const PPartitionInfo& b) { return a->startOffset < b->startOffset; });
  return records;
}

}  // namespace

TPartitionManager::~TPartitionManager() {
  TArrPartitionInfo all;
  {
    std::lock_guard<std::mutex> guard(lock_);
    all.swap(records_);
    all.insert(all.end(), held_.begin(), held_.end());
    held_.clear();
    // With the counts at zero DropRecords removes the letters instead of moving the records back
    // to held_.
    for (auto& record : all) record->mounts = 0;
  }
  DropRecords(all);
}

// Must be called without lock_, which it takes itself and which is not recursive. Records with a
// standing letter are simply let go; only letters assigned here are taken away.
void TPartitionManager::DropRecords(TArrPartitionInfo& dropped) {
  for (auto& record : dropped) {
    if (!record->temporaryLetter || record->letter.empty()) continue;
    {
      // A letter a task still works through stays until the task releases it.
      std::lock_guard<std::mutex> guard(lock_);
      if (record->mounts > 0) {
        held_.push_back(record);
        continue;
      }
    }
    RemoveLetter(*record);
  }
  dropped.clear();
}

// Only the last user goes on to remove the letter: a count of 2 falls to 1 and returns. The caller
// must hold its own pointer to the record, because the erase gives up the share of held_ and the
// record is still used after it.
void TPartitionManager::ReleaseHeld(TPartitionInfo& record) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (record.mounts > 0) --record.mounts;
    if (record.mounts > 0) return;
    held_.erase(std::remove_if(held_.begin(), held_.end(),
                               [&record](const PPartitionInfo& r) { return r.get() == &record; }),
                held_.end());
  }
  if (record.temporaryLetter) RemoveLetter(record);
}

bool TPartitionManager::ScanPartitions(int disk) {
  std::lock_guard<std::mutex> scanning(scanLock_);
  // The old records leave the list before the disk is read, so a failed scan leaves the disk
  // without records.
  TArrPartitionInfo dropped;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto mine = [disk](const PPartitionInfo& r) { return r->diskNumber == disk; };
    std::copy_if(records_.begin(), records_.end(), std::back_inserter(dropped), mine);
    records_.erase(std::remove_if(records_.begin(), records_.end(), mine), records_.end());
  }
  // Letters lent earlier have to go before Complete looks for letters, or it would take one for a
  // standing letter and leave it in place.
  DropRecords(dropped);

  uint32_t error = 0;
  auto device = Disks().Open(PhysicalDrivePath(disk), platform::DeviceAccess::Query, error);
  if (!device) return false;
  auto layout = ReadLayout(*device);
  device.reset();
  if (!layout) return false;

  const auto entries = PrepareEntries(layout->entries);
  TArrPartitionInfo records;
  if (std::any_of(entries.begin(), entries.end(), IsDynamicEntry))
    records = RecordsFromVolumes(disk, layout->style);
  // Also taken when a dynamic disk yielded no volumes: the layout entries are then better than an
  // empty list.
  if (records.empty()) {
    for (const auto& entry : entries) {
      auto record = std::make_shared<TPartitionInfo>();
      record->diskNumber = disk;
      record->raw = entry;
      records.push_back(record);
    }
  }
  // Numbering comes first, as Complete needs canCarryVolume to decide on a letter and AssignLetter
  // may build its path from volumeNumber.
  NumberRecords(records);
  for (auto& record : records) Complete(*record);

  std::lock_guard<std::mutex> guard(lock_);
  // Keeps records_ ordered by disk: with records of disks 0, 0, 2, those of disk 1 go in at index
  // 2.
  auto after = std::find_if(records_.begin(), records_.end(),
                            [disk](const PPartitionInfo& r) { return r->diskNumber > disk; });
  records_.insert(after, records.begin(), records.end());
  return true;
}

void TPartitionManager::Complete(TPartitionInfo& r) {
  r.startOffset = r.raw.Start();
  r.length = r.raw.Length();
  r.volumeDevice = FindVolumeDevice(r.diskNumber, r.startOffset, r.length);
  if (r.canCarryVolume) {
    r.letter = FindPartitionLetter(r.diskNumber, r.startOffset, r.length);
    // Lent so that sizes and label can be read; it is taken back at the end of this method.
    if (r.letter.empty() && AssignLetter(r)) r.temporaryLetter = true;
  }
  if (!r.letter.empty()) {
    int64_t freeForCaller = 0, total = 0, totalFree = 0;
    if (GetDiskFree(r.letter, freeForCaller, total, totalFree)) {
      // A volume never holds more than its partition (a folder standing in
      // for a volume reports its host's sizes).
      r.totalBytes = static_cast<uint64_t>(total);
      if (r.length > 0 && r.totalBytes > r.length) r.totalBytes = r.length;
      // A partition of 100 on a volume reporting 500 in total and 300 free ends up with total 100,
      // free 100 and used 0.
      r.freeBytes = std::min(static_cast<uint64_t>(freeForCaller), r.totalBytes);
      r.usedBytes = r.totalBytes > r.freeBytes ? r.totalBytes - r.freeBytes : 0;
    } else {
      r.totalBytes = r.length;
    }
    if (auto info = Disks().VolumeInfo(path::IncludeTrailingDelimiter(r.letter))) {
      r.label = info->label;
      r.serial = info->serial;
      r.fileSystem = info->fileSystem;
    }
  }
  r.style = r.workingStyle = r.raw.Style();
  // On GPT the flag means the EFI system type, on other styles the boot indicator of the entry.
  r.bootFlag = r.style == kStyleGpt ? r.raw.GptType() == gpt_type::kEfiSystem : r.raw.BootIndicator();
  r.mbrType = r.raw.MbrType();
  // Noted before a temporary letter is removed, so seenLetters_ also holds letters that existed
  // only during a scan. Repeated scans add repeated entries until ClearSeenLetters.
  if (!r.letter.empty()) {
    std::lock_guard<std::mutex> guard(lock_);
    seenLetters_.push_back(r.letter);
  }
  // If this fails, letter and flag stay set and DropRecords tries again when the record goes.
  if (r.temporaryLetter) RemoveLetter(r);
}

// ---------------------------------------------------------------- queries

int TPartitionManager::GetCount(int disk) const {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<int>(std::count_if(records_.begin(), records_.end(),
                                        [disk](const PPartitionInfo& r) { return r->diskNumber == disk; }));
}

PPartitionInfo TPartitionManager::GetItems(int disk, int index) const {
  std::lock_guard<std::mutex> guard(lock_);
  // The shared pointer keeps the record alive for the caller even after a rescan has taken it off
  // the list.
  for (const auto& r : records_)
    if (r->diskNumber == disk && r->position == index) return r;
  return nullptr;
}

PPartitionInfo TPartitionManager::PartitionByLetter(const std::string& letter) const {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& r : records_)
    if (!r->letter.empty() && path::SameText(r->letter, letter)) return r;
  return nullptr;
}

TArrPartitionInfo TPartitionManager::PartitionsOf(int disk) const {
  std::lock_guard<std::mutex> guard(lock_);
  TArrPartitionInfo out;
  for (const auto& r : records_)
    if (r->diskNumber == disk) out.push_back(r);
  return out;
}

void TPartitionManager::KeepDisks(const std::vector<int>& disks) {
  TArrPartitionInfo dropped;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // An empty `disks` makes every record count as gone.
    auto gone = [&](const PPartitionInfo& r) {
      return std::find(disks.begin(), disks.end(), r->diskNumber) == disks.end();
    };
    std::copy_if(records_.begin(), records_.end(), std::back_inserter(dropped), gone);
    records_.erase(std::remove_if(records_.begin(), records_.end(), gone), records_.end());
  }
  DropRecords(dropped);
}

std::vector<std::string> TPartitionManager::SeenLetters() const {
  std::lock_guard<std::mutex> guard(lock_);
  return seenLetters_;
}

void TPartitionManager::ClearSeenLetters() {
  std::lock_guard<std::mutex> guard(lock_);
  seenLetters_.clear();
}

// ---------------------------------------------------------------- letters

std::string TPartitionManager::FindPartitionLetter(int disk, uint64_t start, uint64_t length) {
  for (const std::string& root : ListLogicalDrives()) {
    const std::string letter = path::UpperAscii(root.substr(0, 2));
    // Roots like "C:\" are cut to "C:"; anything of another form is passed over, as are A: and B:.
    if (letter.size() != 2 || letter[1] != ':' || letter == "A:" || letter == "B:") continue;
    auto extents = ExtentsOf("\\\\.\\" + letter);
    if (extents && HasExtent(*extents, disk, start, length)) return letter;
  }
  return {};
}

std::string TPartitionManager::FindVolumeDevice(int disk, uint64_t start, uint64_t length) {
  for (int i = 1; i <= 255; ++i) {
    uint32_t error = 0;
    auto device = Disks().Open("\\\\.\\HarddiskVolume" + std::to_string(i), platform::DeviceAccess::Query, error);
    // A removed volume leaves a gap in the numbering: the volume sought may
    // lie behind it, so every number is tried.
    if (!device) continue;
    auto bytes = device->VolumeExtents(error);
    auto extents = bytes ? DecodeExtents(*bytes) : std::nullopt;
    // The volume is opened by its "\\.\" name but returned as "\Device\...", the form a raw target
    // of DefineDosDevice needs.
    if (extents && HasExtent(*extents, disk, start, length))
      return "\\Device\\HarddiskVolume" + std::to_string(i);
  }
  return {};
}

// Sets only the letter; marking it as temporary is left to the caller. The broadcast is
// suppressed, so other windows are not told of a letter that may vanish at once.
bool TPartitionManager::AssignLetter(TPartitionInfo& r) {
  const std::string letter = FirstFreeDriveLetter();
  if (letter.empty()) {
    r.letter.clear();
    return false;
  }
  const uint32_t flags = platform::kDddRawTargetPath | platform::kDddNoBroadcastSystem;
  if ((!r.volumeDevice.empty() && Disks().DefineDosDevice(flags, letter, r.volumeDevice)) ||
      Disks().DefineDosDevice(flags, letter, HarddiskPartitionPath(r.diskNumber, r.volumeNumber))) {
    r.letter = letter;
    return true;
  }
  r.letter.clear();
  return false;
}

// Does not look at temporaryLetter, so callers test it first to spare standing letters. No letter
// counts as success; on failure the record stays unchanged and the call can be repeated.
bool TPartitionManager::RemoveLetter(TPartitionInfo& r) {
  if (r.letter.empty()) return true;
  const uint32_t flags = platform::kDddRemoveDefinition | platform::kDddRawTargetPath;
  // A letter assigned here was defined for one of the two targets: try both,
  // so that a temporary letter never stays behind.
  bool removed = !r.volumeDevice.empty() && Disks().DefineDosDevice(flags, r.letter, r.volumeDevice);
  if (!removed)
    removed = Disks().DefineDosDevice(flags, r.letter, HarddiskPartitionPath(r.diskNumber, r.volumeNumber));
  if (!removed) removed = Disks().DeleteVolumeMountPoint(path::IncludeTrailingDelimiter(r.letter));
  if (!removed) return false;
  Disks().AnnounceDriveRemoved(path::IncludeTrailingDelimiter(r.letter));
  r.letter.clear();
  r.temporaryLetter = false;
  return true;
}

bool TPartitionManager::MountPartition(TPartitionInfo& r, bool mount, std::string& out) {
  if (mount) {
    // A letter given to the partition since the scan is used before a new one is assigned.
    // Standing letters are not counted in `mounts`; for a temporary one each mount needs its own
    // unmount.
    if (r.letter.empty()) r.letter = FindPartitionLetter(r.diskNumber, r.startOffset, r.length);
    if (r.letter.empty() && AssignLetter(r)) r.temporaryLetter = true;
    if (r.temporaryLetter && !r.letter.empty()) {
      std::lock_guard<std::mutex> guard(lock_);
      ++r.mounts;
    }
    out = r.letter;
    return !out.empty();
  }
  if (r.temporaryLetter) ReleaseHeld(r);
  // After the last release the letter is gone and the partition is named by numbers: disk 0 with
  // volume 2 gives "1:2". While others still use the letter, it is returned instead.
  out = !r.letter.empty() ? r.letter
                          : std::to_string(r.diskNumber + 1) + ":" + std::to_string(r.volumeNumber);
  return !out.empty();
}

}  // namespace vbx::disk
