// The update progress window: a plain Win32 dialog-style window that shows the
// state of its presenter (caption, title, file name, progress bar, progress
// line, the retry button with its count-down) and forwards the timer, the
// button and the close request to it.
#pragma once

#include <cstdint>

#include "online/UpdateFormPresenter.h"

namespace vbx::ui {

class TUpdateForm {
 public:
  explicit TUpdateForm(online::TUpdateFormPresenter& presenter);
  ~TUpdateForm();
  TUpdateForm(const TUpdateForm&) = delete;
  TUpdateForm& operator=(const TUpdateForm&) = delete;

  // Makes the (hidden) window, centred on its owner (0: on the screen).
  bool Create(uintptr_t owner);
  // Shows the presenter's state; called after every change on this thread.
  void Refresh();
  // Runs a modal loop, the owner disabled, until the window is hidden.
  void ShowModal();
  uintptr_t Handle() const { return window_; }
  // Control handles, for tests that read texts and press the button.
  uintptr_t RetryButton() const { return retry_; }
  uintptr_t ProgressLabel() const { return progress_; }
  uintptr_t FileNameLabel() const { return fileName_; }
  uintptr_t ProgressBar() const { return bar_; }
  // The window procedure's work (called by the window class only).
  intptr_t OnMessage(unsigned message, uintptr_t wParam, intptr_t lParam);

 private:

  online::TUpdateFormPresenter& presenter_;
  uintptr_t owner_ = 0, window_ = 0, title_ = 0, progress_ = 0, fileName_ = 0, bar_ = 0, retry_ = 0;
  uintptr_t font_ = 0;
  bool timerSet_ = false;
};

}  // namespace vbx::ui
