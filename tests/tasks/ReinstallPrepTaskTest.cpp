// The environment check of the reinstall pages through the work thread: four
// stages a second apart, announced as progress records, the environment error
// text, the catalogue only when online, and a stop between stages.
#include "tasks/ReinstallPrepTask.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/AppConfig.h"
#include "disk/DiskManager.h"
#include "disk/PartitionManager.h"
#include "fakes/FakeClock.h"
#include "fakes/FakeEngine.h"
#include "fakes/FakePlatform.h"
#include "online/ComputerInfo.h"
#include "online/HotkeyClass.h"
#include "online/OnlineTestSupport.h"
#include "payload/PayloadMembers.h"
#include "tasks/WorkThread.h"

namespace vbx {
namespace {

// Pairs a progress record with the clock reading at its arrival, so the test can measure the time
// between stages.
struct Seen {
  TTaskProgress record;
  uint32_t tick;
};

class ReinstallPrepTest : public ::testing::Test {
 protected:
  // The environment callback writes to members declared after deps. That works because it is
  // called when a task runs, by which time the whole fixture exists.
  ReinstallPrepTest()
      : config(std::make_unique<PayloadMembers>()),
        hotkeys([](platform::SmbiosData&, std::string& error) {
          error = "no table";
          return false;
        }),
        computer(config, &http, nullptr),
        disks(partitions),
        work(config, disks, invoker, network),
        deps{computer, hotkeys, lock, [this](const std::string& text) {
               std::lock_guard<std::mutex> guard(seenLock);
               environmentError = text;
             }} {
    config.FixedInstall = true;
    config.IsoDir = "D:\\ISO\\";
    work.procedures[kTaskReinstallPrep] = [this](TTaskThread& task) { ReinstallPrepProcedure(task, deps); };
    work.slots.OnProgress = [this](const TTaskProgress& p) {
      std::lock_guard<std::mutex> guard(seenLock);
      // Records of other task kinds are dropped, so an index into the list is also a stage number.
      if (p.kind == kTaskReinstallPrep) seen.push_back({p, platform::Clock().Ticks()});
    };
    work.slots.completed[kTaskReinstallPrep] = [this](TTaskThread&) { ++completions; };
    computer.hooks.bootConfigurationHealthy = [] { return true; };
    fake.env.totalMemory = 6ull << 30;
    // Offline is the default, and the catalogue test switches the connection on for itself.
    network.connected = false;
  }
  // Stops the thread while the records, their lock and the counter still exist, since they are
  // declared after it and destroyed before it.
  ~ReinstallPrepTest() override { work.Stop(); }

  // Runs a cycle before the first look at the condition, so even a condition that already holds
  // costs one cycle. The caller must assert the result, because false means that about three
  // seconds of rounds passed without it.
  template <typename Pred>
  bool CyclesUntil(Pred pred) {
    for (int i = 0; i < 3000; ++i) {
      work.RunCycle();
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  std::vector<Seen> Records() {
    std::lock_guard<std::mutex> guard(seenLock);
    return seen;
  }

  fakes::FakeClock clock;
  fakes::FakePlatform fake;
  TAppConfig config;
  testing::FakeHttp http;
  online::THotkeyClass hotkeys;
  online::TComputerInfo computer;
  fakes::InlineUiInvoker invoker;
  fakes::WiredNetwork network;
  disk::TPartitionManager partitions;
  disk::TDiskManager disks;
  TWorkThread work;
  // Handed to the procedure through deps. It is separate from seenLock, which guards what the test
  // itself records.
  std::mutex lock;
  ReinstallPrepDeps deps;

  std::mutex seenLock;
  std::vector<Seen> seen;
  std::string environmentError;
  std::atomic<int> completions{0};
};

// In the second case the tick starts at 0xFFFFFFFF - 500, so adding 1000 would wrap round to 499.
// The stages must then follow each other without a wait, giving a gap of 0 instead of 1000.
TEST_F(ReinstallPrepTest, FourStagesASecondApart) {
  struct Case {
    uint32_t startTick;
    uint32_t gap;  // between stages
  } cases[] = {
      {1000, 1000},
      {0xFFFFFFFFu - 500, 0},  // the counter is about to wrap: no waits
  };
  for (const auto& c : cases) {
    seen.clear();
    // Without this reset the second round would find the completion of the first one and go on
    // before its own task had run.
    completions = 0;
    clock.now = c.startTick;
    work.RequestReinstallPrep();
    ASSERT_TRUE(CyclesUntil([&] { return completions == 1; })) << c.startTick;
    const auto records = Records();
    ASSERT_EQ(records.size(), 4u) << c.startTick;
    for (int stage = 0; stage < 4; ++stage) {
      const TTaskProgress& r = records[stage].record;
      EXPECT_EQ(r.stage, kPrepStageTexts[stage]);
      EXPECT_EQ(r.position, stage);
      // Targets run 1, 2, 3, 3: a stage heads for the position of the next one, and the last stage
      // stays at its own position.
      EXPECT_EQ(r.target, stage < 3 ? stage + 1 : 3);
      EXPECT_EQ(r.expectedDuration, 1000u);
      EXPECT_EQ(r.owner, kOwnerReinstall);
      if (stage > 0) {
        EXPECT_EQ(records[stage].tick - records[stage - 1].tick, c.gap) << c.startTick << " " << stage;
      }
    }
  }
  EXPECT_TRUE(computer.OsInfoOk);
  EXPECT_TRUE(computer.BootCheckOk);
  // 6 GiB shifted down to megabytes is 6 * 1024 = 6144.
  EXPECT_EQ(computer.MemoryMB, 6144) << "without SMBIOS data: the physical memory";
  EXPECT_EQ(environmentError, "");
  EXPECT_TRUE(http.calls.empty()) << "offline: no catalogue";
}

TEST_F(ReinstallPrepTest, TheEnvironmentErrorCollectsBothFailures) {
  // Two independent failures: a system version that is not recognised, and a boot check that
  // throws. The exception has to be turned into text inside the task, and the first failure must
  // not keep the second check from running.
  fake.env.version = {12, 0, 1, 0, false, false, true};
  computer.hooks.bootConfigurationHealthy = []() -> bool { throw std::runtime_error("Store export failed"); };
  work.RequestReinstallPrep();
  ASSERT_TRUE(CyclesUntil([&] { return completions == 1; }));
  EXPECT_FALSE(computer.OsInfoOk);
  EXPECT_FALSE(computer.BootCheckOk);
  std::lock_guard<std::mutex> guard(seenLock);
  // The texts are joined by one line break, with the system version first and the boot check after
  // it.
  EXPECT_EQ(environmentError, std::string(online::kErrUnknownProduct) + "\r\nStore export failed");
}

TEST_F(ReinstallPrepTest, OnlineTheCatalogueIsFetched) {
  http.responses["http://h/os.json"] = {200, R"([{"name":"Windows 10","os":"10"}])"};
  computer.SetCatalogue("http://h/os.json", true, "");
  network.connected = true;
  // The work thread learns of the connection during its cycles. Requesting the task before it has
  // done so could run the check as offline and skip the catalogue.
  ASSERT_TRUE(CyclesUntil([&] { return work.IsOnline(); }));
  work.RequestReinstallPrep();
  ASSERT_TRUE(CyclesUntil([&] { return completions == 1; }));
  EXPECT_TRUE(computer.CatalogueLoaded);
  EXPECT_EQ(computer.Count(), 1u);
}

TEST_F(ReinstallPrepTest, AStopBetweenStagesEndsWithoutCompletion) {
  std::atomic<bool> entered{false};
  // The stop hook is empty until the check installs it, so it is tested before being called. The
  // flag tells the test that the system stage has been reached.
  computer.hooks.bootConfigurationHealthy = [&] {
    entered = true;
    // Holds the system stage until the task is told to stop.
    while (!(computer.hooks.stopRequested && computer.hooks.stopRequested()))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  };
  work.RequestReinstallPrep();
  ASSERT_TRUE(CyclesUntil([&] { return entered.load(); }));
  work.CancelTasks({kTaskReinstallPrep});
  // The hook sees the stop request only at its next poll, so the end of the task is awaited by
  // further cycles.
  EXPECT_TRUE(CyclesUntil([&] { return work.TaskCount() == 0; }));
  EXPECT_EQ(completions, 0);
  const auto records = Records();
  ASSERT_EQ(records.size(), 2u) << "the hardware and system stages only";
  EXPECT_EQ(records.back().record.position, kPrepSystem);
  // The hook must be empty again, or the computer info would keep a callback into a task that has
  // ended.
  EXPECT_FALSE(computer.hooks.stopRequested) << "the check lets go of its task";
}

}  // namespace
}  // namespace vbx
