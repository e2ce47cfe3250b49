// The engine as the program composes it (the entry's host, not a fixture):
// every hook and task procedure is installed, except the kinds whose parts
// are still to come. That list is pinned: wiring a kind shortens it here.
#include <cstdio>
#include <set>
#include <string>

#include "app/EngineHost.h"
#include "core/AppConfig.h"
#include "platform/win32/Win32TestSupport.h"
#include "tasks/TaskKinds.h"

namespace vbx::testing {
namespace {

class CompositionWin32 : public Win32Test {};

TEST_F(CompositionWin32, TheProgramsEngineHasEveryHookAndProcedure) {
  TAppConfig config;
  win32::TEngineHost host(config);
  TWorkThread& work = host.Engine().work;

  const WorkThreadHooks& h = work.hooks;
  const std::pair<const char*, bool> hooks[] = {
      {"componentCheck", bool(h.componentCheck)},
      {"makeRetry", bool(h.makeRetry)},
      {"reportOutcome", bool(h.reportOutcome)},
      {"updateDocumentHeld", bool(h.updateDocumentHeld)},
      {"updateComplete", bool(h.updateComplete)},
      {"startStatistics", bool(h.startStatistics)},
      {"startDriverService", bool(h.startDriverService)},
      {"pollDownloads", bool(h.pollDownloads)},
      {"stopDownloads", bool(h.stopDownloads)},
      {"checkDataFiles", bool(h.checkDataFiles)},
      {"refreshLocalState", bool(h.refreshLocalState)},
      {"threadStarted", bool(h.threadStarted)},
      {"threadEnding", bool(h.threadEnding)},
      {"refreshAndScan", bool(work.diskQueries.refreshAndScan)},
      {"listChanged", bool(work.diskQueries.listChanged)},
      {"inUse", bool(work.diskQueries.inUse)},
      {"answers", bool(work.diskQueries.answers)},
      {"gone", bool(work.diskQueries.gone)},
      {"hostUpdateService", host.Engine().Update() != nullptr && host.Engine().Downloads() != nullptr},
      {"hostDriverService", host.Engine().Drivers() != nullptr},
      {"hostStatistics", host.Engine().Statistics() != nullptr},
      {"usesBcdProbe", bool(host.Engine().bcd.UsesBcdProbe)},
      {"bootIniFiles", bool(host.Engine().bcd.BootIniFiles) && bool(host.Engine().bcd.BootIniDone)},
  };
  std::set<std::string> missingHooks;
  for (const auto& [name, set] : hooks)
    if (!set) missingHooks.insert(name);

  std::set<int> missingKinds;
  for (int kind = 0; kind < kTaskKindCount; ++kind) {
    if (kind == 12) continue;  // no task of this number
    if (!work.procedures[kind]) missingKinds.insert(kind);
  }
  std::string listed;
  for (int kind : missingKinds) listed += " " + std::to_string(kind);
  std::printf("kinds still without a procedure:%s\n", listed.empty() ? " none" : listed.c_str());
  for (const auto& name : missingHooks) std::printf("hook still unset: %s\n", name.c_str());

  // Every kind has its procedure and every hook is set.
  const std::set<int> stillToCome = {};
  const std::set<std::string> hooksToCome = {};
  EXPECT_EQ(missingKinds, stillToCome);
  EXPECT_EQ(missingHooks, hooksToCome);
}

}  // namespace
}  // namespace vbx::testing
