// The engine with its platform surroundings (the invoker that runs calls on the
// user-interface thread, the network probe, the volume tools, the device
// notices), as the windows see it. The program's entry makes the real one.
#pragma once

#include <functional>
#include <memory>

#include "platform/UiInvoker.h"
#include "tasks/Engine.h"

namespace vbx {

class IEngineHost {
 public:
  virtual ~IEngineHost() = default;
  virtual TEngine& Engine() = 0;
  virtual platform::IUiInvoker& Ui() = 0;
  // Starts the work thread and the device notices.
  virtual void Start() = 0;
  // Stops the notices, then the work thread.
  virtual void Stop() = 0;
};

// Makes the host for a configuration; called on the user-interface thread.
using EngineHostFactory = std::function<std::unique_ptr<IEngineHost>(TAppConfig&)>;

}  // namespace vbx
