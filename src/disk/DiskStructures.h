// The system's disk structures as raw bytes: the answers of the storage,
// geometry, layout, partition and extent queries, read and written field by
// field in little-endian order (the same on 32- and 64-bit Windows).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vbx::disk {

// Partition styles (PARTITION_STYLE).
inline constexpr uint32_t kStyleMbr = 0;
inline constexpr uint32_t kStyleGpt = 1;
inline constexpr uint32_t kStyleRaw = 2;

// Storage bus types (STORAGE_BUS_TYPE) and media types the inventory knows.
inline constexpr uint32_t kBusScsi = 1;
inline constexpr uint32_t kBusAtapi = 2;
inline constexpr uint32_t kBusAta = 3;
inline constexpr uint32_t kBusUsb = 7;
inline constexpr uint32_t kBusSata = 11;
inline constexpr uint32_t kBusNvme = 17;
inline constexpr uint32_t kMediaRemovable = 11;
inline constexpr uint32_t kMediaFixed = 12;

// Sizes of the structures.
inline constexpr size_t kEntrySize = 144;          // PARTITION_INFORMATION_EX
inline constexpr size_t kLayoutHeaderSize = 48;    // DRIVE_LAYOUT_INFORMATION_EX up to its entries
inline constexpr size_t kOldEntrySize = 32;        // PARTITION_INFORMATION
inline constexpr size_t kGeometrySize = 40;        // DISK_GEOMETRY_EX with its first data byte
inline constexpr size_t kPropertyQuerySize = 12;   // STORAGE_PROPERTY_QUERY
inline constexpr size_t kDescriptorBuffer = 10000; // what the inventory asks the descriptor into

// A GUID in its stored form (Data1-3 little-endian, Data4 as bytes).
struct Guid {
  std::array<uint8_t, 16> bytes{};
  // From "E3C9E316-0B5C-4DB8-817D-F92DF00215AE" (braces allowed); zero when malformed.
  static Guid FromText(std::string_view text);
  std::string ToText() const;  // upper case, without braces
  bool IsZero() const;
  bool operator==(const Guid&) const = default;
};

namespace gpt_type {
extern const Guid kMicrosoftReserved;
extern const Guid kWindowsRecovery;
extern const Guid kEfiSystem;
extern const Guid kBasicData;
extern const Guid kAppleCoreStorage;
extern const Guid kAppleBoot;
extern const Guid kAppleApfs;
extern const Guid kVendorBoot1;
extern const Guid kVendorBoot2;
extern const Guid kDynamicMetadata;
extern const Guid kDynamicData;
}  // namespace gpt_type

// One PARTITION_INFORMATION_EX, kept as the system gave it.
struct PartitionEntry {
  std::array<uint8_t, kEntrySize> raw{};

  uint32_t Style() const;
  uint64_t Start() const;
  uint64_t Length() const;
  uint32_t Number() const;
  uint8_t MbrType() const;      // MBR entries only
  bool BootIndicator() const;   // MBR entries only
  uint32_t HiddenSectors() const;
  Guid GptType() const;         // GPT entries only
  Guid GptId() const;
  uint64_t GptAttributes() const;
  std::u16string GptName() const;
  // The first byte of the type field: the MBR type, or the first stored byte
  // of the GPT type GUID.
  uint8_t TypeByte() const { return raw[32]; }

  void SetStart(uint64_t start);
  void SetLength(uint64_t length);
  void SetNumber(uint32_t number);

  static PartitionEntry Mbr(uint64_t start, uint64_t length, uint32_t number, uint8_t type,
                            bool boot, uint32_t hiddenSectors);
  static PartitionEntry Gpt(uint64_t start, uint64_t length, uint32_t number, const Guid& type,
                            const Guid& id, uint64_t attributes, const std::u16string& name);
  // From a 144-byte answer; nullopt when shorter.
  static std::optional<PartitionEntry> FromBytes(std::string_view bytes);
  // From an older PARTITION_INFORMATION (32 bytes) with the given style.
  static std::optional<PartitionEntry> FromOldBytes(std::string_view bytes, uint32_t style);
  std::string Bytes() const { return std::string(raw.begin(), raw.end()); }
};

// DRIVE_LAYOUT_INFORMATION_EX.
struct DriveLayout {
  uint32_t style = kStyleRaw;
  uint32_t mbrSignature = 0;
  Guid diskId;
  uint64_t usableStart = 0;
  uint64_t usableLength = 0;
  uint32_t maxPartitions = 0;
  std::vector<PartitionEntry> entries;

  // Nullopt when the bytes are shorter than their own entry count says.
  static std::optional<DriveLayout> Decode(std::string_view bytes);
  std::string Encode() const;
};

// DISK_GEOMETRY_EX.
struct DiskGeometry {
  uint64_t cylinders = 0;
  uint32_t mediaType = 0;
  uint32_t tracksPerCylinder = 0;
  uint32_t sectorsPerTrack = 0;
  uint32_t bytesPerSector = 0;
  uint64_t diskSize = 0;

  static std::optional<DiskGeometry> Decode(std::string_view bytes);
  std::string Encode() const;  // kGeometrySize bytes
  // A plausible geometry for a disk of that size (255 heads, 63 sectors).
  static DiskGeometry ForSize(uint64_t size, uint32_t mediaType, uint32_t bytesPerSector = 512);
};

// STORAGE_DEVICE_DESCRIPTOR with its texts read the way the inventory reads them.
struct DeviceDescriptor {
  std::string vendor, product, revision, serial;
  uint32_t busType = 0;
  bool removableMedia = false;

  static std::optional<DeviceDescriptor> Decode(std::string_view bytes);
  std::string Encode() const;
};

// The device text at an offset: its printable characters up to the end mark;
// when the whole text is pairs of hexadecimal digits (either case) that decode
// to printable characters, not all blank, the decoded text; trimmed of blanks.
std::string ReadDeviceText(std::string_view bytes, uint32_t offset);

// VOLUME_DISK_EXTENTS.
struct DiskExtent {
  uint32_t diskNumber = 0;
  uint64_t start = 0;
  uint64_t length = 0;
  bool operator==(const DiskExtent&) const = default;
};
std::optional<std::vector<DiskExtent>> DecodeExtents(std::string_view bytes);
std::string EncodeExtents(const std::vector<DiskExtent>& extents);

// Little-endian field access on byte texts.
uint16_t Le16(std::string_view b, size_t at);
uint32_t Le32(std::string_view b, size_t at);
uint64_t Le64(std::string_view b, size_t at);
void PutLe16(std::string& b, size_t at, uint16_t v);
void PutLe32(std::string& b, size_t at, uint32_t v);
void PutLe64(std::string& b, size_t at, uint64_t v);

}  // namespace vbx::disk
