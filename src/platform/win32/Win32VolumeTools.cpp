// fmifs.dll, loaded at run time (never linked: the program runs on systems
// where it is missing). One check runs at a time: the library's callback has
// no context pointer, so the running check sits in one process-wide slot.
#include <windows.h>

#include <mutex>

#include "platform/VolumeTools.h"
#include "platform/win32/Win32Text.h"

namespace vbx::win32 {

namespace {

// The library's text-output packet.
struct TextOutput {
  DWORD lines;
  PCHAR output;
};

using FmifsCallback = BOOLEAN(WINAPI*)(int command, DWORD subAction, PVOID actionInfo);
using ChkdskProc = VOID(WINAPI*)(PWCHAR driveRoot, PWCHAR format, BOOL correctErrors,
                                 BOOL verbose, BOOL checkOnlyIfDirty, BOOL scanDrive,
                                 PVOID unused1, PVOID unused2, FmifsCallback callback);

std::mutex gSlotLock;  // held for the whole of a check
const platform::CheckCallback* gRunning = nullptr;

BOOLEAN WINAPI Callback(int command, DWORD, PVOID actionInfo) {
  if (!gRunning) return TRUE;
  platform::CheckEvent event;
  event.type = command;
  if (command == platform::kCheckProgress && actionInfo) {
    event.percent = *static_cast<const DWORD*>(actionInfo);
  } else if (command == platform::kCheckDone && actionInfo) {
    event.done = *static_cast<const BOOLEAN*>(actionInfo) != 0;
  } else if (command == platform::kCheckOutput && actionInfo) {
    const auto* out = static_cast<const TextOutput*>(actionInfo);
    if (out->output) event.text = out->output;
  }
  return (*gRunning)(event) ? TRUE : FALSE;
}

class Win32VolumeTools : public platform::IVolumeTools {
 public:
  ~Win32VolumeTools() override {
    if (library_) FreeLibrary(library_);
  }

  bool CheckAvailable() override {
    std::lock_guard<std::mutex> lock(loadLock_);
    if (!tried_) {
      tried_ = true;
      OSVERSIONINFOW version{};
      version.dwOSVersionInfoSize = sizeof(version);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
      const bool nt = GetVersionExW(&version) && version.dwPlatformId == VER_PLATFORM_WIN32_NT;
#pragma GCC diagnostic pop
      if (nt) library_ = LoadLibraryW(L"fmifs.dll");
      if (library_) {
        chkdsk_ = reinterpret_cast<ChkdskProc>(
            reinterpret_cast<void*>(GetProcAddress(library_, "Chkdsk")));
        // Looked up as the library offers them; only the check is used.
        formatEx_ = reinterpret_cast<void*>(GetProcAddress(library_, "FormatEx"));
        compression_ = reinterpret_cast<void*>(GetProcAddress(library_, "EnableVolumeCompession"));
      }
    }
    return chkdsk_ != nullptr;
  }

  bool Check(const std::string& root, const std::string& fileSystem,
             const platform::CheckOptions& options,
             const platform::CheckCallback& callback) override {
    if (!CheckAvailable()) return false;
    std::unique_lock<std::mutex> slot(gSlotLock, std::try_to_lock);
    if (!slot.owns_lock()) return false;
    std::wstring wideRoot = Widen(root);
    std::wstring wideFs = Widen(fileSystem);
    gRunning = &callback;
    chkdsk_(wideRoot.data(), wideFs.data(), options.correctErrors, options.verbose,
            options.checkOnlyIfDirty, options.scanDrive, nullptr, nullptr, &Callback);
    gRunning = nullptr;
    return true;
  }

  bool CanOpenExclusive(const std::string& devicePath) override {
    HANDLE h = CreateFileW(Widen(devicePath).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
  }

 private:
  std::mutex loadLock_;
  bool tried_ = false;
  HMODULE library_ = nullptr;
  ChkdskProc chkdsk_ = nullptr;
  void* formatEx_ = nullptr;
  void* compression_ = nullptr;
};

}  // namespace

std::unique_ptr<platform::IVolumeTools> MakeVolumeTools() {
  return std::make_unique<Win32VolumeTools>();
}

}  // namespace vbx::win32
