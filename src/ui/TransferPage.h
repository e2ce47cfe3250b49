// The personal data transfer page: a row per profile folder (check box, path,
// size), the target folder, "转移", and the driver backup with its status and
// folder link. The presenter decides; the page copies its state to the
// controls and counts the folder sizes on a thread of its own.
#pragma once

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "presenters/TransferPresenter.h"
#include "ui/Controls.h"

namespace vbx::platform {
class IUiInvoker;
}

namespace vbx::ui {

class TTransferForm : public TContainerForm {
 public:
  // The invoker delivers the counted sizes on the user-interface thread.
  TTransferForm(TTransferPresenter& presenter, ITransferEngine& engine, platform::IUiInvoker* ui)
      : p_(presenter), engine_(engine), ui_(ui) {}
  // Stops the size counting and waits for its thread.
  ~TTransferForm() override;
  void Create(HWND parent, int w, int h);
  // Shows the page; the first time its rows come and their sizes are counted.
  void Open();
  // Copies the presenter's state to the controls.
  void Sync();
  // "返回主菜单" or "下一步" was pressed while no task runs.
  std::function<void()> leave;

 protected:
  void OnCommand(int id, int code, HWND control) override;

 private:
  void MakeRows();
  void StartSizes();
  void StopSizes();
  void Browse();
  TTransferPresenter& p_;
  ITransferEngine& engine_;
  platform::IUiInvoker* ui_;
  HWND back_ = nullptr, next_ = nullptr, all_ = nullptr, useDefault_ = nullptr, target_ = nullptr;
  HWND browse_ = nullptr, transfer_ = nullptr, driver_ = nullptr, status_ = nullptr, folder_ = nullptr;
  struct RowControls {
    HWND check = nullptr, path = nullptr, size = nullptr;
  };
  std::vector<RowControls> rows_;
  int width_ = 0;
  std::thread sizes_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> counting_{false};
};

}  // namespace vbx::ui
