// The personal data transfer page's decisions: its rows, the checks of
// "转移", the driver backup button, the progress texts and what the
// completions do.
#include "presenters/TransferPresenter.h"

#include <gtest/gtest.h>

#include "core/Path.h"
#include "fakes/FakePlatform.h"
#include "platform/UiInvoker.h"
#include "tasks/TaskKinds.h"

namespace vbx::testing {
namespace {

// Stands in for the engine without touching disks or processes. Tests set its public fields to
// choose the answers and read back what the page asked for. It sends no progress or completion by
// itself; a test calls Progress and Completed on the presenter, which leaves the order of events
// in the test's hands.
class FakeTransferEngine : public ITransferEngine {
 public:
  // Changed only by tests; a request does not set it. When the page refuses to be left after a
  // request while this is still false, the refusal comes from the presenter's own state.
  bool busy = false;
  bool discovers = true;
  // The engine's view of the folders, separate from the rows the presenter keeps. Changing it
  // after the first show does not by itself change a row.
  std::vector<TUserProfileItem> items;
  // FolderSize, MakeFolder and TerminateExplorer are not entered here, so tests can compare the
  // whole log exactly without allowing for them.
  std::vector<std::string> log;  // requests, in order
  // Folders MakeFolder accepts. The default target D:\Personal is absent although the transfer
  // tests expect requests for it, so this list matters to the Browse test alone.
  std::vector<std::string> usable = {"E:\\Data"};
  int explorerEnded = 0;

  bool IsBusy() override { return busy; }
  bool DiscoverProfiles() override {
    log.push_back("discover");
    return discovers;
  }
  std::vector<TUserProfileItem> Items() override { return items; }
  // Clears each flag before matching, so the keys replace the former selection instead of adding
  // to it. The log text follows the order of items, not of keys: {"Personal", "Desktop"} is logged
  // as "select Desktop Personal". A key without an item leaves no trace.
  void SetSelection(const std::vector<std::string>& keys) override {
    std::string text = "select";
    for (auto& item : items) {
      item.Selected = false;
      for (const auto& k : keys)
        if (path::SameText(k, item.Key)) item.Selected = true;
      if (item.Selected) text += " " + item.Key;
    }
    log.push_back(text);
  }
  // Invents a size of 1 KB per character of the path, so a test can work out the label by
  // counting. The stop flag is ignored, which means a stop takes effect between folders here, not
  // inside one.
  int64_t FolderSize(const std::string& path, const std::atomic<bool>*) override {
    return static_cast<int64_t>(path.size()) * 1024;
  }
  std::string DriverFolder() override { return "D:\\Veltrobox\\Backup\\Driver\\"; }
  std::string AppDir() override { return "D:\\Veltrobox\\"; }
  bool MakeFolder(const std::string& p) override {
    for (const auto& u : usable)
      if (path::SameText(u, p)) return true;
    return false;
  }
  // Keeps only the last part of the template: "%USERPROFILE%\Personal" gives C:\Users\me\Personal.
  // That differs from the fixture's C:\Users\me\Documents, so Personal does not start out at its
  // default place.
  std::string DefaultPath(const TUserProfileItem& item) override {
    return "C:\\Users\\me\\" + path::ExtractFileName(item.TemplatePath);
  }
  // Returns with nothing moved. CurrentPath keeps its old value until a test calls MoveTo, which
  // is how a failed transfer is imitated as well.
  void RequestFileTransfer(const std::string& target, bool useDefault) override {
    log.push_back("transfer " + target + (useDefault ? " default" : ""));
  }
  void RequestDriverBackup() override { log.push_back("driver backup"); }
  void RequestImagingToolPrep() override { log.push_back("dism check"); }
  void StopBackup() override { log.push_back("stop"); }
  int TerminateExplorer() override {
    ++explorerEnded;
    return 1;
  }
};

// Uses the key as the last part of the template as well, so the folder name expected under a
// target is the key: "My Pictures" ends up as D:\Personal\My Pictures.
TUserProfileItem Item(const std::string& key, const std::string& name, const std::string& current) {
  TUserProfileItem i;
  i.Key = key;
  i.ValueName = key;
  i.DisplayName = name;
  i.CurrentPath = current;
  i.TemplatePath = "%USERPROFILE%\\" + key;
  return i;
}

// Runs every call at once, as if on the user-interface thread.
class DirectInvoker : public platform::IUiInvoker {
 public:
  // The call has finished when this returns, on the caller's own thread. A stop flag set inside
  // the call is therefore already visible to the counting loop before it takes the next folder.
  void Invoke(const std::function<void()>& call) override {
    ++calls;
    call();
  }
  void Pump() override {}
  int calls = 0;
};

// Keeps the engine, the scripted answers and the record of prompts that the tests share. The page
// is not built in the constructor, so a test can still replace engine.items or other answers
// first.
class TransferPageTest : public ::testing::Test {
 protected:
  TransferPageTest() {
    // The order fixes the row numbers used throughout: 0 is Desktop, 1 is Personal, 2 is My
    // Pictures.
    engine.items = {Item("Desktop", "桌面", "C:\\Users\\me\\Desktop"), Item("Personal", " 文档 ", "C:\\Users\\me\\Documents"),
                    Item("My Pictures", "图片", "C:\\Users\\me\\Pictures")};
  }
  // Answers the presenter's prompts from the front of the queue, or with the prompt's own default
  // once the queue is empty. Text and icon are stored at the same index. The caption is checked
  // for each prompt, with EXPECT because an ASSERT macro cannot be used in a function that returns
  // a value.
  PromptAnswer Ask(const Prompt& p) {
    asked.push_back(p.text);
    icons.push_back(p.icon);
    EXPECT_EQ(p.caption, "重要数据转移");
    if (answers.empty()) return p.defaultAnswer;
    const PromptAnswer a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
  // Builds the presenter on first use and returns the same one afterwards. After page.reset() the
  // next call builds a fresh one; references obtained earlier are then dangling, which is why the
  // looped tests fetch theirs inside the loop.
  TTransferPresenter& Page() {
    if (!page) page = std::make_unique<TTransferPresenter>(engine, [this](const Prompt& p) { return Ask(p); });
    return *page;
  }
  // Changes the engine's data only, as a finished move would. The page's row keeps its path until
  // the presenter updates it.
  void MoveTo(const std::string& key, const std::string& where) {
    for (auto& i : engine.items)
      if (i.Key == key) i.CurrentPath = where;
  }

  fakes::FakePlatform fake;
  FakeTransferEngine engine;
  std::vector<std::string> asked;
  std::vector<PromptIcon> icons;
  std::vector<PromptAnswer> answers;
  // Declared last so that it is destroyed first: its prompt callback captures this fixture and
  // uses the vectors above.
  std::unique_ptr<TTransferPresenter> page;
};

// Twelve folders are offered and number 2 has a blank name, leaving eleven. The limit of ten then
// drops F11, so the rows run N0, N1, N3 to N10 and the last one, index 9, is F10. The limit counts
// named folders, not offered ones, and names lose their surrounding spaces.
TEST_F(TransferPageTest, AtMostTenNamedFoldersBecomeRows) {
  engine.items.clear();
  for (int i = 0; i < 12; ++i)
    engine.items.push_back(Item("F" + std::to_string(i), i == 2 ? "  " : " N" + std::to_string(i) + " ",
                                "C:\\Users\\me\\F" + std::to_string(i)));
  auto& p = Page();
  EXPECT_EQ(p.Target(), "D:\\Personal");
  EXPECT_EQ(p.DriverFolder(), "D:\\Veltrobox\\Backup\\Driver\\");
  EXPECT_TRUE(p.FirstShow());
  ASSERT_EQ(p.Rows().size(), 10u);
  EXPECT_EQ(p.Rows()[0].name, "N0");
  EXPECT_EQ(p.Rows()[2].name, "N3") << "a folder without a name has no row";
  EXPECT_EQ(p.Rows()[9].name, "N10");
  EXPECT_EQ(p.Rows()[9].path, "C:\\Users\\me\\F10");
  EXPECT_EQ(p.Rows()[9].Label(), "");
  // The rows are fixed after the first show.
  engine.items.clear();
  EXPECT_TRUE(p.FirstShow());
  EXPECT_EQ(p.Rows().size(), 10u);
  // Two shows, one discovery: the second FirstShow returns true from the rows it already has, even
  // though the engine's list is now empty.
  EXPECT_EQ(engine.log, std::vector<std::string>{"discover"});
}

TEST_F(TransferPageTest, NoRowsWhenTheFoldersCannotBeFound) {
  engine.discovers = false;
  EXPECT_FALSE(Page().FirstShow());
  EXPECT_TRUE(Page().Rows().empty());
  EXPECT_TRUE(Page().SizePaths().empty());
}

// The select-all state is derived from the rows: clearing row 1 turns it off without touching the
// others, and checking that row again turns it back on.
TEST_F(TransferPageTest, SelectAllFollowsTheRows) {
  auto& p = Page();
  p.FirstShow();
  p.SetAll(true);
  for (const auto& r : p.Rows()) EXPECT_TRUE(r.checked);
  p.CheckRow(1, false);
  EXPECT_FALSE(p.AllChecked());
  EXPECT_TRUE(p.Rows()[0].checked) << "the other rows keep their state";
  p.CheckRow(1, true);
  EXPECT_TRUE(p.AllChecked());
  p.SetAll(false);
  for (const auto& r : p.Rows()) EXPECT_FALSE(r.checked);
  p.SetUseDefault(true);
  EXPECT_FALSE(p.TargetEnabled());
  p.SetUseDefault(false);
  EXPECT_TRUE(p.TargetEnabled());
}

TEST_F(TransferPageTest, BrowseAsksAgainUntilAUsableFolderOrCancel) {
  auto& p = Page();
  std::vector<std::optional<std::string>> choices = {std::string("Q:\\Nowhere"), std::string("E:\\Data\\")};
  size_t at = 0;
  EXPECT_TRUE(p.Browse([&] { return choices[at++]; }));
  EXPECT_EQ(at, 2u);
  EXPECT_EQ(asked, std::vector<std::string>{"该目录不可用，请重新选择。"});
  EXPECT_EQ(p.Target(), "E:\\Data");
  EXPECT_FALSE(p.Browse([] { return std::optional<std::string>(); }));
  EXPECT_EQ(p.Target(), "E:\\Data") << "a cancelled dialog changes nothing";
}

// Transfer sends only checked folders that are not yet where they should go, and says why when
// none remain. A sent transfer is always the selection first, then the request, because the
// request itself names no folders.
TEST_F(TransferPageTest, TransferChecksWhatIsCheckedAndWhereItIs) {
  struct Case {
    const char* what;
    std::vector<size_t> checked;
    bool all;
    bool useDefault;
    std::vector<std::string> log;
    std::string said;
    bool enabledAfter;
  } cases[] = {
      {"nothing checked", {}, false, false, {}, "没有选中任何项目，请重新选择。", true},
      {"every checked folder already there", {0, 2}, false, false, {}, "选中的项目已经在目标目录内，无需转移。", true},
      {"one there, one to move", {0, 1}, false, false, {"select Personal", "transfer D:\\Personal"}, "", false},
      {"all checked by 全选", {}, true, false, {"select Personal", "transfer D:\\Personal"}, "", false},
      {"back to the default places", {0, 1}, false, true, {"select Desktop", "transfer D:\\Personal default"}, "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    page.reset();
    asked.clear();
    engine.log.clear();
    // Desktop and My Pictures already lie under D:\Personal, leaving Personal to move. Desktop is
    // spelled in lower case with a trailing backslash, so a plain string comparison would wrongly
    // move it.
    engine.items = {Item("Desktop", "桌面", "d:\\personal\\desktop\\"), Item("Personal", "文档", "C:\\Users\\me\\Documents"),
                    Item("My Pictures", "图片", "D:\\Personal\\My Pictures")};
    // Puts two folders at the places DefaultPath returns for them. Desktop is then the one folder
    // away from its default, hence "select Desktop" though rows 0 and 1 are checked.
    if (c.useDefault) {
      MoveTo("Personal", "C:\\Users\\me\\Personal");
      MoveTo("My Pictures", "C:\\Users\\me\\My Pictures");
    }
    auto& p = Page();
    p.FirstShow();
    // Drops the "discover" entry that FirstShow has just written, so the log holds what Transfer
    // sends.
    engine.log.clear();
    p.SetUseDefault(c.useDefault);
    if (c.all) p.SetAll(true);
    for (size_t r : c.checked) p.CheckRow(r, true);
    // An empty message in the table marks the cases in which a transfer is sent, so one column
    // decides both expectations.
    EXPECT_EQ(p.Transfer(), c.said.empty());
    EXPECT_EQ(engine.log, c.log);
    EXPECT_EQ(asked, c.said.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.said});
    EXPECT_EQ(p.Enabled(), c.enabledAfter);
  }
}

TEST_F(TransferPageTest, NoTransferWhileTheEngineIsBusy) {
  auto& p = Page();
  p.FirstShow();
  p.SetAll(true);
  engine.busy = true;
  engine.log.clear();
  EXPECT_FALSE(p.Transfer());
  // An Ok that would confirm the backup if its question came. The busy check has to come before
  // that question, so the expected second prompt is the busy message and no request follows.
  answers = {PromptAnswer::Ok};
  p.DriverButtonClicked();
  EXPECT_TRUE(engine.log.empty());
  EXPECT_EQ(asked, (std::vector<std::string>{"程序正在工作，请稍候...", "程序正在工作，请稍候..."}));
  EXPECT_FALSE(p.DriverRunning());
  EXPECT_FALSE(p.CanLeave());
  engine.busy = false;
  EXPECT_TRUE(p.CanLeave());
}

// Walks the button through its states: idle, running, cancelling, and idle again. Only Completed
// leads back to idle; the confirmed cancel merely asks the engine to stop and locks the button
// until the engine reports the end.
TEST_F(TransferPageTest, DriverBackupStartsCancelsAndEnds) {
  auto& p = Page();
  p.FirstShow();
  EXPECT_EQ(p.DriverCaption(), "开始备份");
  EXPECT_FALSE(p.DriverStatusVisible());

  // Cancelled at the question: nothing is sent.
  answers = {PromptAnswer::Cancel};
  p.DriverButtonClicked();
  EXPECT_EQ(asked.back(), "您确定备份驱动程序吗？");
  EXPECT_FALSE(p.DriverRunning());
  EXPECT_TRUE(engine.log == std::vector<std::string>{"discover"});

  // Started, then cancelled while running: no completion message, the caption back.
  answers = {PromptAnswer::Ok};
  p.DriverButtonClicked();
  EXPECT_EQ(engine.log.back(), "driver backup");
  EXPECT_EQ(p.DriverCaption(), "取消");
  EXPECT_EQ(p.DriverStatus(), "正在准备");
  EXPECT_TRUE(p.DriverStatusVisible());
  EXPECT_FALSE(p.TransferEnabled()) << "one task at a time";
  EXPECT_FALSE(p.CanLeave());
  answers = {PromptAnswer::Ok};
  p.DriverButtonClicked();
  EXPECT_EQ(asked.back(), "您确定取消备份吗？");
  EXPECT_EQ(engine.log.back(), "stop");
  EXPECT_EQ(p.DriverCaption(), "正在取消");
  EXPECT_FALSE(p.DriverButtonEnabled());
  EXPECT_FALSE(p.DriverStatusVisible());
  p.Progress("", 10, 5);
  EXPECT_FALSE(p.DriverStatusVisible()) << "a late report does not show the status again";
  asked.clear();
  // The stop arrives as an error text, yet no message is expected because the user asked for it.
  // The streamed front() is evaluated only if the expectation fails, when the vector is not empty.
  p.Completed(kTaskDriverBackup, "Driver backup stopped", false);
  EXPECT_TRUE(asked.empty()) << asked.front();
  EXPECT_EQ(p.DriverCaption(), "开始备份");
  EXPECT_TRUE(p.DriverButtonEnabled());
  EXPECT_TRUE(p.TransferEnabled());

  // Run to the end: the completion message.
  answers = {PromptAnswer::Ok};
  p.DriverButtonClicked();
  // Also shows that the earlier cancel is forgotten on a new start, or this message would be
  // suppressed too.
  p.Completed(kTaskDriverBackup, "", false);
  EXPECT_EQ(asked.back(), "驱动程序备份完成！");
  EXPECT_EQ(icons.back(), PromptIcon::Information);
  EXPECT_EQ(p.DriverCaption(), "开始备份");

  // A failure shows its text with the error icon instead.
  answers = {PromptAnswer::Ok};
  p.DriverButtonClicked();
  p.Completed(kTaskDriverBackup, "DISM error", false);
  EXPECT_EQ(asked.back(), "DISM error");
  EXPECT_EQ(icons.back(), PromptIcon::Error);
}

// The last argument of Completed carries the tool check's answer: true leaves the button usable,
// false changes its caption and disables it. A click on the disabled button must neither ask nor
// send.
TEST_F(TransferPageTest, DriverBackupUnsupportedDisablesTheButton) {
  auto& p = Page();
  // DISM is asked once in the program's run, when the chooser first shows.
  p.ChooserShown();
  p.ChooserShown();
  EXPECT_EQ(engine.log, std::vector<std::string>{"dism check"});
  engine.log.clear();
  p.Completed(kTaskImagingToolPrep, "", true);
  EXPECT_EQ(p.DriverCaption(), "开始备份");
  EXPECT_TRUE(p.DriverButtonEnabled());
  p.Completed(kTaskImagingToolPrep, "", false);
  EXPECT_EQ(p.DriverCaption(), "不支持当前系统");
  EXPECT_FALSE(p.DriverButtonEnabled());
  p.DriverButtonClicked();
  EXPECT_TRUE(asked.empty());
  EXPECT_TRUE(engine.log.empty());
}

// Reports with an empty name belong to the driver backup. A reported line of tool output is not
// shown itself; the fixed scanning text takes its place.
TEST_F(TransferPageTest, ProgressTextsOfTheDriverBackup) {
  auto& p = Page();
  answers = {PromptAnswer::Ok};
  p.DriverButtonClicked();
  p.FileReported("Searching for driver packages to export...");
  EXPECT_EQ(p.DriverStatus(), "正在扫描...");
  // A copied count of 0 means scanning, with the size found so far once it is above 0: 3 * 1024 *
  // 1024 gives "3.0 MB". Otherwise the percentage is shown with two decimals, 1 of 3 as 33.33%.
  // When copied reaches total the status is hidden, though its text stays.
  struct Case {
    int64_t total, copied;
    std::string text;
    bool visible;
  } cases[] = {
      {0, 0, "正在扫描...", true},
      {3 * 1024 * 1024, 0, "正在扫描 3.0 MB", true},
      {3, 1, "正在备份 33.33%", true},
      {8, 4, "正在备份 50.00%", true},
      {8, 8, "正在备份 100.00%", false},
  };
  for (const auto& c : cases) {
    p.Progress("", c.total, c.copied);
    EXPECT_EQ(p.DriverStatus(), c.text) << c.total << " " << c.copied;
    EXPECT_EQ(p.DriverStatusVisible(), c.visible) << c.total << " " << c.copied;
  }
}

// Progress temporarily replaces the size on the row whose key matches, ignoring case: "personal"
// finds Personal. The size set beforehand must survive, since it returns when the folder is done.
TEST_F(TransferPageTest, ProgressOfAMovedFolderShowsOnItsRow) {
  auto& p = Page();
  p.FirstShow();
  p.SetRowSize(1, 2048);
  EXPECT_EQ(p.Rows()[1].Label(), "2.0 KB");
  p.CheckRow(1, true);
  ASSERT_TRUE(p.Transfer());
  struct Case {
    int64_t total, copied;
    std::string label;
  } cases[] = {
      {0, 0, "正在扫描..."},
      {5 * 1024, 0, "正在扫描 5.0 KB"},
      {3, 2, "66.67%"},
  };
  for (const auto& c : cases) {
    p.Progress("personal", c.total, c.copied);
    EXPECT_EQ(p.Rows()[1].Label(), c.label);
    EXPECT_EQ(p.Rows()[0].Label(), "") << "other rows keep their text";
  }
  // Done: the new place and the size again.
  p.Progress("Personal", 3, 3);
  // The engine still says C:\Users\me\Documents, as MoveTo was not called. The new path is thus
  // built from the target and the folder's name.
  EXPECT_EQ(p.Rows()[1].path, "D:\\Personal\\Personal");
  EXPECT_EQ(p.Rows()[1].Label(), "2.0 KB");
  // A report of no row or of the driver backup changes no row.
  p.Progress("Favorites", 3, 1);
  p.Progress("", 3, 1);
  EXPECT_EQ(p.Rows()[1].Label(), "2.0 KB");
  EXPECT_FALSE(p.DriverStatusVisible());
}

// Ending Explorer depends on a changed path, not on progress: an empty folder moves without any
// byte report and still counts. An error does not prevent it either, since one folder may have
// moved before another failed.
TEST_F(TransferPageTest, ExplorerEndsOnlyWhenAFolderMoved) {
  struct Case {
    const char* what;
    bool reportedDone;
    bool pathChanged;
    std::string error;
    int ended;
    std::string said;
    PromptIcon icon;
  } cases[] = {
      {"moved with its reports", true, true, "", 1, "个人数据转移完成！", PromptIcon::Information},
      {"an empty folder moved without byte reports", false, true, "", 1, "个人数据转移完成！",
       PromptIcon::Information},
      {"nothing moved", false, false, "Access is denied.", 0, "Access is denied.", PromptIcon::Error},
      {"one moved, another failed", true, true, "2 files could not be copied", 1, "2 files could not be copied",
       PromptIcon::Error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    page.reset();
    asked.clear();
    icons.clear();
    engine.explorerEnded = 0;
    engine.items = {Item("Desktop", "桌面", "C:\\Users\\me\\Desktop"), Item("Personal", "文档", "C:\\Users\\me\\Documents")};
    auto& p = Page();
    p.FirstShow();
    p.CheckRow(0, true);
    ASSERT_TRUE(p.Transfer());
    EXPECT_FALSE(p.Enabled());
    if (c.reportedDone) p.Progress("Desktop", 10, 10);
    // Has to happen before Completed, which is where the presenter finds out whether a folder's
    // place changed.
    if (c.pathChanged) MoveTo("Desktop", "D:\\Personal\\Desktop");
    p.Completed(kTaskFileTransfer, c.error, false);
    EXPECT_EQ(engine.explorerEnded, c.ended);
    EXPECT_EQ(asked, std::vector<std::string>{c.said});
    EXPECT_EQ(icons, std::vector<PromptIcon>{c.icon});
    EXPECT_TRUE(p.Enabled());
    EXPECT_EQ(p.Rows()[0].path, c.pathChanged ? "D:\\Personal\\Desktop" : "C:\\Users\\me\\Desktop");
    EXPECT_EQ(p.Rows()[0].Label(), "") << "no progress text is left";
  }
  // A second transfer without a move ends no explorer.
  engine.explorerEnded = 0;
  // Continues with the page of the last case. The move is made behind the page's back, so the
  // refusal below shows that Transfer looks at the engine's current paths and not at the one on
  // its row.
  MoveTo("Personal", "D:\\Personal\\Personal");
  page->CheckRow(1, true);
  page->CheckRow(0, false);
  EXPECT_FALSE(page->Transfer()) << "already there";
  EXPECT_EQ(engine.explorerEnded, 0);
}

// CountSizes is static and gets the paths, the stop flag and the invoker as arguments; results
// reach the page only through the callback run by the invoker.
TEST_F(TransferPageTest, SizesAreCountedUntilStopped) {
  auto& p = Page();
  p.FirstShow();
  const auto paths = p.SizePaths();
  ASSERT_EQ(paths.size(), 3u);
  DirectInvoker ui;
  std::atomic<bool> stop{false};
  std::vector<size_t> delivered;
  TTransferPresenter::CountSizes(engine, paths, stop, ui, [&](size_t row, int64_t bytes) {
    p.SetRowSize(row, bytes);
    delivered.push_back(row);
    // Set while the second of three sizes is being delivered, so the third must not arrive: two
    // invoker calls, and row 2 keeps an empty label.
    if (row == 1) stop = true;
  });
  EXPECT_EQ(delivered, (std::vector<size_t>{0, 1})) << "nothing after the stop";
  EXPECT_EQ(ui.calls, 2);
  // C:\Users\me\Desktop has 19 characters, at 1 KB each in the fake.
  EXPECT_EQ(p.Rows()[0].Label(), "19.0 KB");
  EXPECT_EQ(p.Rows()[2].Label(), "");
}

TEST_F(TransferPageTest, NavigationWaitsForTheTasks) {
  auto& p = Page();
  p.FirstShow();
  EXPECT_FALSE(p.TransferFirst());
  p.SetTransferFirst(true);
  EXPECT_TRUE(p.TransferFirst());
  p.CheckRow(0, true);
  ASSERT_TRUE(p.Transfer());
  EXPECT_FALSE(p.CanLeave());
  // The page is shown enabled again behind the completion message.
  bool enabledBehind = false;
  // The hook runs before the completion prompt, so it captures whether the page was already
  // enabled at that moment; checking after Completed could not tell the order.
  p.beforeMessage = [&] { enabledBehind = p.Enabled(); };
  p.Completed(kTaskFileTransfer, "", false);
  EXPECT_TRUE(enabledBehind);
  EXPECT_TRUE(p.CanLeave());
}

}  // namespace
}  // namespace vbx::testing
