/*
 * Turns WM_DEVICECHANGE messages into calls of the caller's hooks. The constructor creates a
 * hidden window that carries the object's address, then registers it for USB interface notices.
 * The window procedure passes each device message to OnDeviceChange, which sorts it by event and
 * device type. The thread that creates the object has to dispatch messages and also has to destroy
 * it, since a window belongs to its thread.
 */
#include "platform/win32/DiskNotifier.h"

#include <dbt.h>

#include <string>

namespace vbx::win32 {
namespace {

// The USB device interface class {A5DCBF10-6530-11D2-901F-00C04FB951ED}.
const GUID kUsbDeviceClass = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
const wchar_t kWindowClass[] = L"VeltroboxDiskNotifier";

LRESULT CALLBACK NotifierProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    // Stored at WM_NCCREATE, one of the first messages, and then handed on to DefWindowProcW,
    // whose answer lets the creation continue.
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  } else if (message == WM_DEVICECHANGE) {
    auto* self = reinterpret_cast<TDiskNotifier*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self) return self->OnDeviceChange(wParam, lParam);
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

bool RegisterClassOnce() {
  static const bool registered = [] {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = NotifierProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kWindowClass;
    // A class that is already registered counts as success, since the window can be created from
    // it all the same.
    return RegisterClassW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  return registered;
}

// "E:" for the highest letter of a unit mask.
std::string HighestLetter(DWORD unitMask) {
  // Mask 0x18 has bits 3 and 4 set (D and E) and gives "E:". An empty mask gives an empty string,
  // and the hook is then not called.
  for (int i = 25; i >= 0; --i)
    if (unitMask & (1u << i)) return std::string(1, static_cast<char>('A' + i)) + ":";
  return {};
}

}  // namespace

TDiskNotifier::TDiskNotifier(platform::DeviceEvents events) : events_(std::move(events)) {
  if (!RegisterClassOnce()) return;
  // A hidden top-level window: it also receives the volume broadcasts.
  window_ = CreateWindowExW(0, kWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                            GetModuleHandleW(nullptr), this);
  if (!window_) return;
  DEV_BROADCAST_DEVICEINTERFACE_W filter = {};
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = kUsbDeviceClass;
  registration_ = RegisterDeviceNotificationW(window_, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
}

TDiskNotifier::~TDiskNotifier() {
  if (registration_) UnregisterDeviceNotification(registration_);
  if (window_) {
    // With the address cleared first, messages sent during DestroyWindow no longer reach the dying
    // object.
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
}

LRESULT TDiskNotifier::OnDeviceChange(WPARAM event, LPARAM data) {
  const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(data);
  const bool arrival = event == DBT_DEVICEARRIVAL, removal = event == DBT_DEVICEREMOVECOMPLETE;
  // Some events carry no data block, so the header is tested before its type is read.
  if (!header || (!arrival && !removal)) return TRUE;
  // The hooks only queue work; a failure inside one must not leave the window procedure.
  try {
    if (header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
      const auto& hook = arrival ? events_.arrived : events_.removed;
      if (hook) hook();
    } else if (header->dbch_devicetype == DBT_DEVTYP_VOLUME) {
      const auto* volume = reinterpret_cast<const DEV_BROADCAST_VOLUME*>(data);
      // The media flag marks a change of the disc in a drive, not of the drive itself, so it is
      // passed over.
      if (!(volume->dbcv_flags & DBTF_MEDIA)) {
        const auto& hook = arrival ? events_.volumeArrived : events_.volumeRemoved;
        const std::string letter = HighestLetter(volume->dbcv_unitmask);
        if (hook && !letter.empty()) hook(letter);
      }
    }
  } catch (...) {
  }
  return TRUE;
}

}  // namespace vbx::win32
