/*
 * Pins the text helpers for sizes, versions, file names, paths, line splitting and Windows names.
 * The functions take their whole input as arguments, number separators and the system version
 * included, so the results do not depend on the machine the tests run on. The rows sit mostly at
 * the borders: just below and at a unit step, empty text, stray bytes, trailing delimiters. Texts
 * are handled as UTF-8, and several rows check that multi-byte characters are not taken for single
 * bytes.
 */
#include "core/TextHelpers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vbx {
namespace {

// The first member separates groups of three digits, the second the decimals.
const platform::NumberFormat kEnglish{",", "."};
const platform::NumberFormat kGerman{".", ","};

// The unit is chosen before rounding, so 1048575 bytes stay in KB and show as 1,024.0 KB instead
// of 1.0 MB. Below 1024 the count is whole and has no decimal. A negative size gives an empty
// text. INT64_MAX is one less than 2^63, which in GB rounds to 2^33 = 8,589,934,592.
TEST(TextHelpersFormatByteSize, StepsAndRounding) {
  struct Case {
    int64_t bytes;
    const char* expected;
  };
  const Case cases[] = {
      {-1, ""},
      {INT64_MIN, ""},
      {0, "0 bytes"},
      {512, "512 bytes"},
      {1023, "1,023 bytes"},
      {1024, "1.0 KB"},
      {1535, "1.5 KB"},          // 1.499 rounds up at one decimal
      {1536, "1.5 KB"},
      {1280, "1.3 KB"},          // exactly 1.25: half away from zero, not to even
      {1048575, "1,024.0 KB"},   // 1023.999 carries into the integer part
      {1048576, "1.0 MB"},
      {1073741823, "1,024.0 MB"},
      {1073741824, "1.0 GB"},
      {int64_t{2} << 40, "2,048.0 GB"},  // no TB step
      {int64_t{1234567} << 30, "1,234,567.0 GB"},
      {INT64_MAX, "8,589,934,592.0 GB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatByteSize(c.bytes, kEnglish), c.expected) << c.bytes;
  }
}

// Swapping the two separators shows that neither is built in: 1536 bytes read "1.5 KB" or "1,5 KB"
// depending on the argument alone.
TEST(TextHelpersFormatByteSize, UsesTheGivenSeparators) {
  EXPECT_EQ(FormatByteSize(1023, kGerman), "1.023 bytes");
  EXPECT_EQ(FormatByteSize(1536, kGerman), "1,5 KB");
  EXPECT_EQ(FormatByteSize(int64_t{2} << 40, kGerman), "2.048,0 GB");
  // Separators longer than one character are inserted whole.
  EXPECT_EQ(FormatByteSize(1048575, platform::NumberFormat{"\u00A0", "\u066B"}),
            "1\u00A0024\u066B0 KB");
}

// 1 means the first version is higher, 2 the second, 0 that the shared pieces are equal, and 255
// that a side has no piece to compare. For 9.5.0 and 9.10 the nines tie, then 5 is below 10, so
// the result is 2. A 0 does not mean equal texts, since "1.2.1" and "1.2" stop after two pieces.
TEST(TextHelpersCompareVersion, Cases) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // A sign is read as part of the number: -1 is below 0, and +2 is above 1.
  const Case cases[] = {
      {"9.5.0", "9.10", 2},          // numeric, not textual, comparison
      {"9.10", "9.5.0", 1},
      {"2.0", "2.0.0.1", 0},         // only common components count
      {"1.2.1", "1.2", 0},
      {"1.2.3", "1.2.3", 0},
      {"10", "9", 1},
      {"1.0.0.2", "1.0.0.10", 2},
      {"", "", 255},
      {"1.0", "", 255},
      {"", "1.0", 255},
      {"...", "1", 255},             // only empty pieces
      {" 1 . 2 ", "1.2", 0},         // blanks around pieces are skipped
      {"1..3", "1.3", 0},            // empty pieces are dropped, not zero
      {"1. .3", "1.3", 0},
      {"1.a", "1.0", 0},             // non-numeric counts as 0
      {"1.a", "1.1", 2},
      {"1.2b", "1.1", 2},            // a piece with trailing junk is non-numeric too
      {"1.99999999999", "1.1", 2},   // out of range counts as 0
      {"1.-1", "1.0", 2},
      {"1.+2", "1.1", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareVersion(c.a, c.b), c.expected) << '"' << c.a << "\" vs \"" << c.b << '"';
  }
}

// Backslashes divide the path and are kept, as is a leading drive letter with its colon; a
// replacement happens only inside the components. Counting goes by code point, so the six bytes of
// "软件" become two underscores. Different inputs can end up with the same name, for example "a?"
// and "a*".
TEST(TextHelpersSanitizeFileName, Cases) {
  struct Case {
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {"D:\\a?b.txt", "D:\\a_b.txt"},
      {"D:\\", "D:\\"},
      {"d:\\ok name~.txt", "d:\\ok name~.txt"},
      {"C:\\x/y:z*<q>|\"", "C:\\x_y_z__q___"},
      // One component's text inside another must not disturb either.
      {"D:\\a?b?\\b?", "D:\\a_b_\\b_"},
      {"D:\\b?\\a?b?", "D:\\b_\\a_b_"},
      // Every code point outside printable ASCII becomes one "_".
      {"D:\\软件\\文档.txt", "D:\\__\\__.txt"},
      {"D:\\caf\u00e9\U0001F600.txt", "D:\\caf__.txt"},
      {"D:\\a\tb\x7F" "c", "D:\\a_b_c"},
      {"D:\\\xff\x80z", "D:\\__z"},                 // stray bytes count one each
      {"D:\\\xe8\xbd", "D:\\_"},                    // truncated sequence
      // Without a drive root every colon is part of a component.
      {"a:b", "a_b"},
      {"1:\\x", "1_\\x"},
      {"rel\\dir\\f?.txt", "rel\\dir\\f_.txt"},
      {"\\\\server\\share\\f?", "\\\\server\\share\\f_"},
      {"D:\\dir\\", "D:\\dir\\"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SanitizeFileName(c.path), c.expected) << c.path;
  }
}

// Positions count from 1, which leaves 0 free to mean not found. Of the two places of "bc" in
// "abcabc", 2 and 5, the later one is returned. Matches may overlap: "aa" is found in "aaa" at 2.
TEST(TextHelpersLastPos, Cases) {
  EXPECT_EQ(LastPos("abcabc", "bc"), 5u);
  EXPECT_EQ(LastPos("abcabc", "abc"), 4u);
  EXPECT_EQ(LastPos("abc", "abc"), 1u);
  EXPECT_EQ(LastPos("aaa", "aa"), 2u);
  EXPECT_EQ(LastPos("abc", "x"), 0u);
  EXPECT_EQ(LastPos("ab", "abc"), 0u);
  EXPECT_EQ(LastPos("abc", ""), 0u);
  EXPECT_EQ(LastPos("", "a"), 0u);
}

// The first character alone decides, in either case, and no colon is needed. The characters next
// to both letter ranges are tried because a range check that is off by one would accept them.
TEST(TextHelpersDriveIndex, Cases) {
  EXPECT_EQ(DriveIndex(""), -1);
  EXPECT_EQ(DriveIndex("e:"), 4);
  EXPECT_EQ(DriveIndex("A:\\"), 0);
  EXPECT_EQ(DriveIndex("a"), 0);
  EXPECT_EQ(DriveIndex("Z:"), 25);
  EXPECT_EQ(DriveIndex("z"), 25);
  EXPECT_EQ(DriveIndex("1:"), -1);
  EXPECT_EQ(DriveIndex("@"), -1);   // just below A
  EXPECT_EQ(DriveIndex("["), -1);   // just above Z
  EXPECT_EQ(DriveIndex("`"), -1);
  EXPECT_EQ(DriveIndex("{"), -1);
  EXPECT_EQ(DriveIndex("软"), -1);
}

// Counts the components below the drive, the file name among them. A trailing delimiter adds
// nothing, so "C:\\a" and "C:\\a\\" are both 1.
TEST(TextHelpersPathDepth, Cases) {
  EXPECT_EQ(PathDepth("C:\\"), 0);
  EXPECT_EQ(PathDepth("C:"), 0);
  EXPECT_EQ(PathDepth(""), 0);
  EXPECT_EQ(PathDepth("C:\\a"), 1);
  EXPECT_EQ(PathDepth("C:\\a\\"), 1);
  EXPECT_EQ(PathDepth("C:\\a\\b"), 2);
  EXPECT_EQ(PathDepth("C:\\a\\b\\"), 2);
  EXPECT_EQ(PathDepth("C:\\a\\b\\c.txt"), 3);
}

// Control characters are cut from the ends together with blanks, and blanks inside the text stay.
TEST(TextHelpersTrim, Cases) {
  EXPECT_EQ(Trim("  a b  "), "a b");
  EXPECT_EQ(Trim("\t\r\n\x01x\x1f "), "x");
  EXPECT_EQ(Trim(" \t "), "");
  EXPECT_EQ(Trim(""), "");
  EXPECT_EQ(Trim("x"), "x");
  // Bytes of multi-byte characters are above 127 and must not count as blanks.
  EXPECT_EQ(Trim(" 软件 "), "软件");
  // The no-break space is kept, although it looks like a blank.
  EXPECT_EQ(Trim("\u00A0x\u00A0"), "\u00A0x\u00A0");
}

// CR LF is one break, and a CR or LF by itself is one too. In "a\r\r\nb" the first CR ends "a",
// the CR LF then ends an empty line, and "b" remains. A break closes the line before it, which is
// why "\n" gives one empty line but an empty text gives none.
TEST(TextHelpersSplitLines, Table) {
  struct Case {
    const char* text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"a\rb", {"a", "b"}},                  // a lone CR is a break
      {"a\n\rb", {"a", "", "b"}},            // LF CR is two breaks
      {"a\r\r\nb", {"a", "", "b"}},
      {"a\r\n", {"a"}},                     // a break at the end adds no line
      {"a\n\n", {"a", ""}},
      {"\n", {""}},
      {"\r\n\r\n", {"", ""}},
      {"\na", {"", "a"}},
      {" a \r\n\tb ", {" a ", "\tb "}},  // blanks stay
      {"软件\r\n驱动", {"软件", "驱动"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitLines(c.text), c.lines) << '"' << c.text << '"';
}

// In these rows serverR2 makes a difference only for version 5.2. The later R2 names follow from
// the version and the server flag: 6.1 with server set is "Windows Server 2008 R2" while serverR2
// is false.
TEST(TextHelpersOsName, Table) {
  struct Case {
    uint32_t major, minor;
    bool server, serverR2;
    const char* name;
    const char* shortName;
  };
  const Case cases[] = {
      {5, 0, false, false, "Windows 2000", "2000"},
      {5, 0, true, false, "Windows 2000", "2000"},
      {5, 1, false, false, "Windows XP", "XP"},
      {5, 1, true, false, "Windows XP", "XP"},
      {5, 2, false, false, "Windows Server 2003", "2003"},
      {5, 2, true, false, "Windows Server 2003", "2003"},
      {5, 2, true, true, "Windows Server 2003 R2", "2003"},
      {5, 2, false, true, "Windows Server 2003 R2", "2003"},
      {6, 0, false, false, "Windows Vista", "Vista"},
      {6, 0, true, false, "Windows Server 2008", "2008"},
      {6, 1, false, false, "Windows 7", "7"},
      {6, 1, true, false, "Windows Server 2008 R2", "2008"},
      {6, 2, false, false, "Windows 8", "8"},
      {6, 2, true, false, "Windows Server 2012", "2012"},
      {6, 3, false, false, "Windows 8.1", "8.1"},
      {6, 3, true, false, "Windows Server 2012 R2", "2012"},
      {10, 0, false, false, "Windows 10", "10"},
      {10, 0, true, false, "Windows Server 2016 Technical Preview", "2016"},
      {6, 4, false, false, "Unknown", "Unknown"},
      {4, 0, true, false, "Unknown", "Unknown"},
      {10, 1, false, false, "Unknown", "Unknown"},
      {11, 0, false, false, "Unknown", "Unknown"},
  };
  for (const Case& c : cases) {
    platform::OsVersion v;
    v.major = c.major;
    v.minor = c.minor;
    v.server = c.server;
    v.serverR2 = c.serverR2;
    const std::string name = OsNameFromVersion(v);
    EXPECT_EQ(name, c.name) << c.major << '.' << c.minor << " server=" << c.server;
    // The short name is cut from the full name just checked, not from the version. The R2 part is
    // lost on the way, so both 2003 names shorten to "2003".
    EXPECT_EQ(OsShortNameFrom(name), c.shortName) << name;
  }
}

// A leading "Windows", and a "Server" after it, are passed over and the next word is returned. A
// text that starts with another word gives that word, and one with nothing left gives an empty
// text.
TEST(TextHelpersOsShortName, CaseInsensitiveAndTrimmed) {
  EXPECT_EQ(OsShortNameFrom("WINDOWS SERVER 2012 R2"), "2012");
  EXPECT_EQ(OsShortNameFrom("windows 7 Ultimate"), "7");
  EXPECT_EQ(OsShortNameFrom("  Windows   10  "), "10");
  EXPECT_EQ(OsShortNameFrom("Microsoft Windows XP"), "Microsoft");
  EXPECT_EQ(OsShortNameFrom("Windows"), "");
  EXPECT_EQ(OsShortNameFrom(""), "");
}

}  // namespace
}  // namespace vbx
