/*
 * Converts between the byte buffers of the Windows disk control calls and plain structures:
 * partition entries, drive layouts, geometry, device descriptors and volume extents. The Le and
 * PutLe helpers do the little-endian access that the codecs share. A partition entry keeps its raw
 * bytes and decodes a field on request, so bytes without an accessor survive a decode and encode
 * of the layout. The other types are unpacked into fields. Decoders return nullopt for a buffer
 * that is too short, and check a stored count against the buffer size before looping on it.
 */
#include "disk/DiskStructures.h"

#include <algorithm>
#include <cstring>

#include "core/TextHelpers.h"

namespace vbx::disk {

// A field that does not fit wholly in the buffer reads as 0, so a real 0 and a missing field look
// alike; callers that care check the size first. The bytes 34 12 give 0x1234.
uint16_t Le16(std::string_view b, size_t at) {
  if (at + 2 > b.size()) return 0;
  // The casts to uint8_t matter: where char is signed, a byte such as 0x80 would extend its sign
  // over the upper bits.
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) |
                               (static_cast<uint8_t>(b[at + 1]) << 8));
}

uint32_t Le32(std::string_view b, size_t at) {
  if (at + 4 > b.size()) return 0;
  return static_cast<uint32_t>(Le16(b, at)) | (static_cast<uint32_t>(Le16(b, at + 2)) << 16);
}

uint64_t Le64(std::string_view b, size_t at) {
  if (at + 8 > b.size()) return 0;
  return static_cast<uint64_t>(Le32(b, at)) | (static_cast<uint64_t>(Le32(b, at + 4)) << 32);
}

// Grows the buffer with zeros when the field lies past its end, so a write is not dropped the way
// an outside read gives 0.
void PutLe16(std::string& b, size_t at, uint16_t v) {
  if (b.size() < at + 2) b.resize(at + 2, '\0');
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}

void PutLe32(std::string& b, size_t at, uint32_t v) {
  PutLe16(b, at, static_cast<uint16_t>(v & 0xFFFF));
  PutLe16(b, at + 2, static_cast<uint16_t>(v >> 16));
}

void PutLe64(std::string& b, size_t at, uint64_t v) {
  PutLe32(b, at, static_cast<uint32_t>(v & 0xFFFFFFFFu));
  PutLe32(b, at + 4, static_cast<uint32_t>(v >> 32));
}

// ---------------------------------------------------------------- GUID

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Accepts the 36-character form with or without braces. A wrong length, a misplaced dash or a bad
// digit gives a default Guid rather than an error.
Guid Guid::FromText(std::string_view text) {
  if (!text.empty() && text.front() == '{') text.remove_prefix(1);
  if (!text.empty() && text.back() == '}') text.remove_suffix(1);
  Guid g;
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
    return g;
  uint8_t v[16];
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '-') continue;
    int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return Guid{};
    v[n++] = static_cast<uint8_t>(hi * 16 + lo);
    ++i;
  }
  // Data1, Data2 and Data3 are stored little-endian.
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  // Text order and storage order differ in the first three groups: C12A7328 is stored as 28 73 2A
  // C1. The last eight bytes keep their order.
  for (int i = 0; i < 16; ++i) g.bytes[i] = v[order[i]];
  return g;
}

std::string Guid::ToText() const {
  static const char* digits = "0123456789ABCDEF";
  // The same table as in FromText serves here, because swapping bytes within a group is its own
  // inverse.
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    uint8_t b = bytes[order[i]];
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

bool Guid::IsZero() const {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

namespace gpt_type {
// Built by FromText while the program starts, so a mistyped constant gives no build error, and
// initialisers of globals in other source files must not depend on these.
const Guid kMicrosoftReserved = Guid::FromText("E3C9E316-0B5C-4DB8-817D-F92DF00215AE");
const Guid kWindowsRecovery = Guid::FromText("DE94BBA4-06D1-4D40-A16A-BFD50179D6AC");
const Guid kEfiSystem = Guid::FromText("C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
const Guid kBasicData = Guid::FromText("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
const Guid kAppleCoreStorage = Guid::FromText("53746F72-6167-11AA-AA11-00306543ECAC");
const Guid kAppleBoot = Guid::FromText("426F6F74-0000-11AA-AA11-00306543ECAC");
const Guid kAppleApfs = Guid::FromText("7C3457EF-0000-11AA-AA11-00306543ECAC");
const Guid kVendorBoot1 = Guid::FromText("F4019732-066E-4E12-8273-346C5641494F");
const Guid kVendorBoot2 = Guid::FromText("BFBFAFE7-A34F-448A-9A5B-6213EB736C22");
const Guid kDynamicMetadata = Guid::FromText("5808C8AA-7E8F-42E0-85D2-E1E90434CFB3");
const Guid kDynamicData = Guid::FromText("AF9B60A0-1431-4F62-BC68-3311714A69AD");
}  // namespace gpt_type

// ---------------------------------------------------------------- partition entry
//
// PARTITION_INFORMATION_EX: style @0, start @8, length @16, number @24,
// rewrite @28, service @29; MBR part @32: type, boot indicator, recognised,
// hidden sectors @36; GPT part @32: type GUID, id GUID @48, attributes @64,
// name of 36 UTF-16 units @72.

namespace {

std::string_view View(const std::array<uint8_t, kEntrySize>& raw) {
  return {reinterpret_cast<const char*>(raw.data()), raw.size()};
}

// Writes the lowest byte first, whatever the machine's own byte order. The caller keeps at + bytes
// within the entry, as no bound is checked.
void Store(std::array<uint8_t, kEntrySize>& raw, size_t at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) raw[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

Guid GuidAt(const std::array<uint8_t, kEntrySize>& raw, size_t at) {
  Guid g;
  std::copy(raw.begin() + at, raw.begin() + at + 16, g.bytes.begin());
  return g;
}

}  // namespace

uint32_t PartitionEntry::Style() const { return Le32(View(raw), 0); }
uint64_t PartitionEntry::Start() const { return Le64(View(raw), 8); }
uint64_t PartitionEntry::Length() const { return Le64(View(raw), 16); }
uint32_t PartitionEntry::Number() const { return Le32(View(raw), 24); }
// Offset 32 holds the type GUID in a GPT entry, so the style is tested before the byte is taken as
// an MBR type.
uint8_t PartitionEntry::MbrType() const { return Style() == kStyleMbr ? raw[32] : 0; }
bool PartitionEntry::BootIndicator() const { return Style() == kStyleMbr && raw[33] != 0; }
// Not tied to the style: in a GPT entry these bytes are part of the type GUID, so check Style
// first. The Gpt getters likewise expect a GPT entry.
uint32_t PartitionEntry::HiddenSectors() const { return Le32(View(raw), 36); }
Guid PartitionEntry::GptType() const { return GuidAt(raw, 32); }
Guid PartitionEntry::GptId() const { return GuidAt(raw, 48); }
uint64_t PartitionEntry::GptAttributes() const { return Le64(View(raw), 64); }

std::u16string PartitionEntry::GptName() const {
  std::u16string name;
  // The name ends at the first zero unit, or after 36 units when it fills the field and has no
  // terminator.
  for (size_t i = 0; i < 36; ++i) {
    char16_t c = static_cast<char16_t>(Le16(View(raw), 72 + 2 * i));
    if (c == 0) break;
    name += c;
  }
  return name;
}

void PartitionEntry::SetStart(uint64_t start) { Store(raw, 8, start, 8); }
void PartitionEntry::SetLength(uint64_t length) { Store(raw, 16, length, 8); }
void PartitionEntry::SetNumber(uint32_t number) { Store(raw, 24, number, 4); }

PartitionEntry PartitionEntry::Mbr(uint64_t start, uint64_t length, uint32_t number, uint8_t type,
                                   bool boot, uint32_t hiddenSectors) {
  PartitionEntry e;
  Store(e.raw, 0, kStyleMbr, 4);
  e.SetStart(start);
  e.SetLength(length);
  e.SetNumber(number);
  e.raw[32] = type;
  e.raw[33] = boot ? 1 : 0;
  // Windows recognises every type it can mount; containers and empty slots not.
  e.raw[34] = (type != 0 && type != 0x05 && type != 0x0F) ? 1 : 0;
  Store(e.raw, 36, hiddenSectors, 4);
  return e;
}

PartitionEntry PartitionEntry::Gpt(uint64_t start, uint64_t length, uint32_t number,
                                   const Guid& type, const Guid& id, uint64_t attributes,
                                   const std::u16string& name) {
  PartitionEntry e;
  Store(e.raw, 0, kStyleGpt, 4);
  e.SetStart(start);
  e.SetLength(length);
  e.SetNumber(number);
  std::copy(type.bytes.begin(), type.bytes.end(), e.raw.begin() + 32);
  std::copy(id.bytes.begin(), id.bytes.end(), e.raw.begin() + 48);
  Store(e.raw, 64, attributes, 8);
  // A longer name is cut to 36 units, and a name of exactly 36 is stored without a terminator,
  // which GptName handles.
  for (size_t i = 0; i < name.size() && i < 36; ++i) Store(e.raw, 72 + 2 * i, name[i], 2);
  return e;
}

std::optional<PartitionEntry> PartitionEntry::FromBytes(std::string_view bytes) {
  // Extra bytes are ignored, so the caller may pass a view that runs on past the entry.
  if (bytes.size() < kEntrySize) return std::nullopt;
  PartitionEntry e;
  std::memcpy(e.raw.data(), bytes.data(), kEntrySize);
  return e;
}

// PARTITION_INFORMATION: start @0, length @8, hidden sectors @16, number @20,
// type @24, boot indicator @25, recognised @26, rewrite @27.
std::optional<PartitionEntry> PartitionEntry::FromOldBytes(std::string_view b, uint32_t style) {
  if (b.size() < kOldEntrySize) return std::nullopt;
  PartitionEntry e;
  // The old structure has no style field, so the caller supplies it. The fields move to their new
  // offsets; the type, for example, goes from 24 to 32.
  Store(e.raw, 0, style, 4);
  e.SetStart(Le64(b, 0));
  e.SetLength(Le64(b, 8));
  e.SetNumber(Le32(b, 20));
  e.raw[28] = static_cast<uint8_t>(b[27]);
  e.raw[32] = static_cast<uint8_t>(b[24]);
  e.raw[33] = static_cast<uint8_t>(b[25]);
  e.raw[34] = static_cast<uint8_t>(b[26]);
  Store(e.raw, 36, Le32(b, 16), 4);
  return e;
}

// ---------------------------------------------------------------- drive layout
//
// DRIVE_LAYOUT_INFORMATION_EX: style @0, count @4; MBR: signature @8; GPT:
// disk id @8, usable start @24, usable length @32, maximum count @40; entries
// from @48.

std::optional<DriveLayout> DriveLayout::Decode(std::string_view b) {
  if (b.size() < kLayoutHeaderSize) return std::nullopt;
  DriveLayout layout;
  layout.style = Le32(b, 0);
  const uint32_t count = Le32(b, 4);
  // Dividing the remaining size, instead of multiplying the count, keeps a huge count from
  // overflowing the test. A 336-byte buffer leaves 288 bytes after the header, room for two
  // entries of 144. FromBytes therefore cannot fail in the loop below.
  if (count > (b.size() - kLayoutHeaderSize) / kEntrySize) return std::nullopt;
  if (layout.style == kStyleMbr) {
    layout.mbrSignature = Le32(b, 8);
  } else if (layout.style == kStyleGpt) {
    std::memcpy(layout.diskId.bytes.data(), b.data() + 8, 16);
    layout.usableStart = Le64(b, 24);
    layout.usableLength = Le64(b, 32);
    layout.maxPartitions = Le32(b, 40);
  }
  for (uint32_t i = 0; i < count; ++i)
    layout.entries.push_back(*PartitionEntry::FromBytes(b.substr(kLayoutHeaderSize + i * kEntrySize)));
  return layout;
}

std::string DriveLayout::Encode() const {
  // The stored count comes from the entries vector, so it cannot disagree with the data. For a
  // style other than MBR or GPT the style-specific header fields stay zero.
  std::string b(kLayoutHeaderSize + entries.size() * kEntrySize, '\0');
  PutLe32(b, 0, style);
  PutLe32(b, 4, static_cast<uint32_t>(entries.size()));
  if (style == kStyleMbr) {
    PutLe32(b, 8, mbrSignature);
  } else if (style == kStyleGpt) {
    std::memcpy(b.data() + 8, diskId.bytes.data(), 16);
    PutLe64(b, 24, usableStart);
    PutLe64(b, 32, usableLength);
    PutLe32(b, 40, maxPartitions);
  }
  for (size_t i = 0; i < entries.size(); ++i)
    std::memcpy(b.data() + kLayoutHeaderSize + i * kEntrySize, entries[i].raw.data(), kEntrySize);
  return b;
}

// ---------------------------------------------------------------- geometry
//
// DISK_GEOMETRY_EX: cylinders @0, media type @8, tracks per cylinder @12,
// sectors per track @16, bytes per sector @20, disk size @24, data @32.

std::optional<DiskGeometry> DiskGeometry::Decode(std::string_view b) {
  // Only the fixed 32 bytes are needed; the variable data after them is not read.
  if (b.size() < 32) return std::nullopt;
  DiskGeometry g;
  g.cylinders = Le64(b, 0);
  g.mediaType = Le32(b, 8);
  g.tracksPerCylinder = Le32(b, 12);
  g.sectorsPerTrack = Le32(b, 16);
  g.bytesPerSector = Le32(b, 20);
  g.diskSize = Le64(b, 24);
  return g;
}

std::string DiskGeometry::Encode() const {
  std::string b(kGeometrySize, '\0');
  PutLe64(b, 0, cylinders);
  PutLe32(b, 8, mediaType);
  PutLe32(b, 12, tracksPerCylinder);
  PutLe32(b, 16, sectorsPerTrack);
  PutLe32(b, 20, bytesPerSector);
  PutLe64(b, 24, diskSize);
  return b;
}

DiskGeometry DiskGeometry::ForSize(uint64_t size, uint32_t mediaType, uint32_t bytesPerSector) {
  DiskGeometry g;
  g.mediaType = mediaType;
  g.tracksPerCylinder = 255;
  g.sectorsPerTrack = 63;
  g.bytesPerSector = bytesPerSector;
  // Whole cylinders only, rounded down: 8 GiB with 512-byte sectors is 8589934592 / 8225280 =
  // 1044. diskSize keeps the exact size, so use that for capacity. bytesPerSector is a divisor and
  // must not be 0.
  g.cylinders = size / (uint64_t{255} * 63 * bytesPerSector);
  g.diskSize = size;
  return g;
}

// ---------------------------------------------------------------- device descriptor
//
// STORAGE_DEVICE_DESCRIPTOR: version @0, size @4, device type @8, modifier @9,
// removable media @10, command queueing @11, vendor offset @12, product
// offset @16, revision offset @20, serial offset @24, bus type @28, raw
// properties length @32, raw properties @36.

namespace {

bool Printable(unsigned char c) { return c >= 0x20 && c < 0x7F; }

}  // namespace

std::string ReadDeviceText(std::string_view b, uint32_t offset) {
  // Offset 0 means that the device gave no such text; an offset past the buffer is treated the
  // same.
  if (offset == 0 || offset >= b.size()) return {};
  std::string text;
  for (size_t i = offset; i < b.size() && b[i] != '\0'; ++i)
    if (Printable(static_cast<unsigned char>(b[i]))) text += b[i];
  std::string trimmed = Trim(text);
  // Some devices report text as hex digits, so a text made up of pairs that all decode to
  // printable characters is replaced: 4142 becomes AB. CAFE stays, since CA is not printable, and
  // 2020 stays, since it decodes to blanks only. An odd length cannot be pairs.
  if (!trimmed.empty() && trimmed.size() % 2 == 0) {
    std::string decoded;
    bool allPairs = true;
    for (size_t i = 0; i < trimmed.size() && allPairs; i += 2) {
      int hi = HexValue(trimmed[i]), lo = HexValue(trimmed[i + 1]);
      // With a bad digit this value is meaningless, but allPairs then turns false and the decoded
      // text is discarded.
      unsigned char c = static_cast<unsigned char>(hi * 16 + lo);
      allPairs = hi >= 0 && lo >= 0 && Printable(c);
      decoded += static_cast<char>(c);
    }
    if (allPairs && !Trim(decoded).empty()) return Trim(decoded);
  }
  return trimmed;
}

std::optional<DeviceDescriptor> DeviceDescriptor::Decode(std::string_view b) {
  if (b.size() < 36) return std::nullopt;
  DeviceDescriptor d;
  d.removableMedia = b[10] != 0;
  d.vendor = ReadDeviceText(b, Le32(b, 12));
  d.product = ReadDeviceText(b, Le32(b, 16));
  d.revision = ReadDeviceText(b, Le32(b, 20));
  d.serial = ReadDeviceText(b, Le32(b, 24));
  d.busType = Le32(b, 28);
  return d;
}

std::string DeviceDescriptor::Encode() const {
  // Texts are appended after a 40-byte header, each with a zero terminator, and their offsets
  // count from the start of the buffer. Vendor ABC starts at 40 and takes four bytes, so the
  // product starts at 44. An empty text keeps offset 0, which ReadDeviceText reads as absent.
  std::string b(40, '\0');
  PutLe32(b, 0, 40);
  b[10] = removableMedia ? 1 : 0;
  PutLe32(b, 28, busType);
  const std::string* texts[] = {&vendor, &product, &revision, &serial};
  for (int i = 0; i < 4; ++i) {
    if (texts[i]->empty()) continue;
    PutLe32(b, 12 + 4 * i, static_cast<uint32_t>(b.size()));
    b += *texts[i];
    b += '\0';
  }
  // Written last, because the total size is known only after the texts are appended.
  PutLe32(b, 4, static_cast<uint32_t>(b.size()));
  return b;
}

// ---------------------------------------------------------------- extents
//
// VOLUME_DISK_EXTENTS: count @0, extents from @8, 24 bytes each: disk number
// @0, start @8, length @16.

std::optional<std::vector<DiskExtent>> DecodeExtents(std::string_view b) {
  if (b.size() < 8) return std::nullopt;
  const uint32_t count = Le32(b, 0);
  // The same division test as for the layout: 56 bytes hold at most (56 - 8) / 24 = 2 extents.
  if (count > (b.size() - 8) / 24) return std::nullopt;
  std::vector<DiskExtent> extents;
  for (uint32_t i = 0; i < count; ++i) {
    size_t at = 8 + i * 24;
    // The start is read at 8, not 4, because padding follows the 32-bit disk number.
    extents.push_back({Le32(b, at), Le64(b, at + 8), Le64(b, at + 16)});
  }
  return extents;
}

std::string EncodeExtents(const std::vector<DiskExtent>& extents) {
  // Zero filled, so the padding after the count and after each disk number needs no separate
  // write.
  std::string b(8 + extents.size() * 24, '\0');
  PutLe32(b, 0, static_cast<uint32_t>(extents.size()));
  for (size_t i = 0; i < extents.size(); ++i) {
    PutLe32(b, 8 + i * 24, extents[i].diskNumber);
    PutLe64(b, 8 + i * 24 + 8, extents[i].start);
    PutLe64(b, 8 + i * 24 + 16, extents[i].length);
  }
  return b;
}

}  // namespace vbx::disk
