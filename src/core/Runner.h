// The external-process runner: every tool driver starts its tool through one
// of these six operations. The command line is passed as it stands.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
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

// How a streamed run ended.
enum class StreamEnd { Finished, Cancelled, Failed };

// The most a streamed run hands on at once: the end of what the child wrote
// since the last look.
inline constexpr size_t kStreamPiece = 8192;

// Runs hidden and normal priority, standard output and error on one pipe,
// and hands what the child writes to onPiece as it arrives (decoded from the
// OEM code page; at most kStreamPiece bytes a time). A set cancel flag ends
// the child with exit code 0 and the run (Cancelled). Finished once the child
// ended, everything it wrote was handed on and its exit code could be read
// (given in exitCode); Failed when it could not be started or waited for.
StreamEnd RunStreamed(const std::string& commandLine, const std::string& workDir,
                      const std::atomic<bool>* cancel,
                      const std::function<void(const std::string& piece)>& onPiece,
                      uint32_t* exitCode = nullptr);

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
