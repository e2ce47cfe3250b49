/*
 * Pins the text results of the path helpers: trailing delimiters, splitting, extension changes,
 * joining, drive roots and ASCII case folding. Each test passes literal strings to free functions
 * and compares what comes back, so no fixture or shared state links the tests and they can run in
 * any order. The larger tests loop over a table and stream the input into the failure message to
 * show which row broke.
 */
#include "core/Path.h"

#include <gtest/gtest.h>

namespace vbx::path {
namespace {

TEST(PathDelimiters, IncludeAndExclude) {
  EXPECT_TRUE(EndsWithDelimiter("C:\\"));
  EXPECT_FALSE(EndsWithDelimiter("C:"));
  EXPECT_FALSE(EndsWithDelimiter(""));
  // Only the backslash counts as a delimiter; a forward slash at the end does not.
  EXPECT_FALSE(EndsWithDelimiter("C:\\a/"));

  EXPECT_EQ(IncludeTrailingDelimiter("C:\\a"), "C:\\a\\");
  EXPECT_EQ(IncludeTrailingDelimiter("C:\\a\\"), "C:\\a\\");
  EXPECT_EQ(IncludeTrailingDelimiter(""), "\\");

  EXPECT_EQ(ExcludeTrailingDelimiter("C:\\a\\"), "C:\\a");
  EXPECT_EQ(ExcludeTrailingDelimiter("C:\\a"), "C:\\a");
  // A drive root gets no special treatment here, while ExtractFileDir below keeps the backslash of
  // "C:\\".
  EXPECT_EQ(ExcludeTrailingDelimiter("C:\\"), "C:");
  EXPECT_EQ(ExcludeTrailingDelimiter("C:\\a\\\\"), "C:\\a\\");  // one delimiter only
  EXPECT_EQ(ExcludeTrailingDelimiter(""), "");
}

TEST(PathSplit, DirPathNameExt) {
  // In each row folder plus name gives back the path, and dir is folder without its last backslash
  // unless that backslash is the root itself.
  struct Case {
    const char* path;
    const char* dir;
    const char* folder;  // ExtractFilePath
    const char* name;
    const char* ext;
  };
  // A dot counts only after the last delimiter, so "C:\\d.x\\noext" has no extension. A final dot
  // is an extension by itself, and ".cfg" is both name and extension.
  const Case cases[] = {
      {"C:\\a\\b.txt", "C:\\a", "C:\\a\\", "b.txt", ".txt"},
      {"C:\\b.txt", "C:\\", "C:\\", "b.txt", ".txt"},
      {"C:\\a\\b\\", "C:\\a\\b", "C:\\a\\b\\", "", ""},
      {"C:\\", "C:\\", "C:\\", "", ""},
      {"C:b.txt", "C:", "C:", "b.txt", ".txt"},
      {"C:", "C:", "C:", "", ""},
      {"\\b.txt", "\\", "\\", "b.txt", ".txt"},
      {"\\\\server\\share\\f", "\\\\server\\share", "\\\\server\\share\\", "f", ""},
      {"b.txt", "", "", "b.txt", ".txt"},
      {"", "", "", "", ""},
      {"C:\\d.x\\a.tar.gz", "C:\\d.x", "C:\\d.x\\", "a.tar.gz", ".gz"},
      {"C:\\d.x\\noext", "C:\\d.x", "C:\\d.x\\", "noext", ""},
      {"C:\\a\\file.", "C:\\a", "C:\\a\\", "file.", "."},
      {"C:\\a\\.cfg", "C:\\a", "C:\\a\\", ".cfg", ".cfg"},
      {"D:\\软件\\文档.中文", "D:\\软件", "D:\\软件\\", "文档.中文", ".中文"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtractFileDir(c.path), c.dir) << c.path;
    EXPECT_EQ(ExtractFilePath(c.path), c.folder) << c.path;
    EXPECT_EQ(ExtractFileName(c.path), c.name) << c.path;
    EXPECT_EQ(ExtractFileExt(c.path), c.ext) << c.path;
  }
}

TEST(PathChangeFileExt, ReplacesOnlyTheLastExtension) {
  EXPECT_EQ(ChangeFileExt("C:\\a\\b.txt", ".ini"), "C:\\a\\b.ini");
  EXPECT_EQ(ChangeFileExt("C:\\a\\b.tar.gz", ".zip"), "C:\\a\\b.tar.zip");
  EXPECT_EQ(ChangeFileExt("C:\\d.x\\b", ".ini"), "C:\\d.x\\b.ini");
  EXPECT_EQ(ChangeFileExt("C:\\a\\b.txt", ""), "C:\\a\\b");
  EXPECT_EQ(ChangeFileExt("b", ".txt"), "b.txt");
  // The drive colon ends the file name search just as a backslash does.
  EXPECT_EQ(ChangeFileExt("C:.x", ".y"), "C:.y");
}

TEST(PathJoin, ExactlyOneDelimiter) {
  struct Case {
    const char* a;
    const char* b;
    const char* expected;
  };
  // An empty second part still adds the delimiter, but an empty first part adds none, so a
  // relative name stays relative.
  const Case cases[] = {
      {"C:\\a", "b.txt", "C:\\a\\b.txt"},
      {"C:\\a\\", "b.txt", "C:\\a\\b.txt"},
      {"C:\\a", "\\b.txt", "C:\\a\\b.txt"},
      {"C:\\a\\", "\\b.txt", "C:\\a\\b.txt"},
      {"C:\\", "b", "C:\\b"},
      {"C:\\a", "b\\c", "C:\\a\\b\\c"},
      {"C:\\a", "", "C:\\a\\"},
      {"", "b.txt", "b.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Join(c.a, c.b), c.expected) << c.a << " + " << c.b;
  }
}

TEST(PathDriveRoot, Cases) {
  EXPECT_EQ(DriveRoot("C:\\a\\b"), "C:\\");
  EXPECT_EQ(DriveRoot("d:"), "d:\\");
  EXPECT_EQ(DriveRoot("e:rel"), "e:\\");
  EXPECT_EQ(DriveRoot("\\\\server\\share"), "");
  EXPECT_EQ(DriveRoot("1:\\"), "");
  EXPECT_EQ(DriveRoot("C"), "");
  EXPECT_EQ(DriveRoot(""), "");
}

TEST(PathCase, FoldsAsciiLettersOnly) {
  EXPECT_TRUE(SameText("C:\\Program Files\\X.EXE", "c:\\program files\\x.exe"));
  EXPECT_TRUE(SameText("", ""));
  EXPECT_FALSE(SameText("abc", "abd"));
  EXPECT_FALSE(SameText("abc", "abcd"));
  EXPECT_FALSE(SameText("@", "`"));   // 0x40 and 0x60 differ by the case bit but are no letters
  EXPECT_FALSE(SameText("[", "{"));
  // In UTF-8 the second bytes are 0x89 and 0xA9, which differ by the case bit, so folding must be
  // limited to A-Z and a-z.
  EXPECT_FALSE(SameText("\u00C9", "\u00E9"));  // É and é: not ASCII, not folded
  EXPECT_TRUE(SameText("软件", "软件"));

  EXPECT_EQ(LowerAscii("AbZ@[`{ 软件 \u00C9"), "abz@[`{ 软件 \u00C9");
  EXPECT_EQ(UpperAscii("aBz@[`{ 软件 \u00E9"), "ABZ@[`{ 软件 \u00E9");
}

}  // namespace
}  // namespace vbx::path
