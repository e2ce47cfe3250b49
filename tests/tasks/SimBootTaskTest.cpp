// The simulated-boot task, installed into the work thread and run there.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/BuildSettings.h"
#include "disk/DiskManager.h"
#include "disk/PartitionManager.h"
#include "fakes/FakeClock.h"
#include "fakes/FakeEngine.h"
#include "images/QemuClass.h"
#include "payload/PayloadTestSupport.h"
#include "tasks/SimBootTask.h"
#include "tasks/WorkThread.h"

namespace vbx::testing {
namespace {

constexpr const char* kLibrary = "C:\\VBX\\Data\\Bin\\7za.dll";
constexpr const char* kWork = "C:\\Temp\\run1\\";
constexpr const char* kTool = "C:\\Temp\\run1\\Qemu\\myqemu.exe";

class SimBootTaskTest : public PayloadTest {
 protected:
  // Prepared() sets the work folder before the work thread and the emulator driver are built from
  // the same configuration.
  SimBootTaskTest() : disks(partitions), work(Prepared(), disks, invoker, network), qemu(Config()) {
    fake.files.AddFile(kLibrary, "library");
    work.diskQueries.refreshAndScan = [] { return true; };
    work.diskQueries.listChanged = [] { return false; };
    work.diskQueries.inUse = [](int) { return false; };
    work.diskQueries.answers = [](int) { return true; };
    work.diskQueries.gone = [](int) { return false; };
    work.slots.completed[kTaskSimBoot] = [this](TTaskThread& t) {
      std::lock_guard<std::mutex> lock(seen);
      results.push_back(t.Result());
    };
    work.procedures[kTaskSimBoot] = [this](TTaskThread& t) { SimBootProcedure(t, qemu); };
    // Stands in for the start of a process. It keeps the command line under the lock and then
    // raises the flag, so a test that sees the flag can rely on the command being stored. The run
    // length is read at this moment and must be set before the request.
    fake.processes.behaviour = [this](const platform::ProcessStart& start) {
      {
        std::lock_guard<std::mutex> lock(seen);
        commands.push_back(start.commandLine);
      }
      emulatorStarted = true;
      fakes::FakeRun run;
      run.runsForMs = runsForMs;
      return run;
    };
  }
  // Ends the thread before the driver, the lock and the result lists that its callbacks use are
  // destroyed.
  ~SimBootTaskTest() override { work.Stop(); }

  // Called from the initializer list while this class is half built, so it may touch nothing but
  // what the base class owns.
  TAppConfig& Prepared() {
    Config().WorkDir = kWork;
    return Config();
  }

  // Runs the loop until the task's completion call (or about three seconds).
  std::vector<std::string> Completions() {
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
  TQemuClass qemu;
  std::mutex seen;
  std::vector<std::string> results, commands;
  std::atomic<bool> emulatorStarted{false};
  // Short enough for a run to end by itself. The cancel and stop tests raise it.
  uint32_t runsForMs = 30;
};

// Disk 1 turns into \\.\PhysicalDrive1 behind -hda, while disk -1 means that the path is used and
// goes behind -cdrom. Mode 2 adds the EFI firmware file and mode 0 the standard graphics option.
TEST_F(SimBootTaskTest, ADiskOrAnImageIsBootedInTheChosenMode) {
  fake.files.AddFile(kTool, "emulator");
  const std::string head = "\"C:\\Temp\\run1\\Qemu\\myqemu.exe\" -L \"C:\\Temp\\run1\\Qemu\" -m 768 -localtime ";
  work.RequestSimBoot(1, {}, 2);
  EXPECT_EQ(Completions(), (std::vector<std::string>{""}));
  // Completions() returns as soon as a result is present, so the old one must go first. The
  // commands are kept on purpose and compared together at the end.
  results.clear();
  work.RequestSimBoot(-1, "D:\\Veltrobox.iso", 0);
  EXPECT_EQ(Completions(), (std::vector<std::string>{""}));
  EXPECT_EQ(commands, (std::vector<std::string>{
                          head + "-bios efi32.bin -snapshot -hda \\\\.\\PhysicalDrive1 -boot c",
                          head + "-vga std -snapshot -cdrom \"D:\\Veltrobox.iso\" -boot c"}));
}

TEST_F(SimBootTaskTest, TheDriversErrorIsTheTasksResult) {
  // No emulator and an archive that is not listed.
  work.RequestSimBoot(1, {}, 0);
  EXPECT_EQ(Completions(), (std::vector<std::string>{"File verify error"}));
  // The failure comes before any process start, so the fake has recorded no command.
  EXPECT_TRUE(commands.empty());
}

TEST_F(SimBootTaskTest, CancellingTheTaskEndsTheEmulator) {
  fake.files.AddFile(kTool, "emulator");
  // This is about 49.7 days in milliseconds, so the process cannot end by itself during the test.
  runsForMs = 0xFFFFFFF0u;  // runs until it is ended
  work.RequestSimBoot(1, {}, 0);
  for (int i = 0; i < 3000 && !emulatorStarted; ++i) {
    work.RunCycle();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The loop above also ends on a timeout, and this tells the two exits apart.
  ASSERT_TRUE(emulatorStarted);
  work.CancelTasks({kTaskSimBoot});
  // Checked straight after the cancel with no cycle in between, so CancelTasks must not return
  // until the emulator has been ended and the task removed.
  EXPECT_EQ(fake.processes.terminated, 1);
  EXPECT_EQ(work.TaskCount(), 0u);
  std::lock_guard<std::mutex> lock(seen);
  EXPECT_TRUE(results.empty()) << "a stopped task makes no completion call";
}

TEST_F(SimBootTaskTest, StoppingTheWorkThreadEndsTheEmulator) {
  fake.files.AddFile(kTool, "emulator");
  runsForMs = 0xFFFFFFF0u;
  // The image variant this time, so the stop is tried on the other kind of boot source than the
  // cancel test above.
  work.RequestSimBoot(-1, "D:\\Veltrobox.iso", 1);
  for (int i = 0; i < 3000 && !emulatorStarted; ++i) {
    work.RunCycle();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(emulatorStarted);
  work.Stop();
  // Stop itself has to end the process. The fixture's destructor calls Stop once more, which must
  // do no harm.
  EXPECT_EQ(fake.processes.terminated, 1);
}

}  // namespace
}  // namespace vbx::testing
