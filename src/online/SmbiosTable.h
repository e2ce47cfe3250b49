// A reader of the SMBIOS structure table: each structure's formatted area and
// its set of strings, and the few structures the program shows (system,
// baseboard, enclosure, processor, memory devices). The table comes from the
// firmware, so every length and index in it is checked: a structure that runs
// past the end or whose strings are not terminated ends the walk, a field
// past a structure's formatted area reads as absent, and a string index past
// the set reads as empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vbx::online {

// SMBIOS structure types.
inline constexpr uint8_t kSmbiosSystem = 1;
inline constexpr uint8_t kSmbiosBaseboard = 2;
inline constexpr uint8_t kSmbiosEnclosure = 3;
inline constexpr uint8_t kSmbiosProcessor = 4;
inline constexpr uint8_t kSmbiosMemoryDevice = 17;
inline constexpr uint8_t kSmbiosEndOfTable = 127;

inline constexpr uint8_t kChassisNotebook = 0x0A;

struct SmbiosStructure {
  uint8_t type = 0;
  uint16_t handle = 0;
  std::vector<uint8_t> formatted;    // the whole formatted area, header included
  std::vector<std::string> strings;  // string 1 is strings[0]

  // Fields at their offset in the formatted area; nullopt when the area is shorter.
  std::optional<uint8_t> Byte(size_t offset) const;
  std::optional<uint16_t> Word(size_t offset) const;
  std::optional<uint32_t> Dword(size_t offset) const;
  // The string whose number is the byte at `offset`; empty for number 0, a
  // number past the set, or a field past the area.
  std::string String(size_t offset) const;
};

struct SmbiosSystem {
  std::string manufacturer, product;
};

struct SmbiosBaseboard {
  std::string manufacturer, product;
};

struct SmbiosEnclosure {
  std::string manufacturer;
  uint8_t chassisType = 0;  // the type byte without the lock bit 80h
};

struct SmbiosProcessor {
  std::string manufacturer, version;
};

struct SmbiosMemoryDevice {
  std::string manufacturer, deviceLocator, partNumber;
  uint8_t memoryType = 0;
  uint16_t speedMHz = 0;
  // The module's size in KiB; 0 when no module is installed, nullopt when
  // the size is unknown (FFFFh, or the extended size the structure lacks).
  std::optional<uint64_t> sizeKiB;
};

class TSmbiosTable {
 public:
  // Reads the structures of the table; false when not one structure could be
  // read. What was read before a malformed structure is kept, and `Problem`
  // says why the walk ended early.
  bool Parse(const uint8_t* data, size_t size);
  bool Parse(const std::vector<uint8_t>& data) { return Parse(data.data(), data.size()); }

  const std::vector<SmbiosStructure>& Structures() const { return structures_; }
  const std::string& Problem() const { return problem_; }

  std::vector<SmbiosSystem> Systems() const;
  std::vector<SmbiosBaseboard> Baseboards() const;
  std::vector<SmbiosEnclosure> Enclosures() const;
  std::vector<SmbiosProcessor> Processors() const;
  std::vector<SmbiosMemoryDevice> MemoryDevices() const;

 private:
  std::vector<SmbiosStructure> structures_;
  std::string problem_;
};

// The name of an SMBIOS memory-type code (codes up to 19h, "FBD2"); "Unknown"
// for codes past that list.
std::string MemoryTypeName(uint8_t code);
// The name of an enclosure's chassis-type code (the lock bit cleared first).
std::string ChassisTypeName(uint8_t code);

}  // namespace vbx::online
