// The console command "reinstall": the wizard's own logic run from the
// command line — the environment check, the online entry downloaded and
// verified (or the user's image file inspected), an optional system backup,
// and the one-shot PE start with the install task; the restart only with
// /restart.
#pragma once

#include "platform/UiInvoker.h"
#include "tasks/ConsoleFront.h"

namespace vbx {

class TEngine;

// Runs "reinstall"; the exit code.
int RunReinstallConsole(const ConsoleOptions& options, TEngine& engine, platform::IUiInvoker& ui, IConsoleIo& io);

}  // namespace vbx
