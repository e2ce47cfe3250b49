// The real program's console front end on the simulated machine: the
// installed program with the synthetic payload and the stand-in tools makes,
// shows and restores the 8 GB stick, and its exit codes tell the outcomes apart.
#include <windows.h>

#include <gtest/gtest.h>

#include "core/FileHelpers.h"
#include "core/Path.h"
#include "online/SmbiosBuilder.h"
#include "platform/win32/ProgramConsoleTestSupport.h"
#include "platform/win32/Win32Text.h"

namespace vbx::testing {
namespace {

using Outcome = ProgramOutcome;

// The stick is disk number 1 on the command lines below.
class ConsoleWin32 : public ProgramConsoleTest {
 protected:
  ConsoleWin32() : ProgramConsoleTest(1, false) {}
};

// The steps depend on each other: layout reads what make wrote, and restore undoes it, so their
// order cannot change.
TEST_F(ConsoleWin32, MakeShowAndRestoreTheStick) {
  Outcome list = Console("list");
  EXPECT_EQ(list.code, 0u) << list.output;
  EXPECT_NE(list.output.find("Kingston DataTraveler 3.0"), std::string::npos) << list.output;

  // The /yes option answers the confirmation. The same command without it ends with code 3 in the
  // next test, because no input is there to confirm it.
  Outcome make = Console("make 1 /yes /ud:512 /efi:300");
  EXPECT_EQ(make.code, 0u) << make.output;
  // The progress line is matched to the character, including the space that pads 30 to three
  // places.
  EXPECT_NE(make.output.find("[ 30%] 正在写入UD区，请稍候..."), std::string::npos) << make.output;
  EXPECT_NE(make.output.find("恭喜您，启动U盘制作成功！"), std::string::npos) << make.output;

  // The volume label, a folder path and the UD area heading must each appear, so the listing has
  // to cover both the visible partition and the UD area.
  Outcome layout = Console("layout 1");
  EXPECT_EQ(layout.code, 0u);
  EXPECT_NE(layout.output.find("\"青柚子U盘\""), std::string::npos) << layout.output;
  EXPECT_NE(layout.output.find("VBX\\我的工具\\驱动工具"), std::string::npos) << layout.output;
  EXPECT_NE(layout.output.find("UD区数据:"), std::string::npos) << layout.output;

  Outcome restore = Console("restore 1 /yes");
  EXPECT_EQ(restore.code, 0u) << restore.output;
  EXPECT_NE(restore.output.find("还原U盘空间成功！"), std::string::npos) << restore.output;
}

TEST_F(ConsoleWin32, ExitCodesTellRefusalsFromFailures) {
  // Code 2 stands for a command line that cannot be used, such as a missing or unknown disk
  // number; code 3 for work that was refused or not confirmed. The text tells apart the cases that
  // share a code.
  struct Case {
    const char* arguments;
    DWORD code;
    const char* text;
  } cases[] = {
      {"make 7 /yes /ud:512 /efi:300", 2, "没有找到U盘"},
      {"make", 2, "请指定U盘的磁盘号"},
      {"make 1 /ud:512 /efi:300", 3, "您确定要继续制作吗？"},  // no input: the default Cancel
      {"make 1 /yes", 3, "启动区和EFI区的大小未知"},
  };
  for (const auto& c : cases) {
    Outcome o = Console(c.arguments);
    EXPECT_EQ(o.code, c.code) << c.arguments << "\n" << o.output;
    EXPECT_NE(o.output.find(c.text), std::string::npos) << c.arguments << "\n" << o.output;
  }
  // Boot area untouched by all of them.
  EXPECT_EQ(ReadFileBytes(stick_.image + ".fbarea\\fb.cfg"), "<missing>");
}

// Paths Windows cannot hold are a bad command line (2); a path that holds
// anything but an image is refused (3) and stays as it is.
TEST_F(ConsoleWin32, IsoPathsAreCheckedBeforeAnyWork) {
  MakeDir("out");
  const std::string letter = In("out\\letter.iso");
  WriteFileBytes(letter, "the user's letter");
  // An ISO 9660 image has its first volume descriptor in sector 16, at 16 * 2048 = 32768. The
  // identifier CD001 follows one type byte, hence 32769. The rest can stay zero and the file still
  // counts as an image.
  std::string image(36870, '\0');
  image.replace(32769, 5, "CD001");
  const std::string older = In("out\\older.iso");
  WriteFileBytes(older, image);
  // The rows run from malformed paths to well-formed paths that are already taken. In the row for
  // the folder with a trailing separator, the two backslashes before the closing quote reach the
  // program as one backslash under the usual Windows argument rules; a single one would escape the
  // quote.
  struct Case {
    std::string arguments;
    DWORD code;
    const char* text;
  } cases[] = {
      {"iso \"" + In("out\\a<b.iso") + "\"", 2, "ISO文件路径无效：路径中含有不能使用的字符"},
      {"iso \"" + In("out\\a|b.iso") + "\"", 2, "ISO文件路径无效：路径中含有不能使用的字符"},
      {"iso \"" + In("out\\x:y.iso") + "\"", 2, "ISO文件路径无效：路径中含有不能使用的字符"},
      {"iso \"" + In("out\\nul.iso") + "\"", 2, "ISO文件路径无效：路径中含有Windows保留的设备名"},
      {"iso \"" + In("out\\..\\a.iso") + "\"", 2, "ISO文件路径无效：路径中的文件名或文件夹名"},
      {"iso out\\a.iso", 2, "ISO文件路径无效：必须是以盘符开头的完整路径"},
      {"iso \"" + In("out") + "\\\\\"", 2, "请指定ISO文件的完整路径。"},
      {"iso \"" + letter + "\"", 3, "该路径已存在一个不是ISO映像的文件或文件夹"},
      {"iso \"" + In("out") + "\"", 3, "该路径已存在一个不是ISO映像的文件或文件夹"},
      {"iso \"" + older + "\"", 3, "ISO文件已经存在，是否覆盖？"},  // no input: the default No
  };
  for (const auto& c : cases) {
    Outcome o = Console(c.arguments);
    EXPECT_EQ(o.code, c.code) << c.arguments << "\n" << o.output;
    EXPECT_NE(o.output.find(c.text), std::string::npos) << c.arguments << "\n" << o.output;
    // The start message of a task must be absent, which shows that the refusal came before the
    // work and not out of its middle.
    EXPECT_EQ(o.output.find("正在初始化"), std::string::npos) << "no task ran: " << c.arguments;
  }
  EXPECT_EQ(ReadFileBytes(letter), "the user's letter");
  // The older image is compared byte for byte: declining to overwrite must not truncate it either.
  EXPECT_EQ(ReadFileBytes(older), image);
}

// The boot hotkeys on a simulated computer (its SMBIOS table from a file):
// its own key, a brand's key and the brand lists.
TEST_F(ConsoleWin32, HotkeysOfThisComputerAndOfBrands) {
  // The first two machines share the board maker and differ in the chassis byte alone: 0x0A is a
  // notebook and 0x03 a desktop in SMBIOS. Their different hotkeys therefore come from the type.
  struct Machine {
    const char* name;
    std::string board;
    uint8_t chassis;
  } machines[] = {{"notebook", "Dell Inc.", 0x0A}, {"desktop", "Dell Inc.", 0x03}, {"unknown", "Contoso", 0x03}};
  for (const auto& m : machines) {
    SmbiosBuilder b;
    b.System("").Baseboard(m.board).Enclosure(m.chassis).End();
    // The file takes the machine's name, by which the cases below choose their table.
    WriteFileBytes(In(std::string(m.name) + ".smbios"), b.Text());
  }
  // Code 1 means a valid question without an answer, code 2 an option value that is not accepted.
  // Without /type the computer's own type applies, even to a brand named on the command line;
  // /type:desktop replaces it on the notebook.
  struct Case {
    const char* machine;
    const char* arguments;
    DWORD code;
    std::vector<std::string> texts;
  } cases[] = {
      {"notebook", "hotkey", 0, {"本机: Dell Inc. (笔记本)", "本机U盘启动快捷键：F12"}},
      {"desktop", "hotkey", 0, {"本机: Dell Inc. (台式机)", "本机U盘启动快捷键：ESC或F12"}},
      {"unknown", "hotkey", 1, {"本机: Contoso (台式机)", "没有找到本机的U盘启动快捷键。"}},
      {"notebook", "hotkey 索尼", 0, {"品牌: 索尼 (笔记本)", "该机型的U盘启动快捷键：ESC或F11"}},
      {"notebook", "hotkey \"Sony Corporation\" /type:desktop", 1, {"没有找到该机型的U盘启动快捷键。"}},
      {"notebook", "hotkey 三星 /type:desktop", 0, {"该机型的U盘启动快捷键：F12"}},
      {"notebook", "hotkey /brands", 0, {"笔记本品牌 (30):", "    东芝\r\n"}},
      {"desktop", "hotkey /brands", 0, {"台式机品牌 (46):", "    映泰\r\n"}},
      {"desktop", "hotkey /type:tablet", 2, {"无效的选项值: /type:tablet"}},
  };
  for (const auto& c : cases) {
    // Set before the program starts, since a new process takes over the environment as it stands
    // at that moment.
    SetEnvironmentVariableW(L"VBX_SIMULATED_SMBIOS", win32::Widen(In(std::string(c.machine) + ".smbios")).c_str());
    Outcome o = Console(c.arguments);
    EXPECT_EQ(o.code, c.code) << c.arguments << "\n" << o.output;
    // Each expected text is looked for on its own, so their order in the output is not tested.
    for (const auto& text : c.texts) EXPECT_NE(o.output.find(text), std::string::npos) << c.arguments << "\n" << o.output;
  }
  // A null value removes the variable, so later tests in this process do not inherit the last
  // machine.
  SetEnvironmentVariableW(L"VBX_SIMULATED_SMBIOS", nullptr);
}

}  // namespace
}  // namespace vbx::testing
