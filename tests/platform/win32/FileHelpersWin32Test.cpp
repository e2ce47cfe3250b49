// Drive and file helpers on a real (wine) file system.
#include <algorithm>

#include "core/FileHelpers.h"
#include "core/TextHelpers.h"
#include "platform/win32/Win32TestSupport.h"

namespace vbx::testing {
namespace {

class FileHelpersWin32 : public Win32Test {};

std::vector<std::string> Relative(const std::vector<std::string>& list, const std::string& base) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.substr(base.size() + 1));
  return out;
}

TEST_F(FileHelpersWin32, ListFilesPutsDeeperFilesFirst) {
  MakeDir("a");
  MakeDir("a\\b");
  WriteFileBytes(In("top.txt"), "1");
  WriteFileBytes(In("a\\mid.txt"), "2");
  WriteFileBytes(In("a\\b\\deep.txt"), "3");
  std::vector<std::string> list;
  ASSERT_TRUE(ListFiles(Dir(), list));
  EXPECT_EQ(Relative(list, Dir()),
            (std::vector<std::string>{"a\\b\\deep.txt", "a\\mid.txt", "top.txt"}));

  list.clear();
  ASSERT_TRUE(ListFiles(Dir(), list, "*.*", true));
  // Each visited folder leads its own files; the start folder is listed too.
  EXPECT_EQ(list.size(), 6u);
  EXPECT_EQ(list.back(), In("top.txt"));
  EXPECT_NE(std::find(list.begin(), list.end(), In("a\\b")), list.end());

  list.clear();
  EXPECT_FALSE(ListFiles(In("missing"), list));
}

TEST_F(FileHelpersWin32, FindFilesHonoursMasksAndDepth) {
  MakeDir("a");
  MakeDir("a\\b");
  WriteFileBytes(In("x.ISO"), "");
  WriteFileBytes(In("a\\y.iso"), "");
  WriteFileBytes(In("a\\b\\z.iso"), "");
  WriteFileBytes(In("a\\menu.lst"), "");
  std::vector<std::string> list;
  ASSERT_TRUE(FindFiles(nullptr, Dir(), {".iso", "MENU.LST"}, false, false, list, 0));
  std::sort(list.begin(), list.end());
  EXPECT_EQ(Relative(list, Dir()),
            (std::vector<std::string>{"a\\b\\z.iso", "a\\menu.lst", "a\\y.iso", "x.ISO"}));

  // Depth counts from the drive root: stop descending at the depth of "a".
  list.clear();
  ASSERT_TRUE(FindFiles(nullptr, Dir(), {".iso"}, false, false, list, PathDepth(In("a"))));
  EXPECT_EQ(Relative(list, Dir()), std::vector<std::string>{"x.ISO"});

  list.clear();
  ASSERT_TRUE(FindFiles(nullptr, Dir(), {}, true, true, list, 0));
  std::sort(list.begin(), list.end());
  EXPECT_EQ(Relative(list, Dir()), (std::vector<std::string>{"a", "a\\b"}));

  std::atomic<bool> cancel{true};
  list.clear();
  EXPECT_FALSE(FindFiles(&cancel, Dir(), {}, false, false, list, 0));
}

TEST_F(FileHelpersWin32, SizesTimesAndTempFiles) {
  WriteFileBytes(In("five.bin"), "12345");
  EXPECT_EQ(GetFileSize64(In("five.bin")), 5);
  EXPECT_EQ(GetFileSize64(In("f*.bin")), 5);
  EXPECT_EQ(GetFileSize64(In("none.bin")), 0);

  // A last-write time at an odd second comes back rounded down to even.
  SYSTEMTIME local{2021, 3, 0, 14, 15, 9, 27, 0};
  FILETIME localFt, utcFt;
  ASSERT_TRUE(SystemTimeToFileTime(&local, &localFt));
  ASSERT_TRUE(LocalFileTimeToFileTime(&localFt, &utcFt));
  HANDLE h = CreateFileW(win32::Widen(In("five.bin")).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &utcFt));
  CloseHandle(h);
  platform::LocalTime modified;
  ASSERT_TRUE(GetFileModified(In("five.bin"), modified));
  EXPECT_EQ(modified, (platform::LocalTime{2021, 3, 14, 15, 9, 26}));
  EXPECT_FALSE(GetFileModified(In("none.bin"), modified));

  std::string kept = MakeTempFileName("vbx", true);
  ASSERT_FALSE(kept.empty());
  EXPECT_TRUE(platform::Files().FileExists(kept));
  DeleteFileW(win32::Widen(kept).c_str());
  std::string gone = MakeTempFileName("vbx", false);
  ASSERT_FALSE(gone.empty());
  EXPECT_FALSE(platform::Files().Exists(gone));

  EXPECT_TRUE(IsDirWritable(Dir()));
  EXPECT_FALSE(IsDirWritable(In("missing")));
}

TEST_F(FileHelpersWin32, CopyDeleteAndReplace) {
  MakeDir("src");
  MakeDir("src\\sub");
  WriteFileBytes(In("src\\sub\\menu.lst"), "title A\r\ntitle A again\r\n");
  ASSERT_TRUE(CopyTree(In("src"), In("dst")));
  EXPECT_EQ(ReadFileBytes(In("dst\\sub\\menu.lst")), "title A\r\ntitle A again\r\n");

  SetFileAttributesW(win32::Widen(In("dst\\sub\\menu.lst")).c_str(), FILE_ATTRIBUTE_READONLY);
  ASSERT_TRUE(ReplaceInFile(In("dst\\sub\\menu.lst"), "title A", "t B"));
  EXPECT_EQ(ReadFileBytes(In("dst\\sub\\menu.lst")), "t B\r\nt B again\r\n");
  EXPECT_FALSE(ReplaceInFile(In("dst\\none.lst"), "a", "b"));

  // A file beyond MAX_PATH, which the shell's delete cannot reach, goes too.
  std::wstring deep = L"\\\\?\\" + win32::Widen(In("dst"));
  while (deep.size() < 320) {
    deep += L"\\a-rather-long-folder-name";
    CreateDirectoryW(deep.c_str(), nullptr);
  }
  HANDLE file = CreateFileW((deep + L"\\deep.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_READONLY, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);

  ASSERT_TRUE(DeleteTree(In("dst") + "\\"));
  EXPECT_FALSE(platform::Files().Exists(In("dst")));
  EXPECT_TRUE(platform::Files().FileExists(In("src\\sub\\menu.lst")));

  // A wildcard removes what it matches and keeps the folder; a drive is never
  // removed as one tree.
  MakeDir("src\\hidden");
  WriteFileBytes(In("src\\hidden\\h.txt"), "h");
  SetFileAttributesW(win32::Widen(In("src\\hidden")).c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY);
  WriteFileBytes(In("src\\top.txt"), "t");
  ASSERT_TRUE(DeleteTree(In("src") + "\\*"));
  EXPECT_TRUE(platform::Files().DirExists(In("src")));
  size_t left = 0;
  for (const auto& entry : platform::Files().List(In("src") + "\\", "*"))
    left += entry.name != "." && entry.name != "..";
  EXPECT_EQ(left, 0u);
  EXPECT_FALSE(platform::Files().Exists(In("src\\sub")));
  EXPECT_FALSE(DeleteTree("C:\\"));
}

// The copy follows the shell's rules for one source: a folder copied to a
// missing destination becomes it, into an existing folder it lands inside;
// a wildcard copies what it matches into the destination; a file copied to
// a folder lands inside it, to any other name becomes that file. Existing
// files are overwritten, read-only ones too.
TEST_F(FileHelpersWin32, CopyTreeFollowsTheShellsRules) {
  auto tree = [&](const std::string& root) {
    MakeDir(root);
    MakeDir(root + "\\sub");
    WriteFileBytes(In(root + "\\top.txt"), "top");
    WriteFileBytes(In(root + "\\sub\\deep.bin"), std::string(70000, 'd'));
  };
  auto has = [&](const std::string& name, const std::string& bytes) {
    return platform::Files().FileExists(In(name)) && ReadFileBytes(In(name)) == bytes;
  };
  tree("src");
  const std::string deep(70000, 'd');

  // A folder to a missing name: the copy is that name.
  ASSERT_TRUE(CopyTree(In("src"), In("new")));
  EXPECT_TRUE(has("new\\top.txt", "top"));
  EXPECT_TRUE(has("new\\sub\\deep.bin", deep));

  // A folder to an existing folder: inside it, under its own name.
  MakeDir("into");
  ASSERT_TRUE(CopyTree(In("src"), In("into")));
  EXPECT_TRUE(has("into\\src\\sub\\deep.bin", deep));

  // A wildcard: what it matches, merged into the destination; an existing
  // read-only file is overwritten, others there are kept.
  MakeDir("merge");
  MakeDir("merge\\sub");
  WriteFileBytes(In("merge\\top.txt"), "old");
  SetFileAttributesW(win32::Widen(In("merge\\top.txt")).c_str(), FILE_ATTRIBUTE_READONLY);
  WriteFileBytes(In("merge\\sub\\kept.txt"), "kept");
  ASSERT_TRUE(CopyTree(In("src\\*"), In("merge") + "\\"));
  EXPECT_TRUE(has("merge\\top.txt", "top"));
  EXPECT_TRUE(has("merge\\sub\\deep.bin", deep));
  EXPECT_TRUE(has("merge\\sub\\kept.txt", "kept"));
  EXPECT_FALSE(platform::Files().Exists(In("merge\\src")));

  // A wildcard into a folder that does not exist yet: it is made.
  ASSERT_TRUE(CopyTree(In("src\\*.txt"), In("made")));
  EXPECT_TRUE(has("made\\top.txt", "top"));
  EXPECT_FALSE(platform::Files().Exists(In("made\\sub")));

  // A file into an existing folder, and to a new name.
  ASSERT_TRUE(CopyTree(In("src\\top.txt"), In("into")));
  EXPECT_TRUE(has("into\\top.txt", "top"));
  ASSERT_TRUE(CopyTree(In("src\\top.txt"), In("into\\renamed.cfg")));
  EXPECT_TRUE(has("into\\renamed.cfg", "top"));
  // A file over an existing read-only file of the same name.
  SetFileAttributesW(win32::Widen(In("into\\renamed.cfg")).c_str(), FILE_ATTRIBUTE_READONLY);
  WriteFileBytes(In("other.txt"), "other");
  ASSERT_TRUE(CopyTree(In("other.txt"), In("into\\renamed.cfg")));
  EXPECT_TRUE(has("into\\renamed.cfg", "other"));

  // Nothing to copy: a missing file or folder, a wildcard in a missing folder.
  EXPECT_FALSE(CopyTree(In("missing"), In("x")));
  EXPECT_FALSE(CopyTree(In("missing\\*"), In("x")));
  EXPECT_FALSE(platform::Files().Exists(In("x")));
  // The source itself is unchanged.
  EXPECT_TRUE(has("src\\top.txt", "top"));
}

TEST_F(FileHelpersWin32, DigestOfARealFile) {
  // 9 MiB + 3 bytes: three chunks, the last one short.
  std::string data(9 * 1024 * 1024 + 3, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) >> 7);
  WriteFileBytes(In("big.bin"), data);
  std::vector<uint64_t> done;
  std::string digest = FileDigestHex(In("big.bin"), [&](uint64_t d, uint64_t total, bool&) {
    EXPECT_EQ(total, data.size());
    done.push_back(d);
  });
  EXPECT_EQ(done, (std::vector<uint64_t>{4u << 20, 8u << 20, data.size()}));
  // The same bytes through the native hashing path of the test itself.
  WriteFileBytes(In("abc.txt"), "abc");
  EXPECT_EQ(FileDigestHex(In("abc.txt")), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  EXPECT_EQ(digest.size(), 40u);
  EXPECT_EQ(FileDigestHex(In("big.bin")), digest);
  WriteFileBytes(In("empty.bin"), "");
  EXPECT_EQ(FileDigestHex(In("empty.bin")), "");
  EXPECT_EQ(FileDigestHex(In("none.bin")), "");
}

TEST_F(FileHelpersWin32, Drives) {
  auto roots = ListLogicalDrives();
  ASSERT_FALSE(roots.empty());
  EXPECT_NE(std::find(roots.begin(), roots.end(), "C:\\"), roots.end());
  EXPECT_TRUE(IsDriveReady("c"));
  EXPECT_TRUE(IsDriveReady("C:\\"));
  int64_t free = 0, total = 0, totalFree = 0;
  ASSERT_TRUE(GetDiskFree("C:", free, total, totalFree));
  EXPECT_GT(total, 0);
  EXPECT_LE(free, total);

  std::string letter = FirstFreeDriveLetter();
  ASSERT_EQ(letter.size(), 2u);
  const bool listed = std::find(roots.begin(), roots.end(), letter + "\\") != roots.end();
  EXPECT_TRUE(!listed || !IsDriveReady(letter)) << letter;
  EXPECT_FALSE(GetDiskFree(letter, free, total, totalFree));
  EXPECT_EQ(free, 0);

  std::string data = PickDataDrive();
  EXPECT_FALSE(data.empty());
  EXPECT_TRUE(IsDirWritable(data)) << data;
}

}  // namespace
}  // namespace vbx::testing
