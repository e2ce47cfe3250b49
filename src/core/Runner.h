// The external-process runner: every tool driver starts its tool through one
// of these six operations. The command line is passed as it stands.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/Platform.h"

namespace vbx {

using platform::kInfinite;

// True when the process started and either ended within the limit or the
// limit was 0 (no wait, exit code 0). On time-out the child is terminated and
// the exit code and the thread's last error become 258.
bool RunAndWait(const std::string& commandLine, uint32_t& exitCode, int showState,
                uint32_t timeLimitMs, const std::string& workDir);

// True only when RunAndWait succeeded and the exit code is 0.
bool RunAndCheck(const std::string& commandLine, int showState, const std::string& workDir,
                 uint32_t timeLimitMs);

// Hidden, waits for the end; output holds the first 65,535 bytes of standard
// output and standard error, decoded from the ANSI code page.
bool RunCaptured(const std::string& commandLine, std::string& output, const std::string& workDir);

// What RunCapturedWhole saw of a child.
struct CapturedRun {
  std::string output;          // the first 65,535 bytes, decoded
  std::string tail;            // the last 4,096 bytes, decoded; the whole text when shorter
  bool truncated = false;      // the child wrote more than `output` holds
  std::optional<uint32_t> exitCode;
};
// As RunCaptured, with the end of a long output and the exit code kept too.
bool RunCapturedWhole(const std::string& commandLine, CapturedRun& run, const std::string& workDir);

// Through the command interpreter: COMSPEC + " /C " + the command text.
bool ShellRun(const std::string& commandText, int showState, const std::string& workDir);
bool ShellRunCaptured(const std::string& commandText, std::string& output,
                      const std::string& workDir);
bool ShellRunAndWait(const std::string& commandText, uint32_t& exitCode, int showState,
                     uint32_t timeLimitMs, const std::string& workDir);

// The working folder a runner gives the child: the given folder when it exists,
// else the folder of the file the whole command line names, else empty (inherit).
std::string ChooseWorkDir(const std::string& commandLine, const std::string& workDir);

inline constexpr size_t kCaptureLimit = 65535;
inline constexpr size_t kCaptureTail = 4096;

// The last error of a runner whose child was ended because its work was stopped.
inline constexpr uint32_t kErrorCancelled = 1223;  // ERROR_CANCELLED

// Puts a stop flag in charge of the runners on this thread while the scope
// lives: a waiting runner whose flag is set ends its child's whole process
// tree, returns false and sets the last error to kErrorCancelled. The task
// threads hold one for their task's stop flag.
class RunnerStopScope {
 public:
  explicit RunnerStopScope(const std::atomic<bool>* flag);
  ~RunnerStopScope();
  RunnerStopScope(const RunnerStopScope&) = delete;
  RunnerStopScope& operator=(const RunnerStopScope&) = delete;

 private:
  const std::atomic<bool>* previous_;
};

}  // namespace vbx
