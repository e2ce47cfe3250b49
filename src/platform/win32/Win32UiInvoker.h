// Runs calls on the thread that created it (the user-interface thread) through
// a hidden message window; other threads wait until the call returned.
#pragma once

#include <memory>

#include "platform/UiInvoker.h"

namespace vbx::win32 {

class Win32UiInvoker : public platform::IUiInvoker {
 public:
  Win32UiInvoker();
  ~Win32UiInvoker() override;
  Win32UiInvoker(const Win32UiInvoker&) = delete;
  Win32UiInvoker& operator=(const Win32UiInvoker&) = delete;

  void Invoke(const std::function<void()>& call) override;
  void Pump() override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vbx::win32
