// The reinstall button's pages: the chooser with its three large buttons and
// the system backup page (restore points) with its dialogs and progress
// window. The pages are thin: the restore-point presenter decides, the
// windows copy its state to their controls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "presenters/RestorePointPresenter.h"
#include "presenters/TransferPresenter.h"
#include "tasks/TaskKinds.h"
#include "ui/Controls.h"

namespace vbx {
class TEngine;
class TTaskThread;
class IReinstallEngine;
class TReinstallPresenter;
}  // namespace vbx

namespace vbx::platform {
class IUiInvoker;
}

namespace vbx::ui {

class TTransferForm;
class TReinstallMainForm;

// The private message that opens the progress window outside a notification;
// wParam is the task kind.
inline constexpr UINT kOpenBackupProgressMessage = WM_USER + 4097;

// A captioned modal dialog with its own message loop; the owner's top-level
// window is disabled while it is open.
class TBackupDialog : public TWindow {
 protected:
  // True when the dialog closed with "确定".
  bool Run(HWND owner, const wchar_t* className, const std::string& caption, int clientW, int clientH);
  // Makes the controls (the window exists).
  virtual void Build() = 0;
  // "确定" was pressed: true lets the dialog close with OK.
  virtual bool Accept() = 0;
  LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;
  void OnCommand(int id, int code, HWND control) override;
  // Shows the check's text over the dialog and puts the focus into the field
  // (with its text selected when asked).
  void Refuse(const std::string& text, HWND field, bool selectAll);
  // "确定" and "取消" ending at `right`, at the height `y`.
  void AddOkCancel(int right, int y);

 private:
  bool done_ = false, ok_ = false;
};

// "备份系统参数设置": description, compression level and image type.
class TBackupOSInfoForm : public TBackupDialog {
 public:
  explicit TBackupOSInfoForm(TRestorePointPresenter& presenter) : p_(presenter) {}
  bool Execute(HWND owner);
  std::string description;
  int compression = 0;
  uint8_t imageType = kPointWim;

 protected:
  void Build() override;
  bool Accept() override;

 private:
  TRestorePointPresenter& p_;
  BackupDialogSetup setup_;
  HWND memo_ = nullptr, compression_ = nullptr, type_ = nullptr;
};

// "设置还原点备注": the new description of a restore point.
class TBackupRestoreItemInfo : public TBackupDialog {
 public:
  TBackupRestoreItemInfo(TRestorePointPresenter& presenter, const TLocalOSItem& item)
      : p_(presenter), item_(item) {}
  bool Execute(HWND owner);
  std::string description;

 protected:
  void Build() override;
  bool Accept() override;

 private:
  TRestorePointPresenter& p_;
  TLocalOSItem item_;
  HWND memo_ = nullptr;
};

// The progress window of the page's requests: modal while the presenter's
// progress state is visible.
class TBackupOSProgressForm : public TWindow {
 public:
  explicit TBackupOSProgressForm(TRestorePointPresenter& presenter) : p_(presenter) {}
  ~TBackupOSProgressForm() override;
  // Opens the window for the kind and runs its modal loop until it closes.
  void ShowModal(HWND owner, int kind);
  // Copies the presenter's progress state to the window.
  void Sync();
  // Hidden at once (before a completion's boxes).
  void Hide();

 protected:
  LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;
  void OnCommand(int id, int code, HWND control) override;

 private:
  bool Make(HWND owner);
  void CloseRequested();
  TRestorePointPresenter& p_;
  HWND bar_ = nullptr, status_ = nullptr, stop_ = nullptr, circle_ = nullptr;
  bool timer_ = false;
};

// The restore-point page: navigation bar, the list, backup and restore, the
// folder link, and the right-click menu of a row.
class TBackupRestoreOS : public TContainerForm {
 public:
  TBackupRestoreOS(TRestorePointPresenter& presenter, TBackupOSProgressForm& progress)
      : p_(presenter), progress_(progress) {}
  void Create(HWND parent, int w, int h);
  // The rows and the button states copied from the presenter.
  void SyncRows();
  // The back button was pressed (the chooser comes back).
  std::function<void()> back;

 protected:
  LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;
  void OnCommand(int id, int code, HWND control) override;

 private:
  LRESULT OnNotify(NMHDR* header);
  void Clicked();
  void ShowRowMenu();
  void Backup();
  void EditDescription();
  void SyncButtons();
  TRestorePointPresenter& p_;
  TBackupOSProgressForm& progress_;
  HWND list_ = nullptr, restore_ = nullptr, folder_ = nullptr;
  bool filling_ = false;
};

// The chooser page behind the reinstall button; it owns the restore-point
// presenter and creates the restore-point page on first use.
class TBackupRestoreForm : public TContainerForm {
 public:
  TBackupRestoreForm(TEngine& engine, PromptFunction ask);
  ~TBackupRestoreForm() override;
  // Fills the page container.
  void Create(HWND container);

  // Notifications of the work thread for this page (owner 4).
  void Completed(int kind, TTaskThread& task);
  void ImageProgress(int percent);
  void TaskProgress(const TTaskProgress& progress);
  // The restore-point list was read again.
  void PointsChanged();
  // A completion asked for the computer to restart.
  std::function<void()> restart;

  TRestorePointPresenter& Presenter() { return *presenter_; }

  // The chooser is on screen (the reinstall button's page was shown).
  void ChooserShown();
  // Opens the personal data transfer page; with `transferFirst` its
  // navigation goes on with the reinstall ("下一步").
  void OpenTransfer(bool transferFirst);
  bool TransferFirst() const { return transferPresenter_->TransferFirst(); }
  // Notifications of the work thread for the transfer page (owner 3).
  void TransferCompleted(int kind, TTaskThread& task);
  void TransferFile(const std::string& path);
  void TransferProgress(const std::string& item, int64_t total, int64_t copied);
  TTransferPresenter& Transfer() { return *transferPresenter_; }

  // The reinstall wizard behind "我要重装系统" (owner 2). The work thread's
  // progress records, downloads and image-search findings go straight to its
  // presenter (the pages follow its changes); completions come here, where a
  // restart the user chose closes the main window.
  TReinstallPresenter& Reinstall() { return *reinstallPresenter_; }
  void ReinstallCompleted(int kind, TTaskThread& task);
  // Runs the size counting's deliveries on the user-interface thread.
  platform::IUiInvoker* ui = nullptr;

 protected:
  LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;
  void OnCommand(int id, int code, HWND control) override;

 private:
  void Reported(int kind, int percent);
  void ShowRestorePoints(bool on);
  void ShowTransfer(bool on);
  void TransferLeft();
  void OpenWizard();
  std::unique_ptr<IRestorePointEngine> engine_;
  PromptFunction ask_;
  std::unique_ptr<TRestorePointPresenter> presenter_;
  std::unique_ptr<TBackupOSProgressForm> progress_;
  std::unique_ptr<TBackupRestoreOS> points_;
  std::unique_ptr<ITransferEngine> transferEngine_;
  std::unique_ptr<TTransferPresenter> transferPresenter_;
  std::unique_ptr<TTransferForm> transfer_;
  std::unique_ptr<IReinstallEngine> reinstallEngine_;
  std::unique_ptr<TReinstallPresenter> reinstallPresenter_;
  std::unique_ptr<TReinstallMainForm> wizard_;
  // The transfer page was opened by the wizard, which goes on when it is left.
  bool transferForWizard_ = false;
  HWND container_ = nullptr;
};

}  // namespace vbx::ui
