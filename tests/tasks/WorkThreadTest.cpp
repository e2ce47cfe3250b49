/*
 * Steps the work thread's loop by hand, one RunCycle at a time, against a fake clock, a scripted
 * network and disk queries that answer from counters. Task procedures still run on threads of
 * their own, so the helpers poll in real milliseconds while the durations under test are read from
 * the fake clock. Results come back through the slots, which record them for the test to compare.
 * The first fixture gets its calls without pumping; the second holds them back until the test
 * pumps, which makes the order and the dropping of posted calls visible. Both stop the work thread
 * before their members go away.
 */
#include "tasks/WorkThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/AppConfig.h"
#include "disk/DiskManager.h"
#include "disk/PartitionManager.h"
#include "fakes/FakeClock.h"
#include "fakes/FakeEngine.h"
#include "fakes/FakePlatform.h"

namespace vbx {
namespace {

// Answers the connectivity questions from fields the test sets. The captive check does not finish
// by itself: its callback is stored until the test calls it with a result.
class TestNetwork : public INetworkProbe {
 public:
  std::atomic<bool> connected{false}, managerInternet{false}, hasManager{true};
  std::atomic<bool> managerThrows{false};
  std::function<void(bool)> pending;  // the checker's result, delivered by the test
  int checksStarted = 0;

  bool ConnectedState() override { return connected; }
  bool HasListManager() override { return hasManager; }
  bool ManagerIsConnected() override {
    if (managerThrows) throw std::runtime_error("manager");
    return connected;
  }
  bool ManagerIsConnectedToInternet() override { return managerInternet; }
  // Busy for as long as a callback is stored, so a test has to reset pending after delivering the
  // result before another check can count as possible.
  bool CheckerBusy() override { return static_cast<bool>(pending); }
  void StartChecker(const std::string&, std::function<void(bool)> done) override {
    ++checksStarted;
    pending = std::move(done);
  }
};

// Polls in real time until the condition holds (threads are real here).
template <typename Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// Both objects are created on first use and never deleted, so the tests share one configuration. A
// test that switches FixedInstall on has to switch it off again at its end.
TAppConfig& SharedConfig() {
  static fakes::FakePlatform* platform = new fakes::FakePlatform();
  (void)platform;
  static TAppConfig* cfg = new TAppConfig();
  return *cfg;
}

class WorkThreadTest : public ::testing::Test {
 protected:
  WorkThreadTest() : disks(partitions), work(config(), disks, invoker, network) {
    work.slots.OnProgress = [this](const TTaskProgress& p) {
      std::lock_guard<std::mutex> lock(seenLock);
      shown.push_back(p.position);
      texts.push_back(ProgressText(p));
    };
    work.slots.OnNetworkState = [this](int s) { statuses.push_back(s); };
    work.diskQueries.refreshAndScan = [this] {
      ++reads;
      return true;
    };
    work.diskQueries.listChanged = [this] { return listChanged.load(); };
    // These counters give a fixed number of answers and then change for good: 3 in use answers
    // true three times and false from the fourth question on.
    work.diskQueries.inUse = [this](int) { return inUseAnswers-- > 0; };
    // Counts the other way round: with 4 failures the first four questions get false and the fifth
    // gets true. With 0 the disk answers at once.
    work.diskQueries.answers = [this](int) { return geometryFailures-- <= 0; };
    work.diskQueries.gone = [this](int) { return goneAnswers-- > 0; };
    // The same recorder serves every kind, so a test can also prove that a completion did not
    // come.
    for (int kind = 0; kind < kTaskKindCount; ++kind)
      work.slots.completed[kind] = [this](TTaskThread& t) {
        std::lock_guard<std::mutex> lock(seenLock);
        completed.push_back(t.kind);
        results.push_back(t.Result());
      };
  }
  // Stopping has to happen here, while all members still exist. The lock and the lists are
  // declared after work and are destroyed before it, yet its slots write to them.
  ~WorkThreadTest() override { work.Stop(); }

  static TAppConfig& config() { return SharedConfig(); }

  // Runs loop cycles until the condition holds.
  template <typename Pred>
  bool CyclesUntil(Pred pred) {
    // The pause gives the task threads real time to run. The loop does not advance the fake clock,
    // so polling longer does not disturb the measured waits.
    for (int i = 0; i < 2000; ++i) {
      work.RunCycle();
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  size_t Completed(int kind) {
    std::lock_guard<std::mutex> lock(seenLock);
    return static_cast<size_t>(std::count(completed.begin(), completed.end(), kind));
  }

  // Declared first, so the fake time is in place before the work thread is constructed and until
  // after it is destroyed.
  fakes::FakeClock clock;
  fakes::InlineUiInvoker invoker;
  TestNetwork network;
  disk::TPartitionManager partitions;
  disk::TDiskManager disks;
  TWorkThread work;

  std::mutex seenLock;
  std::vector<int64_t> shown;
  std::vector<std::string> texts;
  std::vector<int> statuses;
  std::vector<int> completed;
  std::vector<std::string> results;
  std::atomic<int> reads{0};
  std::atomic<bool> listChanged{false};
  std::atomic<int> inUseAnswers{0};
  std::atomic<int> geometryFailures{0};
  std::atomic<int> goneAnswers{0};
};

// A procedure that reports once and then waits until the task is told to stop.
TaskProcedure ReportsThenWaits(int64_t position, uint32_t duration, int64_t target) {
  return [=](TTaskThread& task) {
    task.ReportProgress("正在写入UD区", position, duration, target);
    // A wait without a time limit: the task ends only when it is woken, so a test using this has
    // to cancel it or leave it to the fixture's stop.
    task.WakeEvent().Wait(0xFFFFFFFFu);
  };
}

TEST_F(WorkThreadTest, InterpolationStepsTowardsTheTarget) {
  // The distance is 70 - 30 = 40 points in 180000 ms, which makes one step every 4500 ms.
  work.procedures[kTaskUSBMake] = ReportsThenWaits(30, 180000, 70);
  work.Request(kTaskUSBMake);
  // A tick other than 0 shows that the report has arrived; before that there is no starting point
  // to measure from.
  ASSERT_TRUE(CyclesUntil([&] { return work.CurrentProgress().receivedTick != 0; }));
  EXPECT_EQ(work.CurrentProgress().position, 30);
  EXPECT_EQ(ProgressText(work.CurrentProgress()), "30% 正在写入UD区");

  clock.Advance(4499);
  work.RunCycle();
  EXPECT_EQ(work.CurrentProgress().position, 30) << "not before 4.5 s";
  clock.Advance(1);
  work.RunCycle();
  EXPECT_EQ(work.CurrentProgress().position, 31);
  // A hundred more steps would lead far past the target, so this checks the limit and not the
  // speed.
  for (int i = 0; i < 100; ++i) {
    clock.Advance(4500);
    work.RunCycle();
  }
  EXPECT_EQ(work.CurrentProgress().position, 69) << "stops one short of the target";
  work.CancelTasks({kTaskUSBMake});
  EXPECT_EQ(Completed(kTaskUSBMake), 0u) << "a stopped task skips its completion";
}

TEST_F(WorkThreadTest, NoInterpolationWithoutRoomOrDuration) {
  struct Case {
    int64_t position;
    uint32_t duration;
    int64_t target;
  };
  // The three cases are a target already reached, a duration of zero, and a position one short of
  // the target, where a step would claim the target before the task reports it.
  for (const Case& c : {Case{40, 10000, 40}, Case{40, 0, 90}, Case{89, 10000, 90}}) {
    work.procedures[kTaskIsoMake] = ReportsThenWaits(c.position, c.duration, c.target);
    work.Request(kTaskIsoMake);
    ASSERT_TRUE(CyclesUntil([&] {
      auto p = work.CurrentProgress();
      // Position and target are compared too, because the tick alone could still belong to the
      // task of the previous case.
      return p.receivedTick != 0 && p.position == c.position && p.target == c.target;
    }));
    for (int i = 0; i < 5; ++i) {
      // Five minutes in all against a duration of ten seconds, so an interpolation that did run
      // would show.
      clock.Advance(60000);
      work.RunCycle();
    }
    EXPECT_EQ(work.CurrentProgress().position, c.position) << c.position << "/" << c.target;
    work.CancelTasks();
  }
}

TEST_F(WorkThreadTest, UnchangedDiskListIsReadFourTimes) {
  const uint32_t start = clock.now;
  work.RequestDiskRefresh(false, false);
  ASSERT_TRUE(CyclesUntil([&] { return Completed(kTaskDiskRefresh) == 1; }));
  // One read and three repeats. With a second before each repeat that makes the 3000 ms checked
  // below.
  EXPECT_EQ(reads, 4);
  EXPECT_GE(clock.now - start, 3000u) << "the extra reads are a second apart";
  EXPECT_TRUE(CyclesUntil([&] { return work.TaskCount() == 0; }));
}

TEST_F(WorkThreadTest, ChangedDiskListIsReportedAtOnce) {
  // The change is seen on the first read, so the repeats that wait for a slow device fall away.
  listChanged = true;
  work.RequestDiskRefresh(true, false);
  ASSERT_TRUE(CyclesUntil([&] { return Completed(kTaskDiskRefresh) == 1; }));
  EXPECT_EQ(reads, 1);
}

TEST_F(WorkThreadTest, BusyKindsAndDeviceNotices) {
  work.procedures[kTaskUSBMake] = ReportsThenWaits(1, 0, 2);
  work.Request(kTaskUSBMake);
  ASSERT_TRUE(CyclesUntil([&] { return work.IsBusy(); }));
  // A stick plugged in during the make queues nothing.
  work.OnDeviceArrived();
  work.OnDeviceRemoved();
  // The one task counted is the make itself.
  EXPECT_EQ(work.TaskCount(), 1u);
  work.CancelTasks({kTaskUSBMake});
  EXPECT_FALSE(work.IsBusy());
  // Lets the refresh finish after a single read instead of waiting for the repeats.
  listChanged = true;
  work.OnDeviceArrived();
  EXPECT_EQ(work.TaskCount(), 1u) << "the next notice after the make queues a refresh";
  ASSERT_TRUE(CyclesUntil([&] { return Completed(kTaskDiskRefresh) == 1; }));

  // Background kinds never make the system busy (the DISM probe included).
  for (int kind : {kTaskStartupInfo, kTaskImagingToolPrep}) {
    std::atomic<bool> running{false};
    work.procedures[kind] = [&running](TTaskThread& t) {
      running = true;
      t.WakeEvent().Wait(0xFFFFFFFFu);
    };
    work.Request(kind);
    ASSERT_TRUE(CyclesUntil([&] { return running.load(); })) << kind;
    EXPECT_FALSE(work.IsBusy()) << kind;
    // The procedure refers to running, which exists for this pass only, so the task has to be
    // ended before the next pass.
    work.CancelTasks({kind});
  }
}

TEST_F(WorkThreadTest, CancellationReachesTheSharedFlag) {
  std::shared_ptr<std::atomic<bool>> seen;
  std::atomic<bool> running{false};
  work.procedures[kTaskUSBRestore] = [&](TTaskThread& t) {
    // Takes a share of the flag, so it can still be read after the task is gone. It is stored
    // before running is set, and the test reads it only after seeing running, so the two threads
    // do not collide.
    seen = t.cancel;
    running = true;
    while (!*t.cancel) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  work.Request(kTaskUSBRestore);
  ASSERT_TRUE(CyclesUntil([&] { return running.load(); }));
  work.CancelTasks({kTaskUSBRestore});
  EXPECT_TRUE(*seen);
  EXPECT_EQ(work.TaskCount(), 0u);
  EXPECT_EQ(Completed(kTaskUSBRestore), 0u);
}

TEST_F(WorkThreadTest, KindsWithoutAProcedureSayTheyAreNotAvailable) {
  // No procedure is installed for these kinds. The request is still accepted and completes
  // normally, with the notice as its result.
  for (int kind : {kTaskUSBMake, kTaskIsoMake, kTaskSoftwareList}) {
    work.Request(static_cast<uint8_t>(kind));
    ASSERT_TRUE(CyclesUntil([&] { return Completed(kind) == 1; })) << kind;
  }
  std::lock_guard<std::mutex> lock(seenLock);
  for (const auto& r : results) EXPECT_EQ(r, kTextNotAvailable);
  EXPECT_EQ(work.ResultText(), kTextNotAvailable);
}

TEST_F(WorkThreadTest, ReinstallCancelStopsTheBackupKinds) {
  std::atomic<int> running{0};
  for (uint8_t kind : {kTaskPreReinstallBackup, kTaskPreReinstallFiles}) {
    work.procedures[kind] = [&](TTaskThread& t) {
      ++running;
      t.WakeEvent().Wait(0xFFFFFFFFu);
    };
    work.Request(kind);
  }
  // Both tasks have to be inside their procedures at once, which also shows that these two kinds
  // run side by side.
  ASSERT_TRUE(CyclesUntil([&] { return running == 2; }));
  EXPECT_TRUE(work.IsBusy());
  work.RequestReinstallCancel();
  ASSERT_TRUE(CyclesUntil([&] { return Completed(kTaskReinstallCancel) == 1; }));
  // The stopped backups skip their completion, while the cancel request completes like any other
  // task.
  EXPECT_EQ(Completed(kTaskPreReinstallBackup) + Completed(kTaskPreReinstallFiles), 0u);
  EXPECT_TRUE(CyclesUntil([&] { return work.TaskCount() == 0; }));
}

TEST_F(WorkThreadTest, LocalInstallForTaskNeedsTheWindowsPartition) {
  EXPECT_FALSE(work.RequestLocalInstallForTask(true)) << "no listed partition holds C:";
  // The request is refused before anything is queued.
  EXPECT_EQ(work.TaskCount(), 0u);
}

TEST_F(WorkThreadTest, WaitForDiskRetriesTheGeometryFourTimes) {
  struct Case {
    int inUse, failures;
    bool expected;
    uint32_t waited;  // fake milliseconds
  };
  // Each in use answer costs 100 ms and each pause between geometry attempts 1000 ms, so three of
  // both give 300 + 3000 = 3300. The fourth failure ends the wait without another pause, which
  // leaves 3000 and a false result.
  for (const Case& c : {Case{0, 0, true, 0}, Case{3, 3, true, 3300}, Case{0, 4, false, 3000}}) {
    inUseAnswers = c.inUse;
    geometryFailures = c.failures;
    // Minus 1 means the procedure has not answered yet, which keeps that state apart from a false
    // answer.
    std::atomic<int> answer{-1};
    uint32_t start = clock.now;
    work.procedures[kTaskUSBUpgrade] = [&](TTaskThread& t) { answer = t.WaitForDisk() ? 1 : 0; };
    TaskParams params;
    params.disk = 1;
    work.Request(kTaskUSBUpgrade, params);
    ASSERT_TRUE(CyclesUntil([&] { return answer != -1; }));
    EXPECT_EQ(answer == 1, c.expected) << c.inUse << "/" << c.failures;
    EXPECT_EQ(clock.now - start, c.waited);
    // The procedure refers to locals of this pass, so the task must be gone before they are.
    CyclesUntil([&] { return work.TaskCount() == 0; });
  }
}

TEST_F(WorkThreadTest, WaitForDiskEndsForAGoneOrLongBusyDisk) {
  // A pulled stick no longer opens, which reads as "in use": the wait must
  // tell it apart and end once it stayed away for the grace time; a disk
  // held by another program is waited for up to the bound.
  using W = TTaskThread::DiskWait;
  struct Case {
    const char* what;
    int inUse, failures, gone;
    W outcome;
    uint32_t waited;  // fake milliseconds
  };
  // A count of 1000000 stands for a condition that does not end within the test. In the second
  // case the disk is in use for 30 questions, 30 x 100 = 3000 ms, but counts as gone for only the
  // first 20 answers, so it is back before the grace time runs out. The third case is never gone
  // and therefore gets the longer limit.
  const Case cases[] = {
      {"gone while in use", 1000000, 0, 1000000, W::Gone, kDiskGoneGraceMs},
      {"away for a moment, then back and free", 30, 0, 20, W::Ready, 3000},
      {"held past the bound", 1000000, 0, 0, W::Busy, kDiskBusyLimitMs},
      {"free at last", 5, 0, 0, W::Ready, 500},
      {"present but silent", 0, 4, 0, W::Silent, 3000},
  };
  for (const Case& c : cases) {
    inUseAnswers = c.inUse;
    geometryFailures = c.failures;
    goneAnswers = c.gone;
    std::atomic<int> answer{-1};
    W outcome = W::Ready;
    const uint32_t start = clock.now;
    work.procedures[kTaskUSBUpgrade] = [&](TTaskThread& t) {
      answer = t.WaitForDisk() ? 1 : 0;
      outcome = t.DiskWaitOutcome();
    };
    TaskParams params;
    params.disk = 1;
    work.Request(kTaskUSBUpgrade, params);
    ASSERT_TRUE(CyclesUntil([&] { return answer != -1; })) << c.what;
    EXPECT_EQ(answer == 1, c.outcome == W::Ready) << c.what;
    EXPECT_EQ(outcome, c.outcome) << c.what;
    EXPECT_EQ(clock.now - start, c.waited) << c.what;
    CyclesUntil([&] { return work.TaskCount() == 0; });
  }
}

TEST_F(WorkThreadTest, NetworkComesAndGoes) {
  config().FixedInstall = true;
  config().VersionChanged = false;
  std::atomic<int> checks{0};
  work.procedures[kTaskUpdateCheck] = [&](TTaskThread& t) {
    // The check that follows from going online must only look for an update.
    EXPECT_TRUE(t.params.checkOnly);
    ++checks;
  };
  std::atomic<int> statisticsStarts{0};
  // Called from the cycle in which the thread finds itself online, so the count is already 1 when
  // that cycle returns.
  work.hooks.startStatistics = [&] { ++statisticsStarts; };
  EXPECT_EQ(statisticsStarts, 0);
  network.connected = true;
  network.managerInternet = true;
  work.RunCycle();
  EXPECT_TRUE(work.IsOnline());
  EXPECT_EQ(statisticsStarts, 1);
  // The check itself ends with "server in maintenance": no update document is held.
  ASSERT_TRUE(CyclesUntil([&] { return checks == 1 && work.TaskCount() == 0; }));
  {
    std::lock_guard<std::mutex> lock(seenLock);
    EXPECT_EQ(statuses, (std::vector<int>{kNetOnlineFetching, kNetServerMaintenance}));
  }

  clock.Advance(1000);
  network.connected = false;
  work.RunCycle();
  EXPECT_EQ(work.NetworkStatus(), kNetOffline);

  clock.Advance(1000);
  network.connected = true;
  work.RunCycle();
  ASSERT_TRUE(CyclesUntil([&] { return checks == 2; })) << "online again: a second check";
  EXPECT_EQ(statisticsStarts, 1) << "the statistics start once per run";

  // The configuration outlives this test, so the switch is put back for the next one.
  config().FixedInstall = false;
}

TEST_F(WorkThreadTest, WithoutTheListManagerTheCaptiveCheckDecides) {
  config().FixedInstall = true;
  network.hasManager = false;
  network.connected = true;
  work.RunCycle();
  EXPECT_EQ(network.checksStarted, 1);
  EXPECT_EQ(work.NetworkStatus(), kNetChecking) << "shown for the first check";
  // Delivers the result on the test's own thread, as the checker would when it finishes.
  network.pending(false);
  network.pending = nullptr;
  EXPECT_EQ(work.NetworkStatus(), kNetOffline);

  // Two steps of 500 ms: after the first only half of the second between probes has passed, after
  // the second it is complete.
  clock.Advance(500);
  work.RunCycle();
  EXPECT_EQ(network.checksStarted, 1) << "at most one probe a second";
  clock.Advance(500);
  work.RunCycle();
  EXPECT_EQ(network.checksStarted, 2);
  network.pending(true);
  network.pending = nullptr;
  EXPECT_EQ(work.NetworkStatus(), kNetOnlineFetching);
  std::lock_guard<std::mutex> lock(seenLock);
  // The checking state appears only once although two checks ran: later probes go on behind the
  // status already shown.
  EXPECT_EQ(statuses, (std::vector<int>{kNetChecking, kNetOffline, kNetOnlineFetching}));
  config().FixedInstall = false;
}

TEST_F(WorkThreadTest, WithoutFixedInstallEverythingIsComplete) {
  config().FixedInstall = false;
  std::atomic<int> checks{0};
  work.procedures[kTaskUpdateCheck] = [&](TTaskThread&) { ++checks; };
  network.connected = true;
  network.managerInternet = true;
  // Several cycles with a full second between them give the thread the chance to repeat the status
  // or start an update check, and it must do neither.
  for (int i = 0; i < 5; ++i) {
    clock.Advance(1000);
    work.RunCycle();
  }
  EXPECT_EQ(work.NetworkStatus(), kNetComponentsComplete);
  EXPECT_EQ(statuses, std::vector<int>{kNetComponentsComplete}) << "sent once";
  EXPECT_EQ(work.TaskCount(), 0u);
  EXPECT_EQ(checks, 0);
}

// ---------------------------------------------------------------- posted calls

// A user-interface thread (this one) that runs other threads' calls only when
// it pumps, as a window's thread does.
class PostedCallsTest : public ::testing::Test {
 protected:
  PostedCallsTest() : disks(partitions), work(SharedConfig(), disks, ui, network) {
    work.slots.completed[kTaskImageSearch] = [this](TTaskThread&) { Seen("done"); };
  }
  // As above, stopped while the lock and the list that the posted calls write to still exist.
  ~PostedCallsTest() override { work.Stop(); }

  // Runs loop cycles (pumping when asked) until the condition holds.
  template <typename Pred>
  bool CyclesUntil(Pred pred, bool pump) {
    for (int i = 0; i < 10000; ++i) {
      work.RunCycle();
      if (pump) ui.Pump();
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // A posted call: notes the text, and whether it ran on this thread.
  std::function<void()> Note(const std::string& text) {
    // The suffix makes a call that ran on the wrong thread fail the comparison of the texts, so no
    // separate check is needed.
    return [this, text] { Seen(std::this_thread::get_id() == uiThread ? text : text + " elsewhere"); };
  }
  void Seen(const std::string& text) {
    std::lock_guard<std::mutex> lock(seenLock);
    seen.push_back(text);
  }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(seenLock);
    return seen;
  }

  fakes::FakeClock clock;
  fakes::PumpedUiInvoker ui;
  fakes::OfflineNetwork network;
  disk::TPartitionManager partitions;
  disk::TDiskManager disks;
  TWorkThread work;
  // Set while the fixture is constructed, which happens on the thread that later runs the test and
  // pumps.
  const std::thread::id uiThread = std::this_thread::get_id();
  std::mutex seenLock;
  std::vector<std::string> seen;
};

TEST_F(PostedCallsTest, TheTaskGoesOnAndItsCallsRunInOrderOnTheUiThreadBeforeTheCompletion) {
  std::atomic<bool> allPosted{false};
  work.procedures[kTaskImageSearch] = [&](TTaskThread& task) {
    for (int i = 0; i < 50; ++i) task.Post(Note(std::to_string(i)));
    allPosted = true;
  };
  work.Request(kTaskImageSearch);
  // This thread has not pumped once: the task did not wait for it.
  ASSERT_TRUE(CyclesUntil([&] { return allPosted.load(); }, false));
  EXPECT_TRUE(Seen().empty());
  // Waits for the completion to be the latest entry; the comparison below then shows that none of
  // the 50 calls was overtaken or lost.
  ASSERT_TRUE(CyclesUntil([&] { return !Seen().empty() && Seen().back() == "done"; }, true));
  std::vector<std::string> expected;
  for (int i = 0; i < 50; ++i) expected.push_back(std::to_string(i));
  expected.push_back("done");
  EXPECT_EQ(Seen(), expected);
}

TEST_F(PostedCallsTest, NothingRunsOnceTheTaskIsStopped) {
  std::atomic<bool> firstShown{false}, morePosted{false};
  work.procedures[kTaskImageSearch] = [&](TTaskThread& task) {
    task.Post(Note("a"));
    while (!firstShown) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    task.Post(Note("b"));
    task.Post(Note("c"));
    morePosted = true;
    // Holds the task until the cancel below wakes it, so that d is posted by a task already told
    // to stop.
    task.WakeEvent().Wait(0xFFFFFFFFu);  // until told to stop
    task.Post(Note("d"));
  };
  work.Request(kTaskImageSearch);
  ASSERT_TRUE(CyclesUntil([&] { return !Seen().empty(); }, true));
  // Releases the task only after a has run, so a cannot end up among the calls that are dropped.
  firstShown = true;
  // b and c are on their way to this thread when it stops the task.
  ASSERT_TRUE(CyclesUntil([&] { return morePosted.load(); }, false));
  work.CancelTasks({kTaskImageSearch});
  // Pumps well past the cancel, so a call that was merely late would still turn up and fail the
  // check.
  for (int i = 0; i < 20; ++i) {
    work.RunCycle();
    ui.Pump();
  }
  EXPECT_EQ(Seen(), std::vector<std::string>{"a"});
}

TEST_F(PostedCallsTest, ASetCancelFlagDropsWhatIsPosted) {
  std::atomic<bool> flagSet{false};
  work.procedures[kTaskImageSearch] = [&](TTaskThread& task) {
    // Posted while the flag is still clear and dropped all the same, so the flag counts when the
    // call is due to run and not only when it is posted.
    task.Post(Note("before"));
    *task.cancel = true;
    task.Post(Note("after"));
    flagSet = true;
  };
  work.Request(kTaskImageSearch);
  // Not pumping here keeps the first call queued until the flag is set; otherwise it could run
  // earlier and the result would depend on timing.
  ASSERT_TRUE(CyclesUntil([&] { return flagSet.load(); }, false));
  // Not stopped by the work thread: the task still completes.
  ASSERT_TRUE(CyclesUntil([&] { return !Seen().empty(); }, true));
  // The flag silences posted calls only. The completion is skipped when the work thread stops the
  // task, which did not happen here.
  EXPECT_EQ(Seen(), std::vector<std::string>{"done"});
}

}  // namespace
}  // namespace vbx
