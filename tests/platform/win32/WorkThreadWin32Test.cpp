// The work thread with real threads and calls marshalled through a hidden
// message window onto this (the user-interface) thread.
#include <atomic>

#include "fakes/FakeEngine.h"
#include "core/AppConfig.h"
#include "disk/DiskManager.h"
#include "disk/PartitionManager.h"
#include "platform/win32/Win32TestSupport.h"
#include "platform/win32/Win32UiInvoker.h"
#include "tasks/WorkThread.h"

namespace vbx::testing {
namespace {

// Puts a real work thread on top of real configuration, disk manager and message-window invoker;
// the network alone is a fake. Each test fills in procedures and slots, calls Start, then pumps
// messages, because notifications reach this thread only while it dispatches them.
class WorkThreadWin32 : public Win32Test {
 protected:
  void SetUp() override {
    Win32Test::SetUp();
    config_ = std::make_unique<TAppConfig>();
    disks_ = std::make_unique<disk::TDiskManager>(partitions_);
    invoker_ = std::make_unique<win32::Win32UiInvoker>();
    work_ = std::make_unique<TWorkThread>(*config_, *disks_, *invoker_, network_);
    // Both disk queries answer true at once, so the tests do not wait for a disk scan.
    work_->diskQueries.refreshAndScan = [] { return true; };
    work_->diskQueries.listChanged = [] { return true; };
  }
  void TearDown() override {
    // The work thread goes first, while the configuration, disk manager and invoker it was built
    // on still exist.
    work_.reset();
    Win32Test::TearDown();
  }

  // Runs this thread's messages until the condition holds or the time is up.
  template <typename Pred>
  bool PumpUntil(Pred pred, DWORD limitMs = 60000) {
    // The unsigned difference survives a wrap of the tick counter: start 0xFFFFFFF0 and now 0x10
    // still give 32 ms.
    const DWORD start = GetTickCount();
    while (!pred()) {
      if (GetTickCount() - start > limitMs) return false;
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      // Gives the processor to the worker threads instead of spinning on an empty message queue.
      Sleep(1);
    }
    return true;
  }

  disk::TPartitionManager partitions_;
  fakes::OfflineNetwork network_;
  std::unique_ptr<TAppConfig> config_;
  std::unique_ptr<disk::TDiskManager> disks_;
  std::unique_ptr<win32::Win32UiInvoker> invoker_;
  std::unique_ptr<TWorkThread> work_;
};

TEST_F(WorkThreadWin32, NotificationsRunOnTheUserInterfaceThread) {
  const DWORD uiThread = GetCurrentThreadId();
  // Atomic because a notification on the wrong thread, the very failure looked for, would touch
  // these from two threads.
  std::atomic<int> progressCalls{0}, wrongThread{0};
  std::atomic<bool> done{false};
  work_->procedures[kTaskIsoMake] = [](TTaskThread& t) {
    for (int i = 1; i <= 5; ++i) t.ReportProgress("正在创建ISO", i * 10, 0, i * 10 + 10);
  };
  work_->slots.OnProgress = [&](const TTaskProgress&) {
    ++progressCalls;
    if (GetCurrentThreadId() != uiThread) ++wrongThread;
  };
  work_->slots.completed[kTaskIsoMake] = [&](TTaskThread& t) {
    if (GetCurrentThreadId() != uiThread) ++wrongThread;
    EXPECT_EQ(t.Result(), "");
    done = true;
  };
  // Procedures and slots are in place before the thread starts, so it cannot meet them half set.
  work_->Start();
  work_->Request(kTaskIsoMake);
  ASSERT_TRUE(PumpUntil([&] { return done.load(); }));
  // Checked as soon as completion was seen, so all five progress calls must have arrived before
  // it.
  EXPECT_EQ(progressCalls, 5);
  EXPECT_EQ(wrongThread, 0);
}

TEST_F(WorkThreadWin32, StressOfRequestsAndNotifications) {
  constexpr int kRequests = 2000;
  std::atomic<int> completions{0}, followUps{0};
  work_->procedures[kTaskSoftwareList] = [](TTaskThread& t) { t.ReportProgress("x", 1, 0, 2); };
  work_->procedures[kTaskSoftwareAction] = [](TTaskThread&) {};
  work_->slots.OnProgress = [](const TTaskProgress&) {};
  // Every tenth completion posts a new request from inside the notification.
  work_->slots.completed[kTaskSoftwareList] = [&](TTaskThread&) {
    if (++completions % 10 == 0) work_->Request(kTaskSoftwareAction);
  };
  work_->slots.completed[kTaskSoftwareAction] = [&](TTaskThread&) { ++followUps; };
  work_->Start();
  // Nothing is pumped during this loop, so the requests pile up before the first notification can
  // be dispatched.
  for (int i = 0; i < kRequests; ++i) work_->Request(kTaskSoftwareList);
  ASSERT_TRUE(PumpUntil([&] {
    // 2000 completions give 200 follow-ups, at the 10th, 20th and so on up to the 2000th. The task
    // count must also fall to zero, so a task left behind fails the test even when the callbacks
    // add up.
    return completions == kRequests && followUps == kRequests / 10 && work_->TaskCount() == 0;
  }, 240000)) << completions << " " << followUps << " " << work_->TaskCount();
}

TEST_F(WorkThreadWin32, StopWhileTasksWaitOnTheUserInterface) {
  std::atomic<int> started{0};
  work_->procedures[kTaskUSBRestore] = [&](TTaskThread& t) {
    ++started;
    while (!t.Terminated()) t.ReportProgress("正在恢复", 1, 0, 2);
  };
  work_->slots.OnProgress = [](const TTaskProgress&) {};
  work_->Start();
  for (int i = 0; i < 4; ++i) work_->Request(kTaskUSBRestore);
  // All four tasks must be inside their loops before Stop; they leave only once terminated, so
  // none can finish early by itself.
  ASSERT_TRUE(PumpUntil([&] { return started == 4; }));
  // Not pumping now: the tasks block in their progress calls; stopping must
  // still end everything.
  work_->Stop();
  EXPECT_EQ(work_->TaskCount(), 0u);
}

}  // namespace
}  // namespace vbx::testing
