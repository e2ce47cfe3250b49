/*
 * Builds the engine with its system parts and ties device notices to its work object. The hooks
 * are in place before the engine starts.
 */
#include "platform/win32/EngineHost.h"

#include "platform/Platform.h"
#include "platform/win32/Win32Download.h"

namespace vbx::win32 {

TEngineHost::TEngineHost(TAppConfig& config)
    : volumeTools_(MakeVolumeTools()),
      engine_(std::make_unique<TEngine>(config, ui_, network_, *volumeTools_)) {
  engine_->AttachUpdateService(NewWinInetTransport(), NewWin32FileOps());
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
  // The watch goes first, because its hooks call into the engine that is stopped next.
  watch_.reset();
  engine_->Stop();
}

}  // namespace vbx::win32
