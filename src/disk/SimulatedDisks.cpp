/*
 * Lets image files named in a manifest appear as disks, volumes and drive letters beside the real
 * ones. LaySimulatedDisks replaces the platform's disk layer with a wrapper that answers for the
 * manifest's disks and passes other requests to the real layer. A request is resolved by reading
 * the manifest, then the image's partition table, then matching a number or folder; the table is
 * read afresh each time, while the parsed manifest is cached under a lock. The shell is wrapped
 * too, so that restarts are counted in the manifest.
 */
#include "disk/SimulatedDisks.h"
#include "disk/SimulationLayer.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/Path.h"
#include "core/TextHelpers.h"
#include "disk/DiskPaths.h"
#include "disk/PartitionTable.h"
#include "platform/Platform.h"

namespace vbx::disk {

using platform::Files;

namespace {

constexpr uint32_t kErrorDiskCorrupt = 1393;

// The whole rest of the text must be digits, and at least one: "Disk12" gives 12, while "Disk" and
// "Disk1a" give nothing. Testing n before it is multiplied keeps it at 1000009 or below, so it
// cannot overflow.
std::optional<int> NumberAfter(const std::string& text, const std::string& prefix) {
  if (text.size() <= prefix.size() || !path::SameText(text.substr(0, prefix.size()), prefix)) return std::nullopt;
  int n = 0;
  for (size_t i = prefix.size(); i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9' || n > 100000) return std::nullopt;
    n = n * 10 + (text[i] - '0');
  }
  return n;
}

// True for "X:" with or without its trailing delimiter. Callers use it to recognise a partition
// shown through an existing drive, whose letter must be neither doubled nor removed.
bool IsDriveRoot(const std::string& folder) {
  const std::string f = path::ExcludeTrailingDelimiter(folder);
  return f.size() == 2 && f[1] == ':';
}

// Reads bytes of the span [start, start + length) of an image, as a device
// reads: fewer at the span's end, none past it.
std::optional<std::string> ReadSpan(const std::string& image, uint64_t start, uint64_t length, uint64_t offset,
                                    size_t count, uint32_t& error) {
  // In a span of 1000 bytes, reading 512 at offset 900 gives 100 bytes, and reading at 1000 gives
  // an empty text with no error. Testing the offset first keeps the subtraction from wrapping.
  const uint64_t n = offset >= length ? 0 : std::min<uint64_t>(count, length - offset);
  std::string bytes;
  if (n > 0 && !ReadImage(image, start + offset, static_cast<size_t>(n), bytes)) {
    error = platform::kErrorNotReady;
    return std::nullopt;
  }
  error = 0;
  return bytes;
}

// Answers for a whole disk from its manifest record and its image. The image is opened anew for
// each question, so a changed table or size shows on a handle that is already open.
class SimulatedDiskDevice : public platform::IDevice {
 public:
  explicit SimulatedDiskDevice(SimulatedDisk disk) : disk_(std::move(disk)) {}

  std::optional<std::string> DeviceDescriptor(size_t capacity, uint32_t& error) override {
    disk::DeviceDescriptor d;
    d.vendor = disk_.vendor;
    d.product = disk_.product;
    d.revision = "1.00";
    d.serial = disk_.serial;
    d.busType = disk_.busType;
    d.removableMedia = disk_.removable;
    std::string bytes = d.Encode();
    // A descriptor that does not fit is cut to the capacity and still succeeds, whereas geometry
    // and layout below fail with an insufficient-buffer error.
    if (bytes.size() > capacity) bytes.resize(capacity);
    error = 0;
    return bytes;
  }

  std::optional<std::string> Geometry(size_t capacity, uint32_t& error) override {
    auto size = ImageSize(disk_.image);
    if (!size) return Fail(error, platform::kErrorNotReady);
    std::string bytes = DiskGeometry::ForSize(*size, disk_.removable ? kMediaRemovable : kMediaFixed).Encode();
    if (bytes.size() > capacity) return Fail(error, platform::kErrorInsufficientBuffer);
    error = 0;
    return bytes;
  }

  std::optional<std::string> DriveLayout(size_t capacity, uint32_t& error) override {
    auto size = ImageSize(disk_.image);
    if (!size) return Fail(error, platform::kErrorNotReady);
    const std::string image = disk_.image;
    TableReading reading = ReadPartitionTable(
        [&](uint64_t offset, size_t count, std::string& out) { return ReadImage(image, offset, count, out); }, *size);
    // A refused table becomes an error, so it stays distinct from a disk without a table, which
    // succeeds with an empty raw layout.
    if (reading.verdict == TableVerdict::Corrupt) return Fail(error, kErrorDiskCorrupt);
    std::string bytes = reading.layout.Encode();
    if (bytes.size() > capacity) return Fail(error, platform::kErrorInsufficientBuffer);
    error = 0;
    return bytes;
  }

  // Questions about a single partition or volume get an invalid-function error on a whole disk;
  // SimulatedVolumeDevice answers two of them.
  std::optional<std::string> PartitionInfoEx(uint32_t& error) override {
    return Fail(error, platform::kErrorInvalidFunction);
  }
  std::optional<std::string> PartitionInfo(uint32_t& error) override {
    return Fail(error, platform::kErrorInvalidFunction);
  }
  std::optional<std::string> VolumeExtents(uint32_t& error) override {
    return Fail(error, platform::kErrorInvalidFunction);
  }
  std::optional<std::string> ReadBytes(uint64_t offset, size_t count, uint32_t& error) override {
    auto size = ImageSize(disk_.image);
    if (!size) return Fail(error, platform::kErrorNotReady);
    return ReadSpan(disk_.image, 0, *size, offset, count, error);
  }

 private:
  static std::optional<std::string> Fail(uint32_t& error, uint32_t code) {
    error = code;
    return std::nullopt;
  }
  SimulatedDisk disk_;
};

// Answers for one partition. The partition record is copied when the device is opened, so a handle
// keeps its start and length even if the table is rewritten later, though the bytes still come
// from the current image.
class SimulatedVolumeDevice : public platform::IDevice {
 public:
  SimulatedVolumeDevice(SimulatedPartition p, std::string image) : p_(std::move(p)), image_(std::move(image)) {}

  std::optional<std::string> DeviceDescriptor(size_t, uint32_t& error) override { return Invalid(error); }
  std::optional<std::string> Geometry(size_t, uint32_t& error) override { return Invalid(error); }
  std::optional<std::string> DriveLayout(size_t, uint32_t& error) override { return Invalid(error); }
  std::optional<std::string> PartitionInfoEx(uint32_t& error) override {
    error = 0;
    return p_.entry.Bytes();
  }
  std::optional<std::string> PartitionInfo(uint32_t& error) override { return Invalid(error); }
  // A simulated volume lies in one piece, so there is one extent: its disk number, start and
  // length.
  std::optional<std::string> VolumeExtents(uint32_t& error) override {
    error = 0;
    return EncodeExtents({{static_cast<uint32_t>(p_.disk), p_.entry.Start(), p_.entry.Length()}});
  }
  // Offsets count from the partition's start, and reads stop at its end even though the image goes
  // on.
  std::optional<std::string> ReadBytes(uint64_t offset, size_t count, uint32_t& error) override {
    return ReadSpan(image_, p_.entry.Start(), p_.entry.Length(), offset, count, error);
  }

 private:
  static std::optional<std::string> Invalid(uint32_t& error) {
    error = platform::kErrorInvalidFunction;
    return std::nullopt;
  }
  SimulatedPartition p_;
  std::string image_;
};

}  // namespace

// ---------------------------------------------------------------- the manifest

uint32_t BusTypeFromName(const std::string& name) {
  struct Bus {
    const char* name;
    uint32_t type;
  } buses[] = {{"SCSI", kBusScsi}, {"ATAPI", kBusAtapi}, {"ATA", kBusAta},
               {"USB", kBusUsb},   {"SATA", kBusSata},   {"NVMe", kBusNvme}};
  for (const auto& b : buses)
    if (path::SameText(name, b.name)) return b.type;
  // A name outside the table, an empty one included, gives 0, so a section without a Bus key still
  // loads.
  return 0;
}

std::string BusTypeName(uint32_t busType) {
  switch (busType) {
    case kBusScsi: return "SCSI";
    case kBusAtapi: return "ATAPI";
    case kBusAta: return "ATA";
    case kBusUsb: return "USB";
    case kBusSata: return "SATA";
    case kBusNvme: return "NVMe";
    default: return "Unknown";
  }
}

// Builds one record per usable "DiskN" section. Sections with other names, with a number above 15
// or without an image are skipped; two sections for one disk make the whole result empty.
std::vector<SimulatedDisk> ReadManifest(const std::string& file, std::string* error) {
  std::vector<SimulatedDisk> disks;
  if (error) error->clear();
  auto& fs = Files();
  // Remembers which section claimed each number. Comparing names would not do, since "Disk1" and
  // "Disk01" are different sections for the same disk.
  std::map<int, std::string> sectionOf;
  for (const std::string& section : fs.IniSections(file)) {
    auto number = NumberAfter(section, "Disk");
    if (!number || *number > 15) continue;
    // One disk, one section: which of two would count is anyone's guess.
    if (auto [it, fresh] = sectionOf.emplace(*number, section); !fresh) {
      if (error)
        *error = "sections [" + it->second + "] and [" + section + "] both name disk " +
                 std::to_string(*number);
      // Disks already read are dropped as well, so the caller never works with half a manifest.
      return {};
    }
    auto value = [&](const char* key) { return Trim(fs.IniRead(file, section, key).value_or("")); };
    SimulatedDisk d;
    d.number = *number;
    d.image = value("Image");
    // The number was claimed above, so a section without an image still clashes with another one
    // for the same disk.
    if (d.image.empty()) continue;
    d.vendor = value("Vendor");
    d.product = value("Product");
    d.serial = value("Serial");
    d.busType = BusTypeFromName(value("Bus"));
    d.removable = value("Removable") == "1";
    // Keys are read as Folder1, Folder2 and so on until the first missing one, so a gap hides
    // those after it. A value without a comma is passed over and does not end the list.
    for (int k = 1;; ++k) {
      auto folder = fs.IniRead(file, section, "Folder" + std::to_string(k));
      if (!folder) break;
      const size_t comma = folder->find(',');
      if (comma == std::string::npos) continue;
      // The text before the comma is the partition's start in bytes, in decimal: "1048576,
      // D:\Data" maps the partition at 1 MiB to D:\Data. A later line with the same start replaces
      // the earlier one.
      d.folders[std::strtoull(folder->substr(0, comma).c_str(), nullptr, 10)] = Trim(folder->substr(comma + 1));
    }
    disks.push_back(d);
  }
  return disks;
}

// Packs disk and volume number into one device number from 101 to 255, with 0 for pairs that have
// none. Disk 2, volume 3 gives 123; disk 15 reaches 255 at volume 5, so its volume 6 gives 0.
int SimulatedVolumeIndex(int disk, int volumeNumber) {
  if (disk < 0 || disk > 15 || volumeNumber < 1 || volumeNumber > 9) return 0;
  const int index = 100 + 10 * disk + volumeNumber;
  return index <= 255 ? index : 0;
}

// The reverse of SimulatedVolumeIndex: 123 gives disk 2, volume 3. Multiples of 10 would mean
// volume 0, which does not exist, and are refused without touching the out values.
bool SimulatedVolumeOfIndex(int index, int& disk, int& volumeNumber) {
  if (index < 101 || index > 255 || index % 10 == 0) return false;
  disk = (index - 100) / 10;
  volumeNumber = (index - 100) % 10;
  return true;
}

// Missing keys give an empty store and zero counters, so a manifest without this section reads as
// a machine that was never restarted.
SimulatedMachineSection ReadMachineSection(const std::string& manifest) {
  SimulatedMachineSection machine;
  auto& fs = Files();
  machine.systemStore = Trim(fs.IniRead(manifest, kMachineSection, "SystemStore").value_or(""));
  machine.restarts = std::atoi(fs.IniRead(manifest, kMachineSection, "Restarts").value_or("0").c_str());
  machine.shellRestarts =
      std::atoi(fs.IniRead(manifest, kMachineSection, "ShellRestarts").value_or("0").c_str());
  for (int k = 1;; ++k) {
    const auto file = fs.IniRead(manifest, kMachineSection, "Created" + std::to_string(k));
    if (!file) break;
    // A blank value is skipped but does not end the list; only a missing key does.
    if (!Trim(*file).empty()) machine.created.push_back(Trim(*file));
  }
  return machine;
}

// Folders are tied to the start offset and not to a volume number, so they stay with their
// partition when others are added or removed. Without a manifest entry, "a.img" and start 1048576
// give "a.img.parts\1048576".
std::string PartitionFolder(const SimulatedDisk& disk, uint64_t start) {
  auto it = disk.folders.find(start);
  if (it != disk.folders.end()) return it->second;
  return disk.image + ".parts\\" + std::to_string(start);
}

// Succeeds only with the full count. After a failure the out text may be partly filled and must
// not be used.
bool ReadImage(const std::string& image, uint64_t offset, size_t count, std::string& out) {
  auto file = Files().Open(image, platform::OpenMode::ReadShared);
  if (!file || !file->Seek(offset)) return false;
  out.assign(count, '\0');
  size_t got = 0;
  while (got < count) {
    // One read may return fewer bytes than asked, so the loop goes on until the count is reached;
    // zero or a negative result means the end or an error.
    int64_t n = file->Read(out.data() + got, count - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

std::optional<uint64_t> ImageSize(const std::string& image) {
  auto file = Files().Open(image, platform::OpenMode::ReadShared);
  if (!file) return std::nullopt;
  return file->Size();
}

// Writes only inside the existing image and never makes it longer. The offset is compared first so
// that the subtraction from the size cannot wrap.
bool WriteImage(const std::string& image, uint64_t offset, const std::string& bytes) {
  auto file = Files().Open(image, platform::OpenMode::ReadWriteExisting);
  if (!file) return false;
  const auto size = file->Size();
  if (!size || offset > *size || bytes.size() > *size - offset) return false;
  return file->Seek(offset) && file->Write(bytes.data(), bytes.size());
}

// Checks everything before the first byte is written: the pieces must fit, and the table they
// would produce must be readable. Each false sets the reason, and success clears it.
bool WriteImageTable(const std::string& image, const std::vector<ImageWrite>& writes, std::string& reason) {
  const auto size = ImageSize(image);
  if (!size) {
    reason = "the image cannot be read";
    return false;
  }
  for (const auto& w : writes) {
    if (w.offset > *size || w.bytes.size() > *size - w.offset) {
      reason = "the table reaches past the end of the disk";
      return false;
    }
  }
  // The image as it would read afterwards: its bytes with the pieces laid over.
  const SectorReader after = [&](uint64_t offset, size_t count, std::string& out) {
    // Starts from the current bytes, because the pieces need not cover all that the check reads,
    // for example old boot records of an extended chain. Where pieces overlap, the later one wins,
    // as it would when they are written in order.
    if (!ReadImage(image, offset, count, out)) return false;
    for (const auto& w : writes) {
      const uint64_t end = w.offset + w.bytes.size();
      if (end <= offset || w.offset >= offset + count) continue;
      // Only the shared part is copied. For a piece at 1024 and a read of 512 bytes at 1536, that
      // part is 1536 to 2048: it goes to the start of the result and comes from byte 512 of the
      // piece.
      const uint64_t from = std::max(w.offset, offset), to = std::min(end, offset + count);
      out.replace(from - offset, to - from, w.bytes, from - w.offset, to - from);
    }
    return true;
  };
  const TableReading reading = ReadPartitionTable(after, *size);
  if (reading.verdict == TableVerdict::Corrupt) {
    reason = reading.reason;
    return false;
  }
  // The pieces go out in the order given. If one fails, those before it are already in the image.
  for (const auto& w : writes) {
    if (!WriteImage(image, w.offset, w.bytes)) {
      reason = "write failed";
      return false;
    }
  }
  reason.clear();
  return true;
}

// Nothing is returned for an unreadable image or a refused table, while a disk without a table
// gives an empty list. Volume numbers come from the same PrepareEntries and NumberRecords rules
// that PartitionManager.h declares, so they are not counted a second way here.
std::optional<std::vector<SimulatedPartition>> ReadSimulatedPartitions(const SimulatedDisk& disk) {
  auto size = ImageSize(disk.image);
  if (!size) return std::nullopt;
  TableReading reading = ReadPartitionTable(
      [&](uint64_t offset, size_t count, std::string& out) { return ReadImage(disk.image, offset, count, out); },
      *size);
  if (reading.verdict == TableVerdict::Corrupt) return std::nullopt;
  TArrPartitionInfo records;
  for (const auto& entry : PrepareEntries(reading.layout.entries)) {
    auto r = std::make_shared<TPartitionInfo>();
    r->raw = entry;
    records.push_back(r);
  }
  NumberRecords(records);
  std::vector<SimulatedPartition> parts;
  for (const auto& r : records)
    parts.push_back({disk.number, r->raw, r->volumeNumber, r->canCarryVolume, PartitionFolder(disk, r->raw.Start())});
  return parts;
}

// ---------------------------------------------------------------- the overlay

std::vector<SimulatedDisk> SimulatedDisks::Manifest() {
  // The variable is looked up on every call. While it is unset or blank there are no simulated
  // disks, and requests go to the real layer.
  auto file = platform::Env().Variable(kSimulationVariable);
  if (!file || Trim(*file).empty()) return {};
  const std::string name = Trim(*file);
  // The volume search asks for every device number: the manifest is parsed
  // again only when its name or its bytes changed.
  std::string bytes;
  if (auto in = Files().Open(name, platform::OpenMode::ReadShared)) {
    char buffer[4096];
    for (int64_t n; (n = in->Read(buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<size_t>(n));
  }
  // The file is read before the lock is taken, so the lock covers only the comparison and the
  // parsing. Callers get a copy and can go through it without holding the lock.
  std::lock_guard<std::mutex> guard(manifestLock_);
  if (!manifestParsed_ || name != manifestName_ || bytes != manifestBytes_) {
    manifest_ = ReadManifest(name);
    manifestName_ = name;
    manifestBytes_ = bytes;
    manifestParsed_ = true;
  }
  return manifest_;
}

// Nothing stores which letter belongs to which partition: a letter matches when its root and the
// partition's folder are the same folder to the real layer. The first match in manifest order
// wins, and the out disk is set only then.
std::optional<SimulatedPartition> SimulatedDisks::PartitionOfLetter(const std::string& letter, SimulatedDisk* disk) {
  const std::string root = path::IncludeTrailingDelimiter(letter.substr(0, 2));
  for (const SimulatedDisk& d : Manifest()) {
    auto parts = ReadSimulatedPartitions(d);
    // A disk that cannot be read is passed over, so it does not hide the letters of the others.
    if (!parts) continue;
    for (const auto& p : *parts) {
      if (!p.canCarryVolume || !real_.SameFolder(root, p.folder)) continue;
      if (disk) *disk = d;
      return p;
    }
  }
  return std::nullopt;
}

// Splits the device number into disk and volume and looks for that pair. Disk numbers are unique
// in a manifest, so the search ends at the first disk with the number, whether or not it has the
// volume.
std::optional<SimulatedPartition> SimulatedDisks::PartitionOfVolume(int index, SimulatedDisk* disk) {
  int number = 0, volume = 0;
  if (!SimulatedVolumeOfIndex(index, number, volume)) return std::nullopt;
  for (const SimulatedDisk& d : Manifest()) {
    if (d.number != number) continue;
    auto parts = ReadSimulatedPartitions(d);
    if (!parts) return std::nullopt;
    for (const auto& p : *parts) {
      if (!p.canCarryVolume || p.volumeNumber != volume) continue;
      if (disk) *disk = d;
      return p;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Recognises three forms of path: a physical drive, a numbered volume and a drive letter. What
// matches no simulated disk or partition falls through to the real layer at the end.
std::unique_ptr<platform::IDevice> SimulatedDisks::Open(const std::string& devicePath, platform::DeviceAccess access,
                                                        uint32_t& error) {
  if (auto n = NumberAfter(devicePath, "\\\\.\\PhysicalDrive")) {
    for (const SimulatedDisk& d : Manifest()) {
      if (d.number != *n) continue;
      // A disk that is listed but has no readable image is reported as not found; the real drive
      // with the same number is not opened in its place.
      if (!ImageSize(d.image)) {
        error = platform::kErrorFileNotFound;
        return nullptr;
      }
      error = 0;
      return std::make_unique<SimulatedDiskDevice>(d);
    }
  } else if (auto index = NumberAfter(devicePath, "\\\\.\\HarddiskVolume")) {
    SimulatedDisk disk;
    if (auto p = PartitionOfVolume(*index, &disk)) {
      error = 0;
      return std::make_unique<SimulatedVolumeDevice>(*p, disk.image);
    }
  } else if (devicePath.size() == 6 && devicePath.compare(0, 4, "\\\\.\\") == 0 && devicePath[5] == ':') {
    SimulatedDisk disk;
    // The path is "\\.\" followed by the letter and colon, so the letter text starts at index 4.
    if (auto p = PartitionOfLetter(devicePath.substr(4, 2), &disk)) {
      error = 0;
      return std::make_unique<SimulatedVolumeDevice>(*p, disk.image);
    }
  }
  return real_.Open(devicePath, access, error);
}

// File system and serial come from the partition's boot sector in the image, the label from a file
// in its folder. A letter that belongs to no simulated partition is answered by the real layer.
std::optional<platform::VolumeInformation> SimulatedDisks::VolumeInfo(const std::string& root) {
  SimulatedDisk disk;
  auto p = root.size() >= 2 ? PartitionOfLetter(root.substr(0, 2), &disk) : std::nullopt;
  if (!p) return real_.VolumeInfo(root);
  std::string sector;
  if (!ReadImage(disk.image, p->entry.Start(), 512, sector)) return std::nullopt;
  auto info = ReadBootSector(sector);
  if (!info) return std::nullopt;  // an unformatted volume
  // The label is kept where wine keeps the label of a folder drive.
  if (auto file = Files().Open(path::Join(p->folder, ".windows-label"), platform::OpenMode::ReadShared)) {
    char buffer[64] = {};
    int64_t n = file->Read(buffer, sizeof buffer - 1);
    if (n > 0) {
      std::string text(buffer, static_cast<size_t>(n));
      // Only the first line counts, without surrounding blanks. At most 63 bytes are read, and
      // without the file the label keeps its default.
      info->label = Trim(text.substr(0, text.find_first_of("\r\n")));
    }
  }
  return info;
}

// Removal is handled first, by letter alone. A definition is then tried as
// "\Device\HarddiskVolumeN" and as "\Device\HarddiskN\PartitionM", and goes to the real layer if
// neither names something simulated.
bool SimulatedDisks::DefineDosDevice(uint32_t flags, const std::string& letter, const std::string& target) {
  if (flags & platform::kDddRemoveDefinition) {
    auto p = PartitionOfLetter(letter);
    if (!p) return real_.DefineDosDevice(flags, letter, target);
    // A partition shown through an existing drive (the system drive) keeps it.
    return !IsDriveRoot(p->folder) && real_.UnmapFolderLetter(letter);
  }
  if (auto index = NumberAfter(target, "\\Device\\HarddiskVolume")) {
    if (auto p = PartitionOfVolume(*index)) {
      // A partition shown through an existing drive gets no second letter.
      if (IsDriveRoot(p->folder)) return false;
      // The folder is what the letter will show, so it is created before it is mapped.
      MakeFolders(p->folder);
      return real_.MapFolderLetter(letter, p->folder);
    }
  }
  const std::string prefix = "\\Device\\Harddisk";
  // The position is found in a lowered copy but used on the original text.
  // "\Device\Harddisk2\Partition3" is split before "\Partition", giving disk 2 and volume 3.
  const size_t split = path::LowerAscii(target).find("\\partition");
  if (target.size() > prefix.size() && path::SameText(target.substr(0, prefix.size()), prefix) &&
      split != std::string::npos) {
    auto diskNumber = NumberAfter(target.substr(0, split), prefix);
    auto volumeNumber = NumberAfter(target.substr(split), "\\Partition");
    for (const SimulatedDisk& d : Manifest()) {
      if (!diskNumber || !volumeNumber || d.number != *diskNumber) continue;
      auto parts = ReadSimulatedPartitions(d);
      if (!parts) return false;
      for (const auto& p : *parts) {
        if (!p.canCarryVolume || p.volumeNumber != *volumeNumber || IsDriveRoot(p.folder)) continue;
        MakeFolders(p.folder);
        return real_.MapFolderLetter(letter, p.folder);
      }
      // The disk is simulated but has no such volume, or the volume already has a drive. The
      // request ends here and does not reach a real disk with the same number.
      return false;
    }
  }
  return real_.DefineDosDevice(flags, letter, target);
}

// Follows the same rule as removing a definition: a partition shown through an existing drive
// keeps its letter. The mount point may end in a delimiter, which is cut off before the letter is
// unmapped.
bool SimulatedDisks::DeleteVolumeMountPoint(const std::string& mountPoint) {
  auto p = PartitionOfLetter(mountPoint);
  if (!p) return real_.DeleteVolumeMountPoint(mountPoint);
  return !IsDriveRoot(p->folder) && real_.UnmapFolderLetter(mountPoint.substr(0, 2));
}

namespace {

// The shell of a simulated machine: a restart is counted in the manifest;
// everything else is the real shell's.
class SimulatedShell : public platform::IShell {
 public:
  // Keeps a reference only, so the real shell must outlive this object.
  explicit SimulatedShell(platform::IShell& real) : real_(real) {}
  intptr_t Execute(const std::string& verb, const std::string& file, const std::string& params,
                   const std::string& dir, int show) override {
    return real_.Execute(verb, file, params, dir, show);
  }
  bool CopyTree(const std::string& source, const std::string& destination) override {
    return real_.CopyTree(source, destination);
  }
  bool DeleteTree(const std::string& folder) override { return real_.DeleteTree(folder); }
  bool CreateLink(const platform::ShortcutSpec& link) override { return real_.CreateLink(link); }
  std::string LinkTarget(const std::string& linkPath) override { return real_.LinkTarget(linkPath); }
  std::optional<std::string> AdjustPrivilege(const std::string& name, bool enable) override {
    return real_.AdjustPrivilege(name, enable);
  }
  std::vector<platform::TopWindow> TopLevelWindows() override { return real_.TopLevelWindows(); }
  std::optional<std::string> WindowTitle(uintptr_t window) override { return real_.WindowTitle(window); }
  bool SetWindowTitle(uintptr_t window, const std::string& title) override {
    return real_.SetWindowTitle(window, title);
  }
  void BringToFront(uintptr_t window) override { real_.BringToFront(window); }
  void QuitApplication() override { real_.QuitApplication(); }
  uintptr_t FindWindowOfClass(const std::string& className) override { return real_.FindWindowOfClass(className); }
  void RestoreWindow(uintptr_t window) override { real_.RestoreWindow(window); }
  void ShowMessage(const std::string& text, const std::string& caption, platform::MessageIcon icon) override {
    real_.ShowMessage(text, caption, icon);
  }
  bool Confirm(const std::string& text, const std::string& caption) override { return real_.Confirm(text, caption); }
  // The variable is checked at the time of the call, so once it is unset the restart is real
  // again. Otherwise the counter is read, raised by one and written back, and the result tells
  // whether the write succeeded; a missing counter becomes 1.
  bool RestartComputer() override {
    auto manifest = platform::Env().Variable(kSimulationVariable);
    if (!manifest || Trim(*manifest).empty()) return real_.RestartComputer();
    const std::string file = Trim(*manifest);
    const int restarts = ReadMachineSection(file).restarts + 1;
    return Files().IniWrite(file, kMachineSection, "Restarts", std::to_string(restarts));
  }
  // The simulated computer's desktop is the host's: the restart is counted.
  int RestartDesktopShell() override {
    auto manifest = platform::Env().Variable(kSimulationVariable);
    if (!manifest || Trim(*manifest).empty()) return real_.RestartDesktopShell();
    const std::string file = Trim(*manifest);
    const int restarts = ReadMachineSection(file).shellRestarts + 1;
    // Gives 1 when the counter was written and 0 when it was not.
    return Files().IniWrite(file, kMachineSection, "ShellRestarts", std::to_string(restarts)) ? 1 : 0;
  }

 private:
  platform::IShell& real_;
};

}  // namespace

// May be called repeatedly: the casts recognise wrappers already in place and do not wrap them
// again. The shell is wrapped only when the variable is set, the disk layer in any case, since it
// looks at the variable on each request.
void LaySimulatedDisks() {
  platform::Platform& os = platform::Os();
  // A restart of a simulated computer must not restart the host.
  if (os.shell && !dynamic_cast<SimulatedShell*>(os.shell) && platform::Env().Variable(kSimulationVariable)) {
    // The platform holds plain pointers, so the static map owns the wrappers and keeps them alive.
    // Keying by the real shell reuses its wrapper if that shell is put back later.
    static std::map<platform::IShell*, std::unique_ptr<SimulatedShell>> shells;
    auto& shell = shells[os.shell];
    if (!shell) shell = std::make_unique<SimulatedShell>(*os.shell);
    os.shell = shell.get();
  }
  if (!os.disks || dynamic_cast<SimulatedDisks*>(os.disks)) return;
  // One layer per real implementation, kept for the life of the process.
  static std::map<platform::IDisks*, std::unique_ptr<SimulatedDisks>> layers;
  auto& layer = layers[os.disks];
  if (!layer) layer = std::make_unique<SimulatedDisks>(*os.disks);
  os.disks = layer.get();
}

}  // namespace vbx::disk
