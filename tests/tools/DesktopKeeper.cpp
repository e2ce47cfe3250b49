// Holds wine's desktop through a test run. The first process that touches the
// desktop makes wine start its desktop process, which keeps that first
// process's standard handles for as long as it lives. A test that happened to
// be first would leave CTest waiting on that test's output pipe until every
// window of the run is gone (or its time limit). Started before the tests
// with its handles on /dev/null, this program is that first process, and its
// message-only window keeps the desktop in use until the wine server ends.
#include <windows.h>

int wmain() {
  HWND window = CreateWindowExW(0, L"STATIC", L"vbx desktop keeper", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  if (!window) return 1;
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  return 0;
}
