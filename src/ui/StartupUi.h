// The windows the program entry hands over to.
#pragma once

#include "core/Startup.h"

namespace vbx::ui {

class Win32StartupUi : public IStartupUi {
 public:
  std::optional<std::string> ShowInstaller(const std::string& target) override;
  void RunMainWindow() override;
  void Uninstall() override;
};

}  // namespace vbx::ui
