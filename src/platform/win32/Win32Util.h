// Small helpers of the Win32 implementation.
#pragma once

#include <windows.h>

namespace vbx::win32 {

// A function of kernel32.dll looked up at run time (newer than XP, or wine's
// own); null when the system lacks it.
template <typename Fn>
Fn Kernel32Function(const char* name) {
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  return kernel ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(kernel, name)))
                : nullptr;
}

// Keeps the system's critical-error dialogs (no disk in drive …) away for the
// life of the object.
class QuietErrors {
 public:
  QuietErrors() : old_(SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX)) {}
  ~QuietErrors() { SetErrorMode(old_); }
  QuietErrors(const QuietErrors&) = delete;
  QuietErrors& operator=(const QuietErrors&) = delete;

 private:
  UINT old_;
};

}  // namespace vbx::win32
