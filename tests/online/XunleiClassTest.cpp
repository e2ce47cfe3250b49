// The download queue's poll passes against an engine whose states the test sets.
#include "online/XunleiClass.h"

#include <gtest/gtest.h>

#include "fakes/FakeClock.h"
#include "online/OnlineTestSupport.h"

namespace vbx::testing {
namespace {

using namespace online;

// Runs the download queue pass by pass against a scripted engine, a fake clock and fake files. A
// test adds items, calls Poll, sets a task's outcome through engine and polls again so that the
// queue notices it, while the callbacks record what was shown, completed and removed. The factory
// lambda hands the engine over to the queue and keeps a raw pointer for scripting, which must not
// outlive the queue's engine. Because members are built in order, engine's nullptr initializer
// runs before the factory can set it.
class XunleiTest : public ::testing::Test {
 protected:
  XunleiTest()
      : queue([this] {
          auto e = std::make_unique<ScriptedEngine>();
          engine = e.get();
          return e;
        }) {
    queue.OnFailureShown = [this](TMyDownTaskInfo& t) {
      shown.push_back({t.ItemName(), t.Number, queue.BatchTotal(), t.FailCode});
    };
    queue.OnTaskComplete = [this](TMyDownTaskInfo& t) { completed.push_back(t.ItemName()); };
    queue.OnQueueDone = [this] { ++queueDone; };
    queue.OnTaskRemoved = [this](TMyDownTaskInfo& t) { removed.push_back(t.ItemName()); };
  }

  // Each item is allocated on its own, so the pointer given to the queue stays valid when the
  // vector grows. Items keep their order of creation, which lets tests reach the first one as
  // items[0].
  TDownloadFileItem& Item(const std::string& name) {
    auto item = std::make_unique<TDownloadFileItem>();
    item->Name = name;
    item->Url = "http://h/" + name;
    item->LocalFile = "C:\\Down\\" + name;
    items.push_back(std::move(item));
    return *items.back();
  }
  void Poll() {
    clock.Advance(1000);
    queue.Poll();
  }
  EngineHandle H(const std::string& name) { return engine->HandleOf(name); }
  // Gives 0 when no task has the name; the numbers expected in these tests start at 1, so a
  // missing task can't be mistaken for a numbered one.
  uint32_t NumberOf(const std::string& name) {
    uint32_t n = 0;
    queue.ForEachTask([&](TMyDownTaskInfo& t) {
      if (t.ItemName() == name) n = t.Number;
    });
    return n;
  }

  struct Shown {
    std::string name;
    uint32_t number, total;
    uint8_t code;
  };
  fakes::FakeClock clock;
  fakes::FakePlatform fake;
  ScriptedEngine* engine = nullptr;
  std::vector<std::unique_ptr<TDownloadFileItem>> items;
  std::vector<Shown> shown;
  std::vector<std::string> completed, removed;
  int queueDone = 0;
  TModuleItem module;
  TXunleiClass queue;  // last: its destruction still raises events
};

TEST_F(XunleiTest, OnlyTheOlderOfTwoTasksRunsAndTheNewerFollows) {
  queue.AddTask(&Item("a"), kDownSoftware, 0, 5);
  queue.AddTask(&Item("b"), kDownSoftware, 0, 5);
  Poll();
  ASSERT_EQ(engine->created.size(), 2u) << "both are created in the first poll";
  EXPECT_EQ(engine->tasks[H("a")].starts, 1);
  EXPECT_EQ(engine->tasks[H("b")].starts, 0);
  EXPECT_EQ(NumberOf("a"), 1u);
  EXPECT_EQ(NumberOf("b"), 2u);
  EXPECT_EQ(queue.BatchTotal(), 2);

  Poll();
  EXPECT_EQ(engine->tasks[H("b")].starts, 0) << "a is still running";
  engine->Finish(H("a"));
  // A single pass both reports a as complete and starts b.
  Poll();
  EXPECT_EQ(completed, std::vector<std::string>{"a"});
  EXPECT_EQ(engine->tasks[H("b")].starts, 1);
  engine->Finish(H("b"));
  Poll();
  EXPECT_EQ(completed, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(queueDone, 1);
  // The batch total falls back to 0 once the batch ends, while the count of finished tasks keeps
  // its 2.
  EXPECT_EQ(queue.BatchTotal(), 0);
  EXPECT_EQ(queue.DoneCount(), 2u);
}

TEST_F(XunleiTest, AFailedTaskIsRenumberedLastAndShownOnceAsSixteen) {
  for (const char* n : {"a", "b", "c"}) queue.AddTask(&Item(n), kDownDriver, 0, 0);
  fake.files.AddFile("C:\\Down\\a", "partial");
  Poll();
  engine->Fail(H("a"), 0);  // the engine gives no code
  Poll();
  EXPECT_FALSE(fake.files.Exists("C:\\Down\\a")) << "a failed download's file is deleted";
  EXPECT_TRUE(shown.empty()) << "shown only after the others finished";
  EXPECT_EQ(engine->tasks[H("b")].starts, 1);
  engine->Finish(H("b"));
  Poll();
  engine->Finish(H("c"));
  // More passes than the failure needs to appear, so a repeated report would make shown longer
  // than one entry.
  for (int i = 0; i < 4; ++i) Poll();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].name, "a");
  // Added first, a was number 1; failing moved it behind b and c, hence 3 of 3.
  EXPECT_EQ(shown[0].number, 3u);
  EXPECT_EQ(shown[0].total, 3u);
  EXPECT_EQ(shown[0].code, kFailInvalidAddress);
  EXPECT_EQ(queueDone, 0) << "the batch is not finished while a task failed";

  // A retry creates it again and it can finish the batch.
  queue.RetryFailed();
  Poll();
  // The handle is looked up afresh because the retry made a new engine task, whose start count is
  // 1 and not 2.
  ASSERT_NE(H("a"), 0);
  EXPECT_EQ(engine->tasks[H("a")].starts, 1);
  engine->Finish(H("a"));
  Poll();
  EXPECT_EQ(queueDone, 1);
}

TEST_F(XunleiTest, EngineCodesAreKeptAndAnErrorSeenWithoutRunningCounts) {
  queue.AddTask(&Item("a"), kDownSoftware, 0, 5);
  Poll();
  engine->Fail(H("a"), kFailTimeout);
  Poll();
  Poll();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].code, kFailTimeout);

  // An error reached before any poll saw the task downloading.
  queue.AddTask(&Item("b"), kDownSoftware, 0, 5);
  // items[0] is the failed a. Taking it out leaves b as the one task to follow, and the count is
  // not zero here because b was just added.
  queue.CancelItem(queue.TaskCount() ? items[0].get() : nullptr, false);
  Poll();
  engine->tasks[H("b")].info.status = kEngError;  // straight from paused to error
  engine->tasks[H("b")].info.failCode = 0;
  Poll();
  Poll();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].name, "b");
  EXPECT_EQ(shown[1].code, kFailInvalidAddress);
}

TEST_F(XunleiTest, CancellingARunningTaskRenumbersTheNewerOnes) {
  for (const char* n : {"a", "b", "c"}) queue.AddTask(&Item(n), kDownSoftware, 0, 5);
  Poll();
  // Makes sure the cancel below meets a task that is really downloading, not one still waiting.
  ASSERT_EQ(engine->tasks[H("a")].info.status, kEngDownloading);
  // Kept before the cancel, since the deleted list holds handles and the task is gone when they
  // are compared.
  const EngineHandle a = H("a");
  EXPECT_TRUE(queue.CancelItem(items[0].get(), true));
  Poll();
  EXPECT_EQ(removed, std::vector<std::string>{"a"});
  EXPECT_EQ(engine->deleted, std::vector<EngineHandle>{a});
  // Removing a shrinks the batch from 3 to 2 and moves b from 2 to 1 and c from 3 to 2.
  EXPECT_EQ(queue.BatchTotal(), 2);
  EXPECT_EQ(NumberOf("b"), 1u);
  EXPECT_EQ(NumberOf("c"), 2u);
  EXPECT_FALSE(queue.CancelItem(nullptr, false));
}

TEST_F(XunleiTest, ResumeFlagOnlyWithBothPartialFiles) {
  struct Case {
    bool td, cfg, resume;
  } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}, {false, false, false}};
  int i = 0;
  for (const auto& c : cases) {
    // A new name for each case keeps the partial files of earlier cases out of the result. Their
    // tasks stay queued, but creation does not wait for them, so created.back() is this case's
    // task.
    const std::string name = "f" + std::to_string(i++);
    if (c.td) fake.files.AddFile("C:\\Down\\" + name + ".td", "x");
    if (c.cfg) fake.files.AddFile("C:\\Down\\" + name + ".td.cfg", "url=x");
    queue.AddTask(&Item(name), kDownDriver, 0, 0);
    Poll();
    ASSERT_FALSE(engine->created.empty());
    EXPECT_EQ(engine->created.back().resume, c.resume) << name;
    EXPECT_EQ(engine->created.back().fileName, name);
    // LocalFile is split at its last backslash, which stays with the folder: "C:\Down\f0" gives
    // "C:\Down\" and "f0".
    EXPECT_EQ(engine->created.back().saveFolder, "C:\\Down\\");
  }
}

TEST_F(XunleiTest, AModuleAlreadyInPlaceCompletesWithoutTheEngine) {
  fake.files.AddFile("C:\\VBX\\Tool.exe", "tool");
  TModuleItem& item = module;
  item.Kind = 1;
  item.Name = "Tool";
  item.Url = "http://h/Tool.exe";
  item.Hash = "abcd";
  item.LocalFile = "C:\\VBX\\Tool.exe";
  // The digest differs from the item's Hash only in letter case, so the match must ignore case.
  queue.OnFileDigest = [](const std::string&) { return std::string("ABCD"); };
  std::string completedPath;
  // Replaces the fixture's recorder, so completed stays empty in this test and the path is
  // captured instead.
  queue.OnTaskComplete = [&](TMyDownTaskInfo& t) { completedPath = t.Path; };
  queue.AddTask(&item, kDownModule, 0, 1);
  Poll();
  Poll();
  EXPECT_TRUE(engine->created.empty());
  EXPECT_EQ(completedPath, "C:\\VBX\\Tool.exe");
  EXPECT_EQ(queueDone, 1);
}

TEST_F(XunleiTest, ATaskThatWillNotStopIsForcedAfterTheThirdInterval) {
  queue.AddTask(&Item("a"), kDownSoftware, 0, 5);
  Poll();
  // Set after the task has started, so that the stop request alone goes unanswered and CancelAll
  // has to wait and then force it.
  engine->stopsAtOnce = false;
  const EngineHandle a = H("a");
  int cancelled = 0;
  queue.OnCancelled = [&] { ++cancelled; };
  // No Poll follows: the waiting, the forced stop and the deletion are all done when this call
  // returns.
  queue.CancelAll();
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(engine->forcedCalls, 1) << "forced once, at the third interval";
  EXPECT_EQ(queue.TaskCount(), 0u);
  EXPECT_EQ(engine->deleted, std::vector<EngineHandle>{a});
  EXPECT_EQ(queue.BatchTotal(), 0);
}

TEST(FailureTexts, CodesOfTheTable) {
  // The update window words code 16 differently, so the two texts are checked separately. A code
  // outside the table, such as 99, gives an empty string.
  EXPECT_EQ(FailureText(16), "无效的DOWN地址");
  EXPECT_EQ(FailureText(65), "任务取消");
  EXPECT_EQ(FailureText(6), "文件全文校验失败");
  EXPECT_EQ(FailureText(99), "");
}

}  // namespace
}  // namespace vbx::testing
