// The personalisation task, installed into the work thread and run there.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/FakeEngine.h"
#include "boot/CustomDiyClass.h"
#include "tasks/PersonaliseTask.h"
#include "payload/PayloadTestSupport.h"
#include "core/BuildSettings.h"
#include "disk/DiskManager.h"
#include "disk/PartitionManager.h"
#include "fakes/FakeClock.h"
#include "tasks/WorkThread.h"

namespace vbx::testing {
namespace {

using fakes::FakeArchiveLayout;
using fakes::FileTimeOf;

constexpr const char* kLibrary = "C:\\VBX\\Data\\Bin\\7za.dll";
constexpr const char* kDiy = "C:\\VBX\\Data\\Bin\\Diy.exe";
constexpr const char* kUD = "C:\\VBX\\Data\\File\\UD.7z";
const int64_t kTime = FileTimeOf(2021, 6, 15, 10, 20, 30);

class PersonaliseTaskTest : public PayloadTest {
 protected:
  // The base class is built first, so Config() can be used here. The work thread takes the disk
  // manager, invoker and network, which are therefore declared before it.
  PersonaliseTaskTest() : disks(partitions), work(Config(), disks, invoker, network), diy(Config()) {
    fake.files.AddFile(kLibrary, "library");
    fake.files.AddFile(kDiy, "the editor");
    // The editor is listed with the content it has now. A test that overwrites the file later gets
    // a mismatch with this listing.
    List(kDiy);
    // Fixed answers keep the outcome independent of the disks of the machine that runs the test.
    work.diskQueries.refreshAndScan = [] { return true; };
    work.diskQueries.listChanged = [] { return false; };
    work.diskQueries.inUse = [](int) { return false; };
    work.diskQueries.answers = [](int) { return true; };
    work.diskQueries.gone = [](int) { return false; };
    work.slots.completed[kTaskPersonalise] = [this](TTaskThread& t) {
      std::lock_guard<std::mutex> lock(seen);
      results.push_back(t.Result());
    };
    // The hide callback goes through the invoker as a real window call would, and the counter
    // shows how often the task asked for it.
    work.procedures[kTaskPersonalise] = [this](TTaskThread& t) {
      PersonaliseProcedure(t, diy, [this] { invoker.Invoke([this] { ++hidden; }); });
    };
  }
  // The thread must stop before members are destroyed: the mutex, the results and the editor class
  // are declared after it and would go first, while the procedure and completion slot still use
  // them.
  ~PersonaliseTaskTest() override { work.Stop(); }

  void AddUD(bool corrupt) {
    FakeArchiveLayout ud{Settings().archivePassword,
                         {{"MYSET", "[Veltrobox]\r\n", kTime},
                          {"Res.7z", "package", kTime},
                          {"VORI\\VORI\\Desk.jpg", "desk", kTime},
                          {"Back.jpg", "back", kTime},
                          {"VORI\\VORI\\GRUB\\MENU.LST", "menu", kTime},
                          {"VORI\\VORI\\GRUB\\MESSAGE", "message", kTime}}};
    // Entry 1 is Res.7z. Only this entry is damaged, so the archive itself still exists and is
    // listed.
    ud.entries[1].corrupt = corrupt;
    archives.Add(kUD, ud);
    List(kUD);
  }
  // Drives the loop from the test for up to 3000 rounds with a millisecond of sleep in each. A
  // timeout returns an empty list, which differs from a list holding one empty text, the sign of
  // success. Results are not cleared, so this serves one run per test.
  std::vector<std::string> RunTask() {
    work.RequestPersonalise();
    for (int i = 0; i < 3000; ++i) {
      work.RunCycle();
      {
        std::lock_guard<std::mutex> lock(seen);
        if (!results.empty()) return results;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard<std::mutex> lock(seen);
    return results;
  }

  fakes::FakeClock clock;
  fakes::InlineUiInvoker invoker;
  fakes::OfflineNetwork network;
  disk::TPartitionManager partitions;
  disk::TDiskManager disks;
  TWorkThread work;
  TCustomDiyClass diy;
  std::mutex seen;
  std::vector<std::string> results;
  std::atomic<int> hidden{0};
};

TEST_F(PersonaliseTaskTest, PreparesTheCopiesAndRunsTheEditor) {
  AddUD(false);
  const auto done = RunTask();
  ASSERT_EQ(done, (std::vector<std::string>{""})) << diy.LastError;
  EXPECT_EQ(hidden.load(), 1);
  EXPECT_TRUE(fake.files.DirExists(std::string(kUserData) + "Custom")) << "made with its parents";
  // The fake shell copies nothing, so the copies stay stale and the editor's
  // own preparation copies the seven defaults a second time.
  ASSERT_EQ(fake.shell.copies.size(), 14u);
  EXPECT_EQ(fake.shell.copies[2].second, std::string(kUserData) + "Desk.tmp");
  ASSERT_EQ(fake.processes.started.size(), 1u);
  EXPECT_EQ(fake.processes.started[0].commandLine, "\"C:\\VBX\\Data\\Bin\\Diy.exe\"");
}

TEST_F(PersonaliseTaskTest, AnUnverifiedEditorIsAFailure) {
  AddUD(false);
  // Replaces the content after the constructor listed it, so the editor exists but no longer
  // matches.
  fake.files.AddFile(kDiy, "an altered editor");
  const auto done = RunTask();
  EXPECT_EQ(done, (std::vector<std::string>{"File verify error"}));
  EXPECT_TRUE(fake.processes.started.empty());
}

TEST_F(PersonaliseTaskTest, MissingDefaultsEndWithTheErrorTextAndNoEditor) {
  AddUD(true);
  const auto done = RunTask();
  ASSERT_EQ(done, (std::vector<std::string>{"个性化设置所需文件缺失。"}));
  // The window is hidden even on this path, so the hide call does not depend on the defaults being
  // complete.
  EXPECT_EQ(hidden.load(), 1);
  EXPECT_TRUE(fake.processes.started.empty());
}

}  // namespace
}  // namespace vbx::testing
