// The reinstall wizard behind "我要重装系统": the host with its navigation
// bar and four pages (environment check, online images, own image files,
// progress), the image chooser of a WIM file and the modal "重选系统" list.
// The presenter decides; each page copies its state to the controls in one
// Refresh after every action and notification.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "presenters/ReinstallPresenter.h"
#include "ui/BackupPages.h"
#include "ui/Controls.h"
#include "ui/RowList.h"

namespace vbx::ui {

// The private message that opens or closes a group row outside the click
// that asked for it (the list is built anew); wParam is the row.
inline constexpr UINT kToggleGroupMessage = WM_USER + 4098;

// The environment check: hardware, system and network, and the way on.
class TReinstallStep2 : public TContainerForm {
 public:
  explicit TReinstallStep2(TReinstallPresenter& presenter) : p_(presenter) {}
  void Create(HWND parent, int y, int w, int h);
  void Refresh();

 protected:
  void OnCommand(int id, int code, HWND control) override;

 private:
  TReinstallPresenter& p_;
  HWND labels_[5] = {}, values_[5] = {};
  HWND busy_ = nullptr, next_ = nullptr;
};

// The list of online images (groups and images of the catalogue).
class TReinstallStep3Online : public TContainerForm {
 public:
  explicit TReinstallStep3Online(TReinstallPresenter& presenter) : p_(presenter) {}
  void Create(HWND parent, int y, int w, int h);
  void Refresh();
  // The page came into view: the selected image is scrolled into sight.
  void Shown();

 protected:
  LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;
  void OnCommand(int id, int code, HWND control) override;

 private:
  void ShowSelected();
  TReinstallPresenter& p_;
  TRowList list_;
  HWND own_ = nullptr, help_ = nullptr, transfer_ = nullptr, backup_ = nullptr, saveDir_ = nullptr;
};

// The list of the user's own image files, the search and the way on.
class TReinstallStep3Local : public TContainerForm {
 public:
  TReinstallStep3Local(TReinstallPresenter& presenter, IReinstallEngine& engine) : p_(presenter), engine_(engine) {}
  void Create(HWND parent, int y, int w, int h);
  void Refresh();

 protected:
  void OnCommand(int id, int code, HWND control) override;

 private:
  void OpenFile();
  void Next();
  TReinstallPresenter& p_;
  IReinstallEngine& engine_;
  TRowList list_;
  HWND next_ = nullptr, online_ = nullptr, search_ = nullptr, searching_ = nullptr;
  HWND depthBefore_ = nullptr, depth_ = nullptr, depthAfter_ = nullptr;
  HWND transfer_ = nullptr, backup_ = nullptr;
  bool filling_ = false;
};

// The progress page: download, system backup and file backup rows.
class TReinstallStep5 : public TContainerForm {
 public:
  explicit TReinstallStep5(TReinstallPresenter& presenter) : p_(presenter) {}
  void Create(HWND parent, int y, int w, int h);
  void Refresh();

 protected:
  void OnCommand(int id, int code, HWND control) override;
  // The page's background and the rows' icons.
  void OnPaint(HDC dc, const RECT& rc) override;

 private:
  void Reselect();
  TReinstallPresenter& p_;
  struct RowControls {
    HWND icon = nullptr, name = nullptr, bar = nullptr, status = nullptr, time = nullptr, line = nullptr;
  };
  RowControls rows_[3];
  HWND status_ = nullptr, install_ = nullptr, reselect_ = nullptr;
  int width_ = 0;
};

// "WIM文件镜像": the images of a WIM file (name, size, time).
class TWimImageForm : public TBackupDialog {
 public:
  explicit TWimImageForm(const std::vector<ImageChoice>& images) : images_(images) {}
  // The chosen position in the list, or -1 when cancelled.
  int Execute(HWND owner);

 protected:
  void Build() override;
  bool Accept() override;
  LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;

 private:
  const std::vector<ImageChoice>& images_;
  HWND list_ = nullptr;
  int chosen_ = -1;
};

// "重选系统": the online list once more, to download another image.
class TReselectForm : public TBackupDialog {
 public:
  explicit TReselectForm(TReinstallPresenter& presenter) : p_(presenter) {}
  // The chosen entry's key, or empty when cancelled.
  std::string Execute(HWND owner);

 protected:
  void Build() override;
  bool Accept() override;
  LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;

 private:
  void Fill();
  TReinstallPresenter& p_;
  TRowList list_;
  std::string chosen_;
};

// The wizard host: the navigation bar ("返回主菜单", "重装系统") over the page
// the presenter is on.
class TReinstallMainForm : public TContainerForm {
 public:
  TReinstallMainForm(TReinstallPresenter& presenter, IReinstallEngine& engine);
  ~TReinstallMainForm() override;
  void Create(HWND parent, int w, int h);
  // Shows the presenter's page and copies its state to it.
  void Refresh();
  // The wizard was left for the chooser.
  std::function<void()> leave;

 protected:
  void OnCommand(int id, int code, HWND control) override;

 private:
  TReinstallPresenter& p_;
  TReinstallStep2 prep_;
  TReinstallStep3Online online_;
  TReinstallStep3Local local_;
  TReinstallStep5 progress_;
  HWND back_ = nullptr;
  WizardPage shown_ = WizardPage::None;
  bool refreshing_ = false;
};

}  // namespace vbx::ui
