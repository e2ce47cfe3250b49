// Small helpers of the Win32 implementation.
#pragma once

#include <windows.h>

#include "platform/Platform.h"

namespace vbx::win32 {

// A function of kernel32.dll looked up at run time (newer than XP, or wine's
// own); null when the system lacks it.
template <typename Fn>
Fn Kernel32Function(const char* name) {
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  return kernel ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(kernel, name)))
                : nullptr;
}

// The predefined registry key of a root.
inline HKEY RootKey(platform::RegRoot root) {
  switch (root) {
    case platform::RegRoot::LocalMachine: return HKEY_LOCAL_MACHINE;
    case platform::RegRoot::CurrentUser: return HKEY_CURRENT_USER;
    case platform::RegRoot::ClassesRoot: return HKEY_CLASSES_ROOT;
    case platform::RegRoot::Users: return HKEY_USERS;
  }
  return HKEY_LOCAL_MACHINE;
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
