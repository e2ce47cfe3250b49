// The USB boot page and its four sub-pages. The pages are thin: their
// presenters hold the state and decide; the pages copy it to the controls.
#pragma once

#include <memory>
#include <string>

#include "presenters/HotkeyPresenter.h"
#include "presenters/IsoPresenter.h"
#include "presenters/LocalPresenter.h"
#include "presenters/UsbDevicePresenter.h"
#include "tasks/TaskKinds.h"
#include "ui/Controls.h"

namespace vbx {
class TAppConfig;
}

namespace vbx::ui {

// What every sub-page shares: the status line and its turning picture.
class TSubPage : public TContainerForm {
 public:
  void ShowProgress(const TTaskProgress& progress);
  void HideStatus();
  void SetCustomEnabled(bool on);
  // The start-up cursor while the personalisation editor runs.
  void SetBusyCursor(bool on) { busyCursor_ = on; }

 protected:
  LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;
  void OnPaint(HDC dc, const RECT& rc) override;
  HWND status_ = nullptr, scanning_ = nullptr, custom_ = nullptr;
  bool busyCursor_ = false;
};

// Shows the test menu ("BIOS", "UEFI 64位", "UEFI 32位") under a button; the
// chosen index or -1.
int ShowTestMenu(HWND owner, HWND button);

class TUSBDevice : public TSubPage {
 public:
  TUSBDevice(TUsbDevicePresenter& presenter) : p_(presenter) {}
  void Create(HWND parent, int x, int y);
  // The presenter's list and state copied to the controls.
  void SyncList();
  void SyncEnabled();

 protected:
  void OnCommand(int id, int code, HWND control) override;

 private:
  TUsbDevicePresenter& p_;
  HWND device_ = nullptr, mode_ = nullptr, fileSystem_ = nullptr, test_ = nullptr;
};

class TMakeISOFile : public TSubPage {
 public:
  TMakeISOFile(TIsoPresenter& presenter, TAppConfig& config) : p_(presenter), config_(config) {}
  void Create(HWND parent, int x, int y);
  void SyncEnabled();

 protected:
  void OnCommand(int id, int code, HWND control) override;

 private:
  void Browse();
  TIsoPresenter& p_;
  TAppConfig& config_;
  HWND path_ = nullptr, test_ = nullptr;
};

class TLocalForm : public TSubPage {
 public:
  TLocalForm(TLocalPresenter& presenter, TAppConfig& config) : p_(presenter), config_(config) {}
  void Create(HWND parent, int x, int y);
  void SyncList();
  void SyncEnabled();
  // Selects the partition of the letter when it is listed.
  void SelectLetter(const std::string& letter);

 protected:
  void OnCommand(int id, int code, HWND control) override;
  LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;

 private:
  TLocalPresenter& p_;
  TAppConfig& config_;
  HWND partition_ = nullptr, rbMenu_ = nullptr, rbHotkey_ = nullptr, hotkey_ = nullptr, wait_ = nullptr,
       password_ = nullptr, passwordLabel_ = nullptr, title_ = nullptr, uninstall_ = nullptr;
};

class THotkeyForm : public TContainerForm {
 public:
  void Create(HWND parent, int x, int y);
  // The page's logic; set by the main window before the page is shown.
  void SetPresenter(THotkeyPresenter* presenter) { p_ = presenter; }
  // Filled each time the page is shown.
  void Fill();
  void SetOwnHotkey(const std::string& key);

 protected:
  void OnCommand(int id, int code, HWND control) override;

 private:
  // The presenter's lists and keys copied to the controls.
  void SyncBrands();
  void SyncKeys();
  THotkeyPresenter* p_ = nullptr;
  HWND type_ = nullptr, brand_ = nullptr, key_ = nullptr, ownKey_ = nullptr, keyCaption_ = nullptr,
       ownKeyCaption_ = nullptr;
};

// The USB boot page: two alternating banner pictures, four sub-page buttons.
class TUSBBoot : public TContainerForm {
 public:
  TUSBBoot(TUsbDevicePresenter& usb, TIsoPresenter& iso, TLocalPresenter& local, TAppConfig& config)
      : device(usb), isoPage(iso, config), localPage(local, config) {}
  void Create(HWND parent, int x, int y);
  // Sub-page buttons: the one pressed and the page shown.
  void ShowSubPage(int index);
  int SubPage() const { return sub_; }
  HWND SubButton(int index) const { return buttons_[index]; }
  // The main window decides whether a sub-page button may switch.
  std::function<bool(HWND button)> allowSwitch;

  TUSBDevice device;
  TMakeISOFile isoPage;
  TLocalForm localPage;
  THotkeyForm hotkeyPage;

 protected:
  void OnCommand(int id, int code, HWND control) override;
  void OnPaint(HDC dc, const RECT& rc) override;
  LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;

 private:
  HWND buttons_[4] = {};
  int sub_ = -1;
  int banner_ = 0;
};

}  // namespace vbx::ui
