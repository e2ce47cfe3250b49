// The imaging tool drivers: the wimlib command lines (verb, compression, solid
// and snapshot options), the refusal of texts that would change the command,
// the progress read from what the real wimlib-imagex printed, the clean-up of
// a cancelled capture, the index check before a delete, the shadow-copy
// service check; DISM's location and availability answers; Ghost recognition.
#include "images/WimlibClass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/Runner.h"
#include "fakes/FakeServices.h"
#include "images/DismClass.h"
#include "images/GhostClass.h"
#include "payload/PayloadTestSupport.h"

namespace vbx::testing {
namespace {

constexpr const char* kTool = "C:\\VBX\\Data\\Bin\\amd64\\wimlib-imagex.exe";
constexpr const char* kLibrary = "C:\\VBX\\Data\\Bin\\amd64\\libwim-15.dll";
constexpr const char* kImage = "D:\\Backup\\Win10.wim";

// Reads from the real disk and not from the fake file system. A missing file gives an empty
// string, so the tests assert on the content before they use it.
std::string ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What the real wimlib-imagex 1.13.5 printed (recorded on Linux, see the files).
std::string RecordedOutput(const std::string& name) {
  return ReadHostFile(std::string(VBX_WIMLIB_OUTPUT) + "/" + name);
}

// The text as the tool wrote it (each line and each progress update, which
// begins with a carriage return, is one write), in pieces of `writes` writes
// each, as a pipe read hands them over.
std::vector<std::string> Pieces(const std::string& text, size_t writes) {
  // First cuts the text into single writes, then joins them in groups. For "A\\n\\rB 1%\\rB 2%\\n"
  // the writes are "A\\n", "\\rB 1%" and "\\rB 2%\\n"; with two writes per piece, the first two
  // are joined and the third stands alone.
  std::vector<std::string> all;
  std::string current;
  for (size_t i = 0; i < text.size(); ++i) {
    current += text[i];
    const bool lineEnd = text[i] == '\n';
    const bool updateNext = i + 1 < text.size() && text[i + 1] == '\r';
    if (lineEnd || updateNext) {
      all.push_back(current);
      current.clear();
    }
  }
  // Text after the last line end is a write of its own, so nothing of the recording is lost.
  if (!current.empty()) all.push_back(current);
  std::vector<std::string> pieces;
  // The step is the group size, so writes must be at least 1 or the loop would not advance. The
  // last group may be smaller.
  for (size_t i = 0; i < all.size(); i += writes) {
    std::string piece;
    for (size_t k = i; k < std::min(all.size(), i + writes); ++k) piece += all[k];
    pieces.push_back(piece);
  }
  return pieces;
}

// A small WIM file: the header saying it holds `count` images and an XML
// description (UTF-16LE) with one IMAGE element each, right after the header.
std::string WimBytes(uint32_t count) {
  std::string xml = "<WIM>";
  for (uint32_t i = 1; i <= count; ++i)
    xml += "<IMAGE INDEX=\"" + std::to_string(i) + "\"><NAME>image " + std::to_string(i) + "</NAME></IMAGE>";
  xml += "</WIM>";
  // The byte order mark of UTF-16LE, which is counted in the XML size below.
  std::string utf16 = "\xFF\xFE";
  // Adding a null byte after each character is a correct conversion for ASCII only, which is what
  // this XML holds.
  for (char c : xml) {
    utf16 += c;
    utf16 += '\0';
  }
  // The header is 248 bytes long, and the same number is written below as the position of the XML.
  std::string bytes(248, '\0');
  bytes.replace(0, 8, std::string("MSWIM\0\0\0", 8));
  auto put = [&](size_t at, uint64_t value, int size) {
    for (int i = 0; i < size; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  put(44, count, 4);
  // For one image the XML has 56 characters, so the size is 2 + 112 = 114 bytes. Seven bytes are
  // written, and the byte at offset 79 stays zero.
  put(72, utf16.size(), 7);
  put(80, 248, 8);
  return bytes + utf16;
}

// Provides a machine on which a capture succeeds: both drives are ready, the shadow-copy service
// can be started and the tool files pass their check. A test then spoils the one condition it is
// about. No tool really runs; started processes are recorded and answered from the replies queue.
class WimlibTest : public PayloadTest {
 protected:
  WimlibTest() {
    // Each started process takes the next reply. When the queue is empty it gets a default run,
    // which the drivers accept as a success, so tests that look at command lines alone need no
    // replies.
    fake.processes.behaviour = [this](const platform::ProcessStart&) {
      fakes::FakeRun run;
      if (!replies.empty()) {
        run = replies.front();
        replies.pop_front();
      }
      return run;
    };
    fake.drives.Add('C', platform::DriveType::Fixed, 10ull << 30, 64ull << 30);
    fake.drives.Add('D', platform::DriveType::Fixed, 10ull << 30, 64ull << 30);
    fake.files.AddDir("C:\\");
    fake.files.AddDir("D:\\Backup");
    services.startTypes["VSS"] = platform::kServiceDemandStart;
    InstallTool();
  }
  // Also called again by a test to restore files it has overwritten. The content is put in place
  // before the file is listed; later content that differs from it makes the drivers report a
  // verify error.
  void InstallTool() {
    for (const char* file : {kTool, kLibrary}) {
      fake.files.AddFile(file, std::string("content of ") + file);
      List(file);
    }
  }
  // In the order the processes were started, over all drivers used since the list was last
  // cleared.
  std::vector<std::string> Commands() const {
    std::vector<std::string> out;
    for (const auto& s : fake.processes.started) out.push_back(s.commandLine);
    return out;
  }
  std::deque<fakes::FakeRun> replies;
  fakes::FakeServices services;
};

// The second constructor argument selects between the amd64 and the x86 folder; tool and library
// come from the same one.
TEST_F(WimlibTest, ToolAndLibraryLiveInTheSubFolderOfTheRunningWindows) {
  TWimlibClass x64(Config(), true);
  EXPECT_EQ(x64.ToolPath, kTool);
  EXPECT_EQ(x64.LibraryPath, kLibrary);
  TWimlibClass x86(Config(), false);
  EXPECT_EQ(x86.ToolPath, "C:\\VBX\\Data\\Bin\\x86\\wimlib-imagex.exe");
  EXPECT_EQ(x86.LibraryPath, "C:\\VBX\\Data\\Bin\\x86\\libwim-15.dll");
}

// The verb is append just when the image file exists and recreate is off; otherwise it is capture,
// also when recreate is set for a file that isn't there. Level 2 adds --solid to either verb, and
// --snapshot comes last when asked for.
TEST_F(WimlibTest, CaptureCommandLinesByVerbCompressionSolidAndSnapshot) {
  struct Case {
    const char* what;
    bool fileThere;
    bool recreate;
    bool snapshot;
    int compression;
    const char* expected;
  } cases[] = {
      {"new file, fast", false, false, true, 0,
       "\"C:\\VBX\\Data\\Bin\\amd64\\wimlib-imagex.exe\" capture C:\\ \"D:\\Backup\\Win10.wim\" "
       "\"2026-12-16 10:00 系统备份\" \"2026-12-16 10:00 系统备份\" --compress=XPRESS --snapshot"},
      {"new file, recreate set", false, true, false, 1,
       "\"C:\\VBX\\Data\\Bin\\amd64\\wimlib-imagex.exe\" capture C:\\ \"D:\\Backup\\Win10.wim\" "
       "\"2026-12-16 10:00 系统备份\" \"2026-12-16 10:00 系统备份\" --compress=LZX"},
      {"existing file", true, false, true, 1,
       "\"C:\\VBX\\Data\\Bin\\amd64\\wimlib-imagex.exe\" append C:\\ \"D:\\Backup\\Win10.wim\" "
       "\"2026-12-16 10:00 系统备份\" \"2026-12-16 10:00 系统备份\" --compress=LZX --snapshot"},
      {"existing file, LZMS is solid", true, false, false, 2,
       "\"C:\\VBX\\Data\\Bin\\amd64\\wimlib-imagex.exe\" append C:\\ \"D:\\Backup\\Win10.wim\" "
       "\"2026-12-16 10:00 系统备份\" \"2026-12-16 10:00 系统备份\" --compress=LZMS --solid"},
      {"existing file, recreate", true, true, true, 2,
       "\"C:\\VBX\\Data\\Bin\\amd64\\wimlib-imagex.exe\" capture C:\\ \"D:\\Backup\\Win10.wim\" "
       "\"2026-12-16 10:00 系统备份\" \"2026-12-16 10:00 系统备份\" --compress=LZMS --solid --snapshot"},
  };
  for (const auto& c : cases) {
    fake.processes.started.clear();
    // The rows share one file system, so the image of the previous row has to go before this row
    // decides whether one exists.
    fake.files.RemoveFile(kImage);
    if (c.fileThere) fake.files.AddFile(kImage, WimBytes(1));
    TWimlibClass wimlib(Config(), true);
    // Name and description are trimmed; the source gets its trailing backslash.
    EXPECT_TRUE(wimlib.CaptureImage("C:", kImage, c.snapshot, c.recreate, c.compression,
                                    " 2026-12-16 10:00 系统备份 ", "2026-12-16 10:00 系统备份  "))
        << c.what << ": " << wimlib.LastError;
    // Stops the test unless exactly one process was started, because its entry is read below.
    ASSERT_EQ(Commands().size(), 1u) << c.what;
    EXPECT_EQ(Commands()[0], c.expected) << c.what;
    EXPECT_EQ(wimlib.ImagePath, kImage);
    // A file that is recreated counts as new. This value decides the clean-up after a cancel: new
    // files are deleted, existing ones optimised.
    EXPECT_EQ(wimlib.ExistedBefore, c.fileThere && !c.recreate) << c.what;
    // Streamed: hidden, both outputs on one pipe.
    EXPECT_TRUE(fake.processes.started[0].captureOutput);
    EXPECT_EQ(fake.processes.started[0].showState, platform::kSwHide);
  }
}

TEST_F(WimlibTest, OtherOperationsCommandLines) {
  // Three images, so that index 3 passes the check in DeleteImage, and read-only, so that the
  // attribute has to be removed.
  fake.files.AddFile(kImage, WimBytes(3), 0, platform::kAttrArchive | platform::kAttrReadOnly);
  TWimlibClass wimlib(Config(), true);
  EXPECT_TRUE(wimlib.DeleteImage(kImage, 3));
  EXPECT_TRUE(wimlib.SetImageInfo(kImage, 2, " 新名称 ", " 新名称 "));
  EXPECT_TRUE(wimlib.OptimizeImage(kImage));
  EXPECT_EQ(Commands(), (std::vector<std::string>{
                            std::string("\"") + kTool + "\" delete \"D:\\Backup\\Win10.wim\" 3",
                            std::string("\"") + kTool + "\" info \"D:\\Backup\\Win10.wim\" 2 \"新名称\" \"新名称\"",
                            std::string("\"") + kTool + "\" optimize \"D:\\Backup\\Win10.wim\""}));
  // The read-only attribute was taken off the image before the tool ran.
  EXPECT_FALSE(*fake.files.Attributes(kImage) & platform::kAttrReadOnly);
}

// Names and descriptions are put between quotation marks on the command line, so a text is turned
// down instead of being escaped. A backslash inside the text is accepted, as in the second row; at
// its end it is not.
TEST_F(WimlibTest, TextsThatWouldChangeTheCommandLineAreRefused) {
  fake.files.AddFile(kImage, WimBytes(2));
  struct Case {
    const char* text;
    bool accepted;
  } cases[] = {
      {"2026-12-16 系统备份", true},
      {"C:\\ 备份 (1)", true},
      {"a\" --delete-everything \"b", false},   // a quotation mark ends the argument early
      {"name\r\ninjected", false},               // control characters
      {"tab\there", false},
      {"ends with a backslash\\", false},        // would escape the closing quotation mark
  };
  for (const auto& c : cases) {
    fake.processes.started.clear();
    TWimlibClass wimlib(Config(), true);
    EXPECT_EQ(wimlib.CaptureImage("C:\\", kImage, true, false, 0, c.text, c.text), c.accepted) << c.text;
    EXPECT_EQ(wimlib.SetImageInfo(kImage, 1, c.text, c.text), c.accepted) << c.text;
    if (!c.accepted) {
      EXPECT_EQ(wimlib.LastError, kUnsafeArgumentError) << c.text;
      // The list was cleared at the start of the row, so this covers both the capture and the
      // renaming.
      EXPECT_TRUE(fake.processes.started.empty()) << c.text;
    }
  }
  // The source folder stands unquoted: one word only.
  TWimlibClass wimlib(Config(), true);
  // The folder itself exists nowhere in the fake, but the error shows that the blank in its name
  // was the reason for the refusal.
  EXPECT_FALSE(wimlib.CaptureImage("C:\\Program Files", kImage, true, false, 0, "n", "n"));
  EXPECT_EQ(wimlib.LastError, kUnsafeArgumentError);
  EXPECT_FALSE(wimlib.OptimizeImage("D:\\a\" b.wim"));
  EXPECT_EQ(wimlib.LastError, kUnsafeArgumentError);
}

// An unknown level has an empty name, and the capture fails before a process is started.
TEST_F(WimlibTest, CompressionNamesAndUnknownLevel) {
  EXPECT_EQ(WimlibCompressionName(0), "XPRESS");
  EXPECT_EQ(WimlibCompressionName(1), "LZX");
  EXPECT_EQ(WimlibCompressionName(2), "LZMS");
  EXPECT_EQ(WimlibCompressionName(3), "");
  TWimlibClass wimlib(Config(), true);
  EXPECT_FALSE(wimlib.CaptureImage("C:\\", kImage, true, false, 3, "n", "n"));
  EXPECT_TRUE(fake.processes.started.empty());
}

// The library is checked like the tool itself: a changed copy of either file stops all four
// operations before a process starts.
TEST_F(WimlibTest, ToolFilesAreVerifiedBeforeAnyRun) {
  for (const char* broken : {kTool, kLibrary}) {
    // Restores the file changed in the previous round, so that exactly one of the two is wrong at
    // a time.
    InstallTool();
    fake.files.AddFile(broken, "tampered");
    fake.files.AddFile(kImage, WimBytes(2));
    TWimlibClass wimlib(Config(), true);
    EXPECT_FALSE(wimlib.CaptureImage("C:\\", kImage, true, false, 0, "n", "n")) << broken;
    EXPECT_EQ(wimlib.LastError, "File verify error");
    EXPECT_FALSE(wimlib.DeleteImage(kImage, 1));
    EXPECT_FALSE(wimlib.SetImageInfo(kImage, 1, "n", "n"));
    EXPECT_FALSE(wimlib.OptimizeImage(kImage));
    EXPECT_EQ(wimlib.LastError, "File verify error");
    EXPECT_TRUE(fake.processes.started.empty()) << broken;
  }
}

// The index is compared with the image count of the file before the tool is called. With two
// images, 1 and 2 run; 0, 3 and negative numbers return false and start nothing.
TEST_F(WimlibTest, DeleteImageRunsOnlyForAnIndexTheImageHolds) {
  fake.files.AddFile(kImage, WimBytes(2));
  struct Case {
    int index;
    bool runs;
  } cases[] = {{0, false}, {1, true}, {2, true}, {3, false}, {-1, false}, {255, false}};
  for (const auto& c : cases) {
    fake.processes.started.clear();
    TWimlibClass wimlib(Config(), true);
    EXPECT_EQ(wimlib.DeleteImage(kImage, c.index), c.runs) << c.index;
    EXPECT_EQ(fake.processes.started.size(), c.runs ? 1u : 0u) << c.index;
  }
  // A file that is no image file: nothing runs.
  fake.files.AddFile("D:\\Backup\\not.wim", std::string(300, 'x'));
  TWimlibClass wimlib(Config(), true);
  fake.processes.started.clear();
  EXPECT_FALSE(wimlib.DeleteImage("D:\\Backup\\not.wim", 1));
  EXPECT_TRUE(fake.processes.started.empty());
}

// The percentage is the number in the parentheses and is not worked out from the sizes: the row
// with 1 KiB of 4 KiB gives 7, not 25. The words in front are matched without regard to case, and
// a line with no number before the percent sign is refused.
TEST_F(WimlibTest, ProgressLinesGivePercentages) {
  struct Case {
    const char* line;
    bool parsed;
    int percent;
  } cases[] = {
      {"Archiving file data: 1248 KiB of 4882 KiB (25%) done", true, 25},
      {"Calculating integrity table for WIM: 4883 KiB of 4883 KiB (100%) done", true, 100},
      {"Creating files: 10 MiB of 20 MiB (50%) done", true, 50},
      {"Extracting file data: 0 bytes of 0 bytes (0%) done", true, 0},
      {"archiving FILE data: 1 KiB of 4 KiB (7%) done", true, 7},
      {"Scanning \"src\"", false, 0},
      {"4882 KiB scanned (3 files, 2 directories)", false, 0},
      {"Archiving file data: 1 KiB of 4 KiB (x%) done", false, 0},
      {"Archiving file data:", false, 0},
      {"Archiving file data: no parenthesis 5% done", false, 0},
      {"Setting the DESCRIPTION property of image 1 to \"d\".", false, 0},
  };
  for (const auto& c : cases) {
    // The value is compared just for parsed lines, so the test leaves open what a refused line
    // does to it.
    int percent = -1;
    EXPECT_EQ(ParseWimlibProgress(c.line, percent), c.parsed) << c.line;
    if (c.parsed) {
      EXPECT_EQ(percent, c.percent) << c.line;
    }
  }
}

// A piece may hold several lines, split at carriage returns and line feeds, and may break off
// within the last one. The last line is taken unless the one before it is longer: in the second
// row "Archiving file da" loses to the full line before it, in the third the last line is the
// longer one. Blank lines give an empty result.
TEST_F(WimlibTest, StreamLineIsTheLastCompleteOne) {
  struct Case {
    const char* piece;
    const char* line;
  } cases[] = {
      {"\rArchiving file data: 0 KiB of 10 KiB (0%) done", "Archiving file data: 0 KiB of 10 KiB (0%) done"},
      // The last line is still being written: the longer one before it counts.
      {"\rArchiving file data: 5 KiB of 10 KiB (50%) done\rArchiving file da",
       "Archiving file data: 5 KiB of 10 KiB (50%) done"},
      {"short\r\nthe longer last line", "the longer last line"},
      {"  \r\n  ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PickStreamLine(c.piece), c.line) << c.piece;
}

// The recorded output of a real capture with an integrity table, handed over
// write by write and in bigger pieces: the driver reports the archive percentages in order,
// ending with the integrity table's 100, and shows every line it picked.
TEST_F(WimlibTest, RecordedRealOutputDrivesMessagesAndProgress) {
  const std::string recorded = RecordedOutput("wimlib-capture-check.txt");
  // Makes sure that the recording was found and holds the line looked for below; otherwise the
  // later checks would fail with misleading messages.
  ASSERT_NE(recorded.find("Archiving file data: 4882 KiB of 4882 KiB (100%) done"), std::string::npos);
  // From one write per piece up to a size meant to put the recording into very few pieces. The
  // final message must be the same for each size.
  for (size_t size : {1u, 3u, 40u, 10000u}) {
    fakes::FakeRun run;
    run.pieces = Pieces(recorded, size);
    replies = {run};
    fake.processes.started.clear();
    TWimlibClass wimlib(Config(), true);
    // An arbitrary number that the driver hands back with each event, so a listener can tell whose
    // event it is.
    wimlib.Owner = 4;
    std::vector<int> percents;
    std::vector<std::string> messages;
    wimlib.OnProgress = [&](TWimlibClass& sender, uint8_t owner, int percent) {
      EXPECT_EQ(&sender, &wimlib);
      EXPECT_EQ(owner, 4);
      percents.push_back(percent);
    };
    wimlib.OnMessage = [&](TWimlibClass&, uint8_t owner, const std::string& text) {
      EXPECT_EQ(owner, 4);
      messages.push_back(text);
    };
    EXPECT_TRUE(wimlib.CaptureImage("C:\\", kImage, true, false, 1, "n", "d"));
    ASSERT_FALSE(percents.empty()) << size;
    EXPECT_EQ(percents.back(), 100) << size;
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "Calculating integrity table for WIM: 4883 KiB of 4883 KiB (100%) done") << size;
    EXPECT_EQ(wimlib.Output, messages.back());
    // Archive percentages never go back; a 100 from the archive comes before the integrity table.
    size_t archived = 0;
    // Holds the position plus one of the last message with the archive's 100%, so 0 means that it
    // was not seen.
    for (size_t i = 0; i < messages.size(); ++i)
      if (messages[i].rfind("Archiving file data: 4882 KiB of 4882 KiB (100%)", 0) == 0) archived = i + 1;
    // One line is picked per piece, so bigger pieces may pass over the archive's last line. Its
    // presence is required just for single writes.
    if (size == 1) {
      EXPECT_GT(archived, 0u);
      EXPECT_GT(percents.size(), 20u);  // small pieces show the way up
    }
    // The archive and the integrity table each count from their own start. A drop is therefore
    // allowed after a 100 and nowhere else.
    for (size_t i = 1; i < percents.size(); ++i)
      if (percents[i] < percents[i - 1]) {
        // The only step down is the start of the integrity table.
        EXPECT_EQ(percents[i - 1], 100) << size;
      }
  }
}

// The fake plays its reply whatever the command is, so SetImageInfo can serve to replay the append
// recording as well. Each recording arrives as one piece, and Output has to hold its last line.
TEST_F(WimlibTest, RecordedAppendAndRenameOutputShowTheirLastLine) {
  struct Case {
    const char* file;
    const char* last;
  } cases[] = {{"wimlib-append.txt", "Archiving file data: 0 bytes of 0 bytes (0%) done"},
               {"wimlib-info.txt", "Setting the DESCRIPTION property of image 1 to \"dd\"."}};
  for (const auto& c : cases) {
    const std::string recorded = RecordedOutput(c.file);
    ASSERT_FALSE(recorded.empty()) << c.file;
    fakes::FakeRun run;
    run.pieces = {recorded};
    replies = {run};
    fake.files.AddFile(kImage, WimBytes(1));
    TWimlibClass wimlib(Config(), true);
    EXPECT_TRUE(wimlib.SetImageInfo(kImage, 1, "nn", "dd"));
    EXPECT_EQ(wimlib.Output, c.last) << c.file;
  }
}

// Three captures are stopped at 11%. What happens to the file afterwards depends on its state
// before the start: a new file is deleted, an existing image file is optimised, and an existing
// file of another kind stays as it was.
TEST_F(WimlibTest, CancelledCaptureCleansUp) {
  std::atomic<bool> cancel{false};
  // A new file: the half-written file is deleted.
  {
    fakes::FakeRun run;
    run.pieces = {"Scanning \"C:\\\"\r\n", "\rArchiving file data: 1 KiB of 9 KiB (11%) done", "more", "more"};
    replies = {run};
    TWimlibClass wimlib(Config(), true);
    wimlib.Cancel = &cancel;
    // The fake tool writes no files, so the callback creates the image at the moment a real run
    // would have begun it. This gives the clean-up something to delete.
    wimlib.OnProgress = [&](TWimlibClass&, uint8_t, int percent) {
      if (percent == 11) {
        // The tool has begun writing the file when the user stops it.
        fake.files.AddFile(kImage, WimBytes(1));
        cancel = true;
      }
    };
    EXPECT_FALSE(wimlib.CaptureImage("C:\\", kImage, true, false, 0, "n", "n"));
    EXPECT_FALSE(wimlib.ExistedBefore);
    EXPECT_EQ(fake.processes.terminated, 1);
    EXPECT_FALSE(fake.files.Exists(kImage));
    // No optimise run follows, as the file is gone.
    EXPECT_EQ(Commands().size(), 1u);
  }
  // An existing image file: it is optimised (the unfinished image goes), with
  // the stop flag put back so that the optimisation can run.
  {
    fake.processes.started.clear();
    fake.processes.terminated = 0;
    cancel = false;
    fake.files.AddFile(kImage, WimBytes(2));
    fakes::FakeRun run;
    run.pieces = {"\rArchiving file data: 1 KiB of 9 KiB (11%) done", "more", "more"};
    // One reply for two processes: the capture takes it and the optimise run gets the default one.
    replies = {run};
    TWimlibClass wimlib(Config(), true);
    wimlib.Cancel = &cancel;
    wimlib.OnProgress = [&](TWimlibClass&, uint8_t, int percent) {
      if (percent == 11) cancel = true;
    };
    EXPECT_FALSE(wimlib.CaptureImage("C:\\", kImage, true, false, 0, "n", "n"));
    EXPECT_TRUE(wimlib.ExistedBefore);
    EXPECT_TRUE(fake.files.Exists(kImage));
    // The second command is read below, so a missing clean-up run has to stop the test here.
    ASSERT_EQ(Commands().size(), 2u);
    EXPECT_NE(Commands()[0].find("\" append C:\\ "), std::string::npos);
    EXPECT_EQ(Commands()[1], std::string("\"") + kTool + "\" optimize \"D:\\Backup\\Win10.wim\"");
    // The driver has cleared the caller's flag, so the flag no longer tells that the capture was
    // cancelled. The false result of CaptureImage does.
    EXPECT_FALSE(cancel.load());
  }
  // A file that is there but no image file is left alone.
  {
    fake.processes.started.clear();
    cancel = false;
    // Without the WIM signature it is not taken for an image, even though its name ends in .wim.
    // Neither a delete nor an optimise may touch it.
    fake.files.AddFile(kImage, "the user's own file");
    fakes::FakeRun run;
    run.pieces = {"\rArchiving file data: 1 KiB of 9 KiB (11%) done", "more"};
    replies = {run};
    TWimlibClass wimlib(Config(), true);
    wimlib.Cancel = &cancel;
    wimlib.OnProgress = [&](TWimlibClass&, uint8_t, int) { cancel = true; };
    EXPECT_FALSE(wimlib.CaptureImage("C:\\", kImage, true, false, 0, "n", "n"));
    EXPECT_EQ(fake.files.Content(kImage), "the user's own file");
    EXPECT_EQ(Commands().size(), 1u);
  }
}

// Automatic and manual start are accepted as they are. A disabled service is changed to manual
// start, and the answer is no if that change is refused. Boot and system start are not accepted
// and not altered, and a service that doesn't exist isn't created.
TEST_F(WimlibTest, ShadowCopyServiceStartTypes) {
  struct Case {
    std::optional<uint32_t> startType;  // nullopt: no such service
    bool refuseChange;
    bool available;
    std::optional<uint32_t> after;
  } cases[] = {
      {platform::kServiceAutoStart, false, true, platform::kServiceAutoStart},
      {platform::kServiceDemandStart, false, true, platform::kServiceDemandStart},
      {platform::kServiceDisabled, false, true, platform::kServiceDemandStart},
      {platform::kServiceDisabled, true, false, platform::kServiceDisabled},
      {platform::kServiceBootStart, false, false, platform::kServiceBootStart},
      {platform::kServiceSystemStart, false, false, platform::kServiceSystemStart},
      {std::nullopt, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    services.startTypes.clear();
    services.changes.clear();
    if (c.startType) services.startTypes["VSS"] = *c.startType;
    services.refuseChanges = c.refuseChange;
    // The 99 appears in the failure message alone, for the row without a service.
    EXPECT_EQ(TWimlibClass::IsShadowCopyAvailable(), c.available) << c.startType.value_or(99);
    EXPECT_EQ(services.StartType("VSS"), c.after);
    // The capture needs it: otherwise it fails before the tool runs.
    fake.processes.started.clear();
    TWimlibClass wimlib(Config(), true);
    // Runs after the check above, which may already have changed the start type. In the third row
    // the capture therefore finds manual start and not a disabled service.
    EXPECT_EQ(wimlib.CaptureImage("C:\\", kImage, true, false, 0, "n", "n"), c.available);
    if (!c.available) {
      EXPECT_EQ(wimlib.LastError, "Volume Shadow Copy Service error");
      EXPECT_TRUE(fake.processes.started.empty());
    }
  }
}

// The conditions are looked at before the tool runs: the source drive must be ready, and the
// target folder must exist or be created and accept files.
TEST_F(WimlibTest, CaptureNeedsAReadySourceAndAWritableFolder) {
  TWimlibClass wimlib(Config(), true);
  EXPECT_FALSE(wimlib.CaptureImage("E:\\", kImage, true, false, 0, "n", "n"));  // no drive E:
  // The image folder is made when missing.
  EXPECT_TRUE(wimlib.CaptureImage("C:\\", "D:\\New\\Folder\\a.wim", true, false, 0, "n", "n"));
  EXPECT_TRUE(fake.files.DirExists("D:\\New\\Folder"));
  // Refuses writing in the folder of kImage alone; the drive stays ready, so the folder is the
  // cause of the failure below.
  fake.files.readOnlyDirs.insert("d:\\backup");
  fake.processes.started.clear();
  EXPECT_FALSE(wimlib.CaptureImage("C:\\", kImage, true, false, 0, "n", "n"));
  EXPECT_TRUE(fake.processes.started.empty());
}

// The file checks pass and the start itself fails. LastError stays empty then, so a caller must go
// by the return value.
TEST_F(WimlibTest, ToolThatCannotStartFailsWithoutErrorText) {
  fakes::FakeRun run;
  run.startFails = true;
  replies = {run};
  fake.files.AddFile(kImage, WimBytes(1));
  TWimlibClass wimlib(Config(), true);
  EXPECT_FALSE(wimlib.OptimizeImage(kImage));
  EXPECT_EQ(wimlib.LastError, "");
}

// The three possible ends of a streamed run. Finished says that the process ran to its end and
// nothing about its success: exit code 7 is still Finished and is handed out separately.
TEST_F(WimlibTest, StreamedRunHandsOnPiecesInOrderAndStopsOnCancel) {
  fakes::FakeRun run;
  run.pieces = {"one ", "two ", "three"};
  run.exitCode = 7;
  replies = {run};
  std::string seen;
  uint32_t code = 0;
  EXPECT_EQ(RunStreamed("\"C:\\t.exe\"", "", nullptr, [&](const std::string& p) { seen += p; }, &code),
            StreamEnd::Finished);
  EXPECT_EQ(seen, "one two three");
  EXPECT_EQ(code, 7u);

  std::atomic<bool> cancel{false};
  // The flag is set while "b" is handled. That piece has been delivered in full, and "c" and "d"
  // are not handed on.
  run.pieces = {"a", "b", "c", "d"};
  replies = {run};
  seen.clear();
  EXPECT_EQ(RunStreamed("\"C:\\t.exe\"", "", &cancel,
                        [&](const std::string& p) {
                          seen += p;
                          if (p == "b") cancel = true;
                        }),
            StreamEnd::Cancelled);
  EXPECT_EQ(seen, "ab");
  EXPECT_GE(fake.processes.terminated, 1);

  run.startFails = true;
  replies = {run};
  // An empty callback is accepted here, as no output arrives from a process that didn't start.
  EXPECT_EQ(RunStreamed("\"C:\\t.exe\"", "", nullptr, {}), StreamEnd::Failed);
}

// ---------------------------------------------------------------- DISM

constexpr const char* kShippedDism = "C:\\VBX\\Data\\Bin\\amd64\\dism.exe";
constexpr const char* kSystemDism = "C:\\Windows\\system32\\Dism.exe";

// Adds two copies of DISM, a shipped and a system one, each with its own file version. Replies are
// queued and used up in the order of the Reply calls.
class DismTest : public WimlibTest {
 protected:
  // With listed = false the content differs from the listed one, so the copy fails its digest even
  // if an earlier row has already listed the good content.
  void Shipped(const std::string& version, bool listed = true) {
    fake.files.AddFile(kShippedDism, listed ? "shipped dism" : "shipped dism, changed since");
    fake.files.versions[fakes::FakeFileSystem::Key(kShippedDism)] = version;
    if (listed) List(kShippedDism);
  }
  void System(const std::string& version) {
    fake.files.AddFile(kSystemDism, "system dism");
    fake.files.versions[fakes::FakeFileSystem::Key(kSystemDism)] = version;
  }
  void Reply(const std::string& output) {
    fakes::FakeRun run;
    run.pieces = {output};
    replies.push_back(run);
  }
};

// The shipped copy has to pass its check and have the higher version; with equal versions the
// system's copy is used. The versions are compared as numbers: as text, 10.0.26100.1 would come
// before 6.1.7600.16385. When neither file exists the answer is false, but ToolPath still names
// the system's copy.
TEST_F(DismTest, LocateChoosesTheShippedCopyOnlyWhenVerifiedAndNewer) {
  struct Case {
    const char* what;
    const char* shipped;  // version; null: none
    bool listed;
    const char* system;   // version; null: none
    bool found;
    const char* chosen;
  } cases[] = {
      {"newer shipped", "10.0.26100.1", true, "6.1.7600.16385", true, kShippedDism},
      {"older shipped", "6.1.7600.1", true, "10.0.19041.1", true, kSystemDism},
      {"equal", "10.0.19041.1", true, "10.0.19041.1", true, kSystemDism},
      {"shipped fails its digest", "10.0.26100.1", false, "6.1.7600.16385", true, kSystemDism},
      {"no shipped copy", nullptr, true, "6.1.7600.16385", true, kSystemDism},
      {"neither", nullptr, true, nullptr, false, kSystemDism},
  };
  for (const auto& c : cases) {
    // The rows share one file system, so both copies are removed before the row adds its own.
    fake.files.RemoveFile(kShippedDism);
    fake.files.RemoveFile(kSystemDism);
    if (c.shipped) Shipped(c.shipped, c.listed);
    if (c.system) System(c.system);
    TDismClass dism(Config(), true);
    EXPECT_EQ(dism.LocateDism(), c.found) << c.what;
    EXPECT_EQ(dism.ToolPath, c.chosen) << c.what;
  }
}

// The arguments are trimmed and /English is put in front of them, so the output can be matched
// against English texts. The working folder is the parent of the amd64 folder for the shipped copy
// and the system folder for the system's copy.
TEST_F(DismTest, RunCommandLineAndWorkingFolder) {
  Shipped("10.0.26100.1");
  System("6.1.7600.16385");
  Reply("line");
  TDismClass dism(Config(), true);
  std::string output;
  std::vector<std::string> pieces;
  EXPECT_TRUE(dism.RunDism("  /online /Export-Driver /Destination:D:\\Drivers  ", output,
                           [&](const std::string& text) { pieces.push_back(text); }));
  ASSERT_EQ(fake.processes.started.size(), 1u);
  EXPECT_EQ(fake.processes.started[0].commandLine,
            std::string("\"") + kShippedDism + "\" /English /online /Export-Driver /Destination:D:\\Drivers");
  EXPECT_EQ(fake.processes.started[0].workDir, "C:\\VBX\\Data\\Bin\\");
  EXPECT_EQ(output, "line");
  EXPECT_EQ(pieces, std::vector<std::string>{"line"});

  // The same object is used on: RunDism locates the tool again for each run, so it falls back to
  // the system's copy once the shipped one is gone.
  fake.files.RemoveFile(kShippedDism);
  fake.files.AddDir("C:\\Windows\\system32");
  Reply("x");
  EXPECT_TRUE(dism.RunDism("/?", output));
  EXPECT_EQ(fake.processes.started[1].commandLine, std::string("\"") + kSystemDism + "\" /English /?");
  EXPECT_EQ(fake.processes.started[1].workDir, "C:\\Windows\\system32");

  fake.files.RemoveFile(kSystemDism);
  EXPECT_FALSE(dism.RunDism("/?", output));
  EXPECT_EQ(dism.LastError, kDismMissingError);
  // Still the two earlier runs: without a copy of DISM nothing is started.
  EXPECT_EQ(fake.processes.started.size(), 2u);
}

// DISM counts as available when its help has at least three lines after blank lines at both ends
// are trimmed. "Error: 50", an empty line and "DISM failed." make three, while two lines between
// blank ones stay two. The question about driver export follows just for an available DISM, and
// the option may be written in any case.
TEST_F(DismTest, AvailabilityAndDriverExportAnswers) {
  struct Case {
    const char* what;
    const char* help;
    const char* exportHelp;  // null: not asked
    bool available;
    bool exportSupported;
  } cases[] = {
      {"two lines", "Error: 50\r\nDISM failed.", nullptr, false, false},
      {"an empty line counts", "Error: 50\r\n\r\nDISM failed.", "Error: 87", true, false},
      {"blank lines around two", "\r\n\r\nError\r\nNo.\r\n\r\n", nullptr, false, false},
      {"three lines, Destination", "Deployment Image Servicing and Management tool\r\nVersion: 10.0\r\n\r\nDISM.exe [dism_options]",
       "/Export-Driver /Destination:<path_to_destination_folder>", true, true},
      {"three lines, lower-case option", "a\r\nb\r\nc", "usage: dism /online /export-driver", true, true},
      {"three lines, unknown option", "a\r\nb\r\nc", "Error: 87\r\n\r\nThe option is unknown.", true, false},
  };
  Shipped("10.0.26100.1");
  System("6.1.7600.16385");
  for (const auto& c : cases) {
    // Removes replies that the previous row left over, which would otherwise answer this row's
    // first question.
    replies.clear();
    fake.processes.started.clear();
    Reply(c.help);
    if (c.exportHelp) Reply(c.exportHelp);
    TDismClass dism(Config(), true);
    EXPECT_EQ(dism.IsDismAvailable(), c.available) << c.what;
    EXPECT_EQ(dism.ExportDriverSupported, c.exportSupported) << c.what;
    EXPECT_TRUE(dism.Checked);
    // The second command is read below, so the count must be right before the test goes on.
    ASSERT_EQ(fake.processes.started.size(), c.exportHelp ? 2u : 1u) << c.what;
    if (c.exportHelp) {
      EXPECT_EQ(fake.processes.started[1].commandLine,
                std::string("\"") + kShippedDism + "\" /English /online /Export-Driver /?");
    }
    // The answer is kept; a recheck asks again.
    EXPECT_EQ(dism.IsDismAvailable(), c.available);
    EXPECT_EQ(fake.processes.started.size(), c.exportHelp ? 2u : 1u) << c.what;
    // Two lines mean not available, so one reply is enough: the export question isn't asked. A
    // true export answer from before must be reset by the recheck.
    Reply("only\r\ntwo");
    EXPECT_FALSE(dism.RecheckDism());
    EXPECT_FALSE(dism.ExportDriverSupported);
  }
}

// The flag is set while the first piece is handled. The run ends there, the process is terminated
// once, and the output keeps what had arrived, although the result is false.
TEST_F(DismTest, CancelledRunEndsDism) {
  Shipped("10.0.26100.1");
  System("6.1.7600.16385");
  std::atomic<bool> cancel{false};
  fakes::FakeRun run;
  run.pieces = {"Exporting 1 of 9", "Exporting 2 of 9", "Exporting 3 of 9"};
  replies = {run};
  TDismClass dism(Config(), true);
  dism.Cancel = &cancel;
  std::string output;
  EXPECT_FALSE(dism.RunDism("/online /Export-Driver /Destination:D:\\x", output,
                            [&](const std::string&) { cancel = true; }));
  EXPECT_EQ(output, "Exporting 1 of 9");
  EXPECT_EQ(fake.processes.terminated, 1);
}

// ---------------------------------------------------------------- Ghost

TEST_F(WimlibTest, GhostFilesByLengthAndMagic) {
  struct Case {
    const char* what;
    std::string content;
    bool ghost;
  } cases[] = {
      {"512 bytes FE EF", std::string("\xFE\xEF", 2) + std::string(510, '\0'), true},
      {"511 bytes FE EF", std::string("\xFE\xEF", 2) + std::string(509, '\0'), false},
      {"4 KiB FE EF", std::string("\xFE\xEF", 2) + std::string(4094, 'g'), true},
      {"512 bytes EF FE", std::string("\xEF\xFE", 2) + std::string(510, '\0'), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    fake.files.AddFile("D:\\g.gho", c.content);
    EXPECT_EQ(TGhostClass::IsGhostFile("D:\\g.gho"), c.ghost) << c.what;
  }
  EXPECT_FALSE(TGhostClass::IsGhostFile("D:\\missing.gho"));
}

}  // namespace
}  // namespace vbx::testing
