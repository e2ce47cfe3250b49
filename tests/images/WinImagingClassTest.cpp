// The image listing, on files made by wimlib-imagex (compared field by field
// with what wimlib-imagex reports about them) and on hand-made headers and
// descriptions for the refusals.
#include "images/WinImagingClass.h"
#include "images/WimTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "fakes/FakePlatform.h"

namespace vbx {
namespace {

using testing::Le;
using testing::MakeWim;
using testing::Utf16;

// VBX_WIM_FIXTURES has to be defined by the build as the fixture directory; there is no fallback,
// so without it this does not compile.
std::string FixtureDir() { return VBX_WIM_FIXTURES; }

// Binary mode keeps the image bytes exact, with no newline translation. A missing file raises
// nothing and gives an empty string, so callers have to notice emptiness themselves: Load does it
// with an expectation, the report comparison by requiring at least one image.
std::string ReadHostFile(const std::string& name) {
  std::ifstream in(FixtureDir() + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string TrimText(const std::string& s) {
  // Text that is all blanks has to return early, since substr at npos would throw. Otherwise the
  // length is last - first + 1: "  ab " gives 3 - 2 + 1 = 2 characters.
  const auto a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

// "Key:   value" lines of `wimlib-imagex info`, one map per image.
struct InfoReport {
  std::map<std::string, std::string> wim;
  std::vector<std::map<std::string, std::string>> images;
};

InfoReport ParseInfo(const std::string& text) {
  InfoReport report;
  std::istringstream lines(text);
  std::string line;
  // Flips once at the "Available Images:" heading and never back. Before it, pairs describe the
  // file as a whole; after it, they belong to the image started last.
  bool inImages = false;
  while (std::getline(lines, line)) {
    if (line.rfind("Available Images:", 0) == 0) inImages = true;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Splits at the first colon only, so a value such as "Tue Dec 15 20:31:16 2026 UTC" keeps its
    // own colons. The key is not trimmed.
    const std::string key = line.substr(0, colon), value = TrimText(line.substr(colon + 1));
    // Has to come before the store below, so that "Index" lands in the map of the image it opens.
    // The heading line itself has a colon too, but no image exists yet at that point, so it is
    // dropped.
    if (inImages && key == "Index") report.images.emplace_back();
    if (inImages && !report.images.empty()) report.images.back()[key] = value;
    else if (!inImages) report.wim[key] = value;
  }
  return report;
}

// "Key = value" lines of `wimlib-imagex info --header`.
std::map<std::string, std::string> ParseHeaderReport(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // The separator includes its blanks, hence the 3 characters skipped for the value. Lines
    // without it are ignored, and a repeated key keeps its last value.
    const auto eq = line.find(" = ");
    if (eq != std::string::npos) out[TrimText(line.substr(0, eq))] = TrimText(line.substr(eq + 3));
  }
  return out;
}

// "Tue Dec 15 20:31:16 2026 UTC" as FILETIME ticks.
int64_t TicksOfReport(const std::string& text) {
  // The stream splits at blanks, so the order of the reads has to match the report's order of
  // words.
  std::istringstream in(text);
  std::string weekday, monthName, clock, zone;
  int day = 0, year = 0;
  in >> weekday >> monthName >> day >> clock >> year >> zone;
  static const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // Each name takes three letters, so the position gives the month: "Dec" is found at 33, and 33 /
  // 3 + 1 = 12.
  const int month = static_cast<int>(months.find(monthName) / 3) + 1;
  // Relies on two-digit fields at offsets 0, 3 and 6, as in "20:31:16". An empty clock makes
  // substr or stoi throw, which fails the test rather than yielding a wrong time.
  const int hour = std::stoi(clock.substr(0, 2)), minute = std::stoi(clock.substr(3, 2)),
            second = std::stoi(clock.substr(6, 2));
  return fakes::FileTimeOf(year, month, day, hour, minute, second);
}

// GoogleTest builds a new fixture object for each test, so files added by one test are not there
// in the next. The fake is never handed to the listing code, yet its files are what that code
// reads, so it has to exist before any list is read.
class WimFixture : public ::testing::Test {
 protected:
  // Puts the host file into the fake file system under C:\img\.
  std::string Load(const std::string& name) {
    const std::string bytes = ReadHostFile(name);
    // EXPECT rather than ASSERT, because the fatal form needs a function returning void. After a
    // failure the empty file is still added and the test goes on.
    EXPECT_FALSE(bytes.empty()) << "missing fixture " << FixtureDir() << "/" << name;
    const std::string path = "C:\\img\\" + name;
    fake.files.AddFile(path, bytes);
    return path;
  }
  fakes::FakePlatform fake;
};

// ---------------------------------------------------------------- real files

TEST_F(WimFixture, EveryFileMadeByWimlibListsAsWimlibReportsIt) {
  // Each name needs three host files: the image itself, its ".info" report and its ".header"
  // report.
  for (const std::string name : {"multi.wim", "solid.esd", "split.swm", "split2.swm", "split3.swm"}) {
    SCOPED_TRACE(name);
    const std::string path = Load(name);
    const InfoReport report = ParseInfo(ReadHostFile(name + ".info"));
    const auto header = ParseHeaderReport(ReadHostFile(name + ".header"));
    ASSERT_FALSE(report.images.empty());

    WimHeader parsed;
    // The parser gets just the first kWimHeaderSize bytes, so it has to manage without the rest of
    // the file.
    ASSERT_TRUE(ParseWimHeader(fake.files.Content(path).substr(0, kWimHeaderSize), parsed));
    // Numbers are compared as decimal text, which spares parsing the report. A key absent from the
    // header report makes at() throw, so it cannot pass unnoticed.
    EXPECT_EQ(std::to_string(parsed.imageCount), header.at("Image Count"));
    EXPECT_EQ(std::to_string(parsed.xmlOffset), header.at("XML Data Offset"));
    EXPECT_EQ(std::to_string(parsed.xmlSize), header.at("XML Data Size"));

    EXPECT_TRUE(IsWimFile(path));
    TWinImagingClass wim;
    ASSERT_TRUE(wim.ReadImageList(path)) << wim.LastError;
    EXPECT_EQ(std::to_string(wim.ImageCount()), report.wim.at("Image Count"));
    ASSERT_EQ(wim.Count(), report.images.size());
    // Indexes run from 0 to Count() - 1; one past the end gives null.
    EXPECT_EQ(wim.Get(wim.Count()), nullptr);
    for (size_t i = 0; i < report.images.size(); ++i) {
      // A copy, because operator[] below inserts an empty string for a key the report lacks. An
      // absent text field is thus expected to be empty.
      auto expected = report.images[i];
      const TWimImageInfo* info = wim.Get(i);
      ASSERT_NE(info, nullptr);
      SCOPED_TRACE("image " + expected["Index"]);
      EXPECT_EQ(std::to_string(info->Index), expected["Index"]);
      // The display name goes first, then the plain name, then a made-up "Image Index n" when the
      // result is empty.
      std::string name = expected.count("Display Name") ? expected["Display Name"] : expected["Name"];
      if (name.empty()) name = "Image Index " + expected["Index"];
      EXPECT_EQ(info->Name, name);
      EXPECT_EQ(info->Description, expected.count("Display Description") ? expected["Display Description"]
                                                                           : expected["Description"]);
      EXPECT_EQ(std::to_string(info->TotalBytes), expected["Total Bytes"]);
      EXPECT_EQ(std::to_string(info->HardLinkBytes), expected["Hard Link Bytes"]);
      EXPECT_EQ(std::to_string(info->DirCount), expected["Directory Count"]);
      EXPECT_EQ(std::to_string(info->FileCount), expected["File Count"]);
      EXPECT_EQ(info->Is64Bit, expected["Architecture"] == "x86_64" || expected["Architecture"] == "ARM64");
      EXPECT_EQ(info->EditionId, expected["Edition ID"]);
      EXPECT_EQ(info->SystemRoot, expected["System Root"]);
      EXPECT_EQ(info->DefaultLanguage, expected["Default Language"]);
      EXPECT_EQ(info->IsServer, expected["Installation Type"] == "Server");
      // An image with no installation type counts as not a client too, since the empty string
      // differs from "Client".
      EXPECT_EQ(info->NotClient, expected["Installation Type"] != "Client");
      EXPECT_EQ(std::to_string(info->VersionMajor),
                expected.count("Major Version") ? expected["Major Version"] : "0");
      EXPECT_EQ(std::to_string(info->VersionMinor),
                expected.count("Minor Version") ? expected["Minor Version"] : "0");
      // The reported UTC time, shifted into the fake time zone.
      const auto local = fake.files.UtcToLocal(TicksOfReport(expected["Last Modification Time"]));
      EXPECT_EQ(info->Modified, *local);
    }
  }
}

TEST_F(WimFixture, MultiImageFileGivesEachKindOfImageItsFields) {
  const std::string path = Load("multi.wim");
  TWinImagingClass wim;
  ASSERT_TRUE(wim.ReadImageList(path)) << wim.LastError;
  // Fatal, because the loop uses the result of Get without a null check.
  ASSERT_EQ(wim.Count(), 4u);
  struct Row {
    const char* name;
    const char* edition;
    bool is64, server, notClient;
    int major, minor;
    const char* language;
  } rows[] = {
      {"Windows 10 Pro", "Professional", true, false, false, 10, 0, "zh-CN"},
      {"Server Standard", "ServerStandard", false, true, true, 6, 3, "en-US"},
      {"Image Index 3", "WindowsPE", true, false, true, 10, 0, "en-US"},
      {"Data", "", false, false, true, 0, 0, ""},
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(rows[i].name);
    const auto* info = wim.Get(i);
    // Index counts from 1 while Get counts from 0.
    EXPECT_EQ(info->Index, i + 1);
    EXPECT_EQ(info->Name, rows[i].name);
    EXPECT_EQ(info->EditionId, rows[i].edition);
    EXPECT_EQ(info->Is64Bit, rows[i].is64);
    EXPECT_EQ(info->IsServer, rows[i].server);
    EXPECT_EQ(info->NotClient, rows[i].notClient);
    EXPECT_EQ(info->VersionMajor, rows[i].major);
    EXPECT_EQ(info->VersionMinor, rows[i].minor);
    EXPECT_EQ(info->DefaultLanguage, rows[i].language);
    // Only checks that a time was read at all; the exact value is compared with the report in the
    // test above.
    EXPECT_NE(info->Modified, platform::LocalTime{});
  }
  EXPECT_EQ(wim.Get(0)->Description, "Windows 10 Professional");  // the display description wins
  EXPECT_EQ(wim.Get(3)->Description, "plain folder");               // trimmed
}

TEST_F(WimFixture, DamagedCopiesAreRefusedWithTheirReason) {
  struct Case {
    std::string file;
    const char* reason;
  } cases[] = {
      {"short.wim", "Not a WIM image file"},
      {"cut-xml.wim", "outside the file"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (int n = 0; n < 8; ++n) all.push_back({"badsig-" + std::to_string(n) + ".wim", "Not a WIM image file"});
  for (const auto& c : all) {
    SCOPED_TRACE(c.file);
    const std::string path = Load(c.file);
    TWinImagingClass wim;
    // A good list is loaded first, so that the zero count below proves a failed read clears the
    // old entries.
    ASSERT_TRUE(wim.ReadImageList(Load("multi.wim")));
    EXPECT_FALSE(wim.ReadImageList(path));
    EXPECT_EQ(wim.Count(), 0u);  // the earlier list is gone
    EXPECT_EQ(wim.Get(0), nullptr);
    EXPECT_NE(wim.LastError.find(c.reason), std::string::npos) << wim.LastError;
    // cut-xml.wim is refused for where its description lies, not for its signature, so nothing is
    // asserted about IsWimFile for it.
    if (c.file != "cut-xml.wim") {
      EXPECT_FALSE(IsWimFile(path));
    }
  }
  TWinImagingClass wim;
  EXPECT_FALSE(wim.ReadImageList("C:\\img\\missing.wim"));
  EXPECT_NE(wim.LastError.find("Cannot open"), std::string::npos);
}

// ---------------------------------------------------------------- hand-made files

TEST(WimListing, RefusesHeadersAndDescriptionsItCannotTrust) {
  const std::string good = Utf16("\xEF\xBB\xBF<WIM><IMAGE INDEX=\"1\"><NAME>A</NAME></IMAGE></WIM>");
  std::string deep;
  // 5000 elements opened and never closed. The "/>" sits inside a quoted attribute, so a depth
  // count that ignores quotes would take each tag for a self-closed one. The expected reason is
  // the nesting, not invalid XML, so the depth check has to win.
  for (int i = 0; i < 5000; ++i) deep += "<A x=\"/>\">";
  // Most rows break one rule at its edge: a size 2 bytes too long, or 256 images against a limit
  // of 255. The absurd size also runs outside the file but must report "too large", so the size
  // limit has to be tested before the range.
  struct Case {
    const char* what;
    std::string file;
    const char* reason;
  } cases[] = {
      {"offset past the end", MakeWim(1, good, 1 << 20, static_cast<int64_t>(good.size())).substr(0, 300),
       "outside the file"},
      {"size past the end", MakeWim(1, good, kWimHeaderSize, static_cast<int64_t>(good.size()) + 2),
       "outside the file"},
      {"offset inside the header", MakeWim(1, good, 16), "outside the file"},
      {"absurd size", MakeWim(1, good, kWimHeaderSize, 0xFFFFFFF0), "too large"},
      {"no description", MakeWim(1, "", kWimHeaderSize, 0), "no image description"},
      {"too many images", MakeWim(256, good), "more than the 255"},
      {"malformed XML", MakeWim(1, Utf16("<WIM><IMAGE INDEX=\"1\"><NAME>A</IMAGE></WIM>")), "not valid XML"},
      {"no WIM element", MakeWim(1, Utf16("<OTHER/>")), "no WIM element"},
      {"deep nesting hidden in attributes", MakeWim(1, Utf16("<WIM>" + deep)), "nested too deeply"},
      {"document type", MakeWim(1, Utf16("<!DOCTYPE WIM [<!ENTITY a \"b\">]><WIM/>")), "document type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fake for each row, as they all use the same path.
    fakes::FakePlatform fake;
    fake.files.AddFile("C:\\x.wim", c.file);
    TWinImagingClass wim;
    EXPECT_FALSE(wim.ReadImageList("C:\\x.wim"));
    EXPECT_EQ(wim.Count(), 0u);
    EXPECT_NE(wim.LastError.find(c.reason), std::string::npos) << wim.LastError;
  }
}

TEST(WimListing, ReadsOnlyTheHeaderAndTheDescriptionFields) {
  fakes::FakePlatform fake;
  const std::string xml = Utf16(
      "<WIM><IMAGE INDEX=\"2\"><NAME> 中文版 𝄞 </NAME><DESCRIPTION>d &amp; e</DESCRIPTION>"
      "<TOTALBYTES>18446744073709551615</TOTALBYTES><DIRCOUNT>x</DIRCOUNT>"
      "<FILECOUNT>18446744073709551616</FILECOUNT>"
      "<LASTMODIFICATIONTIME><HIGHPART>0x01D00000</HIGHPART><LOWPART>0xZZ</LOWPART></LASTMODIFICATIONTIME>"
      "<WINDOWS><ARCH>9</ARCH><INSTALLATIONTYPE> client </INSTALLATIONTYPE><VERSION><MAJOR>300</MAJOR>"
      "<MINOR>2</MINOR></VERSION></WINDOWS></IMAGE>"
      "<IMAGE INDEX=\"3\"><DISPLAYNAME>  </DISPLAYNAME><NAME>Named</NAME><WINDOWS><INSTALLATIONTYPE>SERVER"
      "</INSTALLATIONTYPE></WINDOWS><LASTMODIFICATIONTIME><HIGHPART>0x01D9C4A2</HIGHPART>"
      "<LOWPART>0x5C0A7E00</LOWPART></LASTMODIFICATIONTIME></IMAGE></WIM>");
  // The header says 3 images while the XML describes only 2 and 3, so the list length has to
  // follow the header.
  fake.files.AddFile("C:\\x.wim", MakeWim(3, xml));
  TWinImagingClass wim;
  ASSERT_TRUE(wim.ReadImageList("C:\\x.wim")) << wim.LastError;
  ASSERT_EQ(wim.Count(), 3u);
  // Image 1 has no element: its index only.
  EXPECT_EQ(wim.Get(0)->Index, 1);
  // The "Image Index n" fallback is not applied to an image without an element; its fields keep
  // their defaults, NotClient included.
  EXPECT_EQ(wim.Get(0)->Name, "");
  EXPECT_FALSE(wim.Get(0)->NotClient);
  const auto* two = wim.Get(1);
  EXPECT_EQ(two->Name, "中文版 𝄞");
  EXPECT_EQ(two->Description, "d & e");
  // The largest 64-bit value must survive; the file count is one higher and falls back to 0.
  EXPECT_EQ(two->TotalBytes, UINT64_MAX);
  EXPECT_EQ(two->DirCount, 0u);   // not a number
  EXPECT_EQ(two->FileCount, 0u);  // overflows
  EXPECT_EQ(two->Modified, platform::LocalTime{});  // bad low part
  EXPECT_TRUE(two->Is64Bit);
  EXPECT_FALSE(two->IsServer);
  EXPECT_FALSE(two->NotClient);  // trimmed, any case
  EXPECT_EQ(two->VersionMajor, 0);  // does not fit a byte
  EXPECT_EQ(two->VersionMinor, 2);
  const auto* three = wim.Get(2);
  // A display name of blanks counts as absent, so NAME is used.
  EXPECT_EQ(three->Name, "Named");
  EXPECT_TRUE(three->IsServer);
  EXPECT_TRUE(three->NotClient);
  // The high half is widened to 64 bits before the shift, which would overflow an int.
  const auto expected = fake.files.UtcToLocal((int64_t{0x01D9C4A2} << 32) | 0x5C0A7E00);
  EXPECT_EQ(three->Modified, *expected);
}

TEST(WimListing, Utf16DecodingHandlesMarksAndBrokenPairs) {
  // The pair D834 DD1E joins to U+1D11E. A lone half becomes U+FFFD, and the "A" after a broken
  // one is kept, not swallowed. An odd last byte is dropped. The expected literal is split before
  // "A" because a hex escape would otherwise take the A as another digit.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {Le(0xFEFF, 2) + Le('A', 2), "A"},
      {Le('A', 2) + Le(0xFEFF, 2), "A\xEF\xBB\xBF"},  // a mark inside the text stays
      {Le(0xD834, 2) + Le(0xDD1E, 2), "𝄞"},
      {Le(0xD834, 2) + Le('A', 2), "\xEF\xBF\xBD" "A"},
      {Le(0xDD1E, 2), "\xEF\xBF\xBD"},
      {Le(0xD834, 2), "\xEF\xBF\xBD"},
      {Le('B', 2) + "\x41", "B"},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf16LeToUtf8(c.in), c.out);
}

}  // namespace
}  // namespace vbx
