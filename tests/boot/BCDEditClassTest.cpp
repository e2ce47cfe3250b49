// The boot configuration editor driver: tool choice, command lines, the
// one-line rule and the listing lookups.
#include "boot/BCDEditClass.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "payload/PayloadTestSupport.h"
#include "core/Path.h"
#include "disk/DiskManager.h"

namespace vbx::testing {
namespace {

// The tests drive TBCDEditClass against fake processes that return queued output and record each
// command line, and they call the text functions behind it directly on sample listings.
// BCDEditTest leaves the choice of tool to the test, while BCDEditCommandTest puts the system
// editor and a store file in place first, so its drivers run the temporary copy. Replies are used
// up in the order the tool is started, so a test has to queue them in the order of the runs it
// expects. Tests declared with plain TEST use no fake at all.
constexpr const char* kSystemTool = "C:\\Windows\\system32\\bcdedit.exe";
constexpr const char* kTempTool = "C:\\Temp\\bcdedit.exe";
constexpr const char* kBinTool = "C:\\VBX\\Data\\Bin\\bcdedit.exe";
constexpr const char* kQ = "\"C:\\Temp\\bcdedit.exe\"";  // the quoted temporary copy
// Counts as a store only where the BCDEditCommandTest constructor has written the file; elsewhere
// the path names nothing.
constexpr const char* kHive = "D:\\boot\\BCD";

// A small listing of the system store as the tool prints it.
constexpr const char* kListing =
    "Windows Boot Manager\r\n"
    "--------------------\r\n"
    "identifier              {bootmgr}\r\n"
    "device                  partition=C:\r\n"
    "description             Windows Boot Manager\r\n"
    "default                 {current}\r\n"
    "\r\n"
    "Windows Boot Loader\r\n"
    "-------------------\r\n"
    "identifier              {current}\r\n"
    "device                  partition=C:\r\n"
    "path                    \\Windows\\system32\\winload.exe\r\n"
    "description             Windows 7\r\n"
    "\r\n"
    "Windows Boot Loader\r\n"
    "-------------------\r\n"
    "identifier              {32D6BD5E-01EC-4BCA-ABBA-7E342079CC52}\r\n"
    "device                  ramdisk=[C:]\\VORI\\10PE64.wim,{BA5AD8B2-261B-4F70-8AA2-2419B7354B42}\r\n"
    "description             Veltrobox PE\r\n"
    "\r\n"
    "Device options\r\n"
    "--------------\r\n"
    "identifier              {BA5AD8B2-261B-4F70-8AA2-2419B7354B42}\r\n"
    "ramdisksdidevice        partition=C:\r\n"
    "path                    \\VORI\\boot.sdi\r\n";

// Base of the driver tests. The queue holds whole runs and not just texts, so that a tool that
// fails to start can be queued like any other answer.
class BCDEditTest : public PayloadTest {
 protected:
  BCDEditTest() {
    fake.processes.behaviour = [this](const platform::ProcessStart&) {
      fakes::FakeRun run;
      // An empty queue gives a run without output, which the one-line rule takes as a failure.
      if (!replies.empty()) {
        run = replies.front();
        replies.pop_front();
      }
      return run;
    };
  }
  // Queues a run that starts normally; for one that does not start, a test pushes a FakeRun with
  // startFails set.
  void Reply(const std::string& output) {
    fakes::FakeRun run;
    run.output = output;
    replies.push_back(run);
  }
  // The command lines in the order of the starts. The record grows for the whole test, so loops
  // clear fake.processes.started before each case.
  std::vector<std::string> Commands() const {
    std::vector<std::string> lines;
    for (const auto& s : fake.processes.started) lines.push_back(s.commandLine);
    return lines;
  }
  std::deque<fakes::FakeRun> replies;
};

// A driver whose tool is the temporary copy of the system's bcdedit.exe.
class BCDEditCommandTest : public BCDEditTest {
 protected:
  BCDEditCommandTest() {
    fake.files.AddFile(kSystemTool, "MZ the system editor");
    // A store is recognised by the four letters at its start; the zeros only bring the file to 64
    // bytes. The next file exists too but begins differently, so existence alone cannot pass the
    // check.
    fake.files.AddFile(kHive, std::string("regf") + std::string(60, '\0'));
    fake.files.AddFile("D:\\notahive", "MZ not a hive");
  }
};

// ---------------------------------------------------------------- tool choice

TEST_F(BCDEditTest, SystemEditorIsCopiedToTheTemporaryFolderAndDeletedAfterwards) {
  fake.files.AddFile(kSystemTool, "MZ the system editor");
  {
    // The inner block ends the driver's life before the checks below: its destructor is what
    // deletes the temporary copy.
    TBCDEditClass bcd(Config());
    EXPECT_EQ(bcd.ToolPath, kTempTool);
    EXPECT_TRUE(bcd.TempCopy);
    EXPECT_EQ(fake.files.Content(kTempTool), "MZ the system editor");
    // The file was never put on the hash list, so true here means that the list is not consulted
    // for a temporary copy.
    EXPECT_TRUE(bcd.VerifyTool()) << "the temporary copy is not verified";
    EXPECT_EQ(fake.env.redirectionSwitches, 0) << "found without switching redirection";
  }
  EXPECT_FALSE(fake.files.FileExists(kTempTool));
  EXPECT_TRUE(fake.files.FileExists(kSystemTool));
}

// The fallback is run from where it lies, without a copy, and so has to pass the hash check before
// every operation.
TEST_F(BCDEditTest, WithoutASystemEditorTheToolFolderCopyIsUsedAndVerified) {
  fake.files.AddFile(kBinTool, "MZ shipped editor");
  {
    TBCDEditClass bcd(Config());
    EXPECT_EQ(bcd.ToolPath, kBinTool);
    EXPECT_FALSE(bcd.TempCopy);
    // Not listed in the hash list: every operation fails verification.
    std::string id = kLocalPeEntryId;
    EXPECT_FALSE(bcd.DeleteEntry("", id));
    EXPECT_EQ(bcd.LastError, "File verify error");
    // Filled beforehand to show that a failed call empties the caller's text and does not leave
    // old output behind.
    std::string out = "stale";
    EXPECT_FALSE(bcd.Enumerate("", true, false, out));
    EXPECT_EQ(out, "");
    EXPECT_EQ(bcd.GetDevice("", "{bootmgr}", false), "");
    // The check comes before the start: the operations above failed without the tool ever running.
    EXPECT_TRUE(fake.processes.started.empty());

    // The same driver passes as soon as the file is listed, so an earlier failed check is not
    // remembered.
    List(kBinTool);
    EXPECT_TRUE(bcd.VerifyTool());
  }
  // The destructor deletes only what the driver copied itself.
  EXPECT_TRUE(fake.files.FileExists(kBinTool)) << "the shipped tool is kept";
}

TEST_F(BCDEditTest, UnderWow64TheEditorIsLookedForWithRedirectionOff) {
  fake.env.wow64 = true;
  // Only visible while redirection is off.
  fake.files.onAccess = [this](const std::string& p) {
    // Stands in for the native system folder: the editor comes into being on the first access made
    // with redirection off. A lookup with redirection on finds nothing, and the Find test keeps
    // the file from being added again.
    if (p == kSystemTool && fake.env.redirectionDepth > 0 && !fake.files.Find(kSystemTool))
      fake.files.AddFile(kSystemTool, "MZ native editor");
  };
  TBCDEditClass bcd(Config());
  EXPECT_EQ(bcd.ToolPath, kTempTool);
  EXPECT_TRUE(bcd.TempCopy);
  // The depth counts open switches, so zero shows that the one made for the search was undone.
  EXPECT_EQ(fake.env.redirectionDepth, 0) << "redirection is back on";
  EXPECT_EQ(fake.files.Content(kTempTool), "MZ native editor");
}

// ---------------------------------------------------------------- the store argument

TEST_F(BCDEditCommandTest, OnlyAHiveFileIsAddressedAsAStore) {
  // Three bytes cannot hold the four-letter signature, so the file is no store although it begins
  // like one.
  fake.files.AddFile("D:\\short", "reg");
  struct Case {
    std::string store, expected;
  } cases[] = {
      {"", ""},
      {kHive, " /store \"D:\\boot\\BCD\""},
      {"D:\\missing\\BCD", ""},
      {"D:\\notahive", ""},
      {"D:\\short", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TBCDEditClass::StoreArgument(c.store), c.expected) << c.store;
    // The two functions have to agree: there is a store argument exactly when the path is a store
    // file.
    EXPECT_EQ(IsStoreFile(c.store), !c.expected.empty()) << c.store;
  }
  TBCDEditClass bcd(Config());
  Reply("ok");
  Reply("ok");
  // A path that is not a store is no error. The command goes out without /store and so acts on the
  // system store, which a caller has to bear in mind when passing a path.
  EXPECT_TRUE(bcd.SetDefault("D:\\missing\\BCD", "{x}"));
  EXPECT_TRUE(bcd.SetDefault("D:\\notahive", "{x}"));
  EXPECT_EQ(Commands(), (std::vector<std::string>{std::string(kQ) + " /default {x}",
                                                  std::string(kQ) + " /default {x}"}));
}

// ---------------------------------------------------------------- command lines

TEST_F(BCDEditCommandTest, EveryCommandHasItsExactForm) {
  TBCDEditClass bcd(Config());
  const std::string q = kQ;
  const std::string s = " /store \"D:\\boot\\BCD\"";
  // One line per command, since a single line of output is what counts as success.
  for (int i = 0; i < 8; ++i) Reply("The operation completed successfully.");
  EXPECT_TRUE(bcd.SetDefault(kHive, "{1C047ABA-C8FA-4A4D-9D84-E6933E246AE4}"));
  EXPECT_TRUE(bcd.DeleteEntry("", "{32D6BD5E-01EC-4BCA-ABBA-7E342079CC52}"));
  EXPECT_TRUE(bcd.DeleteValue(kHive, "{bootmgr}", "displayorder"));
  // The value holds a comma, braces and a path, so the whole of it is quoted as one argument; the
  // element name is not.
  EXPECT_TRUE(bcd.SetElement(kHive, "{default}", "osdevice",
                             "ramdisk=[boot]\\boot\\10PE64.wim,{AE5534E0-A924-466C-36B8-758539A3EE3A}"));
  EXPECT_TRUE(bcd.AddToDisplayOrder("", "{32D6BD5E-01EC-4BCA-ABBA-7E342079CC52}"));
  EXPECT_TRUE(bcd.SetTimeout("", 30));
  EXPECT_TRUE(bcd.SetTimeout(kHive, 255));
  EXPECT_TRUE(bcd.ExportStore("C:\\Temp\\x.tmp"));
  EXPECT_EQ(Commands(),
            (std::vector<std::string>{
                q + s + " /default {1C047ABA-C8FA-4A4D-9D84-E6933E246AE4}",
                q + " /delete {32D6BD5E-01EC-4BCA-ABBA-7E342079CC52}",
                q + s + " /deletevalue {bootmgr} displayorder",
                q + s + " /set {default} osdevice \"ramdisk=[boot]\\boot\\10PE64.wim,"
                        "{AE5534E0-A924-466C-36B8-758539A3EE3A}\"",
                q + " /displayorder {32D6BD5E-01EC-4BCA-ABBA-7E342079CC52} /addlast",
                q + " /timeout 30",
                q + s + " /timeout 255",
                q + " /export \"C:\\Temp\\x.tmp\"",
            }));
  // The output has to be captured because success is judged by its lines, and the console window
  // stays hidden.
  for (const auto& start : fake.processes.started) {
    EXPECT_EQ(start.showState, platform::kSwHide);
    EXPECT_TRUE(start.captureOutput);
  }
}

TEST_F(BCDEditCommandTest, EnumerateFormsAndRawOutput) {
  TBCDEditClass bcd(Config());
  const std::string q = kQ;
  struct Case {
    std::string store;
    bool all, verbose;
    std::string expected;
  } cases[] = {
      {"", false, false, q},
      {"", true, false, q + " /enum all"},
      {"", false, true, q + " /v"},
      {kHive, true, true, q + " /store \"D:\\boot\\BCD\" /enum all /v"},
  };
  for (const auto& c : cases) {
    fake.processes.started.clear();
    // Two lines would be a failure for a changing command. Enumerate does not apply that rule and
    // hands the text on as it came, line ends included.
    Reply("line one\r\nline two\r\n");
    std::string out;
    EXPECT_TRUE(bcd.Enumerate(c.store, c.all, c.verbose, out)) << c.expected;
    EXPECT_EQ(out, "line one\r\nline two\r\n") << "returned raw, not judged";
    EXPECT_EQ(bcd.LastError, "");
    ASSERT_EQ(Commands().size(), 1u);
    EXPECT_EQ(Commands()[0], c.expected);
  }
  fakes::FakeRun fails;
  // The one failure Enumerate reports here is a tool that did not start.
  fails.startFails = true;
  replies.push_back(fails);
  std::string out;
  EXPECT_FALSE(bcd.Enumerate("", true, false, out));
}

TEST_F(BCDEditCommandTest, CreateEntryFormsAndTheIdentifierOfTheOutput) {
  TBCDEditClass bcd(Config());
  const std::string q = kQ;
  // The parts keep a fixed order: identifier, /d with the description, then /application or
  // /device. An empty field leaves its part out. In these rows /device goes with the ramdisk
  // options identifier: {bootmgr} with an equally empty type gets neither switch.
  struct Case {
    std::string identifier, type, description, expected;
  } cases[] = {
      {kLocalRamdiskOptionsId, "", "", q + " /create {BA5AD8B2-261B-4F70-8AA2-2419B7354B42} /device"},
      {kLocalRamdiskOptionsId, "", "Ramdisk",
       q + " /create {BA5AD8B2-261B-4F70-8AA2-2419B7354B42} /d \"Ramdisk\" /device"},
      {kLocalPeEntryId, "OSLOADER", "Veltrobox PE",
       q + " /create {32D6BD5E-01EC-4BCA-ABBA-7E342079CC52} /d \"Veltrobox PE\" /application "
           "OSLOADER"},
      {"", "OSLOADER", "PE", q + " /create /d \"PE\" /application OSLOADER"},
      {"", "", "PE", q + " /create /d \"PE\""},
      {"{bootmgr}", "", "", q + " /create {bootmgr}"},
  };
  for (const auto& c : cases) {
    fake.processes.started.clear();
    // The identifier in the reply differs from those passed in, so the check below proves that it
    // was taken from the output.
    Reply("The entry {0a1b2c3d-1111-2222-3333-444455556666} was successfully created.");
    // A copy, because CreateEntry reads the identifier and then overwrites it with the one the
    // tool reports.
    std::string id = c.identifier;
    EXPECT_TRUE(bcd.CreateEntry("", id, c.type, c.description)) << c.expected;
    ASSERT_EQ(Commands().size(), 1u);
    EXPECT_EQ(Commands()[0], c.expected);
    EXPECT_EQ(id, "{0a1b2c3d-1111-2222-3333-444455556666}");
  }
  // A failure leaves the identifier as it was.
  Reply("An error occurred while attempting the specified create operation.\r\n"
        "The specified entry already exists.");
  std::string id = kLocalPeEntryId;
  // Two lines mean failure, so the output is not searched for an identifier to return and the last
  // line becomes the error.
  EXPECT_FALSE(bcd.CreateEntry("", id, "OSLOADER", "x"));
  EXPECT_EQ(id, kLocalPeEntryId);
  EXPECT_EQ(bcd.LastError, "The specified entry already exists.");
}

TEST_F(BCDEditCommandTest, CopyEntryTakesTheNewIdentifierOutOfTheSentence) {
  TBCDEditClass bcd(Config());
  // The full stop after the brace must not end up in the identifier; the cut ends at the closing
  // brace.
  Reply("The entry was successfully copied to {9dea862c-5cdd-4e70-acc1-f32b344d4795}.\r\n");
  std::string id;
  EXPECT_TRUE(bcd.CopyEntry(kHive, kUsbPe10x64EntryId, "Win10 PE", id));
  EXPECT_EQ(id, "{9dea862c-5cdd-4e70-acc1-f32b344d4795}");
  EXPECT_EQ(Commands(), (std::vector<std::string>{
                            std::string(kQ) +
                            " /store \"D:\\boot\\BCD\" /copy {E2F00EF7-AF5F-48D4-99A2-7B1C6F57E63D}"
                            " /d \"Win10 PE\""}));
}

// ---------------------------------------------------------------- the one-line rule

TEST_F(BCDEditCommandTest, OneLineIsSuccessTwoLinesFailWithTheLastEmptyFails) {
  TBCDEditClass bcd(Config());
  // Lines that are blank after trimming do not count, so the second case still has one line. With
  // more than one, the last is kept as the error: "first", "second", "third" gives "third". No
  // line at all is a failure without a text.
  struct Case {
    std::string output;
    bool ok;
    std::string error;
  } cases[] = {
      {"The operation completed successfully.\r\n", true, ""},
      {"  \r\n The operation completed successfully. \r\n\r\n", true, ""},
      {"An error occurred while attempting the specified operation.\r\n"
       "The system cannot find the file specified.\r\n",
       false, "The system cannot find the file specified."},
      {"first\nsecond\nthird", false, "third"},
      {"", false, ""},
      {" \r\n \r\n", false, ""},
  };
  for (const auto& c : cases) {
    // Set before each run to show that a finished run replaces the old error in every case, with
    // an empty text on success.
    bcd.LastError = "previous";
    Reply(c.output);
    EXPECT_EQ(bcd.DeleteEntry("", "{x}"), c.ok) << c.output;
    EXPECT_EQ(bcd.LastError, c.error) << c.output;
  }
  // A tool that does not start keeps the previous error.
  bcd.LastError = "previous";
  // Without output there is nothing to judge, so LastError is not touched. A caller cannot tell
  // from the text alone whether it belongs to this call.
  fakes::FakeRun fails;
  fails.startFails = true;
  replies.push_back(fails);
  EXPECT_FALSE(bcd.DeleteEntry("", "{x}"));
  EXPECT_EQ(bcd.LastError, "previous");
}

// The text runs from the first opening brace to the closing one after it, both kept, so "copied to
// {x}. and {y}" gives "{x}". Without braces the result is empty.
TEST(BCDEditOutput, IdentifierIsTheFirstBracedTextInclusive) {
  struct Case {
    std::string output, expected;
  } cases[] = {
      {"The entry {a-b} was successfully created.", "{a-b}"},
      {"{a-b}", "{a-b}"},
      {"copied to {x}. and {y}", "{x}"},
      {"no identifier here", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(IdentifierFromOutput(c.output), c.expected) << c.output;
}

// ---------------------------------------------------------------- listings

TEST(BCDEditListing, LinesSplitAtTheFirstBlank) {
  // Four lines come out: the empty one is kept because it separates entries, while the final line
  // end does not add a fifth. Blanks around a line are dropped, but the two inside "Windows  7"
  // stay.
  const auto lines = ParseBcdListing("  identifier     {bootmgr}  \r\ndescription  Windows  7\r\n\r\nalone\r\n");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].name, "identifier");
  EXPECT_EQ(lines[0].value, "{bootmgr}");
  EXPECT_EQ(lines[1].name, "description");
  EXPECT_EQ(lines[1].value, "Windows  7");
  EXPECT_TRUE(lines[2].blank);
  EXPECT_EQ(lines[3].name, "alone");
  EXPECT_EQ(lines[3].value, "");
  // A name without a value is still a line of the entry. Only the blank mark separates entries,
  // and an empty value must not be taken for it.
  EXPECT_FALSE(lines[3].blank);
}

TEST(BCDEditListing, ElementValuesAreReduced) {
  // What stands before the first equals sign is dropped, and only that one, so "a=b=c" gives
  // "b=c". For a ramdisk the brackets around the drive go too, and the text ends at the comma
  // before the options identifier. A value without an equals sign is returned as it is.
  struct Case {
    std::string raw, expected;
  } cases[] = {
      {"partition=C:", "C:"},
      {"ramdisk=[C:]\\VORI\\10PE64.wim,{BA5AD8B2-261B-4F70-8AA2-2419B7354B42}", "C:\\VORI\\10PE64.wim"},
      {"\\Windows\\system32\\winload.efi", "\\Windows\\system32\\winload.efi"},
      {"a=b=c", "b=c"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReduceElementValue(c.raw), c.expected) << c.raw;
}

TEST_F(BCDEditCommandTest, LookupsInTheListing) {
  TBCDEditClass bcd(Config());
  // One reply for each of the nine lookups: every one runs the tool again, and no listing is kept
  // between calls.
  for (int i = 0; i < 9; ++i) Reply(kListing);
  EXPECT_EQ(bcd.GetDevice("", "{bootmgr}", false), "C:");
  // Identifiers are compared without regard to case; the listing has {current}.
  EXPECT_EQ(bcd.GetPath("", "{CURRENT}", false), "\\Windows\\system32\\winload.exe");
  // The last argument asks for the verbose listing, as the third command line shows.
  EXPECT_EQ(bcd.GetDevice("", kLocalPeEntryId, true), "C:\\VORI\\10PE64.wim");
  // {bootmgr} has no path, though a later block does: empty.
  EXPECT_EQ(bcd.GetPath("", "{bootmgr}", false), "");
  // An unknown entry and an entry without the element both give an empty text, so the caller
  // cannot tell them apart.
  EXPECT_EQ(bcd.GetElement("", "{missing}", "device", false), "");
  // The description is matched ignoring case, and the result is the identifier as the listing
  // spells it.
  EXPECT_EQ(bcd.FindByDescription("", "veltrobox pe"), kLocalPeEntryId);
  EXPECT_EQ(bcd.FindByDescription("", "Nothing"), "");
  EXPECT_TRUE(bcd.EntryExists("", "{ba5ad8b2-261b-4f70-8aa2-2419b7354b42}"));
  EXPECT_FALSE(bcd.EntryExists("", "{1C047ABA-C8FA-4A4D-9D84-E6933E246AE4}"));
  const auto c = Commands();
  ASSERT_EQ(c.size(), 9u);
  EXPECT_EQ(c[0], std::string(kQ) + " /enum all");
  EXPECT_EQ(c[2], std::string(kQ) + " /enum all /v");
  EXPECT_EQ(c[5], std::string(kQ) + " /enum all") << "descriptions use the plain listing";
  // The verbose form writes identifiers out where the plain one may show an alias, so an entry can
  // be found by its full identifier.
  EXPECT_EQ(c[7], std::string(kQ) + " /enum all /v") << "existence uses the verbose listing";
}

TEST(BCDEditListing, DescriptionStopsAtTheBlankAboveIt) {
  // The description's block has no identifier line: nothing, not the block above.
  const auto lines = ParseBcdListing(
      "identifier {a}\r\ndescription A\r\n\r\ntitle\r\ndescription B\r\nidentifier {b}\r\n");
  EXPECT_EQ(FindIdentifierByDescription(lines, "A"), "{a}");
  // The search goes upwards from the description and ends at the blank line. {b} stands below it
  // and is not considered, and {a} belongs to the block above.
  EXPECT_EQ(FindIdentifierByDescription(lines, "B"), "");
}

// The method lists, deletes the first match and lists again until none is left. Three matches, the
// lower-case one included, take four listings and three deletions, seven runs in all.
TEST_F(BCDEditCommandTest, DeleteByDescriptionRemovesEveryMatch) {
  TBCDEditClass bcd(Config());
  const std::string three =
      "identifier {a}\r\ndescription PE\r\n\r\nidentifier {b}\r\ndescription PE\r\n\r\n"
      "identifier {c}\r\ndescription Other\r\n\r\nidentifier {d}\r\ndescription pe\r\n";
  // Listing, deletion, listing ... each listing without the deleted entry.
  Reply(three);
  Reply("ok");
  Reply("identifier {b}\r\ndescription PE\r\n\r\nidentifier {c}\r\ndescription Other\r\n\r\n"
        "identifier {d}\r\ndescription pe\r\n");
  Reply("ok");
  Reply("identifier {c}\r\ndescription Other\r\n\r\nidentifier {d}\r\ndescription pe\r\n");
  Reply("ok");
  // The listing without a match is what ends the loop, so it has to be queued as well.
  Reply("identifier {c}\r\ndescription Other\r\n");
  EXPECT_TRUE(bcd.DeleteByDescription(kHive, "PE"));
  const auto c = Commands();
  ASSERT_EQ(c.size(), 7u);
  const std::string s = std::string(kQ) + " /store \"D:\\boot\\BCD\"";
  // Odd places hold the deletions, even ones the listings. The store argument goes with both
  // kinds.
  EXPECT_EQ(c[1], s + " /delete {a}");
  EXPECT_EQ(c[3], s + " /delete {b}");
  EXPECT_EQ(c[5], s + " /delete {d}");

  // Nothing found: true without a deletion.
  fake.processes.started.clear();
  Reply("identifier {c}\r\ndescription Other\r\n");
  // Having nothing to delete counts as success, so callers need not check for the entry first.
  EXPECT_TRUE(bcd.DeleteByDescription("", "PE"));
  EXPECT_EQ(Commands().size(), 1u);

  // A failed deletion stops the loop with false.
  fake.processes.started.clear();
  Reply(three);
  Reply("An error occurred.\r\nAccess is denied.");
  // The loop ends at {a}: the other two matches are left in place, and the error of the failed
  // deletion stays readable.
  EXPECT_FALSE(bcd.DeleteByDescription("", "PE"));
  EXPECT_EQ(Commands().size(), 2u);
  EXPECT_EQ(bcd.LastError, "Access is denied.");
}

// ---------------------------------------------------------------- store health

TEST_F(BCDEditCommandTest, StoreHealthByExport) {
  TBCDEditClass bcd(Config());
  // Answers for the machine, so that StoreHealthy tests the store by exporting it and does not
  // look for loader files.
  bcd.UsesBcdProbe = [](TBCDEditClass&) { return true; };
  struct Case {
    const char* name;
    // Both the tool's answer and the file decide. A file left by a failed export does not count,
    // nor does a success message with an empty or absent file. The content is not examined: "data"
    // is as good as a hive.
    std::optional<std::string> written;  // what the export leaves in the file
    std::string output;
    bool healthy;
  } cases[] = {
      {"a hive", std::string("regf..."), "The operation completed successfully.", true},
      {"not a hive but not empty", std::string("data"), "The operation completed successfully.",
       true},
      {"empty file", std::string(), "The operation completed successfully.", false},
      {"export failed", std::string("regf"), "An error occurred.\r\nAccess is denied.", false},
      {"nothing written", std::nullopt, "The operation completed successfully.", false},
  };
  for (const auto& c : cases) {
    std::string exported;
    // Takes the place of the reply queue for this test. It refers to variables of the current
    // case, so it is set anew in each round.
    fake.processes.behaviour = [&](const platform::ProcessStart& start) {
      const std::string marker = "/export \"";
      // The driver picks the file name itself, so the fake has to read it from the command line.
      // The path is followed by nothing but its closing quote, which is why cutting one character
      // is enough.
      const size_t at = start.commandLine.find(marker);
      if (at != std::string::npos) {
        exported = start.commandLine.substr(at + marker.size());
        exported.pop_back();  // the closing quote
        if (c.written) fake.files.AddFile(exported, *c.written);
      }
      fakes::FakeRun run;
      run.output = c.output;
      return run;
    };
    EXPECT_EQ(bcd.StoreHealthy(""), c.healthy) << c.name;
    // Makes sure an export was run at all; without it the false cases could pass for the wrong
    // reason.
    EXPECT_FALSE(exported.empty()) << c.name;
    EXPECT_EQ(path::ExtractFileDir(exported), "C:\\Temp") << c.name;
    // Holds for the failed cases too: the temporary file goes whatever the result was.
    EXPECT_FALSE(fake.files.FileExists(exported)) << c.name << ": the file is deleted";
  }
}

TEST_F(BCDEditCommandTest, ThreadsAskingAtOnceShareOneProbe) {
  // The start-up's local-mode state and the reinstall's environment check ask
  // on their own threads: the probe runs once and every caller gets its answer.
  TBCDEditClass bcd(Config());
  // Atomic because the probe and the askers run on several threads.
  std::atomic<int> probes{0}, inside{0}, overlapped{0};
  bcd.UsesBcdProbe = [&](TBCDEditClass&) {
    ++probes;
    // The count passes one only if a second thread enters while the first is still inside.
    if (++inside > 1) ++overlapped;
    // Keeps the first probe running while the other threads arrive; if it returned at once, they
    // might never meet and the test would prove little.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --inside;
    return true;
  };
  std::vector<std::thread> askers;
  std::atomic<int> yes{0};
  for (int i = 0; i < 8; ++i)
    askers.emplace_back([&] {
      if (bcd.UsesBCD()) ++yes;
    });
  // All threads have to be finished before the counters are read, and before the driver they use
  // goes out of scope.
  for (auto& t : askers) t.join();
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(overlapped, 0);
  // The waiting threads get the answer of the one probe, not a default.
  EXPECT_EQ(yes, 8);
}

TEST_F(BCDEditCommandTest, StoreHealthWithoutBcdLooksForTheLoaderFiles) {
  TBCDEditClass bcd(Config());
  fake.files.AddFile("E:\\boot.ini", "[boot loader]");
  fake.files.AddFile("E:\\NTDETECT.COM", "x");
  // The argument is a folder here, not a store file. With boot.ini and NTDETECT.COM present but no
  // ntldr the answer is still false; adding it below turns the answer.
  EXPECT_FALSE(bcd.StoreHealthy("E:\\"));
  fake.files.AddFile("E:\\ntldr", "x");
  EXPECT_TRUE(bcd.StoreHealthy("E:\\"));
  // A drive without the trailing backslash means the same folder.
  EXPECT_TRUE(bcd.StoreHealthy("E:"));
  // Without a folder there is nowhere to look, which counts as not healthy.
  EXPECT_FALSE(bcd.StoreHealthy(""));
  EXPECT_TRUE(fake.processes.started.empty());
}

// ---------------------------------------------------------------- local install state

std::string Listing(const std::string& defaultId, const std::vector<std::string>& ids) {
  // Builds a listing as short as the parser allows: the boot manager first, then one block for
  // each identifier.
  std::string text = "Windows Boot Manager\r\n--------------------\r\nidentifier {bootmgr}\r\n";
  // An empty default leaves the line out altogether, as in a store that has none.
  if (!defaultId.empty()) text += "default " + defaultId + "\r\n";
  for (const auto& id : ids) text += "\r\nWindows Boot Loader\r\nidentifier " + id + "\r\n";
  return text;
}

TEST(BCDEditLocalState, StateFromThePlainAndVerboseListings) {
  const std::string pe = kLocalPeEntryId, rd = kLocalRamdiskOptionsId;
  const std::string win = "{5a1e7c0e-0000-0000-0000-000000000001}";
  // State 1 needs both the entry and its ramdisk options, and 2 also needs the entry to be the
  // default. The previous default comes from the verbose listing: with {current} in the plain one,
  // the result is the written-out identifier in the same line. It is empty if there is no default
  // or if the default is already the entry itself.
  struct Case {
    const char* name;
    std::string plain, verbose;
    int state;
    std::string previous;
  } cases[] = {
      // The verbose listing shows identifiers without aliases, line for line.
      {"neither", Listing("{current}", {"{current}"}), Listing(win, {win}), 0, win},
      {"only the entry", Listing("{current}", {"{current}", pe}), Listing(win, {win, pe}), 0, win},
      {"only the ramdisk", Listing("{current}", {"{current}", rd}), Listing(win, {win, rd}), 0, win},
      {"installed", Listing("{current}", {"{current}", pe, rd}), Listing(win, {win, pe, rd}), 1,
       win},
      {"installed and default", Listing(pe, {"{current}", pe, rd}), Listing(pe, {win, pe, rd}), 2,
       ""},
      {"no default", Listing("", {"{current}", pe, rd}), Listing("", {win, pe, rd}), 1, ""},
  };
  for (const auto& c : cases) {
    // A leftover value would pass for a real default later, so the function has to overwrite it in
    // every case.
    std::string previous = "stale";
    EXPECT_EQ(LocalStateFromListings(c.plain, c.verbose, previous), c.state) << c.name;
    EXPECT_EQ(previous, c.previous) << c.name;
  }
}

TEST(BCDEditLocalState, CustomLinesAreDroppedFromBothListings) {
  const std::string pe = kLocalPeEntryId, rd = kLocalRamdiskOptionsId;
  // The plain listing names an element the verbose one shows as custom:... ;
  // without that line the two line up again.
  const std::string plain = Listing(pe, {"{current}", pe, rd});
  std::string verbose = Listing(pe, {"{a}", pe, rd});
  // Goes in right after the first line, so every later line of the verbose text moves down by two.
  // The prefix is recognised in either case.
  verbose.insert(verbose.find("\r\n") + 2, "custom:26000010 Yes\r\nCUSTOM:x y\r\n");
  std::string previous;
  // The state is 2 only if the default and both entries are still found after the shift.
  EXPECT_EQ(LocalStateFromListings(plain, verbose, previous), 2);
}

TEST_F(BCDEditCommandTest, LocalInstallStateRunsBothListingsAndRemembersTheDefault) {
  TBCDEditClass bcd(Config());
  bcd.UsesBcdProbe = [](TBCDEditClass&) { return true; };
  std::vector<std::string> remembered;
  // Replaces the place where the driver stores the default, so the test can see what was handed
  // over and how often.
  bcd.SetPreviousDefault = [&](const std::string& id) { remembered.push_back(id); };
  const std::string win = "{5a1e7c0e-0000-0000-0000-000000000001}";
  // The plain listing is asked for first and the verbose one second; swapped replies would make
  // {current} the remembered default.
  Reply(Listing("{current}", {"{current}", kLocalPeEntryId, kLocalRamdiskOptionsId}));
  Reply(Listing(win, {win, kLocalPeEntryId, kLocalRamdiskOptionsId}));
  EXPECT_EQ(bcd.LocalInstallState(""), 1);
  EXPECT_EQ(remembered, std::vector<std::string>{win});
  EXPECT_EQ(Commands(), (std::vector<std::string>{std::string(kQ) + " /enum all",
                                                  std::string(kQ) + " /enum all /v"}));
  // A listing that does not run gives 0.
  fakes::FakeRun fails;
  fails.startFails = true;
  replies.push_back(fails);
  // The caller sees the same 0 as for a machine without the entries.
  EXPECT_EQ(bcd.LocalInstallState(""), 0);
}

TEST_F(BCDEditCommandTest, UsesBcdRunsItsProbeOnce) {
  TBCDEditClass bcd(Config());
  int probes = 0;
  // Counts its calls and answers true, so a second run would show in the counter though not in the
  // result.
  bcd.UsesBcdProbe = [&](TBCDEditClass&) { return ++probes > 0; };
  EXPECT_TRUE(bcd.UsesBCD());
  EXPECT_TRUE(bcd.UsesBCD());
  EXPECT_EQ(probes, 1);
}

TEST_F(BCDEditCommandTest, BootIniState) {
  const std::string ini = "C:\\boot.ini";
  // The default line decides for 2 and a line under [operating systems] for 1, but without the
  // loader file the state is 0 whatever boot.ini says. The previous default is whatever the
  // default line holds, except in state 2, where it is empty. That is why the case without the
  // loader still returns C:\grvbx.
  struct Case {
    const char* name;
    std::string content;
    bool loaderExists;
    int state;
    std::string previous;
  } cases[] = {
      {"default", "[boot loader]\r\ndefault=C:\\grvbx\r\n[operating systems]\r\nC:\\grvbx=\"PE\"\r\n",
       true, 2, ""},
      {"listed",
       "[boot loader]\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n"
       "[operating systems]\r\nC:\\grvbx=\"PE\"\r\n",
       true, 1, "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS"},
      {"loader missing", "[boot loader]\r\ndefault=C:\\grvbx\r\n[operating systems]\r\nC:\\grvbx=\"PE\"\r\n",
       false, 0, "C:\\grvbx"},
      {"not listed", "[boot loader]\r\ndefault=x\r\n[operating systems]\r\n", true, 0, "x"},
  };
  for (const auto& c : cases) {
    fake.files.AddFile(ini, c.content);
    // The file system outlives the case, so the loader of an earlier case has to go before this
    // one decides whether it exists.
    fake.files.RemoveFile("C:\\grvbx");
    if (c.loaderExists) fake.files.AddFile("C:\\grvbx", "loader");
    std::string previous = "stale";
    EXPECT_EQ(LocalStateFromBootIni(ini, "C:\\grvbx", previous), c.state) << c.name;
    EXPECT_EQ(previous, c.previous) << c.name;
  }
}

// ---------------------------------------------------------------- boot device

TEST(BCDEditBootDevice, TheDiskHoldingTheBootDeviceIsMarked) {
  disk::TDiskInfo d0, d1, d2;
  d0.diskNumber = 0;
  d1.diskNumber = 1;
  d2.diskNumber = 2;
  disk::TPartitionInfo a, b, c, e;
  a.letter = "C:";  // matches, but no boot flag: disk 0 is not the system disk
  b.letter = "D:";
  b.bootFlag = true;
  // Gets no letter, so it can be found only by its device name.
  c.volumeDevice = "\\Device\\HarddiskVolume1";
  c.bootFlag = true;
  c.style = disk::kStyleGpt;
  e.letter = "c:";
  e.bootFlag = true;
  e.style = disk::kStyleMbr;
  // The candidates only point to the disks and partitions above; the marks are written into those
  // objects.
  const std::vector<BootDeviceCandidate> disks = {
      {&d0, {&a, &b}}, {&d1, {&c}}, {&d2, {&e}}};
  // A partition counts if its letter matches, ignoring case, and its boot flag is set as well.
  // Disk 0 fails on the flag, disk 1 on the name, and "c:" on disk 2 meets both.
  EXPECT_EQ(MarkBootDisks(disks, "C:"), &d2);
  EXPECT_FALSE(d0.systemDisk) << "C: on disk 0 has no boot flag; D: is not looked at";
  EXPECT_FALSE(d1.systemDisk);
  EXPECT_TRUE(d2.systemDisk);
  // The type is taken from the style of the matching partition.
  EXPECT_EQ(d2.bootType, disk::kStyleMbr);

  // The mark of the first call is still set and MarkBootDisks is not relied on to clear it, so it
  // is removed before the next check.
  d2.systemDisk = false;
  EXPECT_EQ(MarkBootDisks(disks, "\\device\\harddiskvolume1"), &d1);
  EXPECT_TRUE(d1.systemDisk);
  EXPECT_EQ(d1.bootType, disk::kStyleGpt);
  EXPECT_FALSE(d2.systemDisk) << "the walk stops at the first marked disk";

  EXPECT_EQ(MarkBootDisks(disks, "Z:"), nullptr);
  // An empty device has to be refused outright: the partition of disk 1 has a boot flag and was
  // given no letter, so a bare comparison could match it.
  EXPECT_EQ(MarkBootDisks(disks, ""), nullptr);
}

// The extension is compared ignoring case: 0 for .exe, 1 for .efi. Any other name gives -1,
// meaning no verdict, on which FindBootDevice keeps the type it took from the partition style.
TEST(BCDEditBootDevice, LoaderExtensionGivesTheBootType) {
  struct Case {
    std::string path;
    int type;
  } cases[] = {
      {"\\Windows\\system32\\winload.exe", 0},
      {"\\Windows\\system32\\winload.EFI", 1},
      {"\\Windows\\system32\\winload", -1},
      {"\\boot\\x.bin", -1},
      {"", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(LoaderBootType(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace vbx::testing
