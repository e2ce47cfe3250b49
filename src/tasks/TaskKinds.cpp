/*
 * Answers yes-or-no questions about task kinds from fixed lists, and turns progress records and
 * network states into display text. The functions share no state and do not call each other, so a
 * new kind has to be entered in each list it belongs to; left out, it gets false.
 */
#include "tasks/TaskKinds.h"

#include <cmath>
#include <cstdio>

namespace vbx {

bool IsBackgroundKind(int kind) {
  // The DISM probe is sent by the pages on their own, not by the user: it
  // must not keep a backup the user asks for meanwhile out.
  return kind == kTaskDiskRefresh || kind == kTaskStartupInfo || kind == kTaskUpdateCheck ||
         kind == kTaskReinstallPrep || kind == kTaskAllComponents || kind == kTaskImagingToolPrep;
}

bool HasProgressSlot(int kind) {
  switch (kind) {
    case 2: case 3: case 4: case 5: case 6: case 11: case 13: case 14: case 18: case 22: case 26:
    case 27:
      return true;
  }
  return false;
}

bool IsInterpolatedKind(int kind) { return (kind >= 2 && kind <= 6) || kind == kTaskIsoMake; }

bool NeedsComponentCheck(int kind) {
  switch (kind) {
    case 2: case 3: case 4: case 5: case 7: case 9: case 10: case 11: case 18: case 20: case 21:
    case 23: case 24: case 25: case 26:
      return true;
  }
  return false;
}

bool IsTaskKind(int kind) { return kind >= 0 && kind < kTaskKindCount && kind != 12; }

std::string ProgressText(const TTaskProgress& p) {
  // Testing the maximum first also keeps a zero out of the division below.
  if (p.maximum > 0 && p.position < p.maximum) {
    // Rounds to the nearest whole number: 1 of 3 gives 33, and 995 of 1000 already gives 100
    // though the maximum is not reached.
    long long percent = std::llround(static_cast<double>(p.position) * 100.0 /
                                     static_cast<double>(p.maximum));
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%lld%% ", percent);
    return buffer + p.stage;
  }
  return p.stage;
}

const char* NetworkStatusText(int status) {
  switch (status) {
    case kNetChecking: return "正在检测网络状态，请稍等";
    case kNetOnlineFetching: return "网络畅通，正在获取更新信息";
    case kNetOnlineComplete: return "网络畅通，可以使用全部功能";
    case kNetOffline: return "离线状态，仅文件备份还原可用";
    case kNetOfflineLocal: return "离线状态，可以使用本地功能";
    case kNetComponentsComplete: return "全部组件完整";
    case kNetServerMaintenance: return "服务器正在维护，请稍后重试";
  }
  // An unlisted status gives an empty text, not a null pointer.
  return "";
}

}  // namespace vbx
