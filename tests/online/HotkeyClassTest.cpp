// The boot hotkey lookup: the built-in brand table, the lookups by maker,
// brand and computer type, the brand lists, and the memory and processor
// texts read from a handmade SMBIOS table.
#include "online/HotkeyClass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "online/SmbiosBuilder.h"

namespace vbx::testing {
namespace {

using namespace online;

// The lambda holds its own copy of the bytes, so the vector passed in may be a temporary. It keeps
// only the pointer in `reads`, so that counter must outlive each copy of the source, and its
// increment is not atomic.
SmbiosSource TableSource(std::vector<uint8_t> bytes, int* reads = nullptr) {
  return [bytes, reads](platform::SmbiosData& data, std::string&) {
    if (reads) ++*reads;
    data.table = bytes;
    return true;
  };
}

// Leaves the data untouched and fails with a text of its own, which LastError is expected to hand
// on word for word.
SmbiosSource NoTable() {
  return [](platform::SmbiosData&, std::string& error) {
    error = "No firmware tables";
    return false;
  };
}

TEST(HotkeyTable, HoldsEveryRowInItsOrder) {
  const auto rows = THotkeyClass::ParseBrandTable(THotkeyClass::BuiltInBrandTable());
  // An ASSERT, because the loop below indexes the rows directly: row 148 reads rows[147], which
  // would run past the end of a shorter table.
  ASSERT_EQ(rows.size(), 148u);
  // Rows by their number (1-based), with their group's brand and keys.
  struct Row {
    int number;
    // The columns are maker, brand, desktop key and notebook key. Row 5 thus gives Dell "ESC或F12"
    // on a desktop and "F12" on a notebook, as the lookup cases further down expect.
    BrandRow row;
  } expected[] = {
      {1, {"LENOVO", "联想", "F12", "F12"}},
      {2, {"BIOSTAR Group", "映泰", "F9", ""}},
      {5, {"Dell Inc.", "戴尔", "ESC或F12", "F12"}},
      {7, {"Intel Corporation", "Intel", "F10或F12", ""}},
      {15, {"Sony Corporation", "索尼", "", "ESC或F11"}},
      {26, {"PEGATRON CORPORATION", "和硕", "F11", "F11"}},
      {29, {"Intel", "Intel", "F12", ""}},
      {34, {"Apple Inc.", "苹果", "开机长按option键", "开机长按option键"}},
      {48, {"Microsoft Corporation", "微软平板", "无", "无"}},
      {68, {"MICRO-STAR INT&#39;L CO., LTD", "微星", "F11", "F11"}},
      {69, {"SONY", "索尼", "F8", ""}},
      {75, {"Quntumn Designs Limited", "", "F12", "F12"}},
      {103, {"Fo%", "富士康", "ESC或F12", ""}},
      {125, {"??1?Macbook Air", "苹果", "", "开机长按option键"}},
      {128, {"Samsung RV520-S02", "三星", "F12", "F12"}},
      {142, {"Lenovo Inc.", "", "F12", "F12"}},
      {143, {"Hewleet-Packard", "惠普", "F9或F12", "F9"}},
      {148, {"MICRO-STAR INT&#39;L CO.,LTD", "微星", "F11", "F11"}},
  };
  for (const auto& e : expected) EXPECT_EQ(rows[e.number - 1], e.row) << "row " << e.number;
  // Every key is one of the texts the table knows.
  const std::vector<std::string> keys = {"",         "F7",       "F8",       "F9",       "F10",     "F11",
                                         "F12",      "ESC",      "ESC或F12", "ESC或F11", "F10或F12", "F9或F12",
                                         "F8或F11",  "F11或F12", "ESC或F8",  "开机长按option键", "无"};
  for (size_t i = 0; i < rows.size(); ++i)
    for (int column : {2, 3})
      EXPECT_NE(std::find(keys.begin(), keys.end(), rows[i][column]), keys.end()) << "row " << i + 1;
}

// B has three strings, C five, D is a bare string, E holds a number and one entry is null. Only A
// and G remain, in their order; G shows that an empty key is still a valid string.
TEST(HotkeyTable, RowsThatAreNotFourStringsAreSkipped) {
  const auto rows = THotkeyClass::ParseBrandTable(
      R"([["A","甲","F1","F2"], ["B","乙","F3"], ["C","丙","F4","F5","x"], "D", ["E",1,"F6","F7"],
          null, ["G","丁","F8",""]])");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], "A");
  EXPECT_EQ(rows[1][0], "G");
  // A root that is no array and a text that breaks off both yield an empty table rather than an
  // exception or a partial result.
  EXPECT_TRUE(THotkeyClass::ParseBrandTable("{\"a\":1}").empty());
  EXPECT_TRUE(THotkeyClass::ParseBrandTable("[[\"cut").empty());
}

// A machine described by its SMBIOS makers and chassis.
std::vector<uint8_t> Machine(const std::string& board, const std::string& system, uint8_t chassis) {
  SmbiosBuilder b;
  b.System(system).Baseboard(board).Enclosure(chassis).End();
  // Bytes() returns a reference into the local builder, so the return by value has to copy the
  // table before the builder goes away.
  return b.Bytes();
}

// A given maker is looked up whatever the machine's own maker is; an empty one stands for the
// machine's. A row can match by its maker or its brand: "Intel" stops at row 7 through the brand
// column, giving "F10或F12", though row 29 has that very maker with "F12". For "索尼" the desktop
// search has to pass row 15, whose desktop key is empty, to find "F8" in row 69.
TEST(HotkeyLookup, KeysByMakerBrandAndType) {
  const auto desktopDell = Machine("Dell Inc.", "Dell Inc.", 0x03);
  struct Case {
    const char* name;
    // With ctAuto the chassis byte decides the type. 8Ah without its top bit is 0Ah, a notebook,
    // so Dell gives "F12". The Sony case with 0Eh expects an empty key because row 15 has only a
    // notebook key; taken as a notebook it would give "ESC或F11".
    std::vector<uint8_t> smbios;
    std::string maker;
    TComputerType type;
    std::string key;
  } cases[] = {
      {"Dell notebook", desktopDell, "Dell Inc.", ctNotebook, "F12"},
      {"Dell desktop", desktopDell, "Dell Inc.", ctDesktop, "ESC或F12"},
      {"maker trimmed, any case", desktopDell, "  dell inc.  ", ctDesktop, "ESC或F12"},
      {"Intel: row 7's brand comes before row 29", desktopDell, "Intel", ctDesktop, "F10或F12"},
      {"Intel Corp. reaches row 43", desktopDell, "Intel Corp.", ctDesktop, "F12"},
      {"Sony Corporation has no desktop key", desktopDell, "Sony Corporation", ctDesktop, ""},
      {"the brand 索尼 reaches row 69", desktopDell, "索尼", ctDesktop, "F8"},
      {"the brand 三星 reaches row 128", desktopDell, "三星", ctDesktop, "F12"},
      {"a brand without a notebook key", desktopDell, "华擎", ctNotebook, ""},
      {"the entity text is matched as it stands", desktopDell, "MICRO-STAR INT&#39;L CO.,LTD", ctDesktop, "F11"},
      {"a maker of no row", desktopDell, "Contoso", ctDesktop, ""},
      {"this computer: its baseboard maker and chassis", desktopDell, "", ctAuto, "ESC或F12"},
      {"this computer: a notebook chassis", Machine("Dell Inc.", "Dell Inc.", 0x0A), "", ctAuto, "F12"},
      {"this computer: the lock bit is no type", Machine("Dell Inc.", "", 0x8A), "", ctAuto, "F12"},
      {"chassis 09h (LapTop) counts as desktop", Machine("Dell Inc.", "", 0x09), "", ctAuto, "ESC或F12"},
      {"chassis 0Eh (Sub Notebook) counts as desktop", Machine("Sony Corporation", "", 0x0E), "", ctAuto, ""},
      {"an empty baseboard maker: the system maker", Machine("", "Sony Corporation", 0x0A), "", ctAuto, "ESC或F11"},
      {"a blank baseboard maker: the system maker", Machine("   ", "Acer", 0x03), "", ctAuto, "F12"},
      {"no maker at all", Machine("", "", 0x0A), "", ctAuto, ""},
      {"a named maker on this computer's type", Machine("", "", 0x0A), "Sony Corporation", ctAuto, "ESC或F11"},
  };
  for (const auto& c : cases) {
    // A new object for each case, since the table is read once per object and a shared one would
    // keep the first machine.
    THotkeyClass hotkeys(TableSource(c.smbios));
    EXPECT_EQ(hotkeys.GetHotkey(c.maker, c.type), c.key) << c.name;
  }
}

TEST(HotkeyLookup, WithoutSmbiosDataANamedBrandIsStillLookedUp) {
  THotkeyClass hotkeys(NoTable());
  EXPECT_FALSE(hotkeys.Load());
  EXPECT_EQ(hotkeys.LastError(), "No firmware tables");
  EXPECT_EQ(hotkeys.ComputerType(), ctDesktop);
  EXPECT_EQ(hotkeys.OwnMaker(), "");
  EXPECT_EQ(hotkeys.GetHotkey("", ctAuto), "");
  // Naming the type does not help here: without a maker from the firmware there is nothing to look
  // up.
  EXPECT_EQ(hotkeys.GetHotkey("", ctNotebook), "");
  EXPECT_EQ(hotkeys.GetHotkey("Dell Inc.", ctNotebook), "F12");
  EXPECT_EQ(hotkeys.GetHotkey("Dell Inc.", ctAuto), "ESC或F12") << "the type falls back to desktop";
  EXPECT_EQ(hotkeys.MemoryMB(), 0u);
  EXPECT_TRUE(hotkeys.MemoryModules().empty());
  EXPECT_EQ(hotkeys.ProcessorText(), "");
  std::vector<std::string> brands;
  EXPECT_TRUE(hotkeys.BrandNames(ctNotebook, brands));
  EXPECT_EQ(brands.size(), 30u);
}

TEST(HotkeyLookup, ABrokenTableCountsAsNoData) {
  // The four bytes are one header: type 1 with a length of 40h, so it claims 64 bytes where the
  // table has 4.
  THotkeyClass hotkeys(TableSource({1, 0x40, 0, 0}));
  EXPECT_FALSE(hotkeys.Load());
  // A parser error gets a prefix, unlike the source's own error in the test above, which arrives
  // unchanged.
  EXPECT_EQ(hotkeys.LastError(), "SMBIOS data not readable: Structure length past the end of the table");
  EXPECT_EQ(hotkeys.GetHotkey("", ctAuto), "");
}

TEST(HotkeyLookup, BrandListsOfBothTypes) {
  THotkeyClass hotkeys(TableSource(Machine("LENOVO", "LENOVO", 0x0A)));
  struct Case {
    TComputerType type;
    size_t count;
    // The empty name is absent from both lists although rows such as 75 have keys but no brand:
    // such rows must add no entry.
    std::vector<std::string> present, absent;
    std::string first;
  } cases[] = {
      {ctDesktop, 46, {"Intel", "索尼", "三星", "映泰", "苹果", "微软平板"}, {"东芝", "仁宝", "富士通", ""}, "eMachines"},
      {ctNotebook, 30, {"东芝", "仁宝", "富士通", "索尼", "苹果"}, {"Intel", "映泰", "华擎", ""}, "eMachines"},
  };
  for (const auto& c : cases) {
    // The old entry shows that BrandNames replaces the list: if it appended, the count would be
    // one too high.
    std::vector<std::string> list = {"left over"};
    ASSERT_TRUE(hotkeys.BrandNames(c.type, list));
    EXPECT_EQ(list.size(), c.count) << int(c.type);
    EXPECT_EQ(list.front(), c.first) << "ASCII names sort without regard to case";
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](const std::string& a, const std::string& b) {
      std::string la = a, lb = b;
      // Both copies are lowered before comparing. The cast to unsigned char matters because the
      // UTF-8 bytes of the Chinese names can be negative as char, and std::tolower is undefined
      // for such values.
      for (auto* s : {&la, &lb})
        for (auto& ch : *s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return la < lb;
    })) << int(c.type);
    // std::unique compares neighbours only, so it relies on the order checked just above. It may
    // also move elements, hence the copy.
    auto sorted = list;
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end()) << "each brand once";
    for (const auto& b : c.present) EXPECT_NE(std::find(list.begin(), list.end(), b), list.end()) << b;
    for (const auto& b : c.absent) EXPECT_EQ(std::find(list.begin(), list.end(), b), list.end()) << b;
  }
  // The automatic type is this computer's: a notebook here.
  std::vector<std::string> automatic;
  ASSERT_TRUE(hotkeys.BrandNames(ctAuto, automatic));
  EXPECT_EQ(automatic.size(), 30u);
}

TEST(HotkeyLookup, MemoryAndProcessorOfThisComputer) {
  // The size word counts megabytes, so 2000h is 8192 MB. 7FFFh refers to the extended size, here
  // 32768 MB. A set top bit switches to KiB: 8200h is 200h, or 512 KiB.
  SmbiosBuilder b;
  b.System("Hewlett-Packard")
      .Processor("  Intel(R) Core(TM) i7-4770 CPU @ 3.40GHz  ")
      .Processor("second socket")
      .Memory(0x2000, 0x18, 1600, "Samsung")            // 8 GB DDR3
      .Memory(0x0000, 0x02, 0, "Unknown")               // an empty slot
      .Memory(0x7FFF, 0x1A, 2400, "UNKNOWN", true, 32768)  // 32 GB, a type past the list
      .Memory(0x8200, 0x12, 266, "")                    // 512 KiB in KiB units
      .Memory(0xFFFF, 0x18, 1600, "Hynix")              // size unknown: not counted
      .End();
  THotkeyClass hotkeys(TableSource(b.Bytes()));
  ASSERT_TRUE(hotkeys.Load());
  // The 512 KiB module adds 0, as it is less than a whole megabyte.
  EXPECT_EQ(hotkeys.MemoryMB(), 8192u + 32768u + 0u);
  // The empty slot and the module of unknown size get no text. The 512 KiB one does: 512 / 1048576
  // GB, printed with six significant digits. "UNKNOWN" is dropped in any letter case, and so is
  // the name of a type that is not listed.
  EXPECT_EQ(hotkeys.MemoryModules(),
            (std::vector<std::string>{"Samsung DDR3 1600 8GB", "2400 32GB", "DDR 266 0.000488281GB"}));
  // The first processor counts; its version string is trimmed at both ends and the second socket
  // is ignored.
  EXPECT_EQ(hotkeys.ProcessorText(), "Intel(R) Core(TM) i7-4770 CPU @ 3.40GHz");
}

TEST(HotkeyLookup, MemoryModuleTexts) {
  struct Case {
    std::string maker;
    uint8_t type;
    uint16_t speed;
    // The size is in KiB, so 1 << 19 is 524288 / 1048576 = 0.5 GB and 4 << 20 is 4 GB.
    uint64_t kib;
    // Parts without text leave no gap: "unknown" and type 02h vanish, yet a speed of 0 is still
    // written, giving "0 2GB". Double spaces shrink to one, also where "Unknown" is cut from the
    // middle of a maker.
    std::string text;
  } cases[] = {
      {"Kingston", 0x18, 1333, 4ull << 20, "Kingston DDR3 1333 4GB"},
      {"Kingston", 0x13, 800, 1ull << 19, "Kingston DDR2 800 0.5GB"},
      {"unknown", 0x02, 0, 2ull << 20, "0 2GB"},
      {"Micron  Technology", 0x19, 667, 1ull << 21, "Micron Technology FBD2 667 2GB"},
      {"NoName Unknown Co", 0x1A, 3200, 16ull << 20, "NoName Co 3200 16GB"},
  };
  for (const auto& c : cases) {
    SmbiosMemoryDevice m;
    m.manufacturer = c.maker;
    m.memoryType = c.type;
    m.speedMHz = c.speed;
    m.sizeKiB = c.kib;
    EXPECT_EQ(THotkeyClass::MemoryModuleText(m), c.text) << c.maker;
  }
}

TEST(HotkeyLookup, LoadsOnceEvenWhenAskedFromTwoThreads) {
  int reads = 0;
  // Atomic, because if the load ran twice both threads could be in the source at once. The plain
  // `reads` relies on the single load this test expects.
  std::atomic<int> calls{0};
  auto counted = [&calls, source = TableSource(Machine("Acer", "Acer", 3), &reads)](platform::SmbiosData& d,
                                                                                    std::string& e) {
    ++calls;
    return source(d, e);
  };
  THotkeyClass hotkeys(counted);
  std::string a, b;
  // Both threads ask an object that has not loaded yet, so either may trigger the load; the other
  // must get the finished result and not an empty key.
  std::thread other([&] { a = hotkeys.GetHotkey("", ctAuto); });
  b = hotkeys.GetHotkey("", ctAuto);
  // The join has to come before `a` is read, as the other thread writes it.
  other.join();
  EXPECT_EQ(a, "F12");
  EXPECT_EQ(b, "F12");
  // A later Load reports the stored success without going back to the source, so the counts below
  // stay at 1.
  EXPECT_TRUE(hotkeys.Load());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(reads, 1);
}

}  // namespace
}  // namespace vbx::testing
