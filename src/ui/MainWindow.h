// The main window: title area with the program menu, the navigation bar, the
// page container, the version and status lines; it owns the engine and fills
// the work thread's notification slots.
#pragma once

#include <memory>
#include <string>

#include "presenters/MainPresenter.h"
#include "online/UpdateItems.h"
#include "presenters/PageEngine.h"
#include "ui/BackupPages.h"
#include "ui/Controls.h"
#include "ui/SoftwarePage.h"
#include "ui/UpdateForm.h"
#include "ui/UsbPages.h"

#include "tasks/EngineHost.h"

namespace vbx::ui {

// The private message that opens the update window outside a notification.
inline constexpr UINT kShowUpdateMessage = 0x1400;
// The private message that asks the update question outside a notification.
inline constexpr UINT kAskUpdateMessage = 0x1401;

class TVeltrobox : public TBaseForm {
 public:
  TVeltrobox(TAppConfig& config, EngineHostFactory makeHost);
  ~TVeltrobox() override;
  // Creates the window and the engine; false when the window cannot be made.
  bool Create();
  // Shows it, starts the engine and runs the message loop until it closes.
  void Run();

  // Asks the user on the user-interface thread (from any thread).
  PromptAnswer Ask(const Prompt& prompt);
  // The engine the window owns (valid after Create).
  TEngine& Engine();

 protected:
  LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;
  void OnCommand(int id, int code, HWND control) override;
  void OnPaint(HDC dc, const RECT& rc) override;
  bool CanClose() override;

 private:
  void InstallSlots();
  void FirstShow();
  void ShowPage(int index);
  bool AllowNavigation(HWND button);
  void SetNavigationClicks(bool allow);
  void ShowMenu();
  void ChoosePe(int version);
  void ShowStatus(int status);
  void RebuildLists();
  void SyncPages();
  void Completed(int kind, const std::string& error);
  void ApplySimulatedPayloadSizes();

  TAppConfig& config_;
  EngineHostFactory makeHost_;
  std::unique_ptr<IEngineHost> host_;
  std::unique_ptr<TEnginePages> pages_;
  std::unique_ptr<TMainPresenter> main_;
  std::unique_ptr<TUsbDevicePresenter> usb_;
  std::unique_ptr<TIsoPresenter> iso_;
  std::unique_ptr<TLocalPresenter> local_;
  std::unique_ptr<THotkeyPresenter> hotkey_;
  std::unique_ptr<TUSBBoot> usbPage_;
  // The update progress window and its state, fed by the download queue.
  std::unique_ptr<online::TUpdateFormPresenter> updatePresenter_;
  std::unique_ptr<TUpdateForm> updateForm_;
  void InstallUpdateSlots();
  // The update prompt: the question, or the update at once when it is silent.
  void UpdatePrompt();
  void ShowDownNewMenu(int x, int y);
  void UpdateTaskEnded(TTaskThread& task, bool allComponents);
  void CloseAfterUpdate();
  // What the last update-found event told (copied on the user-interface thread).
  online::TModuleItem updateProgram_;
  std::string updateHistory_;
  std::string statusBeforeUpdate_;
  bool updateFormModal_ = false;
  bool closing_ = false;  // hidden, waiting for the downloads to stop
  TContainerForm reinstallPage_, softPage_;
  // The software page inside its container, with its logic.
  std::unique_ptr<TEngineSoftware> softEngine_;
  std::unique_ptr<TSoftwarePresenter> soft_;
  std::unique_ptr<TSoftwareForm> softForm_;
  // The chooser and the system backup page inside the reinstall page.
  std::unique_ptr<TBackupRestoreForm> backupPage_;
  HWND nav_[4] = {};
  HWND version_ = nullptr, newVersion_ = nullptr, downNew_ = nullptr;
  HBRUSH band_ = nullptr;
  bool statusRed_ = false;
  int page_ = -1;
  bool shown_ = false;
  bool restartRequested_ = false;
  DWORD uiThread_ = 0;
};

}  // namespace vbx::ui
