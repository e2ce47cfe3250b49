// The windows the program entry hands over to.
#pragma once

#include "core/Startup.h"

namespace vbx::ui {

class Win32StartupUi : public IStartupUi {
 public:
  explicit Win32StartupUi(TAppConfig& config) : config_(config) {}
  std::optional<std::string> ShowInstaller(const std::string& target) override;
  void RunMainWindow() override;
  void Uninstall() override;

 private:
  TAppConfig& config_;
};

}  // namespace vbx::ui
