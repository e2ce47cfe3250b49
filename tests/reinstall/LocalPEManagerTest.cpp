// The PE task file: what a backup and a restore task write, when a task is
// pending, and where the local PE files are found.
#include "reinstall/LocalPEManagerClass.h"

#include <gtest/gtest.h>

#include "boot/BCDEditClass.h"
#include "core/AppConfig.h"
#include "disk/DiskFixtures.h"
#include "disk/DiskManager.h"
#include "tasks/OneShotPE.h"
#include "payload/PayloadTestSupport.h"

namespace vbx::testing {
namespace {

using disk::testing::kGiB;
using disk::testing::SparseImage;

constexpr uint32_t kWindowsSerial = 0x11112222;  // C:
constexpr uint32_t kDataSerial = 3000000000u;    // D:, past the signed range
constexpr const char* kLoader = "C:\\VORI\\LDR";

class LocalPEManagerTest : public PayloadTest {
 protected:
  LocalPEManagerTest() {
    platform::Os().disks = &disks;
    Config().SetStoreRoot("D:\\Veltrobox");
    fake.files.AddDir("C:\\");
    fake.files.AddDir("D:\\");
    // An installed Windows, not the PE environment.
    SetInstalledWindows(true);
    AddDisk(0, "C:", kWindowsSerial);
    AddDisk(1, "D:", kDataSerial);
    manager.RefreshAndScan();
    // This computer boots through boot.ini: the install state comes from it.
    bcd.UsesBCDKnown = true;
    bcd.UsesBCDValue = false;
    bcd.BootIniFiles = [] { return std::make_pair(std::string("C:\\boot.ini"), std::string(kLoader)); };
  }
  void SetInstalledWindows(bool installed) {
    fake.registry.SetDword(platform::RegRoot::LocalMachine,
                           "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "InstallDate",
                           installed ? 1600000000 : 0);
  }
  void AddDisk(int number, const std::string& letter, uint32_t serial, uint32_t bus = disk::kBusSata) {
    const uint64_t size = 4 * kGiB;
    SparseImage image{size, {}};
    disk::MbrPartition p;
    p.startLba = 2048;
    p.sectors = size / 512 - 2048;
    p.type = 0x07;
    p.active = number == 0;
    image.Write(disk::BuildMbrTable(0x1000 + number, {p}, {}));
    disks.AddDisk(number, disk::testing::Descriptor("ATA", "Disk", bus),
                  disk::testing::Geometry(size), image.LayoutBytes());
    fakes::FakeDisks::Volume v;
    v.disk = number;
    v.start = 2048 * 512;
    v.length = size - 2048 * 512;
    v.info = {"VOL", serial, "NTFS"};
    v.space = platform::DiskFreeSpace{kGiB, size, kGiB};
    disks.AddLetter(letter, v);
  }
  // The PE entry in boot.ini: 0 absent, 1 listed, 2 listed and the default.
  void BootIni(int state) {
    fake.files.AddFile(kLoader, "loader");
    std::string text = "[boot loader]\r\ndefault=" +
                       std::string(state == 2 ? kLoader : "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS") +
                       "\r\n[operating systems]\r\n";
    if (state > 0) text += std::string(kLoader) + "=\"Veltrobox\"\r\n";
    fake.files.AddFile("C:\\boot.ini", text);
  }
  std::string Content() { return fake.files.Exists(pe.TaskFile()) ? fake.files.Content(pe.TaskFile()) : "<none>"; }

  fakes::FakeDisks disks{&fake.drives};
  disk::TPartitionManager partitions;
  disk::TDiskManager manager{partitions};
  TBCDEditClass bcd{Config()};
  TLocalPEManagerClass pe{Config(), manager, bcd};
};

TEST_F(LocalPEManagerTest, TasksAreWrittenFreshInTheirKeyOrder) {
  EXPECT_EQ(pe.TaskFile(), "D:\\Veltrobox\\Backup\\System\\Config.ini");

  // A backup onto the data partition; the folder is made, the file is new.
  ASSERT_TRUE(pe.WriteBackupTask(kBackupGhost, "D:\\Backup\\sys.gho", true, 2, "周一 备份")) << pe.LastError;
  EXPECT_EQ(Content(),
            "[Task]\r\nTask=0\r\nType=1\r\nAuto=1\r\nFile=D:\\Backup\\sys.gho\r\n"
            "Description=周一 备份\r\nCompression=2\r\nSrc=286335522\r\nDest=3000000000\r\n");

  // A restore replaces the whole section, even when the file is read-only;
  // the settings section stays.
  pe.SetInstalled(true);
  fake.files.SetAttributes(pe.TaskFile(), platform::kAttrReadOnly);
  ASSERT_TRUE(pe.WriteRestoreTask(kImageIso, "D:\\win.iso", false, false, 3));
  EXPECT_EQ(Content(),
            "[Veltrobox]\r\nInstall=1\r\n"
            "[Task]\r\nTask=1\r\nType=2\r\nAuto=0\r\nFile=D:\\win.iso\r\nIndex=3\r\n"
            "Src=3000000000\r\nDest=286335522\r\nDown=0\r\n");
  EXPECT_EQ(pe.PendingTaskKind(), kPendingRestore);

  // A backup kept on the Windows partition carries one serial twice.
  ASSERT_TRUE(pe.WriteBackupTask(kBackupWim, "c:\\Backup\\1.wim", false, 0, ""));
  EXPECT_NE(Content().find("Src=286335522\r\nDest=286335522\r\n"), std::string::npos);
  EXPECT_EQ(pe.PendingTaskKind(), kPendingBackup);
}

TEST_F(LocalPEManagerTest, AFileOnAnUnlistedDriveWritesNoTaskAndSaysWhy) {
  ASSERT_TRUE(pe.WriteRestoreTask(kImageWim, "D:\\a.wim", true, true, 1));
  EXPECT_FALSE(pe.WriteRestoreTask(kImageWim, "Q:\\a.wim", true, true, 1));
  EXPECT_NE(pe.LastError.find("Q:\\a.wim"), std::string::npos);
  // The earlier task is gone: a restart must not run it instead.
  EXPECT_EQ(Content().find("[Task]"), std::string::npos);

  fake.env.windowsDir = "E:\\Windows";
  EXPECT_FALSE(pe.WriteBackupTask(kBackupWim, "D:\\b.wim", true, 0, ""));
  EXPECT_EQ(pe.LastError, "找不到Windows所在的分区。");
  pe.ClearTask();  // nothing to clear: no error
  EXPECT_EQ(pe.PendingTaskKind(), 0);
}

// Whether a task is pending, and for which file, by the install state of the
// PE entry and by where the program runs.
TEST_F(LocalPEManagerTest, APendingTaskCountsOnlyWhenThePEEntryStartsNext) {
  struct Case {
    int state;
    bool inPE;
    bool writeTask;
    bool pending;
    bool sameFile;
  } cases[] = {
      {2, false, true, true, true},    // installed and default: pending
      {1, false, true, false, false},  // installed, not default: the task would never run
      {0, false, true, false, false},
      {2, false, false, false, false},  // default but no task
      {0, true, true, true, false},     // inside PE only the section counts
      {0, true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("state " + std::to_string(c.state) + (c.inPE ? " in PE" : "") +
                 (c.writeTask ? " with task" : ""));
    fake.files.RemoveFile(pe.TaskFile());
    BootIni(c.state);
    SetInstalledWindows(!c.inPE);
    TLocalPEManagerClass fresh(Config(), manager, bcd);
    if (c.writeTask) {
      ASSERT_TRUE(fresh.WriteBackupTask(kBackupWim, "D:\\Backup\\Sys.wim", false, 0, ""));
    }
    EXPECT_EQ(fresh.InstallState(), c.state);
    EXPECT_EQ(fresh.HasPendingTask(), c.pending);
    EXPECT_EQ(fresh.IsPendingTaskFile("d:\\backup\\sys.WIM"), c.sameFile);
    EXPECT_FALSE(fresh.IsPendingTaskFile("D:\\Backup\\Other.wim"));
  }
}

TEST_F(LocalPEManagerTest, TheStateIsReadOncePerRun) {
  BootIni(2);
  EXPECT_EQ(pe.InstallState(), 2);
  BootIni(0);
  EXPECT_EQ(pe.InstallState(), 2);
}

TEST_F(LocalPEManagerTest, SettingsKeepTheirDefaultsAndWriteOnlyChanges) {
  EXPECT_FALSE(pe.GetInstalled());
  EXPECT_EQ(pe.GetPreviousDefault(), "");
  EXPECT_EQ(pe.GetBranch(), 0);
  // Unchanged values write nothing: no file appears.
  pe.SetInstalled(false);
  pe.SetPreviousDefault("");
  EXPECT_FALSE(fake.files.Exists(pe.TaskFile()));

  pe.SetInstalled(true);
  pe.SetPreviousDefault("{current}");
  EXPECT_TRUE(pe.GetInstalled());
  EXPECT_EQ(pe.GetPreviousDefault(), "{current}");
  const int writes = fake.files.iniWrites;
  pe.SetInstalled(true);
  pe.SetPreviousDefault("{current}");
  EXPECT_EQ(fake.files.iniWrites, writes);

  fake.files.AddFile(pe.TaskFile(), "[Veltrobox]\r\nBranch=1\r\nInstall=x\r\n");
  EXPECT_EQ(pe.GetBranch(), 1);
  EXPECT_FALSE(pe.GetInstalled());
}

TEST_F(LocalPEManagerTest, DeviceTextsNameTheirFile) {
  const struct {
    const char* device;
    const char* file;
  } cases[] = {
      {"ramdisk=[C:]\\VORI\\10PE64.wim,{BA5AD8B2-261B-4F70-8AA2-2419B7354B42}", "C:\\VORI\\10PE64.wim"},
      {"ramdisk=[\\Device\\HarddiskVolume2]\\VORI\\x.wim,{ramdiskoptions}",
       "\\Device\\HarddiskVolume2\\VORI\\x.wim"},
      {"partition=C:", ""},
      {"ramdisk=[C:],{x}", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DeviceFilePath(c.device), c.file) << c.device;
}

TEST_F(LocalPEManagerTest, WithoutTheStoreEntryTheFirstVoriFolderOfTheScanIsTheOne) {
  // A USB drive's VORI folder is the drive's own, never taken for the local one.
  AddDisk(2, "B:", 0x2222, disk::kBusUsb);
  manager.RefreshAndScan();
  fake.files.AddDir("B:\\");
  fake.files.AddDir("B:\\VORI");
  EXPECT_EQ(pe.FindLocalPEDir(), "");
  fake.files.AddDir("D:\\VORI");
  EXPECT_EQ(pe.FindLocalPEDir(), "D:\\VORI\\");
  fake.files.AddDir("C:\\VORI");
  EXPECT_EQ(pe.FindLocalPEDir(), "C:\\VORI\\");
}

// The end of a one-shot PE arrangement: the question, the keep-entry choice,
// the task written with the answer, and what happens when anything fails.
TEST_F(LocalPEManagerTest, OneShotQuestionWritesTheTaskWithTheAnswer) {
  struct Case {
    const char* name;
    std::string installError;
    PromptAnswer answer;
    bool keepEntry;
    std::string file;  // on an unlisted drive the task cannot be written
    OneShotOutcome outcome;
    const char* shown;  // the information shown after the question ("" none)
    bool undone;
  } cases[] = {
      {"restart now, keep the entry", "", PromptAnswer::Yes, true, "D:\\Backup\\1.wim", OneShotOutcome::RestartNow, "",
       false},
      {"later, entry not kept", "", PromptAnswer::No, false, "D:\\Backup\\1.wim", OneShotOutcome::Later, "", false},
      {"install failed", "启动项创建失败。", PromptAnswer::Yes, true, "D:\\Backup\\1.wim", OneShotOutcome::Failed,
       "启动项创建失败。", false},
      {"task not writable", "", PromptAnswer::Yes, true, "Q:\\1.wim", OneShotOutcome::Failed,
       "找不到文件所在的分区: Q:\\1.wim", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.files.RemoveFile(pe.TaskFile());
    std::vector<Prompt> asked;
    auto ask = [&](const Prompt& p) {
      asked.push_back(p);
      if (p.checked) *p.checked = c.keepEntry;
      return p.buttons == PromptButtons::Ok ? PromptAnswer::Ok : c.answer;
    };
    bool undone = false;
    const OneShotOutcome got = FinishOneShotPE(
        c.installError, pe, ask,
        [&](bool autoRun) { return pe.WriteBackupTask(kBackupWim, c.file, autoRun, 0, "一键"); },
        [&] { undone = true; });
    EXPECT_EQ(got, c.outcome);
    EXPECT_EQ(undone, c.undone);
    ASSERT_FALSE(asked.empty());
    if (c.installError.empty()) {
      const Prompt& q = asked.front();
      EXPECT_EQ(q.text, "准备完成，是否重启计算机并且自动执行该任务？");
      EXPECT_EQ(q.captions, (std::vector<std::string>{"是(&Y)", "否(&N)"}));
      EXPECT_EQ(q.checkBox, "启动菜单保留「Veltrobox_WinPE」(&S)");
      EXPECT_EQ(pe.GetInstalled(), c.keepEntry);
    }
    EXPECT_EQ(asked.back().buttons == PromptButtons::Ok ? asked.back().text : std::string(), c.shown);
    const bool written = c.outcome != OneShotOutcome::Failed;
    EXPECT_EQ(Content().find("[Task]") != std::string::npos, written) << Content();
    if (written) {
      EXPECT_NE(Content().find(c.answer == PromptAnswer::Yes ? "Auto=1" : "Auto=0"), std::string::npos);
    }
  }
  // The question starts with the box ticked.
  EXPECT_TRUE(*OneShotQuestion().checked);
}

}  // namespace
}  // namespace vbx::testing
