/*
 * Exercises the file helpers against in-memory fakes: two folder walks, drive selection, temporary
 * files, file facts, in-place replacement, shell tree operations and SHA-1 digests. Tests first
 * arrange files, drives or environment values on the fixture's FakePlatform, then call the helper,
 * then check both its result and the traces left in the fakes. Some walk tests put a specialised
 * file system in place of the fixture's to act or take notes while a folder is being listed.
 * Table-driven tests reuse one fixture, so state from an earlier row has to be overwritten or
 * cleared before the next call.
 */
#include "core/FileHelpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "core/Path.h"
#include "fakes/FakePlatform.h"

namespace vbx {
namespace {

using platform::DriveType;
using platform::LocalTime;
using Strings = std::vector<std::string>;

class FileHelpersTest : public ::testing::Test {
 protected:
  fakes::FakePlatform fake;
};

// ---------------------------------------------------------------- ListFiles

class ListFilesTest : public FileHelpersTest {
 protected:
  // Two levels below sub show the order of nested folders, and z.txt sorts after the folders, so
  // files placed last in the results come from the walk and not from the alphabet.
  ListFilesTest() {
    fake.files.AddFile("C:\\r\\a.txt");
    fake.files.AddFile("C:\\r\\b.log");
    fake.files.AddFile("C:\\r\\sub\\c.txt");
    fake.files.AddFile("C:\\r\\sub\\deep\\d.txt");
    fake.files.AddFile("C:\\r\\sub2.txt\\e.txt");  // a folder whose name matches *.txt
    fake.files.AddFile("C:\\r\\z.txt");
    fake.files.AddDir("C:\\empty");
  }
};

// Subfolders are finished before the files beside them, at each level: deep\d.txt, then sub\c.txt,
// and the files of C:\r last.
TEST_F(ListFilesTest, DeeperFoldersComeBeforeTheirParent) {
  Strings list;
  EXPECT_TRUE(ListFiles("C:\\r", list));
  EXPECT_EQ(list, (Strings{"C:\\r\\sub\\deep\\d.txt", "C:\\r\\sub\\c.txt",
                           "C:\\r\\sub2.txt\\e.txt", "C:\\r\\a.txt", "C:\\r\\b.log",
                           "C:\\r\\z.txt"}));
}

TEST_F(ListFilesTest, IncludeFoldersPutsEachFolderFirstInItsOwnList) {
  Strings list;
  EXPECT_TRUE(ListFiles("C:\\r", list, "*.*", true));
  EXPECT_EQ(list, (Strings{"C:\\r\\sub\\deep", "C:\\r\\sub\\deep\\d.txt", "C:\\r\\sub",
                           "C:\\r\\sub\\c.txt", "C:\\r\\sub2.txt", "C:\\r\\sub2.txt\\e.txt",
                           "C:\\r", "C:\\r\\a.txt", "C:\\r\\b.log", "C:\\r\\z.txt"}));

  // A start folder given with its trailing delimiter is not listed itself.
  list.clear();
  // Ten entries become nine: index 6 held C:\r above and now holds a.txt, while the subfolders are
  // still listed.
  EXPECT_TRUE(ListFiles("C:\\r\\", list, "*.*", true));
  EXPECT_EQ(list.size(), 9u);
  EXPECT_EQ(list.front(), "C:\\r\\sub\\deep");
  EXPECT_EQ(list[6], "C:\\r\\a.txt");
}

// FindFiles differs here: its masks do not keep the walk out of a folder.
TEST_F(ListFilesTest, MaskAppliesToFoldersToo) {
  Strings list;
  EXPECT_TRUE(ListFiles("C:\\r", list, "*.txt"));
  // "sub" does not match *.txt and is not entered; "sub2.txt" is.
  EXPECT_EQ(list, (Strings{"C:\\r\\sub2.txt\\e.txt", "C:\\r\\a.txt", "C:\\r\\z.txt"}));
}

TEST_F(ListFilesTest, NothingFound) {
  Strings list;
  // An existing empty folder, a missing folder and a mask without matches all give the same false,
  // so the caller cannot tell them apart.
  EXPECT_FALSE(ListFiles("C:\\empty", list));
  EXPECT_FALSE(ListFiles("C:\\missing", list));
  EXPECT_FALSE(ListFiles("C:\\r", list, "*.exe"));
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(ListFiles("C:\\empty", list, "*.*", true));  // the folder itself
  EXPECT_EQ(list, Strings{"C:\\empty"});
}

// ---------------------------------------------------------------- FindFiles

class FindFilesTest : public FileHelpersTest {
 protected:
  // The walk goes over these files until the test ends.
  void Use(fakes::FakeFileSystem& files) {
    // Copies the installed platform and changes only the file pointer, so environment and drives
    // still come from the fixture. The file system passed in must stay alive for as long as
    // helpers are called.
    platform::Platform p = platform::Os();
    p.files = &files;
    platform::InstallPlatform(p);
    replaced_ = true;
  }
  // A file system given to Use is a local of the test body and is gone by now, so the fixture's
  // own fakes are installed again while they still exist.
  ~FindFilesTest() override {
    if (replaced_)
      platform::InstallPlatform(platform::Platform{&fake.processes, &fake.env, &fake.registry,
                                                   &fake.files, &fake.drives, &fake.shell});
  }
  FindFilesTest() {
    fake.files.AddFile("C:\\a\\f1.TXT");
    fake.files.AddFile("C:\\a\\f2.log");
    fake.files.AddFile("C:\\a\\readme");
    fake.files.AddFile("C:\\a\\b\\g.txt");
    fake.files.AddFile("C:\\a\\b\\c\\h.txt");
    fake.files.AddFile("C:\\top.txt");
  }
  // Runs the collecting form into an empty list and checks on each call that the returned flag
  // agrees with whether anything was found. Depth 0 sets no limit.
  Strings Find(const std::string& folder, const Strings& masks, bool dirsOnly = false,
               bool includeFolders = false, int depth = 0, const std::atomic<bool>* cancel = nullptr) {
    Strings list;
    bool found = FindFiles(cancel, folder, masks, dirsOnly, includeFolders, list, depth);
    EXPECT_EQ(found, !list.empty());
    return list;
  }

 private:
  bool replaced_ = false;
};

TEST_F(FindFilesTest, Masks) {
  // Entries come in listing order and a folder is walked where it is met, so b is finished before
  // f1.TXT. ListFiles instead puts all subfolders ahead of the files.
  const Strings all{"C:\\a\\b\\c\\h.txt", "C:\\a\\b\\g.txt", "C:\\a\\f1.TXT", "C:\\a\\f2.log",
                    "C:\\a\\readme"};
  struct Case {
    Strings masks;
    Strings expected;
  };
  // A mask with a leading dot is compared with the whole extension and any other mask with the
  // whole name, both ignoring case. No masks, or .* alone, lets everything through, even readme
  // with no extension.
  const Case cases[] = {
      {{}, all},
      {{".*"}, all},
      {{".txt"}, {"C:\\a\\b\\c\\h.txt", "C:\\a\\b\\g.txt", "C:\\a\\f1.TXT"}},
      {{".LOG", ".TxT"}, {"C:\\a\\b\\c\\h.txt", "C:\\a\\b\\g.txt", "C:\\a\\f1.TXT", "C:\\a\\f2.log"}},
      {{"README"}, {"C:\\a\\readme"}},        // a whole name, any case
      {{"f1.txt", ".log"}, {"C:\\a\\f1.TXT", "C:\\a\\f2.log"}},
      {{"txt"}, {}},                          // not an extension without its dot
      {{"f1"}, {}},                           // whole names only
      {{"*.txt"}, {}},                        // no wildcards
      {{".tx"}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Find("C:\\a", c.masks), c.expected) << ::testing::PrintToString(c.masks);
  }
  // A trailing delimiter on the start folder must not double up in the reported paths.
  EXPECT_EQ(Find("C:\\a\\", {}), all);
}

TEST_F(FindFilesTest, FoldersOnlyAndWithFolders) {
  EXPECT_EQ(Find("C:\\a", {}, true, true), (Strings{"C:\\a\\b", "C:\\a\\b\\c"}));
  // With folders only, files are dropped, and without includeFolders the folders are dropped too,
  // so nothing is left.
  EXPECT_EQ(Find("C:\\a", {}, true, false), Strings{});
  // Masks filter files only: b and c match no mask, yet they are reported and entered.
  EXPECT_EQ(Find("C:\\a", {".txt"}, false, true),
            (Strings{"C:\\a\\b", "C:\\a\\b\\c", "C:\\a\\b\\c\\h.txt", "C:\\a\\b\\g.txt",
                     "C:\\a\\f1.TXT"}));
}

TEST_F(FindFilesTest, DepthIsCountedFromTheDriveRoot) {
  struct Case {
    const char* start;
    int depth;
    bool includeFolders;
    Strings expected;
  };
  // A folder below the start is entered only if its depth is less than the limit. With limit 3,
  // C:\a\b at depth 2 is entered and gives g.txt, while C:\a\b\c at depth 3 is not. The start
  // folder is listed regardless: C:\a with limit 1 gives the same files as with limit 2.
  const Case cases[] = {
      // C:\a\b lies at depth 2: not entered.
      {"C:\\a", 2, false, {"C:\\a\\f1.TXT", "C:\\a\\f2.log", "C:\\a\\readme"}},
      {"C:\\a", 2, true, {"C:\\a\\b", "C:\\a\\f1.TXT", "C:\\a\\f2.log", "C:\\a\\readme"}},
      {"C:\\a", 1, false, {"C:\\a\\f1.TXT", "C:\\a\\f2.log", "C:\\a\\readme"}},
      {"C:\\a", 3, false, {"C:\\a\\b\\g.txt", "C:\\a\\f1.TXT", "C:\\a\\f2.log", "C:\\a\\readme"}},
      {"C:\\", 2, false, {"C:\\a\\f1.TXT", "C:\\a\\f2.log", "C:\\a\\readme", "C:\\top.txt"}},
      {"C:\\", 1, false, {"C:\\top.txt"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Find(c.start, {}, false, c.includeFolders, c.depth), c.expected)
        << c.start << " limit " << c.depth;
  }
}

// A file system that raises a cancel flag when a given folder is listed.
class CancellingFiles : public fakes::FakeFileSystem {
 public:
  std::atomic<bool>* flag = nullptr;
  std::string trigger;
  // The entries are fetched before the flag goes up, so the walk receives a full listing with the
  // cancel already set. That exposes a walk which looks at the flag only before listing a folder.
  // The folder arrives with its trailing delimiter, so the trigger needs one too.
  std::vector<platform::DirEntry> List(const std::string& folder, const std::string& mask) override {
    auto entries = FakeFileSystem::List(folder, mask);
    if (path::SameText(folder, trigger)) flag->store(true);
    return entries;
  }
};

TEST_F(FindFilesTest, CancelStopsTheSearch) {
  // A flag that is already set stops the walk before the first entry.
  std::atomic<bool> cancel{true};
  EXPECT_EQ(Find("C:\\a", {}, false, true, 0, &cancel), Strings{});

  CancellingFiles files;
  files.AddFile("C:\\s\\a.txt");
  files.AddFile("C:\\s\\m\\x.txt");
  files.AddFile("C:\\s\\z.txt");
  Use(files);

  // A run without a trigger first, to show that all three files are found when nobody cancels. The
  // flag pointer is still null, which is fine because the empty trigger matches no listed folder.
  cancel = false;
  EXPECT_EQ(Find("C:\\s", {}, false, false, 0, &cancel),
            (Strings{"C:\\s\\a.txt", "C:\\s\\m\\x.txt", "C:\\s\\z.txt"}));
  files.flag = &cancel;
  files.trigger = "C:\\s\\m\\";
  // a.txt was met before m was listed and is kept. x.txt was in the listing that raised the flag
  // and is dropped, and z.txt is not reached after the return from m.
  EXPECT_EQ(Find("C:\\s", {}, false, false, 0, &cancel), Strings{"C:\\s\\a.txt"});
  EXPECT_TRUE(cancel.load());
}

// A file system that notes, as each folder is listed, how many entries the
// walk has handed over by then.
class WatchedFiles : public fakes::FakeFileSystem {
 public:
  // Must point at the receiving list before a walk starts, because List reads its size on each
  // call.
  const Strings* handed = nullptr;
  std::vector<std::string> listings;  // "folder: count"
  std::vector<platform::DirEntry> List(const std::string& folder, const std::string& mask) override {
    listings.push_back(folder + ": " + std::to_string(handed->size()));
    return FakeFileSystem::List(folder, mask);
  }
};

TEST_F(FindFilesTest, EachEntryIsHandedOverTheMomentTheWalkMeetsIt) {
  WatchedFiles files;
  files.AddFile("C:\\s\\a.iso");
  files.AddFile("C:\\s\\m\\x.iso");
  files.AddFile("C:\\s\\m\\y.txt");
  files.AddFile("C:\\s\\z.iso");
  Use(files);

  struct Case {
    bool includeFolders;
    // By the time m is listed, a.iso has been handed over, hence 1, or 2 when m itself is reported
    // first. A walk that gathered results and delivered them at the end would show 0.
    Strings handed, listings;
  } cases[] = {
      {false, {"C:\\s\\a.iso", "C:\\s\\m\\x.iso", "C:\\s\\z.iso"}, {"C:\\s\\: 0", "C:\\s\\m\\: 1"}},
      {true, {"C:\\s\\a.iso", "C:\\s\\m", "C:\\s\\m\\x.iso", "C:\\s\\z.iso"}, {"C:\\s\\: 0", "C:\\s\\m\\: 2"}},
  };
  for (const auto& c : cases) {
    Strings handed;
    files.handed = &handed;
    // Cleared for each row, and compared before FindFiles runs below, because that second walk
    // adds its own listings.
    files.listings.clear();
    FindFilesEach(nullptr, "C:\\s", {".iso"}, false, c.includeFolders,
                  [&](const std::string& entry) { handed.push_back(entry); }, 0);
    EXPECT_EQ(handed, c.handed) << c.includeFolders;
    EXPECT_EQ(files.listings, c.listings) << c.includeFolders;
    // The same entries, in the same order, as the listing form gives.
    Strings list;
    FindFiles(nullptr, "C:\\s", {".iso"}, false, c.includeFolders, list, 0);
    EXPECT_EQ(list, handed) << c.includeFolders;
  }
}

// Before 6.1 a folder whose name ends in a dot is listed with one more dot, x.. for x., while the
// caller still sees the real name. The extra dot belongs to the path used for listing only.
TEST_F(FindFilesTest, FolderNameEndingInDotBeforeWindows7) {
  fake.files.AddFile("C:\\d\\x.\\k.txt");
  struct Case {
    uint32_t major, minor;
    const char* descended;
  };
  const Case cases[] = {
      {5, 1, "C:\\d\\x..\\"},
      {6, 0, "C:\\d\\x..\\"},
      {6, 1, "C:\\d\\x.\\"},
      {10, 0, "C:\\d\\x.\\"},
  };
  for (const Case& c : cases) {
    fake.env.version.major = c.major;
    fake.env.version.minor = c.minor;
    // The fake keeps adding to this record, so without the clear the second row would also see the
    // folders of the first.
    fake.files.listed.clear();
    Strings list = Find("C:\\d", {}, false, true);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.front(), "C:\\d\\x.");  // the folder is reported by its name
    EXPECT_EQ(fake.files.listed, (Strings{"C:\\d\\", c.descended})) << c.major << "." << c.minor;
  }
  fake.env.version.major = 6;
  fake.env.version.minor = 1;
  EXPECT_EQ(Find("C:\\d", {}), Strings{"C:\\d\\x.\\k.txt"});
}

// ---------------------------------------------------------------- drives

struct DriveSpec {
  char letter;
  DriveType type;
  std::optional<uint64_t> free;  // nullopt: not ready
  // On by default, so rows name it only for a drive whose root must refuse writes.
  bool writable = true;
};

class DrivesTest : public FileHelpersTest {
 protected:
  // Replaces the whole drive set, so rows do not depend on one another. The read-only marks are
  // cleared as well; otherwise a D: refused in one row would stay refused in the next.
  void SetDrives(const std::vector<DriveSpec>& specs) {
    fake.drives.drives.clear();
    fake.files.readOnlyDirs.clear();
    for (const DriveSpec& d : specs) {
      // A drive that is not ready has no free space and gets a total of 0; the others get twice
      // their free space.
      fake.drives.Add(d.letter, d.type, d.free, d.free.value_or(0) * 2);
      const std::string root = std::string(1, d.letter) + ":\\";
      fake.files.AddDir(root);
      if (!d.writable) fake.files.readOnlyDirs.insert(fakes::FakeFileSystem::Key(root));
    }
  }
};

TEST_F(DrivesTest, PickDataDrive) {
  // Short names keep each table row on one line.
  const DriveType F = DriveType::Fixed, R = DriveType::Removable;
  struct Case {
    const char* name;
    Strings args;
    std::vector<DriveSpec> drives;
    const char* expected;
    const char* windowsDir = "C:\\Windows";
  };
  // Without a list, ready and writable fixed drives compete on free space, and the Windows drive
  // is only the fallback. In the first row C: has 1000 but holds Windows, E: has 500 but is
  // removable and G: is not ready, so F: with 300 beats D: with 100. An /inst list replaces these
  // rules: any drive type counts, the Windows drive may win, and if no listed drive can be used
  // the answer is empty, not a fallback.
  const Case cases[] = {
      {"most free fixed drive, Windows drive skipped",
       {},
       {{'C', F, 1000}, {'D', F, 100}, {'E', R, 500}, {'F', F, 300}, {'G', F, std::nullopt}},
       "F:\\"},
      {"ties keep the earlier drive", {}, {{'C', F, 1000}, {'D', F, 300}, {'F', F, 300}}, "D:\\"},
      {"a root that is not writable is passed over",
       {},
       {{'C', F, 1000}, {'D', F, 300, false}, {'F', F, 100}},
       "F:\\"},
      {"the Windows drive only when nothing else", {}, {{'C', F, 1000}, {'D', R, 50}}, "C:\\"},
      {"nothing else writable", {}, {{'C', F, 1000}, {'D', F, 300, false}}, "C:\\"},
      {"Windows on D", {}, {{'C', F, 10}, {'D', F, 1000}}, "C:\\", "D:\\Windows"},
      {"no candidate at all", {}, {{'C', F, 1000, false}, {'D', R, 50}, {'E', DriveType::CdRom, 9}}, ""},
      {"no drives", {}, {}, ""},
      {"inst list: only those letters, any type",
       {"/inst:e,F"},
       {{'C', F, 1000}, {'D', F, 900}, {'E', R, 500}, {'F', R, 600}},
       "F:\\"},
      {"inst list, switch in any case", {"-INSTd"}, {{'D', R, 10}, {'E', F, 900}}, "D:\\"},
      {"inst list names the Windows drive", {"/inst:c"}, {{'C', F, 1000}, {'D', F, 900}}, "C:\\"},
      {"inst list drive not ready", {"/inst:e"}, {{'D', F, 900}, {'E', R, std::nullopt}}, ""},
      {"inst list of two-letter items matches nothing", {"/inst:de"}, {{'D', F, 900}, {'E', F, 9}}, ""},
      {"an empty inst value counts as no list", {"/inst:"}, {{'D', F, 900}, {'E', R, 5000}}, "D:\\"},
      {"the Windows folder after /inst is no list", {"/inst", "E:\\Windows"}, {{'D', F, 900}, {'E', R, 5000}}, "D:\\"},
  };
  // Arguments and Windows folder are assigned for each row, so a switch or folder from an earlier
  // row cannot carry over.
  for (const Case& c : cases) {
    fake.env.arguments = c.args;
    fake.env.windowsDir = c.windowsDir;
    SetDrives(c.drives);
    EXPECT_EQ(PickDataDrive(), c.expected) << c.name;
  }
}

TEST_F(DrivesTest, FirstFreeDriveLetter) {
  const DriveType F = DriveType::Fixed;
  std::vector<DriveSpec> allTaken;
  for (char l = 'C'; l <= 'Z'; ++l) allTaken.push_back({l, F, 1});
  // Leaves a single gap near the end of the alphabet, which shows that the search runs past the
  // usual letters.
  std::vector<DriveSpec> allButY;
  for (const DriveSpec& d : allTaken)
    if (d.letter != 'Y') allButY.push_back(d);
  struct Case {
    std::vector<DriveSpec> drives;
    const char* expected;
  };
  // The search starts at C:, so A: and B: are not offered even when no drive uses them. With C: to
  // Z: all taken the result is empty.
  const Case cases[] = {
      {{}, "C:"},
      {{{'A', DriveType::Removable, 1}, {'B', DriveType::Removable, 1}}, "C:"},
      {{{'C', F, 1}, {'D', DriveType::CdRom, 1}, {'E', DriveType::CdRom, std::nullopt}}, "E:"},
      {{{'C', F, 1}, {'D', F, 1}, {'E', F, 1}, {'F', F, 1}}, "G:"},
      {allButY, "Y:"},
      {allTaken, ""},
  };
  for (const Case& c : cases) {
    SetDrives(c.drives);
    EXPECT_EQ(FirstFreeDriveLetter(), c.expected);
  }
  EXPECT_EQ(fake.drives.lastBufferChars, 210u);
}

TEST_F(DrivesTest, DriveTextForms) {
  // Three different figures, so that mixed-up output parameters cannot pass unnoticed.
  fake.drives.drives["C:\\"].space = platform::DiskFreeSpace{100, 500, 150};
  fake.drives.Add('D', DriveType::CdRom, std::nullopt);
  // Only the drive letter counts: any case, with or without colon, and a longer path after it is
  // ignored.
  for (const char* text : {"c", "C:", "C:\\", "c:\\windows\\system32"}) {
    EXPECT_TRUE(IsDriveReady(text)) << text;
    int64_t free = 0, total = 0, totalFree = 0;
    EXPECT_TRUE(GetDiskFree(text, free, total, totalFree)) << text;
    EXPECT_EQ(free, 100);
    EXPECT_EQ(total, 500);
    EXPECT_EQ(totalFree, 150);
  }
  // D: exists but is not ready, Q: does not exist, and the rest do not begin with a drive letter.
  // All fail in the same way.
  for (const char* text : {"D:", "d:\\", "Q:", "", "1:", "\\\\server\\share"}) {
    EXPECT_FALSE(IsDriveReady(text)) << text;
    // Starting from 1 proves that a failed call sets the outputs to zero and does not just leave
    // them alone.
    int64_t free = 1, total = 1, totalFree = 1;
    EXPECT_FALSE(GetDiskFree(text, free, total, totalFree)) << text;
    EXPECT_EQ(free, 0);
    EXPECT_EQ(total, 0);
    EXPECT_EQ(totalFree, 0);
  }
}

// ---------------------------------------------------------------- temporary files

TEST_F(FileHelpersTest, IsDirWritableLeavesNothingBehind) {
  // Counting all nodes catches a leftover probe file whatever its name is.
  const size_t before = fake.files.nodes.size();
  EXPECT_TRUE(IsDirWritable("C:\\Temp"));
  EXPECT_TRUE(IsDirWritable("C:\\Temp\\"));
  EXPECT_EQ(fake.files.nodes.size(), before);
  EXPECT_FALSE(IsDirWritable("C:\\missing"));
  fake.files.readOnlyDirs.insert(fakes::FakeFileSystem::Key("C:\\Temp"));
  EXPECT_FALSE(IsDirWritable("C:\\Temp"));
}

TEST_F(FileHelpersTest, MakeTempFileNameKeepsOrDeletesTheFile) {
  // The first file is kept on purpose: it still occupies its name when the second one is
  // requested, so the two names must differ.
  const std::string kept = MakeTempFileName("vbx", true);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(path::ExtractFilePath(kept), "C:\\Temp\\");
  EXPECT_EQ(path::ExtractFileName(kept).substr(0, 3), "vbx");
  EXPECT_TRUE(fake.files.FileExists(kept));

  const std::string gone = MakeTempFileName("vbx", false);
  ASSERT_FALSE(gone.empty());
  EXPECT_NE(gone, kept);
  EXPECT_EQ(path::ExtractFilePath(gone), "C:\\Temp\\");
  // With false the caller gets a name whose file has been removed again, so nothing reserves that
  // name afterwards.
  EXPECT_FALSE(fake.files.Exists(gone));

  fake.files.readOnlyDirs.insert(fakes::FakeFileSystem::Key("C:\\Temp"));
  // An empty name is the only sign that no file could be created.
  EXPECT_EQ(MakeTempFileName("vbx", true), "");
}

// ---------------------------------------------------------------- file facts

TEST_F(FileHelpersTest, GetFileSize64) {
  fake.files.AddFile("C:\\d\\image.bin", std::string(12345, 'x'));
  fake.files.AddFile("C:\\d\\empty.bin");
  EXPECT_EQ(GetFileSize64("C:\\d\\image.bin"), 12345);
  EXPECT_EQ(GetFileSize64("c:\\D\\IMAGE.BIN"), 12345);
  // Only image.bin fits this mask, so the expected size does not depend on the order of matches.
  EXPECT_EQ(GetFileSize64("C:\\d\\i*.bin"), 12345);  // the first match
  EXPECT_EQ(GetFileSize64("C:\\d\\empty.bin"), 0);
  // A missing file reports 0 just like an empty one, so callers that care must check for existence
  // separately.
  EXPECT_EQ(GetFileSize64("C:\\d\\missing.bin"), 0);
  EXPECT_EQ(GetFileSize64("C:\\nowhere\\x"), 0);
}

TEST_F(FileHelpersTest, GetFileModifiedIsLocalTimeInTwoSecondSteps) {
  struct Case {
    int64_t utc;
    int offsetMinutes;
    LocalTime expected;
  };
  // The offset is applied and the seconds are then rounded down to an even number. 10:30:45 UTC
  // plus 480 minutes is 18:30:45, which gives 18:30:44. At -300 minutes, 02:00:01 on 1 March falls
  // back to 21:00:01 on 28 February and gives 21:00:00. The last row is one tick short of two
  // seconds and still rounds down to 0.
  const Case cases[] = {
      {fakes::FileTimeOf(2020, 5, 17, 10, 30, 45), 480, {2020, 5, 17, 18, 30, 44}},
      {fakes::FileTimeOf(2020, 5, 17, 10, 30, 46), 480, {2020, 5, 17, 18, 30, 46}},
      {fakes::FileTimeOf(2020, 12, 31, 23, 59, 59), 480, {2021, 1, 1, 7, 59, 58}},
      {fakes::FileTimeOf(2021, 3, 1, 2, 0, 1), -300, {2021, 2, 28, 21, 0, 0}},
      {fakes::FileTimeOf(2024, 2, 29, 12, 0, 0) + 19'999'999, 0, {2024, 2, 29, 12, 0, 0}},
  };
  for (const Case& c : cases) {
    fake.files.localOffsetMinutes = c.offsetMinutes;
    fake.files.AddFile("C:\\d\\f.txt", "x", c.utc);
    LocalTime t;
    ASSERT_TRUE(GetFileModified("C:\\d\\f.txt", t));
    EXPECT_EQ(t, c.expected) << c.expected.year << "-" << c.expected.month << "-" << c.expected.day
                             << " " << c.expected.hour << ":" << c.expected.minute << ":"
                             << c.expected.second;
  }
  // On failure the output keeps the caller's value, unlike GetDiskFree, which sets its outputs to
  // zero.
  LocalTime untouched{1999, 1, 1, 0, 0, 0};
  EXPECT_FALSE(GetFileModified("C:\\d\\missing.txt", untouched));
  EXPECT_EQ(untouched, (LocalTime{1999, 1, 1, 0, 0, 0}));
}

// ---------------------------------------------------------------- ReplaceInFile

TEST_F(FileHelpersTest, ReplaceInFileRewritesInPlace) {
  struct Case {
    std::string content, from, to, expected;
  };
  // The second row goes from 18 bytes to 12. Since the file is rewritten in place, the 6 old bytes
  // at the end would survive if it were not cut to the new length.
  const Case cases[] = {
      {"a-b-a", "a", "xyz", "xyz-b-xyz"},                      // grows, every occurrence
      {"hello world hello!", "hello", "hi", "hi world hi!"},   // shrinks: truncated
      {"aaa", "aa", "b", "ba"},                                // left to right, no overlap
      {"Timeout=5\r\n", "timeout", "x", "Timeout=5\r\n"},      // byte-exact, case counts
      {"abc", "zz", "y", "abc"},
      {"abc", "abc", "", ""},
      {"路径=旧\r\n", "旧", "新新", "路径=新新\r\n"},
  };
  for (const Case& c : cases) {
    fake.files.AddFile("C:\\cfg\\menu.lst", c.content);
    // True means the file could be processed, not that something was replaced: the rows without a
    // match return true as well.
    EXPECT_TRUE(ReplaceInFile("C:\\cfg\\menu.lst", c.from, c.to)) << c.content;
    EXPECT_EQ(fake.files.Content("C:\\cfg\\menu.lst"), c.expected) << c.content;
  }
}

TEST_F(FileHelpersTest, ReplaceInFileClearsAttributes) {
  // A read-only file has to be made writable before the rewrite, and the flag is not put back
  // afterwards.
  fake.files.AddFile("C:\\cfg\\menu.lst", "old", 0,
                     platform::kAttrReadOnly | platform::kAttrHidden | platform::kAttrArchive);
  EXPECT_TRUE(ReplaceInFile("C:\\cfg\\menu.lst", "old", "new"));
  EXPECT_EQ(fake.files.Content("C:\\cfg\\menu.lst"), "new");
  // Only the read-only bit is checked; the test leaves open what becomes of hidden and archive.
  EXPECT_EQ(*fake.files.Attributes("C:\\cfg\\menu.lst") & platform::kAttrReadOnly, 0u);
}

TEST_F(FileHelpersTest, ReplaceInFileMissingOrEqualTexts) {
  EXPECT_FALSE(ReplaceInFile("C:\\cfg\\missing.lst", "a", "b"));
  // A failed call must not create the file as a side effect of opening it.
  EXPECT_FALSE(fake.files.Exists("C:\\cfg\\missing.lst"));

  // Equal texts: the file is not touched at all, not even its attributes.
  fake.files.AddFile("C:\\cfg\\menu.lst", "same", 0, platform::kAttrReadOnly);
  // Only the untouched file matters here; the return value for equal texts is left open.
  ReplaceInFile("C:\\cfg\\menu.lst", "same", "same");
  EXPECT_EQ(fake.files.Content("C:\\cfg\\menu.lst"), "same");
  EXPECT_EQ(*fake.files.Attributes("C:\\cfg\\menu.lst"), platform::kAttrReadOnly);
}

// ---------------------------------------------------------------- trees

TEST_F(FileHelpersTest, TreesGoToTheShell) {
  // The trailing delimiter is removed before the path reaches the shell, as the recorded deletes
  // below show.
  EXPECT_TRUE(DeleteTree("C:\\work\\old\\"));
  EXPECT_TRUE(DeleteTree("C:\\work\\older"));
  EXPECT_EQ(fake.shell.deletes, (Strings{"C:\\work\\old", "C:\\work\\older"}));
  EXPECT_TRUE(CopyTree("C:\\src", "D:\\dst"));
  ASSERT_EQ(fake.shell.copies.size(), 1u);
  EXPECT_EQ(fake.shell.copies[0], std::make_pair(std::string("C:\\src"), std::string("D:\\dst")));
  // The shell's own result is passed on, so its failure has to come out of both helpers.
  fake.shell.fileOpResult = false;
  EXPECT_FALSE(DeleteTree("C:\\x"));
  EXPECT_FALSE(CopyTree("C:\\x", "C:\\y"));
}

// ---------------------------------------------------------------- digests

std::string Pattern(size_t size) {
  std::string s(size, '\0');
  // The period of 251 does not divide the chunk size: 4194304 leaves a remainder of 94, so the
  // second chunk starts with a different byte than the first. Chunks that were repeated or swapped
  // would therefore change the digest.
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// The published SHA-1 test messages, expected in upper-case hex. Both fit into one chunk, so
// joining chunks is left to the next test.
TEST_F(FileHelpersTest, FileDigestHexKnownVectors) {
  fake.files.AddFile("C:\\d\\abc", "abc");
  fake.files.AddFile("C:\\d\\million", std::string(1000000, 'a'));
  EXPECT_EQ(FileDigestHex("C:\\d\\abc"), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  EXPECT_EQ(FileDigestHex("C:\\d\\million"), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F");
}

// Digests of Pattern(n) computed with an independent SHA-1 (Python hashlib).
TEST_F(FileHelpersTest, FileDigestHexReadsFourMiBChunks) {
  struct Case {
    size_t size;
    const char* digest;
    std::vector<uint64_t> done;
  };
  // The first size is exactly one chunk and must give one report, with no extra one for the empty
  // read at the end. The second is two chunks plus 12345 bytes, so the last report covers a
  // partial chunk. The done figures are running totals, not chunk sizes.
  const Case cases[] = {
      {4194304, "077C791119E055E7A0AE5E507089A3F9114836F5", {4194304}},
      {8400953, "FA57DAA4235FBE1CDD1C9A46EF7A431D9414D590", {4194304, 8388608, 8400953}},
  };
  for (const Case& c : cases) {
    fake.files.AddFile("C:\\d\\big.wim", Pattern(c.size));
    std::vector<uint64_t> done;
    std::vector<uint64_t> totals;
    auto progress = [&](uint64_t d, uint64_t total, bool&) {
      done.push_back(d);
      totals.push_back(total);
    };
    EXPECT_EQ(FileDigestHex("C:\\d\\big.wim", progress), c.digest);
    EXPECT_EQ(done, c.done);
    EXPECT_EQ(totals, std::vector<uint64_t>(c.done.size(), c.size));
    EXPECT_EQ(FileDigestHex("C:\\d\\big.wim"), c.digest);  // the same without a callback
  }
}

TEST_F(FileHelpersTest, FileDigestHexEmptyResults) {
  fake.files.AddFile("C:\\d\\big.wim", Pattern(9000000));
  // 9000000 bytes make three chunks, so 3 cancels on the last one. The result is empty even then,
  // although all the data has been read.
  for (int cancelAt : {1, 2, 3}) {
    int calls = 0;
    auto progress = [&](uint64_t, uint64_t, bool& cancel) { cancel = ++calls == cancelAt; };
    EXPECT_EQ(FileDigestHex("C:\\d\\big.wim", progress), "") << cancelAt;
    EXPECT_EQ(calls, cancelAt);  // no further chunk after the cancel
  }

  fake.files.AddFile("C:\\d\\empty.wim");
  int calls = 0;
  // An empty file yields an empty string, not the SHA-1 of no data, and the callback is not
  // called. The result alone cannot tell empty, missing and cancelled apart.
  EXPECT_EQ(FileDigestHex("C:\\d\\empty.wim", [&](uint64_t, uint64_t, bool&) { ++calls; }), "");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(FileDigestHex("C:\\d\\missing.wim"), "");
}

TEST_F(FileHelpersTest, DigestRestoresTheStreamPosition) {
  fake.files.AddFile("C:\\d\\abc", "abc");
  auto file = fake.files.Open("C:\\d\\abc", platform::OpenMode::ReadShared);
  ASSERT_TRUE(file);
  // Moves off the start so that two mistakes would show: hashing only the remaining c, and leaving
  // the stream at its end.
  ASSERT_TRUE(file->Seek(2));
  EXPECT_EQ(Sha1FileHex(*file), "A9993E364706816ABA3E25717850C26C9CD0D89D");  // from the start
  EXPECT_EQ(file->Position(), std::optional<uint64_t>(2));
}

}  // namespace
}  // namespace vbx
