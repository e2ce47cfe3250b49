// The ISO task: assembles the staging tree of the dual-boot image in the work
// folder from the payload archives and the user's personal files, and masters
// the image at the requested path (the task's params.path).
#pragma once

#include <functional>
#include <string>

namespace vbx {

class TAppConfig;
class TCustomDiyClass;
class TOscdimgClass;
class TSevenZipClass;
class TTaskThread;

inline constexpr const char* kIsoStageInit = "正在初始化，请稍候...";
inline constexpr const char* kIsoStagePrepare = "正在准备ISO文件，请稍候...";
inline constexpr const char* kIsoStagePack = "正在打包ISO文件，请稍候...";
inline constexpr const char* kIsoStageDone = "完成";
inline constexpr const char* kIsoDataCheckFailed = "文件校验失败，请重新下载。";
// Name of the edition-1 PE image inside the dual-boot image's VORI folder.
inline constexpr const char* kIsoNT5Name = "03PE.iso";
// Reasons of failures the tools do not describe themselves.
inline constexpr const char* kIsoCopyError = "File copy error";
inline constexpr const char* kIsoMoveError = "File move error";
inline constexpr const char* kIsoDeleteError = "File delete error";

struct IsoMakeDeps {
  TAppConfig& config;
  TSevenZipClass& sevenZip;
  TOscdimgClass& oscdimg;
  TCustomDiyClass& diy;
  // Counts the task for the usage statistics (may be empty).
  std::function<void()> countEvent;
};

// "<what> 创建失败。\r\n\r\n<reason>"
std::string IsoFailureText(const std::string& what, const std::string& reason);

// The procedure of task kind 26. On failure the task's result holds the
// user-facing text and no image is left at the requested path.
void IsoMakeProcedure(TTaskThread& task, IsoMakeDeps& deps);

}  // namespace vbx
