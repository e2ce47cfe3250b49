// The installer window: the installation directory and the licence agreement.
#pragma once

#include <optional>
#include <string>

#include "ui/Controls.h"

namespace vbx {
class TAppConfig;
}

namespace vbx::ui {

class TInstallForm : public TBaseForm {
 public:
  explicit TInstallForm(TAppConfig& config) : config_(config) {}
  // Modal; the trimmed path on install, nullopt when the user left.
  std::optional<std::string> Execute(const std::string& path);

 protected:
  LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;
  void OnCommand(int id, int code, HWND control) override;
  void OnPaint(HDC dc, const RECT& rc) override;
  bool CanClose() override;

 private:
  void ChooseDir();
  TAppConfig& config_;
  HWND path_ = nullptr, agreement_ = nullptr, install_ = nullptr;
  HBRUSH brush_ = nullptr;
  bool installed_ = false;
  bool done_ = false;
  std::string result_;
};

}  // namespace vbx::ui
