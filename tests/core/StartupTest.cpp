/*
 * Runs the program start against a fake machine and checks which of three modes it takes:
 * post-install work, the logon report or a normal start. A normal start in turn ends early,
 * installs and relaunches, uninstalls, or opens the main window. A test changes the files, drives,
 * registry or version of a Machine, calls Run with the parameters and reads what was recorded.
 * Many tests also watch the instance mutex, which must be free again when the run is over. A
 * simulated process end arrives as a FakeExit exception, so runs that reach one need a catch or
 * EXPECT_THROW.
 */
#include "core/Startup.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Path.h"
#include "fakes/FakePlatform.h"

namespace vbx {
namespace {

using platform::DriveType;
using platform::MessageIcon;
using platform::RegRoot;
using Strings = std::vector<std::string>;

constexpr uint64_t kGiB = 1ull << 30;
constexpr const char* kProgram = "D:\\Tools\\Veltrobox.exe";
constexpr const char* kConfig = "D:\\Tools\\Data\\Config";
constexpr const char* kPrograms = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs";
constexpr const char* kDesktop = "C:\\Users\\Public\\Desktop";
constexpr const char* kLink = "青柚子U盘启动装机工具.lnk";
constexpr const char* kMutex = "{53A03EAD-082C-4B46-AEFB-4225DDCDF808}";
constexpr const char* kUninstallKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Veltrobox";
constexpr const char* kMiniNT = "SYSTEM\\CurrentControlSet\\Control\\MiniNT";
constexpr const char* kReport = "SOFTWARE\\Veltrobox";

// Stands in for the windows of the program. Unless a test sets an answer, ShowInstaller behaves
// like a cancelled dialog, so tests that expect an installation have to set one or run silently.
// installerTargets keeps the proposed folders, so an empty list proves that the window was not
// shown.
class FakeUi : public IStartupUi {
 public:
  std::optional<std::string> answer;  // what the installer window gives back; nullopt: cancelled
  Strings installerTargets;
  int mainRuns = 0;
  int uninstalls = 0;
  // Called from inside RunMainWindow, so a test can look at state that exists just while the
  // window is open, such as the held mutex.
  std::function<void()> onMainWindow;

  std::optional<std::string> ShowInstaller(const std::string& target) override {
    installerTargets.push_back(target);
    return answer;
  }
  void RunMainWindow() override {
    ++mainRuns;
    if (onMainWindow) onMainWindow();
  }
  void Uninstall() override { ++uninstalls; }
};

class FakeReport : public IInstallReport {
 public:
  std::vector<uint32_t> limits;
  void Run(uint32_t timeLimitMs) override { limits.push_back(timeLimitMs); }
};

// An installed Windows on C:, two more fixed drives, the program in D:\Tools.
struct Machine {
  Machine() {
    os.env.specialFolders = {{0x1A, "C:\\Users\\Ann\\AppData\\Roaming"}, {0x17, kPrograms},
                             {0x19, kDesktop}};
    os.drives.Add('C', DriveType::Fixed, 50 * kGiB, 100 * kGiB);
    os.drives.Add('D', DriveType::Fixed, 100 * kGiB, 200 * kGiB);
    os.drives.Add('E', DriveType::Fixed, 300 * kGiB, 500 * kGiB);
    os.files.AddDir("D:\\");
    os.files.AddDir("E:\\");
    os.files.AddDir(kPrograms);
    os.files.AddDir(kDesktop);
    SetProgram(kProgram);
    // Not a PE: the system has an install date.
    os.registry.SetDword(RegRoot::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                         "InstallDate", 1700000000);
  }

  // The content doubles as a marker: a test recognises an installed copy by finding PROGRAM 2.1 at
  // the new place. Versions are stored under the lower-case path, so an entry added by hand must
  // be lower case too.
  void SetProgram(const std::string& program) {
    os.env.programPath = program;
    os.files.AddFile(program, "PROGRAM 2.1");
    os.files.versions[path::LowerAscii(program)] = "2.1.0.5";
  }
  // With this setting next to the program in D:\Tools, a normal start treats an installation as
  // pending and wants to move to another folder. Without it the program runs where it is.
  void FixedInstall() { os.files.AddFile(kConfig, "[Config]\r\nGeneral=1\r\n"); }
  // The entries are lower case and have no trailing backslash. D:\Tools is listed as well as D:,
  // so the program's own folder is ruled out too and no installation folder is left.
  void AllReadOnly() {
    for (const char* d : {"c:", "d:", "e:", "d:\\tools"}) os.files.readOnlyDirs.insert(d);
  }
  void EnterPE() { os.registry.AddKey(RegRoot::LocalMachine, kMiniNT); }
  // The config is built on the first run, after the test has arranged the machine, and is kept for
  // later runs of the same Machine. The parameters are replaced on each call.
  void Run(const Strings& args = {}) {
    os.env.arguments = args;
    if (!config) config = std::make_unique<TAppConfig>();
    RunProgram(*config, ui, report);
  }
  bool UninstallEntryWritten() {
    return os.registry.Get(RegRoot::LocalMachine, kUninstallKey, "DisplayName") != "<absent>";
  }
  bool Scheduled() {
    for (const auto& e : os.shell.executes)
      if (e.file == "SCHTASKS.EXE") return true;
    return false;
  }
  // No folder was chosen: the drives were never listed.
  bool DrivesListed() const { return os.drives.lastBufferChars != 0; }
  void ExpectOneMessage(const std::string& text) {
    ASSERT_EQ(os.shell.messages.size(), 1u);
    EXPECT_EQ(os.shell.messages[0].text, text);
    EXPECT_EQ(os.shell.messages[0].caption, "");
    EXPECT_EQ(os.shell.messages[0].icon, MessageIcon::Information);
  }

  fakes::FakePlatform os;
  FakeUi ui;
  FakeReport report;
  std::unique_ptr<TAppConfig> config;  // destroyed before the platform
};

using Arrange = std::function<void(Machine&)>;

// ---------------------------------------------------------------- helpers

TEST(StartupLogonTask, ParametersQuoteTheProgramInsideTheTaskCommand) {
  // The program path needs quotes of its own because it may hold spaces, and these are escaped
  // since they stand inside the quoted /TR value. /runonce comes after the inner quotes, so it
  // stays a parameter and does not become part of the path.
  EXPECT_EQ(LogonTaskParameters("C:\\Program Files\\Veltrobox\\Veltrobox.exe"),
            "/Create /TN Veltrobox /TR \"\\\"C:\\Program Files\\Veltrobox\\Veltrobox.exe\\\" "
            "/runonce\" /RU \"NT AUTHORITY\\SYSTEM\" /SC ONLOGON /F");
}

TEST(StartupRunOnceTimeLimit, Table) {
  // The value counts only if it is a whole number that fits 32 bits. 12x is not read as 12 and
  // 99999999999 is above 4294967295, so both give the default of 10000, while 0 is a valid limit
  // and is kept.
  const std::pair<Strings, uint32_t> cases[] = {
      {{"/runonce"}, 10000},          {{"/runonce", "3000"}, 3000},
      {{"/runonce", "abc"}, 10000},   {{"-RUNONCE", "0"}, 0},
      {{"/runonce", "12x"}, 10000},   {{"/runonce", "/silent"}, 10000},
      {{"/runonce", ""}, 10000},      {{"/runonce", "99999999999"}, 10000},
  };
  for (const auto& [args, limit] : cases)
    EXPECT_EQ(RunOnceTimeLimit(args), limit) << args[0] << " " << (args.size() > 1 ? args[1] : "");
}

// ---------------------------------------------------------------- mode order

TEST(Startup, ModesAreTestedInOrder) {
  enum class Mode { PostInstall, Report, Normal };
  // /inst wins over /runonce whichever comes first. It is also recognised with a value attached,
  // as in /inst:D, whereas /runonce:3000 falls through to a normal start.
  const std::pair<Strings, Mode> cases[] = {
      {{"/inst"}, Mode::PostInstall},
      {{"/runonce", "/inst"}, Mode::PostInstall},
      {{"/inst:D", "/runonce"}, Mode::PostInstall},
      {{"/runonce"}, Mode::Report},
      {{"/runonce", "/silent"}, Mode::Report},
      {{"/runonce:3000"}, Mode::Normal},  // "runonce" is looked for as a plain switch
      {{}, Mode::Normal},
  };
  for (const auto& [args, mode] : cases) {
    SCOPED_TRACE(args.empty() ? "no parameters" : args[0]);
    Machine m;
    m.Run(args);
    EXPECT_EQ(m.Scheduled(), mode == Mode::PostInstall);
    EXPECT_EQ(m.report.limits.size(), mode == Mode::Report ? 1u : 0u);
    EXPECT_EQ(m.ui.mainRuns, mode == Mode::Normal ? 1 : 0);
    // Only the normal mode takes the instance mutex.
    EXPECT_EQ(m.os.processes.mutexes.count(kMutex), mode == Mode::Normal ? 1u : 0u);
    // mutexes keeps a name once it was created, while mutexesHeld lists those not yet released, so
    // a normal run leaves one entry in the first and none in the second.
    EXPECT_TRUE(m.os.processes.mutexesHeld.empty());
  }
}

// ---------------------------------------------------------------- post-install mode

TEST(StartupPostInstall, OutsidePEMakesTheShortcutAndSchedulesTheReport) {
  Machine m;
  m.Run({"/inst"});
  ASSERT_EQ(m.os.shell.linksCreated.size(), 1u);
  EXPECT_EQ(m.os.shell.linksCreated[0].linkPath, std::string(kPrograms) + "\\" + kLink);
  EXPECT_EQ(m.os.shell.linksCreated[0].target, kProgram);
  EXPECT_EQ(m.os.shell.linksCreated[0].workDir, "D:\\Tools");
  EXPECT_EQ(m.os.shell.privileges,
            (std::vector<std::pair<std::string, bool>>{{"SeRestorePrivilege", true},
                                                       {"SeRestorePrivilege", false}}));
  ASSERT_EQ(m.os.shell.executes.size(), 1u);
  const auto& call = m.os.shell.executes[0];
  EXPECT_EQ(call.verb, "open");
  EXPECT_EQ(call.file, "SCHTASKS.EXE");
  EXPECT_EQ(call.params,
            "/Create /TN Veltrobox /TR \"\\\"D:\\Tools\\Veltrobox.exe\\\" /runonce\" "
            "/RU \"NT AUTHORITY\\SYSTEM\" /SC ONLOGON /F");
  EXPECT_EQ(call.dir, "C:\\Windows\\system32");
  EXPECT_EQ(call.show, platform::kSwHide);
  EXPECT_FALSE(m.UninstallEntryWritten());
  EXPECT_FALSE(m.DrivesListed());  // outside PE no folder is chosen
  EXPECT_EQ(m.ui.mainRuns, 0);

  // Another run finds the shortcut right and leaves it alone.
  m.Run({"/inst"});
  EXPECT_EQ(m.os.shell.linksCreated.size(), 1u);
  EXPECT_EQ(m.os.shell.executes.size(), 2u);
}

TEST(StartupPostInstall, NoStatusWritesTheUninstallEntryInstead) {
  Machine m;
  m.Run({"/inst", "/nostatus"});
  EXPECT_EQ(m.os.shell.linksCreated.size(), 1u);
  EXPECT_TRUE(m.os.shell.executes.empty());
  EXPECT_EQ(m.os.registry.Get(RegRoot::LocalMachine, kUninstallKey, "UninstallString"),
            "\"D:\\Tools\\Veltrobox.exe\" /uninst");
}

TEST(StartupPostInstall, OutsidePENothingIsDoneWithoutAProgramsFolder) {
  // In these cases the place for the shortcut cannot be settled. The run then gives up as a whole:
  // neither the task nor the uninstall entry may be made without the shortcut.
  const std::pair<const char*, Arrange> cases[] = {
      {"privilege refused", [](Machine& m) { m.os.shell.privilegeError = "denied"; }},
      {"Programs folder missing", [](Machine& m) { m.os.files.RemoveDir(kPrograms); }},
      {"Programs folder unknown", [](Machine& m) { m.os.env.specialFolders.erase(0x17); }},
      {"Windows folder missing", [](Machine& m) { m.os.env.windowsDir = "C:\\Gone"; }},
  };
  for (const auto& [name, setup] : cases) {
    SCOPED_TRACE(name);
    Machine m;
    setup(m);
    m.Run({"/inst"});
    EXPECT_TRUE(m.os.shell.linksCreated.empty());
    EXPECT_TRUE(m.os.shell.executes.empty());
    EXPECT_FALSE(m.UninstallEntryWritten());
  }
}

// A PE on X: and a deployed Windows on E:.
struct PEMachine : Machine {
  static constexpr const char* kDeployedPrograms =
      "E:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs";
  PEMachine() {
    EnterPE();
    os.files.AddDir("E:\\Windows\\system32\\config");
    os.files.AddDir(kDeployedPrograms);
    // The hive names the folder as the deployed system sees itself, on C: and here with blanks
    // around it. Seen from the PE that system is on E:, so the text has to be trimmed and its
    // drive replaced before the folder is looked for.
    os.registry.hiveFiles["e:\\windows\\system32\\config\\software"] = {
        {"Common Programs", "  C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs "}};
  }
};

TEST(StartupPostInstall, InsidePEUsesTheSecondParameterAsTheWindowsFolder) {
  PEMachine m;
  m.Run({"/inst", "E:\\Windows"});
  ASSERT_EQ(m.os.shell.linksCreated.size(), 1u);
  EXPECT_EQ(m.os.shell.linksCreated[0].linkPath,
            std::string(PEMachine::kDeployedPrograms) + "\\" + kLink);
  EXPECT_EQ(m.os.shell.linksCreated[0].target, kProgram);
  // The hive went in under a fresh name and came out again.
  ASSERT_EQ(m.os.registry.hivesLoaded.size(), 1u);
  EXPECT_EQ(m.os.registry.hivesUnloaded, m.os.registry.hivesLoaded);
  EXPECT_FALSE(m.os.registry.hivesLoaded[0].empty());
  EXPECT_EQ(m.os.registry.hivesLoaded[0].find('\\'), std::string::npos);
  EXPECT_EQ(m.os.shell.privileges.size(), 2u);
  // The installation folder was chosen; nothing is scheduled or registered in PE.
  EXPECT_TRUE(m.DrivesListed());
  EXPECT_TRUE(m.os.shell.executes.empty());
  EXPECT_FALSE(m.UninstallEntryWritten());
  EXPECT_TRUE(m.os.processes.mutexes.empty());
}

TEST(StartupPostInstall, InsidePEWithoutAUsableWindowsFolderNothingIsDone) {
  struct Case {
    const char* name;
    Strings args;
    Arrange setup;
  };
  // Inside a PE exactly two parameters are accepted, so a missing or an extra one stops the run.
  // The other cases each take away one thing the work needs: the Windows folder, its hive, the
  // value in the hive, the Programs folder on the drive, or an installation folder.
  const Case cases[] = {
      {"one parameter", {"/inst"}, [](Machine&) {}},
      {"three parameters", {"/inst", "E:\\Windows", "x"}, [](Machine&) {}},
      {"folder missing", {"/inst", "E:\\Win"}, [](Machine&) {}},
      {"hive does not load", {"/inst", "E:\\Windows"},
       [](Machine& m) { m.os.registry.hiveFiles.clear(); }},
      {"no Programs folder in the hive", {"/inst", "E:\\Windows"},
       [](Machine& m) { m.os.registry.hiveFiles.begin()->second.clear(); }},
      {"Programs folder of the hive missing on the drive", {"/inst", "E:\\Windows"},
       [](Machine& m) { m.os.files.RemoveDir(PEMachine::kDeployedPrograms); }},
      {"no installation folder", {"/inst", "E:\\Windows"}, [](Machine& m) { m.AllReadOnly(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PEMachine m;
    c.setup(m);
    m.Run(c.args);
    EXPECT_TRUE(m.os.shell.linksCreated.empty());
    EXPECT_TRUE(m.os.shell.executes.empty());
    EXPECT_FALSE(m.UninstallEntryWritten());
    // The counts must match on these failing paths too, or a hive would stay loaded after the run.
    EXPECT_EQ(m.os.registry.hivesLoaded.size(), m.os.registry.hivesUnloaded.size());
  }
}

// ---------------------------------------------------------------- logon report mode

TEST(StartupLogonReport, RunsTheReportWithItsTimeLimitAndNothingElse) {
  const std::pair<Strings, uint32_t> cases[] = {
      {{"/runonce"}, 10000},
      {{"/runonce", "3000"}, 3000},
      {{"/runonce", "abc"}, 10000},
  };
  for (const auto& [args, limit] : cases) {
    SCOPED_TRACE(args.size() > 1 ? args[1] : "no value");
    Machine m;
    m.Run(args);
    EXPECT_EQ(m.report.limits, std::vector<uint32_t>{limit});
    // No mutex is taken, so a report at logon does not make the program look as if it were already
    // running.
    EXPECT_TRUE(m.os.processes.mutexes.empty());
    EXPECT_FALSE(m.DrivesListed());
    EXPECT_EQ(m.ui.mainRuns, 0);
    EXPECT_TRUE(m.os.shell.messages.empty());
  }
}

// ---------------------------------------------------------------- normal mode: instance

TEST(StartupNormal, ASecondInstanceBringsTheRunningOneForward) {
  struct Case {
    std::map<std::string, uintptr_t> windows;
    std::vector<uintptr_t> restored;
  };
  // If both windows exist, the installer window is chosen and the main window left alone: 11 is
  // restored, 22 is not. With neither window the second instance ends without a message.
  const Case cases[] = {
      {{{"TInstallForm", 11}, {"TVeltrobox", 22}}, {11}},
      {{{"TVeltrobox", 22}}, {22}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.windows.size());
    Machine m;
    // The name exists before the run as if another process had made it. It is not in mutexesHeld,
    // so an entry there would have to come from this run.
    m.os.processes.mutexes.insert(kMutex);
    m.os.shell.windowClasses = c.windows;
    m.Run();
    EXPECT_EQ(m.os.shell.restored, c.restored);
    EXPECT_EQ(m.os.shell.broughtToFront, c.restored);
    EXPECT_TRUE(m.os.shell.messages.empty());
    EXPECT_FALSE(m.DrivesListed());
    EXPECT_EQ(m.ui.mainRuns, 0);
    EXPECT_TRUE(m.ui.installerTargets.empty());
    EXPECT_TRUE(m.os.processes.mutexesHeld.empty());
  }
}

TEST(StartupNormal, UninstallPassesTheInstanceTestOnlyAsTheOnlyParameter) {
  // /uninst alone may go on although the mutex exists. With a further parameter the run is handled
  // like any second instance, so window 22 is restored and nothing is uninstalled.
  for (bool alone : {true, false}) {
    SCOPED_TRACE(alone ? "/uninst" : "/uninst x");
    Machine m;
    m.os.processes.mutexes.insert(kMutex);
    m.os.shell.windowClasses = {{"TVeltrobox", 22}};
    m.Run(alone ? Strings{"/uninst"} : Strings{"/uninst", "x"});
    EXPECT_EQ(m.ui.uninstalls, alone ? 1 : 0);
    EXPECT_EQ(m.os.shell.restored, alone ? std::vector<uintptr_t>{} : std::vector<uintptr_t>{22});
    EXPECT_TRUE(m.os.processes.mutexesHeld.empty());
  }
}

TEST(StartupNormal, NoInstallationFolderIsReportedUnlessSilent) {
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent" : "not silent");
    Machine m;
    m.AllReadOnly();
    m.Run(silent ? Strings{"/silent"} : Strings{});
    if (silent) {
      EXPECT_TRUE(m.os.shell.messages.empty());
    } else {
      m.ExpectOneMessage("磁盘空间不足，请清理后再运行程序。");
    }
    EXPECT_EQ(m.config->Silent, silent);
    EXPECT_EQ(m.ui.mainRuns, 0);
    EXPECT_FALSE(m.UninstallEntryWritten());
    EXPECT_TRUE(m.os.processes.mutexesHeld.empty());
  }
}

// ---------------------------------------------------------------- normal mode: installing

TEST(StartupNormal, APendingInstallationShowsTheInstallerAndCancelEnds) {
  Machine m;
  m.FixedInstall();
  m.ui.answer = std::nullopt;
  m.Run();
  ASSERT_EQ(m.ui.installerTargets, Strings{"E:\\Veltrobox\\"});
  EXPECT_FALSE(m.os.files.Exists("E:\\Veltrobox\\Veltrobox.exe"));
  EXPECT_TRUE(m.os.shell.linksCreated.empty());
  EXPECT_TRUE(m.os.shell.executes.empty());
  EXPECT_TRUE(m.os.shell.messages.empty());
  EXPECT_EQ(m.ui.mainRuns, 0);
  EXPECT_TRUE(m.os.processes.mutexesHeld.empty());
}

TEST(StartupNormal, TheDirSwitchProposesTheTarget) {
  struct Case {
    const char* name;
    Strings args;
    Arrange setup;
    const char* target;
  };
  const Arrange mine = [](Machine& m) { m.os.files.AddDir("D:\\Mine"); };
  // An accepted existing folder is proposed with a trailing backslash, while a missing one that
  // can be made is passed on as typed. A value that is not a full, valid and usable path is
  // dropped without a message in favour of E:\Veltrobox\.
  const Case cases[] = {
      {"existing writable folder", {"/dir", "D:\\Mine"}, mine, "D:\\Mine\\"},
      {"appended with a colon", {"/dir:D:\\Mine\\"}, mine, "D:\\Mine\\"},
      {"appended without a colon", {"-DIRD:\\Mine"}, mine, "D:\\Mine\\"},
      {"existing read-only folder",
       {"/dir", "D:\\Mine"},
       [&](Machine& m) {
         mine(m);
         m.os.files.readOnlyDirs.insert("d:\\mine");
       },
       "E:\\Veltrobox\\"},
      {"missing folder that can be made", {"/dir", "D:\\New\\Sub"}, [](Machine&) {}, "D:\\New\\Sub"},
      {"missing folder that cannot be made",
       {"/dir", "D:\\New\\Sub"},
       [](Machine& m) { m.os.files.unwritableDirs.insert("d:\\new"); },
       "E:\\Veltrobox\\"},
      {"missing drive", {"/dir", "Q:\\New"}, [](Machine&) {}, "E:\\Veltrobox\\"},
      {"a file of that name",
       {"/dir", "D:\\Mine"},
       [](Machine& m) { m.os.files.AddFile("D:\\Mine", "keep"); },
       "E:\\Veltrobox\\"},
      {"no value", {"/dir"}, mine, "E:\\Veltrobox\\"},
      // Only a full path is taken, whatever the current folder holds.
      {"relative folder", {"/dir", "Mine"}, [](Machine& m) { m.os.files.AddDir("Mine"); }, "E:\\Veltrobox\\"},
      {"relative to the current folder of a drive",
       {"/dir:D:Mine"},
       [](Machine& m) { m.os.files.AddDir("D:Mine"); },
       "E:\\Veltrobox\\"},
      {"relative to the current drive", {"/dir", "\\Mine"}, mine, "E:\\Veltrobox\\"},
      {"with a parent part", {"/dir", "D:\\Tools\\..\\Mine"}, mine, "E:\\Veltrobox\\"},
      {"with a reserved character", {"/dir", "D:\\Mi|ne"}, [](Machine& m) { m.os.files.AddDir("D:\\Mi|ne"); },
       "E:\\Veltrobox\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.FixedInstall();
    c.setup(m);
    // No answer is set, so the installer is cancelled and the run goes no further than the
    // proposal.
    m.Run(c.args);
    EXPECT_EQ(m.ui.installerTargets, Strings{c.target});
    // Trying a folder leaves nothing behind.
    EXPECT_FALSE(m.os.files.Exists("D:\\New"));
    EXPECT_TRUE(m.os.shell.messages.empty());
    // Trying the folder must not damage a file that has its name, so the content is compared as
    // well.
    if (m.os.files.FileExists("D:\\Mine")) {
      EXPECT_EQ(m.os.files.Content("D:\\Mine"), "keep");
    }
  }
}

TEST(StartupNormal, InstallingCopiesRelaunchesTheInstalledCopyAndEnds) {
  for (uint32_t major : {6u, 5u}) {
    SCOPED_TRACE(major);
    Machine m;
    m.os.env.version.major = major;
    m.FixedInstall();
    // The blanks are trimmed and a backslash is added, so AppDir becomes E:\Apps\VB\.
    m.ui.answer = "  E:\\Apps\\VB ";
    // The installed copy must be able to take the instance mutex.
    std::optional<size_t> heldAtLaunch;
    // The count is taken during the launch, since after the run the lock is free in any case. If
    // no launch took place, the value stays empty and the comparison with 0 fails.
    m.os.shell.onExecute = [&](const auto&) { heldAtLaunch = m.os.processes.mutexesHeld.size(); };
    bool exited = false;
    try {
      m.Run();
    } catch (const fakes::FakeExit& exit) {
      exited = true;
      EXPECT_EQ(exit.code, 0u);
    }
    // Vista and later end the process at once; XP quits the application.
    EXPECT_EQ(exited, major >= 6);
    EXPECT_EQ(m.os.shell.quitRequests, major >= 6 ? 0 : 1);

    EXPECT_EQ(m.ui.installerTargets, Strings{"E:\\Veltrobox\\"});
    EXPECT_EQ(m.config->AppDir, "E:\\Apps\\VB\\");
    const std::string installed = "E:\\Apps\\VB\\Veltrobox.exe";
    EXPECT_EQ(m.os.files.Content(installed), "PROGRAM 2.1");
    ASSERT_EQ(m.os.shell.linksCreated.size(), 2u);
    EXPECT_EQ(m.os.shell.linksCreated[0].linkPath, std::string(kPrograms) + "\\" + kLink);
    EXPECT_EQ(m.os.shell.linksCreated[1].linkPath, std::string(kDesktop) + "\\" + kLink);
    for (const auto& link : m.os.shell.linksCreated) {
      EXPECT_EQ(link.target, installed);
      EXPECT_EQ(link.workDir, "E:\\Apps\\VB");
    }
    ASSERT_EQ(m.os.shell.executes.size(), 1u);
    EXPECT_EQ(m.os.shell.executes[0].verb, "");
    EXPECT_EQ(m.os.shell.executes[0].file, installed);
    // The installed copy gets the path of the copy that started it, quoted so that a path with
    // spaces stays one parameter.
    EXPECT_EQ(m.os.shell.executes[0].params, "\"D:\\Tools\\Veltrobox.exe\"");
    EXPECT_EQ(m.os.shell.executes[0].dir, "E:\\Apps\\VB");
    EXPECT_EQ(heldAtLaunch, 0u);
    EXPECT_EQ(m.ui.mainRuns, 0);
    // The uninstall entry is not written by this run; the installed copy writes it when it starts
    // normally.
    EXPECT_FALSE(m.UninstallEntryWritten());
    EXPECT_TRUE(m.os.processes.mutexesHeld.empty());
  }
}

// An administrator's command-prompt policy, lifted for the run, is in place
// again before the installed copy starts and whatever ends this one.
TEST(StartupNormal, TheRelaunchPutsTheCommandPromptPolicyBackFirst) {
  constexpr const char* kPolicyKey = "Software\\Policies\\Microsoft\\Windows\\System";
  Machine m;
  m.FixedInstall();
  m.ui.answer = "E:\\Veltrobox";
  m.os.registry.SetDword(RegRoot::CurrentUser, kPolicyKey, "DisableCMD", 1);
  std::optional<uint32_t> atLaunch;
  m.os.shell.onExecute = [&](const auto&) {
    atLaunch = m.os.registry.ReadDword(RegRoot::CurrentUser, kPolicyKey, "DisableCMD", false);
  };
  // FakeExit unwinds the stack, which a real process end does not do. The value read at launch is
  // therefore the important one: it shows that the policy was back before the process ended,
  // without relying on the unwinding.
  EXPECT_THROW(m.Run(), fakes::FakeExit);
  EXPECT_EQ(atLaunch, 1u);
  EXPECT_EQ(m.os.registry.ReadDword(RegRoot::CurrentUser, kPolicyKey, "DisableCMD", false), 1u);
}

TEST(StartupNormal, SilentInstallingMakesTheShortcutsButDoesNotLaunch) {
  Machine m;
  m.FixedInstall();
  m.Run({"/silent"});
  EXPECT_TRUE(m.ui.installerTargets.empty());
  EXPECT_EQ(m.os.files.Content("E:\\Veltrobox\\Veltrobox.exe"), "PROGRAM 2.1");
  EXPECT_EQ(m.os.shell.linksCreated.size(), 2u);
  EXPECT_TRUE(m.os.shell.executes.empty());
  EXPECT_EQ(m.ui.mainRuns, 0);
  EXPECT_TRUE(m.os.processes.mutexesHeld.empty());

  // With /dir the proposed folder is used as it stands.
  Machine n;
  n.FixedInstall();
  n.os.files.AddDir("D:\\Mine");
  n.Run({"/silent", "/dir", "D:\\Mine"});
  EXPECT_EQ(n.config->AppDir, "D:\\Mine\\");
  EXPECT_EQ(n.os.files.Content("D:\\Mine\\Veltrobox.exe"), "PROGRAM 2.1");
  EXPECT_TRUE(n.os.shell.executes.empty());
}

TEST(StartupNormal, ASilentInstallNeverGoesBelowTheCurrentFolder) {
  Machine m;
  m.FixedInstall();
  // The relative folder exists in the fake, so it is refused for its form and not for being
  // missing.
  m.os.files.AddDir("Mine");
  m.Run({"/silent", "/dir", "Mine"});
  EXPECT_EQ(m.config->AppDir, "E:\\Veltrobox\\");
  EXPECT_EQ(m.os.files.Content("E:\\Veltrobox\\Veltrobox.exe"), "PROGRAM 2.1");
  EXPECT_FALSE(m.os.files.Exists("Mine\\Veltrobox.exe"));
  ASSERT_EQ(m.os.shell.linksCreated.size(), 2u);
  for (const auto& link : m.os.shell.linksCreated) EXPECT_EQ(link.target, "E:\\Veltrobox\\Veltrobox.exe");
}

TEST(StartupNormal, AFailedPreparationEnds) {
  Machine m;
  m.FixedInstall();
  // The answer is on E:, which now takes no new entries, so the folder cannot be made. The run
  // must stop before the shortcuts and the relaunch, which would point to a copy that is not
  // there.
  m.os.files.unwritableDirs.insert("e:");
  m.ui.answer = "E:\\Veltrobox";
  m.Run();
  m.ExpectOneMessage("E:\\Veltrobox\\ 目录不可用，请检查。");
  EXPECT_TRUE(m.os.shell.linksCreated.empty());
  EXPECT_TRUE(m.os.shell.executes.empty());
  EXPECT_EQ(m.ui.mainRuns, 0);
  EXPECT_TRUE(m.os.processes.mutexesHeld.empty());
}

TEST(StartupNormal, AFileBlockingTheChosenFolderEndsTheProcess) {
  Machine m;
  m.FixedInstall();
  m.os.files.AddFile("E:\\Blocked", "a file");
  m.ui.answer = "E:\\Blocked";
  // A blocking file ends the process, unlike an unusable folder, after which Run returns. Before
  // that the user gets a warning and Explorer opens with the file selected, so it can be renamed.
  EXPECT_THROW(m.Run(), fakes::FakeExit);
  ASSERT_EQ(m.os.shell.messages.size(), 1u);
  EXPECT_EQ(m.os.shell.messages[0].text, "程序的工作目录因为存在同名文件无法创建，请重命名后再重试。");
  EXPECT_EQ(m.os.shell.messages[0].icon, MessageIcon::Warning);
  ASSERT_EQ(m.os.shell.executes.size(), 1u);
  EXPECT_EQ(m.os.shell.executes[0].params, "/n, /e, /select, E:\\Blocked");
  EXPECT_FALSE(m.os.files.Exists("E:\\Blocked\\Veltrobox.exe"));
  EXPECT_TRUE(m.os.processes.mutexesHeld.empty());
}

// ---------------------------------------------------------------- normal mode: running

TEST(StartupNormal, ANetworkPathIsRefusedEvenWhenSilent) {
  // Both paths start with two backslashes, the form of a network share. Unlike the message about
  // disk space, this one is shown despite /silent, and the refusal also comes before uninstalling.
  const std::pair<const char*, Strings> cases[] = {
      {"\\\\server\\share\\Veltrobox.exe", {"/silent"}},
      {"\\\\server\\share\\x.exe", {"/uninst"}},
  };
  for (const auto& [program, args] : cases) {
    SCOPED_TRACE(program);
    Machine m;
    m.SetProgram(program);
    m.Run(args);
    m.ExpectOneMessage("请在本地磁盘运行本程序。");
    EXPECT_EQ(m.ui.mainRuns, 0);
    EXPECT_EQ(m.ui.uninstalls, 0);
    EXPECT_FALSE(m.UninstallEntryWritten());
    EXPECT_TRUE(m.os.shell.executes.empty());
    EXPECT_TRUE(m.os.processes.mutexesHeld.empty());
  }
}

TEST(StartupNormal, UninstallModeRunsTheUninstaller) {
  Machine m;
  m.FixedInstall();  // even with an installation pending elsewhere
  m.Run({"/uninst"});
  // /uninst is acted on before the pending installation, so neither the installer window nor a
  // copy on E: may appear.
  EXPECT_EQ(m.ui.uninstalls, 1);
  EXPECT_TRUE(m.ui.installerTargets.empty());
  EXPECT_FALSE(m.os.files.Exists("E:\\Veltrobox\\Veltrobox.exe"));
  EXPECT_TRUE(m.os.shell.executes.empty());
  EXPECT_EQ(m.ui.mainRuns, 0);
  EXPECT_FALSE(m.UninstallEntryWritten());
  EXPECT_TRUE(m.os.processes.mutexesHeld.empty());
}

TEST(StartupNormal, TheInstalledCopyRegistersAndRunsTheMainWindow) {
  struct Case {
    const char* program;
    bool fixedInstall;
  };
  // The three programs are each the right copy to run, for different reasons: the first has no
  // setting that asks for an installation, while the other two have it and already sit in the
  // installed place.
  const Case cases[] = {
      {kProgram, false},
      {"E:\\Veltrobox\\Veltrobox.exe", true},  // the installed copy of a fixed installation
      {"d:\\old\\Veltrobox.exe", true},  // found by the scan, spelt in another case
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    Machine m;
    // Lets the scan find D:\Old as an installation folder. The disk spells it D:\Old and the
    // program path d:\old, so the comparison must ignore case, or the third case would show the
    // installer.
    m.os.files.AddFile("D:\\Old\\Data\\Hash");
    m.SetProgram(c.program);
    if (c.fixedInstall)
      m.os.files.AddFile(path::ExtractFilePath(c.program) + "Data\\Config",
                         "[Config]\r\nGeneral=1\r\n");
    bool registeredFirst = false;
    size_t held = 0;
    // The values are taken inside the window call because the order matters: the uninstall entry
    // must exist before the window opens, not just at the end.
    m.ui.onMainWindow = [&] {
      registeredFirst = m.UninstallEntryWritten();
      held = m.os.processes.mutexesHeld.size();
    };
    m.Run();
    EXPECT_EQ(m.ui.mainRuns, 1);
    EXPECT_TRUE(registeredFirst);
    EXPECT_EQ(held, 1u);  // the instance lock is held while the window runs ...
    EXPECT_TRUE(m.os.processes.mutexesHeld.empty());  // ... and released afterwards
    EXPECT_EQ(m.os.registry.Get(RegRoot::LocalMachine, kUninstallKey, "DisplayIcon"), c.program);
    EXPECT_TRUE(m.ui.installerTargets.empty());
    EXPECT_TRUE(m.os.shell.executes.empty());
    EXPECT_TRUE(m.os.shell.linksCreated.empty());
    EXPECT_TRUE(m.os.shell.messages.empty());
  }
}

}  // namespace
}  // namespace vbx
