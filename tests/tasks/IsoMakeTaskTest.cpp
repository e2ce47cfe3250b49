// The ISO task run through a real work thread over the fake platform: the
// staging tree, the stages, the file choices, the menu kept, the failure texts
// and no image left at the path after a failure.
#include "fakes/FakeEngine.h"
#include "tasks/IsoMakeTask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "boot/CustomDiyClass.h"
#include "boot/OscdimgClass.h"
#include "payload/PayloadTestSupport.h"
#include "payload/SevenZip.h"
#include "core/BuildSettings.h"
#include "core/Path.h"
#include "disk/DiskManager.h"
#include "disk/PartitionManager.h"
#include "fakes/FakeClock.h"
#include "tasks/WorkThread.h"

namespace vbx::testing {
namespace {

using fakes::FakeArchiveLayout;
using fakes::FileTimeOf;

// Runs IsoMakeProcedure on a TWorkThread and checks the commands, staged files, progress and
// result text it leaves. The fixture fills a fake payload, and RunTask requests the image and
// turns the work cycle until the completion callback delivers a result. Started processes end in
// the fixture's Oscdimg, which writes the target file and, for the dual-boot image, records the
// staging tree at that moment. Callbacks and test share the stages and results under one mutex.
// Tests change the payload before RunTask to bring about a particular failure.
const std::string kBin = "C:\\VBX\\Data\\Bin\\";
const std::string kFile = "C:\\VBX\\Data\\File\\";
const std::string kOscdimg = kBin + "Oscdimg\\";
const std::string kUser = kUserData;
const std::string kCustom = kUser + "Custom\\";
const std::string kIso = "D:\\Images\\Veltrobox.iso";
// Archive entries and working copies share this one time stamp, so the test of stale copies can
// vary the size alone.
const int64_t kTime = FileTimeOf(2021, 6, 15, 10, 20, 30);

// The last quoted argument of a command line.
std::string LastQuoted(const std::string& command) {
  // Searches backwards for the closing quote and then for the one before it. In a "bc" the quotes
  // are at 5 and 2, so substr(3, 2) gives bc.
  const size_t close = command.rfind('"');
  // A lone quote at position 0 must stop here: close - 1 would wrap to npos and the second search
  // would find the same quote again.
  if (close == std::string::npos || close == 0) return {};
  const size_t open = command.rfind('"', close - 1);
  return open == std::string::npos ? std::string() : command.substr(open + 1, close - open - 1);
}

// The bytes of an ISO image as IsIsoImage recognises one ("CD001" in the
// first volume descriptor), beginning with the text.
std::string ImageBytes(const std::string& text) {
  std::string bytes(36870, '\0');
  bytes.replace(0, text.size(), text);
  // Offset 32769 is 16 sectors of 2048 bytes plus the type byte of the descriptor. The text must
  // stay shorter than that, or this mark overwrites part of it.
  bytes.replace(32769, 5, "CD001");
  return bytes;
}
std::string OldImage() { return ImageBytes("an old image"); }

// What the staging tree held when the dual-boot image was mastered.
struct Snapshot {
  bool taken = false;
  // Reading a path that Oscdimg does not record gives false through operator[], so a misspelt path
  // would pass an EXPECT_FALSE. A new path must first be added to the list there.
  std::map<std::string, bool> exists;  // path relative to the work folder
  std::string menu;                    // DUAL\VORI\GRUB\MENU.LST
};

class IsoMakeTaskTest : public PayloadTest {
 protected:
  // Members are built in the order of their declaration, not of this list. The partitions, invoker
  // and network must therefore stay declared before disks and work, and the three tools before
  // deps, which is handed them.
  IsoMakeTaskTest()
      : disks(partitions),
        work(Config(), disks, invoker, network),
        sevenZip(Config()),
        oscdimg(Config(), true),
        diy(Config()),
        deps{Config(), sevenZip, oscdimg, diy, [this] { ++counted; }} {
    // Fixed answers let the work cycle run without a disk scan: the list never changes, and each
    // disk answers and is neither in use nor gone.
    work.diskQueries.refreshAndScan = [] { return true; };
    work.diskQueries.listChanged = [] { return false; };
    work.diskQueries.inUse = [](int) { return false; };
    work.diskQueries.answers = [](int) { return true; };
    work.diskQueries.gone = [](int) { return false; };
    // Keeps the progress of the ISO task only, under the mutex because the callback may come from
    // another thread than the test's.
    work.slots.OnProgress = [this](const TTaskProgress& p) {
      std::lock_guard<std::mutex> lock(seen);
      if (p.kind == kTaskIsoMake) stages.push_back({p.stage, p.position, p.target, p.expectedDuration});
    };
    // RunTask waits for this entry. An empty result means success; otherwise it is the text shown
    // for the failure.
    work.slots.completed[kTaskIsoMake] = [this](TTaskThread& t) {
      std::lock_guard<std::mutex> lock(seen);
      results.push_back(t.Result());
    };
    work.procedures[kTaskIsoMake] = [this](TTaskThread& t) { IsoMakeProcedure(t, deps); };
    fake.processes.behaviour = [this](const platform::ProcessStart& start) {
      return Oscdimg(start);
    };
    SetUpPayload();
  }
  // The thread must stop before any member goes: the mutex, stages and results that its callbacks
  // use are declared after work and would be destroyed ahead of it.
  ~IsoMakeTaskTest() override { work.Stop(); }

  // The content has to be in place before List records the file. Replacing it afterwards, as one
  // test does with UD.7z, makes the data check fail.
  void Add(const std::string& file, const std::string& content) {
    fake.files.AddFile(file, content, kTime);
    List(file);
  }

  void SetUpPayload() {
    Add(kBin + "7za.dll", "library");
    Add(kBin + "Diy.exe", "the editor");
    for (const char* name : {kOscdimg64, kEtfsBootName, kGrldrName, kEfiBootName})
      Add(kOscdimg + name, std::string("content of ") + name);
    // The personalisation package: the unselected item Tools names SUPPORT.IMG2.
    const std::string res = kUser + "Res.7z";
    // The blanks and the trailing comma in the img value must not disturb the name. SUPPORT.IMG is
    // also the beginning of SUPPORT.IMG2, so only a match of whole names removes the right file.
    archives.Add(res, {Settings().resourcePassword,
                       {{"Config.ini",
                         "[Tools]\r\nimg= SUPPORT.IMG2 , \r\n[Games]\r\nimg=SUPPORT.IMG\r\n", kTime}}});
    // The package's bytes are read back so that UD.7z can carry an identical copy; the next line
    // writes the same bytes again with the common time stamp.
    const std::string resBytes = fake.files.Content(res);
    fake.files.AddFile(res, resBytes, kTime);
    // Tests reach into these entries by index: 3 is the loader and 4 is Desk.jpg. Put new entries
    // at the end.
    archives.Add(kFile + "UD.7z",
                 {Settings().archivePassword,
                  {{"MYSET", "[Veltrobox]\r\n", kTime},
                   {"Res.7z", resBytes, kTime},
                   {"Back.jpg", "back", kTime},
                   {"VORI\\GRLDR", "grub4dos loader", kTime},
                   {"VORI\\VORI\\Desk.jpg", "desk", kTime},
                   {"VORI\\VORI\\GRUB\\MENU.LST", "menu of the drive", kTime},
                   {"VORI\\VORI\\GRUB\\MESSAGE", "message", kTime},
                   {"VORI\\VORI\\IMGS\\SUPPORT.IMG", "games", kTime},
                   {"VORI\\VORI\\IMGS\\SUPPORT.IMG2", "tools", kTime},
                   {"VORI\\VORI\\IMGS\\OTHER.IMG", "other", kTime}}});
    List(kFile + "UD.7z");
    // Entry 0, the image's menu, is the one a test marks as corrupt, so it has to stay first.
    archives.Add(kFile + "Boot.7z", {Settings().archivePassword,
                                     {{"DUAL\\VORI\\GRUB\\MENU.LST", "menu of the image", kTime},
                                      {"DUAL\\EFI\\BOOT\\bootx64.efi", "efi", kTime},
                                      {"BIOS\\NT5\\SETUPLDR.BIN", "loader", kTime},
                                      {"grldr_cd.bin", "cd loader", kTime}}});
    List(kFile + "Boot.7z");
    // Current working copies (equal to the defaults), and the selection.
    const std::pair<const char*, const char*> copies[] = {
        {"MYSET", "[Veltrobox]\r\n"}, {"MENU.LST", "edited"},   {"Desk.tmp", "desk"},
        {"Back.tmp", "back"},         {"gfba", "menu of the drive"}, {"MSG", "message"}};
    // Apart from MENU.LST, these match the defaults in UD.7z in content and time: Desk.tmp holds
    // the bytes of Desk.jpg and gfba those of the archive's MENU.LST. MENU.LST itself holds
    // "edited", so a changed menu alone must not count as stale.
    for (const auto& [name, content] : copies) fake.files.AddFile(kUser + name, content, kTime);
    // Tools is off and Games on, so SUPPORT.IMG2 has to leave the tree while SUPPORT.IMG stays.
    fake.files.AddFile(kCustom + "MYSET", "[Veltrobox]\r\nTools=0\r\nGames=1\r\n");
  }
  // Tests that skip this run without a 03PE.wim, and so with a single mastering instead of two.
  void AddOptionalSources() {
    Add(kFile + "03PE.wim", "pe 2003");
    Add(kFile + "10PE64.wim", "pe 10");
    Add(kFile + "ExTools.wim", "external tools");
    archives.Add(kFile + "Driver.7z", {Settings().archivePassword, {{"NET\\net.inf", "driver", kTime}}});
    List(kFile + "Driver.7z");
  }

  // Plays the mastering tool. Only the dual-boot command carries -bootdata:2; any other run counts
  // as the 03PE image. Both write their target even when the reply holds an error, so a failure
  // can be recognised from the tool's text but not from a missing file.
  fakes::FakeRun Oscdimg(const platform::ProcessStart& start) {
    fakes::FakeRun run;
    const std::string target = LastQuoted(start.commandLine);
    const bool dual = start.commandLine.find("-bootdata:2") != std::string::npos;
    if (!dual) {
      run.output = nt5Reply;
      fake.files.AddFile(target, "image of 03PE");
      return run;
    }
    const std::string w = Config().WorkDir;
    snapshot.taken = true;
    for (const char* rel : {"DUAL\\GRLDR", "VORI\\GRLDR", "DUAL\\VORI\\03PE.iso",
                            "DUAL\\VORI\\10PE64.wim", "DUAL\\VORI\\ExTools.wim",
                            "DUAL\\VORI\\VBXDRV\\NET\\net.inf", "VORI\\VORI\\IMGS\\SUPPORT.IMG",
                            "VORI\\VORI\\IMGS\\SUPPORT.IMG2", "VORI\\VORI\\IMGS\\OTHER.IMG"})
      snapshot.exists[rel] = fake.files.FileExists(w + rel);
    snapshot.menu = fake.files.Content(w + "DUAL\\VORI\\GRUB\\MENU.LST");
    fake.files.AddFile(target, dualImage);  // a failed run may leave a partial file
    run.output = dualReply;
    return run;
  }

  // Waits for at least 3000 pauses of 1 ms, then returns an empty list, so a task that hangs fails
  // the comparison instead of blocking the run. A test that calls this twice must clear results in
  // between, or it gets the earlier result back.
  std::vector<std::string> RunTask() {
    work.RequestIsoMake(kIso);
    for (int i = 0; i < 3000; ++i) {
      work.RunCycle();
      {
        // The lock ends with this block, before the pause, so the callbacks can take it while the
        // test sleeps.
        std::lock_guard<std::mutex> lock(seen);
        if (!results.empty()) return results;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard<std::mutex> lock(seen);
    return results;
  }
  std::vector<std::string> Commands() const {
    std::vector<std::string> list;
    for (const auto& s : fake.processes.started) list.push_back(s.commandLine);
    return list;
  }
  // Takes the mutex itself, which is not recursive: a test already holding seen must read stages
  // directly.
  std::vector<std::string> StageTexts() {
    std::lock_guard<std::mutex> lock(seen);
    std::vector<std::string> texts;
    for (const auto& s : stages) texts.push_back(s.text);
    return texts;
  }

  struct Stage {
    std::string text;
    int64_t position, target;
    uint32_t duration;
  };
  fakes::FakeClock clock;
  fakes::InlineUiInvoker invoker;
  fakes::OfflineNetwork network;
  disk::TPartitionManager partitions;
  disk::TDiskManager disks;
  TWorkThread work;
  TSevenZipClass sevenZip;
  TOscdimgClass oscdimg;
  TCustomDiyClass diy;
  IsoMakeDeps deps;
  // Raised by the callback in deps: 1 after a successful run, and still 0 when the data check
  // fails or the path is refused.
  int counted = 0;
  // The closing "Done." marks success; a test makes a run fail by ending the reply with an error
  // line instead.
  std::string nt5Reply = "Scanning source tree\r\nDone.\r\n";
  std::string dualReply = "Scanning source tree\r\nWriting\r\nDone.\r\n";
  std::string dualImage = ImageBytes("the dual image");
  Snapshot snapshot;
  std::mutex seen;
  std::vector<Stage> stages;
  std::vector<std::string> results;
};

TEST_F(IsoMakeTaskTest, BuildsTheStagingTreeAndMastersBothImages) {
  AddOptionalSources();
  // Files in the Custom folder must win over the defaults from UD.7z, which have other contents.
  fake.files.AddFile(kCustom + "MENU.LST", "custom menu");
  fake.files.AddFile(kCustom + "Desk.jpg", "custom desk");
  fake.files.AddFile(kCustom + "MESSAGE", "custom message");
  // An existing image at the path is replaced, not refused.
  fake.files.AddFile(kIso, OldImage());
  const auto done = RunTask();
  ASSERT_EQ(done, (std::vector<std::string>{""})) << oscdimg.LastError << sevenZip.LastError;
  EXPECT_EQ(counted, 1);

  const std::string w = Config().WorkDir;
  const std::string tool = kOscdimg + kOscdimg64;
  // The order matters: 03PE.iso is written into the DUAL tree, so it must exist before the second
  // command packs that tree into the final image.
  ASSERT_EQ(Commands(),
            (std::vector<std::string>{
                "\"" + tool + "\" -m -o -h -n -b\"" + kOscdimg + "grldr\" -l\"\" \"" + w +
                    "BIOS\\NT5\" \"" + w + "DUAL\\VORI\\03PE.iso\"",
                "\"" + tool + "\" -h -m -o -d -g -c -n -bootdata:2#p0,e,b\"" + w +
                    "grldr_cd.bin\"#pEF,e,b\"" + kOscdimg + "efisys.bin\" -l\"青柚子U盘\" \"" + w +
                    "DUAL\" \"" + kIso + "\""}));
  EXPECT_EQ(fake.files.Content(w + "BIOS\\NT5\\boot\\03PE.wim"), "pe 2003");

  ASSERT_TRUE(snapshot.taken);
  EXPECT_TRUE(snapshot.exists["DUAL\\GRLDR"]);
  EXPECT_FALSE(snapshot.exists["VORI\\GRLDR"]) << "moved, not copied";
  EXPECT_TRUE(snapshot.exists["DUAL\\VORI\\03PE.iso"]);
  EXPECT_TRUE(snapshot.exists["DUAL\\VORI\\10PE64.wim"]);
  EXPECT_TRUE(snapshot.exists["DUAL\\VORI\\ExTools.wim"]);
  EXPECT_TRUE(snapshot.exists["DUAL\\VORI\\VBXDRV\\NET\\net.inf"]);
  // The unselected item's image is gone; the others stay.
  EXPECT_TRUE(snapshot.exists["VORI\\VORI\\IMGS\\SUPPORT.IMG"]);
  EXPECT_FALSE(snapshot.exists["VORI\\VORI\\IMGS\\SUPPORT.IMG2"]);
  EXPECT_TRUE(snapshot.exists["VORI\\VORI\\IMGS\\OTHER.IMG"]);
  EXPECT_EQ(fake.files.Content(w + "DUAL\\VORI\\10PE64.wim"), "pe 10");

  // The custom files reach the personal tree, which is merged into DUAL\VORI;
  // the image keeps the menu of the DUAL tree.
  EXPECT_EQ(fake.files.Content(w + "VORI\\VORI\\GRUB\\MENU.LST"), "custom menu");
  EXPECT_EQ(fake.files.Content(w + "VORI\\VORI\\Desk.jpg"), "custom desk");
  EXPECT_EQ(fake.files.Content(w + "VORI\\VORI\\GRUB\\MESSAGE"), "custom message");
  // The merge would bring a menu of its own into DUAL\VORI, which is why the snapshot's menu is
  // checked after it.
  const std::pair<std::string, std::string> merge{w + "VORI\\VORI\\*", w + "DUAL\\VORI\\"};
  EXPECT_NE(std::find(fake.shell.copies.begin(), fake.shell.copies.end(), merge),
            fake.shell.copies.end());
  EXPECT_EQ(snapshot.menu, "menu of the image");

  EXPECT_EQ(fake.files.Content(kIso), ImageBytes("the dual image"));
  // The delete request names the folder without its closing backslash, and it must be the last one
  // of the run.
  EXPECT_EQ(fake.shell.deletes.back(), path::ExcludeTrailingDelimiter(w)) << "work folder cleared";
}

TEST_F(IsoMakeTaskTest, CurrentCopiesAreKeptAndStaleOnesAreReset) {
  const std::string resetAll = kUser + "*";
  ASSERT_EQ(RunTask(), (std::vector<std::string>{""}));
  EXPECT_EQ(std::count(fake.shell.deletes.begin(), fake.shell.deletes.end(), resetAll), 0);

  // Without this RunTask would return the first run's result after a single cycle.
  results.clear();
  // The time stamp stays the same and only the size differs from the four bytes of the default,
  // which is enough to reset the whole user folder.
  fake.files.AddFile(kUser + "Desk.tmp", "a picture of another size", kTime);
  ASSERT_EQ(RunTask(), (std::vector<std::string>{""}));
  EXPECT_GE(std::count(fake.shell.deletes.begin(), fake.shell.deletes.end(), resetAll), 1);
}

TEST_F(IsoMakeTaskTest, ReportsItsStages) {
  const auto done = RunTask();
  ASSERT_EQ(done, (std::vector<std::string>{""}));
  // Taken only after RunTask has returned, since RunTask locks the same mutex.
  std::lock_guard<std::mutex> lock(seen);
  ASSERT_EQ(stages.size(), 4u);
  EXPECT_EQ(stages[0].text, "正在初始化，请稍候...");
  EXPECT_EQ(stages[0].position, 0);
  // The first stage aims at 5 although the second starts at 30, so the bar jumps there; the later
  // stages join at 70 and 100.
  EXPECT_EQ(stages[0].target, 5);
  EXPECT_EQ(stages[0].duration, 1000u);
  EXPECT_EQ(stages[1].text, "正在准备ISO文件，请稍候...");
  EXPECT_EQ(stages[1].position, 30);
  EXPECT_EQ(stages[1].target, 70);
  EXPECT_EQ(stages[1].duration, 60000u);
  EXPECT_EQ(stages[2].text, "正在打包ISO文件，请稍候...");
  EXPECT_EQ(stages[2].position, 70);
  EXPECT_EQ(stages[2].target, 100);
  EXPECT_EQ(stages[2].duration, 60000u);
  EXPECT_EQ(stages[3].text, "完成");
  EXPECT_EQ(stages[3].position, 100);
}

TEST_F(IsoMakeTaskTest, MissingOptionalSourcesAreLeftOutWithoutError) {
  const auto done = RunTask();
  ASSERT_EQ(done, (std::vector<std::string>{""}));
  ASSERT_EQ(fake.processes.started.size(), 1u) << "no 03PE image is mastered";
  ASSERT_TRUE(snapshot.taken);
  EXPECT_TRUE(snapshot.exists["DUAL\\GRLDR"]);
  EXPECT_FALSE(snapshot.exists["DUAL\\VORI\\03PE.iso"]);
  EXPECT_FALSE(snapshot.exists["DUAL\\VORI\\10PE64.wim"]);
  EXPECT_FALSE(snapshot.exists["DUAL\\VORI\\ExTools.wim"]);
  EXPECT_FALSE(snapshot.exists["DUAL\\VORI\\VBXDRV\\NET\\net.inf"]);
  EXPECT_EQ(snapshot.menu, "menu of the image");
  EXPECT_TRUE(fake.files.FileExists(kIso));
}

TEST_F(IsoMakeTaskTest, AFailedDataCheckEndsBeforeAnyWork) {
  fake.files.AddFile(kIso, OldImage());
  // The file was listed with its good content, so the replacement no longer fits the list.
  fake.files.AddFile(kFile + "UD.7z", "damaged");
  const auto done = RunTask();
  EXPECT_EQ(done, (std::vector<std::string>{"文件校验失败，请重新下载。"}));
  EXPECT_EQ(counted, 0);
  EXPECT_TRUE(fake.processes.started.empty());
  EXPECT_FALSE(fake.files.FileExists(kIso)) << "the old image was deleted first";
  EXPECT_EQ(StageTexts(), std::vector<std::string>{"正在初始化，请稍候..."});
}

TEST_F(IsoMakeTaskTest, AFailedExtractionOfTheUserArchiveMakesNoImage) {
  fake.files.AddFile(kIso, OldImage());
  // Only the entry is damaged, not the listed file, so the data check passes and the failure comes
  // from the extraction. The archives are kept under lower-case paths, hence the conversion of the
  // key.
  archives.archives[path::LowerAscii(kFile + "UD.7z")].entries[4].corrupt = true;
  const auto done = RunTask();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].rfind(kIso + " 创建失败。\r\n\r\n", 0), 0u) << done[0];
  // The wording of the reason is left open; it only has to be there after the fixed prefix.
  EXPECT_GT(done[0].size(), (kIso + " 创建失败。\r\n\r\n").size()) << "with a reason";
  EXPECT_TRUE(fake.processes.started.empty());
  EXPECT_FALSE(fake.files.FileExists(kIso));
}

TEST_F(IsoMakeTaskTest, AFailedPeImageEndsWithItsNameAndTheToolsLastLine) {
  AddOptionalSources();
  fake.files.AddFile(kIso, OldImage());
  // The result must carry the last line of the reply, without its line end and without the
  // scanning line, and name 03PE.iso instead of the requested path.
  nt5Reply = "Scanning source tree\r\nError 3: the boot image was not found\r\n";
  const auto done = RunTask();
  EXPECT_EQ(done, (std::vector<std::string>{
                      "03PE.iso 创建失败。\r\n\r\nError 3: the boot image was not found"}));
  EXPECT_EQ(fake.processes.started.size(), 1u) << "the dual image is not mastered";
  EXPECT_FALSE(snapshot.taken);
  EXPECT_FALSE(fake.files.FileExists(kIso));
  // The work folder is cleared after a failure too.
  EXPECT_EQ(fake.shell.deletes.back(), path::ExcludeTrailingDelimiter(Config().WorkDir));
}

TEST_F(IsoMakeTaskTest, AFailedMasteringLeavesNoImageAtThePath) {
  dualReply = "Scanning source tree\r\nError 112: not enough space on the disk\r\n";
  // These bytes lack the "CD001" mark, so the clean-up after a failed run has to remove the file
  // even though it would not be recognised as an image.
  dualImage = "a partial image";
  const auto done = RunTask();
  EXPECT_EQ(done, (std::vector<std::string>{
                      kIso + " 创建失败。\r\n\r\nError 112: not enough space on the disk"}));
  ASSERT_TRUE(snapshot.taken);
  EXPECT_FALSE(fake.files.FileExists(kIso));
  EXPECT_NE(StageTexts().back(), "完成");
}

TEST_F(IsoMakeTaskTest, AnUnverifiedToolIsReportedInTheFailureText) {
  // The boot file is missing when the tool's files are verified, which happens before the launch,
  // so no process may start.
  fake.files.RemoveFile(kOscdimg + kEfiBootName);
  const auto done = RunTask();
  EXPECT_EQ(done, (std::vector<std::string>{kIso + " 创建失败。\r\n\r\nFile verify error"}));
  EXPECT_TRUE(fake.processes.started.empty());
  EXPECT_FALSE(fake.files.FileExists(kIso));
}

TEST_F(IsoMakeTaskTest, AFailedBootArchiveMakesNoImage) {
  // With the optional sources present a 03PE mastering would be due, so the empty process list
  // shows that the failed extraction stops that one as well.
  AddOptionalSources();
  fake.files.AddFile(kIso, OldImage());
  // The other entries are written: the tree is there, but incomplete.
  archives.archives[path::LowerAscii(kFile + "Boot.7z")].entries[0].corrupt = true;
  const auto done = RunTask();
  ASSERT_EQ(done.size(), 1u);
  const std::string prefix = kIso + " 创建失败。\r\n\r\n";
  EXPECT_EQ(done[0].rfind(prefix, 0), 0u) << done[0];
  EXPECT_GT(done[0].size(), prefix.size()) << "with a reason";
  EXPECT_TRUE(fake.processes.started.empty()) << "neither the PE image nor the dual image";
  EXPECT_FALSE(fake.files.FileExists(kIso));
}

TEST_F(IsoMakeTaskTest, AMissingLoaderFailsAtItsMove) {
  auto& entries = archives.archives[path::LowerAscii(kFile + "UD.7z")].entries;
  // Guards the index: if the payload's order changes, the test stops here instead of erasing
  // another entry.
  ASSERT_EQ(entries[3].path, "VORI\\GRLDR");
  // The rest of the archive still unpacks, so the run gets as far as moving VORI\GRLDR to
  // DUAL\GRLDR and fails there.
  entries.erase(entries.begin() + 3);
  const auto done = RunTask();
  EXPECT_EQ(done, (std::vector<std::string>{kIso + " 创建失败。\r\n\r\nFile move error"}));
  EXPECT_TRUE(fake.processes.started.empty());
  EXPECT_FALSE(fake.files.FileExists(kIso));
}

// Only an image is ever replaced: anything else at the path is the user's.
TEST_F(IsoMakeTaskTest, APathHoldingSomethingElseIsRefusedAndLeftAlone) {
  for (bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "a folder" : "a file that is no image");
    results.clear();
    fake.shell.deletes.clear();
    if (folder) {
      // The first pass left a file at this path; it has to go before a file beneath the same path
      // can turn it into a folder.
      fake.files.RemoveFile(kIso);
      fake.files.AddFile(kIso + "\\mine.txt", "the user's file");
    } else {
      fake.files.AddFile(kIso, "the user's letter, saved under the wrong name");
    }
    EXPECT_EQ(RunTask(), (std::vector<std::string>{
                             "该路径已存在一个不是ISO映像的文件或文件夹，为避免误删，请重新选择ISO文件路径。"}));
    if (folder) {
      EXPECT_EQ(fake.files.Content(kIso + "\\mine.txt"), "the user's file");
    } else {
      EXPECT_EQ(fake.files.Content(kIso), "the user's letter, saved under the wrong name");
    }
    EXPECT_TRUE(fake.processes.started.empty());
    // Never reset between the passes, so it covers both refusals.
    EXPECT_EQ(counted, 0);
  }
  // The two answers that let a run go on: nothing at the path, or a file recognised as an image.
  EXPECT_EQ(IsoTargetOf("D:\\Images\\nothing.iso"), IsoTarget::Free);
  fake.files.AddFile("D:\\Images\\old.iso", OldImage());
  EXPECT_EQ(IsoTargetOf("D:\\Images\\old.iso"), IsoTarget::IsoImage);
}

}  // namespace
}  // namespace vbx::testing
