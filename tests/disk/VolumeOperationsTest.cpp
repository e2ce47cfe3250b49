/*
 * Tests formatting and checking of volumes with a scripted check library and fake processes.
 * FormatDrive turns a letter, an index and a label into one FORMAT command, so its tests compare
 * whole command lines. CheckDrive tries the library through ops.Checker, then once more without
 * correcting, and last CHKDSK; CheckDiskVolumes repeats that for the letters of a disk. Events
 * played by FakeVolumeTools reach HandleEvent, which keeps flags and answers whether to go on.
 * Tests steer the processes through next and read back messages, calls and commands.
 */
#include "disk/VolumeOperations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "fakes/FakeDisks.h"
#include "fakes/FakePlatform.h"

namespace vbx::disk {
namespace {

using fakes::FakeDisks;
using platform::CheckEvent;
using Strings = std::vector<std::string>;

// The library as a test scripts it: each check plays the next list of events.
class FakeVolumeTools : public platform::IVolumeTools {
 public:
  bool available = true;
  bool exclusiveRefused = false;
  // A check past the end of this list plays no events; with no done event it counts as failed,
  // which OneSucceedingCheckIsEnough uses for G:.
  std::vector<std::vector<CheckEvent>> scripts;  // one per check, in order
  struct Call {
    std::string root, fileSystem;
    platform::CheckOptions options;
  };
  std::vector<Call> calls;
  Strings exclusiveOpens;
  std::vector<bool> answers;  // what the callback answered, in order

  bool CheckAvailable() override { return available; }
  bool Check(const std::string& root, const std::string& fileSystem,
             const platform::CheckOptions& options, const platform::CheckCallback& callback) override {
    if (!available) return false;
    calls.push_back({root, fileSystem, options});
    // The call was stored first, so this is its own index: the second check plays scripts[1].
    const size_t n = calls.size() - 1;
    if (n < scripts.size())
      for (const CheckEvent& e : scripts[n]) answers.push_back(callback(e));
    return true;
  }
  bool CanOpenExclusive(const std::string& devicePath) override {
    exclusiveOpens.push_back(devicePath);
    return !exclusiveRefused;
  }
};

CheckEvent Done(bool ok) {
  CheckEvent e;
  e.type = platform::kCheckDone;
  e.done = ok;
  return e;
}
CheckEvent Line(const std::string& text) {
  CheckEvent e;
  e.type = platform::kCheckOutput;
  e.text = text;
  return e;
}
CheckEvent Progress(uint32_t percent) {
  CheckEvent e;
  e.type = platform::kCheckProgress;
  e.percent = percent;
  return e;
}
CheckEvent Type(int type) {
  CheckEvent e;
  e.type = type;
  return e;
}

class VolumeOperationsTest : public ::testing::Test {
 protected:
  VolumeOperationsTest() {
    platform::Os().disks = &disks;
    // The cancel flag is left as it came, so collecting messages does not stop a check.
    ops.Checker.OnMessage = [this](const std::string& m, bool&) { messages.push_back(m); };
    fake.processes.behaviour = [this](const platform::ProcessStart& s) {
      // Sampled while the process starts: afterwards the depth is back at 0, so a test could no
      // longer see that redirection was off.
      startedWithRedirectionOff.push_back(fake.env.redirectionDepth > 0);
      fakes::FakeRun run;
      if (next) run = next(s);
      return run;
    };
  }
  static FakeDisks::Volume Vol(int disk, uint64_t start, const std::string& label,
                               const std::string& fs, bool ready = true) {
    FakeDisks::Volume v;
    v.disk = disk;
    v.start = start;
    v.length = 1 << 20;
    v.info = {label, 0x1234ABCD, fs};
    // Without free space figures the drive counts as not ready, which sends CheckDrive straight to
    // CHKDSK.
    if (ready) v.space = platform::DiskFreeSpace{1000, 2000, 1000};
    v.type = platform::DriveType::Removable;
    return v;
  }
  Strings Commands() const {
    Strings out;
    for (const auto& s : fake.processes.started) out.push_back(s.commandLine);
    return out;
  }

  fakes::FakePlatform fake;
  FakeDisks disks{&fake.drives};
  FakeVolumeTools tools;
  TVolumeOperations ops{tools};
  Strings messages;
  std::vector<bool> startedWithRedirectionOff;
  std::function<fakes::FakeRun(const platform::ProcessStart&)> next;
};

// ---------------------------------------------------------------- FormatDrive

TEST_F(VolumeOperationsTest, FormatRunsFormatHiddenInTheSystemFolderWithoutLimit) {
  fake.env.variables["COMSPEC"] = "C:\\Windows\\system32\\cmd.exe";
  fake.files.AddDir("C:\\Windows\\system32");
  EXPECT_TRUE(ops.FormatDrive("E:", 2, "USB DATA"));
  ASSERT_EQ(fake.processes.started.size(), 1u);
  const auto& s = fake.processes.started[0];
  EXPECT_EQ(s.commandLine,
            "C:\\Windows\\system32\\cmd.exe /C FORMAT E: /FS:NTFS /V:USBDATA /Q /X /Y");
  EXPECT_EQ(s.showState, platform::kSwHide);
  EXPECT_EQ(s.workDir, "C:\\Windows\\system32");
  // A format can take long on a large drive; a time limit would let the caller go on while it
  // still runs.
  EXPECT_EQ(fake.processes.waits, std::vector<uint32_t>{platform::kInfinite});
}

TEST_F(VolumeOperationsTest, FormatNamesTheFileSystemOfTheIndex) {
  fake.env.variables["COMSPEC"] = "cmd.exe";
  EXPECT_TRUE(ops.FormatDrive("F:", 0, "A"));
  EXPECT_TRUE(ops.FormatDrive("F:", 1, "B"));
  EXPECT_EQ(Commands(), (Strings{"cmd.exe /C FORMAT F: /FS:FAT32 /V:A /Q /X /Y",
                                 "cmd.exe /C FORMAT F: /FS:ExFat /V:B /Q /X /Y"}));
  // Indexes outside 0 to 2 are refused before anything starts, as the count of two below shows.
  EXPECT_FALSE(ops.FormatDrive("F:", 3, "C"));
  EXPECT_FALSE(ops.FormatDrive("F:", -1, "C"));
  EXPECT_EQ(fake.processes.started.size(), 2u);
}

TEST_F(VolumeOperationsTest, FormatFailsOnANonZeroExitOrWhenItCannotStart) {
  fake.env.variables["COMSPEC"] = "cmd.exe";
  next = [](const platform::ProcessStart&) {
    fakes::FakeRun r;
    r.exitCode = 4;
    return r;
  };
  EXPECT_FALSE(ops.FormatDrive("E:", 0, "X"));
  next = [](const platform::ProcessStart&) {
    fakes::FakeRun r;
    r.startFails = true;
    return r;
  };
  EXPECT_FALSE(ops.FormatDrive("E:", 0, "X"));
  EXPECT_EQ(fake.processes.started.size(), 2u);
}

TEST_F(VolumeOperationsTest, FormatSwitchesRedirectionOffAroundTheCommandUnderWow64) {
  // A 32-bit process on 64-bit Windows is redirected from system32 to SysWOW64. The depth has to
  // return to 0, or the thread would go on without redirection after the format.
  fake.env.wow64 = true;
  EXPECT_TRUE(ops.FormatDrive("E:", 2, "L"));
  EXPECT_EQ(startedWithRedirectionOff, std::vector<bool>{true});
  EXPECT_EQ(fake.env.redirectionDepth, 0);
}

TEST_F(VolumeOperationsTest, FormatLabelLosesBlanksAndCommandLineCharacters) {
  EXPECT_EQ(FormatLabel("MY USB  STICK"), "MYUSBSTICK");
  // Each of & | > < ^ % and the quote has a meaning to cmd.exe, which receives the label as part
  // of its command line; the letters between them are kept.
  EXPECT_EQ(FormatLabel("a&b|c>d<e^f%PATH%\"g\"\th"), "abcdefPATHgh");
  EXPECT_EQ(FormatLabel("启动 盘"), "启动盘");
  fake.env.variables["COMSPEC"] = "cmd.exe";
  // Left as it is, the text after & would run as a command of its own. With blanks, & and * taken
  // out, only xdel remains.
  EXPECT_TRUE(ops.FormatDrive("E:", 0, "x & del *"));
  EXPECT_EQ(Commands(), Strings{"cmd.exe /C FORMAT E: /FS:FAT32 /V:xdel /Q /X /Y"});
}

// The ANSI code page of a Chinese system (GBK) for the characters of these
// tests: ASCII as it is, these Chinese characters as two bytes each, anything
// else not writable ("?").
class GbkEnvironment : public fakes::FakeEnvironment {
 public:
  std::string Utf8ToAnsi(const std::string& text) override {
    std::string out;
    for (size_t i = 0; i < text.size();) {
      const auto lead = static_cast<unsigned char>(text[i]);
      // The lead byte of a UTF-8 character tells its length, so the loop steps over whole
      // characters; the Chinese ones here take three bytes.
      const size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      const std::string c = text.substr(i, n);
      const auto known = std::find_if(std::begin(kTable), std::end(kTable), [&](auto& e) { return c == e[0]; });
      // A character outside the table becomes a single ?, as short as an ASCII one; the loss shows
      // when the result is converted back and differs from the text.
      out += n == 1 ? c : known != std::end(kTable) ? std::string(known->at(1)) : "?";
      i += n;
    }
    return out;
  }
  std::string AnsiToUtf8(const std::string& bytes) override {
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (static_cast<unsigned char>(bytes[i]) < 0x80) {
        out += bytes[i];
        continue;
      }
      // The i++ here and the ++i of the loop together step over both bytes of the pair.
      const std::string pair = bytes.substr(i++, 2);
      const auto known = std::find_if(std::begin(kTable), std::end(kTable), [&](auto& e) { return pair == e[1]; });
      out += known != std::end(kTable) ? std::string(known->at(0)) : "?";
    }
    return out;
  }

 private:
  static constexpr std::array<const char*, 2> kTable[] = {
      {"青", "\xC7\xE0"}, {"柚", "\xD3\xC6"}, {"子", "\xD7\xD3"},
      {"盘", "\xC5\xCC"}, {"启", "\xC6\xF4"}, {"动", "\xB6\xAF"}};
};

TEST_F(VolumeOperationsTest, LabelsAreCutToWhatTheFileSystemHolds) {
  GbkEnvironment gbk;
  // gbk lives on this test's stack, so fake.env must be put back before the end. An ASSERT in
  // between would return early and skip that; the checks here are EXPECT.
  platform::Os().environment = &gbk;
  struct Case {
    const char* label;
    // FAT32 (0) holds 11 bytes in the ANSI code page: 9 bytes plus one Chinese character make 11,
    // and another would make 13. An unwritable character ends the label, so what follows é is lost
    // too, though it would fit. exFAT (1) holds 11 characters and NTFS (2) 32, whatever the code
    // page.
    int fileSystem;
    const char* fitted;
  } cases[] = {
      {"青柚子U盘", 0, "青柚子U盘"},            // 9 bytes
      {"青柚子U盘启动", 0, "青柚子U盘启"},      // 13 bytes: whole characters up to 11
      {"青柚子U盘XY启", 0, "青柚子U盘XY"},      // the next character would end at byte 13
      {"ABCDEFGHIJKLMN", 0, "ABCDEFGHIJK"},
      {"MY USB DATA 2024", 0, "MYUSBDATA20"},  // blanks go first
      {"Dataé盘", 0, "Data"},                  // the code page has no é
      {"青柚子U盘启动", 2, "青柚子U盘启动"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 2, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"},
      {"青柚子U盘启动盘青柚子U盘", 1, "青柚子U盘启动盘青柚子"},  // 11 characters
      {"Dataé", 1, "Dataé"},
      {"", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FitLabel(c.label, c.fileSystem), c.fitted) << c.label;

  gbk.variables["COMSPEC"] = "cmd.exe";
  EXPECT_TRUE(ops.FormatDrive("E:", 0, "青柚子U盘启动"));
  EXPECT_TRUE(ops.FormatDrive("E:", 2, "青柚子U盘启动"));
  EXPECT_EQ(Commands(), (Strings{"cmd.exe /C FORMAT E: /FS:FAT32 /V:青柚子U盘启 /Q /X /Y",
                                 "cmd.exe /C FORMAT E: /FS:NTFS /V:青柚子U盘启动 /Q /X /Y"}));
  platform::Os().environment = &fake.env;
}

TEST_F(VolumeOperationsTest, FormatRefusesAnythingButALetterAndColon) {
  // The drive becomes part of a command line, so the argument must be exactly a letter and a
  // colon; even a trailing backslash is refused.
  EXPECT_FALSE(ops.FormatDrive("E:\\", 0, "L"));
  EXPECT_FALSE(ops.FormatDrive("E: & X", 0, "L"));
  EXPECT_FALSE(ops.FormatDrive("", 0, "L"));
  EXPECT_TRUE(fake.processes.started.empty());
}

// ---------------------------------------------------------------- the callback

TEST_F(VolumeOperationsTest, CallbackMessagesByType) {
  auto& c = ops.Checker;
  // Types 6, 7 and 8 have texts of their own, 3 is reported by its number, and 25 passes silently:
  // five events, four messages.
  for (int t : {6, 7, 8, 3, 25}) EXPECT_TRUE(c.HandleEvent(Type(t)));
  EXPECT_TRUE(c.HandleEvent(Done(true)));
  EXPECT_TRUE(c.FinishedOk);
  // The answer says whether to go on, not whether the check went well; the outcome is in
  // FinishedOk, which the latest done event sets.
  EXPECT_TRUE(c.HandleEvent(Done(false)));
  EXPECT_FALSE(c.FinishedOk);
  EXPECT_EQ(messages, (Strings{"Check Disk: Insufficient Rights", "Check Disk: FS Not Supported",
                               "Check Disk: Volume In-Use", "Check Disk Callback: 3",
                               "Check Disk: Finished OK", "Check Disk: Unable to Finish"}));
}

TEST_F(VolumeOperationsTest, CallbackOutputSetsTheFlagsAndKeepsTheFirstSuchLine) {
  auto& c = ops.Checker;
  EXPECT_TRUE(c.HandleEvent(Line("The type of the file system is FAT32.\r\n")));
  EXPECT_FALSE(c.ProblemsFound);
  EXPECT_TRUE(c.HandleEvent(Line("  Windows found problems with the file system.\r\n")));
  EXPECT_TRUE(c.HandleEvent(Line("Correcting errors in the Master File Table.\r\n")));
  EXPECT_TRUE(c.ProblemsFound);
  EXPECT_FALSE(c.FreeSpaceMarked);
  // Trimmed of its blanks and line end, and not replaced by the later line about the Master File
  // Table.
  EXPECT_EQ(c.FirstMessage, "Windows found problems with the file system.");
  EXPECT_TRUE(c.HandleEvent(Line("Correcting errors in the free space marked as allocated\r\n")));
  EXPECT_TRUE(c.FreeSpaceMarked);
  EXPECT_TRUE(messages.empty());
}

TEST_F(VolumeOperationsTest, CallbackOutputOtherProblemWordings) {
  auto& c = ops.Checker;
  EXPECT_TRUE(c.HandleEvent(Line("Run CHKDSK with the /F (fix) option to correct these.")));
  EXPECT_TRUE(c.ProblemsFound);
  EXPECT_EQ(c.FirstMessage, "Run CHKDSK with the /F (fix) option to correct these.");
  // Flags and first line belong to the object and are kept between events, so each wording needs a
  // fresh checker.
  TMagFmtChkDsk fresh(tools);
  EXPECT_TRUE(fresh.HandleEvent(Line("Errors found.  CHKDSK cannot continue")));
  EXPECT_TRUE(fresh.ProblemsFound);
  TMagFmtChkDsk space(tools);
  EXPECT_TRUE(space.HandleEvent(Line(" Fixing free space marked as allocated in the bitmap. ")));
  // Marked free space alone is not counted as a problem, though its line is still kept as the
  // first message.
  EXPECT_FALSE(space.ProblemsFound);
  EXPECT_TRUE(space.FreeSpaceMarked);
  EXPECT_EQ(space.FirstMessage, "Fixing free space marked as allocated in the bitmap.");
}

TEST_F(VolumeOperationsTest, CallbackAnswersStopWhenAnEventCancels) {
  auto& c = ops.Checker;
  std::vector<uint32_t> percents;
  c.OnProgress = [&](uint32_t p, bool& cancel) {
    percents.push_back(p);
    cancel = p >= 50;
  };
  EXPECT_TRUE(c.HandleEvent(Progress(10)));
  EXPECT_FALSE(c.HandleEvent(Progress(50)));
  EXPECT_EQ(percents, (std::vector<uint32_t>{10, 50}));
  c.OnMessage = [](const std::string&, bool& cancel) { cancel = true; };
  EXPECT_FALSE(c.HandleEvent(Type(8)));
  // Type 25 raises no message, so the cancelling handler is not asked; the cancel of the event
  // before does not stick either.
  EXPECT_TRUE(c.HandleEvent(Type(25)));
}

// ---------------------------------------------------------------- CheckDrive

TEST_F(VolumeOperationsTest, CheckSucceedsThroughTheLibraryWithCorrectErrors) {
  disks.AddLetter("E:", Vol(1, 1 << 20, "STICK", "FAT32"));
  tools.scripts = {{Progress(100), Done(true)}};
  EXPECT_TRUE(ops.CheckDrive("E:"));
  ASSERT_EQ(tools.calls.size(), 1u);
  EXPECT_EQ(tools.calls[0].root, "E:\\");
  EXPECT_EQ(tools.calls[0].fileSystem, "FAT32");
  const auto& o = tools.calls[0].options;
  EXPECT_TRUE(o.correctErrors && o.verbose && o.checkOnlyIfDirty && o.scanDrive);
  // A correcting check first asks whether the volume can be opened for exclusive use, by device
  // path rather than root.
  EXPECT_EQ(tools.exclusiveOpens, Strings{"\\\\.\\E:"});
  EXPECT_EQ(messages, (Strings{" Volume Label: STICK, File System: FAT32", "Check Disk: Finished OK"}));
  EXPECT_TRUE(fake.processes.started.empty());
  EXPECT_EQ(tools.answers, (std::vector<bool>{true, true}));
}

TEST_F(VolumeOperationsTest, FoundProblemsCountAsSuccessEvenWhenTheLibraryFails) {
  disks.AddLetter("E:", Vol(1, 1 << 20, "STICK", "NTFS"));
  // Problems reported in the output outweigh the failed end: the check is taken as done, with no
  // second try and no CHKDSK.
  tools.scripts = {{Line("Windows found problems with the file system."), Done(false)}};
  EXPECT_TRUE(ops.CheckDrive("E:"));
  EXPECT_EQ(tools.calls.size(), 1u);
  EXPECT_TRUE(fake.processes.started.empty());
}

TEST_F(VolumeOperationsTest, AFailedCorrectingCheckIsTriedOnceMoreWithoutCorrecting) {
  disks.AddLetter("E:", Vol(1, 1 << 20, "STICK", "NTFS"));
  tools.scripts = {{Done(false)}, {Done(true)}};
  EXPECT_TRUE(ops.CheckDrive("E:"));
  ASSERT_EQ(tools.calls.size(), 2u);
  EXPECT_TRUE(tools.calls[0].options.correctErrors);
  EXPECT_FALSE(tools.calls[1].options.correctErrors);
  // The second try does not correct, so it goes ahead without asking for exclusive access.
  EXPECT_EQ(tools.exclusiveOpens.size(), 1u);
}

TEST_F(VolumeOperationsTest, ALockedVolumeFailsTheLibraryAndRunsChkdsk) {
  disks.AddLetter("E:", Vol(1, 1 << 20, "STICK", "NTFS"));
  tools.exclusiveRefused = true;
  tools.scripts = {{Done(false)}};
  fake.env.variables["COMSPEC"] = "cmd.exe";
  fake.files.AddDir("C:\\Windows\\system32");
  fake.env.wow64 = true;
  EXPECT_TRUE(ops.CheckDrive("E:"));
  // The first attempt stops at the exclusive open; the second runs and fails.
  ASSERT_EQ(tools.calls.size(), 1u);
  EXPECT_FALSE(tools.calls[0].options.correctErrors);
  ASSERT_EQ(fake.processes.started.size(), 1u);
  // /F repairs and /X forces a dismount first if needed, so CHKDSK can work on a volume that
  // refused the exclusive open.
  EXPECT_EQ(fake.processes.started[0].commandLine, "cmd.exe /C CHKDSK E: /F /X");
  EXPECT_EQ(fake.processes.started[0].workDir, "C:\\Windows\\system32");
  EXPECT_TRUE(fake.processes.started[0].captureOutput);
  EXPECT_EQ(startedWithRedirectionOff, std::vector<bool>{true});
  EXPECT_EQ(fake.env.redirectionDepth, 0);
}

TEST_F(VolumeOperationsTest, ComponentErrorsAreTheSystemsTexts) {
  disks.AddLetter("E:", Vol(1, 1 << 20, "STICK", "NTFS"));
  tools.exclusiveRefused = true;
  EXPECT_FALSE(ops.Checker.CheckDisk("E:\\", true));
  EXPECT_EQ(ops.Checker.LastError, "Drive In Use: E:\\");
  EXPECT_FALSE(ops.Checker.CheckDisk("G:\\", false));
  EXPECT_EQ(ops.Checker.LastError, "Drive Not Found: G:\\");
  // The form is checked on its own: E lacks the colon and backslash, and the next one has a second
  // letter in the colon's place. None of these cases reaches the library.
  EXPECT_FALSE(ops.Checker.CheckDisk("E", false));
  EXPECT_EQ(ops.Checker.LastError, "Invalid Drive Specification: E");
  EXPECT_FALSE(ops.Checker.CheckDisk("EE\\", false));
  EXPECT_EQ(ops.Checker.LastError, "Invalid Drive Specification: EE\\");
  EXPECT_TRUE(tools.calls.empty());
}

TEST_F(VolumeOperationsTest, NoLibraryOrADriveNotReadyGoesStraightToChkdsk) {
  fake.env.variables["COMSPEC"] = "cmd.exe";
  // Two reasons for the same path: E: is not ready although the library is there, and F: is ready
  // but the library is not.
  disks.AddLetter("E:", Vol(1, 1 << 20, "STICK", "NTFS", false));
  EXPECT_TRUE(ops.CheckDrive("E:"));
  tools.available = false;
  disks.AddLetter("F:", Vol(1, 2 << 20, "STICK", "NTFS"));
  EXPECT_TRUE(ops.CheckDrive("F:"));
  EXPECT_TRUE(tools.calls.empty());
  EXPECT_EQ(Commands(), (Strings{"cmd.exe /C CHKDSK E: /F /X", "cmd.exe /C CHKDSK F: /F /X"}));
}

TEST_F(VolumeOperationsTest, ChkdskCountsWhenItRanWhateverItSaidAndFailsWhenItCannotStart) {
  fake.env.variables["COMSPEC"] = "cmd.exe";
  tools.available = false;
  next = [](const platform::ProcessStart&) {
    fakes::FakeRun r;
    // Unlike FORMAT, where exit code 4 is a failure, CHKDSK is judged only by whether it ran; this
    // code and output change nothing.
    r.exitCode = 3;
    r.output = "Errors found.";
    return r;
  };
  EXPECT_TRUE(ops.CheckDrive("E:"));
  next = [](const platform::ProcessStart&) {
    fakes::FakeRun r;
    r.startFails = true;
    return r;
  };
  EXPECT_FALSE(ops.CheckDrive("E:"));
  EXPECT_FALSE(ops.CheckDrive("E: & X"));
  EXPECT_EQ(fake.processes.started.size(), 2u);
}

// ---------------------------------------------------------------- CheckDiskVolumes

TEST_F(VolumeOperationsTest, ChecksOnlyTheLetteredVolumesOfTheDiskAndNeverFloppies) {
  fake.env.variables["COMSPEC"] = "cmd.exe";
  tools.available = false;
  // A: and B: lie on the checked disk and are still left out because of their letters; C: is left
  // out because it is on disk 0.
  disks.AddLetter("A:", Vol(2, 1 << 20, "", "FAT"));
  disks.AddLetter("B:", Vol(2, 2 << 20, "", "FAT"));
  disks.AddLetter("C:", Vol(0, 1 << 20, "SYS", "NTFS"));
  disks.AddLetter("F:", Vol(2, 3 << 20, "DATA", "NTFS"));
  disks.AddLetter("G:", Vol(2, 4 << 20, "EFI", "FAT32"));
  EXPECT_TRUE(ops.CheckDiskVolumes(2));
  EXPECT_EQ(Commands(), (Strings{"cmd.exe /C CHKDSK F: /F /X", "cmd.exe /C CHKDSK G: /F /X"}));
}

TEST_F(VolumeOperationsTest, FalseWhenTheDiskHasNoLetterOrEveryCheckFailed) {
  tools.available = false;
  disks.AddLetter("C:", Vol(0, 1 << 20, "SYS", "NTFS"));
  // With no letter on disk 2 there is nothing to check, and that is reported as false, not as
  // success.
  EXPECT_FALSE(ops.CheckDiskVolumes(2));
  EXPECT_TRUE(fake.processes.started.empty());
  disks.AddLetter("F:", Vol(2, 3 << 20, "DATA", "NTFS"));
  next = [](const platform::ProcessStart&) {
    fakes::FakeRun r;
    r.startFails = true;
    return r;
  };
  EXPECT_FALSE(ops.CheckDiskVolumes(2));
  EXPECT_EQ(fake.processes.started.size(), 1u);
}

TEST_F(VolumeOperationsTest, OneSucceedingCheckIsEnough) {
  fake.env.variables["COMSPEC"] = "cmd.exe";
  disks.AddLetter("F:", Vol(2, 3 << 20, "DATA", "NTFS"));
  disks.AddLetter("G:", Vol(2, 4 << 20, "EFI", "FAT32"));
  tools.scripts = {{Done(true)}};
  next = [](const platform::ProcessStart&) {
    fakes::FakeRun r;
    r.startFails = true;
    return r;
  };
  // F: passes through the library; G: fails there twice and CHKDSK cannot start.
  EXPECT_TRUE(ops.CheckDiskVolumes(2));
  // One call for F: plus two for G:, with and then without correcting.
  EXPECT_EQ(tools.calls.size(), 3u);
  EXPECT_EQ(Commands(), Strings{"cmd.exe /C CHKDSK G: /F /X"});
}

}  // namespace
}  // namespace vbx::disk
