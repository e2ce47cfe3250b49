// Device arrival and removal notices: a hidden window registered for the
// device interfaces of the USB class, telling the work thread's hooks.
#pragma once

#include <windows.h>

#include "platform/Disks.h"

namespace vbx::win32 {

class TDiskNotifier : public platform::IDeviceWatch {
 public:
  explicit TDiskNotifier(platform::DeviceEvents events);
  ~TDiskNotifier() override;
  TDiskNotifier(const TDiskNotifier&) = delete;
  TDiskNotifier& operator=(const TDiskNotifier&) = delete;

  HWND Window() const { return window_; }
  // Whether the system accepted the registration for USB interface notices.
  bool Registered() const { return registration_ != nullptr; }

  // What WM_DEVICECHANGE does; public for the window procedure.
  LRESULT OnDeviceChange(WPARAM event, LPARAM data);

 private:
  platform::DeviceEvents events_;
  HWND window_ = nullptr;
  HDEVNOTIFY registration_ = nullptr;
};

}  // namespace vbx::win32
