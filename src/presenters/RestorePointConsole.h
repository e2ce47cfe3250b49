// The console commands of the system backup page: list, make, restore,
// delete and rename restore points through the page's own logic, with its
// questions answered on the console.
#pragma once

#include "platform/UiInvoker.h"
#include "tasks/ConsoleFront.h"

namespace vbx {

class TEngine;

// Runs "points", "backup" or "restore-point"; the exit code.
int RunRestorePointConsole(const ConsoleOptions& options, TEngine& engine, platform::IUiInvoker& ui,
                           IConsoleIo& io);

}  // namespace vbx
