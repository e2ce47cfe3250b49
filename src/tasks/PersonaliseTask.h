// The personalisation task: runs the personalisation editor on a work thread.
#pragma once

#include <functional>

namespace vbx {

class TCustomDiyClass;
class TTaskThread;

// The procedure of the personalisation task: hides the main window (through
// hideMainWindow, which runs the call on the user-interface thread), prepares
// the copies, runs the editor, and completes the task.
void PersonaliseProcedure(TTaskThread& task, TCustomDiyClass& diy,
                          const std::function<void()>& hideMainWindow);

}  // namespace vbx
