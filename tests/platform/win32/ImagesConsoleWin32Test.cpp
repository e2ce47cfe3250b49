// The real program's console lists the images of files made by wimlib-imagex,
// and finds the system image inside a set-up ISO made by xorriso: the
// virtual-disk service of this system cannot attach it, so the ISO is mapped
// through the OSFMount stand-in, and the drive goes away when the program ends.
#include <windows.h>

#include <gtest/gtest.h>

#include "core/FileHelpers.h"
#include "core/Path.h"
#include "platform/win32/ProgramConsoleTestSupport.h"
#include "platform/win32/Win32Text.h"

namespace vbx::testing {
namespace {

using Outcome = ProgramOutcome;

std::string Fixture(const char* folder, const std::string& name) {
  std::string p = std::string(folder) + "/" + name;
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

class ImagesConsole : public ProgramConsoleTest {
 protected:
  ImagesConsole() : ProgramConsoleTest(1, false) {}

  void SetUp() override {
    ProgramConsoleTest::SetUp();
    SetEnvironmentVariableW(L"VBX_STANDIN_LOG", win32::Widen(In("standin.log")).c_str());
    // A bit mask with A: as bit 0. With only C: present it is 4, and a drive left at E: would make
    // it 20, so comparing whole masks finds any leftover letter.
    drivesBefore_ = GetLogicalDrives();
  }

  void TearDown() override {
    SetEnvironmentVariableW(L"VBX_STANDIN_LOG", nullptr);
    ProgramConsoleTest::TearDown();
  }

  // Hides the base method of the same name; without the qualified call it would call itself
  // endlessly. Empty arguments leave the bare images command, which one refusal case relies on.
  Outcome Console(const std::string& arguments) { return ProgramConsoleTest::Console("images " + arguments); }

  DWORD drivesBefore_ = 0;
};

TEST_F(ImagesConsole, ListsTheImagesOfWimEsdAndSwmFiles) {
  struct Case {
    std::string file;
    std::vector<std::string> lines;
  } cases[] = {
      {"multi.wim",
       {"(4 个映像)", "1  Windows 10 Pro  Professional  x64  ", "2  Server Standard  ServerStandard  x86  ",
        "3  Image Index 3  WindowsPE  x64  ", "4  Data  -  x86  "}},
      {"solid.esd", {"(2 个映像)", "1  Home  Core  x64  ", "2  Home N  -  x86  "}},
      {"split2.swm", {"(4 个映像)", "1  Windows 10 Pro  Professional  x64  "}},
  };
  for (const auto& c : cases) {
    const Outcome o = Console("\"" + Fixture(VBX_WIM_FIXTURES, c.file) + "\"");
    EXPECT_EQ(o.code, 0u) << c.file << "\n" << o.output;
    // Each text is looked for anywhere in the output. The blanks at its end close the architecture
    // column, and whatever follows them is not compared.
    for (const auto& line : c.lines) EXPECT_NE(o.output.find(line), std::string::npos) << line << "\n" << o.output;
  }
}

TEST_F(ImagesConsole, RefusesWhatIsNotAnImageWithItsExitCode) {
  // Code 1 is for a file that is there but whose images cannot be read; code 2 is for arguments
  // that name no usable file: a missing one, none at all, or a name with the forbidden character
  // |.
  struct Case {
    std::string arguments;
    DWORD code;
    const char* text;
  } cases[] = {
      {"\"" + Fixture(VBX_WIM_FIXTURES, "short.wim") + "\"", 1, "Not a WIM image file"},
      {"\"" + Fixture(VBX_WIM_FIXTURES, "badsig-3.wim") + "\"", 1, "无法读取映像文件的映像列表"},
      {"\"" + Fixture(VBX_WIM_FIXTURES, "cut-xml.wim") + "\"", 1, "outside the file"},
      {"\"" + In("none.wim") + "\"", 2, "找不到映像文件"},
      {"", 2, "请指定映像文件"},
      {"\"" + In("a|b.wim") + "\"", 2, "映像文件路径无效"},
  };
  for (const auto& c : cases) {
    const Outcome o = Console(c.arguments);
    EXPECT_EQ(o.code, c.code) << c.arguments << "\n" << o.output;
    EXPECT_NE(o.output.find(c.text), std::string::npos) << c.arguments << "\n" << o.output;
  }
}

TEST_F(ImagesConsole, FindsTheSystemImageInsideAnIsoThroughOSFMount) {
  const std::string iso = Fixture(VBX_ISO_FIXTURES, "setup.iso");
  const Outcome o = Console("\"" + iso + "\"");
  ASSERT_EQ(o.code, 0u) << o.output;
  // The grown install.wim, not the small boot.wim, and its four images.
  EXPECT_NE(o.output.find(":\\sources\\install.wim"), std::string::npos) << o.output;
  EXPECT_NE(o.output.find("(4 个映像)"), std::string::npos) << o.output;
  EXPECT_NE(o.output.find("1  Windows 10 Pro  Professional  x64  "), std::string::npos) << o.output;
  // Mounted through the stand-in and dismounted when the program ended.
  const std::string log = ReadFileBytes(In("standin.log"));
  // The ISO path in the search keeps it from matching inside a dismount line, which also contains
  // the word mount.
  const size_t mount = log.find("mount " + iso + " ");
  ASSERT_NE(mount, std::string::npos) << log;
  // Skips the six characters of "mount ", the path and one blank. In "mount C:\a.iso E:" that is 6
  // + 8 + 1 = 15, where the two characters "E:" begin.
  const std::string letter = log.substr(mount + 6 + iso.size() + 1, 2);
  EXPECT_NE(log.find("dismount " + letter), std::string::npos) << log;
  EXPECT_EQ(GetLogicalDrives(), drivesBefore_);
}

TEST_F(ImagesConsole, AnOSFMountFailureIsReportedWithItsText) {
  SetEnvironmentVariableW(L"VBX_STANDIN_MODE", L"fail");
  const Outcome o = Console("\"" + Fixture(VBX_ISO_FIXTURES, "setup.iso") + "\"");
  SetEnvironmentVariableW(L"VBX_STANDIN_MODE", nullptr);
  EXPECT_EQ(o.code, 1u) << o.output;
  EXPECT_NE(o.output.find("ISO镜像中没有找到系统映像文件"), std::string::npos) << o.output;
  // The tool's own words must appear beside the program's message, so the user learns why no image
  // was found.
  EXPECT_NE(o.output.find("OSFMount: error: told to fail"), std::string::npos) << o.output;
  // A failed mount must not leave a drive letter behind either.
  EXPECT_EQ(GetLogicalDrives(), drivesBefore_);
}

}  // namespace
}  // namespace vbx::testing
