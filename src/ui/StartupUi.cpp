// The entry's windows: the installer, the main window and the uninstaller.
#include "ui/StartupUi.h"

#include <windows.h>
#include <commctrl.h>
#include <objbase.h>

#include "core/AppConfig.h"
#include "core/FileHelpers.h"
#include "core/Path.h"
#include "online/StatusCountNewHelper.h"
#include "platform/Platform.h"
#include "platform/win32/Win32Download.h"
#include "platform/win32/Win32Network.h"
#include "platform/win32/Win32Text.h"
#include "presenters/InstallPresenter.h"
#include "ui/InstallForm.h"
#include "ui/MainWindow.h"
#include "ui/MessageBoxEx.h"
#include "ui/Skin.h"

namespace vbx::ui {

namespace {

// Registers the common control classes. ShowInstaller and RunMainWindow call it before they make a
// window, because creating a control of an unregistered class fails.
void InitControls() {
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_STANDARD_CLASSES | ICC_WIN95_CLASSES};
  InitCommonControlsEx(&icc);
}

// The uninstaller's reach into the system.
class Win32UninstallSystem : public IUninstallSystem {
 public:
  // Only a reference is kept, so the configuration must outlive this object; Uninstall makes it on
  // its stack for one run.
  explicit Win32UninstallSystem(TAppConfig& config) : config_(config) {}
  // No match gives an empty optional instead of 0, which keeps a missing file apart from an empty
  // one.
  std::optional<uint64_t> FileSize(const std::string& file) override {
    auto entry = platform::Files().FirstMatch(file);
    if (!entry) return std::nullopt;
    return static_cast<uint64_t>(entry->size);
  }
  // This method, UninstallKeyExists and DeleteUninstallKey pass the same root, key and last flag,
  // so they address one entry. Change them together.
  std::optional<std::string> DisplayIcon() override {
    return platform::Registry().ReadString(platform::RegRoot::LocalMachine, TAppConfig::UninstallKey, "DisplayIcon",
                                           false);
  }
  bool FileExists(const std::string& file) override { return platform::Files().FileExists(file); }
  bool RemoveFile(const std::string& file) override { return platform::Files().RemoveFile(file); }
  // Never a drive root, whatever the caller asks.
  bool DeleteTree(const std::string& folder) override { return !IsRootFolder(folder) && vbx::DeleteTree(folder); }
  bool RemoveDir(const std::string& folder) override { return platform::Files().RemoveDir(folder); }
  bool UninstallKeyExists() override {
    return platform::Registry().KeyExists(platform::RegRoot::LocalMachine, TAppConfig::UninstallKey, false);
  }
  bool DeleteUninstallKey() override {
    return platform::Registry().DeleteKey(platform::RegRoot::LocalMachine, TAppConfig::UninstallKey, false);
  }
  // FALSE lets CopyFileW replace an existing target; with TRUE it would fail there.
  bool CopyOver(const std::string& source, const std::string& target) override {
    return CopyFileW(win32::Widen(source).c_str(), win32::Widen(target).c_str(), FALSE) != 0;
  }
  // The copy is started with the installation's folder as its working folder, which is how its own
  // CurrentFolder() finds the installation. Above 32 means success, as with ShellExecute.
  bool StartCopy(const std::string& copy, const std::string& workFolder) override {
    return platform::Shell().Execute("open", copy, "/uninst", workFolder, SW_SHOWNORMAL) > 32;
  }
  // A null target with this flag makes Windows delete the file at the next restart, which suits a
  // file that is still in use now.
  void DeleteAtRestart(const std::string& file) override {
    MoveFileExW(win32::Widen(file).c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
  }
  void SendInstallReport(uint32_t timeLimitMs) override { Win32InstallReport(config_).Run(timeLimitMs); }
  TAppConfig& config_;
};

// Drops trailing separators but stops at three characters, so "C:\Tools\" becomes "C:\Tools" while
// "C:\" keeps the backslash that makes it a root. Empty when the folder cannot be read.
std::string CurrentFolder() {
  wchar_t buffer[MAX_PATH] = {};
  const DWORD n = GetCurrentDirectoryW(MAX_PATH, buffer);
  std::string folder = n ? win32::Narrow(buffer) : std::string();
  while (folder.size() > 3 && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  return folder;
}

}  // namespace

// The GDI+ session is declared before the form and is therefore destroyed after it; keep that
// order.
std::optional<std::string> Win32StartupUi::ShowInstaller(const std::string& target) {
  InitControls();
  TGdiplusSession gdiplus;
  TInstallForm form(config_);
  return form.Execute(target);
}

// The transport is declared first so that it outlives the helper that is given it.
void Win32InstallReport::Run(uint32_t timeLimitMs) {
  auto http = win32::NewWinInetTransport();
  online::TStatusCountNewHelper helper(
      *http, [] { return std::make_unique<win32::Win32Network>(); },
      online::DefaultStatisticsEndpoint(config_, online::StatisticsAddress(config_, platform::Env().Arguments())),
      config_.FileVersion());
  // COM is initialised per thread, so the sender's thread needs its own pair of calls; one made
  // here would not cover it.
  helper.threadStarted = [] { CoInitialize(nullptr); };
  helper.threadEnding = [] { CoUninitialize(); };
  helper.Run(timeLimitMs);
}

// As in ShowInstaller, the session outlives the window. If the window cannot be made, the method
// returns without entering the message loop.
void Win32StartupUi::RunMainWindow() {
  InitControls();
  TGdiplusSession gdiplus;
  TVeltrobox window(config_, makeHost_);
  if (!window.Create()) return;
  window.Run();
}

// Runs in both processes: the first, in the installed program, and the second, in the temporary
// copy. IsFirstUninstallRun tells them apart from the paths gathered here.
void Win32StartupUi::Uninstall() {
  // The copy's name: a fresh temporary file name with the program's extension.
  UninstallPaths paths;
  paths.program = config_.ProgramPath;
  paths.workFolder = CurrentFolder();
  paths.copy = path::ChangeFileExt(MakeTempFileName("", false), path::ExtractFileExt(config_.ProgramPath));
  paths.desktopShortcut = config_.DesktopShortcut;
  paths.programsShortcut = config_.ProgramsShortcut;
  Win32UninstallSystem system(config_);
  // This path makes no window of its own, so the box has no owner; topmost keeps it from opening
  // behind other windows.
  const auto ask = [](const Prompt& p) { return ShowMessageBox(nullptr, p, MB_TOPMOST); };
  if (IsFirstUninstallRun(paths)) {
    UninstallFirstRun(paths, system, ask);
    return;
  }
  // The working folder names the installation; as the current folder it could
  // not be removed, so the copy leaves it for its own folder.
  SetCurrentDirectoryW(win32::Widen(path::ExtractFileDir(paths.copy)).c_str());
  UninstallSecondRun(paths, system, ask);
}

}  // namespace vbx::ui
