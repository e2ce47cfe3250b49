// The system's file-system utility library (fmifs.dll) as the volume
// operations use it: loaded at run time, only its check entry point called.
// The Win32 implementation binds the library's callback to one running check
// at a time; the decisions about a check live in disk/VolumeOperations.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vbx::platform {

// The library's callback message types the check handles.
enum CheckEventType : int {
  kCheckProgress = 0,
  kCheckInsufficientRights = 6,
  kCheckFsNotSupported = 7,
  kCheckVolumeInUse = 8,
  kCheckDone = 11,
  kCheckOutput = 14,
  kCheckStructureProgress = 25,
};

// One callback of the library, translated out of its raw packet.
struct CheckEvent {
  int type = 0;
  uint32_t percent = 0;  // kCheckProgress
  bool done = false;     // kCheckDone: the library's success value
  std::string text;      // kCheckOutput: the line as the library gave it (OEM code page)
};

struct CheckOptions {
  bool correctErrors = false;
  bool verbose = false;
  bool checkOnlyIfDirty = false;
  bool scanDrive = false;
};

// Answers whether the check goes on.
using CheckCallback = std::function<bool(const CheckEvent&)>;

class IVolumeTools {
 public:
  virtual ~IVolumeTools() = default;
  // Loads the library on first use (Windows NT family only) and looks up its
  // entry points; false when the library or its check entry point is missing.
  virtual bool CheckAvailable() = 0;
  // Runs the library's check of a drive root ("E:\") with the file system's
  // name; every callback is passed to `callback`. False when the library is
  // not available or another check is running; true once the check returned.
  virtual bool Check(const std::string& root, const std::string& fileSystem,
                     const CheckOptions& options, const CheckCallback& callback) = 0;
  // Opens the device path ("\\.\E:") for writing without sharing and closes it
  // again; false when that is refused (someone else has the volume open).
  virtual bool CanOpenExclusive(const std::string& devicePath) = 0;
};

}  // namespace vbx::platform

namespace vbx::win32 {
// The Win32 implementation (Windows builds only): fmifs.dll through
// LoadLibrary/GetProcAddress, freed when the last instance goes.
std::unique_ptr<platform::IVolumeTools> MakeVolumeTools();
}  // namespace vbx::win32
