// The image search: only real images stay, newest first within a folder,
// folders in alphabetical order, each file once; each image told to the pages
// as the walk meets it, and nothing more once the search is stopped. The
// system backup before a reinstall: a restore point for a captured image, and
// neither a point nor a half-written new file after a failure or a stop.
#include "tasks/BackupTask.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "core/Path.h"
#include "disk/DiskFixtures.h"
#include "fakes/FakeEngine.h"
#include "fakes/FakePlatform.h"
#include "fakes/FakeServices.h"
#include "images/WimTestSupport.h"
#include "payload/PayloadTestSupport.h"
#include "reinstall/BackupRestoreClass.h"
#include "reinstall/BackupRestoreOSClass.h"
#include "tasks/Engine.h"

namespace vbx::testing {
namespace {

using Strings = std::vector<std::string>;

const std::string kGhost = std::string("\xFE\xEF", 2) + std::string(1022, 'g');

std::string IsoBytes() {
  std::string iso(40000, '\0');
  iso.replace(32769, 5, "CD001");
  return iso;
}

std::string WimOf(int images) {
  std::vector<WimImageSpec> specs;
  for (int i = 1; i <= images; ++i) specs.push_back({"image " + std::to_string(i), 1000});
  return MakeWimOf(specs);
}

int64_t Day(int d) { return fakes::FileTimeOf(2026, 12, d, 8, 0, 0); }

TEST(ImageSearch, FoundFilesAreImagesGroupedByFolderNewestFirst) {
  fakes::FakePlatform fake;
  const std::string wim = WimOf(1);
  fake.files.AddFile("D:\\Images\\old.wim", wim, Day(1));
  fake.files.AddFile("D:\\Images\\new.esd", wim, Day(9));
  fake.files.AddFile("D:\\Images\\mid.gho", kGhost, Day(5));
  fake.files.AddFile("D:\\Images\\tiny.gho", "\xFE\xEF", Day(7));          // too short for a Ghost image
  fake.files.AddFile("D:\\Images\\renamed.wim", "plain text", Day(8));     // no image at all
  fake.files.AddFile("C:\\Backups\\system.iso", IsoBytes(), Day(2));
  fake.files.AddFile("D:\\a.iso", IsoBytes(), Day(3));

  const std::vector<std::string> found = SortFoundImages(
      {"D:\\Images\\old.wim", "D:\\Images\\tiny.gho", "D:\\a.iso", "D:\\Images\\mid.gho", "C:\\Backups\\system.iso",
       "D:\\Images\\renamed.wim", "D:\\Images\\new.esd", "d:\\images\\OLD.wim", "D:\\Images\\gone.wim"});
  const std::vector<std::string> expected = {"C:\\Backups\\system.iso", "D:\\a.iso", "D:\\Images\\new.esd",
                                             "D:\\Images\\mid.gho", "D:\\Images\\old.wim"};
  EXPECT_EQ(found, expected);
}

// The engine on a computer with the Windows drive C: on disk 0, a data drive
// D: that no listed disk holds, and a drive E: that is not ready; this
// thread is the user-interface thread, and the test runs the loop's cycles.
class EngineTaskTest : public PayloadTest {
 protected:
  EngineTaskTest() {
    platform::Os().disks = &disks;
    disk::testing::AddSystemDisk(disks, 0, "C:", 64 * disk::testing::kGiB);
    fake.drives.Add('D', platform::DriveType::Fixed, 20ull << 30, 64ull << 30);
    fake.drives.Add('E', platform::DriveType::Removable, std::nullopt);
    fake.files.AddDir("C:\\");
    fake.files.AddDir("D:\\");
    Config().BackupDir = "D:\\Veltrobox\\Backup\\";
    services.startTypes["VSS"] = platform::kServiceDemandStart;
  }

  TEngine& Engine() {
    if (engine_) return *engine_;
    engine_ = std::make_unique<TEngine>(Config(), ui, network_, tools_);
    engine_->disks.RefreshAndScan();
    for (int kind : {kTaskImageSearch, kTaskPreReinstallBackup, kTaskSystemBackup})
      engine_->work.slots.completed[kind] = [this](TTaskThread& task) {
        events.push_back("done " + std::to_string(task.kind));
        result = task.Result();
        results = task.results;
      };
    return *engine_;
  }

  // Runs the loop's cycles until the condition holds; with `pump`, this
  // thread also runs the calls that other threads wait on.
  template <typename Pred>
  bool CyclesUntil(Pred pred, bool pump = true) {
    for (int i = 0; i < 10000; ++i) {
      engine_->work.RunCycle();
      if (pump) ui.Pump();
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  bool Done(int kind) const {
    return std::find(events.begin(), events.end(), "done " + std::to_string(kind)) != events.end();
  }

  fakes::FakeDisks disks{&fake.drives};
  fakes::FakeServices services;
  fakes::PumpedUiInvoker ui;
  // What reached this thread, in order (written on this thread only).
  Strings events;
  std::string result;
  Strings results;

 private:
  fakes::OfflineNetwork network_;
  fakes::NoVolumeTools tools_;
  std::unique_ptr<TEngine> engine_;
};

// ---------------------------------------------------------------- image search

class ImageSearchTaskTest : public EngineTaskTest {
 protected:
  ImageSearchTaskTest() {
    fake.files.AddFile("C:\\Images\\a.wim", WimOf(1), Day(1));
    fake.files.AddFile("C:\\Images\\b.esd", WimOf(2), Day(9));
    fake.files.AddFile("C:\\Images\\notes.wim", "only text", Day(9));  // named like one, but no image
    fake.files.AddFile("C:\\Deep\\Er\\far.iso", IsoBytes(), Day(2));   // below the depth limit
    fake.files.AddFile("D:\\b.gho", kGhost, Day(3));
    fake.files.AddFile("D:\\ISO\\win.iso", IsoBytes(), Day(4));
    // In the restore-point folder, which is searched without a limit.
    fake.files.AddFile("D:\\Veltrobox\\Backup\\System\\old.wim", WimOf(1), Day(5));
    // The ISO folder, written in another case: its image is found again.
    Config().IsoDir = "d:\\iso\\";
    Engine().work.slots.OnImageFound = [this](int owner, const std::string& file) {
      events.push_back(std::to_string(owner) + " " + file);
    };
  }
  void Search() {
    Engine().work.RequestImageSearch({"x.gho", "x.wim", "x.swm", "x.esd", "x.iso"}, kOwnerReinstall, false, 2);
  }
};

TEST_F(ImageSearchTaskTest, EachImageIsToldOnceAsTheWalkMeetsItThenAllInOrder) {
  Search();
  ASSERT_TRUE(CyclesUntil([&] { return Done(kTaskImageSearch); }));
  // The walk's own order: the listed disks' drives, the other drives, then
  // the program's folders; the completion comes after the last one.
  const Strings expected = {"2 C:\\Images\\a.wim",
                            "2 C:\\Images\\b.esd",
                            "2 D:\\b.gho",
                            "2 D:\\ISO\\win.iso",
                            "2 D:\\Veltrobox\\Backup\\System\\old.wim",
                            "done 22"};
  EXPECT_EQ(events, expected);
  EXPECT_EQ(result, "");
  // The list itself: what lies beyond the listed disks first, each part
  // grouped by folder, newest first within a folder.
  EXPECT_EQ(results, (Strings{"D:\\b.gho", "D:\\ISO\\win.iso", "D:\\Veltrobox\\Backup\\System\\old.wim",
                              "C:\\Images\\b.esd", "C:\\Images\\a.wim"}));
}

TEST_F(ImageSearchTaskTest, AStoppedSearchTellsNothingMore) {
  // The walk waits at D:\ISO\win.iso until it is told to stop.
  std::shared_ptr<std::atomic<bool>> stop;
  std::atomic<bool> waiting{false};
  auto search = Engine().work.procedures[kTaskImageSearch];
  Engine().work.procedures[kTaskImageSearch] = [&, search](TTaskThread& task) {
    stop = task.cancel;
    search(task);
  };
  fake.files.onAccess = [&](const std::string& file) {
    if (!path::SameText(file, "D:\\ISO\\win.iso") || waiting) return;
    waiting = true;
    for (int i = 0; i < 10000 && !stop->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  struct Case {
    const char* what;
    bool shownBeforeTheStop;
    Strings expected;
  } cases[] = {
      {"shown before the stop", true, {"2 C:\\Images\\a.wim", "2 C:\\Images\\b.esd", "2 D:\\b.gho"}},
      // Found, but still on their way to this thread when it stopped the search.
      {"not yet shown", false, {}},
  };
  for (const auto& c : cases) {
    events.clear();
    waiting = false;
    Search();
    ASSERT_TRUE(CyclesUntil([&] { return waiting && (!c.shownBeforeTheStop || events.size() == 3); },
                            c.shownBeforeTheStop))
        << c.what;
    Engine().work.CancelTasks({kTaskImageSearch});
    EXPECT_TRUE(stop->load());
    for (int i = 0; i < 20; ++i) {
      Engine().work.RunCycle();
      ui.Pump();
    }
    EXPECT_EQ(events, c.expected) << c.what;
    EXPECT_FALSE(Done(kTaskImageSearch)) << c.what;
  }
}

// ---------------------------------------------------------------- system backup

class ReinstallBackupTest : public EngineTaskTest {
 protected:
  ReinstallBackupTest() {
    for (const std::string& file : {Engine().wimlib.ToolPath, Engine().wimlib.LibraryPath}) {
      fake.files.AddFile(file, "content of " + file);
      List(file);
    }
    image = Engine().restorePoints.NewImagePath(kPointWim);
    Engine().work.slots.OnImageProgress = [this](int, int percent) {
      if (percent == 11) stopWanted = true;
    };
  }
  std::string image;
  bool stopWanted = false;
};

TEST_F(ReinstallBackupTest, APointForACapturedImageAndNeitherPointNorHalfFileOtherwise) {
  enum class Tool { Captures, Fails, IsStopped };
  struct Case {
    const char* what;
    int imagesBefore;  // 0: no file yet
    Tool tool;
    const char* verb;
    bool completes;
    const char* result;
    int imagesAfter;  // -1: no file
  } cases[] = {
      {"a new file", 0, Tool::Captures, "capture", true, "", 1},
      {"appended", 2, Tool::Captures, "append", true, "", 3},
      {"a new file, failed", 0, Tool::Fails, "capture", true, kTextBackupFailed, -1},
      {"appended, failed", 2, Tool::Fails, "append", true, kTextBackupFailed, 2},
      {"a new file, stopped", 0, Tool::IsStopped, "capture", false, "", -1},
      {"appended, stopped", 2, Tool::IsStopped, "append", false, "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    events.clear();
    result.clear();
    stopWanted = false;
    fake.processes.started.clear();
    fake.files.RemoveFile(image);
    fake.files.AddFile(Engine().restorePoints.ListFile(), "[]");
    ASSERT_TRUE(Engine().restorePoints.Refresh());
    ASSERT_EQ(Engine().restorePoints.Count(), 0);
    if (c.imagesBefore > 0) fake.files.AddFile(image, WimOf(c.imagesBefore));
    const std::string before = fake.files.Content(image);
    // The imaging tool as it starts: a whole image more, a new file it leaves
    // half-written, or one it has begun when the user stops it.
    fake.processes.behaviour = [&](const platform::ProcessStart& start) {
      fakes::FakeRun run;
      const bool capture = start.commandLine.find("\" capture ") != std::string::npos;
      const bool append = start.commandLine.find("\" append ") != std::string::npos;
      if (!capture && !append) return run;  // the clean-up after a stop
      if (c.tool == Tool::Captures) {
        fake.files.AddFile(image, WimOf(c.imagesBefore + 1));
      } else if (capture) {
        fake.files.AddFile(image, WimOf(1).substr(0, 100));
      }
      if (c.tool == Tool::Fails) {
        run.exitCode = 1;
        run.output = "ERROR: Exiting with error code 47: Failed to write data.\r\n";
      } else {
        run.pieces = {"\rArchiving file data: 1 KiB of 9 KiB (11%) done"};
        for (int i = 0; i < 20; ++i) run.pieces.push_back("\rArchiving file data: 2 KiB of 9 KiB (22%) done");
      }
      return run;
    };

    Engine().work.RequestPreReinstallBackup();
    ASSERT_TRUE(CyclesUntil([&] { return Done(kTaskPreReinstallBackup) || stopWanted; }));
    if (c.tool == Tool::IsStopped) {
      ASSERT_TRUE(stopWanted);
      Engine().work.CancelTasks({kTaskPreReinstallBackup});
      EXPECT_FALSE(Done(kTaskPreReinstallBackup));
    } else {
      ASSERT_TRUE(CyclesUntil([&] { return Done(kTaskPreReinstallBackup); }));
    }
    EXPECT_EQ(Done(kTaskPreReinstallBackup), c.completes);
    EXPECT_EQ(result, c.result);

    // The Windows drive is what the tool was given.
    ASSERT_FALSE(fake.processes.started.empty());
    EXPECT_NE(fake.processes.started[0].commandLine.find("\" " + std::string(c.verb) + " C:\\ \"" + image + "\""),
              std::string::npos)
        << fake.processes.started[0].commandLine;

    const bool fileThere = fake.files.Exists(image);
    EXPECT_EQ(fileThere, c.imagesAfter >= 0);
    if (fileThere) {
      EXPECT_EQ(WimImageCount(image), c.imagesAfter);
    }
    if (c.tool != Tool::Captures && c.imagesBefore > 0) {
      EXPECT_EQ(fake.files.Content(image), before);
    }

    // A captured image is a restore point of the new index; nothing else is.
    const auto points = Engine().restorePoints.Items();
    if (c.tool == Tool::Captures) {
      ASSERT_EQ(points.size(), 1u);
      EXPECT_EQ(points[0].Index, c.imagesAfter);
      EXPECT_TRUE(path::SameText(points[0].FileName, image)) << points[0].FileName;
      EXPECT_EQ(points[0].ImageType, kPointWim);
      EXPECT_NE(points[0].Name.find(kTextBackupSuffix), std::string::npos) << points[0].Name;
      EXPECT_TRUE(Engine().backup.GetTimestamp(brtSystem).has_value());
    } else {
      EXPECT_TRUE(points.empty());
    }
  }
}

// The restore-point page's WIM backup (kind 18) leaves no half-written new
// file either; a file it appended to keeps its images.
TEST_F(ReinstallBackupTest, APageBackupThatFailsLeavesNoHalfFile) {
  for (int imagesBefore : {0, 2}) {
    SCOPED_TRACE(imagesBefore);
    fake.files.RemoveFile(image);
    if (imagesBefore > 0) fake.files.AddFile(image, WimOf(imagesBefore));
    const std::string before = fake.files.Content(image);
    fake.processes.behaviour = [&](const platform::ProcessStart& start) {
      fakes::FakeRun run;
      if (start.commandLine.find("\" capture ") != std::string::npos)
        fake.files.AddFile(image, WimOf(1).substr(0, 100));
      run.exitCode = 1;
      run.output = "ERROR: Exiting with error code 47: Failed to write data.\r\n";
      return run;
    };
    result.clear();
    events.clear();
    Engine().work.RequestSystemBackup(image, "页面备份", 0, kPointWim);
    ASSERT_TRUE(CyclesUntil([&] { return Done(kTaskSystemBackup); }));
    EXPECT_FALSE(result.empty());
    EXPECT_EQ(fake.files.Exists(image), imagesBefore > 0);
    if (imagesBefore > 0) {
      EXPECT_EQ(fake.files.Content(image), before);
    }
  }
}

}  // namespace
}  // namespace vbx::testing
