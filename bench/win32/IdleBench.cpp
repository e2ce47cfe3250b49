// What the idle work thread costs: the process's CPU time while the user
// interface sits in its message wait for a while, first without the work
// thread (the reference), then with it started, in the same run.
//   vbx_idle_bench.exe [seconds]
#include <windows.h>
#include <objbase.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/AppConfig.h"
#include "disk/DiskManager.h"
#include "disk/PartitionManager.h"
#include "platform/win32/Win32Network.h"
#include "platform/win32/Win32Platform.h"
#include "platform/win32/Win32UiInvoker.h"
#include "tasks/WorkThread.h"

namespace {

uint64_t CpuTicks() {
  FILETIME c, e, k, u;
  GetProcessTimes(GetCurrentProcess(), &c, &e, &k, &u);
  auto ticks = [](FILETIME f) { return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
  return ticks(k) + ticks(u);
}

// Sleeps in the message wait, as an idle window does; CPU milliseconds used.
double IdleFor(UINT ms) {
  const uint64_t before = CpuTicks();
  UINT_PTR timer = SetTimer(nullptr, 0, ms, nullptr);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.message == WM_TIMER && msg.wParam == timer) break;
    DispatchMessageW(&msg);
  }
  KillTimer(nullptr, timer);
  return (CpuTicks() - before) / 10000.0;
}

}  // namespace

int main(int argc, char** argv) {
  const UINT ms = static_cast<UINT>((argc > 1 ? std::atoi(argv[1]) : 20) * 1000);
  vbx::win32::InstallWin32Platform();
  CoInitialize(nullptr);
  vbx::TAppConfig config;
  vbx::disk::TPartitionManager partitions;
  vbx::disk::TDiskManager disks(partitions);
  vbx::win32::Win32UiInvoker invoker;
  vbx::win32::Win32Network network;
  auto work = std::make_unique<vbx::TWorkThread>(config, disks, invoker, network);
  // No disk scans: the loop's own waiting is measured, not the inventory.
  work->diskQueries.refreshAndScan = [] { return true; };
  work->diskQueries.listChanged = [] { return true; };

  const double reference = IdleFor(ms);
  work->Start();
  const double withWork = IdleFor(ms);
  work->Stop();
  std::printf("idle_seconds %.0f\n", ms / 1000.0);
  std::printf("reference_cpu_ms %.0f\n", reference);
  std::printf("work_thread_cpu_ms %.0f\n", withWork);
  std::printf("work_thread_extra_core_percent %.3f\n", 100.0 * (withWork - reference) / ms);
  // No goal is set for it: the share of one core that the idle work thread adds.
  std::printf("idle_extra_core_ratio %.4f (no goal set)\n", (withWork - reference) / ms);
  return 0;
}
