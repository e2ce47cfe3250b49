// The boot hotkeys on Windows: the SMBIOS table through the firmware-table
// call and through WMI, the simulation setting that replaces it, and the real
// program's hotkey page with the key of this (simulated) computer.
#include <gtest/gtest.h>

#include "GuiTestSupport.h"
#include "online/HotkeyClass.h"
#include "online/SmbiosBuilder.h"
#include "online/SmbiosTable.h"
#include "platform/Firmware.h"
#include "platform/win32/Win32Firmware.h"
#include "ui/Controls.h"

namespace vbx::testing {
namespace {

// A Dell notebook, as its firmware describes it.
std::vector<uint8_t> DellNotebook() {
  SmbiosBuilder b;
  // The simulation test reads these values back: the 0x1000 given to Memory() is 4096, so
  // MemoryMB() must answer 4096 and the module's text must say 4GB, while 0x18 comes back as DDR3.
  // A change here has to be made in those expectations too.
  b.System("Dell Inc.", "Latitude E6410")
      .Baseboard("Dell Inc.")
      .Enclosure(0x0A)
      .Processor("Intel(R) Core(TM) i5 CPU M 520 @ 2.40GHz")
      .Memory(0x1000, 0x18, 1333, "Samsung")
      .End();
  return b.Bytes();
}

// Each test gets the Dell table as a file, but the file takes effect only once the test calls
// Simulate(). The first two tests leave that out, so the firmware-table and WMI calls are asked
// about the computer itself.
class HotkeyWin32 : public Win32Test {
 protected:
  void SetUp() override {
    Win32Test::SetUp();
    table_ = In("smbios.bin");
    const auto bytes = DellNotebook();
    // The string is built from a pair of iterators, not from a C string, because the table
    // contains zero bytes that would otherwise cut it short.
    WriteFileBytes(table_, std::string(bytes.begin(), bytes.end()));
  }
  void TearDown() override {
    // The environment belongs to the whole test process, so a value left here would carry over
    // into the next test. A null value removes the variable.
    SetEnvironmentVariableW(L"VBX_SIMULATED_SMBIOS", nullptr);
    Win32Test::TearDown();
  }
  void Simulate() { SetEnvironmentVariableW(L"VBX_SIMULATED_SMBIOS", win32::Widen(table_).c_str()); }
  std::string table_;
};

TEST_F(HotkeyWin32, TheFirmwareTableCallGivesAReadableTable) {
  platform::SmbiosData call;
  std::string callError;
  ASSERT_TRUE(win32::ReadSmbiosFromFirmwareTable(call, callError)) << callError;
  EXPECT_GE(call.majorVersion, 2);
  online::TSmbiosTable table;
  // Problem() is checked besides the result, so a table that parses but leaves a complaint fails
  // as well.
  ASSERT_TRUE(table.Parse(call.table)) << table.Problem();
  EXPECT_EQ(table.Problem(), "");
  EXPECT_FALSE(table.Enclosures().empty()) << "every firmware describes its enclosure";

  // The platform's firmware is the same table.
  platform::SmbiosData platformData;
  std::string error;
  ASSERT_TRUE(platform::Firmware().ReadSmbios(platformData, error)) << error;
  EXPECT_EQ(platformData.table, call.table);

  // WMI lists the same table where it fills the class in; wine 8 lists the
  // class with an empty (null) value, which is told as such.
  platform::SmbiosData wmi;
  std::string wmiError;
  if (win32::ReadSmbiosFromWmi(wmi, wmiError)) {
    EXPECT_EQ(wmi.table, call.table);
    EXPECT_EQ(wmi.majorVersion, call.majorVersion);
  } else {
    // Type 1 is VT_NULL. Any other failure text fails the test, so a real WMI error cannot pass as
    // the known empty value.
    EXPECT_EQ(wmiError, "WMI SMBIOS data not readable (0x00000000, type 1)");
  }
}

TEST_F(HotkeyWin32, TheWmiValueIsReadOnlyAsAByteArray) {
  const uint8_t bytes[] = {127, 4, 0, 0, 0, 0};
  // The element count comes first and the lower bound second: six bytes, counted from index 0.
  SAFEARRAYBOUND bound{sizeof bytes, 0};
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_UI1;
  v.parray = SafeArrayCreate(VT_UI1, 1, &bound);
  ASSERT_NE(v.parray, nullptr);
  void* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(v.parray, &data), S_OK);
  memcpy(data, bytes, sizeof bytes);
  // The array stays locked from SafeArrayAccessData to this call, and VariantClear cannot destroy
  // a locked array.
  SafeArrayUnaccessData(v.parray);
  std::vector<uint8_t> read;
  ASSERT_TRUE(win32::BytesOfVariant(v, read));
  EXPECT_EQ(read, std::vector<uint8_t>(bytes, bytes + sizeof bytes));
  VariantClear(&v);

  VARIANT other;
  VariantInit(&other);
  other.vt = VT_NULL;
  // Filled beforehand, so the check for an empty vector proves that a refused value clears the
  // caller's old bytes.
  read = {1, 2};
  EXPECT_FALSE(win32::BytesOfVariant(other, read));
  EXPECT_TRUE(read.empty());
  other.vt = VT_ARRAY | VT_I4;
  SAFEARRAYBOUND words{2, 0};
  other.parray = SafeArrayCreate(VT_I4, 1, &words);
  EXPECT_FALSE(win32::BytesOfVariant(other, read)) << "an array of other items";
  VariantClear(&other);
  // The item type is right this time and only the count is zero, so a refusal can come only from
  // the missing bytes.
  SAFEARRAYBOUND empty{0, 0};
  other.vt = VT_ARRAY | VT_UI1;
  other.parray = SafeArrayCreate(VT_UI1, 1, &empty);
  EXPECT_FALSE(win32::BytesOfVariant(other, read)) << "an empty array";
  VariantClear(&other);
}

TEST_F(HotkeyWin32, TheSimulationSettingReplacesTheFirmware) {
  Simulate();
  platform::SmbiosData data;
  std::string error;
  ASSERT_TRUE(platform::Firmware().ReadSmbios(data, error)) << error;
  EXPECT_EQ(data.table, DellNotebook());
  online::THotkeyClass hotkeys;
  // An empty brand asks for the key of this computer, which is found from the simulated table.
  EXPECT_EQ(hotkeys.GetHotkey("", online::ctAuto), "F12");
  EXPECT_EQ(hotkeys.OwnMaker(), "Dell Inc.");
  EXPECT_EQ(hotkeys.MemoryMB(), 4096u);
  EXPECT_EQ(hotkeys.MemoryModules(), std::vector<std::string>{"Samsung DDR3 1333 4GB"});
  EXPECT_EQ(hotkeys.ProcessorText(), "Intel(R) Core(TM) i5 CPU M 520 @ 2.40GHz");
}

// The real program on the simulated Dell notebook: its own key, then the keys
// of brands chosen on the page.
class HotkeyPageWin32 : public HotkeyWin32 {
 protected:
  void SetUp() override {
    turn_ = CreateMutexW(nullptr, FALSE, L"VbxTestProgramRuns");
    // The named mutex lets one test process at a time run the program. If its holder died, the
    // wait still ends and hands over ownership, so a crashed test does not block the others.
    WaitForSingleObject(turn_, INFINITE);
    HotkeyWin32::SetUp();
    SetEnvironmentVariableW(L"VBX_SIMULATED_DISKS", nullptr);
  }
  void TearDown() override {
    // The program ends first, while its files and the mutex are still held; only then may another
    // test process start its own.
    program_.Stop();
    HotkeyWin32::TearDown();
    ReleaseMutex(turn_);
    CloseHandle(turn_);
  }
  int IndexOf(int id, const std::string& item) const {
    const std::wstring text = win32::Widen(item);
    // Starts as CB_ERR (-1), the value the combo box itself gives for an unknown item, so a call
    // that brings no index also reads as not found. The -1 passed to the search makes it cover the
    // whole list.
    DWORD_PTR index = static_cast<DWORD_PTR>(CB_ERR);
    SendMessageTimeoutW(program_.Control(id), CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                        reinterpret_cast<LPARAM>(text.c_str()), SMTO_ABORTIFHUNG, 5000, &index);
    return static_cast<int>(index);
  }
  // IsWindowVisible also looks at the parent windows, so a control on a hidden page counts as not
  // shown.
  bool Shown(int id) const { return IsWindowVisible(program_.Control(id)) != 0; }

  TProgramUnderTest program_;
  HANDLE turn_ = nullptr;
};

TEST_F(HotkeyPageWin32, BrandKeysAndThisComputersKey) {
  // Must come before Start(): a process receives its environment when it is created, and a later
  // change would not reach it.
  Simulate();
  ASSERT_TRUE(program_.Start(path::Join(ExeDir(), "Veltrobox.exe")));
  program_.Click(ui::kIdSubHotkey);
  ASSERT_TRUE(WaitFor([&] { return Shown(ui::kIdComputerType); })) << "the hotkey page is shown";
  ASSERT_TRUE(WaitFor([&] { return Shown(ui::kIdHotkey2) && TextOf(program_.Control(ui::kIdHotkey2)) == "F12"; }))
      << "this computer's key: " << TextOf(program_.Control(ui::kIdHotkey2));
  EXPECT_TRUE(Shown(ui::kIdHotkey1));
  EXPECT_EQ(TextOf(program_.Control(ui::kIdHotkey1)), "本机U盘启动快捷键：");

  EXPECT_EQ(program_.ItemCount(ui::kIdComputerType), 2);
  EXPECT_EQ(TextOf(program_.Control(ui::kIdComputerType)), "台式机") << "desktops first";
  EXPECT_EQ(program_.ItemCount(ui::kIdBrandName), 46);
  EXPECT_EQ(TextOf(program_.Control(ui::kIdBrandName)), "eMachines") << "the first brand chosen";
  EXPECT_EQ(TextOf(program_.Control(ui::kIdHotkey4)), "F12");
  EXPECT_TRUE(Shown(ui::kIdHotkey3));

  // The key depends on type and brand together: 索尼 gives ESC或F11 under type 1 but F8 under type 0.
  // Each expected key also differs from the one before it, so text left from the previous case
  // cannot pass.
  struct Case {
    int type;
    int brands;
    const char* brand;
    const char* key;
  } cases[] = {
      {1, 30, "索尼", "ESC或F11"},
      {0, 46, "索尼", "F8"},
      {0, 46, "Intel", "F10或F12"},
      {1, 30, "戴尔", "F12"},
      {0, 46, "苹果", "开机长按option键"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.brand);
    program_.Choose(ui::kIdComputerType, c.type);
    // Choosing a type refills the brand list, from 46 to 30 items in the first case. An index
    // looked up before that would belong to the old list.
    ASSERT_TRUE(WaitFor([&] { return program_.ItemCount(ui::kIdBrandName) == c.brands; }))
        << program_.ItemCount(ui::kIdBrandName);
    const int index = IndexOf(ui::kIdBrandName, c.brand);
    ASSERT_GE(index, 0);
    program_.Choose(ui::kIdBrandName, index);
    EXPECT_TRUE(WaitFor([&] { return TextOf(program_.Control(ui::kIdHotkey4)) == c.key; }))
        << TextOf(program_.Control(ui::kIdHotkey4));
    EXPECT_TRUE(Shown(ui::kIdHotkey3));
    EXPECT_TRUE(Shown(ui::kIdHotkey4));
  }
  // The page as the user sees it (build folder, artefacts).
  RedrawWindow(program_.Main(), nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
  // WM_NULL does nothing, but the window's own thread has to answer it, so the picture waits up to
  // five seconds for a busy program.
  SendMessageTimeoutW(program_.Main(), WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 5000, nullptr);
  EXPECT_TRUE(SaveWindowPicture(program_.Main(), path::Join(ArtefactsDir(), "hotkey-page.png")));
}

}  // namespace
}  // namespace vbx::testing
