#include "tasks/RestorePointTask.h"

#include "core/AppConfig.h"
#include "core/Path.h"
#include "images/WimlibClass.h"
#include "images/WinImagingClass.h"
#include "platform/Platform.h"
#include "reinstall/BackupRestoreOSClass.h"
#include "reinstall/LocalPEManagerClass.h"

namespace vbx {

namespace {

std::string ToolError(const TWimlibClass& wimlib, const char* fallback) {
  return wimlib.LastError.empty() ? std::string(fallback) : wimlib.LastError;
}

}  // namespace

ToolRun::ToolRun(TTaskThread& task, RestorePointDeps& deps, uint8_t kind, uint8_t owner) : deps_(deps) {
  {
    std::lock_guard<std::mutex> guard(deps_.toolLock);
    deps_.wimlib.Cancel = task.cancel.get();
  }
  deps_.wimlib.Owner = owner;
  deps_.wimlib.TaskKind = kind;
  if (deps_.wimlib.OnProgress) deps_.wimlib.OnProgress(deps_.wimlib, owner, 0);
}

ToolRun::~ToolRun() {
  std::lock_guard<std::mutex> guard(deps_.toolLock);
  deps_.wimlib.Cancel = nullptr;
}

int WimImageCount(const std::string& file) {
  TWinImagingClass reader;
  if (!platform::Files().FileExists(file) || !reader.ReadImageList(file)) return 0;
  return static_cast<int>(reader.ImageCount());
}

void DropUnfinishedImage(const std::string& image, bool created) {
  auto& fs = platform::Files();
  if (!created || !fs.FileExists(image)) return;
  fs.SetAttributes(image, platform::kAttrNormal);
  fs.RemoveFile(image);
}

void SystemBackupProcedure(TTaskThread& task, RestorePointDeps& deps) {
  const std::string image = task.params.path;
  if (task.params.flagA) {
    // A Ghost backup prepared earlier and not yet run is abandoned.
    if (deps.localPE.HasPendingTask()) {
      deps.localPE.ClearTask();
      deps.points.Refresh();
    }
    return;
  }
  if (deps.points.ListFolder().empty() || image.empty()) {
    task.SetResult(kTextNoStoreFolder);
    return;
  }
  ToolRun run(task, deps, kTaskSystemBackup);
  const int before = WimImageCount(image);
  task.results = {std::to_string(before)};
  const std::string folder = path::ExtractFileDir(image);
  if (!platform::Files().DirExists(folder) && ForceDirectories(folder) != 0) {
    task.SetResult(kTextNoStoreFolder);
    return;
  }
  const std::string root = deps.windowsRoot ? deps.windowsRoot() : std::string();
  const std::string description = task.params.textA;
  const bool created = !platform::Files().FileExists(image);
  task.answer = deps.wimlib.CaptureImage(root, image, true, false, task.params.number, description, description);
  // The tool's run can end without a new image in the file (it failed
  // writing): that is a failed backup too.
  const bool gained = task.answer && WimImageCount(image) > before;
  if (!gained) DropUnfinishedImage(image, created);
  // A failure the user did not ask for is told; a stop is not a failure.
  if (!gained && !task.cancel->load() && !task.Terminated())
    task.SetResult(ToolError(deps.wimlib, kTextBackupFailed));
}

void RestorePointDeleteProcedure(TTaskThread& task, RestorePointDeps& deps) {
  auto record = std::static_pointer_cast<TLocalOSItem>(task.params.record);
  if (!record) return;
  auto& fs = platform::Files();
  const std::string file = record->FileName;
  if (record->ImageType == kPointWim) {
    // An image file that is already gone leaves only the list entry to remove.
    if (fs.FileExists(file)) {
      ToolRun run(task, deps, kTaskRestorePointDelete);
      if (!deps.wimlib.DeleteImage(file, record->Index)) {
        if (!task.cancel->load()) task.SetResult(ToolError(deps.wimlib, kTextDeleteFailed));
        return;
      }
      // The file goes only when no image is left in it (or it is no image file any more).
      TWinImagingClass reader;
      if (fs.FileExists(file) && (!reader.ReadImageList(file) || reader.ImageCount() == 0)) {
        fs.SetAttributes(file, platform::kAttrNormal);
        fs.RemoveFile(file);
      }
    }
  } else if (fs.FileExists(file)) {
    if (!fs.SetAttributes(file, platform::kAttrNormal) || !fs.RemoveFile(file)) {
      task.SetResult(kTextCannotDeleteFile + file);
      return;
    }
  }
  if (!deps.points.DeleteRestorePoint(*record)) task.SetResult(deps.points.LastError);
}

void RestorePointChangeProcedure(TTaskThread& task, RestorePointDeps& deps) {
  auto record = std::static_pointer_cast<TLocalOSItem>(task.params.record);
  if (!record) return;
  const std::string text = task.params.textA;
  if (record->ImageType == kPointWim) {
    ToolRun run(task, deps, kTaskRestorePointChange);
    if (!deps.wimlib.SetImageInfo(record->FileName, record->Index, text, text)) {
      if (!task.cancel->load()) task.SetResult(ToolError(deps.wimlib, kTextChangeFailed));
      return;
    }
  }
  if (!deps.points.RenameRestorePoint(*record, text)) task.SetResult(deps.points.LastError);
}

}  // namespace vbx
