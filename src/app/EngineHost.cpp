#include "app/EngineHost.h"

#include <windows.h>
#include <objbase.h>

#include "platform/Platform.h"
#include "platform/win32/Win32Devices.h"
#include "platform/win32/Win32Download.h"

namespace vbx::win32 {

TEngineHost::TEngineHost(TAppConfig& config)
    : volumeTools_(MakeVolumeTools()),
      engine_(std::make_unique<TEngine>(config, ui_, network_, *volumeTools_)) {
  engine_->AttachUpdateService(NewWinInetTransport(), NewWin32FileOps());
  // The work thread and its calls into the shell and the network list use COM.
  engine_->work.hooks.threadStarted = [] { CoInitialize(nullptr); };
  engine_->work.hooks.threadEnding = [] { CoUninitialize(); };
  // The driver service probes the network on its own thread, with COM there.
  engine_->AttachDriverService(
      NewWinInetTransport(), NewSetupApiDevices(), [] { return std::make_unique<Win32Network>(); },
      [] { CoInitialize(nullptr); }, [] { CoUninitialize(); });
  // The usage statistics, unless the user or the build turned them off.
  engine_->AttachStatistics(
      NewWinInetTransport(), [] { return std::make_unique<Win32Network>(); },
      online::DefaultStatisticsEndpoint(config, online::StatisticsAddress(config, platform::Env().Arguments())),
      [] { CoInitialize(nullptr); }, [] { CoUninitialize(); });
}

TEngineHost::~TEngineHost() { Stop(); }

void TEngineHost::Start() {
  platform::DeviceEvents events;
  events.arrived = [this] { engine_->work.OnDeviceArrived(); };
  events.removed = [this] { engine_->work.OnDeviceRemoved(); };
  watch_ = platform::Disks().WatchDevices(std::move(events));
  engine_->Start();
}

void TEngineHost::Stop() {
  watch_.reset();
  engine_->Stop();
}

}  // namespace vbx::win32
