// The console's hotkey command: its command lines, this computer's key, a
// brand's key and the brand lists, over a handmade SMBIOS table.
#include <gtest/gtest.h>

#include "online/HotkeyClass.h"
#include "online/SmbiosBuilder.h"
#include "tasks/ConsoleFront.h"

namespace vbx::testing {
namespace {

// Checks the console's hotkey command in two steps: ParseConsoleArguments turns the words of a
// command line into options, and RunHotkeyCommand answers them through a THotkeyClass and an
// IConsoleIo. The SMBIOS source handed to THotkeyClass stands for the computer, so a case picks
// maker and chassis without touching the real firmware. RecordingIo gathers what is written into
// one string, which the tests compare with the expected text, line ends included.
class RecordingIo : public IConsoleIo {
 public:
  void Write(const std::string& text) override { written += text; }
  std::optional<std::string> ReadLine() override { return std::nullopt; }
  std::string written;
};

// The table is built once and captured by value, so the returned source stays usable after the
// builder is gone and hands out the same bytes at each call.
online::SmbiosSource Machine(const std::string& board, uint8_t chassis) {
  SmbiosBuilder b;
  b.Baseboard(board).Enclosure(chassis).End();
  return [bytes = b.Bytes()](platform::SmbiosData& data, std::string&) {
    data.table = bytes;
    return true;
  };
}

online::SmbiosSource NoTable() {
  return [](platform::SmbiosData&, std::string& error) {
    error = "No firmware tables";
    return false;
  };
}

TEST(ConsoleHotkey, CommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string brand;
    bool brands;
    // 0 stands for no type given, 1 for desktop and 2 for notebook; /notebook and /type:notebook
    // must both give 2.
    int type;
    const char* error;
  } cases[] = {
      {{"hotkey"}, "", false, 0, ""},
      {{"HOTKEY", "Dell Inc."}, "Dell Inc.", false, 0, ""},
      {{"hotkey", "Dell", "Inc.", "/type:notebook"}, "Dell Inc.", false, 2, ""},
      {{"hotkey", "索尼", "/TYPE:Desktop"}, "索尼", false, 1, ""},
      {{"hotkey", "/brands", "/type:notebook"}, "", true, 2, ""},
      {{"hotkey", "/brands"}, "", true, 0, ""},
      {{"hotkey", "Dell Inc.", "/notebook"}, "Dell Inc.", false, 2, ""},
      {{"hotkey", "/Desktop", "/brands"}, "", true, 1, ""},
      {{"hotkey", "/notebook:1"}, "", false, 0, "未知的选项: /notebook:1"},
      {{"hotkey", "/type:tablet"}, "", false, 0, "无效的选项值: /type:tablet"},
      {{"hotkey", "Acer", "/brands"}, "Acer", true, 0, "多余的参数: Acer"},
      {{"list", "/brands"}, "", true, 0, "未知的选项: /brands"},
      {{"layout", "1", "/type:desktop"}, "", false, 1, "未知的选项: /type"},
  };
  for (const auto& c : cases) {
    const auto o = ParseConsoleArguments(c.args);
    EXPECT_EQ(o.error, c.error) << c.args.back();
    // A rejected line is compared by its error text alone, so the brand, brands and type written
    // in the error rows are not checked.
    if (*c.error) continue;
    EXPECT_EQ(o.command, "hotkey");
    EXPECT_EQ(o.brand, c.brand) << c.args.back();
    EXPECT_EQ(o.brands, c.brands) << c.args.back();
    EXPECT_EQ(o.computerType, c.type) << c.args.back();
  }
  EXPECT_NE(ConsoleHelp().find("hotkey [<brand>]"), std::string::npos);
}

TEST(ConsoleHotkey, KeysOfThisComputerAndOfBrands) {
  struct Case {
    const char* name;
    online::SmbiosSource smbios;
    // Without a /type option the chassis decides: "索尼" asked on the Acer notebook gives the
    // notebook key, while /type:desktop overrides the same chassis.
    std::vector<std::string> args;
    int code;
    std::string output;
  } cases[] = {
      {"this notebook", Machine("Dell Inc.", 0x0A), {"hotkey"}, kExitOk,
       "本机: Dell Inc. (笔记本)\r\n本机U盘启动快捷键：F12\r\n"},
      {"this desktop", Machine("Dell Inc.", 0x03), {"hotkey"}, kExitOk,
       "本机: Dell Inc. (台式机)\r\n本机U盘启动快捷键：ESC或F12\r\n"},
      {"this computer's maker has no key", Machine("Contoso", 0x03), {"hotkey"}, kExitFailed,
       "本机: Contoso (台式机)\r\n没有找到本机的U盘启动快捷键。\r\n"},
      {"no SMBIOS data", NoTable(), {"hotkey"}, kExitFailed,
       "无法读取本机的SMBIOS信息（No firmware tables），按台式机查询。\r\n本机: 未知厂商 (台式机)\r\n"
       "没有找到本机的U盘启动快捷键。\r\n"},
      {"a brand on this notebook", Machine("Acer", 0x0A), {"hotkey", "索尼"}, kExitOk,
       "品牌: 索尼 (笔记本)\r\n该机型的U盘启动快捷键：ESC或F11\r\n"},
      {"a maker as desktop", Machine("Acer", 0x0A), {"hotkey", "Sony", "Corporation", "/type:desktop"},
       kExitFailed, "品牌: Sony Corporation (台式机)\r\n没有找到该机型的U盘启动快捷键。\r\n"},
      {"a brand without SMBIOS data, type given", NoTable(), {"hotkey", "三星", "/type:desktop"}, kExitOk,
       "品牌: 三星 (台式机)\r\n该机型的U盘启动快捷键：F12\r\n"},
  };
  for (const auto& c : cases) {
    // Each row has its own computer, so the key class is built anew from that row's source.
    online::THotkeyClass hotkeys(c.smbios);
    RecordingIo io;
    EXPECT_EQ(RunHotkeyCommand(ParseConsoleArguments(c.args), hotkeys, io), c.code) << c.name;
    EXPECT_EQ(io.written, c.output) << c.name;
  }
}

TEST(ConsoleHotkey, BrandLists) {
  // One notebook serves both lists: the first takes its type from the chassis, the second from
  // /type:desktop.
  online::THotkeyClass hotkeys(Machine("Acer", 0x0A));
  RecordingIo notebook;
  EXPECT_EQ(RunHotkeyCommand(ParseConsoleArguments({"hotkey", "/brands"}), hotkeys, notebook), kExitOk);
  // rfind with position 0 can match only at the start, so this pins the heading, the count and the
  // first two brands.
  EXPECT_EQ(notebook.written.rfind("笔记本品牌 (30):\r\n    eMachines\r\n    Gateway\r\n", 0), 0u) << notebook.written;
  EXPECT_NE(notebook.written.find("    东芝\r\n"), std::string::npos);
  RecordingIo desktop;
  EXPECT_EQ(RunHotkeyCommand(ParseConsoleArguments({"hotkey", "/brands", "/type:desktop"}), hotkeys, desktop),
            kExitOk);
  EXPECT_EQ(desktop.written.rfind("台式机品牌 (46):\r\n", 0), 0u) << desktop.written;
  // 东芝 is in the notebook list above, so its absence here shows that the two lists are really
  // separate.
  EXPECT_EQ(desktop.written.find("东芝"), std::string::npos);
}

}  // namespace
}  // namespace vbx::testing
