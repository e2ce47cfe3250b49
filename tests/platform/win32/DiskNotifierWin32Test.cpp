// The device notifier's hidden window under wine, driven with the notices
// the system sends.
#include <string>
#include <vector>

#include "platform/Disks.h"
#include "platform/win32/DiskNotifier.h"
#include "platform/win32/Win32TestSupport.h"

#include <dbt.h>

namespace vbx::testing {
namespace {

// Each hook adds a line to seen, so one comparison checks which hooks ran, in what order and with
// which letter. The hooks capture the fixture, so a notifier must not outlive the test that made
// it.
class DiskNotifierWin32 : public Win32Test {
 protected:
  platform::DeviceEvents Events() {
    platform::DeviceEvents e;
    e.arrived = [this] { seen.push_back("arrived"); };
    e.removed = [this] { seen.push_back("removed"); };
    e.volumeArrived = [this](const std::string& l) { seen.push_back("volume arrived " + l); };
    e.volumeRemoved = [this](const std::string& l) { seen.push_back("volume removed " + l); };
    return e;
  }
  std::vector<std::string> seen;
};

// SendMessageW returns after the window has handled the message, so seen can be checked at once,
// without waiting or a message loop.
LRESULT Send(HWND window, WPARAM event, void* data) {
  return SendMessageW(window, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(data));
}

TEST_F(DiskNotifierWin32, InterfaceAndVolumeNoticesReachTheHooks) {
  win32::TDiskNotifier notifier(Events());
  ASSERT_TRUE(notifier.Window());
  EXPECT_TRUE(notifier.Registered());
  EXPECT_FALSE(IsWindowVisible(notifier.Window()));

  // Cleared first, then given size and type, the header fields by which a receiver tells the
  // notices apart.
  DEV_BROADCAST_DEVICEINTERFACE_W usb = {};
  usb.dbcc_size = sizeof usb;
  usb.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  DEV_BROADCAST_VOLUME volume = {};
  volume.dbcv_size = sizeof volume;
  volume.dbcv_devicetype = DBT_DEVTYP_VOLUME;
  volume.dbcv_unitmask = (1u << 4) | (1u << 6);  // E: and G:
  // Copied with the same drives, so the media flag is the single difference from the notice that
  // is heard.
  DEV_BROADCAST_VOLUME media = volume;
  media.dbcv_flags = DBTF_MEDIA;
  DEV_BROADCAST_HDR port = {};
  port.dbch_size = sizeof port;
  port.dbch_devicetype = DBT_DEVTYP_PORT;

  EXPECT_EQ(Send(notifier.Window(), DBT_DEVICEARRIVAL, &usb), TRUE);
  Send(notifier.Window(), DBT_DEVICEREMOVECOMPLETE, &usb);
  Send(notifier.Window(), DBT_DEVICEQUERYREMOVE, &usb);  // not a notice the hooks hear
  Send(notifier.Window(), DBT_DEVICEARRIVAL, &volume);
  Send(notifier.Window(), DBT_DEVICEREMOVECOMPLETE, &volume);
  Send(notifier.Window(), DBT_DEVICEARRIVAL, &media);  // a media change is ignored
  Send(notifier.Window(), DBT_DEVICEARRIVAL, &port);
  // This event carries no data, so the window must not read through the null pointer.
  Send(notifier.Window(), DBT_DEVNODES_CHANGED, nullptr);
  // Bit 0 of the mask is A:, which makes bits 4 and 6 E: and G:. One notice calls its hook once,
  // here with G:, the higher of the two.
  EXPECT_EQ(seen, (std::vector<std::string>{"arrived", "removed", "volume arrived G:", "volume removed G:"}));
}

TEST_F(DiskNotifierWin32, UnsetHooksAndFailingHooksAreHarmless) {
  platform::DeviceEvents events;
  // An exception must not travel out through the window procedure, whose caller is Windows; the
  // message is still answered with TRUE.
  events.arrived = [] { throw std::runtime_error("hook failed"); };
  win32::TDiskNotifier notifier(events);
  ASSERT_TRUE(notifier.Window());
  DEV_BROADCAST_DEVICEINTERFACE_W usb = {};
  usb.dbcc_size = sizeof usb;
  usb.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  EXPECT_EQ(Send(notifier.Window(), DBT_DEVICEARRIVAL, &usb), TRUE);
  // The removed hook was never set. Calling an empty std::function throws, so this covers the
  // unset case.
  EXPECT_EQ(Send(notifier.Window(), DBT_DEVICEREMOVECOMPLETE, &usb), TRUE);
}

TEST_F(DiskNotifierWin32, ThePlatformWatchesThroughANotifier) {
  auto watch = platform::Disks().WatchDevices(Events());
  ASSERT_TRUE(watch);
  // The cast shows which class stands behind the interface and gives access to its window, which
  // the notice is sent to.
  auto* notifier = dynamic_cast<win32::TDiskNotifier*>(watch.get());
  ASSERT_TRUE(notifier);
  DEV_BROADCAST_DEVICEINTERFACE_W usb = {};
  usb.dbcc_size = sizeof usb;
  usb.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  Send(notifier->Window(), DBT_DEVICEARRIVAL, &usb);
  EXPECT_EQ(seen, std::vector<std::string>{"arrived"});
  // Copied before the reset, because the notifier pointer is dangling afterwards. Destroying the
  // watch must destroy the window too.
  const HWND window = notifier->Window();
  watch.reset();
  EXPECT_FALSE(IsWindow(window));
}

}  // namespace
}  // namespace vbx::testing
