// The console command "soft": the software page's own logic run from the
// command line — the catalogue listed, or one entry downloaded, verified and
// copied to the boot drives, with its progress and outcome.
#pragma once

#include "platform/UiInvoker.h"
#include "tasks/ConsoleFront.h"

namespace vbx {

class TEngine;

// Runs "soft" or "soft get <entry>"; the exit code.
int RunSoftwareConsole(const ConsoleOptions& options, TEngine& engine, platform::IUiInvoker& ui, IConsoleIo& io);

}  // namespace vbx
