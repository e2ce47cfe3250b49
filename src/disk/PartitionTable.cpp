/*
 * Turns a disk's sectors into a DriveLayout and, in the other direction, builds the bytes of MBR
 * and GPT tables and of volume boot sectors. ReadPartitionTable starts at sector 0: without the
 * boot mark the layout stays raw, a slot of type 0xEE hands over to ReadGpt, and otherwise the
 * four slots and then the extended chain are read. A refusal goes through Corrupt, so a caller
 * gets either a complete layout or a reason. The builders do no I/O; they return pieces with byte
 * offsets, and the caller does the writing.
 */
#include "disk/PartitionTable.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <random>
#include <set>

namespace vbx::disk {

// Table-driven CRC-32 with the reflected polynomial, as GPT uses it; the text "123456789" gives
// 0xCBF43926. The table is built once, on the first call, and C++ makes that initialisation
// thread-safe.
uint32_t Crc32(std::string_view bytes) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// Fills the 16 bytes from two 64-bit draws. The generator is shared by all callers and is not
// thread-safe itself, so each call holds the lock while drawing.
Guid NewGuid() {
  static std::mutex lock;
  static std::mt19937_64 generator{std::random_device{}()};
  std::lock_guard<std::mutex> guard(lock);
  Guid g;
  for (size_t i = 0; i < 16; i += 8) {
    uint64_t v = generator();
    for (size_t k = 0; k < 8; ++k) g.bytes[i + k] = static_cast<uint8_t>(v >> (8 * k));
  }
  // The version nibble belongs in byte 7, not 6, because the third GUID field is stored
  // little-endian: 0xAB becomes 0x4B. Byte 8 gets the variant bits, so 0xFF becomes 0xBF.
  g.bytes[7] = static_cast<uint8_t>((g.bytes[7] & 0x0F) | 0x40);
  g.bytes[8] = static_cast<uint8_t>((g.bytes[8] & 0x3F) | 0x80);
  return g;
}

namespace {

// Four slots of 16 bytes run from here to byte 510, where the boot mark begins.
constexpr size_t kMbrEntries = 446;
constexpr size_t kGptEntryArrayBytes = 128 * 128;

bool IsContainer(uint8_t type) { return type == 0x05 || type == 0x0F; }

// The size test comes first, so a short sector counts as unmarked. Callers rely on this: after a
// true result they read fixed offsets below 512 without checking again.
bool HasBootMark(std::string_view sector) {
  return sector.size() >= 512 && static_cast<uint8_t>(sector[510]) == 0x55 &&
         static_cast<uint8_t>(sector[511]) == 0xAA;
}

struct Span {
  uint64_t first, end;  // sectors, end exclusive
};

// Once sorted by start, comparing neighbours is enough to find a clash. Ends are exclusive, so
// [1,10) and [10,20) may touch, while a second span starting at 9 overlaps. The caller's order is
// kept because a copy is sorted.
bool Overlap(const std::vector<Span>& spans) {
  std::vector<Span> sorted = spans;
  std::sort(sorted.begin(), sorted.end(), [](const Span& a, const Span& b) { return a.first < b.first; });
  for (size_t i = 1; i < sorted.size(); ++i)
    if (sorted[i].first < sorted[i - 1].end) return true;
  return false;
}

TableReading Corrupt(std::string reason) {
  TableReading r;
  r.verdict = TableVerdict::Corrupt;
  r.reason = std::move(reason);
  return r;
}

struct MbrSlot {
  uint8_t boot, type;
  uint32_t start, count;
  bool Empty() const { return type == 0 || count == 0; }
};

// The sector must hold at least 512 bytes. Slot 3 starts at 494 and its count field ends just
// before byte 510.
MbrSlot SlotAt(std::string_view sector, int i) {
  size_t at = kMbrEntries + 16 * i;
  return {static_cast<uint8_t>(sector[at]), static_cast<uint8_t>(sector[at + 4]), Le32(sector, at + 8),
          Le32(sector, at + 12)};
}

// Reads the primary header at sector 1 and the entry array it points to. Each field is checked
// before it is used as a size or position, so the order of the checks matters.
TableReading ReadGpt(const SectorReader& read, uint64_t diskSectors, uint32_t ss) {
  std::string header;
  if (!read(ss, ss, header) || header.size() < 92) return Corrupt("GPT header unreadable");
  if (header.compare(0, 8, "EFI PART") != 0) return Corrupt("GPT header signature missing");
  // This size sets the range the CRC covers. It must include the 92 bytes of fixed fields and may
  // not exceed the one sector that was read.
  const uint32_t headerSize = Le32(header, 12);
  if (headerSize < 92 || headerSize > ss) return Corrupt("GPT header size");
  // The header CRC is defined with its own field counted as zero, so it is computed over a copy
  // with bytes 16 to 19 cleared.
  std::string check = header.substr(0, headerSize);
  std::memset(check.data() + 16, 0, 4);
  if (Crc32(check) != Le32(header, 16)) return Corrupt("GPT header CRC");
  if (Le64(header, 24) != 1) return Corrupt("GPT header not at sector 1");
  const uint64_t firstUsable = Le64(header, 40), lastUsable = Le64(header, 48);
  if (firstUsable > lastUsable || lastUsable >= diskSectors) return Corrupt("GPT usable range");
  const uint64_t entriesLba = Le64(header, 72);
  const uint32_t count = Le32(header, 80), entrySize = Le32(header, 84);
  // An entry of at least 128 bytes guarantees room for the 36 name characters that end at byte
  // 128. The product is taken in 64 bits so it cannot wrap, and is capped at 65536 bytes, which is
  // 512 entries of 128.
  if (entrySize < 128 || entrySize % 8 != 0 || count == 0 ||
      uint64_t{count} * entrySize > 4 * kGptEntryArrayBytes)
    return Corrupt("GPT entry array size");
  const uint64_t arrayBytes = uint64_t{count} * entrySize;
  // Compared without adding to the start, which could wrap past the top of the range.
  if (entriesLba < 2 || entriesLba >= diskSectors || (arrayBytes + ss - 1) / ss > diskSectors - entriesLba)
    return Corrupt("GPT entry array position");
  std::string entries;
  if (!read(entriesLba * ss, static_cast<size_t>(arrayBytes), entries) || entries.size() < arrayBytes)
    return Corrupt("GPT entry array unreadable");
  if (Crc32(entries) != Le32(header, 88)) return Corrupt("GPT entry array CRC");

  TableReading r;
  r.layout.style = kStyleGpt;
  std::memcpy(r.layout.diskId.bytes.data(), header.data() + 56, 16);
  r.layout.usableStart = firstUsable * ss;
  // The last usable sector is inclusive, hence the one added: 34 to 4062 is 4029 sectors.
  r.layout.usableLength = (lastUsable - firstUsable + 1) * ss;
  r.layout.maxPartitions = count;
  std::vector<Span> spans;
  uint32_t number = 0;
  for (uint32_t i = 0; i < count; ++i) {
    std::string_view e = std::string_view(entries).substr(size_t{i} * entrySize, entrySize);
    Guid type, id;
    std::memcpy(type.bytes.data(), e.data(), 16);
    // A zero type marks an unused slot. It uses up no number, so used entries in slots 0 and 2 are
    // numbered 1 and 2.
    if (type.IsZero()) continue;
    std::memcpy(id.bytes.data(), e.data() + 16, 16);
    const uint64_t first = Le64(e, 32), last = Le64(e, 40);
    if (first > last || first < firstUsable || last > lastUsable)
      return Corrupt("GPT entry outside the usable range");
    spans.push_back({first, last + 1});
    std::u16string name;
    for (size_t k = 0; k < 36; ++k) {
      char16_t c = static_cast<char16_t>(Le16(e, 56 + 2 * k));
      if (c == 0) break;
      name += c;
    }
    r.layout.entries.push_back(PartitionEntry::Gpt(first * ss, (last - first + 1) * ss, ++number,
                                                   type, id, Le64(e, 48), name));
  }
  if (Overlap(spans)) return Corrupt("GPT entries overlap");
  return r;
}

}  // namespace

TableReading ReadPartitionTable(const SectorReader& read, uint64_t diskSize, uint32_t ss) {
  // Also keeps the division below from dividing by zero.
  if (ss < 512) return Corrupt("sector size");
  const uint64_t diskSectors = diskSize / ss;
  std::string mbr;
  if (!read(0, ss, mbr) || mbr.size() < 512) return Corrupt("first sector unreadable");
  TableReading r;
  if (!HasBootMark(mbr)) return r;  // no table: a raw disk

  MbrSlot slots[4];
  for (int i = 0; i < 4; ++i) {
    slots[i] = SlotAt(mbr, i);
    // Slots are checked in order and a 0xEE slot returns at once, so slots after it are not
    // examined.
    if (slots[i].boot != 0 && slots[i].boot != 0x80) return Corrupt("MBR boot indicator");
    if (!slots[i].Empty() && slots[i].type == 0xEE) return ReadGpt(read, diskSectors, ss);
  }

  r.layout.style = kStyleMbr;
  r.layout.mbrSignature = Le32(mbr, 440);
  std::vector<Span> primaries;
  int containers = 0;
  const MbrSlot* container = nullptr;
  uint32_t number = 0;
  for (const MbrSlot& s : slots) {
    if (s.Empty()) {
      // An empty slot still gets an entry, which keeps the four primary positions fixed in the
      // layout.
      r.layout.entries.push_back(PartitionEntry::Mbr(0, 0, 0, 0, false, 0));
      continue;
    }
    // Both fields are 32 bits wide and their sum can need 33, so it is formed in 64 bits.
    if (s.start == 0 || uint64_t{s.start} + s.count > diskSectors)
      return Corrupt("MBR entry past the end of the disk");
    primaries.push_back({s.start, uint64_t{s.start} + s.count});
    const bool isContainer = IsContainer(s.type);
    if (isContainer) {
      ++containers;
      container = &s;
    }
    // The container gets number 0 and does not advance the count. Primaries of types 07, 0F, 07
    // get 1, 0, 2, and the first logical drive then gets 3.
    r.layout.entries.push_back(PartitionEntry::Mbr(uint64_t{s.start} * ss, uint64_t{s.count} * ss,
                                                   isContainer ? 0 : ++number, s.type,
                                                   s.boot == 0x80, s.start));
  }
  if (Overlap(primaries)) return Corrupt("MBR entries overlap");
  if (containers > 1) return Corrupt("more than one extended partition");
  if (!container) return r;

  // The chain of extended boot records inside the container.
  const uint64_t extStart = container->start, extEnd = extStart + container->count;
  std::vector<Span> logicals;
  std::set<uint64_t> visited;
  uint64_t ebr = extStart;
  while (true) {
    // A link back to a sector already read would keep the loop going forever. The size limit also
    // refuses a chain at its 129th record.
    if (!visited.insert(ebr).second || visited.size() > 128) return Corrupt("extended chain loops");
    std::string sector;
    if (!read(ebr * ss, ss, sector) || !HasBootMark(sector)) return Corrupt("extended boot record");
    // The two slots count from different bases: the logical drive from this boot record, the link
    // from the container's start. With the container at 2048 and this record at 4096, a logical
    // start of 1 means sector 4097, and a link start of 4096 means sector 6144.
    const MbrSlot logical = SlotAt(sector, 0), link = SlotAt(sector, 1);
    if (logical.Empty()) {
      r.layout.entries.push_back(PartitionEntry::Mbr(0, 0, 0, 0, false, 0));
    } else {
      const uint64_t start = ebr + logical.start;
      if (logical.start == 0 || IsContainer(logical.type) || start + logical.count > extEnd)
        return Corrupt("logical drive outside its container");
      logicals.push_back({start, start + logical.count});
      r.layout.entries.push_back(PartitionEntry::Mbr(start * ss, uint64_t{logical.count} * ss,
                                                     ++number, logical.type,
                                                     logical.boot == 0x80, logical.start));
    }
    if (link.Empty() || !IsContainer(link.type)) {
      r.layout.entries.push_back(PartitionEntry::Mbr(0, 0, 0, 0, false, 0));
    } else {
      const uint64_t next = extStart + link.start;
      if (link.start == 0 || next + link.count > extEnd) return Corrupt("extended link outside its container");
      r.layout.entries.push_back(PartitionEntry::Mbr(next * ss, uint64_t{link.count} * ss, 0,
                                                     link.type, false, link.start));
    }
    // Two fillers complete the four entries each extended boot record contributes.
    r.layout.entries.push_back(PartitionEntry::Mbr(0, 0, 0, 0, false, 0));
    r.layout.entries.push_back(PartitionEntry::Mbr(0, 0, 0, 0, false, 0));
    if (link.Empty() || !IsContainer(link.type)) break;
    ebr = extStart + link.start;
  }
  if (Overlap(logicals)) return Corrupt("logical drives overlap");
  return r;
}

// ---------------------------------------------------------------- writing

namespace {

// The start is passed apart from p because its base varies: the disk for a primary, the drive's
// own boot record for a logical drive, the container for a link. Start and length are stored in 32
// bits, so they must fit.
void PutSlot(std::string& sector, int i, const MbrPartition& p, uint64_t relativeStart) {
  size_t at = kMbrEntries + 16 * i;
  sector[at] = static_cast<char>(p.active ? 0x80 : 0x00);
  // CHS fields beyond 8 GB are the conventional "maximum" marks.
  sector[at + 1] = sector[at + 5] = static_cast<char>(0xFE);
  sector[at + 2] = sector[at + 6] = static_cast<char>(0xFF);
  sector[at + 3] = sector[at + 7] = static_cast<char>(0xFF);
  sector[at + 4] = static_cast<char>(p.type);
  PutLe32(sector, at + 8, static_cast<uint32_t>(relativeStart));
  PutLe32(sector, at + 12, static_cast<uint32_t>(p.sectors));
}

std::string BootRecord(uint32_t ss) {
  std::string s(ss, '\0');
  s[510] = 0x55;
  s[511] = static_cast<char>(0xAA);
  return s;
}

}  // namespace

// Logical drives must come in ascending order, each with a free sector before it for its boot
// record, and they need a slot the primaries left over.
std::vector<ImageWrite> BuildMbrTable(uint32_t signature, const std::vector<MbrPartition>& primaries,
                                      const std::vector<MbrPartition>& logicals, uint32_t ss) {
  std::string mbr = BootRecord(ss);
  PutLe32(mbr, 440, signature);
  int slot = 0;
  for (const auto& p : primaries)
    if (slot < 4) PutSlot(mbr, slot++, p, p.startLba);
  std::vector<ImageWrite> writes;
  if (!logicals.empty() && slot < 4) {
    // The container runs from the first drive's boot record to the last drive's end. Drives at
    // 2049 and 4097 of 1000 sectors each give 2048 to 5097, a length of 3049.
    const uint64_t extStart = logicals.front().startLba - 1;
    const uint64_t extEnd = logicals.back().startLba + logicals.back().sectors;
    PutSlot(mbr, slot, MbrPartition{extStart, extEnd - extStart, 0x0F, false}, extStart);
    for (size_t i = 0; i < logicals.size(); ++i) {
      std::string ebr = BootRecord(ss);
      const uint64_t here = logicals[i].startLba - 1;
      PutSlot(ebr, 0, logicals[i], logicals[i].startLba - here);
      if (i + 1 < logicals.size()) {
        const uint64_t next = logicals[i + 1].startLba - 1;
        // The link covers the next boot record together with its drive: for a drive at 4097 of
        // 1000 sectors it is 1001 sectors from 4096, stored as 2048 from a container at 2048.
        MbrPartition link{next, logicals[i + 1].startLba + logicals[i + 1].sectors - next, 0x05, false};
        PutSlot(ebr, 1, link, next - extStart);
      }
      writes.push_back({here * ss, ebr});
    }
  }
  writes.insert(writes.begin(), ImageWrite{0, mbr});
  return writes;
}

// The disk must have room for both copies of the header and entries, or the subtractions below
// wrap. With 4096 sectors of 512 bytes, the entries take 32 sectors, the usable range is 34 to
// 4062, the backup entries start at 4063 and the backup header is sector 4095.
std::vector<ImageWrite> BuildGptTable(uint64_t diskSectors, const Guid& diskId,
                                      const std::vector<GptPartition>& partitions, uint32_t ss) {
  const uint64_t entrySectors = kGptEntryArrayBytes / ss;
  const uint64_t firstUsable = 2 + entrySectors;
  const uint64_t lastUsable = diskSectors - 2 - entrySectors;

  std::string entries(kGptEntryArrayBytes, '\0');
  for (size_t i = 0; i < partitions.size() && i < 128; ++i) {
    const auto& p = partitions[i];
    size_t at = i * 128;
    std::memcpy(entries.data() + at, p.type.bytes.data(), 16);
    // A partition without an id gets a fresh one here, so both copies of the array carry the same
    // id, but two builds from the same input differ.
    Guid id = p.id.IsZero() ? NewGuid() : p.id;
    std::memcpy(entries.data() + at + 16, id.bytes.data(), 16);
    PutLe64(entries, at + 32, p.startLba);
    PutLe64(entries, at + 40, p.startLba + p.sectors - 1);
    PutLe64(entries, at + 48, p.attributes);
    for (size_t k = 0; k < p.name.size() && k < 36; ++k)
      PutLe16(entries, at + 56 + 2 * k, static_cast<uint16_t>(p.name[k]));
  }
  // Both headers store this one value, so the array must not change after this point.
  const uint32_t entriesCrc = Crc32(entries);

  auto header = [&](uint64_t myLba, uint64_t alternate, uint64_t entriesLba) {
    std::string h(ss, '\0');
    std::memcpy(h.data(), "EFI PART", 8);
    PutLe32(h, 8, 0x00010000);
    PutLe32(h, 12, 92);
    PutLe64(h, 24, myLba);
    PutLe64(h, 32, alternate);
    PutLe64(h, 40, firstUsable);
    PutLe64(h, 48, lastUsable);
    std::memcpy(h.data() + 56, diskId.bytes.data(), 16);
    PutLe64(h, 72, entriesLba);
    PutLe32(h, 80, 128);
    PutLe32(h, 84, 128);
    PutLe32(h, 88, entriesCrc);
    // Written last: the sum covers every other field and needs its own field still zero.
    PutLe32(h, 16, Crc32(std::string_view(h).substr(0, 92)));
    return h;
  };

  std::string mbr = BootRecord(ss);
  // Covers everything after sector 0, limited to what the 32-bit length field can hold.
  MbrPartition protective{1, std::min<uint64_t>(diskSectors - 1, 0xFFFFFFFFu), 0xEE, false};
  PutSlot(mbr, 0, protective, 1);
  const uint64_t backupEntries = diskSectors - 1 - entrySectors;
  return {
      {0, mbr},
      {uint64_t{ss}, header(1, diskSectors - 1, 2)},
      {2ull * ss, entries},
      {backupEntries * ss, entries},
      {(diskSectors - 1) * ss, header(diskSectors - 1, 1, backupEntries)},
  };
}

// ---------------------------------------------------------------- boot sectors

std::optional<platform::VolumeInformation> ReadBootSector(std::string_view s) {
  if (!HasBootMark(s)) return std::nullopt;
  platform::VolumeInformation info;
  // NTFS and exFAT put their name at byte 3, while the FAT family keeps it at 82 or 54. The label
  // is not read here and stays at its default.
  if (s.substr(3, 8) == "NTFS    ") {
    info.fileSystem = "NTFS";
    info.serial = Le32(s, 72);
  } else if (s.substr(3, 8) == "EXFAT   ") {
    info.fileSystem = "exFAT";
    info.serial = Le32(s, 100);
  } else if (s.substr(82, 8) == "FAT32   ") {
    info.fileSystem = "FAT32";
    // FAT32 keeps its serial at 67 and the older FAT layout at 39, so the two need separate
    // branches. Comparing just "FAT" at 54 accepts both FAT12 and FAT16.
    info.serial = Le32(s, 67);
  } else if (s.substr(54, 3) == "FAT") {
    info.fileSystem = "FAT";
    info.serial = Le32(s, 39);
  } else {
    return std::nullopt;
  }
  return info;
}

// A name other than "NTFS" or "exFAT" gets the FAT32 form. The name and serial go to the offsets
// ReadBootSector looks at, so a built sector reads back with the same serial.
std::string BuildBootSector(const std::string& fileSystem, uint32_t serial, const std::string& label,
                            uint64_t sectors) {
  std::string s = BootRecord(512);
  s[0] = static_cast<char>(0xEB);
  s[2] = static_cast<char>(0x90);
  PutLe16(s, 11, 512);
  if (fileSystem == "NTFS") {
    s[1] = 0x52;
    std::memcpy(s.data() + 3, "NTFS    ", 8);
    s[13] = 8;
    PutLe64(s, 40, sectors);
    PutLe64(s, 72, serial);
  } else if (fileSystem == "exFAT") {
    s[1] = 0x76;
    std::memcpy(s.data() + 3, "EXFAT   ", 8);
    PutLe64(s, 72, sectors);
    PutLe32(s, 100, serial);
  } else {
    s[1] = 0x58;
    std::memcpy(s.data() + 3, "MSDOS5.0", 8);
    s[13] = 8;
    PutLe16(s, 14, 32);
    s[16] = 2;
    s[21] = static_cast<char>(0xF8);
    PutLe32(s, 32, static_cast<uint32_t>(std::min<uint64_t>(sectors, 0xFFFFFFFFu)));
    PutLe32(s, 44, 2);
    s[66] = 0x29;
    PutLe32(s, 67, serial);
    // The label field is exactly 11 bytes: longer labels are cut, shorter ones padded with blanks.
    std::string name = label.empty() ? "NO NAME" : label.substr(0, 11);
    name.resize(11, ' ');
    std::memcpy(s.data() + 71, name.data(), 11);
    std::memcpy(s.data() + 82, "FAT32   ", 8);
  }
  return s;
}

}  // namespace vbx::disk
