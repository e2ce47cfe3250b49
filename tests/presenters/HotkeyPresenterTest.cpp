// The hotkey sub-page: types, the brands of a type, the key of a brand, and
// this computer's own key.
#include "presenters/HotkeyPresenter.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "online/SmbiosBuilder.h"

namespace vbx::testing {
namespace {

// Gives a source whose SMBIOS table names the maker on the baseboard and has enclosure type 0x0A,
// a notebook.
online::SmbiosSource Notebook(const std::string& maker) {
  SmbiosBuilder b;
  b.Baseboard(maker).Enclosure(0x0A).End();
  // The bytes are captured by value, so the source stays usable after the builder is gone and
  // gives the same table on each call.
  return [bytes = b.Bytes()](platform::SmbiosData& data, std::string&) {
    data.table = bytes;
    return true;
  };
}

// The position in the list, or -1 when absent, which the callers test for before using it as a
// brand index.
int IndexOf(const std::vector<std::string>& list, const std::string& item) {
  const auto at = std::find(list.begin(), list.end(), item);
  return at == list.end() ? -1 : static_cast<int>(at - list.begin());
}

TEST(HotkeyPage, TypesBrandsAndKeys) {
  // This computer is a Sony notebook: the page still starts with desktops.
  online::THotkeyClass hotkeys(Notebook("Sony Corporation"));
  THotkeyPresenter page(hotkeys);
  page.Fill();
  // A reference to the live state: the checks below read it again after each call on the page
  // without fetching it anew.
  const auto& s = page.State();
  EXPECT_EQ(s.types, (std::vector<std::string>{"台式机", "笔记本"}));
  EXPECT_EQ(s.type, 0);
  ASSERT_EQ(s.brands.size(), 46u);
  EXPECT_EQ(s.brand, 0);
  EXPECT_EQ(s.brands[0], "eMachines");
  EXPECT_TRUE(s.keyShown);
  EXPECT_EQ(s.key, "F12");

  struct Case {
    int type;
    const char* brand;
    const char* key;
  } cases[] = {
      {0, "戴尔", "ESC或F12"}, {1, "戴尔", "F12"},     {0, "索尼", "F8"},   {1, "索尼", "ESC或F11"},
      {0, "三星", "F12"},      {0, "Intel", "F10或F12"}, {1, "华硕", "ESC"}, {0, "苹果", "开机长按option键"},
      {1, "微软平板", "无"},
  };
  // The key depends on type and brand together: 戴尔 gives ESC或F12 for type 0 but F12 for type 1.
  // The index is looked up after ChooseType because each type has its own brand list.
  for (const auto& c : cases) {
    page.ChooseType(c.type);
    EXPECT_EQ(s.brand, 0) << "a new type chooses its first brand";
    const int index = IndexOf(s.brands, c.brand);
    ASSERT_GE(index, 0) << c.brand;
    page.ChooseBrand(index);
    EXPECT_EQ(s.key, c.key) << c.brand << " " << c.type;
    EXPECT_TRUE(s.keyShown) << c.brand;
  }

  page.ChooseType(1);
  EXPECT_EQ(s.brands.size(), 30u);
  EXPECT_EQ(IndexOf(s.brands, "Intel"), -1) << "no notebook key for Intel";
  page.ChooseBrand(-1);
  EXPECT_FALSE(s.keyShown) << "no brand chosen: both labels hidden";
  EXPECT_EQ(s.key, "");
  // Past the end of the 30 brands; treated like -1, with no key shown.
  page.ChooseBrand(99);
  EXPECT_FALSE(s.keyShown);

  // Showing the page again starts over with desktops.
  page.Fill();
  EXPECT_EQ(s.type, 0);
  EXPECT_EQ(s.brands.size(), 46u);
}

TEST(HotkeyPage, OwnKeyShownOnlyWhenOneCameBack) {
  online::THotkeyClass hotkeys(Notebook("Dell Inc."));
  THotkeyPresenter page(hotkeys);
  EXPECT_FALSE(page.State().ownKeyShown) << "hidden until the start-up lookup answered";
  // The presenter is handed the key rather than looking it up. F12 is the notebook key for this
  // maker; the desktop one would be ESC或F12.
  page.OwnHotkeyFound(hotkeys.GetHotkey("", online::ctAuto));
  EXPECT_TRUE(page.State().ownKeyShown);
  EXPECT_EQ(page.State().ownKey, "F12");
  page.OwnHotkeyFound("");
  EXPECT_FALSE(page.State().ownKeyShown);
}

}  // namespace
}  // namespace vbx::testing
