#include "core/Runner.h"

#include "core/Path.h"
#include "core/TextHelpers.h"

#include <algorithm>

namespace vbx {
namespace {

using platform::Processes;
using platform::WaitResult;

thread_local const std::atomic<bool>* tStopFlag = nullptr;

constexpr uint32_t kStopPollMs = 100;

// Waits for the child as Wait does; with a stop flag on this thread the wait
// is cut into short slices and `stopped` tells that the flag ended it.
WaitResult WaitWatched(platform::IProcess& process, uint32_t limitMs, bool& stopped) {
  stopped = false;
  const std::atomic<bool>* flag = tStopFlag;
  if (!flag) return process.Wait(limitMs);
  uint64_t waited = 0;
  for (;;) {
    if (flag->load()) {
      stopped = true;
      return WaitResult::TimedOut;
    }
    uint32_t slice = kStopPollMs;
    if (limitMs != kInfinite) slice = static_cast<uint32_t>(std::min<uint64_t>(slice, limitMs - waited));
    const WaitResult r = process.Wait(slice);
    if (r != WaitResult::TimedOut) return r;
    if (limitMs != kInfinite) {
      waited += slice;
      if (waited >= limitMs) return WaitResult::TimedOut;
    }
  }
}

// Ends a child whose work was stopped, with everything it started.
void EndStopped(platform::IProcess& process) {
  process.Terminate(kErrorCancelled);
  process.Wait(5000);
  Processes().SetLastError(kErrorCancelled);
}

// Captured bytes as text: up to the first zero byte, as a C string would.
std::string CapturedText(std::string bytes) {
  if (auto zero = bytes.find('\0'); zero != std::string::npos) bytes.resize(zero);
  return bytes.empty() ? std::string() : platform::Env().AnsiToUtf8(bytes);
}

// Length of a UTF-8 text in UTF-16 code units, as the system counts characters.
size_t Utf16Units(const std::string& utf8) {
  size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) != 0x80) ++units;  // every character starts with a non-continuation byte
    if (c >= 0xF0) ++units;           // four-byte sequences need a surrogate pair
  }
  return units;
}

// COMSPEC is read into a 260-character buffer; a value that does not fit with
// its terminator is not read at all.
std::string ComSpec() {
  auto value = platform::Env().Variable("COMSPEC");
  if (!value || Utf16Units(*value) >= 260) return {};
  return *value;
}

std::string InterpreterLine(const std::string& interpreter, const std::string& commandText) {
  return interpreter + " /C " + commandText;
}

}  // namespace

RunnerStopScope::RunnerStopScope(const std::atomic<bool>* flag) : previous_(tStopFlag) { tStopFlag = flag; }
RunnerStopScope::~RunnerStopScope() { tStopFlag = previous_; }

std::string ChooseWorkDir(const std::string& commandLine, const std::string& workDir) {
  auto& fs = platform::Files();
  if (!workDir.empty() && fs.DirExists(workDir)) return workDir;
  if (fs.FileExists(commandLine)) {
    std::string dir = path::ExtractFileDir(commandLine);
    if (!dir.empty() && fs.DirExists(dir)) return dir;
  }
  return {};
}

bool RunAndWait(const std::string& commandLine, uint32_t& exitCode, int showState,
                uint32_t timeLimitMs, const std::string& workDir) {
  platform::ProcessStart start;
  start.commandLine = commandLine;
  start.showState = showState;
  start.workDir = ChooseWorkDir(commandLine, workDir);
  // A child left running (no wait) is not the runner's to end.
  start.ownTree = timeLimitMs != 0;
  auto process = Processes().Start(start);
  if (!process) return false;

  if (timeLimitMs == 0) {
    exitCode = 0;
    return true;
  }
  bool stopped = false;
  const WaitResult waited = WaitWatched(*process, timeLimitMs, stopped);
  if (stopped) {
    EndStopped(*process);
    return false;
  }
  if (waited != WaitResult::Signalled) {
    if (process->Terminate(0)) {
      // Give the child a moment to go so that its files are released.
      process->Wait(5000);
      exitCode = platform::kWaitTimeoutCode;
      Processes().SetLastError(platform::kWaitTimeoutCode);
    }
    return false;
  }
  auto code = process->ExitCode();
  if (!code) return false;
  exitCode = *code;
  return true;
}

bool RunAndCheck(const std::string& commandLine, int showState, const std::string& workDir,
                 uint32_t timeLimitMs) {
  uint32_t exitCode = 1;
  return RunAndWait(commandLine, exitCode, showState, timeLimitMs, workDir) && exitCode == 0;
}

bool RunCapturedWhole(const std::string& commandLine, CapturedRun& run, const std::string& workDir) {
  run = CapturedRun{};
  platform::ProcessStart start;
  start.commandLine = commandLine;
  start.showState = platform::kSwHide;
  start.workDir = ChooseWorkDir(commandLine, workDir);
  start.inheritHandles = true;
  start.captureOutput = true;
  start.captureLimit = kCaptureLimit;
  start.tailLimit = kCaptureTail;
  start.ownTree = true;
  auto process = Processes().Start(start);
  if (!process) return false;
  bool stopped = false;
  const WaitResult waited = WaitWatched(*process, kInfinite, stopped);
  if (stopped) {
    EndStopped(*process);
    return false;
  }
  if (waited != WaitResult::Signalled) return false;

  std::string head = process->CapturedOutput();
  const uint64_t total = std::max<uint64_t>(process->CapturedTotal(), head.size());
  run.truncated = total > kCaptureLimit;
  if (head.size() > kCaptureLimit) head.resize(kCaptureLimit);
  std::string tail = process->CapturedTail();
  if (tail.size() > kCaptureTail) tail.erase(0, tail.size() - kCaptureTail);
  run.output = CapturedText(head);
  run.tail = CapturedText(tail);
  run.exitCode = process->ExitCode();
  return true;
}

bool RunCaptured(const std::string& commandLine, std::string& output, const std::string& workDir) {
  CapturedRun run;
  const bool ran = RunCapturedWhole(commandLine, run, workDir);
  output = std::move(run.output);
  return ran;
}

StreamEnd RunStreamed(const std::string& commandLine, const std::string& workDir,
                      const std::atomic<bool>* cancel,
                      const std::function<void(const std::string& piece)>& onPiece,
                      uint32_t* exitCode) {
  platform::ProcessStart start;
  start.commandLine = commandLine;
  start.showState = platform::kSwHide;
  start.workDir = ChooseWorkDir(commandLine, workDir);
  start.inheritHandles = true;
  start.captureOutput = true;
  start.captureLimit = 0;  // only the end of the output is looked at
  start.tailLimit = kStreamPiece;
  start.ownTree = true;
  auto process = Processes().Start(start);
  if (!process) return StreamEnd::Failed;

  uint64_t seen = 0;
  // Hands on what arrived since the last look (its end when it was more than a piece).
  auto deliver = [&] {
    const uint64_t total = process->CapturedTotal();
    if (total <= seen) return;
    std::string tail = process->CapturedTail();
    const uint64_t fresh = total - seen;
    seen = total;
    if (fresh < tail.size()) tail.erase(0, tail.size() - static_cast<size_t>(fresh));
    if (auto zero = tail.find('\0'); zero != std::string::npos) tail.resize(zero);
    if (!tail.empty() && onPiece) onPiece(platform::Env().OemToUtf8(tail));
  };
  for (;;) {
    const WaitResult waited = process->Wait(1);
    deliver();
    if (cancel && cancel->load()) {
      process->Terminate(0);
      process->Wait(5000);
      return StreamEnd::Cancelled;
    }
    if (waited == WaitResult::Failed) return StreamEnd::Failed;
    if (waited == WaitResult::Signalled) {
      deliver();
      const auto code = process->ExitCode();
      if (!code) return StreamEnd::Failed;
      if (exitCode) *exitCode = *code;
      return StreamEnd::Finished;
    }
  }
}

bool ShellRun(const std::string& commandText, int showState, const std::string& workDir) {
  return RunAndCheck(InterpreterLine(ComSpec(), commandText), showState, workDir, kInfinite);
}

bool ShellRunCaptured(const std::string& commandText, std::string& output,
                      const std::string& workDir) {
  return RunCaptured(InterpreterLine(ComSpec(), commandText), output, workDir);
}

bool ShellRunAndWait(const std::string& commandText, uint32_t& exitCode, int showState,
                     uint32_t timeLimitMs, const std::string& workDir) {
  std::string interpreter = Trim(ComSpec());
  if (interpreter.empty())
    interpreter = path::IncludeTrailingDelimiter(platform::Env().SystemDir()) + "cmd.exe";
  return RunAndWait(InterpreterLine(interpreter, commandText), exitCode, showState, timeLimitMs,
                    workDir);
}

}  // namespace vbx
