// The retry ladder as the work thread applies it after failed makes: which
// attempts follow, what the statistics hear, and when the page is told.
#include "fakes/FakeEngine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "payload/PayloadTestSupport.h"
#include "disk/DiskManager.h"
#include "disk/PartitionManager.h"
#include "tasks/UsbMakeTask.h"
#include "tasks/WorkThread.h"

namespace vbx::testing {
namespace {

// Drives the real work thread, retry rule and outcome hook, with lambdas standing in for the disk,
// the make procedure and the completion slot. The procedure runs on a task's thread while Run
// polls from the test's, so seen guards the vectors they share.
class UsbMakeRetryTest : public PayloadTest {
 protected:
  UsbMakeRetryTest() : disks(partitions), work(Config(), disks, invoker, network) {
    work.diskQueries.refreshAndScan = [] { return true; };
    work.diskQueries.listChanged = [] { return false; };
    work.diskQueries.inUse = [](int) { return false; };
    // Reads the field at each question, so a test may change diskAnswers between runs.
    work.diskQueries.answers = [this](int) { return diskAnswers; };
    work.diskQueries.gone = [](int) { return false; };
    work.hooks.makeRetry = [this](TTaskThread& t) { return MakeRetryRule(work, t, Config()); };
    work.hooks.reportOutcome = [this](TTaskThread& task, bool success, int mode) {
      // One row per finished attempt: the task kind, 1 or 0 for success, and the mode code.
      std::lock_guard<std::mutex> lock(seen);
      outcomes.push_back({task.kind, success ? 1 : 0, mode});
    };
    // Every attempt fails as a failed EFI write would, unless told otherwise.
    work.procedures[kTaskUSBMake] = [this](TTaskThread& t) {
      auto p = std::static_pointer_cast<TMakeParameters>(t.params.record);
      {
        std::lock_guard<std::mutex> lock(seen);
        // Copied before the failure flags are set below, so the list holds the settings as each
        // attempt received them.
        attempts.push_back(*p);
      }
      if (failing) {
        // A failure needs both marks: retryRequested lets the ladder go on, and the result is the
        // text the page finally sees. A successful attempt leaves the result empty.
        p->retryRequested = true;
        p->toolTimedOut = timedOut;
        t.SetResult("UEFI启动文件写入EFI区失败。");
      }
      t.Complete();
    };
    work.slots.completed[kTaskUSBMake] = [this](TTaskThread& t) {
      std::lock_guard<std::mutex> lock(seen);
      shown.push_back(t.Result());
    };
  }

  // Requests one make and runs cycles until the completion slot has been called. If nothing
  // completes within 5000 cycles it returns an empty list, which fails the callers' size checks.
  // Since shown is never emptied here, a second run in the same test must clear it first or it
  // would return the old result.
  std::vector<std::string> Run(int method, bool efi) {
    auto params = std::make_shared<TMakeParameters>();
    params->disk = 1;
    params->method = method;
    params->efi = efi;
    params->operationId = "00112233445566778899aabbccddeeff";
    work.RequestUSBMake(1, params);
    for (int i = 0; i < 5000; ++i) {
      work.RunCycle();
      {
        std::lock_guard<std::mutex> lock(seen);
        if (!shown.empty()) return shown;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard<std::mutex> lock(seen);
    return shown;
  }

  // Members are constructed in this order, so the objects handed to the constructor of work have
  // to stay above it.
  disk::TPartitionManager partitions;
  disk::TDiskManager disks;
  fakes::InlineUiInvoker invoker;
  fakes::OfflineNetwork network;
  TWorkThread work;
  std::mutex seen;
  std::vector<TMakeParameters> attempts;
  std::vector<std::string> shown;
  std::vector<std::vector<int>> outcomes;
  bool failing = true, timedOut = false, diskAnswers = true;
};

TEST_F(UsbMakeRetryTest, AFailingEightGigabyteStickTakesThreeRetriesInOrder) {
  const auto results = Run(0, true);
  ASSERT_EQ(results.size(), 1u) << "the page hears of the last attempt only";
  EXPECT_EQ(results[0], "UEFI启动文件写入EFI区失败。");
  ASSERT_EQ(attempts.size(), 4u);
  // Rows are USB mode, method and EFI. The method changes first while EFI stays on; then EFI is
  // dropped and both methods are tried again.
  const int expected[4][3] = {{0, 0, 1}, {0, 1, 1}, {0, 0, 0}, {0, 1, 0}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(attempts[i].usbMode, expected[i][0]) << i;
    EXPECT_EQ(attempts[i].method, expected[i][1]) << i;
    EXPECT_EQ(attempts[i].efi, expected[i][2] == 1) << i;
    EXPECT_EQ(attempts[i].attempt, i);
    EXPECT_EQ(attempts[i].operationId, "00112233445566778899aabbccddeeff");
  }
  // Each attempt is counted with its own mode code.
  ASSERT_EQ(outcomes.size(), 4u);
  // The code follows from method and EFI: 0 with EFI gives 1, 1 with EFI gives 2, and the same
  // methods without EFI give 3 and 4.
  const int modes[4] = {1, 2, 3, 4};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(outcomes[i][0], kTaskUSBMake);
    EXPECT_EQ(outcomes[i][1], 0);
    EXPECT_EQ(outcomes[i][2], modes[i]);
  }
}

TEST_F(UsbMakeRetryTest, NoRetryWithoutTheStickOrWithIncompleteData) {
  diskAnswers = false;
  EXPECT_EQ(Run(0, true).size(), 1u);
  EXPECT_EQ(attempts.size(), 1u) << "a stick that no longer answers is not retried";

  // Only shown and attempts start afresh; outcomes keeps the row of the first run, so the count of
  // 1 at the end covers both runs.
  shown.clear();
  attempts.clear();
  diskAnswers = true;
  Config().DataIncomplete = true;
  EXPECT_EQ(Run(0, true).size(), 1u);
  EXPECT_EQ(attempts.size(), 1u);
  EXPECT_EQ(outcomes.size(), 1u) << "only the first run was reported; incomplete data is never reported";
}

// Time-outs lead from one mode and method pair to the next and back to the first, so the ladder
// has no end of its own and only the bound stops it.
TEST_F(UsbMakeRetryTest, RecurringTimeoutsStopAtTheBound) {
  timedOut = true;
  const auto results = Run(0, true);
  ASSERT_EQ(results.size(), 1u);
  // The added one is the first attempt, which is not a retry.
  EXPECT_EQ(attempts.size(), static_cast<size_t>(kMaxMakeRetries + 1));
  EXPECT_NE(results[0].find("已自动重试7次仍未成功"), std::string::npos) << results[0];
  EXPECT_EQ(results[0].rfind("UEFI启动文件写入EFI区失败。", 0), 0u) << "the failure itself stays first";
}

TEST_F(UsbMakeRetryTest, SuccessIsShownAtOnce) {
  failing = false;
  const auto results = Run(1, false);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], "");
  EXPECT_EQ(attempts.size(), 1u);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0][1], 1);
  EXPECT_EQ(outcomes[0][2], 4);
}

}  // namespace
}  // namespace vbx::testing
