/*
 * Turns a raw SMBIOS table into owned copies of its structures and answers queries from those
 * copies, so the caller's buffer is needed only while Parse runs. Parse walks the bytes once and
 * fills structures_ and problem_. The list getters then filter the structures by type and read
 * fields through Byte, Word, Dword and String, whose range checks turn a short structure into
 * absent values. Before a successful Parse the getters return empty lists. The two name functions
 * stand apart and map a code to a fixed text.
 */
#include "online/SmbiosTable.h"

#include <array>

namespace vbx::online {

namespace {

// Type byte, length byte and two-byte handle. The length byte counts these four too, so a smaller
// value is malformed.
constexpr size_t kHeaderSize = 4;

// Firmware strings are meant to be ASCII; bytes that do not form UTF-8 are
// shown as "?" and control characters as blanks, so the texts are safe to show.
std::string CleanString(const uint8_t* begin, const uint8_t* end) {
  // Each input byte yields at most one output byte, so this reservation is enough.
  std::string out;
  out.reserve(static_cast<size_t>(end - begin));
  const uint8_t* p = begin;
  while (p < end) {
    const uint8_t c = *p;
    if (c < 0x80) {
      out.push_back(c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c));
      ++p;
      continue;
    }
    size_t length = 0;
    uint32_t min = 0;
    if ((c & 0xE0) == 0xC0) length = 2, min = 0x80;
    else if ((c & 0xF0) == 0xE0) length = 3, min = 0x800;
    else if ((c & 0xF8) == 0xF0) length = 4, min = 0x10000;
    bool valid = length != 0 && static_cast<size_t>(end - p) >= length;
    // The mask keeps the payload bits of the lead byte. E2 82 AC starts as 2, becomes 82h and ends
    // as 20ACh.
    uint32_t code = length ? c & (0xFF >> (length + 1)) : 0;
    for (size_t i = 1; valid && i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) valid = false;
      else code = code << 6 | (p[i] & 0x3F);
    }
    if (valid && (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) valid = false;
    if (valid) {
      out.append(reinterpret_cast<const char*>(p), length);
      p += length;
    } else {
      // Only one byte is given up, so decoding resumes at the very next one: C3 41 becomes "?A"
      // and the letter survives.
      out.push_back('?');
      ++p;
    }
  }
  return out;
}

}  // namespace

std::optional<uint8_t> SmbiosStructure::Byte(size_t offset) const {
  if (offset >= formatted.size()) return std::nullopt;
  return formatted[offset];
}

std::optional<uint16_t> SmbiosStructure::Word(size_t offset) const {
  // The offset is compared first because the unsigned subtraction would wrap for an offset past
  // the end. In an area of 27 bytes, a word at 1Ah has one byte left and reads as absent.
  if (offset > formatted.size() || formatted.size() - offset < 2) return std::nullopt;
  // The low byte comes first: 80 0C reads as 0C80h, which is 3200.
  return static_cast<uint16_t>(formatted[offset] | formatted[offset + 1] << 8);
}

std::optional<uint32_t> SmbiosStructure::Dword(size_t offset) const {
  if (offset > formatted.size() || formatted.size() - offset < 4) return std::nullopt;
  // Each byte is widened before its shift; as an int, a top byte of 80h or more would be shifted
  // into the sign bit.
  return static_cast<uint32_t>(formatted[offset]) | static_cast<uint32_t>(formatted[offset + 1]) << 8 |
         static_cast<uint32_t>(formatted[offset + 2]) << 16 | static_cast<uint32_t>(formatted[offset + 3]) << 24;
}

std::string SmbiosStructure::String(size_t offset) const {
  const auto number = Byte(offset);
  // Numbers count from 1: with two strings, 2 gives strings[1] and 3 gives an empty text. Number 0
  // must be caught before the subtraction below.
  if (!number || *number == 0 || *number > strings.size()) return {};
  return strings[*number - 1];
}

// Each pass reads one structure at `at` and stores it only once its string set has proved
// complete, so a structure cut off in its strings is not kept.
bool TSmbiosTable::Parse(const uint8_t* data, size_t size) {
  structures_.clear();
  problem_.clear();
  // A null buffer counts as an empty table: the result is false and Problem stays empty.
  if (!data) size = 0;
  size_t at = 0;
  while (at < size) {
    if (size - at < kHeaderSize) {
      problem_ = "Structure header past the end of the table";
      break;
    }
    const uint8_t length = data[at + 1];
    if (length < kHeaderSize) {
      problem_ = "Structure shorter than its header";
      break;
    }
    if (length > size - at) {
      problem_ = "Structure length past the end of the table";
      break;
    }
    SmbiosStructure s;
    s.type = data[at];
    s.handle = static_cast<uint16_t>(data[at + 2] | data[at + 3] << 8);
    s.formatted.assign(data + at, data + at + length);
    // The string set: strings ending in NUL, the set ending in one more NUL
    // (two NULs when the structure has no strings).
    size_t p = at + length;
    bool terminated = false;
    // Both NULs must be there. A single NUL followed by text goes to the loop instead, which
    // stores it as an empty string so that later strings keep their numbers.
    if (size - p >= 2 && data[p] == 0 && data[p + 1] == 0) {
      p += 2;
      terminated = true;
    } else {
      // For "AB", NUL, "C", NUL, NUL this stores AB and C and leaves p just past the last NUL,
      // where the next structure begins.
      while (p < size) {
        size_t nul = p;
        while (nul < size && data[nul] != 0) ++nul;
        if (nul >= size) break;
        s.strings.push_back(CleanString(data + p, data + nul));
        p = nul + 1;
        if (p < size && data[p] == 0) {
          ++p;
          terminated = true;
          break;
        }
      }
    }
    if (!terminated) {
      problem_ = "String set without its terminator";
      break;
    }
    // The end marker is stored like any other structure and the bytes behind it are ignored, so a
    // table holding just the marker still counts as read.
    const bool end = s.type == kSmbiosEndOfTable;
    structures_.push_back(std::move(s));
    at = p;
    if (end) break;
  }
  return !structures_.empty();
}

std::vector<SmbiosSystem> TSmbiosTable::Systems() const {
  std::vector<SmbiosSystem> out;
  for (const auto& s : structures_)
    if (s.type == kSmbiosSystem) out.push_back({s.String(0x04), s.String(0x05)});
  return out;
}

std::vector<SmbiosBaseboard> TSmbiosTable::Baseboards() const {
  std::vector<SmbiosBaseboard> out;
  for (const auto& s : structures_)
    if (s.type == kSmbiosBaseboard) out.push_back({s.String(0x04), s.String(0x05)});
  return out;
}

std::vector<SmbiosEnclosure> TSmbiosTable::Enclosures() const {
  std::vector<SmbiosEnclosure> out;
  for (const auto& s : structures_) {
    if (s.type != kSmbiosEnclosure) continue;
    // A type byte of 8Ah becomes 0Ah, the value of kChassisNotebook; a missing byte becomes 0.
    out.push_back({s.String(0x04), static_cast<uint8_t>(s.Byte(0x05).value_or(0) & 0x7F)});
  }
  return out;
}

std::vector<SmbiosProcessor> TSmbiosTable::Processors() const {
  std::vector<SmbiosProcessor> out;
  for (const auto& s : structures_)
    if (s.type == kSmbiosProcessor) out.push_back({s.String(0x07), s.String(0x10)});
  return out;
}

std::vector<SmbiosMemoryDevice> TSmbiosTable::MemoryDevices() const {
  std::vector<SmbiosMemoryDevice> out;
  for (const auto& s : structures_) {
    if (s.type != kSmbiosMemoryDevice) continue;
    SmbiosMemoryDevice m;
    m.deviceLocator = s.String(0x10);
    m.memoryType = s.Byte(0x12).value_or(0);
    m.speedMHz = s.Word(0x15).value_or(0);
    m.manufacturer = s.String(0x17);
    m.partNumber = s.String(0x1A);
    // Size: MiB, or KiB when bit 15 is set; 7FFFh points to the extended
    // size (MiB, bit 31 reserved); FFFFh means unknown.
    if (const auto size = s.Word(0x0C)) {
      // Tested before bit 15, which FFFFh also has set.
      if (*size == 0xFFFF) {
        m.sizeKiB = std::nullopt;
      } else if (*size == 0x7FFF) {
        // Widened before the multiplication, as 4194304 MiB times 1024 no longer fits 32 bits.
        if (const auto extended = s.Dword(0x1C)) m.sizeKiB = static_cast<uint64_t>(*extended & 0x7FFFFFFFu) * 1024;
      } else if (*size & 0x8000) {
        // This form is already in KiB: 8200h gives 512.
        m.sizeKiB = *size & 0x7FFFu;
      } else {
        m.sizeKiB = static_cast<uint64_t>(*size) * 1024;
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::string MemoryTypeName(uint8_t code) {
  // The position is the code, so entries must keep their places. The size must match the list,
  // since unfilled slots would be null pointers that cannot become a std::string.
  static constexpr std::array<const char*, 0x1A> kNames = {
      "Unknown", "Other",  "Unknown", "DRAM",  "EDRAM", "VRAM",  "SRAM", "RAM",          "ROM",
      "FLASH",   "EEPROM", "FEPROM",  "EPROM", "CDRAM", "3DRAM", "SDRAM", "SGRAM",       "RDRAM",
      "DDR",     "DDR2",   "DDR2 FB-DIMM", "Unknown", "Unknown", "Unknown", "DDR3", "FBD2"};
  return code < kNames.size() ? kNames[code] : "Unknown";
}

std::string ChassisTypeName(uint8_t code) {
  static constexpr std::array<const char*, 0x25> kNames = {
      "Unknown",
      "Other",
      "Unknown",
      "Desktop",
      "Low Profile Desktop",
      "Pizza Box",
      "Mini Tower",
      "Tower",
      "Portable",
      "LapTop",
      "Notebook",
      "Hand Held",
      "Docking Station",
      "All in One",
      "Sub Notebook",
      "Space-saving",
      "Lunch Box",
      "Main Server Chassis",
      "Expansion Chassis",
      "SubChassis",
      "Bus Expansion Chassis",
      "Peripheral Chassis",
      "RAID Chassis",
      "Rack Mount Chassis",
      "Sealed-case PC",
      "Multi-system chassis",
      "Compact PCI",
      "Advanced TCA",
      "Blade",
      "Blade Enclosure",
      "Tablet",
      "Convertible",
      "Detachable",
      "IoT Gateway",
      "Embedded PC",
      "Mini PC",
      "Stick PC"};
  // Enclosures has cleared this bit already; doing it here as well lets a raw type byte be passed,
  // so 8Ah also gives "Notebook".
  code &= 0x7F;
  return code < kNames.size() ? kNames[code] : "Unknown";
}

}  // namespace vbx::online
