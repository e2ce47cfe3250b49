/*
 * Answers disk, volume and drive-letter requests from maps that a test fills. Opening a path hands
 * out a device that replies with stored bytes, while defining or removing a letter updates the
 * device map, the volume information and, if attached, the fake drives together. Device paths and
 * targets are keyed in lower case, letters and roots in upper case, so lookups ignore ASCII case.
 * Successful letter changes are also logged in order.
 */
#include "fakes/FakeDisks.h"

#include "core/Path.h"
#include "disk/DiskStructures.h"

namespace vbx::fakes {
namespace {

std::string Lower(const std::string& s) { return path::LowerAscii(s); }

// Holds a copy of the device taken at open, so later changes to the map do not reach a device that
// is already open.
class FakeDevice : public platform::IDevice {
 public:
  explicit FakeDevice(const FakeDisks::Device& d) : d_(d) {}

  std::optional<std::string> DeviceDescriptor(size_t capacity, uint32_t& error) override {
    auto a = Answer(d_.descriptor, error);
    // A descriptor too long for the buffer is cut and still succeeds, whereas geometry and layout
    // fail with an insufficient-buffer error.
    if (a && a->size() > capacity) a->resize(capacity);
    return a;
  }
  std::optional<std::string> Geometry(size_t capacity, uint32_t& error) override {
    auto a = Answer(d_.geometry, error);
    if (a && a->size() > capacity) {
      error = platform::kErrorInsufficientBuffer;
      return std::nullopt;
    }
    return a;
  }
  std::optional<std::string> DriveLayout(size_t capacity, uint32_t& error) override {
    auto a = Answer(d_.layout, error);
    if (a && a->size() > capacity) {
      error = platform::kErrorInsufficientBuffer;
      return std::nullopt;
    }
    return a;
  }
  std::optional<std::string> PartitionInfoEx(uint32_t& error) override { return Answer(d_.partitionEx, error); }
  std::optional<std::string> PartitionInfo(uint32_t& error) override { return Answer(d_.partition, error); }
  std::optional<std::string> VolumeExtents(uint32_t& error) override { return Answer(d_.extents, error); }
  std::optional<std::string> ReadBytes(uint64_t offset, size_t count, uint32_t& error) override {
    auto a = Answer(d_.content, error);
    // Reading at or past the end succeeds with no bytes, and a read across the end is shortened:
    // with 512 bytes of content, offset 500 and count 100 give 12 bytes. The offset test is needed
    // because substr throws when the offset lies beyond the size.
    if (a) *a = offset < a->size() ? a->substr(offset, count) : std::string();
    return a;
  }

 private:
  std::optional<std::string> Answer(const std::optional<std::string>& a, uint32_t& error) {
    error = a ? 0 : d_.missingError;
    return a;
  }
  FakeDisks::Device d_;
};

class FakeWatch : public platform::IDeviceWatch {};

std::string ExtentsOf(const FakeDisks::Volume& v) {
  return disk::EncodeExtents({{static_cast<uint32_t>(v.disk), v.start, v.length}});
}

}  // namespace

// Creates an empty device when the path is unknown, so merely calling this makes the path
// openable; lookups that must not add anything use find or count instead.
FakeDisks::Device& FakeDisks::At(const std::string& devicePath) { return devices[Lower(devicePath)]; }

void FakeDisks::AddDisk(int number, const std::optional<std::string>& descriptor,
                        const std::optional<std::string>& geometry, const std::optional<std::string>& layout) {
  Device& d = At("\\\\.\\PhysicalDrive" + std::to_string(number));
  d.descriptor = descriptor;
  d.geometry = geometry;
  d.layout = layout;
}

void FakeDisks::AddVolumeDevice(int index, const Volume& volume) {
  At("\\\\.\\HarddiskVolume" + std::to_string(index)).extents = ExtentsOf(volume);
  AddTarget("\\Device\\HarddiskVolume" + std::to_string(index), volume);
}

void FakeDisks::AddTarget(const std::string& target, const Volume& volume) { targets[Lower(target)] = volume; }

void FakeDisks::AddLetter(const std::string& letter, const Volume& volume) { ShowLetter(letter, volume); }

bool FakeDisks::HasLetter(const std::string& letter) const {
  return devices.count(Lower("\\\\.\\" + letter)) > 0;
}

// Makes a letter visible in every place a caller may look. HideLetter must undo the same three
// entries, so a change to one needs the matching change in the other.
void FakeDisks::ShowLetter(const std::string& letter, const Volume& volume) {
  At("\\\\.\\" + letter).extents = ExtentsOf(volume);
  volumeInfo[path::UpperAscii(letter) + "\\"] = volume.info;
  if (drives_) {
    FakeDrives::Drive drive;
    drive.type = volume.type;
    drive.space = volume.space;
    drives_->drives[path::UpperAscii(letter) + "\\"] = drive;
  }
}

void FakeDisks::HideLetter(const std::string& letter) {
  devices.erase(Lower("\\\\.\\" + letter));
  volumeInfo.erase(path::UpperAscii(letter) + "\\");
  if (drives_) drives_->drives.erase(path::UpperAscii(letter) + "\\");
}

std::unique_ptr<platform::IDevice> FakeDisks::Open(const std::string& devicePath,
                                                   platform::DeviceAccess access, uint32_t& error) {
  opened.push_back(devicePath);
  auto it = devices.find(Lower(devicePath));
  if (it == devices.end()) {
    error = platform::kErrorFileNotFound;
    return nullptr;
  }
  // Exclusive access is refused only here, after the path is known to exist; other access modes
  // still open the same device.
  if (access == platform::DeviceAccess::ReadExclusive && it->second.exclusiveFails) {
    error = 32;  // sharing violation
    return nullptr;
  }
  error = 0;
  return std::make_unique<FakeDevice>(it->second);
}

std::string FakeDisks::FirstMountPath(const std::string& volumeName) {
  auto it = mountPaths.find(volumeName);
  return it == mountPaths.end() ? std::string() : it->second;
}

std::optional<platform::VolumeInformation> FakeDisks::VolumeInfo(const std::string& root) {
  auto it = volumeInfo.find(path::UpperAscii(root));
  if (it == volumeInfo.end()) return std::nullopt;
  return it->second;
}

bool FakeDisks::DefineDosDevice(uint32_t flags, const std::string& letter, const std::string& target) {
  const std::string key = path::UpperAscii(letter);
  if (flags & platform::kDddRemoveDefinition) {
    auto it = defined.find(key);
    // Only letters in the defined map can be removed, so one added through AddLetter is refused.
    // An empty target matches whatever the letter points to; otherwise the target must match,
    // ignoring case.
    if (it == defined.end() || (!target.empty() && Lower(it->second) != Lower(target))) return false;
    defined.erase(it);
    HideLetter(key);
    log.push_back("remove " + key);
    return true;
  }
  if (refusedTargets.count(Lower(target)) || defined.count(key)) return false;
  defined[key] = target;
  log.push_back("define " + key + " " + target);
  // A target nobody registered still gets defined and logged, but its letter gains no device or
  // drive, so HasLetter stays false for it.
  auto volume = targets.find(Lower(target));
  if (volume != targets.end()) ShowLetter(key, volume->second);
  return true;
}

bool FakeDisks::DeleteVolumeMountPoint(const std::string& mountPoint) {
  if (!deleteMountPointWorks) return false;
  log.push_back("unmount " + mountPoint);
  // The first two characters are the letter and colon, so "e:\" becomes the key "E:". Unlike a
  // removal through DefineDosDevice, this also takes away letters that were never defined here.
  const std::string key = path::UpperAscii(mountPoint.substr(0, 2));
  defined.erase(key);
  HideLetter(key);
  return true;
}

bool FakeDisks::MapFolderLetter(const std::string& letter, const std::string& folder) {
  const std::string key = path::UpperAscii(letter);
  if (folderLetters.count(key)) return false;
  folderLetters[key] = folder;
  log.push_back("map " + key + " " + folder);
  // A folder letter appears only among the drives, as a fixed drive with default free-space
  // figures; it gets no entry in the device map.
  if (drives_) drives_->drives[key + "\\"] = FakeDrives::Drive{platform::DriveType::Fixed, platform::DiskFreeSpace{}};
  return true;
}

bool FakeDisks::UnmapFolderLetter(const std::string& letter) {
  const std::string key = path::UpperAscii(letter);
  if (!folderLetters.erase(key)) return false;
  log.push_back("unmap " + key);
  if (drives_) drives_->drives.erase(key + "\\");
  return true;
}

bool FakeDisks::SameFolder(const std::string& a, const std::string& b) {
  // A mapped letter's root is its folder.
  auto resolve = [&](const std::string& p) {
    // Only a path that is just a letter is replaced, not a path below it. With "E:" mapped to
    // "C:\Data", both "e:\" and "c:\data" resolve to "c:\data".
    std::string x = Lower(path::ExcludeTrailingDelimiter(p));
    auto it = folderLetters.find(path::UpperAscii(x));
    return it == folderLetters.end() ? x : Lower(path::ExcludeTrailingDelimiter(it->second));
  };
  const std::string ra = resolve(a), rb = resolve(b);
  // A registered pair counts in either order, so a test needs to add it once, in lower case and
  // without a trailing delimiter.
  return ra == rb || sameFolders.count({ra, rb}) || sameFolders.count({rb, ra});
}

std::unique_ptr<platform::IDeviceWatch> FakeDisks::WatchDevices(platform::DeviceEvents events) {
  // The events are kept on the heap for the life of this object, so lastWatch stays valid when the
  // vector grows and even after the returned watch is destroyed. Tests can fire the callbacks
  // through it; it points to the newest registration only.
  watches_.push_back(std::make_unique<platform::DeviceEvents>(std::move(events)));
  lastWatch = watches_.back().get();
  return std::make_unique<FakeWatch>();
}

}  // namespace vbx::fakes
