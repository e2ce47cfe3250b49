// The personalisation class over the fake platform and a fake archive library.
#include "boot/CustomDiyClass.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "payload/PayloadTestSupport.h"
#include "payload/SevenZip.h"
#include "core/BuildSettings.h"
#include "core/Path.h"

namespace vbx::testing {
namespace {

using fakes::FakeArchiveEntry;
using fakes::FakeArchiveLayout;
using fakes::FileTimeOf;
using Strings = std::vector<std::string>;

constexpr const char* kLibrary = "C:\\VBX\\Data\\Bin\\7za.dll";
constexpr const char* kDiy = "C:\\VBX\\Data\\Bin\\Diy.exe";
constexpr const char* kUD = "C:\\VBX\\Data\\File\\UD.7z";
const int64_t kTime = FileTimeOf(2021, 6, 15, 10, 20, 30);
const std::string kUser = kUserData;
const std::string kRes = kUser + "Res.7z";
const std::string kCustom = kUser + "Custom\\";

class CustomDiyTest : public PayloadTest {
 protected:
  CustomDiyTest() {
    fake.files.AddFile(kLibrary, "library");
    fake.files.AddFile(kDiy, "the editor");
  }

  // The package in the user data folder, and UD.7z whose defaults match the copies.
  void SetUpPayload(const std::string& config, bool corruptMessage = false) {
    // The archive is made first and its bytes read back, because UD.7z must carry the very same
    // Res.7z as its default. The second write gives the file on disk the time of that entry.
    archives.Add(kRes, {Settings().resourcePassword, {{"Config.ini", config, kTime}}});
    const std::string resBytes = fake.files.Content(kRes);
    fake.files.AddFile(kRes, resBytes, kTime);
    // The order matters, since tests reach entries by position: 3 is Back.jpg and 5 is MESSAGE.
    // The three floppy images are not defaults and have no working copy.
    FakeArchiveLayout ud{Settings().archivePassword,
                         {{"MYSET", "[Veltrobox]\r\n", kTime},
                          {"Res.7z", resBytes, kTime},
                          {"VORI\\VORI\\Desk.jpg", "desk picture", kTime},
                          {"Back.jpg", "back picture", kTime},
                          {"VORI\\VORI\\GRUB\\MENU.LST", "menu of the drive", kTime},
                          {"VORI\\VORI\\GRUB\\MESSAGE", "message", kTime},
                          {"VORI\\VORI\\IMGS\\A.IMG", "floppy a", kTime},
                          {"VORI\\VORI\\IMGS\\B.IMG", "floppy b", kTime},
                          {"VORI\\VORI\\IMGS\\C.IMG", "floppy c", kTime}}};
    if (corruptMessage) ud.entries[5].corrupt = true;
    archives.Add(kUD, ud);
    List(kUD);
    List(kDiy);
  }
  // Makes copies that count as current. MYSET and MENU.LST may hold the user's own changes, so
  // they get no matching time, and MENU.LST even has other text than its default, while gfba keeps
  // the unedited menu. Of the files written here, only those in the table must match their
  // defaults in size and time.
  void MakeCurrentCopies() {
    fake.files.AddFile(kUser + "MYSET", "[Veltrobox]\r\n");
    fake.files.AddFile(kUser + "MENU.LST", "edited");
    const std::pair<const char*, const char*> sized[] = {{"Desk.tmp", "desk picture"},
                                                         {"Back.tmp", "back picture"},
                                                         {"gfba", "menu of the drive"},
                                                         {"MSG", "message"}};
    for (const auto& [name, content] : sized) fake.files.AddFile(kUser + name, content, kTime);
  }
  // Removes a folder and everything in it (as a finished task clears the work folder).
  void RemoveTree(const std::string& folder) {
    const std::string key = fakes::FakeFileSystem::Key(folder);
    // The added backslash limits the match to paths below the folder; without it a sibling whose
    // name merely begins the same would go too. erase returns the next node, so the loop steps on
    // only when it keeps one.
    for (auto it = fake.files.nodes.begin(); it != fake.files.nodes.end();)
      it = it->first == key || it->first.rfind(key + "\\", 0) == 0 ? fake.files.nodes.erase(it) : std::next(it);
  }
  size_t ExtractionsOf(const std::string& archive) const {
    size_t n = 0;
    for (const auto& open : archives.opens) n += path::SameText(open.archive, archive) ? 1 : 0;
    return n;
  }
};

// Covers the awkward lists: the first img value has blanks around it and a blank element in the
// middle, the last one is blanks only. Tools thus names A.IMG and B.IMG, Games C.IMG and Blank
// nothing.
const char* kThreeItems =
    "[Tools]\r\nimg= A.IMG, ,B.IMG \r\n[Games]\r\nimg=C.IMG\r\n[Blank]\r\nimg=  \r\n";

TEST_F(CustomDiyTest, ToolPathIsTheEditorInTheToolFolder) {
  TCustomDiyClass diy(Config());
  EXPECT_EQ(diy.ToolPath, kDiy);
}

// Each entry point checks the editor before it does its work, so no archive is opened and no
// process started. The refusal is told through LastError, while TaskError stays empty.
TEST_F(CustomDiyTest, UnverifiedEditorStopsEverything) {
  SetUpPayload(kThreeItems);
  fake.files.AddFile(kDiy, "altered editor");
  TCustomDiyClass diy(Config());
  EXPECT_FALSE(diy.PrepareCopies());
  EXPECT_EQ(diy.LastError, "File verify error");
  EXPECT_FALSE(diy.OpenPackage());
  EXPECT_FALSE(diy.RunEditor());
  EXPECT_TRUE(archives.opens.empty());
  EXPECT_TRUE(fake.processes.started.empty());
  EXPECT_EQ(diy.TaskError, "");
}

TEST_F(CustomDiyTest, CurrentCopiesAreKeptAndTheCustomFolderIsMade) {
  SetUpPayload(kThreeItems);
  MakeCurrentCopies();
  TCustomDiyClass diy(Config());
  ASSERT_TRUE(diy.PrepareCopies());
  EXPECT_TRUE(fake.files.DirExists(kCustom));
  EXPECT_TRUE(fake.shell.deletes.empty());
  EXPECT_EQ(fake.files.Content(kUser + "MENU.LST"), "edited");
}

TEST_F(CustomDiyTest, StaleCopiesAreResetAndReplacedByTheDefaults) {
  SetUpPayload(kThreeItems);
  MakeCurrentCopies();
  // Same time as the default but 16 bytes against 12, so the size alone makes this copy stale. One
  // stale copy is enough to replace the whole set.
  fake.files.AddFile(kUser + "Desk.tmp", "an older picture", kTime);
  TCustomDiyClass diy(Config());
  ASSERT_TRUE(diy.PrepareCopies());
  ASSERT_EQ(fake.shell.deletes.size(), 2u);
  EXPECT_EQ(fake.shell.deletes[0], kUser + "*");
  // The extraction folder lies in the work folder and is deleted afterwards.
  const std::string extraction = fake.shell.deletes[1] + "\\";
  EXPECT_TRUE(path::SameText(path::ExtractFilePath(fake.shell.deletes[1]), Config().WorkDir))
      << extraction;
  EXPECT_EQ(fake.files.Content(extraction + "VORI\\VORI\\Desk.jpg"), "desk picture");
  // Each default over its working copy, in the order of the pairs.
  using Copy = std::pair<std::string, std::string>;
  // Seven copies come from six files, because the default menu is written twice: to gfba, which
  // stays unedited, and to MENU.LST, which the user may change.
  EXPECT_EQ(fake.shell.copies,
            (std::vector<Copy>{{extraction + "MYSET", kUser + "MYSET"},
                               {extraction + "Res.7z", kUser + "Res.7z"},
                               {extraction + "VORI\\VORI\\Desk.jpg", kUser + "Desk.tmp"},
                               {extraction + "Back.jpg", kUser + "Back.tmp"},
                               {extraction + "VORI\\VORI\\GRUB\\MENU.LST", kUser + "gfba"},
                               {extraction + "VORI\\VORI\\GRUB\\MENU.LST", kUser + "MENU.LST"},
                               {extraction + "VORI\\VORI\\GRUB\\MESSAGE", kUser + "MSG"}}));
  EXPECT_EQ(diy.TaskError, "");
}

TEST_F(CustomDiyTest, FirstFailedCopyStops) {
  SetUpPayload(kThreeItems);
  TCustomDiyClass diy(Config());
  // Reset succeeds (nothing is removed in the fake); the defaults are there,
  // but a copy source that is missing ends the copying.
  archives.archives[path::LowerAscii(kUD)].entries.erase(
      archives.archives[path::LowerAscii(kUD)].entries.begin() + 3);  // Back.jpg
  // The entry was taken out of the fake's table, so UD.7z on disk still matches its listing and
  // the extraction goes through. The gap shows only at the fourth pair, after three copies have
  // been made.
  EXPECT_FALSE(diy.PrepareCopies());
  EXPECT_EQ(fake.shell.copies.size(), 3u) << "MYSET, Res.7z and Desk.tmp only";
}

// Unlike an absent entry, a corrupt one makes the extraction fail as a whole. Not even MYSET, the
// first of the pairs and itself undamaged, is copied.
TEST_F(CustomDiyTest, MissingDefaultsGiveTheTaskErrorText) {
  SetUpPayload(kThreeItems, /*corruptMessage=*/true);
  TCustomDiyClass diy(Config());
  EXPECT_FALSE(diy.PrepareCopies());
  EXPECT_EQ(diy.TaskError, "个性化设置所需文件缺失。");
  EXPECT_TRUE(fake.shell.copies.empty()) << "nothing copied";
}

TEST_F(CustomDiyTest, FailedResetCopiesNothing) {
  SetUpPayload(kThreeItems);
  fake.shell.fileOpResult = false;
  TCustomDiyClass diy(Config());
  EXPECT_FALSE(diy.PrepareCopies());
  ASSERT_FALSE(fake.shell.deletes.empty());
  EXPECT_EQ(fake.shell.deletes[0], kUser + "*");
  EXPECT_TRUE(fake.shell.copies.empty());
  // The extraction folder made for the defaults is deleted again.
  ASSERT_EQ(fake.shell.deletes.size(), 2u);
  EXPECT_TRUE(path::SameText(path::ExtractFilePath(fake.shell.deletes[1]), Config().WorkDir));
}

// A finished make or ISO task has removed the work folder: the extraction
// folder is made inside a new one.
TEST_F(CustomDiyTest, AWorkFolderRemovedByATaskIsMadeAgain) {
  SetUpPayload(kThreeItems);
  MakeCurrentCopies();
  fake.files.AddFile(kUser + "Desk.tmp", "an older picture", kTime);
  const std::string work = path::ExcludeTrailingDelimiter(Config().WorkDir);
  RemoveTree(work);
  ASSERT_FALSE(fake.files.Exists(work));
  TCustomDiyClass diy(Config());
  ASSERT_TRUE(diy.PrepareCopies()) << diy.LastError;
  EXPECT_EQ(diy.TaskError, "");
  EXPECT_TRUE(fake.files.DirExists(work));
  EXPECT_EQ(fake.shell.copies.size(), 7u);
  EXPECT_TRUE(fake.files.DirExists(kCustom)) << "the editor's folder is there after the reset";
}

// Without the defaults at hand nothing of the user's is reset.
TEST_F(CustomDiyTest, NothingIsResetUnlessTheDefaultsCameOut) {
  struct Case {
    const char* name;
    bool corruptDefaults;
    bool workFolderBlocked;
  };
  // Both cases run in one fixture, so the records are cleared at the start of each round and the
  // work folder is restored at its end. SetUpPayload also rebuilds UD.7z, so the corrupt entry is
  // gone before the second case.
  for (const Case& c : {Case{"defaults damaged", true, false}, Case{"no work folder can be made", false, true}}) {
    SCOPED_TRACE(c.name);
    fake.shell.deletes.clear();
    fake.shell.copies.clear();
    SetUpPayload(kThreeItems, c.corruptDefaults);
    MakeCurrentCopies();
    fake.files.AddFile(kUser + "Desk.tmp", "an older picture", kTime);
    fake.files.AddFile(kCustom + "MENU.LST", "the user's own menu");
    const std::string work = path::ExcludeTrailingDelimiter(Config().WorkDir);
    if (c.workFolderBlocked) {
      RemoveTree(work);
      fake.files.unwritableDirs.insert(path::LowerAscii(path::ExtractFileDir(work)));
    }
    TCustomDiyClass diy(Config());
    EXPECT_FALSE(diy.PrepareCopies());
    EXPECT_EQ(diy.TaskError, "个性化设置所需文件缺失。");
    // Other deletes are allowed, such as the cleaning up of an extraction folder. Only the pattern
    // that empties the user data folder must be absent.
    for (const auto& deleted : fake.shell.deletes) EXPECT_NE(deleted, kUser + "*");
    EXPECT_TRUE(fake.shell.copies.empty());
    fake.files.unwritableDirs.clear();
    fake.files.AddDir(work);
  }
}

TEST_F(CustomDiyTest, PackageItemsNamesAndImages) {
  SetUpPayload(kThreeItems);
  MakeCurrentCopies();
  TCustomDiyClass diy(Config());
  EXPECT_EQ(diy.ItemCount(), 0) << "no package open";
  ASSERT_TRUE(diy.OpenPackage());
  ASSERT_FALSE(archives.opens.empty());
  EXPECT_EQ(archives.opens.back().archive, kRes);
  EXPECT_EQ(archives.opens.back().password, Settings().resourcePassword);
  const std::string folder = diy.PackageDir();
  EXPECT_TRUE(fake.files.FileExists(folder + "Config.ini"));

  EXPECT_EQ(diy.ItemCount(), 3);
  EXPECT_EQ(diy.GetName(0), "Tools");
  EXPECT_EQ(diy.GetName(1), "Games");
  EXPECT_EQ(diy.GetName(2), "Blank");
  EXPECT_EQ(diy.GetName(3), "");
  // The outer blanks are gone, but the blank middle element stays as one space. GetImgs does not
  // drop it; CleanImageName is what turns such an element into an empty name.
  EXPECT_EQ(diy.GetImgs("Tools"), (Strings{"A.IMG", " ", "B.IMG"}));
  EXPECT_EQ(diy.GetImgs("Games"), (Strings{"C.IMG"}));
  EXPECT_EQ(diy.GetImgs("Blank"), Strings{});
  EXPECT_EQ(diy.GetImgs("Nowhere"), Strings{});

  diy.ClosePackage();
  EXPECT_EQ(diy.PackageDir(), "");
  ASSERT_FALSE(fake.shell.deletes.empty());
  EXPECT_EQ(fake.shell.deletes.back(), path::ExcludeTrailingDelimiter(folder));
  EXPECT_EQ(diy.ItemCount(), 0);
}

TEST_F(CustomDiyTest, PackageWithoutConfigHasNoItems) {
  SetUpPayload(kThreeItems);
  // Only the fake's table is replaced. The file on disk keeps its size and time, so the copies
  // still count as current and the package opens, just without its Config.ini.
  archives.archives[path::LowerAscii(kRes)] = {Settings().resourcePassword, {{"Other.txt", "x", kTime}}};
  MakeCurrentCopies();
  TCustomDiyClass diy(Config());
  ASSERT_TRUE(diy.OpenPackage());
  EXPECT_EQ(diy.ItemCount(), 0);
  EXPECT_EQ(diy.GetName(0), "");
  EXPECT_EQ(diy.GetImgs("Tools"), Strings{});
}

TEST_F(CustomDiyTest, UnextractablePackageDoesNotOpen) {
  SetUpPayload(kThreeItems);
  archives.archives[path::LowerAscii(kRes)].entries[0].corrupt = true;
  MakeCurrentCopies();
  TCustomDiyClass diy(Config());
  EXPECT_FALSE(diy.OpenPackage());
  EXPECT_NE(diy.LastError, "");
  EXPECT_EQ(diy.PackageDir(), "");
  EXPECT_FALSE(fake.shell.deletes.empty()) << "its folder is deleted again";
}

// The two fallbacks differ: without a selection file the item is not selected, but once a file
// exists a key it lacks counts as selected. The file is chosen anew at each call, since the same
// object sees each one as it appears.
TEST_F(CustomDiyTest, SelectionRules) {
  TCustomDiyClass diy(Config());
  EXPECT_FALSE(diy.GetSelected("Tools")) << "no selection file at all";
  fake.files.AddFile(kUser + "MYSET", "[Veltrobox]\r\nGames=0\r\nTools=1\r\n");
  EXPECT_TRUE(diy.GetSelected("Tools"));
  EXPECT_FALSE(diy.GetSelected("Games"));
  EXPECT_TRUE(diy.GetSelected("Missing")) << "a missing key counts as selected";
  // The values are the reverse of those in the other file, so the answers show which one was read.
  // The one in Custom wins while both exist.
  fake.files.AddFile(kCustom + "MYSET", "[Veltrobox]\r\nTools=0\r\nGames=1\r\n");
  EXPECT_EQ(diy.SelectionFile(), kCustom + "MYSET");
  EXPECT_FALSE(diy.GetSelected("Tools"));
  EXPECT_TRUE(diy.GetSelected("Games"));
}

// A name with a path part is refused whole and not cut down to its last part: "..\..\evil.img"
// gives an empty string, not "evil.img".
TEST_F(CustomDiyTest, ImageNamesAreTrimmedAndConfinedToTheImageFolder) {
  EXPECT_EQ(CleanImageName(" A.IMG "), "A.IMG");
  EXPECT_EQ(CleanImageName("  "), "");
  EXPECT_EQ(CleanImageName("..\\..\\evil.img"), "");
  EXPECT_EQ(CleanImageName("sub\\x.img"), "");
  EXPECT_EQ(CleanImageName("C:\\x.img"), "");
  EXPECT_EQ(CleanImageName(".."), "");
}

TEST_F(CustomDiyTest, ExtractUDImagesTakesTheSelectedItemsOnly) {
  SetUpPayload(kThreeItems);
  MakeCurrentCopies();
  // Only Games is switched off. Tools and Blank have no key and so count as selected, which leaves
  // A.IMG and B.IMG to extract; the blank element between them adds nothing.
  fake.files.AddFile(kUser + "MYSET", "[Veltrobox]\r\nGames=0\r\n");
  TCustomDiyClass diy(Config());
  ASSERT_TRUE(diy.ExtractUDImages());
  const std::string work = Config().WorkDir;
  EXPECT_EQ(fake.files.Content(work + "VORI\\VORI\\IMGS\\A.IMG"), "floppy a");
  EXPECT_EQ(fake.files.Content(work + "VORI\\VORI\\IMGS\\B.IMG"), "floppy b");
  EXPECT_FALSE(fake.files.FileExists(work + "VORI\\VORI\\IMGS\\C.IMG"));
  EXPECT_EQ(archives.opens.back().password, Settings().archivePassword);
  EXPECT_EQ(diy.PackageDir(), "") << "the package is closed again";
}

TEST_F(CustomDiyTest, ExtractUDImagesWithNothingToTakeLeavesUD7zAlone) {
  // Every item falls out for another reason: Tools is switched off, the elements of Blank are
  // empty once trimmed, and the name in Evil has a path part. Having nothing to extract is a
  // success, not an error.
  SetUpPayload("[Tools]\r\nimg=A.IMG\r\n[Blank]\r\nimg= , \r\n[Evil]\r\nimg=..\\x.img\r\n");
  MakeCurrentCopies();
  fake.files.AddFile(kUser + "MYSET", "[Veltrobox]\r\nTools=0\r\n");
  TCustomDiyClass diy(Config());
  const size_t before = archives.written.size();
  ASSERT_TRUE(diy.ExtractUDImages());
  EXPECT_EQ(ExtractionsOf(kUD), 1u) << "only the currency check";
  for (size_t i = before; i < archives.written.size(); ++i)
    EXPECT_EQ(archives.written[i].find("IMGS"), std::string::npos) << archives.written[i];
}

TEST_F(CustomDiyTest, ExtractUDImagesNeedsAVerifiedArchive) {
  SetUpPayload(kThreeItems);
  MakeCurrentCopies();
  // The signature is kept, so the file still begins like a 7z archive and it is the check against
  // its listing that turns it down. That happens before any open, even the one for comparing the
  // copies.
  fake.files.AddFile(kUD, fakes::kSevenZipSignature + "altered");
  TCustomDiyClass diy(Config());
  EXPECT_FALSE(diy.ExtractUDImages());
  EXPECT_EQ(diy.LastError, "File verify error");
  EXPECT_TRUE(archives.opens.empty());
}

TEST_F(CustomDiyTest, RunEditorShowsTheEditorAndWaitsWithoutLimit) {
  SetUpPayload(kThreeItems);
  MakeCurrentCopies();
  TCustomDiyClass diy(Config());
  ASSERT_TRUE(diy.RunEditor());
  ASSERT_EQ(fake.processes.started.size(), 1u);
  EXPECT_EQ(fake.processes.started[0].commandLine, "\"C:\\VBX\\Data\\Bin\\Diy.exe\"");
  EXPECT_EQ(fake.processes.started[0].showState, platform::kSwShow);
  // One wait with the infinite limit, because the user may keep the editor open for as long as
  // they like.
  EXPECT_EQ(fake.processes.waits, (std::vector<uint32_t>{platform::kInfinite}));

  fake.processes.behaviour = [](const platform::ProcessStart&) {
    fakes::FakeRun run;
    run.startFails = true;
    return run;
  };
  EXPECT_FALSE(diy.RunEditor());
}

}  // namespace
}  // namespace vbx::testing
