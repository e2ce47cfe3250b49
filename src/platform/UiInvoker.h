// Calls onto the user-interface thread.
#pragma once

#include <functional>

namespace vbx::platform {

// Runs a call on the user-interface thread and waits until it returned.
class IUiInvoker {
 public:
  virtual ~IUiInvoker() = default;
  virtual void Invoke(const std::function<void()>& call) = 0;
  // On the user-interface thread: runs calls other threads are waiting on.
  virtual void Pump() = 0;
};

}  // namespace vbx::platform
