/*
 * Tests the decisions of the installer and the uninstaller against an in-memory system, so nothing
 * on the real disk is touched. The uninstaller works in two runs: the first, from the installed
 * program, asks, copies the program to a temporary path and starts that copy; the second, from the
 * copy, removes files, shortcuts and the uninstall key. The second run goes ahead only when the
 * copy matches the installed program in size and works in the registered folder. Results are read
 * from the fake's files, folders and action log and from the prompts the scripted asker kept.
 */
#include "presenters/InstallPresenter.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "FakePageEngine.h"
#include "core/Path.h"

namespace vbx::testing {
namespace {

// Only the drive of the chosen folder counts: E:\Tools\Sub becomes E:\Veltrobox, with the letter's
// case kept as typed. An existing installation on D: refuses E: but accepts d:\Other, so drives
// are compared without regard to case. The system drive needs a Yes; a No leads back to the
// choice.
TEST(InstallPresenter, DirectoryChoiceRules) {
  struct Case {
    const char* chosen;
    bool installed;  // at D:\Veltrobox
    PromptAnswer answer;
    DirChoice result;
    const char* path;
    const char* shown;  // start of the text shown, "" for none
  } cases[] = {
      {"E:\\Tools\\Sub", false, PromptAnswer::Yes, DirChoice::Accept, "E:\\Veltrobox", ""},
      {"e:\\", false, PromptAnswer::Yes, DirChoice::Accept, "e:\\Veltrobox", ""},
      {"E:\\Tools", true, PromptAnswer::Yes, DirChoice::Refused, "", "安装程序检测 D:\\Veltrobox\\ 目录中已经存在青柚子程序，\r\n\r\n推荐您把程序安装到该目录。"},
      {"d:\\Other", true, PromptAnswer::Yes, DirChoice::Accept, "d:\\Veltrobox", ""},
      {"C:\\Program Files", false, PromptAnswer::No, DirChoice::AskAgain, "", "C: 是系统分区，建议您把程序安装到非系统分区。\r\n\r\n您确定要把程序安装到 C: 吗？"},
      {"C:\\Program Files", false, PromptAnswer::Yes, DirChoice::Accept, "C:\\Veltrobox", "C: 是系统分区"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen);
    ScriptedAsker a;
    a.answers = {c.answer};
    // Stays empty for Refused and AskAgain, so the path means something only after Accept.
    std::string path;
    EXPECT_EQ(CheckInstallDir(c.chosen, "D:\\Veltrobox\\", c.installed, "C:", a.Function(), path), c.result);
    EXPECT_EQ(path, c.path);
    // A starts-with test. An empty expected text matches anything, which is why the absence of
    // prompts is checked separately below.
    EXPECT_EQ(a.LastText().rfind(c.shown, 0), 0u) << a.LastText();
    if (std::string(c.shown).empty()) {
      EXPECT_TRUE(a.asked.empty());
    }
  }
  EXPECT_EQ(InstallerCloseQuestion().text, "你确实要退出 青柚子 安装程序吗？");
  EXPECT_EQ(ChooseFolderCaption(), "选择青柚子程序安装分区");
}

// Keeps files with their sizes and the existing folders, and logs the actions in order. Paths are
// compared exactly, case included, so a test must spell them as the code under test does.
class FakeUninstallSystem : public IUninstallSystem {
 public:
  std::map<std::string, uint64_t> files;
  std::set<std::string> folders;  // folders that exist; a folder with files or subfolders is not empty
  std::optional<std::string> icon;
  bool key = true;
  // The result CopyOver reports. Even a successful copy adds no entry to files.
  bool copyOk = true;
  std::vector<std::string> log;

  // A missing file gives no value, which differs from a file of size zero.
  std::optional<uint64_t> FileSize(const std::string& f) override {
    auto it = files.find(f);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> DisplayIcon() override { return icon; }
  bool FileExists(const std::string& f) override { return files.count(f) > 0; }
  bool RemoveFile(const std::string& f) override {
    // Logged before the lookup, so an attempt on a missing file shows too; an empty log therefore
    // proves that nothing was even tried.
    log.push_back("rm " + f);
    return files.erase(f) > 0;
  }
  bool DeleteTree(const std::string& folder) override {
    log.push_back("tree " + folder);
    // The added backslash keeps D:\Soft\Veltrobox2 out when D:\Soft\Veltrobox is deleted.
    // Continuing from the iterator that erase returns keeps the walk valid.
    for (auto it = files.begin(); it != files.end();)
      it = it->first.rfind(folder + "\\", 0) == 0 ? files.erase(it) : std::next(it);
    for (auto it = folders.begin(); it != folders.end();)
      it = (*it == folder || it->rfind(folder + "\\", 0) == 0) ? folders.erase(it) : std::next(it);
    return true;
  }
  // Removes only an existing, empty folder, and logs only success. A subfolder blocks it as a file
  // does, so folders must go from the deepest up: Data\Bin before Data.
  bool RemoveDir(const std::string& folder) override {
    if (!folders.count(folder)) return false;
    for (const auto& f : files)
      if (f.first.rfind(folder + "\\", 0) == 0) return false;
    for (const auto& d : folders)
      if (d.rfind(folder + "\\", 0) == 0) return false;
    folders.erase(folder);
    log.push_back("rmdir " + folder);
    return true;
  }
  bool UninstallKeyExists() override { return key; }
  bool DeleteUninstallKey() override {
    log.push_back("key");
    key = false;
    return true;
  }
  bool CopyOver(const std::string& s, const std::string& t) override {
    log.push_back("copy " + s + " " + t);
    return copyOk;
  }
  bool StartCopy(const std::string& copy, const std::string& work) override {
    // Only logged: no second run follows, so tests of that run call UninstallSecondRun themselves.
    log.push_back("start " + copy + " in " + work);
    return true;
  }
  // The file stays in the map; only the log shows that its removal was put off.
  void DeleteAtRestart(const std::string& f) override { log.push_back("later " + f); }
  void SendInstallReport(uint32_t ms) override { log.push_back("report " + std::to_string(ms)); }
};

// The program path decides the run: the installed program makes it a first run, the path of the
// copy a second one. Everything else is the same for both.
UninstallPaths Paths(const std::string& program) {
  UninstallPaths p;
  p.program = program;
  p.workFolder = "D:\\Soft\\Veltrobox";
  p.copy = "C:\\Temp\\ABC.exe";
  p.desktopShortcut = "C:\\Desk\\青柚子.lnk";
  p.programsShortcut = "C:\\Menu\\青柚子.lnk";
  return p;
}

TEST(Uninstall, FirstRunAsksCopiesAndStartsTheCopy) {
  const auto paths = Paths("D:\\Soft\\Veltrobox\\Veltrobox.exe");
  ASSERT_TRUE(IsFirstUninstallRun(paths));
  FakeUninstallSystem sys;
  ScriptedAsker a;
  UninstallFirstRun(paths, sys, a.Function());
  EXPECT_EQ(a.asked[0].text, "你确定要卸载 青柚子U盘启动装机工具 吗？");
  EXPECT_EQ(a.asked[0].caption, "卸载 青柚子U盘启动装机工具");
  EXPECT_TRUE(sys.log.empty()) << "Cancel is the default and ends";
  a.answers = {PromptAnswer::Ok};
  // After a failed copy the run must end: the log stops at the copy line, with no start after it.
  sys.copyOk = false;
  UninstallFirstRun(paths, sys, a.Function());
  EXPECT_EQ(sys.log, (std::vector<std::string>{"report 3000", "copy D:\\Soft\\Veltrobox\\Veltrobox.exe C:\\Temp\\ABC.exe"}));
  sys.log.clear();
  sys.copyOk = true;
  // The round before used up the queued answer; without a new one the default, Cancel, would end
  // the run.
  a.answers = {PromptAnswer::Ok};
  UninstallFirstRun(paths, sys, a.Function());
  // The copy is started in the installation folder, which is the work folder the second run goes
  // by.
  EXPECT_EQ(sys.log.back(), "start C:\\Temp\\ABC.exe in D:\\Soft\\Veltrobox");
}

// The state the first run leaves behind: copy and installed program both have 100 bytes, so the
// size check passes. No icon is registered, so the work folder alone locates the program.
class UninstallSecond : public ::testing::Test {
 protected:
  void SetUp() override {
    sys.files = {{"C:\\Temp\\ABC.exe", 100},
                 {"D:\\Soft\\Veltrobox\\Veltrobox.exe", 100},
                 {"D:\\Soft\\Veltrobox\\Data\\Config", 5},
                 {"C:\\Desk\\青柚子.lnk", 1}};
    // The parent D:\Soft is listed as well, so a test can see whether it goes once it is empty.
    sys.folders = {"D:\\Soft", "D:\\Soft\\Veltrobox", "D:\\Soft\\Veltrobox\\Data"};
  }
  FakeUninstallSystem sys;
  ScriptedAsker asker;
  UninstallPaths paths = Paths("C:\\Temp\\ABC.exe");
};

TEST_F(UninstallSecond, RemovesEverythingAndEmptyParents) {
  ASSERT_FALSE(IsFirstUninstallRun(paths));
  UninstallSecondRun(paths, sys, asker.Function());
  EXPECT_FALSE(sys.files.count("D:\\Soft\\Veltrobox\\Veltrobox.exe"));
  EXPECT_FALSE(sys.files.count("C:\\Desk\\青柚子.lnk"));
  EXPECT_TRUE(sys.folders.empty()) << "the folder and its empty parent are gone";
  EXPECT_FALSE(sys.key);
  // The folder is empty once the program's own files are gone, so the closing notice is the only
  // prompt.
  ASSERT_EQ(asker.asked.size(), 1u);
  EXPECT_EQ(asker.LastText(), "青柚子U盘启动装机工具 已从你的计算机卸载。");
  // Windows does not delete a running executable, so the copy leaves its own file for the restart,
  // as the last step.
  EXPECT_EQ(sys.log.back(), "later C:\\Temp\\ABC.exe");
}

TEST_F(UninstallSecond, NonEmptyFolderQuestion) {
  for (PromptAnswer answer : {PromptAnswer::No, PromptAnswer::Yes}) {
    // Restores the files and folders the previous round removed. It does not touch the key, which
    // is set again separately.
    SetUp();
    sys.key = true;
    sys.files["D:\\Soft\\Veltrobox\\mine.txt"] = 3;
    // Lies in the parent, so D:\Soft must stay even when the user lets the program folder be
    // deleted.
    sys.files["D:\\Soft\\other.txt"] = 3;
    ScriptedAsker a;
    a.answers = {answer};
    UninstallSecondRun(paths, sys, a.Function());
    // The folder question takes the one queued answer; the closing notice then gets its default.
    ASSERT_EQ(a.asked.size(), 2u);
    EXPECT_EQ(a.asked[0].text, "程序所在目录并不是空目录，是否删除该目录？\r\n\r\nD:\\Soft\\Veltrobox");
    EXPECT_EQ(a.asked[0].defaultAnswer, PromptAnswer::No);
    EXPECT_EQ(sys.files.count("D:\\Soft\\Veltrobox\\mine.txt"), answer == PromptAnswer::No ? 1u : 0u);
    EXPECT_TRUE(sys.folders.count("D:\\Soft")) << "a parent that is not empty stays";
    EXPECT_FALSE(sys.key) << "the key goes either way";
  }
}

TEST_F(UninstallSecond, ACopyOfAnotherSizeRemovesNothing) {
  // One byte off the installed program's 100 is enough to end the run silently, without even a
  // prompt.
  sys.files["C:\\Temp\\ABC.exe"] = 99;
  UninstallSecondRun(paths, sys, asker.Function());
  EXPECT_TRUE(sys.log.empty());
  EXPECT_TRUE(asker.asked.empty());
  sys.files["C:\\Temp\\ABC.exe"] = 100;
  // The sizes in the work folder now agree at 100, so only the registered path can stop the run:
  // it is not passed over in favour of the work folder.
  sys.icon = "D:\\Elsewhere\\Veltrobox.exe";  // registered elsewhere and missing
  UninstallSecondRun(paths, sys, asker.Function());
  EXPECT_TRUE(sys.log.empty());
}

TEST(Uninstall, RootAndOwnFolders) {
  // A network share and an empty path count as roots too, so neither is taken for a folder that
  // may be removed.
  for (const char* root : {"E:\\", "E:", "\\\\server\\share", ""}) EXPECT_TRUE(IsRootFolder(root)) << root;
  for (const char* folder : {"E:\\Veltrobox", "C:\\Users\\Ann\\Downloads"}) EXPECT_FALSE(IsRootFolder(folder)) << folder;
  // The last part of the path must be the program's folder name in full; case and a trailing
  // backslash do not matter, but Veltrobox2 does not match.
  for (const char* own : {"E:\\Veltrobox", "d:\\Apps\\VELTROBOX\\", "C:\\Users\\Ann\\Downloads\\Veltrobox"})
    EXPECT_TRUE(IsOwnInstallFolder(own)) << own;
  for (const char* shared : {"E:\\", "C:\\Users\\Ann\\Downloads", "D:\\Tools", "D:\\Veltrobox2"})
    EXPECT_FALSE(IsOwnInstallFolder(shared)) << shared;
}

// A program that ran from a drive root or from a folder holding other files
// removes its own files only: no question about the folder, no drive root,
// nothing of anyone else's.
TEST(Uninstall, FromARootOrASharedFolderOnlyTheProgramsOwnFilesGo) {
  struct Case {
    const char* name;
    std::string folder;  // the working folder, as the copy is started in it
    bool dataIsTheProgramsOnly;
  };
  const Case cases[] = {
      {"drive root", "E:\\", false},
      {"Downloads folder", "C:\\Users\\Ann\\Downloads", false},
      {"Downloads folder, Data holding nothing else", "C:\\Users\\Ann\\Downloads", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = path::ExcludeTrailingDelimiter(c.folder);
    FakeUninstallSystem sys;
    sys.icon = base + "\\Veltrobox.exe";  // as the uninstall entry names it
    sys.files = {{"C:\\Temp\\ABC.exe", 100},
                 {base + "\\Veltrobox.exe", 100},
                 {base + "\\Data\\Hash", 5},
                 {base + "\\Data\\Config", 5},
                 {base + "\\Data\\Bin\\7za.dll", 5},
                 {base + "\\Data\\File\\UD.7z", 5},
                 {base + "\\setup.exe", 7},
                 {base + "\\Photos\\a.jpg", 7}};
    sys.folders = {base, base + "\\Data", base + "\\Data\\Bin", base + "\\Data\\File", base + "\\Photos"};
    // One foreign document is enough to keep Data, while the program's files beside it still go.
    if (!c.dataIsTheProgramsOnly) sys.files[base + "\\Data\\report.docx"] = 7;
    UninstallPaths paths = Paths("C:\\Temp\\ABC.exe");
    paths.workFolder = c.folder;
    ScriptedAsker a;
    // Only one prompt is expected. If the folder question did come up, the Yes would let the
    // deletion happen and the checks below would catch it.
    a.answers = {PromptAnswer::Yes, PromptAnswer::Yes};  // a user who says yes to everything
    UninstallSecondRun(paths, sys, a.Function());

    EXPECT_FALSE(sys.files.count(base + "\\Veltrobox.exe"));
    for (const char* own : {"\\Data\\Hash", "\\Data\\Config", "\\Data\\Bin\\7za.dll", "\\Data\\File\\UD.7z"})
      EXPECT_FALSE(sys.files.count(base + own)) << own;
    EXPECT_TRUE(sys.files.count(base + "\\setup.exe"));
    EXPECT_TRUE(sys.files.count(base + "\\Photos\\a.jpg"));
    EXPECT_TRUE(sys.folders.count(base)) << "the folder itself stays";
    EXPECT_EQ(sys.folders.count(base + "\\Data"), c.dataIsTheProgramsOnly ? 0u : 1u);
    if (!c.dataIsTheProgramsOnly) {
      EXPECT_TRUE(sys.files.count(base + "\\Data\\report.docx"));
    }
    for (const auto& step : sys.log) {
      EXPECT_NE(step, "tree " + base) << "never the whole folder";
      // Differs from the check above for the drive root, where base is E: and the folder is E:\.
      EXPECT_NE(step, "tree " + c.folder);
      // Holds even where Data ends up removed: it has to be emptied file by file and then taken
      // away as an empty folder.
      EXPECT_NE(step, "tree " + base + "\\Data") << "Data only when it is the program's folder";
    }
    ASSERT_EQ(a.asked.size(), 1u) << "no question about deleting the folder";
    EXPECT_EQ(a.LastText(), "青柚子U盘启动装机工具 已从你的计算机卸载。");
    EXPECT_FALSE(sys.key);
  }
}

// A Data folder without the program's hash list is not the program's.
TEST(Uninstall, ADataFolderWithoutTheHashListStays) {
  FakeUninstallSystem sys;
  const std::string base = "C:\\Users\\Ann\\Downloads";
  // Unlike the cases above there is no Data\Hash, so even Data\Config, removed there, must survive
  // here; the program file goes all the same.
  sys.files = {{"C:\\Temp\\ABC.exe", 100},
               {base + "\\Veltrobox.exe", 100},
               {base + "\\Data\\Bin\\tool.exe", 5},
               {base + "\\Data\\Config", 5}};
  sys.folders = {base, base + "\\Data", base + "\\Data\\Bin"};
  UninstallPaths paths = Paths("C:\\Temp\\ABC.exe");
  paths.workFolder = base;
  ScriptedAsker a;
  UninstallSecondRun(paths, sys, a.Function());
  EXPECT_FALSE(sys.files.count(base + "\\Veltrobox.exe"));
  EXPECT_TRUE(sys.files.count(base + "\\Data\\Bin\\tool.exe"));
  EXPECT_TRUE(sys.files.count(base + "\\Data\\Config"));
}

TEST_F(UninstallSecond, ACopyStartedOutsideTheRegisteredFolderRemovesNothing) {
  // The registered program has the copy's size but lies elsewhere.
  sys.files["E:\\Other\\Veltrobox.exe"] = 100;
  // All three programs have 100 bytes, so the size cannot stop this run. What does is that
  // E:\Other is not the work folder D:\Soft\Veltrobox.
  sys.icon = "E:\\Other\\Veltrobox.exe";
  UninstallSecondRun(paths, sys, asker.Function());
  EXPECT_TRUE(sys.log.empty());
  EXPECT_TRUE(asker.asked.empty());
}

}  // namespace
}  // namespace vbx::testing
