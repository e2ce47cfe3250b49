// The installer window's directory rules and the two runs of the uninstaller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tasks/Prompts.h"

namespace vbx {

inline constexpr const char* kInstallerCaption = "青柚子安装程序";
inline constexpr const char* kShortName = "青柚子";
inline constexpr const char* kInstallFolderName = "Veltrobox";

// The folder dialog's caption.
std::string ChooseFolderCaption();
// The question asked when the window is closed without installing.
Prompt InstallerCloseQuestion();

enum class DirChoice { Accept, Refused, AskAgain };

// The rules for a folder chosen in the folder dialog: only its drive counts.
// On Accept, `path` is the drive + "\Veltrobox".
DirChoice CheckInstallDir(const std::string& chosen, const std::string& appDir, bool installedAtAppDir,
                          const std::string& windowsDrive, const PromptFunction& ask, std::string& path);

// What the uninstaller needs of the system.
class IUninstallSystem {
 public:
  virtual ~IUninstallSystem() = default;
  virtual std::optional<uint64_t> FileSize(const std::string& file) = 0;
  virtual std::optional<std::string> DisplayIcon() = 0;  // of the uninstall key
  virtual bool FileExists(const std::string& file) = 0;
  virtual bool RemoveFile(const std::string& file) = 0;
  virtual bool DeleteTree(const std::string& folder) = 0;
  virtual bool RemoveDir(const std::string& folder) = 0;
  virtual bool UninstallKeyExists() = 0;
  virtual bool DeleteUninstallKey() = 0;
  virtual bool CopyOver(const std::string& source, const std::string& target) = 0;
  virtual bool StartCopy(const std::string& copy, const std::string& workFolder) = 0;
  virtual void DeleteAtRestart(const std::string& file) = 0;
  virtual void SendInstallReport(uint32_t timeLimitMs) = 0;
};

struct UninstallPaths {
  std::string program;       // the running program
  std::string workFolder;    // the working folder (no trailing delimiter)
  std::string copy;          // the uninstall copy's name
  std::string desktopShortcut, programsShortcut;
};

// The first run (from the installed program) when its folder differs from
// the copy's folder; else the second run (the copy).
bool IsFirstUninstallRun(const UninstallPaths& paths);
// Asks, reports, copies itself and starts the copy.
void UninstallFirstRun(const UninstallPaths& paths, IUninstallSystem& system, const PromptFunction& ask);
// A drive root ("E:\\") or the root of a network share.
bool IsRootFolder(const std::string& folder);
// A folder made for the program: named "Veltrobox" and not a root. Only such
// a folder is removed with everything in it.
bool IsOwnInstallFolder(const std::string& folder);
// Removes the installation the copy was started for: its shortcuts, its
// program file and its Data tree; the folder itself only when it is the
// program's own (see IsOwnInstallFolder).
void UninstallSecondRun(const UninstallPaths& paths, IUninstallSystem& system, const PromptFunction& ask);

}  // namespace vbx
