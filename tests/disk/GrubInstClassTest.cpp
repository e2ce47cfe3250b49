/*
 * Checks how TGrubInstClass installs and restores a boot record through the grubinst tool, detects
 * an installed one from the disk's first bytes, and edits the menu at the end of a loader file.
 * Tool runs go to a fake process that records the command line and answers with the test's output,
 * where no output means success. Detection reads a fake disk and menu edits work on fake files, so
 * neither needs a run of the tool. RemoveEntryLines is also tested directly on a list of lines.
 */
#include "disk/GrubInstClass.h"

#include <gtest/gtest.h>

#include "fakes/FakeDisks.h"

#include "payload/PayloadTestSupport.h"

namespace vbx::disk {
namespace {

constexpr const char* kTool = "C:\\VBX\\Data\\Bin\\grubinst.exe";
constexpr const char* kLoader = "C:\\W\\grvbx";

class GrubInstTest : public vbx::testing::PayloadTest {
 protected:
  GrubInstTest() {
    fake.files.AddFile(kTool, "grubinst tool bytes");
    fake.processes.behaviour = [this](const platform::ProcessStart& start) {
      lines.push_back(start.commandLine);
      // These two checks sit in the behaviour and so apply to each run it answers: the output must
      // be captured, because it alone tells failure from success.
      EXPECT_TRUE(start.captureOutput);
      EXPECT_EQ(start.showState, platform::kSwHide);
      fakes::FakeRun run;
      run.output = output;
      return run;
    };
  }

  TGrubInstClass& Driver() {
    if (!driver_) {
      Config().ToolDir = "C:\\VBX\\Data\\Bin\\";
      // Listing has to come before a test changes the tool's bytes, since the later mismatch is
      // what makes verification fail.
      List(kTool);
      driver_ = std::make_unique<TGrubInstClass>(Config());
    }
    return *driver_;
  }

  std::vector<std::string> lines;
  std::string output;

 private:
  std::unique_ptr<TGrubInstClass> driver_;
};

TEST_F(GrubInstTest, InstallCommandLines) {
  auto& d = Driver();
  const std::string q = "\"" + std::string(kTool) + "\"";
  // Only this backup exists. The cases use it and missing.bak to show that the options depend on
  // the file being there, not just on a path being given.
  fake.files.AddFile("C:\\W\\mbr.bak", "old mbr");
  struct Case {
    int disk;
    std::string boot, save, hotkey;
    uint8_t timeout;
    std::string line;
  };
  // The boot path is cut to its last part, so "C:\Some Dir\grvbx" gives grvbx. An empty hot key
  // leaves out both --hot-key and --key-name. --save appears only for the existing backup, and the
  // disk number is passed on unchanged, as 2 in (hd2).
  const std::vector<Case> cases = {
      {0, "C:\\grvbx", "", "F9", 5,
       q + " --mbr-disable-floppy --boot-prevmbr-first --time-out=5 --hot-key=F9"
           " --key-name=\"<F9>\" --boot-file=grvbx (hd0) --skip-mbr-test"},
      {1, "C:\\Some Dir\\grvbx", "", "", 5,
       q + " --mbr-disable-floppy --boot-prevmbr-first --time-out=5 --boot-file=grvbx (hd1) --skip-mbr-test"},
      {0, "grvbx", "C:\\W\\mbr.bak", "F11", 255,
       q + " --mbr-disable-floppy --boot-prevmbr-first --time-out=255 --hot-key=F11"
           " --key-name=\"<F11>\" --boot-file=grvbx --save=\"C:\\W\\mbr.bak\" (hd0) --skip-mbr-test"},
      {2, "C:\\grvbx", "C:\\W\\missing.bak", "", 0,
       q + " --mbr-disable-floppy --boot-prevmbr-first --time-out=0 --boot-file=grvbx (hd2) --skip-mbr-test"},
  };
  for (const auto& c : cases) {
    lines.clear();
    EXPECT_TRUE(d.InstallMBR(c.disk, c.boot, c.save, c.hotkey, c.timeout)) << c.line;
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], c.line);
  }

  // A backup that exists is restored by name; a missing or empty path falls back to
  // --restore-prevmbr.
  lines.clear();
  EXPECT_TRUE(d.RestoreMBR(0, "C:\\W\\mbr.bak"));
  EXPECT_TRUE(d.RestoreMBR(1, "C:\\W\\missing.bak"));
  EXPECT_TRUE(d.RestoreMBR(3, ""));
  EXPECT_EQ(lines, (std::vector<std::string>{q + " --restore=\"C:\\W\\mbr.bak\" (hd0)",
                                             q + " --restore-prevmbr (hd1)",
                                             q + " --restore-prevmbr (hd3)"}));
}

TEST_F(GrubInstTest, AnyOutputFails) {
  auto& d = Driver();
  // Even a bare line end counts as failure, and LastError keeps the text exactly as it came,
  // without trimming.
  for (const std::string text : {"grubinst: invalid device", "\r\n", "."}) {
    output = text;
    EXPECT_FALSE(d.InstallMBR(0, "grvbx", "", "", 3)) << text;
    EXPECT_EQ(d.LastError, text);
    // Cleared so that the next check proves RestoreMBR set the error itself and did not just keep
    // the one from InstallMBR.
    d.LastError.clear();
    EXPECT_FALSE(d.RestoreMBR(0, "")) << text;
    EXPECT_EQ(d.LastError, text);
  }
  // A process that cannot start prints nothing, which would look like success if only the output
  // were judged.
  fake.processes.behaviour = [](const platform::ProcessStart&) {
    fakes::FakeRun run;
    run.startFails = true;
    return run;
  };
  EXPECT_FALSE(d.RestoreMBR(0, ""));
}

TEST_F(GrubInstTest, UnverifiedToolRunsNothing) {
  auto& d = Driver();
  fake.files.AddFile(kTool, "changed");
  EXPECT_FALSE(d.VerifyTool());
  EXPECT_FALSE(d.InstallMBR(0, "grvbx", "", "", 3));
  EXPECT_EQ(d.LastError, "File verify error");
  d.LastError.clear();
  EXPECT_FALSE(d.RestoreMBR(0, ""));
  EXPECT_EQ(d.LastError, "File verify error");
  EXPECT_TRUE(lines.empty());
}

TEST_F(GrubInstTest, DetectsTheInstalledMbr) {
  auto& d = Driver();
  // Puts the text at offset 600, behind the first 512-byte sector, in a zero-filled area of 2560
  // bytes unless a case asks for another size.
  auto area = [](const std::string& text, size_t size = 2560) {
    std::string bytes(size, '\0');
    bytes.replace(600, text.size(), text);
    return bytes;
  };
  struct Case {
    int disk;
    std::string bytes;
    bool installed;
  };
  // Both texts must be present, in any case, and a zero byte between them does no harm. The last
  // case holds both texts as well but has only 2048 bytes, and so counts as not installed.
  const std::vector<Case> cases = {
      {0, area(std::string("Missing MBR-helper.") + '\0' + "No GRVBX"), true},
      {1, area("missing mbr-helper. no grvbx"), true},
      {2, area("Missing MBR-helper. No grldr"), false},
      {3, area("No grvbx"), false},
      {4, area("Missing MBR-helper. No grvbx", 2048), false},
  };
  // The disk is read through the disk seam (a simulated disk answers there).
  fakes::FakeDisks disks;
  // The fake disks live only in this test, so the former pointer is kept and put back before they
  // go out of scope.
  platform::IDisks* const before = platform::Os().disks;
  platform::Os().disks = &disks;
  for (const auto& c : cases) {
    disks.At("\\\\.\\PhysicalDrive" + std::to_string(c.disk)).content = c.bytes;
    EXPECT_EQ(d.IsGrubMBRInstalled(c.disk), c.installed) << c.disk;
  }
  EXPECT_FALSE(d.IsGrubMBRInstalled(9)) << "no such disk";
  EXPECT_FALSE(d.IsGrubMBRInstalled(-1)) << "no boot partition";
  platform::Os().disks = before;
  EXPECT_TRUE(lines.empty());
}

// The loader: binary bytes, then the menu.
std::string Loader(const std::string& menu) {
  std::string bytes = "GRLDR\x01\x02";
  bytes += std::string(100, '\xEB');
  bytes += "\xA9timeout 0";  // an earlier occurrence is part of the loader code
  // Zero bytes separate the loader code from the menu, so the menu does not start right behind the
  // earlier "timeout 0".
  bytes += std::string(20, '\0');
  return bytes + menu;
}

// The second title is indented and in upper case, so that finding it needs trimming and a
// comparison that ignores case.
const std::string kMenu =
    "timeout 0\ndefault 0\ntitle A\nchainloader /a\nboot\n  TITLE B\nkernel /b\n";

TEST_F(GrubInstTest, RemoveMenuEntry) {
  auto& d = Driver();
  struct Case {
    int entry;
    std::string menu;
  };
  // Entries count from one and run from their title line to the next title or the end. Removing
  // entry 1 drops "title A" up to "boot". Numbers 3 and 0 name no entry, yet the call succeeds and
  // the menu stays the same.
  const std::vector<Case> cases = {
      {1, "timeout 0\ndefault 0\n  TITLE B\nkernel /b\n"},
      {2, "timeout 0\ndefault 0\ntitle A\nchainloader /a\nboot\n"},
      {3, kMenu},
      {0, kMenu},
  };
  for (const auto& c : cases) {
    fake.files.AddFile(kLoader, Loader(kMenu));
    EXPECT_TRUE(d.RemoveMenuEntry(kLoader, c.entry)) << c.entry;
    // The whole file is compared, so the loader bytes in front of the menu must survive the
    // rewrite unchanged.
    EXPECT_EQ(fake.files.Content(kLoader), Loader(c.menu)) << c.entry;
  }
  // A menu whose last line has no line end gets one when written back.
  fake.files.AddFile(kLoader, Loader("timeout 0\ntitle A\nboot"));
  EXPECT_TRUE(d.RemoveMenuEntry(kLoader, 2));
  EXPECT_EQ(fake.files.Content(kLoader), Loader("timeout 0\ntitle A\nboot\n"));
}

TEST_F(GrubInstTest, SetMenuPassword) {
  auto& d = Driver();
  fake.files.AddFile(kLoader, Loader("timeout 0\ndefault 0\ntitle PE\nkernel /pe\nboot\n"));
  // The password goes in twice: after the timeout line for the menu as a whole, and with a tab
  // below the title of the chosen entry.
  EXPECT_TRUE(d.SetMenuPassword(kLoader, "s3cret", 1));
  EXPECT_EQ(fake.files.Content(kLoader),
            Loader("timeout 0\npassword=s3cret\ndefault 0\ntitle PE\n\tpassword=s3cret\nkernel /pe\nboot\n"));

  fake.files.AddFile(kLoader, Loader(kMenu));
  EXPECT_TRUE(d.SetMenuPassword(kLoader, "x", 2));
  EXPECT_EQ(fake.files.Content(kLoader),
            Loader("timeout 0\npassword=x\ndefault 0\ntitle A\nchainloader /a\nboot\n  TITLE B\n"
                   "\tpassword=x\nkernel /b\n"));

  fake.files.AddFile(kLoader, Loader(kMenu));
  // An empty password is refused before anything is written.
  EXPECT_FALSE(d.SetMenuPassword(kLoader, "", 1));
  EXPECT_EQ(fake.files.Content(kLoader), Loader(kMenu));
}

TEST_F(GrubInstTest, MenuOperationsLeaveOtherFilesAlone) {
  auto& d = Driver();
  // This file has both a timeout and a title line, but "timeout 1" behind bytes other than zero is
  // not accepted as a menu. Both operations must fail and leave it byte for byte as it was.
  const std::string noMenu = "GRLDR" + std::string(64, '\x90') + "timeout 1\ntitle A\n";
  fake.files.AddFile(kLoader, noMenu);
  EXPECT_FALSE(d.RemoveMenuEntry(kLoader, 1));
  EXPECT_FALSE(d.SetMenuPassword(kLoader, "p", 1));
  EXPECT_EQ(fake.files.Content(kLoader), noMenu);
  EXPECT_FALSE(d.RemoveMenuEntry("C:\\W\\absent", 1));
  EXPECT_FALSE(d.SetMenuPassword("C:\\W\\absent", "p", 1));
  fake.files.AddFile(kLoader, "timeout");
  EXPECT_FALSE(d.RemoveMenuEntry(kLoader, 1));
  EXPECT_EQ(fake.files.Content(kLoader), "timeout");
}

TEST(GrubMenuLines, TitleLinesAreFoundTrimmedAndInAnyCase) {
  // Entry 1 starts at the tabbed "Title One" and runs through "b", because the bare "title" does
  // not end it; four lines go and three stay.
  std::vector<std::string> lines = {"timeout 0", "\tTitle One\r", "a", "title", "b", "title Two", "c"};
  RemoveEntryLines(lines, 1);
  EXPECT_EQ(lines, (std::vector<std::string>{"timeout 0", "title Two", "c"}))
      << "\"title\" without a blank is not a title line";
}

}  // namespace
}  // namespace vbx::disk
