// Windows XP has no GetTickCount64, yet the static threading runtime imports
// it. Defining the import pointer here keeps it out of the import table; the
// replacement extends the 32-bit tick count across its wraparounds.
#include <windows.h>

namespace {

ULONGLONG WINAPI TickCount64() {
  static volatile LONG lock = 0;
  static DWORD last = 0;
  static ULONGLONG high = 0;
  while (InterlockedExchange(&lock, 1) != 0) Sleep(0);
  DWORD now = GetTickCount();
  if (now < last) high += 0x100000000ULL;
  last = now;
  ULONGLONG result = high + now;
  InterlockedExchange(&lock, 0);
  return result;
}

}  // namespace

extern "C" {
// The i686 decorated name of the import pointer.
ULONGLONG(WINAPI* vbx_imp_GetTickCount64)() __asm__("__imp__GetTickCount64@0") = TickCount64;
}
