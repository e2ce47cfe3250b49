#include "tasks/SimBootTask.h"

#include "images/QemuClass.h"
#include "tasks/WorkThread.h"

namespace vbx {

void SimBootProcedure(TTaskThread& task, TQemuClass& qemu) {
  const int mode = task.params.number;
  // The task's stop flag ends the emulator when the task is cancelled.
  if (task.params.disk >= 0)
    qemu.BootDisk(task.params.disk, mode, task.cancel.get());
  else
    qemu.BootIso(task.params.path, mode, task.cancel.get());
  task.SetResult(qemu.LastError);
  task.Complete();
}

}  // namespace vbx
