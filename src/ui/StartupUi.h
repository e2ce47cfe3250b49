// The windows the program entry hands over to.
#pragma once

#include <utility>

#include "core/Startup.h"
#include "tasks/EngineHost.h"

namespace vbx::ui {

// The install report of the logon-report mode and the uninstaller: the
// statistics helper over WinINet, with COM on the sender's thread.
class Win32InstallReport : public IInstallReport {
 public:
  explicit Win32InstallReport(TAppConfig& config) : config_(config) {}
  void Run(uint32_t timeLimitMs) override;

 private:
  TAppConfig& config_;
};

class Win32StartupUi : public IStartupUi {
 public:
  Win32StartupUi(TAppConfig& config, EngineHostFactory makeHost)
      : config_(config), makeHost_(std::move(makeHost)) {}
  std::optional<std::string> ShowInstaller(const std::string& target) override;
  void RunMainWindow() override;
  void Uninstall() override;

 private:
  TAppConfig& config_;
  EngineHostFactory makeHost_;
};

}  // namespace vbx::ui
