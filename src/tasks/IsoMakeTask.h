// The ISO task: assembles the staging tree of the dual-boot image in the work
// folder from the payload archives and the user's personal files, and masters
// the image at the requested path (the task's params.path).
#pragma once

#include <functional>
#include <string>

#include "tasks/Prompts.h"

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

// Texts of the checks before an image is made at a path.
inline constexpr const char* kTextIsoDirNotWritable = "ISO文件所在目录不可写入，请重新选择。";
inline constexpr const char* kTextIsoOverwrite = "ISO文件已经存在，是否覆盖？";
inline constexpr const char* kTextIsoPathTaken =
    "该路径已存在一个不是ISO映像的文件或文件夹，为避免误删，请重新选择ISO文件路径。";

// What stands at the path an image is to be written to. Only an ISO image
// is ever replaced; anything else there is the user's and stays.
enum class IsoTarget { Free, IsoImage, Other };
IsoTarget IsoTargetOf(const std::string& path);
// The question before an existing image is replaced (Yes/No, No by default).
Prompt IsoOverwriteQuestion();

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
// user-facing text and no image is left at the requested path; a path that
// holds something other than an ISO image is refused and left as it is.
void IsoMakeProcedure(TTaskThread& task, IsoMakeDeps& deps);

}  // namespace vbx
