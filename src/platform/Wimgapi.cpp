/*
 * Picks the imaging library that calls go to: the installed one, or a fallback that reports the
 * module as missing. The choice is made anew at each call through an atomic pointer. Nothing is
 * owned or freed here, so an installed library must outlive its users.
 */
#include "platform/Wimgapi.h"

#include <atomic>

namespace vbx::platform {
namespace {

// The imaging library where there is none.
class MissingWimgapi : public IWimgapi {
 public:
  bool Load(const std::string&) override { return false; }
  bool Loaded() override { return false; }
  uintptr_t CreateWimFile(const std::string&, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t& error) override {
    error = kErrorModNotFound;
    return 0;
  }
  bool CloseHandle(uintptr_t, uint32_t& error) override { return Missing(error); }
  bool SetTemporaryPath(uintptr_t, const std::string&, uint32_t& error) override { return Missing(error); }
  // There is no error argument to fill here, so the count 0 is the whole answer.
  uint32_t GetImageCount(uintptr_t) override { return 0; }
  bool GetImageInformation(uintptr_t, std::string&, uint32_t& error) override { return Missing(error); }
  bool RegisterMessageCallback(uintptr_t, WimMessageHandler, uint32_t& error) override { return Missing(error); }
  bool UnregisterMessageCallback(uintptr_t, uint32_t& error) override { return Missing(error); }
  bool MountImage(const std::string&, const std::string&, uint32_t, const std::string&, uint32_t& error) override {
    return Missing(error);
  }
  bool UnmountImage(const std::string&, const std::string&, uint32_t, bool, uint32_t& error) override {
    return Missing(error);
  }
  // Codes still get a readable text without the system's tables: 126 becomes "error 126".
  std::string ErrorMessage(uint32_t code) override { return "error " + std::to_string(code); }
  void DebugOutput(const std::string&) override {}

 private:
  static bool Missing(uint32_t& error) {
    error = kErrorModNotFound;
    return false;
  }
};

MissingWimgapi g_missing;
std::atomic<IWimgapi*> g_library{nullptr};

}  // namespace

IWimgapi& Wimgapi() {
  // Loaded once into a local, so the null test and the returned object come from the same pointer.
  IWimgapi* library = g_library.load();
  return library ? *library : g_missing;
}

void InstallWimgapi(IWimgapi* library) { g_library.store(library); }

}  // namespace vbx::platform
