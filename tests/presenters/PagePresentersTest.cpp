// The local, ISO and main-window presenters.
#include <gtest/gtest.h>

#include "FakePageEngine.h"
#include "presenters/IsoPresenter.h"
#include "presenters/LocalPresenter.h"
#include "presenters/MainPresenter.h"

namespace vbx::testing {
namespace {

// Drives the three presenters without a window. Each test fills FakePageEngine with a machine
// state, scripts the answers ScriptedAsker gives, calls a presenter method, then reads back the
// return value, the last text shown and the requests the engine recorded. An action that is
// refused has to show its reason and leave the request list empty, while an accepted one posts a
// request; completion calls such as InstallDone then arrive by hand. The fixture serves the local
// page, and the other tests build their own fakes because they start from different states.
class LocalPresenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.local = {{"C:", "C: | 本地磁盘 | NTFS | 可用空间：1 GB", true}, {"D:", "D: | Data | NTFS | 可用空间：9 GB", false}};
    // The second drive holds Windows, not the first, so a selection of index 1 can only come from
    // this flag and not from a default of the first row.
    engine.local[0].windowsDrive = false;
    engine.local[1].windowsDrive = true;
    // The drives must be in the engine before this call, since the rebuild is what picks the
    // preselected row.
    presenter.RebuildList(3);
  }
  FakePageEngine engine;
  ScriptedAsker asker;
  // Declared after engine and asker because members are constructed in declaration order and the
  // presenter is built from both.
  TLocalPresenter presenter{engine, asker.Function()};
};

TEST_F(LocalPresenterTest, WindowsDriveIsPreselectedAndThe2003PeLocksTheList) {
  EXPECT_EQ(presenter.Selected(), 1);
  EXPECT_TRUE(presenter.ListEnabled());
  // Same drives, but PE version 1 in place of 3: only the version argument turns the list off.
  presenter.RebuildList(1);
  EXPECT_FALSE(presenter.ListEnabled());
}

// Each refused row breaks one field and keeps the others valid, so lastField identifies the check
// that fired. The wait time is a whole number from 0 to 30: 31, -1, a letter and an empty text
// fail, while " 0 " passes because blanks are trimmed. A title of blanks counts as empty for the
// same reason.
TEST_F(LocalPresenterTest, InputRefusals) {
  struct Case {
    const char* wait;
    const char* password;
    const char* title;
    const char* refusal;  // nullptr: accepted
    LocalField field;
  } cases[] = {
      {"31", "", "PE", kTextWaitTime, LocalField::WaitTime},
      {"a", "", "PE", kTextWaitTime, LocalField::WaitTime},
      {"-1", "", "PE", kTextWaitTime, LocalField::WaitTime},
      {"", "", "PE", kTextWaitTime, LocalField::WaitTime},
      {" 0 ", "", "PE", nullptr, LocalField::None},
      {"30", "abc123", "PE", nullptr, LocalField::None},
      {"5", "密码", "PE", kTextPasswordChars, LocalField::Password},
      {"5", "a?b", "PE", kTextPasswordChars, LocalField::Password},
      {"5", "", "   ", kTextTitleEmpty, LocalField::Title},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.wait) + "|" + c.password + "|" + c.title);
    // A fresh engine and presenter per row, because an accepted install disables the page and
    // leaves a request behind.
    FakePageEngine e;
    e.local = {{"C:", "C:", true}};
    ScriptedAsker a;
    a.answers = {PromptAnswer::Ok};
    TLocalPresenter p(e, a.Function());
    p.RebuildList(3);
    LocalInput input;
    input.waitTime = c.wait;
    input.password = c.password;
    input.title = c.title;
    const bool posted = p.Install(input);
    EXPECT_EQ(posted, c.refusal == nullptr);
    EXPECT_EQ(p.lastField, c.field);
    if (c.refusal) {
      EXPECT_EQ(a.LastText(), c.refusal);
      EXPECT_TRUE(e.requests.empty());
      // The page stays usable after a refusal so that the user can correct the field; an accepted
      // install disables it while the work runs.
      EXPECT_TRUE(p.Enabled());
    } else {
      EXPECT_EQ(a.asked.back().caption, "即将开始安装到 C:");
      EXPECT_EQ(a.LastText(), "即将安装到本地硬盘。\r\n您确定要继续吗？");
      EXPECT_FALSE(p.Enabled());
    }
  }
}

TEST_F(LocalPresenterTest, InstallPostsTrimmedValuesAndUpperCasedHotkey) {
  asker.answers = {PromptAnswer::Ok};
  LocalInput input;
  input.hotkeyMode = true;
  input.hotkey = "f9";
  input.waitTime = "10";
  input.password = " pw ";
  input.title = " My PE ";
  ASSERT_TRUE(presenter.Install(input));
  // No drive is chosen in this test, so the letter comes from the preselected Windows drive.
  EXPECT_EQ(engine.localRequest.letter, "D:");
  EXPECT_EQ(engine.localRequest.hotkey, "F9");
  EXPECT_EQ(engine.localRequest.waitTime, 10);
  EXPECT_EQ(engine.localRequest.password, "pw");
  EXPECT_EQ(engine.localRequest.title, "My PE");
  // An empty error text means success. It brings the success message and makes uninstalling
  // available.
  presenter.InstallDone("");
  EXPECT_EQ(asker.LastText(), "恭喜您，已经成功安装到本地硬盘！");
  EXPECT_TRUE(presenter.UninstallEnabled());
}

TEST_F(LocalPresenterTest, CancelledOrLowSpacePostsNothing) {
  asker.answers = {PromptAnswer::Cancel};
  EXPECT_FALSE(presenter.Install({}));
  engine.systemFree = false;
  EXPECT_FALSE(presenter.Install({}));
  // The space message is the last text shown, so no confirmation follows it.
  EXPECT_EQ(asker.LastText(), kTextSystemDriveLow);
  EXPECT_TRUE(engine.requests.empty());
}

TEST_F(LocalPresenterTest, UefiRefusesHotkeyAndPassword) {
  engine.uefi = true;
  EXPECT_FALSE(presenter.ChooseHotkeyMode());
  EXPECT_EQ(asker.LastText(), kTextUefiHotkey);
  EXPECT_FALSE(presenter.PasswordFocus());
  EXPECT_EQ(asker.LastText(), kTextUefiPassword);
  const size_t shown = asker.asked.size();
  // The second focus is refused as well, only without repeating the message.
  EXPECT_FALSE(presenter.PasswordFocus());
  EXPECT_EQ(asker.asked.size(), shown) << "the password notice is shown on the first focus only";
  // Changed on the engine with no rebuild in between: the boot mode is asked for at each choice,
  // not remembered.
  engine.uefi = false;
  EXPECT_TRUE(presenter.ChooseHotkeyMode());
}

TEST_F(LocalPresenterTest, UninstallNeedsTheInstalledModeAndAConfirmation) {
  // Refused before anything is posted, because the engine does not report a local installation
  // yet.
  EXPECT_FALSE(presenter.Uninstall());
  EXPECT_TRUE(engine.requests.empty());
  engine.localInstalled = true;
  engine.taskPending = true;
  asker.answers = {PromptAnswer::Ok};
  EXPECT_TRUE(presenter.Uninstall());
  EXPECT_EQ(asker.asked.back().caption, "即将开始卸载");
  EXPECT_EQ(engine.requests, std::vector<std::string>{"remove 0 0"});
  presenter.RemoveDone("");
  EXPECT_EQ(asker.LastText(), "从本地硬盘卸载成功！");
  // Success switches uninstalling off again, the reverse of what InstallDone does.
  EXPECT_FALSE(presenter.UninstallEnabled());
}

// Each row sets up one outcome: blank name, unusable folder, overwrite declined, overwrite
// accepted, free path, and a path held by something that is not an image. The last row scripts Yes
// and is still refused, so that case cannot be overridden by an answer.
TEST(IsoPresenter, MakeChecksInOrder) {
  struct Case {
    const char* path;
    bool folderUsable, exists;
    bool taken;  // a file or folder that is not an image is at the path
    PromptAnswer overwrite;
    const char* text;  // last text shown, or "" for none
    bool posted;
  } cases[] = {
      {"   ", true, false, false, PromptAnswer::Yes, kTextIsoNameEmpty, false},
      {"Q:\\ro\\a.iso", false, false, false, PromptAnswer::Yes, kTextIsoDirNotWritable, false},
      {" D:\\out\\a.iso ", true, true, false, PromptAnswer::No, kTextIsoOverwrite, false},
      {"D:\\out\\a.iso", true, true, false, PromptAnswer::Yes, kTextIsoOverwrite, true},
      {"D:\\out\\a.iso", true, false, false, PromptAnswer::Yes, "", true},
      {"D:\\out\\a.iso", true, false, true, PromptAnswer::Yes, kTextIsoPathTaken, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    FakePageEngine e;
    e.folderUsable = c.folderUsable;
    e.isoExists = c.exists;
    e.pathExists = c.taken;
    ScriptedAsker a;
    a.answers = {c.overwrite};
    TIsoPresenter p(e, a.Function());
    EXPECT_EQ(p.Make(c.path), c.posted);
    // LastText is compared with an empty text for the free path: nothing is asked when there is
    // nothing to overwrite.
    EXPECT_EQ(a.LastText(), c.text);
    if (!c.posted) {
      EXPECT_TRUE(e.requests.empty());
    }
    if (c.posted) {
      EXPECT_EQ(e.requests, std::vector<std::string>{"iso D:\\out\\a.iso"});
      // The folder handed to the engine is the path without the file name and without a trailing
      // backslash.
      EXPECT_EQ(e.lastFolder, "D:\\out");
      EXPECT_FALSE(p.Enabled());
    }
  }
}

TEST(IsoPresenter, TestNeedsAValidImageAndPathsDefault) {
  FakePageEngine e;
  ScriptedAsker a;
  TIsoPresenter p(e, a.Function());
  EXPECT_FALSE(p.Test("D:\\x.iso", 0));
  EXPECT_EQ(a.LastText(), kTextIsoInvalid);
  e.isoExists = true;
  EXPECT_TRUE(p.Test(" D:\\x.iso ", 1));
  // The path arrives trimmed, and the second argument of Test is passed on as the last number.
  EXPECT_EQ(e.requests, std::vector<std::string>{"sim -1 D:\\x.iso 1"});
  EXPECT_EQ(TIsoPresenter::DefaultPath("E:\\ISO"), "E:\\ISO\\Veltrobox.iso");
  // The dialog opens in the folder of the typed path when the flag says it exists; otherwise it
  // falls back to the default folder, as in the next check.
  EXPECT_EQ(TIsoPresenter::DialogFolder("D:\\out\\a.iso", true, "E:\\ISO"), "D:\\out");
  EXPECT_EQ(TIsoPresenter::DialogFolder("D:\\gone\\a.iso", false, "E:\\ISO"), "E:\\ISO");
}

TEST(MainPresenter, NavigationWhileBusyOrLocked) {
  FakePageEngine e;
  ScriptedAsker a;
  TMainPresenter p(e, a.Function());
  EXPECT_TRUE(p.NavigationClick(false));
  EXPECT_FALSE(p.NavigationClick(true)) << "the pressed button keeps its state";
  e.busy = true;
  EXPECT_FALSE(p.NavigationClick(true));
  EXPECT_TRUE(a.asked.empty()) << "no busy message for the pressed button";
  EXPECT_FALSE(p.NavigationClick(false));
  EXPECT_EQ(a.LastText(), "程序正在工作，请稍候...");
  e.busy = false;
  // Reported progress blocks clicks by itself, even though the engine is no longer busy. The lock
  // holds until RequestCompleted, so a missing completion would leave navigation dead.
  p.ProgressReported();
  EXPECT_FALSE(p.AllowClick());
  EXPECT_FALSE(p.NavigationClick(false));
  p.RequestCompleted();
  EXPECT_TRUE(p.NavigationClick(false));
  EXPECT_FALSE(p.ReinstallClick(false, true));
  EXPECT_EQ(a.LastText(), kTextSinglePartition);
}

// Closing takes two passes: the first accepted query returns false and sets hide, and the next one
// returns true with hide cleared.
TEST(MainPresenter, CloseRefusedWhileBusyThenHidesOnceThenCloses) {
  FakePageEngine e;
  ScriptedAsker a;
  TMainPresenter p(e, a.Function());
  bool hide = false;
  e.busy = true;
  EXPECT_FALSE(p.CloseQuery(false, hide));
  EXPECT_FALSE(hide);
  EXPECT_EQ(a.LastText(), "程序正在工作，请稍候...");
  EXPECT_FALSE(p.CloseQuery(true, hide)) << "a pending restart passes the busy check but still waits";
  EXPECT_TRUE(hide);
  // The engine is still busy and no restart is passed here, yet the close goes through: once
  // hiding has been requested, the busy check no longer holds the window.
  EXPECT_TRUE(p.CloseQuery(false, hide));
  EXPECT_FALSE(hide);
}

// The first argument decides which entry is recommended and listed first, the second which one is
// checked. With 1 and 3, Windows 2003 leads as recommended while the check mark sits on Windows 10
// at index 1. A maximum of 2 still recommends Windows 2003, as there is no entry for the version
// between.
TEST(MainPresenter, PeMenuNeverOffersWindows8) {
  struct Case {
    int max, current;
    std::vector<std::string> captions;
    int checked;
  } cases[] = {
      {3, 3, {"Windows 10 PE x64(推荐)", "Windows 2003 PE"}, 0},
      {2, 1, {"Windows 2003 PE(推荐)", "Windows 10 PE x64"}, 0},
      {1, 3, {"Windows 2003 PE(推荐)", "Windows 10 PE x64"}, 1},
  };
  for (const auto& c : cases) {
    auto entries = PeMenuEntries(c.max, c.current);
    std::vector<std::string> captions;
    for (const auto& en : entries) captions.push_back(en.caption);
    EXPECT_EQ(captions, c.captions);
    EXPECT_TRUE(entries[c.checked].checked);
    for (const auto& en : entries) EXPECT_EQ(en.caption.find("Windows 8 PE x86"), std::string::npos);
  }
}

TEST(MainPresenter, PeVersionChoice) {
  FakePageEngine e;
  ScriptedAsker a;
  TMainPresenter p(e, a.Function());
  bool showLocal = false;
  e.uefi = true;
  // A result of 0 means the version stays as it was; otherwise the chosen version is returned.
  EXPECT_EQ(p.ChoosePeVersion(1, 3, showLocal), 0);
  EXPECT_EQ(a.LastText(), "当前是 UEFI 模式，只有在传统 BIOS 兼容性模式才可以使用 Windows 2003 PE。");
  e.uefi = false;
  // The hardware warning is a question, not a refusal: No gives 0, and Yes below gives 3 for the
  // same arguments.
  a.answers = {PromptAnswer::No};
  EXPECT_EQ(p.ChoosePeVersion(3, 1, showLocal), 0);
  EXPECT_EQ(a.LastText(), "当前计算机硬件配置可能不满足使用 Windows 10 PE x64。\r\n\r\n是否设置 PE 版本为 Windows 10 PE x64？");
  a.answers = {PromptAnswer::Yes};
  EXPECT_EQ(p.ChoosePeVersion(3, 1, showLocal), 3);
  EXPECT_FALSE(showLocal);
  e.localInstalled = true;
  EXPECT_EQ(p.ChoosePeVersion(1, 3, showLocal), 1);
  // With a local installation present, the new version only takes effect there after reinstalling,
  // so the caller is told to show the local page.
  EXPECT_TRUE(showLocal);
  EXPECT_EQ(a.LastText(), kTextPeSetReinstall);
}

TEST(MainPresenter, StatusLineMenuAndProgressRouting) {
  EXPECT_EQ(NetworkStatusLine(4).text, "离线状态，仅文件备份还原可用");
  EXPECT_TRUE(NetworkStatusLine(4).red);
  EXPECT_FALSE(NetworkStatusLine(3).red);
  EXPECT_EQ(NetworkStatusLine(0).text, "目前为最新版");
  auto m = ProgramMenuState(true, true, false, false, true);
  EXPECT_TRUE(m.downloadAll && m.separator && !m.cancelTask && !m.shortcuts);
  m = ProgramMenuState(false, true, true, true, false);
  EXPECT_TRUE(!m.downloadAll && !m.cancelTask && !m.separator && m.shortcuts);
  // These three tasks share one owner, so the task kind picks the page; the backup task belongs to
  // another owner and is forwarded.
  EXPECT_EQ(ProgressTargetOf(kTaskUSBMake, kOwnerMakePages), ProgressTarget::UsbDevice);
  EXPECT_EQ(ProgressTargetOf(kTaskLocalRemove, kOwnerMakePages), ProgressTarget::Local);
  EXPECT_EQ(ProgressTargetOf(kTaskIsoMake, kOwnerMakePages), ProgressTarget::Iso);
  EXPECT_EQ(ProgressTargetOf(kTaskSystemBackup, kOwnerBackup), ProgressTarget::Forwarded);
}

TEST(MainPresenter, DownloadAllAndItsCompletion) {
  FakePageEngine e;
  ScriptedAsker a;
  TMainPresenter p(e, a.Function());
  // The answers are used up in order, one per question: the first call is declined and posts
  // nothing, so a single "all" is recorded after both.
  a.answers = {PromptAnswer::No, PromptAnswer::Yes};
  EXPECT_FALSE(p.DownloadAll());
  EXPECT_EQ(a.LastText(), kTextAskAllComponents);
  EXPECT_TRUE(p.DownloadAll());
  EXPECT_EQ(e.requests, std::vector<std::string>{"all"});
  bool close = false;
  EXPECT_EQ(p.AllComponentsText("", true, false, close), "程序所有组件已经存在，无需下载。");
  // An error text is returned unchanged and leaves close false, even with the flag that makes the
  // successful call below request closing.
  EXPECT_EQ(p.AllComponentsText("err", false, true, close), "err");
  EXPECT_FALSE(close);
  EXPECT_EQ(p.AllComponentsText("", false, true, close), "程序所有组件下载完成，将关闭程序以进行组件更新。");
  EXPECT_TRUE(close);
}

}  // namespace
}  // namespace vbx::testing
