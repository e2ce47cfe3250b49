/*
 * Tests the driver that boots an ISO or a physical disk in an emulator, from memory size and
 * command line to the end of the process. The fixture feeds it a fake archive, file system and
 * process list, and Driver() builds it on first use, after the work folder is set. A test either
 * places the emulator file itself, which makes unpacking unnecessary, or registers an archive for
 * the driver to unpack. Boot calls then run to their end inside the test, because fake time passes
 * only through the waits the driver asks for.
 */
#include "images/QemuClass.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/BuildSettings.h"
#include "payload/PayloadTestSupport.h"
#include "payload/ToolTexts.h"

namespace vbx::testing {
namespace {

using fakes::FakeArchiveLayout;
using fakes::FileTimeOf;

constexpr const char* kLibrary = "C:\\VBX\\Data\\Bin\\7za.dll";
constexpr const char* kArchive = "C:\\VBX\\Data\\Bin\\Qemu.7z";
constexpr const char* kWork = "C:\\Temp\\run1\\";
// Below kWork, in the driver's own Qemu subfolder. A test that adds a file under this path makes
// the emulator count as already unpacked.
constexpr const char* kTool = "C:\\Temp\\run1\\Qemu\\myqemu.exe";
// Not constexpr like its neighbours, because FileTimeOf is an ordinary function that runs at
// start-up.
const int64_t kTime = FileTimeOf(2022, 3, 1, 12, 0, 0);
constexpr uint64_t kMiB = 1048576;

class QemuTest : public PayloadTest {
 protected:
  QemuTest() {
    fake.files.AddFile(kLibrary, "library");
    // Well above the 768 MiB cap, so command lines contain "-m 768" unless a test lowers it.
    fake.env.availableMemory = 4096 * kMiB;
    // The lambda reads runsForMs and startFails when a process starts, so a test can change them
    // at any point before the boot call.
    fake.processes.behaviour = [this](const platform::ProcessStart&) {
      fakes::FakeRun run;
      run.runsForMs = runsForMs;
      run.startFails = startFails;
      return run;
    };
  }

  // Sets the work folder before construction, since the driver's tool path lies under it. Later
  // calls return the same object, so state such as LastError lasts for the whole test.
  TQemuClass& Driver() {
    if (!driver_) {
      Config().WorkDir = kWork;
      driver_ = std::make_unique<TQemuClass>(Config());
    }
    return *driver_;
  }
  // Registers the archive under the configured password but lists no digest. A test that wants it
  // accepted must also call List, as AddGoodArchive does.
  void AddArchive(std::vector<fakes::FakeArchiveEntry> entries) {
    archives.Add(kArchive, {Settings().archivePassword, std::move(entries)});
  }
  void AddGoodArchive() {
    AddArchive({{"myqemu.exe", "emulator", kTime},
                {"bios-256k.bin", "bios", kTime},
                {"efi64.bin", "efi64", kTime},
                {"efi32.bin", "efi32", kTime}});
    List(kArchive);
  }

  // With 0 the emulator has ended by the first wait; a larger value keeps it running for that many
  // milliseconds of waiting.
  uint32_t runsForMs = 0;
  bool startFails = false;
  // Destroyed before the PayloadTest base, so the fakes still exist when the driver's destructor
  // deletes its folder.
  std::unique_ptr<TQemuClass> driver_;
};

TEST_F(QemuTest, PathsOfTheDriver) {
  auto& q = Driver();
  EXPECT_EQ(q.ArchivePath, kArchive);
  EXPECT_EQ(q.ToolPath, kTool);
}

// Above 768 MiB the guest gets the cap, otherwise 80 % rounded down. Exactly 805306368 bytes are
// 768 MiB, giving 614.4 and so 614, while one more byte jumps to 768. A single MiB gives 0.8 and
// therefore 0.
TEST_F(QemuTest, GuestMemoryIsCappedAndEightyPercentBelowTheCap) {
  const std::vector<std::pair<uint64_t, uint32_t>> cases = {
      {4096 * kMiB, 768},      // plenty: the cap
      {805306368, 614},        // exactly 768 MiB is not above the cap: 80 %
      {805306369, 768},        // one byte above it
      {512 * kMiB, 409},       // 409.6 with the fraction dropped
      {1000 * kMiB, 768},
      {700 * kMiB, 560},
      {kMiB, 0},
      {0, 0},                  // the memory query failed
  };
  for (const auto& [available, expected] : cases) {
    // The driver is the same object for all cases, so a match each time also shows that memory is
    // queried afresh and not remembered.
    fake.env.availableMemory = available;
    EXPECT_EQ(Driver().GuestMemoryMB(), expected) << available;
    EXPECT_EQ(GuestMemoryFor(available), expected) << available;
  }
}

// Covers the three modes for both targets. Only the video or firmware option and the drive option
// differ; the ISO path is quoted, spaces and non-ASCII characters included, and the disk number is
// appended in decimal.
TEST_F(QemuTest, CommandLinesOfEveryModeForImagesAndDisks) {
  fake.files.AddFile(kTool, "emulator");
  const std::string head = "\"C:\\Temp\\run1\\Qemu\\myqemu.exe\" -L \"C:\\Temp\\run1\\Qemu\" -m 768 -localtime ";
  struct Case {
    bool iso;
    std::string target;
    int disk, mode;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {true, "D:\\x.iso", 0, 0, head + "-vga std -snapshot -cdrom \"D:\\x.iso\" -boot c"},
      {true, "D:\\x.iso", 0, 1, head + "-bios efi64.bin -snapshot -cdrom \"D:\\x.iso\" -boot c"},
      {true, "E:\\Images Folder\\青柚子.iso", 0, 2,
       head + "-bios efi32.bin -snapshot -cdrom \"E:\\Images Folder\\青柚子.iso\" -boot c"},
      {false, "", 2, 0, head + "-vga std -snapshot -hda \\\\.\\PhysicalDrive2 -boot c"},
      {false, "", 1, 1, head + "-bios efi64.bin -snapshot -hda \\\\.\\PhysicalDrive1 -boot c"},
      {false, "", 12, 2, head + "-bios efi32.bin -snapshot -hda \\\\.\\PhysicalDrive12 -boot c"},
  };
  for (const auto& c : cases) {
    // Starts non-empty to prove that the result replaces the caller's text and is not appended to
    // it.
    std::string command = "left over";
    const bool built = c.iso ? Driver().IsoCommand(c.target, c.mode, command)
                             : Driver().DiskCommand(c.disk, c.mode, command);
    EXPECT_TRUE(built) << c.expected;
    EXPECT_EQ(command, c.expected);
  }
  // 512 MiB times 0.8 is 409.6, so the next command must carry 409.
  fake.env.availableMemory = 512 * kMiB;
  std::string command;
  ASSERT_TRUE(Driver().DiskCommand(2, 0, command));
  EXPECT_NE(command.find(" -m 409 "), std::string::npos) << command;
}

// Modes just outside 0 to 2, a negative disk, an empty path and a path with a quote are refused,
// each with its own error and no process started.
TEST_F(QemuTest, RefusedArgumentsGiveNoCommand) {
  fake.files.AddFile(kTool, "emulator");
  struct Case {
    bool iso;
    std::string iso_path;
    int disk, mode;
    std::string error;
  };
  const std::vector<Case> cases = {
      {true, "D:\\x.iso", 0, 3, kQemuModeError},
      {true, "D:\\x.iso", 0, -1, kQemuModeError},
      {false, "", 1, 7, kQemuModeError},
      {false, "", -1, 0, kQemuPathError},
      {true, "", 0, 0, kQemuPathError},
      // A quote would close the argument and pass the rest as options.
      {true, "D:\\x.iso\" -hda \\\\.\\PhysicalDrive0 \"", 0, 0, kQemuPathError},
  };
  for (const auto& c : cases) {
    std::string command = "left over";
    // Cleared so that the error of the previous case cannot satisfy the check for this one.
    Driver().LastError.clear();
    const bool built = c.iso ? Driver().IsoCommand(c.iso_path, c.mode, command)
                             : Driver().DiskCommand(c.disk, c.mode, command);
    EXPECT_FALSE(built) << c.iso_path << " " << c.disk << " " << c.mode;
    // A refusal also empties the caller's string, so a stale command cannot be run by mistake.
    EXPECT_EQ(command, "");
    EXPECT_EQ(Driver().LastError, c.error);
  }
  EXPECT_TRUE(fake.processes.started.empty());
}

TEST_F(QemuTest, TheEmulatorIsUnpackedOncePerRun) {
  AddGoodArchive();
  runsForMs = 30;
  ASSERT_TRUE(Driver().BootIso("D:\\x.iso", 0, nullptr)) << Driver().LastError;
  EXPECT_EQ(archives.opens.size(), 1u);
  EXPECT_EQ(fake.files.Content(kTool), "emulator");
  EXPECT_EQ(fake.files.Content("C:\\Temp\\run1\\Qemu\\efi64.bin"), "efi64");
  // Another target and another mode, yet the archive is not opened again: one unpacking serves
  // both kinds of boot.
  ASSERT_TRUE(Driver().BootDisk(1, 1, nullptr)) << Driver().LastError;
  EXPECT_EQ(archives.opens.size(), 1u) << "the second start uses the unpacked emulator";
  ASSERT_EQ(fake.processes.started.size(), 2u);
  EXPECT_EQ(Driver().LastError, "");
}

TEST_F(QemuTest, ArchiveFailuresAreTheErrorAndNothingStarts) {
  struct Case {
    // Run inside the loop after the reset, because the cases share one file system and one archive
    // list.
    std::function<void()> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      // No digest listed for the archive: it is not trusted.
      {[&] { AddArchive({{"myqemu.exe", "emulator", kTime}}); }, kFileVerifyError},
      {[&] {
         // Passes the digest check but has no myqemu.exe, so it fails at extraction and not at
         // verification.
         AddArchive({{"efi64.bin", "efi64", kTime}});
         List(kArchive);
       },
       kFileExtractError},
      {[&] {
         AddGoodArchive();
         fake.files.RemoveFile(kLibrary);
       },
       std::string("Cannot load ") + kLibrary},
  };
  for (const auto& c : cases) {
    // Puts back the library that the last case removes; without it, a case placed after that one
    // would fail for the wrong reason.
    fake.files.AddFile(kLibrary, "library");
    archives.archives.clear();
    c.arrange();
    // A new driver per case keeps one failure from affecting the next. The second boot call must
    // fail with the same text, so a failed unpacking is not taken for a finished one.
    TQemuClass q(Config());
    EXPECT_FALSE(q.BootIso("D:\\x.iso", 1, nullptr));
    EXPECT_EQ(q.LastError, c.error);
    EXPECT_FALSE(q.BootDisk(1, 0, nullptr));
    EXPECT_EQ(q.LastError, c.error);
  }
  EXPECT_TRUE(fake.processes.started.empty());
}

// The empty workDir means no folder is chosen for the process, and since nothing is captured, the
// emulator's output is not available to the driver.
TEST_F(QemuTest, StartsHiddenWithoutHandlesInTheCurrentFolder) {
  fake.files.AddFile(kTool, "emulator");
  ASSERT_TRUE(Driver().BootDisk(2, 0, nullptr));
  ASSERT_EQ(fake.processes.started.size(), 1u);
  const auto& s = fake.processes.started[0];
  EXPECT_EQ(s.commandLine,
            "\"C:\\Temp\\run1\\Qemu\\myqemu.exe\" -L \"C:\\Temp\\run1\\Qemu\" -m 768 -localtime -vga std "
            "-snapshot -hda \\\\.\\PhysicalDrive2 -boot c");
  EXPECT_EQ(s.showState, platform::kSwHide);
  EXPECT_FALSE(s.inheritHandles);
  EXPECT_FALSE(s.captureOutput);
  EXPECT_EQ(s.workDir, "");
}

TEST_F(QemuTest, AnEmulatorThatCannotStartIsAnError) {
  fake.files.AddFile(kTool, "emulator");
  startFails = true;
  EXPECT_FALSE(Driver().BootIso("D:\\x.iso", 0, nullptr));
  EXPECT_EQ(Driver().LastError, std::string(kQemuStartError) + " (2)");
}

TEST_F(QemuTest, AnEmulatorThatEndsWithAnErrorCodeIsAnError) {
  fake.files.AddFile(kTool, "emulator");
  // Replaces the fixture's behaviour, so runsForMs and startFails have no effect here. The exit
  // code becomes known only after 20 ms of polling.
  fake.processes.behaviour = [](const platform::ProcessStart&) {
    fakes::FakeRun run;
    run.exitCode = 1;
    run.runsForMs = 20;
    return run;
  };
  EXPECT_FALSE(Driver().BootDisk(1, 0, nullptr));
  EXPECT_EQ(Driver().LastError, std::string(kQemuExitError) + " (1)");
  EXPECT_FALSE(Driver().BootIso("D:\\x.iso", 0, nullptr));
  // A later clean run clears the text.
  fake.processes.behaviour = nullptr;
  EXPECT_TRUE(Driver().BootDisk(1, 0, nullptr));
  EXPECT_EQ(Driver().LastError, "");
}

// 50 ms at 10 ms per wait makes five waits, the fifth of which sees the end. No further wait
// follows and nothing is terminated.
TEST_F(QemuTest, PollsEveryTenMillisecondsUntilTheEmulatorEnds) {
  fake.files.AddFile(kTool, "emulator");
  runsForMs = 50;
  ASSERT_TRUE(Driver().BootIso("D:\\x.iso", 0, nullptr));
  EXPECT_EQ(fake.processes.waits, (std::vector<uint32_t>{10, 10, 10, 10, 10}));
  EXPECT_EQ(fake.processes.terminated, 0);
}

// A shell whose emulator window renames itself after the title was set once,
// and whose window goes away and comes back as a new one.
class EmulatorShell : public fakes::FakeShell {
 public:
  // Changes the window before answering, so the driver meets the new state in the same call. Once
  // the window is replaced, the base class finds no title for the old handle, and the driver has
  // to look for the process's window again.
  std::optional<std::string> WindowTitle(uintptr_t window) override {
    ++looks;
    if (looks == renameAt) titles[window] = "QEMU (paused)";
    if (looks == replaceAt) {
      titles.erase(window);
      windows = {{0x77, processId, true, true}};
      titles[0x77] = "QEMU";
    }
    return FakeShell::WindowTitle(window);
  }
  int looks = 0, renameAt = 3, replaceAt = 6;
  uint32_t processId = 0;
};

TEST_F(QemuTest, TheWindowTitleIsKeptOnEveryPass) {
  fake.files.AddFile(kTool, "emulator");
  EmulatorShell shell;
  platform::Os().shell = &shell;
  // The emulator's process is the first one started: id 1001.
  shell.processId = 1001;
  // Only 0x66 should be picked: 0x55 has the right process but false in its third field, and 0x44
  // belongs to process 999.
  shell.windows = {{0x55, 1001, false, true}, {0x66, 1001, true, true}, {0x44, 999, true, true}};
  shell.titles = {{0x55, "hidden"}, {0x66, "QEMU"}, {0x44, "other program"}};
  // Ten passes of 10 ms leave room for both the rename and the replacement.
  runsForMs = 100;
  ASSERT_TRUE(Driver().BootIso("D:\\x.iso", 1, nullptr));
  // The local shell dies with this test body, but the driver lives on in the fixture and deletes
  // its folder later, so the fixture's shell must be back by then.
  platform::Os().shell = &fake.shell;
  const std::string title = kQemuWindowTitle;
  EXPECT_EQ(title, "青柚子 - 模拟测试（按住 Ctrl + Alt 释放鼠标）");
  // Set at once, again after the emulator renamed it, and on its new window.
  EXPECT_EQ(shell.titleSets, (std::vector<std::pair<uintptr_t, std::string>>{
                                 {0x66, title}, {0x66, title}, {0x77, title}}));
  EXPECT_EQ(shell.titles[0x77], title);
  EXPECT_EQ(shell.titles[0x55], "hidden");
  EXPECT_EQ(shell.titles[0x44], "other program");
}

TEST_F(QemuTest, AStopEndsTheEmulatorWithinOnePass) {
  fake.files.AddFile(kTool, "emulator");
  runsForMs = 0xFFFFFFF0u;  // runs until it is ended
  // Already set before the boot, yet the emulator is started, polled once and then terminated. The
  // call still returns true, so a stop does not count as an error.
  std::atomic<bool> stop{true};
  ASSERT_TRUE(Driver().BootDisk(1, 0, &stop));
  EXPECT_EQ(fake.processes.terminated, 1);
  ASSERT_GE(fake.processes.waits.size(), 1u);
  EXPECT_EQ(fake.processes.waits[0], 10u);
  EXPECT_LE(fake.processes.waits.size(), 2u) << "one poll, then the wait for the ended emulator";
  // Without a stop an emulator that ends by itself is never ended.
  std::atomic<bool> go{false};
  runsForMs = 20;
  ASSERT_TRUE(Driver().BootDisk(1, 0, &go));
  EXPECT_EQ(fake.processes.terminated, 1);
}

// The braces end the driver's life at once, so the check sees what its destructor did. The folder
// is deleted even though nothing was unpacked, and an empty WorkDir suppresses the deletion,
// leaving the count at 1.
TEST_F(QemuTest, TheUnpackedEmulatorGoesWithTheDriver) {
  Config().WorkDir = kWork;
  { TQemuClass own(Config()); }
  EXPECT_EQ(fake.shell.deletes, (std::vector<std::string>{"C:\\Temp\\run1\\Qemu"}));
  Config().WorkDir = "";
  { TQemuClass own(Config()); }
  EXPECT_EQ(fake.shell.deletes.size(), 1u) << "nothing outside a work folder is deleted";
}

// Needs no fixture, as it reads only fixed texts. Captions and options share the index 0 to 2, and
// an unknown mode gives an empty option, not a default one.
TEST(QemuBootModes, OptionsAndCaptions) {
  EXPECT_EQ(BootModeOption(0), "-vga std");
  EXPECT_EQ(BootModeOption(1), "-bios efi64.bin");
  EXPECT_EQ(BootModeOption(2), "-bios efi32.bin");
  EXPECT_EQ(BootModeOption(3), "");
  EXPECT_STREQ(kBootModeCaptions[0], "BIOS");
  EXPECT_STREQ(kBootModeCaptions[1], "UEFI 64位");
  EXPECT_STREQ(kBootModeCaptions[2], "UEFI 32位");
}

}  // namespace
}  // namespace vbx::testing
