// The engine with its Win32 surroundings: the invoker that runs calls on the
// user-interface thread, the network probe, the volume tools and the device
// notices. Made on the user-interface thread for the main window or the console.
#pragma once

#include <memory>

#include "platform/Disks.h"
#include "platform/VolumeTools.h"
#include "platform/win32/Win32Network.h"
#include "platform/win32/Win32UiInvoker.h"
#include "tasks/EngineHost.h"

namespace vbx::win32 {

class TEngineHost : public IEngineHost {
 public:
  explicit TEngineHost(TAppConfig& config);
  ~TEngineHost() override;
  TEngineHost(const TEngineHost&) = delete;
  TEngineHost& operator=(const TEngineHost&) = delete;

  TEngine& Engine() override { return *engine_; }
  platform::IUiInvoker& Ui() override { return ui_; }
  void Start() override;
  void Stop() override;

 private:
  Win32UiInvoker ui_;
  Win32Network network_;
  std::unique_ptr<platform::IVolumeTools> volumeTools_;
  std::unique_ptr<TEngine> engine_;
  std::unique_ptr<platform::IDeviceWatch> watch_;
};

}  // namespace vbx::win32
