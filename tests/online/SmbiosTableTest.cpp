// The SMBIOS structure reader: the structures the program shows, the size
// and name rules, and tables that are cut, overlong or otherwise broken.
#include "online/SmbiosTable.h"

#include <gtest/gtest.h>

#include "fakes/FakePlatform.h"
#include "online/SmbiosBuilder.h"
#include "platform/Firmware.h"

namespace vbx::testing {
namespace {

using namespace online;

// Checks the SMBIOS reader and the source of its bytes. Most tests put a table together with
// SmbiosBuilder, hand its bytes to TSmbiosTable::Parse and compare the typed lists, the raw field
// accessors of a structure and the text of Problem with what went in. Broken tables are made by
// adding bad bytes behind a good structure. The last two tests cover the bytes' origin: the block
// with a header that Windows returns, and the installed firmware object, which an environment
// variable can replace with a file.
TEST(SmbiosTable, ReadsTheStructuresOfAHandmadeTable) {
  SmbiosBuilder b;
  b.System("Dell Inc.", "Latitude E6410")
      .Baseboard("Dell Inc.")
      .Enclosure(0x8A)
      .Processor("Intel(R) Core(TM) i5 CPU       M 520  @ 2.40GHz")
      .Memory(0x2000, 0x18, 1333, "Samsung")
      .End();
  TSmbiosTable t;
  ASSERT_TRUE(t.Parse(b.Bytes()));
  EXPECT_EQ(t.Problem(), "");
  // The end structure is counted as well: five described ones and it make six.
  ASSERT_EQ(t.Structures().size(), 6u);
  EXPECT_EQ(t.Structures()[4].handle, 4);
  ASSERT_EQ(t.Systems().size(), 1u);
  EXPECT_EQ(t.Systems()[0].manufacturer, "Dell Inc.");
  EXPECT_EQ(t.Systems()[0].product, "Latitude E6410");
  ASSERT_EQ(t.Baseboards().size(), 1u);
  EXPECT_EQ(t.Baseboards()[0].manufacturer, "Dell Inc.");
  ASSERT_EQ(t.Enclosures().size(), 1u);
  // 0x8A is 0x80 + 0x0A, so the stored type is what remains once bit 7 is taken off.
  EXPECT_EQ(t.Enclosures()[0].chassisType, 0x0A) << "the lock bit is not part of the type";
  ASSERT_EQ(t.Processors().size(), 1u);
  EXPECT_EQ(t.Processors()[0].version, "Intel(R) Core(TM) i5 CPU       M 520  @ 2.40GHz");
  EXPECT_EQ(t.Processors()[0].manufacturer, "Intel(R) Corporation");
  ASSERT_EQ(t.MemoryDevices().size(), 1u);
  const auto m = t.MemoryDevices()[0];
  EXPECT_EQ(m.manufacturer, "Samsung");
  EXPECT_EQ(m.deviceLocator, "DIMM 0");
  EXPECT_EQ(m.memoryType, 0x18);
  EXPECT_EQ(m.speedMHz, 1333);
  // The size word 0x2000 counts MiB here: 8192 MiB times 1024 is 8388608 KiB, which is 8 << 20.
  EXPECT_EQ(m.sizeKiB, 8ull << 20);
}

// Bit 15 of the size word picks the unit: 0x0800 is 2048 MiB, while 0x8200 is the bit plus 0x200,
// so 512 KiB. 0x7FFF sends the reader to the extended field, which counts MiB; there 0x80004000
// loses bit 31 and leaves 0x4000 MiB.
TEST(SmbiosTable, MemorySizeRules) {
  struct Case {
    const char* name;
    uint16_t size;
    // False builds a structure that ends before the extended size, so 0x7FFF has nothing to refer
    // to.
    bool longForm;
    uint32_t extended;
    // No value means the size is unknown; 0 is a known answer, a slot with nothing in it.
    std::optional<uint64_t> kib;
  } cases[] = {
      {"MiB", 0x0800, true, 0, 2048ull * 1024},
      {"empty slot", 0x0000, true, 0, 0},
      {"KiB units when bit 15 is set", 0x8200, true, 0, 512},
      {"extended size when 7FFFh", 0x7FFF, true, 65536, 65536ull * 1024},
      {"extended size without its reserved bit 31", 0x7FFF, true, 0x80004000u, 0x4000ull * 1024},
      {"7FFFh without the extended field is unknown", 0x7FFF, false, 0, std::nullopt},
      {"FFFFh is unknown", 0xFFFF, true, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SmbiosBuilder b;
    b.Memory(c.size, 0x18, 1600, "Kingston", c.longForm, c.extended);
    TSmbiosTable t;
    ASSERT_TRUE(t.Parse(b.Bytes())) << c.name;
    ASSERT_EQ(t.MemoryDevices().size(), 1u) << c.name;
    EXPECT_EQ(t.MemoryDevices()[0].sizeKiB, c.kib) << c.name;
  }
}

// Codes outside the known names give "Unknown", the same text as the real memory code 0x02, so
// callers cannot tell the two apart by name.
TEST(SmbiosTable, MemoryTypeAndChassisNames) {
  const std::pair<uint8_t, const char*> memory[] = {
      {0x01, "Other"}, {0x02, "Unknown"}, {0x0F, "SDRAM"}, {0x12, "DDR"},   {0x13, "DDR2"},
      {0x18, "DDR3"},  {0x19, "FBD2"},    {0x1A, "Unknown"}, {0xFF, "Unknown"}, {0x00, "Unknown"}};
  // The cast makes a failure print the code as a number; a uint8_t would be streamed as a
  // character.
  for (const auto& [code, name] : memory) EXPECT_EQ(MemoryTypeName(code), name) << int(code);
  // 0x8A gives the name of 0x0A, so the lookup drops the lock bit itself and also accepts a raw
  // chassis byte.
  const std::pair<uint8_t, const char*> chassis[] = {
      {0x03, "Desktop"}, {0x08, "Portable"}, {0x09, "LapTop"}, {0x0A, "Notebook"}, {0x8A, "Notebook"},
      {0x0E, "Sub Notebook"}, {0x24, "Stick PC"}, {0x25, "Unknown"}, {0x7F, "Unknown"}};
  for (const auto& [code, name] : chassis) EXPECT_EQ(ChassisTypeName(code), name) << int(code);
}

TEST(SmbiosTable, FieldsAndStringsOutsideTheStructureReadAsAbsent) {
  // A system structure of the 2.0 form (8 bytes): product at 05h, no more.
  SmbiosBuilder b;
  b.Add(1, {3, 1, 9, 0}, {"Maker", "Product"});  // maker is string 3: past the set; 09h string past it too
  b.Add(4, {0, 0, 0});                             // a processor too short for its version field
  b.Add(17, {0, 0});                               // a memory device without its size field
  TSmbiosTable t;
  ASSERT_TRUE(t.Parse(b.Bytes()));
  const auto& s = t.Structures()[0];
  EXPECT_EQ(s.String(0x04), "") << "string number past the set";
  EXPECT_EQ(s.String(0x05), "Maker");
  EXPECT_EQ(s.String(0x06), "") << "string number past the set";
  EXPECT_EQ(s.String(0x07), "") << "number 0";
  EXPECT_EQ(s.String(0x08), "") << "field past the formatted area";
  // The formatted area covers 00h to 07h. A word at 07h and a dword at 05h would both need the
  // byte at 08h, while the dword at 04h ends exactly on 07h.
  EXPECT_FALSE(s.Word(0x07).has_value());
  EXPECT_FALSE(s.Dword(0x05).has_value());
  EXPECT_TRUE(s.Dword(0x04).has_value());
  // A structure too short for a field keeps its place in the typed list and lacks just that field;
  // at() would throw if the structure had been dropped.
  EXPECT_EQ(t.Processors().at(0).version, "");
  EXPECT_FALSE(t.MemoryDevices().at(0).sizeKiB.has_value());
}

TEST(SmbiosTable, BrokenTablesEndTheWalkAndKeepWhatCameBefore) {
  SmbiosBuilder good;
  good.System("LENOVO");
  const std::vector<uint8_t> first = good.Bytes();
  // Puts the tail behind one complete system structure without an end structure, so the walk goes
  // on into the bad bytes.
  auto with = [&](std::vector<uint8_t> tail) {
    std::vector<uint8_t> all = first;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    // How many structures survive: the one in front of the damage, or none when the first bytes
    // are already bad.
    size_t structures;
    const char* problem;
  } cases[] = {
      {"length past the end", with({2, 0x40, 1, 0, 1, 2, 3}), 1, "Structure length past the end of the table"},
      {"length below the header", with({2, 0x02, 1, 0, 0, 0}), 1, "Structure shorter than its header"},
      {"header cut", with({2, 0x0F}), 1, "Structure header past the end of the table"},
      {"string not terminated", with({2, 4, 1, 0, 'A', 'B', 'C'}), 1, "String set without its terminator"},
      {"string set without its final NUL", with({2, 4, 1, 0, 'A', 0}), 1, "String set without its terminator"},
      {"no NULs at all after the area", with({2, 4, 1, 0}), 1, "String set without its terminator"},
      {"one NUL after the area", with({2, 4, 1, 0, 0}), 1, "String set without its terminator"},
      {"broken from the first byte", {0xFF, 0xFF, 0xFF}, 0, "Structure header past the end of the table"},
  };
  for (const auto& c : cases) {
    TSmbiosTable t;
    // Parse succeeds as soon as one structure was read, even if the walk broke off later. A caller
    // that needs the whole table has to look at Problem too.
    EXPECT_EQ(t.Parse(c.bytes), c.structures > 0) << c.name;
    EXPECT_EQ(t.Structures().size(), c.structures) << c.name;
    EXPECT_EQ(t.Problem(), c.problem) << c.name;
    if (c.structures) {
      EXPECT_EQ(t.Systems().at(0).manufacturer, "LENOVO") << c.name;
    }
  }
  TSmbiosTable empty;
  // A null pointer is refused whatever length comes with it.
  EXPECT_FALSE(empty.Parse(nullptr, 12));
  EXPECT_FALSE(empty.Parse({}));
}

TEST(SmbiosTable, EndOfTableStopsTheWalk) {
  SmbiosBuilder b;
  b.Baseboard("ASUSTeK Computer Inc.").End();
  std::vector<uint8_t> bytes = b.Bytes();
  // Anything after the end structure is padding, even when it looks broken.
  bytes.insert(bytes.end(), {2, 0x40, 0, 0, 'x'});
  TSmbiosTable t;
  ASSERT_TRUE(t.Parse(bytes));
  // The baseboard and the end structure. The tail claims 0x40 bytes and has five, which would set
  // Problem if the walk reached it.
  EXPECT_EQ(t.Structures().size(), 2u);
  EXPECT_EQ(t.Problem(), "");
}

// Each byte that is no valid UTF-8 becomes one "?": 0xFF can't occur in UTF-8, and 0xC3 opens a
// two-byte character whose second byte is not there. A control character such as the tab becomes a
// space.
TEST(SmbiosTable, StringsThatAreNotTextAreMadeSafe) {
  SmbiosBuilder b;
  b.Add(2, {1, 2, 3}, {"Acer\xFF\xC3", "tab\there", "\xE5\xAE\x8F\xE5\x9F\xBA"});
  TSmbiosTable t;
  ASSERT_TRUE(t.Parse(b.Bytes()));
  const auto& s = t.Structures()[0];
  EXPECT_EQ(s.String(4), "Acer??");
  EXPECT_EQ(s.String(5), "tab here");
  EXPECT_EQ(s.String(6), "\xE5\xAE\x8F\xE5\x9F\xBA") << "UTF-8 text is kept";
}

TEST(SmbiosTable, TheFirmwareBlockOfWindows) {
  SmbiosBuilder b;
  b.System("HP").End();
  // Eight header bytes: the major version at 1, the minor at 2, and the table's length in bytes 4
  // to 7, filled in below.
  std::vector<uint8_t> block = {0, 2, 7, 0, 0, 0, 0, 0};
  const uint32_t length = static_cast<uint32_t>(b.Bytes().size());
  // The length is stored low byte first, whatever the byte order of the machine.
  for (int i = 0; i < 4; ++i) block[4 + i] = static_cast<uint8_t>(length >> (8 * i));
  block.insert(block.end(), b.Bytes().begin(), b.Bytes().end());
  block.push_back(0xEE);  // the block may be longer than the table it gives
  platform::SmbiosData data;
  ASSERT_TRUE(platform::SplitRawSmbiosBlock(block.data(), block.size(), data));
  EXPECT_EQ(data.majorVersion, 2);
  EXPECT_EQ(data.minorVersion, 7);
  EXPECT_EQ(data.table, b.Bytes());

  std::vector<uint8_t> overlong = block;
  // The whole block's size is given as the table's length. The header takes eight bytes of it, so
  // the claim runs eight bytes past the end.
  overlong[4] = static_cast<uint8_t>(block.size());  // claims more than it holds
  EXPECT_FALSE(platform::SplitRawSmbiosBlock(overlong.data(), overlong.size(), data));
  // The table of the successful split above must not remain in data after a failure.
  EXPECT_TRUE(data.table.empty());
  // Seven bytes are one short of the header.
  EXPECT_FALSE(platform::SplitRawSmbiosBlock(block.data(), 7, data));
  EXPECT_FALSE(platform::SplitRawSmbiosBlock(nullptr, 0, data));
}

// Stands for the system's firmware and counts its reads, so a test can tell whether an answer came
// from here or from the file.
class StubFirmware : public platform::IFirmware {
 public:
  int reads = 0;
  bool ReadSmbios(platform::SmbiosData& data, std::string&) override {
    ++reads;
    // A lone end structure: type 127, length 4, handle 0, then the two NULs of an empty string
    // set.
    data.table = {127, 4, 0, 0, 0, 0};
    return true;
  }
};

TEST(SmbiosTable, TheSimulationSettingReadsTheTableFromAFile) {
  fakes::FakePlatform fake;
  StubFirmware system;
  platform::InstallFirmware(&system);
  SmbiosBuilder b;
  b.System("Hasee Computer").End();
  fake.files.AddFile("C:\\sim\\smbios.bin", b.Text());

  platform::SmbiosData data;
  std::string error;
  ASSERT_TRUE(platform::Firmware().ReadSmbios(data, error));
  EXPECT_EQ(system.reads, 1) << "without the setting the system's firmware answers";
  EXPECT_EQ(data.table.size(), 6u);

  fake.env.variables["VBX_SIMULATED_SMBIOS"] = "C:\\sim\\smbios.bin";
  ASSERT_TRUE(platform::Firmware().ReadSmbios(data, error));
  EXPECT_EQ(system.reads, 1);
  EXPECT_EQ(data.table, b.Bytes());

  // A file that cannot be read is an error and not a reason to ask the system: the stub would have
  // returned true.
  fake.env.variables["VBX_SIMULATED_SMBIOS"] = "C:\\sim\\missing.bin";
  EXPECT_FALSE(platform::Firmware().ReadSmbios(data, error));
  EXPECT_NE(error.find("missing.bin"), std::string::npos);
  EXPECT_TRUE(data.table.empty());

  // The stub lives on this test's stack, so it has to be uninstalled before the test returns.
  platform::InstallFirmware(nullptr);
  fake.env.variables.erase("VBX_SIMULATED_SMBIOS");
  EXPECT_FALSE(platform::Firmware().ReadSmbios(data, error)) << "no firmware installed: no table";
  EXPECT_EQ(error, "No firmware tables");
}

}  // namespace
}  // namespace vbx::testing
