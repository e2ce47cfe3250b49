// The program entry: which of its four things one run of the program does
// (post-install step, logon report, uninstall, or the interactive run).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/AppConfig.h"

namespace vbx {

inline constexpr const char* InstanceMutexName = "{53A03EAD-082C-4B46-AEFB-4225DDCDF808}";
inline constexpr const char* kInstallerWindowClass = "TInstallForm";
inline constexpr const char* kMainWindowClass = "TVeltrobox";
inline constexpr const char* kTaskName = "Veltrobox";
inline constexpr const char* kReportKey = "SOFTWARE\\Veltrobox";

inline constexpr const char* kTextNoSpace = "磁盘空间不足，请清理后再运行程序。";
inline constexpr const char* kTextRunLocally = "请在本地磁盘运行本程序。";

// The windows and procedures the entry hands over to (the user-interface layer).
class IStartupUi {
 public:
  virtual ~IStartupUi() = default;
  // The installer window, pre-filled with the target; the edited path, or
  // nullopt when the user cancelled.
  virtual std::optional<std::string> ShowInstaller(const std::string& target) = 0;
  // Shows the main window on the task bar and runs the message loop until it closes.
  virtual void RunMainWindow() = 0;
  // The uninstall procedure.
  virtual void Uninstall() = 0;
};

// The install report of the usage statistics, run at logon with a time limit.
class IInstallReport {
 public:
  virtual ~IInstallReport() = default;
  virtual void Run(uint32_t timeLimitMs) = 0;
};

// Runs the entry; returns when the run is over (the process then ends with 0).
void RunProgram(TAppConfig& config, IStartupUi& ui, IInstallReport& report);

// Post-install step for a deployed Windows folder.
bool PostInstallStep(TAppConfig& config, const std::string& windowsFolder);
// The parameters of the SCHTASKS call that schedules the logon report.
std::string LogonTaskParameters(const std::string& programPath);
// Deletes the scheduled logon task.
void DeleteLogonTask();
// The logon report's time limit from the command line (10000 when missing or not a number).
uint32_t RunOnceTimeLimit(const std::vector<std::string>& args);

}  // namespace vbx
