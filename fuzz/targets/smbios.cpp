// The SMBIOS structure table as the firmware gives it: the first byte says
// whether the rest is the plain table or the block Windows returns for the
// 'RSMB' firmware table; the hotkey lookup then reads it as this computer's.
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "online/HotkeyClass.h"
#include "online/SmbiosTable.h"
#include "platform/Firmware.h"

using namespace vbx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool block = data[0] & 1;
  platform::SmbiosData smbios;
  if (block) {
    if (!platform::SplitRawSmbiosBlock(data + 1, size - 1, smbios)) return 0;
    fuzzing::Expect(smbios.table.size() + 8 <= size - 1, "the table lies inside the block");
  } else {
    smbios.table.assign(data + 1, data + size);
  }

  online::TSmbiosTable table;
  const bool read = table.Parse(smbios.table);
  fuzzing::Expect(read == !table.Structures().empty(), "success means structures were read");
  size_t bytes = 0;
  for (const auto& s : table.Structures()) {
    fuzzing::Expect(s.formatted.size() >= 4, "a structure holds at least its header");
    fuzzing::Expect(s.formatted[0] == s.type, "the formatted area begins with the type");
    for (size_t offset = 0; offset < 300; ++offset) (void)s.String(offset);
    bytes += s.formatted.size() + 2;
    for (const auto& text : s.strings) bytes += text.size() + 1;
  }
  // Each string is one byte shorter than its bytes at most (its NUL); a
  // structure's set ends in one NUL more (or two when empty).
  fuzzing::Expect(bytes <= smbios.table.size() + table.Structures().size(), "no structure reads past the table");
  (void)table.Systems();
  (void)table.Baseboards();
  for (const auto& e : table.Enclosures()) fuzzing::Expect(e.chassisType < 0x80, "the lock bit is cleared");
  (void)table.Processors();
  for (const auto& m : table.MemoryDevices()) {
    (void)online::MemoryTypeName(m.memoryType);
    (void)online::THotkeyClass::MemoryModuleText(m);
  }

  // A second walk reads the same.
  online::TSmbiosTable again;
  again.Parse(smbios.table);
  fuzzing::Expect(again.Structures().size() == table.Structures().size(), "a second walk reads the same");

  online::THotkeyClass hotkeys([&smbios](platform::SmbiosData& out, std::string&) {
    out = smbios;
    return true;
  });
  const bool loaded = hotkeys.Load();
  fuzzing::Expect(loaded == read, "the lookup loads what the reader reads");
  (void)hotkeys.GetHotkey("", online::ctAuto);
  const auto type = hotkeys.ComputerType();
  fuzzing::Expect(type == online::ctDesktop || type == online::ctNotebook, "a computer type is decided");
  std::vector<std::string> brands;
  fuzzing::Expect(hotkeys.BrandNames(online::ctAuto, brands), "every type has brands");
  uint64_t modules = 0;
  for (const auto& m : table.MemoryDevices()) modules += m.sizeKiB && *m.sizeKiB ? 1 : 0;
  fuzzing::Expect(hotkeys.MemoryModules().size() == modules, "one text per installed module");
  return 0;
}
