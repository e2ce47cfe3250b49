#include "tasks/PersonaliseTask.h"

#include "boot/CustomDiyClass.h"
#include "tasks/WorkThread.h"

namespace vbx {

void PersonaliseProcedure(TTaskThread& task, TCustomDiyClass& diy,
                          const std::function<void()>& hideMainWindow) {
  if (hideMainWindow) hideMainWindow();
  diy.TaskError.clear();
  if (!task.Terminated()) {
    const bool ran = diy.PrepareCopies() && diy.RunEditor();
    // A failure is never reported as success: the task's own text, else the driver's.
    if (!diy.TaskError.empty()) task.SetResult(diy.TaskError);
    else if (!ran) task.SetResult(diy.LastError.empty() ? "Editor start error" : diy.LastError);
  }
  if (!task.Terminated()) task.Complete();
}

}  // namespace vbx
