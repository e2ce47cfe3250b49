// Child processes: creation with the show state, waiting, termination and the
// captured output pipe, drained while the child runs so that it never stalls.
#include <windows.h>

#include <algorithm>
#include <vector>

#include "platform/win32/Win32Parts.h"
#include "platform/win32/Win32Text.h"

namespace vbx::win32 {
namespace {

using platform::WaitResult;

class Win32Process : public platform::IProcess {
 public:
  Win32Process(HANDLE process, DWORD id, HANDLE pipeRead, size_t limit)
      : process_(process), id_(id), pipeRead_(pipeRead), limit_(limit) {}
  ~Win32Process() override {
    if (pipeRead_) CloseHandle(pipeRead_);
    CloseHandle(process_);
  }

  WaitResult Wait(uint32_t milliseconds) override {
    if (!pipeRead_) return ToResult(WaitForSingleObject(process_, milliseconds));
    // With a pipe: keep it drained while waiting; sleep briefly only when it is empty.
    const DWORD start = GetTickCount();
    for (;;) {
      const bool gotData = Drain();
      DWORD slice = gotData ? 0 : 10;
      if (milliseconds != INFINITE) {
        const DWORD elapsed = GetTickCount() - start;
        if (elapsed >= milliseconds) slice = 0;
        else if (slice > milliseconds - elapsed) slice = milliseconds - elapsed;
      }
      const DWORD r = WaitForSingleObject(process_, slice);
      if (r == WAIT_OBJECT_0) {
        // What the child wrote before it ended is still in the pipe.
        while (Drain()) {
        }
        return WaitResult::Signalled;
      }
      if (r != WAIT_TIMEOUT) return WaitResult::Failed;
      if (milliseconds != INFINITE && GetTickCount() - start >= milliseconds)
        return WaitResult::TimedOut;
    }
  }

  bool Terminate(uint32_t exitCode) override { return TerminateProcess(process_, exitCode) != 0; }

  std::optional<uint32_t> ExitCode() override {
    DWORD code = 0;
    if (!GetExitCodeProcess(process_, &code)) return std::nullopt;
    return code;
  }

  std::string CapturedOutput() override { return captured_; }
  uint32_t Id() const override { return id_; }

 private:
  static WaitResult ToResult(DWORD r) {
    if (r == WAIT_OBJECT_0) return WaitResult::Signalled;
    if (r == WAIT_TIMEOUT) return WaitResult::TimedOut;
    return WaitResult::Failed;
  }

  // Reads what the pipe holds without blocking; true when anything was read.
  // Bytes beyond the limit are read and dropped so the child can go on writing.
  bool Drain() {
    DWORD available = 0;
    if (!PeekNamedPipe(pipeRead_, nullptr, 0, nullptr, &available, nullptr) || available == 0)
      return false;
    char buffer[16384];
    bool any = false;
    while (available > 0) {
      DWORD want = available < sizeof buffer ? available : static_cast<DWORD>(sizeof buffer);
      DWORD got = 0;
      if (!ReadFile(pipeRead_, buffer, want, &got, nullptr) || got == 0) break;
      any = true;
      available -= got;
      if (captured_.size() < limit_)
        captured_.append(buffer, std::min<size_t>(got, limit_ - captured_.size()));
    }
    return any;
  }

  HANDLE process_;
  DWORD id_;
  HANDLE pipeRead_;
  size_t limit_;
  std::string captured_;
};

class Win32Processes : public platform::IProcesses {
 public:
  std::unique_ptr<platform::IProcess> Start(const platform::ProcessStart& start) override {
    STARTUPINFOW si;
    ZeroMemory(&si, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = static_cast<WORD>(start.showState);

    HANDLE pipeRead = nullptr, pipeWrite = nullptr;
    if (start.captureOutput) {
      SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
      if (!CreatePipe(&pipeRead, &pipeWrite, &sa, 65535)) return nullptr;
      // Only the write end goes to the child.
      SetHandleInformation(pipeRead, HANDLE_FLAG_INHERIT, 0);
      si.dwFlags |= STARTF_USESTDHANDLES;
      si.hStdOutput = pipeWrite;
      si.hStdError = pipeWrite;
      si.hStdInput = nullptr;
    }

    std::wstring commandLine = Widen(start.commandLine);
    std::wstring workDir = Widen(start.workDir);
    PROCESS_INFORMATION pi{};
    BOOL ok = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr,
                             start.inheritHandles || start.captureOutput, NORMAL_PRIORITY_CLASS,
                             nullptr, workDir.empty() ? nullptr : workDir.c_str(), &si, &pi);
    const DWORD error = GetLastError();
    if (pipeWrite) CloseHandle(pipeWrite);
    if (!ok) {
      if (pipeRead) CloseHandle(pipeRead);
      ::SetLastError(error);
      return nullptr;
    }
    CloseHandle(pi.hThread);
    return std::make_unique<Win32Process>(pi.hProcess, pi.dwProcessId, pipeRead,
                                          start.captureLimit);
  }

  uint32_t LastError() override { return GetLastError(); }
  void SetLastError(uint32_t code) override { ::SetLastError(code); }
  uint32_t CurrentProcessId() override { return GetCurrentProcessId(); }
  [[noreturn]] void ExitNow(uint32_t code) override {
    TerminateProcess(GetCurrentProcess(), code);
    ExitProcess(code);
  }

  uintptr_t CreateNamedMutex(const std::string& name, bool& alreadyExisted) override {
    HANDLE h = CreateMutexW(nullptr, FALSE, Widen(name).c_str());
    alreadyExisted = GetLastError() == ERROR_ALREADY_EXISTS;
    return reinterpret_cast<uintptr_t>(h);
  }

  void ReleaseNamedMutex(uintptr_t handle) override {
    if (handle) CloseHandle(reinterpret_cast<HANDLE>(handle));
  }
};

}  // namespace

platform::IProcesses& ProcessesPart() {
  static Win32Processes instance;
  return instance;
}

}  // namespace vbx::win32
