#include "tasks/ReinstallPrepTask.h"

#include "core/EnvProbes.h"
#include "online/ComputerInfo.h"
#include "online/HotkeyClass.h"
#include "platform/Clock.h"
#include "tasks/WorkThread.h"

namespace vbx {

namespace {

void Announce(TTaskThread& task, int stage) {
  const int next = stage < kPrepDone ? stage + 1 : kPrepDone;
  task.ReportProgress(kPrepStageTexts[stage], stage, kPrepPacingMs, next);
}

// One second between stages; false when the task was told to stop. Skipped
// when the tick counter is about to wrap (a wait across the wrap could last
// for weeks on systems that measure it by the counter).
bool Pace(TTaskThread& task) {
  if (task.Terminated()) return false;
  if (platform::Clock().Ticks() > 0xFFFFFFFFu - kPrepPacingMs) return true;
  if (task.WakeEvent().Wait(kPrepPacingMs)) return false;
  return !task.Terminated();
}

}  // namespace

void ReinstallPrepProcedure(TTaskThread& task, ReinstallPrepDeps& deps) {
  std::lock_guard<std::mutex> guard(deps.lock);
  online::TComputerInfo& computer = deps.computer;
  computer.hooks.stopRequested = [&task] { return task.Terminated(); };
  struct Unhook {
    online::TComputerInfo& c;
    ~Unhook() { c.hooks.stopRequested = nullptr; }
  } unhook{computer};

  std::string environmentError;
  deps.setEnvironmentError(environmentError);

  Announce(task, kPrepHardware);
  deps.hotkeys.Load();
  computer.SetMemory(deps.hotkeys.MemoryMB(), TotalPhysicalMemory());
  if (!computer.GatherOsInfo()) {
    environmentError = computer.ErrorText;
    deps.setEnvironmentError(environmentError);
  }
  if (!Pace(task)) return;

  Announce(task, kPrepSystem);
  if (!computer.CheckBoot() && !computer.ErrorText.empty()) {
    environmentError += (environmentError.empty() ? "" : "\r\n") + computer.ErrorText;
    deps.setEnvironmentError(environmentError);
  }
  if (!Pace(task)) return;

  Announce(task, kPrepNetwork);
  if (task.owner.IsOnline()) computer.FetchCatalogue();
  if (!Pace(task)) return;

  Announce(task, kPrepDone);
}

}  // namespace vbx
