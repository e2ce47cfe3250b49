// The task procedures of the restore points: a WIM backup of the running
// Windows (or the set-up of a Ghost backup that the PE environment makes),
// the restore preparation, deleting and renaming a restore point.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "tasks/WorkThread.h"

namespace vbx {

class TAppConfig;
class TWimlibClass;
class TLocalPEManagerClass;
class TBackupRestoreOSClass;

inline constexpr const char* kTextPreparing = "正在准备...";
inline constexpr const char* kTextNoStoreFolder = "没有可用的备份目录，无法保存还原点。";
inline constexpr const char* kTextBackupFailed = "系统备份失败。";
inline constexpr const char* kTextCannotDeleteFile = "无法删除文件：";
inline constexpr const char* kTextDeleteFailed = "删除还原点失败。";
inline constexpr const char* kTextChangeFailed = "修改还原点备注失败。";

struct RestorePointDeps {
  TAppConfig& config;
  TWimlibClass& wimlib;
  TLocalPEManagerClass& localPE;
  TBackupRestoreOSClass& points;
  // Guards the imaging tool's cancel flag: the page may set it while a task
  // has it attached.
  std::mutex& toolLock;
  // The root of the Windows drive ("C:\") that a backup captures.
  std::function<std::string()> windowsRoot;
};

// Attaches the task's cancel flag to the imaging tool for a procedure's life
// and tells the page that shows it (the owner) that the tool's work starts.
class ToolRun {
 public:
  ToolRun(TTaskThread& task, RestorePointDeps& deps, uint8_t kind, uint8_t owner = kOwnerBackup);
  ~ToolRun();
  ToolRun(const ToolRun&) = delete;
  ToolRun& operator=(const ToolRun&) = delete;

 private:
  RestorePointDeps& deps_;
};

// Kind 18: params.path the image file, textA the description, number the
// compression level, flagA a Ghost backup. results[0]: the image count
// before the capture; answer: the capture succeeded.
void SystemBackupProcedure(TTaskThread& task, RestorePointDeps& deps);
// Kind 20: the record (TLocalOSItem) in params.record.
void RestorePointDeleteProcedure(TTaskThread& task, RestorePointDeps& deps);
// Kind 21: the record in params.record, the new description in textA.
void RestorePointChangeProcedure(TTaskThread& task, RestorePointDeps& deps);

// Number of images in a WIM file; 0 when it cannot be read.
int WimImageCount(const std::string& file);
// After a capture that did not add an image: a file the capture began (it
// did not exist before) is removed rather than left half-written, since the
// restore-point list would take what it holds for restore points; a file it
// appended to keeps the images it had.
void DropUnfinishedImage(const std::string& image, bool created);

}  // namespace vbx
