// The environment check of the reinstall pages (task kind 11): the hardware
// and the running system, its boot configuration and, when the program is
// online, the catalogue of downloadable images; four stages a second apart,
// each announced through the task's progress.
#pragma once

#include <functional>
#include <mutex>
#include <string>

namespace vbx {

class TTaskThread;
namespace disk {
class TDiskManager;
}
namespace online {
class TComputerInfo;
class THotkeyClass;
}  // namespace online

// The stages as the progress records carry them: position = the stage,
// target = the next one, expected duration = the pacing.
enum ReinstallPrepStage : int { kPrepHardware = 0, kPrepSystem = 1, kPrepNetwork = 2, kPrepDone = 3 };
inline constexpr uint32_t kPrepPacingMs = 1000;
inline constexpr const char* kPrepStageTexts[4] = {"正在获取硬件信息", "正在检测系统", "正在检测网络",
                                                    "检测完成"};

struct ReinstallPrepDeps {
  online::TComputerInfo& computer;
  online::THotkeyClass& hotkeys;
  // Held for the whole check: two checks never run at once.
  std::mutex& lock;
  // The environment error text: what went wrong with the system or its boot
  // configuration (lines separated by CR LF); empty when nothing did.
  std::function<void(const std::string&)> setEnvironmentError;
};

// The procedure of kind 11; a stopped task ends between stages without its
// completion call.
void ReinstallPrepProcedure(TTaskThread& task, ReinstallPrepDeps& deps);

}  // namespace vbx
