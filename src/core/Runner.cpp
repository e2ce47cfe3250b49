#include "core/Runner.h"

#include "core/Path.h"
#include "core/TextHelpers.h"

namespace vbx {
namespace {

using platform::Processes;
using platform::WaitResult;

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
  auto process = Processes().Start(start);
  if (!process) return false;

  if (timeLimitMs == 0) {
    exitCode = 0;
    return true;
  }
  if (process->Wait(timeLimitMs) != WaitResult::Signalled) {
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

bool RunCaptured(const std::string& commandLine, std::string& output, const std::string& workDir) {
  output.clear();
  platform::ProcessStart start;
  start.commandLine = commandLine;
  start.showState = platform::kSwHide;
  start.workDir = ChooseWorkDir(commandLine, workDir);
  start.inheritHandles = true;
  start.captureOutput = true;
  start.captureLimit = kCaptureLimit;
  auto process = Processes().Start(start);
  if (!process) return false;
  if (process->Wait(kInfinite) != WaitResult::Signalled) return false;

  std::string bytes = process->CapturedOutput();
  if (bytes.size() > kCaptureLimit) bytes.resize(kCaptureLimit);
  // Text ends at the first zero byte, as a C string would.
  if (auto zero = bytes.find('\0'); zero != std::string::npos) bytes.resize(zero);
  if (!bytes.empty()) output = platform::Env().AnsiToUtf8(bytes);
  return true;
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
