/*
 * Decides from the command line what one run does and carries it out. RunProgram tests for the
 * inst switch, then for runonce, and otherwise enters NormalMode, which covers uninstalling and
 * the interactive run. NormalMode holds a named mutex, settles the application directory, then
 * either hands over to the installed copy or goes on to the main window. PostInstallStep puts a
 * Programs-menu shortcut into the running Windows or, from PE, into a deployed one. The logon task
 * created here starts the program again with /runonce, which leads back into RunProgram.
 */
#include "core/Startup.h"

#include "core/BuildSettings.h"
#include "core/EnvProbes.h"
#include "core/FileHelpers.h"
#include "core/Path.h"
#include "core/ShellHelpers.h"
#include "core/Switches.h"
#include "core/TextHelpers.h"
#include "platform/Platform.h"

namespace vbx {
namespace {

using platform::MessageIcon;
using platform::RegRoot;

constexpr const char* kLinkName = "青柚子U盘启动装机工具.lnk";
// Relative to the root of the mounted hive, which is SOFTWARE itself, so the path does not begin
// with that name.
constexpr const char* kShellFoldersKey = "Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

// The instance lock, released when the run leaves its scope.
class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock() { Release(); }
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // 0 means nothing is held. Release sets it back to 0, so the early Release in NormalMode and the
  // destructor do not free the same mutex twice.
  uintptr_t handle = 0;
  void Release() {
    if (handle) platform::Processes().ReleaseNamedMutex(handle);
    handle = 0;
  }
};

void Inform(const std::string& text) {
  platform::Shell().ShowMessage(text, "", MessageIcon::Information);
}

// The all-users Programs-menu folder of a deployed Windows, read from its
// offline SOFTWARE hive.
std::string OfflineProgramsFolder(const std::string& windowsFolder) {
  auto& reg = platform::Registry();
  const std::string mount = path::ExtractFileName(MakeTempFileName("", false));
  if (mount.empty()) return {};
  const std::string hive = path::Join(windowsFolder, "system32\\config\\SOFTWARE");
  if (!reg.LoadHive(mount, hive)) return {};
  // A missing value becomes an empty text, so the hive is still unloaded before the lookup gives
  // up.
  std::string folder =
      Trim(reg.ReadString(RegRoot::LocalMachine, mount + "\\" + kShellFoldersKey,
                          "Common Programs", false)
               .value_or(""));
  reg.UnloadHive(mount);
  // The hive names the drive as the deployed system saw it; here it may differ.
  size_t slash = folder.find('\\');
  if (slash == std::string::npos) return {};
  // With windowsFolder D:\Windows, a stored C:\ProgramData\Menu becomes D:\ProgramData\Menu.
  return path::ExtractFileDrive(windowsFolder) + folder.substr(slash);
}

void ActivateRunningInstance() {
  auto& shell = platform::Shell();
  for (const char* cls : {kInstallerWindowClass, kMainWindowClass}) {
    if (uintptr_t window = shell.FindWindowOfClass(cls)) {
      shell.RestoreWindow(window);
      ForceForeground(window);
      return;
    }
  }
}

void ScheduleFirstLogonReport(const std::string& programPath) {
  platform::Shell().Execute("open", "SCHTASKS.EXE", LogonTaskParameters(programPath),
                            GetSystemDir(), platform::kSwHide);
}

void PostInstallMode(TAppConfig& config, const std::vector<std::string>& args) {
  const bool inPE = IsRunningInPE();
  std::string windowsFolder;
  // In PE the running Windows is not the deployed one, so its folder has to come as the second of
  // exactly two parameters; otherwise the text stays empty and the run ends below.
  if (!inPE) windowsFolder = GetWindowsDir();
  else if (args.size() == 2) windowsFolder = args[1];
  if (windowsFolder.empty() || !platform::Files().DirExists(windowsFolder)) return;
  if (!PostInstallStep(config, windowsFolder) || inPE) return;
  if (FindCmdLineSwitch(args, "nostatus")) config.RegisterUninstall();
  else ScheduleFirstLogonReport(config.ProgramPath);
}

// The target directory proposed by "/dir", when it is usable. Only a full
// path will do: a relative one would install below whatever the current
// folder happens to be and give the shortcuts a relative target.
std::string DirSwitchTarget(const std::string& target, const std::string& proposed) {
  auto& fs = platform::Files();
  if (!CommandLinePathProblem(proposed).empty()) return target;
  if (fs.DirExists(proposed))
    return IsDirWritable(proposed) ? path::IncludeTrailingDelimiter(proposed) : target;
  // A folder that can be made (and is removed again, with the parents made for
  // it) will do.
  std::vector<std::string> made;
  // Collects the missing levels from the deepest up: for D:\A\B\C with only D:\A present, D:\A\B\C
  // and then D:\A\B. The removal below keeps that order, so a child goes before its parent. The
  // parent == p test ends the walk at a root that does not exist.
  for (std::string p = path::ExcludeTrailingDelimiter(proposed); !p.empty() && !fs.Exists(p);) {
    made.push_back(p);
    std::string parent = path::ExcludeTrailingDelimiter(path::ExtractFileDir(p));
    if (parent == p) break;
    p = parent;
  }
  bool ok = ForceDirectories(proposed) == 0;
  for (const auto& dir : made) fs.RemoveDir(dir);
  return ok ? proposed : target;
}

void NormalMode(TAppConfig& config, IStartupUi& ui, const std::vector<std::string>& args) {
  InstanceLock lock;
  bool existed = false;
  lock.handle = platform::Processes().CreateNamedMutex(InstanceMutexName, existed);
  const bool uninstall = config.IsUninstallMode();
  // Uninstalling goes on beside a running instance; other runs bring the existing window forward
  // and end.
  if (existed && !uninstall) {
    ActivateRunningInstance();
    return;
  }

  config.Silent = FindCmdLineSwitch(args, "silent");
  if (!config.ChooseAppDir()) {
    if (!config.Silent) Inform(kTextNoSpace);
    return;
  }

  const std::string ownDir = path::IncludeTrailingDelimiter(path::ExtractFileDir(config.ProgramPath));
  if (config.FixedInstall && !uninstall && !path::SameText(config.AppDir, ownDir)) {
    std::string target = config.AppDir;
    if (auto proposed = FindSwitchValue(args, "dir"); proposed && !proposed->empty())
      target = DirSwitchTarget(target, *proposed);
    if (!config.Silent) {
      auto edited = ui.ShowInstaller(target);
      if (!edited) return;
      target = Trim(*edited);
    }
    // AppDir must end in a delimiter because kProgramFile is appended to it directly.
    config.SetAppDir(path::IncludeTrailingDelimiter(target));
  }

  if (!config.PrepareAppDir(config.Silent)) return;

  const std::string installed = config.AppDir + kProgramFile;
  if (!uninstall && !path::SameText(config.ProgramPath, installed)) {
    // The installed copy asks for the same mutex; if it were still held, that copy would activate
    // a window and quit instead of starting.
    lock.Release();
    config.MakeProgramsShortcut(installed);
    config.MakeDesktopShortcut(installed);
    if (!config.Silent) LaunchAndExit(installed, "\"" + config.ProgramPath + "\"");
    return;
  }

  if (platform::Drives().TypeOf(path::ExtractFileDrive(config.ProgramPath)) ==
      platform::DriveType::NoRoot) {
    Inform(kTextRunLocally);
    return;
  }

  if (uninstall) {
    ui.Uninstall();
    return;
  }

  config.RegisterUninstall();
  ui.RunMainWindow();
}

}  // namespace

// For C:\T\a.exe the task command is "\"C:\T\a.exe\" /runonce". /F replaces a task of the same
// name, so scheduling twice works.
std::string LogonTaskParameters(const std::string& programPath) {
  // The program path is quoted inside the quoted task command with \" so that
  // a path with blanks stays one command.
  return std::string("/Create /TN ") + kTaskName + " /TR \"\\\"" + programPath +
         "\\\" /runonce\" /RU \"NT AUTHORITY\\SYSTEM\" /SC ONLOGON /F";
}

void DeleteLogonTask() {
  platform::Shell().Execute("open", "SCHTASKS.EXE", std::string("/Delete /TN ") + kTaskName + " /F",
                            GetSystemDir(), platform::kSwHide);
}

uint32_t RunOnceTimeLimit(const std::vector<std::string>& args) {
  auto value = FindSwitchValue(args, "runonce");
  if (!value) return 10000;
  std::string t = Trim(*value);
  // At most nine digits keep the number within uint32_t, and digits alone keep stoul from
  // throwing: "/runonce 5000" gives 5000, "/runonce 5s" gives 10000.
  if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos || t.size() > 9)
    return 10000;
  return static_cast<uint32_t>(std::stoul(t));
}

bool PostInstallStep(TAppConfig& config, const std::string& windowsFolder) {
  auto& fs = platform::Files();
  if (!fs.DirExists(windowsFolder)) return false;
  const bool inPE = IsRunningInPE();

  std::string programs;
  try {
    // Windows loads a registry hive only for a process with this privilege enabled; it is switched
    // off again once the folder is known.
    SetPrivilege("SeRestorePrivilege", true);
    programs = inPE ? OfflineProgramsFolder(windowsFolder) : GetSpecialFolder(kCsidlCommonPrograms);
    SetPrivilege("SeRestorePrivilege", false);
  } catch (const PrivilegeError&) {
    return false;
  }
  if (programs.empty() || !fs.DirExists(programs)) return false;

  // In PE the application directory is chosen and prepared here, before AppDir is read for the
  // shortcut's target; otherwise the AppDir already in config is used.
  if (inPE && !(config.ChooseAppDir() && config.PrepareAppDir(true))) return false;
  const std::string program = config.AppDir + kProgramFile;
  const std::string link = path::Join(programs, kLinkName);
  if (!path::SameText(ResolveShortcut(link), program))
    CreateShortcut(program, link, "", path::ExtractFileDir(program), "", "", -1);
  return true;
}

void RunProgram(TAppConfig& config, IStartupUi& ui, IInstallReport& report) {
  const auto args = platform::Env().Arguments();
  // Tests for the presence of the switch, not its value: an empty value still counts.
  if (FindSwitchValue(args, "inst")) {
    PostInstallMode(config, args);
    return;
  }
  if (FindCmdLineSwitch(args, "runonce")) {
    report.Run(RunOnceTimeLimit(args));
    return;
  }
  NormalMode(config, ui, args);
}

}  // namespace vbx
