// Personalisation: the editor's working copies in the user data folder, the
// personalisation package (Res.7z with Config.ini), the selection file MYSET,
// the editor program and the images of the selected items.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vbx {

class TAppConfig;

// The task's error text when the default entries cannot be extracted.
inline constexpr const char* kTextPersonalFilesMissing = "个性化设置所需文件缺失。";

class TCustomDiyClass {
 public:
  explicit TCustomDiyClass(TAppConfig& config);
  ~TCustomDiyClass();
  TCustomDiyClass(const TCustomDiyClass&) = delete;
  TCustomDiyClass& operator=(const TCustomDiyClass&) = delete;

  std::string ToolPath;   // tool folder + "Diy.exe"
  std::string LastError;
  // The task's error text a failed operation asks for (empty: none).
  std::string TaskError;

  // Brings the working copies in the user data folder up to date with UD.7z.
  bool PrepareCopies();
  // Deletes everything in the user data folder.
  bool ResetCopies();
  // Prepares the copies and extracts Res.7z into a fresh temporary folder.
  bool OpenPackage();
  // Deletes the package folder tree (nothing when no package is open).
  void ClosePackage();
  const std::string& PackageDir() const { return packageDir_; }

  // Items of the open package's Config.ini (at most 255); 0 when it is missing.
  int ItemCount();
  std::string GetName(uint8_t index);
  // The item's "img" value, trimmed and split at ",".
  std::vector<std::string> GetImgs(const std::string& name);
  // The item's key in [Veltrobox] of MYSET (custom folder first), default
  // true; false when there is no selection file at all.
  bool GetSelected(const std::string& name);

  // Prepares the copies and runs the editor shown, without time limit; true
  // when it ran to its end.
  bool RunEditor();
  // Extracts from UD.7z into the work folder the images of the selected items.
  bool ExtractUDImages();

  // The selection file in force; empty when there is none.
  std::string SelectionFile();
  // The image entries of UD.7z the selected items of the open package need.
  std::vector<std::string> SelectedImageEntries();

 private:
  std::string ConfigFile() const;

  TAppConfig& config_;
  std::string packageDir_;
};

// An image name usable as one file name below IMGS: trimmed; empty when it is
// blank or would name anything but a plain file in that folder.
std::string CleanImageName(const std::string& name);

}  // namespace vbx
