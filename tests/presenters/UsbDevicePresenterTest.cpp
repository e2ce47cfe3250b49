/*
 * Runs the USB page's decisions against a scripted engine and asker. Tests set the sticks,
 * refusals and verdict on the engine and queue the user's answers, then read back the prompts and
 * the posted requests. RebuildList has to follow each change of the sticks, because it fills the
 * list the actions work on and picks the selected entry. A posted make or upgrade leaves the page
 * disabled until its completion call enables it again.
 */
#include "presenters/UsbDevicePresenter.h"

#include <gtest/gtest.h>

#include "FakePageEngine.h"

namespace vbx::testing {
namespace {

class UsbDevicePresenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.usb = {{1, "(hd1)Stick A (8.0 GB)", false}, {2, "(hd2)Stick B (2.0 GB)", false}};
    presenter.RebuildList();
  }
  FakePageEngine engine;
  ScriptedAsker asker;
  // Declared after engine and asker because members are constructed in that order and this one is
  // built from both.
  TUsbDevicePresenter presenter{engine, asker.Function()};
};

// The selection is recomputed on each rebuild. After the stick at index 1 is removed it returns to
// 0 and does not point past the end of the list.
TEST_F(UsbDevicePresenterTest, ListSelectsTheNewlyArrivedStickElseTheFirst) {
  EXPECT_EQ(presenter.Items().size(), 2u);
  EXPECT_EQ(presenter.Selected(), 0);
  engine.usb[1].newlyArrived = true;
  presenter.RebuildList();
  EXPECT_EQ(presenter.Selected(), 1);
  engine.usb.pop_back();
  presenter.RebuildList();
  EXPECT_EQ(presenter.Selected(), 0);
}

// The placeholder is a list entry too, so a count of one does not prove that a stick is present.
// The actions must recognise it and post nothing.
TEST_F(UsbDevicePresenterTest, NoStickShowsThePlaceholderAndMakeShowsItsText) {
  engine.usb.clear();
  presenter.RebuildList();
  ASSERT_EQ(presenter.Items().size(), 1u);
  EXPECT_EQ(presenter.Items()[0].text, "请插入需要制作启动盘的U盘");
  for (auto action : {&TUsbDevicePresenter::Make, &TUsbDevicePresenter::Upgrade, &TUsbDevicePresenter::Reset}) {
    asker.asked.clear();
    EXPECT_FALSE((presenter.*action)());
    ASSERT_EQ(asker.asked.size(), 1u);
    EXPECT_EQ(asker.LastText(), "请插入需要制作启动盘的U盘");
    EXPECT_EQ(asker.asked[0].icon, PromptIcon::Information);
  }
  EXPECT_TRUE(engine.requests.empty());
  EXPECT_TRUE(presenter.Enabled());
}

TEST_F(UsbDevicePresenterTest, CheckRefusalIsShownAndNothingPosted) {
  engine.usbRefusal = kTextDiskInUse;
  EXPECT_FALSE(presenter.Make());
  EXPECT_FALSE(presenter.Test(1));
  EXPECT_EQ(asker.LastText(), kTextDiskInUse);
  EXPECT_TRUE(engine.requests.empty());
}

// Verdicts 0 and 2 ask for a plain confirmation and post with EFI. Verdict 1 offers three answers,
// where No still posts but without EFI and only Cancel stops. Verdict 3 shows its message and
// posts nothing.
TEST_F(UsbDevicePresenterTest, MakeConfirmationPerVerdict) {
  struct Case {
    int verdict;
    std::vector<PromptAnswer> answers;
    bool posted;
    bool efi;
    const char* textEnd;
  } cases[] = {
      {0, {PromptAnswer::Ok}, true, true, "您确定要继续制作吗？"},
      {0, {PromptAnswer::Cancel}, false, false, "您确定要继续制作吗？"},
      {1, {PromptAnswer::Yes}, true, true, "是否扩展EFI启动支持？"},
      {1, {PromptAnswer::No}, true, false, "是否扩展EFI启动支持？"},
      {1, {PromptAnswer::Cancel}, false, false, "是否扩展EFI启动支持？"},
      {2, {PromptAnswer::Ok}, true, true, "您确定要继续制作吗？"},
      {3, {}, false, false, "U盘空间不足，无法制作，请使用更大容量U盘制作"},
  };
  for (const auto& c : cases) {
    FakePageEngine e;
    e.usb = {{4, "(hd4)Stick (8.0 GB)", false}};
    e.verdict = c.verdict;
    e.defaultMode = 1;
    ScriptedAsker a;
    a.answers.assign(c.answers.begin(), c.answers.end());
    TUsbDevicePresenter p(e, a.Function());
    p.RebuildList();
    p.usbMode = 1;
    SCOPED_TRACE(c.verdict);
    EXPECT_EQ(p.Make(), c.posted);
    ASSERT_EQ(a.asked.size(), 1u);
    const std::string text = a.LastText();
    EXPECT_EQ(text.substr(text.size() - std::string(c.textEnd).size()), c.textEnd);
    if (c.verdict != 3) {
      // rfind with position 0 can match only at the start, so this tests the beginning of the
      // text: the stick's list entry, then the backup warning.
      EXPECT_EQ(text.rfind("(hd4)Stick (8.0 GB)\r\n请自行备份该U盘的重要数据，以免丢失。\r\n", 0), 0u);
      EXPECT_EQ(a.asked[0].caption, "将会删除U盘全部数据，且不可以恢复");
      EXPECT_EQ(a.asked[0].defaultAnswer, PromptAnswer::Cancel);
    }
    EXPECT_EQ(e.requests.size(), c.posted ? 1u : 0u);
    EXPECT_EQ(p.Enabled(), !c.posted) << "the page is disabled when posting";
    if (c.posted) {
      EXPECT_EQ(e.make.disk, 4);
      EXPECT_EQ(e.make.efi, c.efi);
      EXPECT_EQ(e.make.usbMode, 1);
      EXPECT_EQ(e.make.method, 1);
      // No file system was chosen in this test, so 2 is the page's initial choice.
      EXPECT_EQ(e.make.fileSystem, 2);
      // Only the length of the identifier is checked, not its characters.
      EXPECT_EQ(e.make.operationId.size(), 32u);
      EXPECT_EQ(e.make.attempt, 0);
    }
  }
}

// Two answers for two calls: the cancelled reset posts nothing, so the log ends with a single
// request. An empty text passed to RestoreDone means success.
TEST_F(UsbDevicePresenterTest, ResetAsksWithItsCaptionAndPostsOnOk) {
  asker.answers = {PromptAnswer::Cancel, PromptAnswer::Ok};
  EXPECT_FALSE(presenter.Reset());
  EXPECT_EQ(asker.asked[0].caption, "即将开始还原空间");
  EXPECT_EQ(asker.LastText(), "(hd1)Stick A (8.0 GB)\r\n请自行备份该U盘的重要数据，以免丢失。\r\n您确定要继续吗？");
  EXPECT_TRUE(presenter.Reset());
  EXPECT_EQ(engine.requests, std::vector<std::string>{"restore 1"});
  presenter.RestoreDone("");
  EXPECT_EQ(asker.LastText(), "还原U盘空间成功！");
  EXPECT_TRUE(presenter.Enabled());
}

// Select takes a list index while the requests carry the disk number: index 1 is disk 2.
TEST_F(UsbDevicePresenterTest, UpgradeAndTestPostWithTheListText) {
  presenter.Select(1);
  EXPECT_TRUE(presenter.Upgrade());
  EXPECT_FALSE(presenter.Enabled());
  presenter.UpgradeCheckDone(false);
  EXPECT_TRUE(presenter.Enabled());
  EXPECT_TRUE(presenter.Test(2));
  EXPECT_EQ(engine.requests, (std::vector<std::string>{"upgrade 2 (hd2)Stick B (2.0 GB)", "sim 2  2"}));
}

// The choice changes only after the engine agrees. With the refusal set, choice 1 shows the
// engine's text and 0 stays; with it cleared, the same choice succeeds.
TEST_F(UsbDevicePresenterTest, ExFatRefusedKeepsThePreviousChoice) {
  EXPECT_TRUE(presenter.ChooseFileSystem(0));
  engine.exFatRefusal = "需要安装 KB955704";
  EXPECT_FALSE(presenter.ChooseFileSystem(1));
  EXPECT_EQ(presenter.FileSystem(), 0);
  ASSERT_EQ(asker.asked.size(), 1u);
  EXPECT_EQ(asker.asked[0].icon, PromptIcon::Error);
  EXPECT_EQ(asker.LastText(), "需要安装 KB955704");
  engine.exFatRefusal.clear();
  EXPECT_TRUE(presenter.ChooseFileSystem(1));
  EXPECT_EQ(presenter.FileSystem(), 1);
}

TEST_F(UsbDevicePresenterTest, BusyRefusesEveryAction) {
  engine.busy = true;
  EXPECT_FALSE(presenter.Make());
  EXPECT_FALSE(presenter.Personalise());
  EXPECT_EQ(asker.LastText(), "程序正在工作，请稍候...");
  EXPECT_TRUE(engine.requests.empty());
}

// MakeDone returns true only when the tutorial is accepted. An error text is shown alone, without
// the tutorial question, and the second argument selects the upgrade wording over the make
// wording.
TEST_F(UsbDevicePresenterTest, MakeDoneOffersTheTutorialWithNoAsDefault) {
  presenter.Make();
  asker.answers = {PromptAnswer::Yes};
  EXPECT_TRUE(presenter.MakeDone("", false));
  EXPECT_EQ(asker.LastText(), "恭喜您，启动U盘制作成功！\r\n\r\n是否需要查看教程呢？");
  EXPECT_EQ(asker.asked.back().defaultAnswer, PromptAnswer::No);
  EXPECT_EQ(asker.asked.back().buttons, PromptButtons::YesNo);
  EXPECT_TRUE(presenter.Enabled());
  EXPECT_FALSE(presenter.MakeDone("该功能暂不可用。", true));
  EXPECT_EQ(asker.LastText(), "该功能暂不可用。");
  EXPECT_FALSE(presenter.MakeDone("", true));
  EXPECT_EQ(asker.LastText(), "恭喜您，启动U盘升级成功！\r\n\r\n是否需要查看教程呢？");
}

}  // namespace
}  // namespace vbx::testing
