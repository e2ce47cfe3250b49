// wimgapi.dll bound by name at run time. Its entry points take UTF-16 texts;
// its messages arrive on a callback and are handed on as WimMessage records.
#include "platform/win32/Win32Wimgapi.h"

#include <windows.h>

#include <map>
#include <memory>
#include <mutex>

#include "platform/win32/Win32Text.h"

namespace vbx::win32 {
namespace {

using CreateFileFn = HANDLE(WINAPI*)(PCWSTR, DWORD, DWORD, DWORD, DWORD, PDWORD);
using CloseHandleFn = BOOL(WINAPI*)(HANDLE);
using SetTemporaryPathFn = BOOL(WINAPI*)(HANDLE, PCWSTR);
using GetImageCountFn = DWORD(WINAPI*)(HANDLE);
using GetImageInformationFn = BOOL(WINAPI*)(HANDLE, PVOID*, PDWORD);
using MessageCallback = DWORD(CALLBACK*)(DWORD, WPARAM, LPARAM, PVOID);
using RegisterCallbackFn = DWORD(WINAPI*)(HANDLE, FARPROC, PVOID);
using UnregisterCallbackFn = BOOL(WINAPI*)(HANDLE, FARPROC);
using MountImageFn = BOOL(WINAPI*)(PCWSTR, PCWSTR, DWORD, PCWSTR);
using UnmountImageFn = BOOL(WINAPI*)(PCWSTR, PCWSTR, DWORD, BOOL);

constexpr DWORD kInvalidCallbackValue = 0xFFFFFFFF;
constexpr DWORD kWimMsgAbortImage = 0xFFFFFFFF;

std::string TextOf(WPARAM p) { return p ? Narrow(reinterpret_cast<const wchar_t*>(p)) : std::string(); }

class Library : public platform::IWimgapi {
 public:
  ~Library() override {
    if (module_) FreeLibrary(module_);
  }

  bool Load(const std::string& path) override {
    std::lock_guard<std::mutex> lock(lock_);
    if (module_) return true;
    const UINT mode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE module = LoadLibraryW(Widen(path).c_str());
    SetErrorMode(mode);
    if (!module) return false;
    auto get = [&](const char* name) { return reinterpret_cast<void (*)()>(GetProcAddress(module, name)); };
    create_ = reinterpret_cast<CreateFileFn>(get("WIMCreateFile"));
    close_ = reinterpret_cast<CloseHandleFn>(get("WIMCloseHandle"));
    setTemp_ = reinterpret_cast<SetTemporaryPathFn>(get("WIMSetTemporaryPath"));
    count_ = reinterpret_cast<GetImageCountFn>(get("WIMGetImageCount"));
    info_ = reinterpret_cast<GetImageInformationFn>(get("WIMGetImageInformation"));
    register_ = reinterpret_cast<RegisterCallbackFn>(get("WIMRegisterMessageCallback"));
    unregister_ = reinterpret_cast<UnregisterCallbackFn>(get("WIMUnregisterMessageCallback"));
    mount_ = reinterpret_cast<MountImageFn>(get("WIMMountImage"));
    unmount_ = reinterpret_cast<UnmountImageFn>(get("WIMUnmountImage"));
    if (!create_ || !close_ || !setTemp_ || !count_ || !info_ || !register_ || !unregister_ || !mount_ ||
        !unmount_) {
      FreeLibrary(module);
      create_ = nullptr;
      return false;
    }
    module_ = module;
    return true;
  }
  bool Loaded() override {
    std::lock_guard<std::mutex> lock(lock_);
    return module_ != nullptr;
  }

  uintptr_t CreateWimFile(const std::string& path, uint32_t access, uint32_t disposition, uint32_t flags,
                       uint32_t compression, uint32_t& error) override {
    if (!Loaded()) return Missing(error), 0;
    DWORD result = 0;
    HANDLE h = create_(Widen(path).c_str(), access, disposition, flags, compression, &result);
    if (!h) {
      error = GetLastError();
      return 0;
    }
    return reinterpret_cast<uintptr_t>(h);
  }
  bool CloseHandle(uintptr_t handle, uint32_t& error) override {
    if (!Loaded()) return Missing(error);
    return Check(close_(reinterpret_cast<HANDLE>(handle)), error);
  }
  bool SetTemporaryPath(uintptr_t handle, const std::string& folder, uint32_t& error) override {
    if (!Loaded()) return Missing(error);
    return Check(setTemp_(reinterpret_cast<HANDLE>(handle), Widen(folder).c_str()), error);
  }
  uint32_t GetImageCount(uintptr_t handle) override {
    return Loaded() ? count_(reinterpret_cast<HANDLE>(handle)) : 0;
  }
  bool GetImageInformation(uintptr_t handle, std::string& xml, uint32_t& error) override {
    if (!Loaded()) return Missing(error);
    PVOID buffer = nullptr;
    DWORD bytes = 0;
    if (!info_(reinterpret_cast<HANDLE>(handle), &buffer, &bytes) || !buffer) {
      error = GetLastError();
      return false;
    }
    std::wstring text(static_cast<const wchar_t*>(buffer), bytes / sizeof(wchar_t));
    LocalFree(buffer);
    if (!text.empty() && text[0] == 0xFEFF) text.erase(0, 1);
    xml = Narrow(text);
    return true;
  }
  bool RegisterMessageCallback(uintptr_t handle, platform::WimMessageHandler handler, uint32_t& error) override {
    if (!Loaded()) return Missing(error);
    auto holder = std::make_unique<platform::WimMessageHandler>(std::move(handler));
    if (register_(reinterpret_cast<HANDLE>(handle), reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&Callback)), holder.get()) ==
        kInvalidCallbackValue) {
      error = GetLastError();
      return false;
    }
    std::lock_guard<std::mutex> lock(lock_);
    handlers_[handle] = std::move(holder);
    return true;
  }
  bool UnregisterMessageCallback(uintptr_t handle, uint32_t& error) override {
    if (!Loaded()) return Missing(error);
    const bool ok = Check(unregister_(reinterpret_cast<HANDLE>(handle), reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&Callback))), error);
    std::lock_guard<std::mutex> lock(lock_);
    handlers_.erase(handle);
    return ok;
  }
  bool MountImage(const std::string& folder, const std::string& wimPath, uint32_t index,
                  const std::string& tempPath, uint32_t& error) override {
    if (!Loaded()) return Missing(error);
    return Check(mount_(Widen(folder).c_str(), Widen(wimPath).c_str(), index, Widen(tempPath).c_str()), error);
  }
  bool UnmountImage(const std::string& folder, const std::string& wimPath, uint32_t index, bool commit,
                    uint32_t& error) override {
    if (!Loaded()) return Missing(error);
    return Check(unmount_(Widen(folder).c_str(), Widen(wimPath).c_str(), index, commit), error);
  }
  std::string ErrorMessage(uint32_t code) override { return SystemMessage(code); }
  void DebugOutput(const std::string& text) override { OutputDebugStringW(Widen(text).c_str()); }

 private:
  static bool Missing(uint32_t& error) {
    error = platform::kErrorModNotFound;
    return false;
  }
  static bool Check(BOOL ok, uint32_t& error) {
    error = ok ? 0 : GetLastError();
    return ok != FALSE;
  }
  static DWORD CALLBACK Callback(DWORD id, WPARAM wParam, LPARAM lParam, PVOID user) {
    auto* handler = static_cast<platform::WimMessageHandler*>(user);
    if (!handler || !*handler) return 0;
    platform::WimMessage m;
    m.id = id;
    BOOL* processFlag = nullptr;
    switch (id) {
      case platform::kWimMsgText:
        m.text = TextOf(static_cast<WPARAM>(lParam));
        break;
      case platform::kWimMsgProgress:
        m.number = wParam;
        m.extra = static_cast<uint64_t>(lParam);
        break;
      case platform::kWimMsgProcess:
        m.text = TextOf(wParam);
        processFlag = reinterpret_cast<BOOL*>(lParam);
        break;
      case platform::kWimMsgSetRange:
        m.number = static_cast<uint64_t>(lParam);
        break;
      case platform::kWimMsgError:
      case platform::kWimMsgRetry:
      case platform::kWimMsgInfo:
      case platform::kWimMsgWarning:
        m.text = TextOf(wParam);
        m.number = static_cast<uint32_t>(lParam);
        break;
      case platform::kWimMsgFileInfo:
        m.text = TextOf(wParam);
        break;
      default:
        m.number = wParam;
        break;
    }
    bool process = processFlag ? *processFlag != FALSE : true;
    if (processFlag) m.process = &process;
    const bool abort = (*handler)(m);
    if (processFlag) *processFlag = process ? TRUE : FALSE;
    return abort ? kWimMsgAbortImage : 0;
  }

  std::mutex lock_;
  HMODULE module_ = nullptr;
  CreateFileFn create_ = nullptr;
  CloseHandleFn close_ = nullptr;
  SetTemporaryPathFn setTemp_ = nullptr;
  GetImageCountFn count_ = nullptr;
  GetImageInformationFn info_ = nullptr;
  RegisterCallbackFn register_ = nullptr;
  UnregisterCallbackFn unregister_ = nullptr;
  MountImageFn mount_ = nullptr;
  UnmountImageFn unmount_ = nullptr;
  std::map<uintptr_t, std::unique_ptr<platform::WimMessageHandler>> handlers_;
};

}  // namespace

platform::IWimgapi& Win32Wimgapi() {
  static Library library;
  return library;
}

}  // namespace vbx::win32
