// The console front end's command line and its answers to questions.
#include "core/Switches.h"
#include "tasks/ConsoleFront.h"

#include <gtest/gtest.h>

#include <deque>

namespace vbx::testing {
namespace {

// Plays a user's typed answers back to AnswerOnConsole from a queue and records what is printed,
// so the question loop runs without a real console.
class ScriptedIo : public IConsoleIo {
 public:
  explicit ScriptedIo(std::deque<std::string> lines) : lines_(std::move(lines)) {}
  void Write(const std::string& text) override { written += text; }
  // An empty queue gives nullopt, meaning that input has ended; an empty string would instead be a
  // line typed with nothing on it. The front line is copied before pop_front, which destroys the
  // element it refers to.
  std::optional<std::string> ReadLine() override {
    if (lines_.empty()) return std::nullopt;
    std::string line = lines_.front();
    lines_.pop_front();
    return line;
  }
  // Text from successive questions piles up here and is not cleared between calls, so a search in
  // it covers the whole life of the object.
  std::string written;

 private:
  std::deque<std::string> lines_;
};

TEST(ConsoleFront, CommandLines) {
  // The arguments start at the command word, without a program name. The disk may be written as
  // (hd1) or as a plain number, and the value options carry their value after a colon.
  auto o = ParseConsoleArguments({"make", "(hd1)", "/mode:zip", "/fs:FAT32", "/method:1", "/noefi", "/yes",
                                  "/ud:512", "/efi:300"});
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.command, "make");
  EXPECT_EQ(o.disk, 1);
  EXPECT_EQ(o.usbMode, 1);
  // FAT32 is stored as 0, so zero is a real choice here and cannot be read as "not given"; without
  // /fs the field holds 2.
  EXPECT_EQ(o.fileSystem, 0);
  EXPECT_EQ(o.method, 1);
  EXPECT_TRUE(o.noEfi);
  EXPECT_TRUE(o.yes);
  EXPECT_EQ(o.udMiB, 512u);
  EXPECT_EQ(o.efiMiB, 300u);

  // "wim" is another name of the image listing.
  o = ParseConsoleArguments({"WIM", "D:\\Images\\install.wim"});
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.command, "images");
  EXPECT_EQ(o.path, "D:\\Images\\install.wim");

  // The command word is matched without regard to case and stored in lower case, so later code can
  // compare it with plain equality. A bare 2 names the same disk as (hd2).
  o = ParseConsoleArguments({"MAKE", "2"});
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.disk, 2);
  EXPECT_EQ(o.fileSystem, 2) << "NTFS unless chosen";
  EXPECT_EQ(o.method, -1) << "the configured method unless chosen";

  o = ParseConsoleArguments({"iso", "D:\\out\\vbx.iso"});
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.path, "D:\\out\\vbx.iso");
  // An empty argument list is not an error: it selects the help command.
  EXPECT_EQ(ParseConsoleArguments({}).command, "help");
  EXPECT_EQ(ParseConsoleArguments({"list"}).error, "");

  // Refusals: every one names what is wrong.
  const struct {
    std::vector<std::string> args;
    const char* error;
  } bad[] = {
      {{"make"}, "请指定U盘的磁盘号，例如 1 或 (hd1)。"},
      {{"make", "sixteen"}, "请指定U盘的磁盘号，例如 1 或 (hd1)。"},
      {{"make", "16"}, "请指定U盘的磁盘号，例如 1 或 (hd1)。"},
      {{"restore", "1", "2"}, "多余的参数: 2"},
      {{"make", "1", "/fs:hfs"}, "无效的选项值: /fs:hfs"},
      {{"make", "1", "/ud:0"}, "无效的选项值: /ud:0"},
      {{"make", "1", "/efi:70000"}, "无效的选项值: /efi:70000"},
      {{"make", "1", "/mode:cd"}, "无效的选项值: /mode:cd"},
      {{"iso"}, "请指定ISO文件的完整路径。"},
      {{"layout", "1", "/bogus"}, "未知的选项: /bogus"},
  };
  // The messages are compared in full, so rewording one means changing this table too. Each row
  // needs at least one argument, because back() on an empty vector is undefined. A disk number of
  // 16 gets the same message as a word or a missing number.
  for (const auto& c : bad) EXPECT_EQ(ParseConsoleArguments(c.args).error, c.error) << c.args.back();
}

// Local mode: the action, the partition and the install options; the password
// and the title keep their case, the options belong to the install only.
TEST(ConsoleFront, LocalModeCommandLines) {
  struct Case {
    std::vector<std::string> args;
    // The wait time is kept as text, so its default is the string 5 and not a number.
    std::string action, letter, hotkey, wait, password, title, error;
  };
  const std::vector<Case> cases = {
      {{"local"}, "status", "", "", "5", "", "Veltrobox_WinPE", ""},
      {{"LOCAL", "Status"}, "status", "", "", "5", "", "Veltrobox_WinPE", ""},
      {{"local", "install"}, "install", "", "", "5", "", "Veltrobox_WinPE", ""},
      {{"local", "install", "d:\\", "/hotkey:f9", "/wait:10", "/password:AbC", "/title:My PE"},
       "install", "D:", "F9", "10", "AbC", "My PE", ""},
      {{"local", "uninstall"}, "remove", "", "", "5", "", "Veltrobox_WinPE", ""},
      {{"local", "cancel"}, "cancel", "", "", "5", "", "Veltrobox_WinPE", ""},
      {{"local", "erase"}, "erase", "", "", "5", "", "Veltrobox_WinPE", "未知的本地模式操作: erase"},
      {{"local", "install", "DD:"}, "install", "DD:", "", "5", "", "Veltrobox_WinPE", "无效的分区: DD:"},
      {{"local", "install", "/hotkey:F13"}, "install", "", "", "5", "", "Veltrobox_WinPE",
       "无效的选项值: /hotkey:F13"},
      {{"local", "install", "/pe:4"}, "install", "", "", "5", "", "Veltrobox_WinPE", "无效的选项值: /pe:4"},
      {{"local", "remove", "D:"}, "remove", "", "", "5", "", "Veltrobox_WinPE", "多余的参数: D:"},
      {{"list", "/wait:3"}, "", "", "", "3", "", "Veltrobox_WinPE", "该选项只用于 local install"},
  };
  for (const auto& c : cases) {
    const auto o = ParseConsoleArguments(c.args);
    // The trace lasts for one pass of the loop and names the row by its last argument, so a
    // failing check below can be matched to its case.
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.action, c.action);
    EXPECT_EQ(o.letter, c.letter);
    EXPECT_EQ(o.hotkey, c.hotkey);
    EXPECT_EQ(o.waitTime, c.wait);
    EXPECT_EQ(o.password, c.password);
    EXPECT_EQ(o.title, c.title);
  }
}

TEST(ConsoleFront, PersonalDataCommandLines) {
  struct Case {
    std::vector<std::string> args;
    // A bit mask with one bit for each kind of data. Profiles and files together give 0x03,
    // drivers gives 0x08, qq and wangwang together give 0x30, and all gives 0x3F, which leaves
    // 0x04 for browsers.
    uint32_t categories;
    std::string folder;
    bool toDefault;
    std::vector<std::string> only;
    int depth;
    std::string error;
  };
  // The folder comes from /to for a backup, from /from for a restore and from the plain argument
  // for relocate. A target folder and /default exclude each other, and giving neither is refused
  // with the same message. List items are trimmed, so "Desktop, Personal" yields two clean names.
  // The depth is 2 unless given; 100 is stored and still refused.
  const std::vector<Case> cases = {
      {{"backup-files", "all"}, 0x3F, "", false, {}, 2, ""},
      {{"backup-files", "Profiles,files", "/to:E:\\My Backup"}, 0x03, "E:\\My Backup", false, {}, 2, ""},
      {{"backup-files", "drivers"}, 0x08, "", false, {}, 2, ""},
      {{"restore-files", "qq,wangwang", "/from:E:\\Old"}, 0x30, "E:\\Old", false, {}, 2, ""},
      {{"backup-files"}, 0, "", false, {}, 2, "请指定要备份的内容：all，或 profiles,files,browsers,drivers,qq,wangwang。"},
      {{"backup-files", "photos"}, 0, "", false, {}, 2,
       "请指定要备份的内容：all，或 profiles,files,browsers,drivers,qq,wangwang。"},
      {{"backup-files", "all", "/only:Desktop"}, 0x3F, "", false, {"Desktop"}, 2, "该选项只用于 relocate"},
      {{"relocate", "D:\\Personal", "/only:Desktop, Personal"}, 0, "D:\\Personal", false, {"Desktop", "Personal"}, 2, ""},
      {{"relocate", "/default"}, 0, "", true, {}, 2, ""},
      {{"relocate"}, 0, "", false, {}, 2, "请指定目标文件夹，或用 /default 转移回 Windows 默认位置。"},
      {{"relocate", "D:\\P", "/default"}, 0, "D:\\P", true, {}, 2, "请指定目标文件夹，或用 /default 转移回 Windows 默认位置。"},
      {{"relocate", "Personal"}, 0, "Personal", false, {}, 2, "目标文件夹无效：" + CommandLinePathProblem("Personal")},
      {{"relocate", "D:\\a|b"}, 0, "D:\\a|b", false, {}, 2, "目标文件夹无效：" + CommandLinePathProblem("D:\\a|b")},
      {{"find-images"}, 0, "", false, {}, 2, ""},
      {{"find-images", "0"}, 0, "", false, {}, 0, ""},
      {{"find-images", "100"}, 0, "", false, {}, 100, "搜索深度应为 0 到 99 的数字（0 表示不限）。"},
  };
  for (const auto& c : cases) {
    const auto o = ParseConsoleArguments(c.args);
    SCOPED_TRACE(c.args.back());
    // This compares with the raw first argument, so rows here must spell the command in lower case
    // and avoid aliases.
    EXPECT_EQ(o.command, c.args[0]);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.categories, c.categories);
    EXPECT_EQ(o.folder, c.folder);
    EXPECT_EQ(o.toDefault, c.toDefault);
    EXPECT_EQ(o.only, c.only);
    EXPECT_EQ(o.depth, c.depth);
  }
}

TEST(ConsoleFront, ReinstallTakesAnEntryOrAnImageFile) {
  struct Case {
    std::vector<std::string> args;
    std::string entry, path;
    int edition;
    bool backup, restart, yes;
    // Says just whether the line is refused; the wording is not fixed by this test.
    bool error;
  };
  // Plain words after the command are joined with single spaces, so Windows, 10 and 专业版 form one
  // entry name without needing quotes. An image file goes to path instead and leaves entry empty,
  // even when the path is then refused. Edition 0 stands for "not chosen", which is why /edition:0
  // is an error.
  const std::vector<Case> cases = {
      {{"reinstall", "0:1"}, "0:1", "", 0, false, false, false, false},
      {{"reinstall", "Windows", "10", "专业版", "/backup", "/yes"}, "Windows 10 专业版", "", 0, true, false, true, false},
      {{"reinstall", "E:\\Images\\win7.wim", "/edition:4", "/restart"}, "", "E:\\Images\\win7.wim", 4, false, true, false,
       false},
      {{"reinstall", "D:\\sys.gho"}, "", "D:\\sys.gho", 0, false, false, false, false},
      {{"reinstall"}, "", "", 0, false, false, false, true},
      {{"reinstall", "E:\\a|b.wim"}, "", "E:\\a|b.wim", 0, false, false, false, true},
      {{"reinstall", "1", "/edition:0"}, "1", "", 0, false, false, false, true},
      {{"reinstall", "1", "/edition:x"}, "1", "", 0, false, false, false, true},
  };
  for (const auto& c : cases) {
    const auto o = ParseConsoleArguments(c.args);
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(o.command, "reinstall");
    EXPECT_EQ(o.entry, c.entry);
    EXPECT_EQ(o.path, c.path);
    EXPECT_EQ(o.edition, c.edition);
    EXPECT_EQ(o.backupFirst, c.backup);
    EXPECT_EQ(o.restart, c.restart);
    EXPECT_EQ(o.yes, c.yes);
    EXPECT_EQ(!o.error.empty(), c.error) << o.error;
  }
}

TEST(ConsoleFront, SoftListsOrGetsAnEntry) {
  struct Case {
    std::vector<std::string> args;
    std::string action, entry;
    bool yes;
    std::string error;
  };
  // With no action word the command lists. After get, the remaining words are joined into one
  // name, so Disk Genius is a single entry, whereas a word after list is surplus and refused.
  const std::vector<Case> cases = {
      {{"soft"}, "list", "", false, ""},
      {{"SOFT", "List"}, "list", "", false, ""},
      {{"soft", "get", "0:1"}, "get", "0:1", false, ""},
      {{"soft", "get", "Disk", "Genius", "/yes"}, "get", "Disk Genius", true, ""},
      {{"soft", "get"}, "get", "", false, "请指定软件（soft 列出的编号或名称）。"},
      {{"soft", "list", "extra"}, "list", "", false, "多余的参数: extra"},
      {{"soft", "remove", "1"}, "remove", "", false, "未知的软件操作: remove"},
  };
  for (const auto& c : cases) {
    const auto o = ParseConsoleArguments(c.args);
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(o.command, "soft");
    EXPECT_TRUE(IsSoftwareCommand(o.command));
    EXPECT_EQ(o.action, c.action);
    EXPECT_EQ(o.entry, c.entry);
    EXPECT_EQ(o.yes, c.yes);
    EXPECT_EQ(o.error, c.error);
  }
  EXPECT_NE(ConsoleHelp().find("soft get <n>|<name>"), std::string::npos);
}

// A path Windows cannot hold is a bad command line, not a task that fails later.
TEST(ConsoleFront, BootTakesADiskOrAnImageAndAFirmware) {
  struct Case {
    std::vector<std::string> args;
    // -1 when no disk was named, so disk 0 cannot be confused with a missing one.
    int disk;
    std::string path;
    int firmware;
    std::string error;
  };
  // Firmware is 0 for BIOS, 1 for 64-bit UEFI and 2 for 32-bit UEFI, with BIOS as the default. The
  // short switches set the same field and the last one wins: /uefi32 followed by /bios ends at 0.
  // Options may come before the disk, and blanks around a path are trimmed.
  const std::vector<Case> cases = {
      {{"boot", "1"}, 1, "", 0, ""},
      {{"BOOT", "(hd2)", "/firmware:UEFI64"}, 2, "", 1, ""},
      {{"boot", "3", "/firmware:uefi32"}, 3, "", 2, ""},
      {{"boot", "/firmware:bios", "1"}, 1, "", 0, ""},
      {{"boot", "D:\\Images\\my pe.iso", "/firmware:uefi64"}, -1, "D:\\Images\\my pe.iso", 1, ""},
      {{"boot", " D:\\x.iso "}, -1, "D:\\x.iso", 0, ""},
      {{"boot"}, -1, "", 0, "请指定U盘的磁盘号或ISO文件的完整路径。"},
      {{"boot", "1", "/firmware:efi"}, 1, "", 0, "无效的选项值: /firmware:efi"},
      {{"boot", "1", "/firmware"}, 1, "", 0, "无效的选项值: /firmware"},
      {{"boot", "2", "/uefi64"}, 2, "", 1, ""},
      {{"boot", "D:\\x.iso", "/UEFI32"}, -1, "D:\\x.iso", 2, ""},
      {{"boot", "2", "/uefi32", "/bios"}, 2, "", 0, ""},
      {{"boot", "2", "/bios:1"}, 2, "", 0, "未知的选项: /bios:1"},
      {{"boot", "1", "2"}, 1, "", 0, "多余的参数: 2"},
      {{"boot", "x.iso"}, -1, "x.iso", 0, "ISO文件路径无效：必须是以盘符开头的完整路径，例如 D:\\Images\\Veltrobox.iso。"},
      {{"boot", "D:\\a\"b.iso"}, -1, "D:\\a\"b.iso", 0,
       "ISO文件路径无效：路径中含有不能使用的字符（< > : \" / | ? * 或控制字符），文件夹之间请用 \\ 分隔。"},
  };
  for (const auto& c : cases) {
    const auto o = ParseConsoleArguments(c.args);
    EXPECT_EQ(o.command, "boot");
    EXPECT_EQ(o.error, c.error) << c.args.back();
    EXPECT_EQ(o.disk, c.disk) << c.args.back();
    EXPECT_EQ(o.path, c.path) << c.args.back();
    EXPECT_EQ(o.firmware, c.firmware) << c.args.back();
  }
  EXPECT_NE(ConsoleHelp().find("boot <disk>|<iso path>"), std::string::npos);
}

TEST(ConsoleFront, IsoPathsWindowsCannotHoldAreRefused) {
  struct Case {
    const char* path;
    // Holds the start of the expected message, because the reason after it differs from path to
    // path.
    const char* error;  // "" when accepted
  } cases[] = {
      {"D:\\out\\vbx.iso", ""},
      {"D:\\out\\a<b.iso", "ISO文件路径无效："},
      {"D:\\out\\a?.iso", "ISO文件路径无效："},
      {"D:\\out\\x:y.iso", "ISO文件路径无效："},
      {"D:\\out\\a\x01.iso", "ISO文件路径无效："},
      {"D:\\out\\nul.iso", "ISO文件路径无效："},
      {"D:\\out\\..\\a.iso", "ISO文件路径无效："},
      {"out\\a.iso", "ISO文件路径无效："},
      {"D:\\out\\", "请指定ISO文件的完整路径。"},
      {"D:\\", "请指定ISO文件的完整路径。"},
  };
  for (const auto& c : cases) {
    const auto o = ParseConsoleArguments({"iso", c.path});
    // rfind with position 0 can match only at the start, so this is a prefix test. An empty prefix
    // matches any text, so accepted paths need the separate check for an empty error below.
    EXPECT_EQ(o.error.rfind(c.error, 0), 0u) << c.path << ": " << o.error;
    if (*c.error) {
      EXPECT_GT(o.error.size(), std::string(c.error).size() - 1) << c.path;
    } else {
      EXPECT_EQ(o.error, "") << c.path;
    }
  }
  // One message is compared whole, so that the reason after the common prefix is checked as well.
  EXPECT_EQ(ParseConsoleArguments({"iso", "D:\\out\\a|b.iso"}).error,
            "ISO文件路径无效：路径中含有不能使用的字符（< > : \" / | ? * 或控制字符），文件夹之间请用 \\ 分隔。");
}

TEST(ConsoleFront, Answers) {
  Prompt efi;
  efi.text = "新版本支持EFI启动，是否扩展EFI启动支持？";
  efi.caption = "将会删除U盘全部数据，且不可以恢复";
  efi.buttons = PromptButtons::YesNoCancel;
  efi.defaultAnswer = PromptAnswer::Cancel;
  // Copied once the other fields are set, so this prompt also defaults to Cancel and differs in
  // its buttons alone.
  Prompt ok = efi;
  ok.buttons = PromptButtons::OkCancel;

  ConsoleOptions yes;
  yes.yes = true;
  // With no lines to read, an answer that came from input would fall back to Cancel. Getting Yes
  // and Ok below shows that /yes decides without reading.
  ScriptedIo none({});
  EXPECT_EQ(AnswerOnConsole(efi, yes, none), PromptAnswer::Yes);
  EXPECT_EQ(AnswerOnConsole(ok, yes, none), PromptAnswer::Ok);
  EXPECT_NE(none.written.find(efi.text), std::string::npos) << "the question is shown";
  // Both switches are now set, so this also fixes their order: /noefi wins over /yes for this
  // question.
  yes.noEfi = true;
  EXPECT_EQ(AnswerOnConsole(efi, yes, none), PromptAnswer::No) << "/noefi declines the EFI question";

  const ConsoleOptions ask;
  // The expected No differs from the default Cancel, which proves that the second line was read
  // after "maybe" was turned down.
  ScriptedIo typed({"maybe", "n"});
  EXPECT_EQ(AnswerOnConsole(efi, ask, typed), PromptAnswer::No) << "an unknown answer asks again";
  ScriptedIo wrongButton({"y"});
  EXPECT_EQ(AnswerOnConsole(ok, ask, wrongButton), PromptAnswer::Cancel)
      << "Yes is not offered; the input then ends and the default holds";
  ScriptedIo ended({});
  EXPECT_EQ(AnswerOnConsole(efi, ask, ended), PromptAnswer::Cancel) << "no input: the default";
}

}  // namespace
}  // namespace vbx::testing
