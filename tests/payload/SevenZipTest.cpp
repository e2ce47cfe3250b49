// Archive extraction and the payload archive operations, over a fake library.
#include "payload/SevenZip.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "payload/PayloadTestSupport.h"
#include "core/BuildSettings.h"
#include "core/Path.h"

namespace vbx::testing {
namespace {

using fakes::FakeArchiveEntry;
using fakes::FakeArchiveLayout;
using fakes::FileTimeOf;
using Strings = std::vector<std::string>;

constexpr const char* kLibrary = "C:\\VBX\\Data\\Bin\\7za.dll";
constexpr const char* kArchive = "C:\\in\\a.7z";
constexpr const char* kDest = "C:\\out";
// File times count steps of 100 nanoseconds, so adding 10'000'000 is one second and 20'000'000 is
// two. The even second puts this time exactly on a two-second DOS step, which the tests of the
// working copies rely on.
const int64_t kTime = FileTimeOf(2021, 6, 15, 10, 20, 30);

// A usable entry comes back with backslashes, without empty or "." parts and without a closing
// separator. Nullopt means refused. Any ".." part is refused, even in a\..\b, which would stay
// inside the destination. Parts made only of dots and spaces go the same way, since Windows drops
// trailing dots and spaces. A colon would name a drive or a stream, and device names are refused
// at any depth and in any letter case.
TEST(SevenZipPaths, SafeEntryPaths) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"a.txt", "a.txt"},
      {"VORI\\VORI\\GRUB\\MENU.LST", "VORI\\VORI\\GRUB\\MENU.LST"},
      {"a/b/c.txt", "a\\b\\c.txt"},
      {".\\a\\.\\b", "a\\b"},
      {"a\\\\b", "a\\b"},
      {"a\\b\\", "a\\b"},
      {"console.txt", "console.txt"},
      {"COM10", "COM10"},
      {"..a\\b..", "..a\\b.."},
      // Leaving the destination, or naming another place.
      {"..\\evil.txt", std::nullopt},
      {"../evil.txt", std::nullopt},
      {"a\\..\\..\\evil.txt", std::nullopt},
      {"a\\..\\b", std::nullopt},
      {"...\\evil.txt", std::nullopt},
      {".. \\evil.txt", std::nullopt},
      {"\\abs.txt", std::nullopt},
      {"/abs.txt", std::nullopt},
      {"\\\\server\\share\\x", std::nullopt},
      {"C:\\evil.txt", std::nullopt},
      {"C:evil.txt", std::nullopt},
      {"a.txt:stream", std::nullopt},
      {"CON", std::nullopt},
      {"dir\\nul.txt", std::nullopt},
      {"LPT1", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {std::string("a\x01"), std::nullopt},
  };
  for (const auto& [entry, safe] : cases) EXPECT_EQ(SafeEntryPath(entry), safe) << entry;
}

class SevenZipTest : public PayloadTest {
 protected:
  // The library file has to be present, or extraction fails before it gets to the archive.
  SevenZipTest() { fake.files.AddFile(kLibrary, "library"); }

  // The order of the entries matters to the tests: index 3 is the first VORI\GRLDR and index 4 a
  // second one of the same name with other content. The fourth value of an entry marks a folder.
  static FakeArchiveLayout Sample(const std::string& password = "pw") {
    FakeArchiveLayout layout;
    layout.password = password;
    layout.entries = {
        {"Fbinst.menu", "menu", kTime},
        {"VORI", "", kTime, true},
        {"VORI\\VORI\\GRUB\\MENU.LST", "title PE", kTime + 20'000'000},
        {"VORI\\GRLDR", "loader", kTime},
        {"VORI\\GRLDR", "second of the same name", kTime},
        {"Empty\\", "", kTime, true},
    };
    return layout;
  }

  // An empty name list asks for the whole archive, and error may be null.
  bool Extract(const Strings& names, std::string* error, const std::string& password = "pw",
               const std::string& archive = kArchive) {
    return TSevenZipClass::ExtractArchive(kLibrary, archive, kDest, names, error, password);
  }
};

// The content decides, not the name: every file here ends in .7z. The signature has to be
// complete, so its first five bytes alone are not enough, and neither is one with a different last
// byte.
TEST_F(SevenZipTest, SignatureDecides) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {fakes::kSevenZipSignature + "rest", true},
      {fakes::kSevenZipSignature, true},
      {fakes::kSevenZipSignature.substr(0, 5), false},
      {"7z\xBC\xAF\x27\x1D rest", false},
      {"PK\x03\x04 zip", false},
      {"", false},
  };
  int n = 0;
  for (const auto& [content, is7z] : cases) {
    const std::string file = "C:\\s\\f" + std::to_string(++n) + ".7z";
    fake.files.AddFile(file, content);
    EXPECT_EQ(TSevenZipClass::IsSevenZipFile(file), is7z) << n;
  }
  EXPECT_FALSE(TSevenZipClass::IsSevenZipFile("C:\\s\\missing.7z"));
}

TEST_F(SevenZipTest, AllEntriesWithTreeTimesAndOverwrite) {
  archives.Add(kArchive, Sample());
  // The existing file has other content and another time, so the checks below show that both are
  // replaced.
  fake.files.AddFile("C:\\out\\Fbinst.menu", "old menu", 5);
  // Old text in the caller's string must be cleared on success, or it would read as an error.
  std::string error = "stale";
  ASSERT_TRUE(Extract({}, &error));
  EXPECT_EQ(error, "");
  EXPECT_EQ(fake.files.Content("C:\\out\\Fbinst.menu"), "menu") << "overwritten";
  EXPECT_EQ(fake.files.Find("C:\\out\\Fbinst.menu")->lastWriteUtc, kTime);
  EXPECT_EQ(fake.files.Content("C:\\out\\VORI\\VORI\\GRUB\\MENU.LST"), "title PE");
  EXPECT_EQ(fake.files.Find("C:\\out\\VORI\\VORI\\GRUB\\MENU.LST")->lastWriteUtc, kTime + 20'000'000);
  // A folder entry with nothing in it still has to be made.
  EXPECT_TRUE(fake.files.DirExists("C:\\out\\Empty"));
  ASSERT_EQ(archives.opens.size(), 1u);
  EXPECT_EQ(archives.opens[0].library, kLibrary);
  EXPECT_EQ(archives.opens[0].archive, kArchive);
}

TEST_F(SevenZipTest, NamedEntriesFirstMatchOnlyAndMissingNamesPassed) {
  archives.Add(kArchive, Sample());
  std::string error;
  ASSERT_TRUE(Extract({"vori/grldr", "No\\Such\\Entry", "VORI\\VORI\\GRUB\\menu.lst"}, &error));
  EXPECT_EQ(error, "");
  // The files come out in the order and spelling of the archive, not of the request: vori/grldr
  // was asked for first but is written second. Names match without regard to letter case or to the
  // kind of slash.
  EXPECT_EQ(archives.written, (Strings{"C:\\out\\VORI\\VORI\\GRUB\\MENU.LST", "C:\\out\\VORI\\GRLDR"}));
  // The later entry of the same name would have left its own content here.
  EXPECT_EQ(fake.files.Content("C:\\out\\VORI\\GRLDR"), "loader") << "the first entry of that name";
  EXPECT_FALSE(fake.files.Exists("C:\\out\\Fbinst.menu"));

  archives.written.clear();
  ASSERT_TRUE(Extract({"No\\Such\\Entry"}, &error)) << "nothing to do is no failure";
  EXPECT_TRUE(archives.written.empty());
}

TEST_F(SevenZipTest, EmptyListExtractsEverything) {
  archives.Add(kArchive, Sample());
  // A caller that does not want the text can pass null.
  ASSERT_TRUE(Extract({}, nullptr));
  // All six entries count, with both folders and both entries named VORI\GRLDR. The rule of the
  // first match applies only to a list of names.
  EXPECT_EQ(archives.written.size(), 6u);
}

// False with an empty text is how a file that is missing or no 7z archive is reported. The old
// text has to be cleared here too, so that it is not taken for the library's message.
TEST_F(SevenZipTest, NotA7zFileFailsWithoutText) {
  fake.files.AddFile("C:\\in\\text.7z", "just some text, named like an archive");
  std::string error = "stale";
  EXPECT_FALSE(Extract({}, &error, "pw", "C:\\in\\text.7z"));
  EXPECT_EQ(error, "");
  EXPECT_FALSE(Extract({}, &error, "pw", "C:\\in\\missing.7z"));
  EXPECT_EQ(error, "");
  EXPECT_TRUE(archives.opens.empty()) << "the library is not asked";
}

TEST_F(SevenZipTest, WrongPasswordFailsWithTheLibrarysMessage) {
  archives.Add(kArchive, Sample("right-one"));
  std::string error;
  EXPECT_FALSE(Extract({}, &error, "wrong-one"));
  EXPECT_NE(error, "");
  // Neither the right password nor the one that was tried may appear in the message, since it can
  // reach the user or a log.
  EXPECT_EQ(error.find("right-one"), std::string::npos);
  EXPECT_EQ(error.find("wrong-one"), std::string::npos);
  EXPECT_TRUE(archives.written.empty());
}

TEST_F(SevenZipTest, MissingLibraryFails) {
  archives.Add(kArchive, Sample());
  fake.files.RemoveFile(kLibrary);
  std::string error;
  EXPECT_FALSE(Extract({}, &error));
  // The message has to name the library, so that the user can tell a missing tool from a bad
  // archive.
  EXPECT_NE(error.find("7za.dll"), std::string::npos) << error;
}

TEST_F(SevenZipTest, EntryLeavingTheDestinationRefusesEverything) {
  for (const char* evil : {"..\\..\\Windows\\evil.dll", "C:\\evil.dll", "C:evil.dll", "\\evil.dll",
                           "a/../../evil.dll"}) {
    archives.written.clear();
    FakeArchiveLayout layout = Sample();
    // The six entries of Sample stand before this one and after.txt follows it. If paths were
    // checked one at a time during extraction, those six would already be on disk when the bad one
    // was met.
    layout.entries.push_back({evil, "payload of an attacker", kTime});
    layout.entries.push_back({"after.txt", "after", kTime});
    archives.Add(kArchive, layout);
    std::string error;
    EXPECT_FALSE(Extract({}, &error)) << evil;
    EXPECT_NE(error.find("Unsafe path"), std::string::npos) << error;
    // The message quotes the entry as the archive spells it, not in a tidied form.
    EXPECT_NE(error.find(evil), std::string::npos) << error;
    EXPECT_TRUE(archives.written.empty()) << evil << ": nothing at all is written";
  }
  // Naming only safe entries of such an archive works.
  std::string error;
  // The archive is the one from the last round of the loop and still holds its bad entry. Only the
  // entries picked by name are checked, so this request goes through.
  EXPECT_TRUE(Extract({"after.txt"}, &error)) << error;
  EXPECT_EQ(archives.written, Strings{"C:\\out\\after.txt"});
}

// The driver's part only: a library that fails on one entry makes the
// extraction fail with an error, and the files written before it stay. What
// the real library does with damaged data is proven under wine.
TEST_F(SevenZipTest, LibraryFailingOnAnEntryFailsTheExtractionAndKeepsEarlierFiles) {
  FakeArchiveLayout layout = Sample();
  // The index depends on the order in Sample; change both together.
  layout.entries[3].corrupt = true;  // VORI\GRLDR
  archives.Add(kArchive, layout);
  std::string error;
  EXPECT_FALSE(Extract({}, &error));
  EXPECT_NE(error, "");
  EXPECT_TRUE(fake.files.FileExists("C:\\out\\Fbinst.menu"));
  // The second entry of this name comes right after the broken one and is not written either, so
  // the extraction stops at the failure instead of going on.
  EXPECT_FALSE(fake.files.Exists("C:\\out\\VORI\\GRLDR"));
}

TEST_F(SevenZipTest, NoDestinationIsRefused) {
  archives.Add(kArchive, Sample());
  std::string error;
  // With an empty destination the entries would become relative paths and land wherever the
  // process happens to be working, so the call is refused before anything is written.
  EXPECT_FALSE(TSevenZipClass::ExtractArchive(kLibrary, kArchive, "", {}, &error, "pw"));
  EXPECT_NE(error, "");
  EXPECT_TRUE(archives.written.empty());
}

// ---------------------------------------------------------------- payload operations

class SevenZipPayloadTest : public SevenZipTest {
 protected:
  static constexpr const char* kUD = "C:\\VBX\\Data\\File\\UD.7z";
  static constexpr const char* kBoot = "C:\\VBX\\Data\\File\\Boot.7z";
  static constexpr const char* kOther = "C:\\VBX\\Data\\File\\Other.7z";

  // Payload archives take their password from the build settings. The operations of TSevenZipClass
  // pass that same password, so an archive built in another way would not open.
  static FakeArchiveLayout Payload(std::vector<FakeArchiveEntry> entries) {
    return FakeArchiveLayout{Settings().archivePassword, std::move(entries)};
  }
  // Two tests depend on this order: Back.jpg is at index 3, where a later test erases it, and the
  // personal defaults are expected in the order given here.
  static FakeArchiveLayout UD() {
    return Payload({
        {"MYSET", "[Veltrobox]\r\n", kTime},
        {"Res.7z", "res archive", kTime},
        {"VORI\\VORI\\Desk.jpg", "desk picture", kTime},
        {"Back.jpg", "back picture", kTime},
        {"VORI\\VORI\\GRUB\\MENU.LST", "menu of the drive", kTime},
        {"VORI\\VORI\\GRUB\\MESSAGE", "message", kTime},
        {"VORI\\VORI\\IMGS\\SUPPORT.IMG1", "floppy", kTime},
        {"Fbinst.menu", "fb menu", kTime},
    });
  }
  // The check for an open comes first, because back() on an empty list is undefined.
  bool UsedArchivePassword() const {
    return !archives.opens.empty() && archives.opens.back().password == Settings().archivePassword;
  }
};

TEST_F(SevenZipPayloadTest, UnverifiedArchiveIsNeverOpened) {
  archives.Add(kBoot, Payload({{"BIOS\\NT6\\bootmgr", "x", kTime}}));
  TSevenZipClass zip(Config());
  EXPECT_FALSE(zip.ExtractBoot()) << "not listed";
  EXPECT_EQ(zip.LastError, kFileVerifyError);
  // The digest is listed for the good archive and the file is changed afterwards, so the listed
  // value no longer fits.
  List(kBoot);
  // The signature is kept, so the digest check is the only thing that can reject this file.
  fake.files.AddFile(kBoot, fakes::kSevenZipSignature + "altered");
  EXPECT_FALSE(zip.ExtractBoot()) << "altered";
  EXPECT_EQ(zip.LastError, kFileVerifyError);
  // An archive is checked before the library sees it, so neither attempt may leave an open behind.
  EXPECT_TRUE(archives.opens.empty());
}

TEST_F(SevenZipPayloadTest, ExtractBootOtherAndUD) {
  archives.Add(kBoot, Payload({{"BIOS\\NT6\\bootmgr", "x", kTime}, {"UEFI\\boot\\Boot.sdi", "sdi", kTime}}));
  archives.Add(kOther, Payload({{"EFI\\boot\\bootx64.efi", "efi", kTime}, {"VBX.ico", "ico", kTime}}));
  archives.Add(kUD, UD());
  // Each archive has to be listed after it is added, because List takes the digest of the file as
  // it is now.
  for (const char* a : {kBoot, kOther, kUD}) List(a);
  TSevenZipClass zip(Config());
  const std::string work = Config().WorkDir;
  // A successful operation must clear the text of an earlier failure.
  zip.LastError = "stale";

  ASSERT_TRUE(zip.ExtractBoot());
  EXPECT_EQ(zip.LastError, "");
  EXPECT_TRUE(UsedArchivePassword());
  // Boot and UD unpack straight into the work folder, while Other gets a subfolder of its own.
  EXPECT_TRUE(fake.files.FileExists(work + "UEFI\\boot\\Boot.sdi"));

  ASSERT_TRUE(zip.ExtractOther());
  EXPECT_TRUE(fake.files.FileExists(work + "Other\\EFI\\boot\\bootx64.efi"));
  EXPECT_TRUE(fake.files.FileExists(work + "Other\\VBX.ico"));

  ASSERT_TRUE(zip.ExtractUD());
  EXPECT_TRUE(fake.files.FileExists(work + "VORI\\VORI\\IMGS\\SUPPORT.IMG1"));
  EXPECT_TRUE(fake.files.FileExists(work + "Fbinst.menu"));
}

TEST_F(SevenZipPayloadTest, LibraryErrorBecomesLastError) {
  FakeArchiveLayout layout = Payload({{"a", "a", kTime}, {"b", "b", kTime}});
  // The second entry is broken, so the message below has to name b and not the first entry.
  layout.entries[1].corrupt = true;
  archives.Add(kUD, layout);
  List(kUD);
  TSevenZipClass zip(Config());
  EXPECT_FALSE(zip.ExtractUD());
  // The library's own text is passed on unchanged instead of one of the fixed messages, so the
  // user learns which entry is damaged.
  EXPECT_EQ(zip.LastError, "Data error: b");
}

TEST_F(SevenZipPayloadTest, PersonalDefaultsAreTheSixEntriesOfThePairs) {
  archives.Add(kUD, UD());
  List(kUD);
  TSevenZipClass zip(Config());
  ASSERT_TRUE(zip.ExtractPersonalDefaults("C:\\defaults"));
  // Six of the eight entries are written, with their folders kept. SUPPORT.IMG1 and Fbinst.menu
  // are left out because they have no working copy in the user's folder.
  EXPECT_EQ(archives.written, (Strings{"C:\\defaults\\MYSET", "C:\\defaults\\Res.7z",
                                       "C:\\defaults\\VORI\\VORI\\Desk.jpg", "C:\\defaults\\Back.jpg",
                                       "C:\\defaults\\VORI\\VORI\\GRUB\\MENU.LST",
                                       "C:\\defaults\\VORI\\VORI\\GRUB\\MESSAGE"}));
}

class SevenZipCopiesTest : public SevenZipPayloadTest {
 protected:
  // Working copies equal to the archive's entries.
  void MakeCopies() {
    // These two only have to exist. Their content differs from the archive and they get no time,
    // and the copies still count as current, so the user's edits do not make them stale.
    fake.files.AddFile(std::string(kUserData) + "MYSET", "anything");
    fake.files.AddFile(std::string(kUserData) + "MENU.LST", "edited by the user");
    // These five are compared with their entries by size and time. The names differ: Desk.jpg is
    // kept as Desk.tmp, Back.jpg as Back.tmp, VORI\VORI\GRUB\MENU.LST as gfba and MESSAGE as MSG.
    // The content here has the length of the one in UD, such as 17 bytes for gfba.
    const std::pair<const char*, const char*> sized[] = {{"Res.7z", "res archive"},
                                                         {"Desk.tmp", "desk picture"},
                                                         {"Back.tmp", "back picture"},
                                                         {"gfba", "menu of the drive"},
                                                         {"MSG", "message"}};
    for (const auto& [name, content] : sized)
      fake.files.AddFile(std::string(kUserData) + name, content, kTime);
  }
  // The archive has to be in place before List takes its digest, and List makes the configuration
  // on the way.
  void SetUp() override {
    archives.Add(kUD, UD());
    List(kUD);
    MakeCopies();
  }
};

TEST_F(SevenZipCopiesTest, CurrentCopies) {
  TSevenZipClass zip(Config());
  EXPECT_TRUE(zip.PersonalCopiesCurrent());
  EXPECT_TRUE(UsedArchivePassword());
  // The library path comes from the configuration, as the caller passes none.
  EXPECT_EQ(archives.opens.back().library, kLibrary);
}

TEST_F(SevenZipCopiesTest, OneSecondLaterIsTheSameDosTime) {
  // 10:20:30 and 10:20:31 fall into the same two-second step.
  fake.files.AddFile(std::string(kUserData) + "gfba", "menu of the drive", kTime + 10'000'000);
  TSevenZipClass zip(Config());
  // Comparing the full file times would call this copy stale although nothing changed, since DOS
  // times hold only even seconds.
  EXPECT_TRUE(zip.PersonalCopiesCurrent());
}

TEST_F(SevenZipCopiesTest, StaleCopies) {
  // Each case changes one copy and leaves the others as they were, so a failure points to a single
  // rule.
  struct Case {
    const char* name;
    const char* copy;
    std::optional<std::string> content;  // nullopt: delete the copy
    int64_t time;
  };
  // The first case keeps the time and changes the size, the second keeps the size and moves the
  // time by one whole DOS step. Either difference alone has to be enough.
  const Case cases[] = {
      {"size differs", "Desk.tmp", std::string("desk picture, edited"), kTime},
      {"two seconds later", "gfba", std::string("menu of the drive"), kTime + 20'000'000},
      {"copy missing", "MSG", std::nullopt, 0},
      {"MYSET missing", "MYSET", std::nullopt, 0},
      {"MENU.LST missing", "MENU.LST", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    // Every round starts from a full set of current copies; otherwise a copy deleted in one case
    // would make all later ones pass for the wrong reason.
    MakeCopies();
    const std::string copy = std::string(kUserData) + c.copy;
    if (c.content) fake.files.AddFile(copy, *c.content, c.time);
    else fake.files.RemoveFile(copy);
    TSevenZipClass zip(Config());
    EXPECT_FALSE(zip.PersonalCopiesCurrent()) << c.name;
  }
}

TEST_F(SevenZipCopiesTest, PairsMissingFromTheArchiveArePassedOver) {
  FakeArchiveLayout layout = UD();
  // The index is the place of Back.jpg in UD().
  layout.entries.erase(layout.entries.begin() + 3);  // no Back.jpg
  archives.Add(kUD, layout);
  // SetUp listed the earlier archive, so the digest has to be taken again or the check would stop
  // at verification.
  List(kUD);
  // The copy is gone as well, yet the result stays true: a pair counts only when the archive has
  // its entry.
  fake.files.RemoveFile(std::string(kUserData) + "Back.tmp");
  TSevenZipClass zip(Config());
  EXPECT_TRUE(zip.PersonalCopiesCurrent());
}

TEST_F(SevenZipCopiesTest, UnverifiedArchiveIsAVerifyError) {
  fake.files.AddFile(kUD, fakes::kSevenZipSignature + "altered");
  TSevenZipClass zip(Config());
  EXPECT_FALSE(zip.PersonalCopiesCurrent());
  // Stale copies give false too, so LastError is what tells a rejected archive from copies that
  // merely need renewing.
  EXPECT_EQ(zip.LastError, kFileVerifyError);
  EXPECT_TRUE(archives.opens.empty());
}

// ---------------------------------------------------------------- tool archives

class SevenZipToolTest : public SevenZipTest {
 protected:
  static constexpr const char* kPACmd = "C:\\VBX\\Data\\Bin\\PACmd.7z";
  // A function and not a constant, because the work folder gets its name only when the
  // configuration is made.
  std::string Program() { return Config().WorkDir + "PACMDforUSB\\PartAssist.exe"; }
};

// No archive is put in place at all, so success shows that a program already there ends the work
// before any verification or extraction.
TEST_F(SevenZipToolTest, PresentProgramNeedsNothing) {
  fake.files.AddFile(Program(), "tool");
  std::string error;
  EXPECT_TRUE(EnsureTool(Config(), kPACmd, Program(), Config().WorkDir, error));
  EXPECT_TRUE(archives.opens.empty());
}

TEST_F(SevenZipToolTest, ArchiveIsVerifiedThenExtracted) {
  archives.Add(kPACmd, {Settings().archivePassword,
                        {{"PACMDforUSB\\PartAssist.exe", "tool", kTime},
                         {"PACMDforUSB_NT5\\PartAssist.exe", "old tool", kTime}}});
  std::string error;
  // The archive is good but not yet listed. The same call succeeds below once List has run, so the
  // list alone makes the difference.
  EXPECT_FALSE(EnsureTool(Config(), kPACmd, Program(), Config().WorkDir, error));
  EXPECT_EQ(error, kFileVerifyError);
  List(kPACmd);
  EXPECT_TRUE(EnsureTool(Config(), kPACmd, Program(), Config().WorkDir, error));
  EXPECT_EQ(fake.files.Content(Program()), "tool");
}

TEST_F(SevenZipToolTest, ArchiveWithoutTheProgramIsAnExtractError) {
  archives.Add(kPACmd, {Settings().archivePassword, {{"readme.txt", "no tool here", kTime}}});
  List(kPACmd);
  std::string error;
  // The archive verifies and unpacks without an error, so only a look for the program afterwards
  // can notice that it is not there.
  EXPECT_FALSE(EnsureTool(Config(), kPACmd, Program(), Config().WorkDir, error));
  EXPECT_EQ(error, kFileExtractError);
}

TEST_F(SevenZipToolTest, BrokenExtractionIsNotASuccess) {
  // The program stands before the broken entry and is already unpacked when the failure comes.
  // Finding it on disk is therefore no proof of success; the result of the extraction has to
  // count. The last value of an entry marks it as damaged.
  FakeArchiveLayout layout{Settings().archivePassword,
                       {{"PACMDforUSB\\PartAssist.exe", "tool", kTime},
                        {"PACMDforUSB\\engine.dll", "dll", kTime, false, true}}};
  archives.Add(kPACmd, layout);
  List(kPACmd);
  std::string error;
  EXPECT_FALSE(EnsureTool(Config(), kPACmd, Program(), Config().WorkDir, error));
  // The library's text is given here, not the general extraction error used when the program is
  // absent.
  EXPECT_EQ(error, "Data error: PACMDforUSB\\engine.dll");
}

}  // namespace
}  // namespace vbx::testing
