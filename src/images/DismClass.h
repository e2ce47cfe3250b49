// The driver of Windows' DISM: the system's copy or a newer one kept in the
// tool folder, whether it is usable and whether it can export drivers.
#pragma once

#include <atomic>
#include <functional>
#include <string>

namespace vbx {

class TAppConfig;

inline constexpr const char* kDismShipped = "dism.exe";
inline constexpr const char* kDismSystem = "Dism.exe";
inline constexpr const char* kDismMissingError = "Dism not found";

class TDismClass {
 public:
  // The shipped copy in the tool folder's sub-folder for the running Windows.
  explicit TDismClass(TAppConfig& config);
  TDismClass(TAppConfig& config, bool windows64);

  // The copy chosen by LocateDism.
  std::string ToolPath;
  // Shared with the running task; true = stop.
  std::atomic<bool>* Cancel = nullptr;
  bool Checked = false;
  bool ExportDriverSupported = false;  // read after IsDismAvailable
  std::string LastError;
  bool Available = false;

  // The system's Dism.exe, or the shipped one when it passes its digest
  // check and its file version is greater; true when the chosen file exists.
  bool LocateDism();
  // Runs DISM with "/English" and the trimmed arguments; every piece it
  // writes is appended to output and, trimmed, handed to onLines. False when
  // no DISM was found, it could not be started or the run was cancelled.
  bool RunDism(const std::string& arguments, std::string& output,
               const std::function<void(const std::string& text)>& onLines = {});
  // DISM answers its help with more than two lines (cached); then whether it
  // knows the driver export.
  bool IsDismAvailable();
  // Forgets the cached answer and checks again.
  bool RecheckDism();

  const std::string& ShippedPath() const { return shippedPath_; }
  // The system's copy: the system folder and "Dism.exe".
  std::string SystemPath() const;

 private:
  TAppConfig& config_;
  std::string shippedPath_;
  bool shippedChosen_ = false;
};

}  // namespace vbx
