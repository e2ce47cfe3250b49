// The software page's logic: the picture or the list, the rows' texts, the
// icons asked for, expanding, the button with its question, and the
// download notifications.
#include "presenters/SoftwarePresenter.h"

#include <gtest/gtest.h>

#include <set>

#include "online/DownloadEngine.h"
#include "presenters/FakePageEngine.h"

namespace vbx::testing {
namespace {

using online::PSoftItem;
using online::TSoftItem;

// Checks the software page with a fake catalogue and download engine that log each request as
// text. Show asks for the list; ListDone, called by the test as the list's completion, turns the
// engine's items into rows and asks for icons. Clicks then go from a row to its item and out as
// start or stop requests. Download reports travel the other way, from a queue item back to its row
// through ItemOfDownload. Rows exist just after ListDone, so tests call Show and ListDone before
// they touch one.
class FakeSoftware : public ISoftwareEngine {
 public:
  bool loaded = true;
  std::vector<PSoftItem> items;
  // Holds item addresses, not keys, so a test has to insert the very object that is in items.
  std::set<const TSoftItem*> downloaded;
  bool startWorks = true;
  std::vector<std::string> requests;

  void RequestList() override { requests.push_back("list"); }
  void RequestIcon(const PSoftItem& item) override { requests.push_back("icon " + item->Key); }
  bool CatalogueLoaded() override { return loaded; }
  std::vector<PSoftItem> Items() override { return items; }
  bool IsDownloaded(const TSoftItem& item) override { return downloaded.count(&item) > 0; }
  // The request is logged before the result is returned, so a refused start appears in requests as
  // well.
  bool StartDownload(const PSoftItem& item) override {
    requests.push_back("start " + item->Key);
    return startWorks;
  }
  void StopDownload(const PSoftItem& item) override { requests.push_back("stop " + item->Key); }
  // The cast to the base class comes before the comparison because the queue holds
  // TDownloadFileItem pointers, and a base part may lie at another address than its TSoftItem. An
  // unknown pointer gives null.
  PSoftItem ItemOfDownload(const void* queueItem) override {
    for (const auto& item : items)
      if (static_cast<const online::TDownloadFileItem*>(item.get()) == queueItem) return item;
    return nullptr;
  }
  std::string FormatSize(int64_t bytes) override { return std::to_string(bytes) + " B"; }
};

// A size of 0 and an empty time or icon are the "not known" values; the rows show no text for
// them.
PSoftItem Entry(const std::string& key, const std::string& name, int64_t size = 0, const std::string& time = {},
                const std::string& icon = {}) {
  auto item = std::make_shared<TSoftItem>();
  item->Key = key;
  item->Name = name;
  item->Size = size;
  item->Time = time;
  item->Info = name + " info";
  item->IconUrl = icon;
  return item;
}

class SoftwarePresenterTest : public ::testing::Test {
 protected:
  SoftwarePresenterTest() {
    // Three cases for the icons: entry 0 has an address and no picture, "0:0" is a child without
    // an address, and entry 2 has an address but is given a picture below.
    engine.items = {Entry("0", "DiskGenius", 2048, "2024-05-01", "http://h/dg.png"), Entry("0:0", "Portable"),
                    Entry("1", "7-Zip", 0, "", "http://h/7z.png")};
    engine.items[2]->SetIcon("held");
  }
  // Shown and listed.
  void Open() {
    p.Show();
    p.ListDone();
  }
  online::DownloadView View(size_t index, int percent, uint8_t owner = online::kSoftwareDownloadOwner) {
    online::DownloadView v;
    v.owner = owner;
    v.percent = percent;
    // The same cast as in ItemOfDownload; the two have to agree for a report to find its row.
    v.item = static_cast<const online::TDownloadFileItem*>(engine.items[index].get());
    return v;
  }
  // at() throws for a row that does not exist, so a wrong index fails the test and does not read
  // past the end.
  const SoftRow& Row(size_t i) { return p.State().rows.at(i); }

  FakeSoftware engine;
  ScriptedAsker asker;
  // Declared after engine and asker, since it is built from both.
  TSoftwarePresenter p{engine, asker.Function()};
};

TEST_F(SoftwarePresenterTest, TheCatalogueIsAskedForOnce) {
  p.Show();
  p.Show();
  EXPECT_EQ(engine.requests, std::vector<std::string>{"list"});
  // Still loading, as no ListDone has arrived; the second Show falls into that wait and sends
  // nothing.
  EXPECT_TRUE(p.State().loading);
}

TEST_F(SoftwarePresenterTest, NoCatalogueShowsThePicture) {
  engine.loaded = false;
  Open();
  EXPECT_TRUE(p.State().noNetwork);
  EXPECT_FALSE(p.State().listShown);
  EXPECT_TRUE(p.State().rows.empty());
  EXPECT_FALSE(p.State().loading);
}

TEST_F(SoftwarePresenterTest, RowsAndIcons) {
  // Marked before Open, because the button captions checked below are set when the rows are built.
  engine.downloaded.insert(engine.items[1].get());
  Open();
  ASSERT_TRUE(p.State().listShown);
  ASSERT_EQ(p.State().rows.size(), 3u) << "children are rows of their own";
  // Size 0 gives an empty text, not "0 B", and an empty time drops its label too.
  struct Want {
    const char* caption;
    const char* size;
    const char* time;
    const char* button;
  } want[] = {{"DiskGenius", "大小: 2048 B", "更新时间: 2024-05-01", "下载"},
              {"Portable", "", "", "已下载"},
              {"7-Zip", "", "", "下载"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Row(i).caption, want[i].caption);
    EXPECT_EQ(Row(i).sizeText, want[i].size) << i;
    EXPECT_EQ(Row(i).timeText, want[i].time) << i;
    EXPECT_EQ(Row(i).button, want[i].button) << i;
    EXPECT_FALSE(Row(i).expanded);
    EXPECT_FALSE(Row(i).barVisible);
  }
  // Only the entry with an address and no picture yet gets an icon task.
  EXPECT_EQ(engine.requests, (std::vector<std::string>{"list", "icon 0"}));
}

// Steps build on one another. The repeated click on row 0 leaves it open, so a click opens and
// does not toggle; index 9 is past the end and leaves row 2 open.
TEST_F(SoftwarePresenterTest, ExpandingOneRowClosesTheOthers) {
  Open();
  struct Step {
    size_t click;
    std::vector<bool> expanded;
  } steps[] = {{1, {false, true, false}}, {0, {true, false, false}}, {0, {true, false, false}},
               {2, {false, false, true}}, {9, {false, false, true}}};
  for (const auto& s : steps) {
    p.ClickRow(s.click);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(Row(i).expanded, s.expanded[i]) << "click " << s.click << " row " << i;
  }
}

TEST_F(SoftwarePresenterTest, DownloadAndCancel) {
  Open();
  // One button does both jobs, chosen by the row's state: this click starts the download, the
  // second one below stops it. The time text gives way to the bar and returns with the stop.
  p.ClickButton(0);
  EXPECT_EQ(engine.requests.back(), "start 0");
  EXPECT_TRUE(asker.asked.empty()) << "not there yet: no question";
  EXPECT_TRUE(Row(0).downloading);
  EXPECT_TRUE(Row(0).barVisible);
  EXPECT_EQ(Row(0).percent, 0);
  EXPECT_FALSE(Row(0).timeVisible);
  EXPECT_EQ(Row(0).button, "取消");
  EXPECT_TRUE(Row(0).buttonEnabled) << "enabled again once the click is handled";

  p.ClickButton(0);
  EXPECT_EQ(engine.requests.back(), "stop 0");
  EXPECT_FALSE(Row(0).downloading);
  EXPECT_FALSE(Row(0).barVisible);
  EXPECT_TRUE(Row(0).timeVisible);
  EXPECT_EQ(Row(0).button, "下载");
}

TEST_F(SoftwarePresenterTest, ARefusedStartChangesNothing) {
  engine.startWorks = false;
  Open();
  p.ClickButton(0);
  EXPECT_EQ(engine.requests.back(), "start 0");
  // The row enters its downloading state after the engine has accepted the start, so a refusal
  // leaves nothing to undo.
  EXPECT_FALSE(Row(0).downloading);
  EXPECT_EQ(Row(0).button, "下载");
}

TEST_F(SoftwarePresenterTest, DownloadingAgainIsAskedFirst) {
  engine.downloaded.insert(engine.items[0].get());
  Open();
  // A copy, because Row returns a reference to the live state and would otherwise compare the row
  // with itself.
  const SoftRow before = Row(0);
  asker.answers = {PromptAnswer::No};
  p.ClickButton(0);
  ASSERT_EQ(asker.asked.size(), 1u);
  EXPECT_EQ(asker.asked[0].text, "文件已存在，是否重新下载？");
  EXPECT_EQ(asker.asked[0].buttons, PromptButtons::YesNo);
  EXPECT_EQ(asker.asked[0].defaultAnswer, PromptAnswer::No);
  // The icon request from Open is still the last entry, which shows that No sent neither a start
  // nor a stop.
  EXPECT_EQ(engine.requests.back(), "icon 0") << "No: no download";
  EXPECT_EQ(Row(0).button, before.button);
  EXPECT_EQ(Row(0).downloading, before.downloading);
  EXPECT_EQ(Row(0).barVisible, before.barVisible);

  asker.answers = {PromptAnswer::Yes};
  p.ClickButton(0);
  EXPECT_EQ(engine.requests.back(), "start 0");
  EXPECT_EQ(Row(0).button, "取消");
}

TEST_F(SoftwarePresenterTest, TheButtonIsDisabledWhileTheQuestionIsOpen) {
  engine.downloaded.insert(engine.items[0].get());
  std::vector<bool> enabledWhenAsked, enabledWhenShown;
  // Needs a presenter of its own: the question callback looks into that presenter's state while
  // ClickButton is still running.
  TSoftwarePresenter q(engine, [&](const Prompt&) {
    enabledWhenAsked.push_back(q.State().rows[0].buttonEnabled);
    return PromptAnswer::No;
  });
  q.changed = [&] { enabledWhenShown.push_back(q.State().rows[0].buttonEnabled); };
  q.Show();
  q.ListDone();
  q.ClickButton(0);
  EXPECT_EQ(enabledWhenAsked, std::vector<bool>{false});
  // One entry for Show, ListDone and ClickButton together: the sole notification is the one before
  // the question, and enabling the button again is not announced.
  EXPECT_EQ(enabledWhenShown, std::vector<bool>{false}) << "the view is told before the question";
  EXPECT_TRUE(q.State().rows[0].buttonEnabled);
}

TEST_F(SoftwarePresenterTest, ProgressAndTheEnd) {
  Open();
  // Progress of a download the page did not start puts the row into its downloading state.
  p.DownloadProgress(View(2, 37));
  EXPECT_TRUE(Row(2).downloading);
  EXPECT_TRUE(Row(2).barVisible);
  EXPECT_FALSE(Row(2).timeVisible);
  EXPECT_EQ(Row(2).percent, 37);
  EXPECT_EQ(Row(2).button, "取消");
  // Others' downloads and unknown items change nothing.
  p.DownloadProgress(View(0, 50, 1));
  online::DownloadView stranger;
  stranger.owner = online::kSoftwareDownloadOwner;
  stranger.percent = 10;
  // Its own address serves as an item pointer that no catalogue entry has, so the lookup yields
  // null even though the owner is right.
  stranger.item = &stranger;
  p.DownloadProgress(stranger);
  EXPECT_FALSE(Row(0).downloading);
  p.DownloadFinished(View(2, 100));
  EXPECT_FALSE(Row(2).downloading);
  EXPECT_FALSE(Row(2).barVisible);
  EXPECT_TRUE(Row(2).timeVisible);
  // The engine's downloaded set is empty here, so the caption follows from the finish report
  // itself.
  EXPECT_EQ(Row(2).button, "已下载");
}

TEST_F(SoftwarePresenterTest, AFailedDownload) {
  Open();
  p.ClickButton(1);
  // Percent is 100 to show that the failure decides: the button goes back to the download caption,
  // not to the downloaded one.
  online::DownloadView failed = View(1, 100);
  failed.failCode = online::kFailFullCheck;
  p.DownloadFailed(failed);
  EXPECT_FALSE(Row(1).downloading);
  EXPECT_FALSE(Row(1).barVisible);
  EXPECT_EQ(Row(1).button, "下载");
  EXPECT_EQ(Row(1).failure, online::FailureText(online::kFailFullCheck));
  EXPECT_FALSE(Row(1).failure.empty());
  // A new start clears it.
  p.ClickButton(1);
  EXPECT_EQ(Row(1).failure, "");
}

}  // namespace
}  // namespace vbx::testing
