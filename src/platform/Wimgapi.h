// The Windows imaging library (wimgapi.dll) as a seam: the entry points the
// container of WIM files calls, with texts in UTF-8 and the library's
// messages handed over as records. Where the library is missing (outside
// Windows, under wine, before it was loaded) every call fails with
// kErrorModNotFound.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vbx::platform {

// Access rights of WIMCreateFile.
inline constexpr uint32_t kWimGenericRead = 0x80000000u;
inline constexpr uint32_t kWimGenericWrite = 0x40000000u;
inline constexpr uint32_t kWimGenericMount = 0x20000000u;
// Creation dispositions.
inline constexpr uint32_t kWimCreateNew = 1;
inline constexpr uint32_t kWimCreateAlways = 2;
inline constexpr uint32_t kWimOpenExisting = 3;
inline constexpr uint32_t kWimOpenAlways = 4;
// Open flag that lets the library read LZMS (solid, ESD) resources.
inline constexpr uint32_t kWimFlagAllowLzms = 0x20000000u;
inline constexpr uint32_t kWimCompressLzms = 3;

inline constexpr uint32_t kErrorBadFormat = 11;     // ERROR_BAD_FORMAT
inline constexpr uint32_t kErrorInvalidData = 13;   // ERROR_INVALID_DATA
inline constexpr uint32_t kErrorModNotFound = 126;  // ERROR_MOD_NOT_FOUND

// Library message numbers (WM_APP + 0x1476 + n).
inline constexpr uint32_t kWimMsgText = 38007;
inline constexpr uint32_t kWimMsgProgress = 38008;
inline constexpr uint32_t kWimMsgProcess = 38009;
inline constexpr uint32_t kWimMsgSetRange = 38011;
inline constexpr uint32_t kWimMsgError = 38015;
inline constexpr uint32_t kWimMsgRetry = 38017;
inline constexpr uint32_t kWimMsgFileInfo = 38019;
inline constexpr uint32_t kWimMsgInfo = 38020;
inline constexpr uint32_t kWimMsgWarning = 38021;

// One library message. `text` is the file path (or the message text for
// kWimMsgText); `number` the percentage, range or error code; `extra` the
// remaining milliseconds of a progress message. For kWimMsgProcess `process`
// points at the library's flag: set it false to skip the file.
struct WimMessage {
  uint32_t id = 0;
  std::string text;
  uint64_t number = 0;
  uint64_t extra = 0;
  bool* process = nullptr;
};
// Answers true to make the library abort the operation.
using WimMessageHandler = std::function<bool(WimMessage&)>;

class IWimgapi {
 public:
  virtual ~IWimgapi() = default;
  // Loads the library file once and resolves its entry points by name.
  virtual bool Load(const std::string& path) = 0;
  virtual bool Loaded() = 0;
  // Each call answers false (or 0) with the system error code in `error`.
  virtual uintptr_t CreateWimFile(const std::string& path, uint32_t access, uint32_t disposition,
                               uint32_t flags, uint32_t compression, uint32_t& error) = 0;
  virtual bool CloseHandle(uintptr_t handle, uint32_t& error) = 0;
  virtual bool SetTemporaryPath(uintptr_t handle, const std::string& folder, uint32_t& error) = 0;
  virtual uint32_t GetImageCount(uintptr_t handle) = 0;
  // The image information as UTF-8 XML.
  virtual bool GetImageInformation(uintptr_t handle, std::string& xml, uint32_t& error) = 0;
  virtual bool RegisterMessageCallback(uintptr_t handle, WimMessageHandler handler, uint32_t& error) = 0;
  virtual bool UnregisterMessageCallback(uintptr_t handle, uint32_t& error) = 0;
  virtual bool MountImage(const std::string& folder, const std::string& wimPath, uint32_t index,
                          const std::string& tempPath, uint32_t& error) = 0;
  virtual bool UnmountImage(const std::string& folder, const std::string& wimPath, uint32_t index,
                            bool commit, uint32_t& error) = 0;
  // The system's text of an error code, and the debugger output of the library's messages.
  virtual std::string ErrorMessage(uint32_t code) = 0;
  virtual void DebugOutput(const std::string& text) = 0;
};

// The library in use: the installed one, else one that is always missing.
IWimgapi& Wimgapi();
void InstallWimgapi(IWimgapi* library);  // nullptr: back to the missing library

inline bool LoadWimgapi(const std::string& path) { return Wimgapi().Load(path); }
inline bool WimgapiLoaded() { return Wimgapi().Loaded(); }

}  // namespace vbx::platform
