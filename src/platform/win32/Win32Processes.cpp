// Child processes: creation with the show state, waiting, termination and the
// captured output pipe, drained while the child runs so that it never stalls.
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <vector>

#include "platform/win32/Win32Parts.h"
#include "platform/win32/Win32Text.h"

namespace vbx::win32 {
namespace {

using platform::WaitResult;

uint64_t CreationTime(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

// Ends every process descended from `root` that started after it (a process
// id may be reused by an unrelated process once its owner ended), deepest
// first, from a snapshot of the process list. Used where the tree is not
// held by a job object.
void TerminateDescendants(DWORD root, uint64_t rootCreated, UINT exitCode) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  std::vector<std::pair<DWORD, DWORD>> all;  // (id, parent id)
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    all.emplace_back(entry.th32ProcessID, entry.th32ParentProcessID);
  CloseHandle(snapshot);

  std::vector<DWORD> tree{root};
  for (size_t i = 0; i < tree.size(); ++i)
    for (const auto& [id, parent] : all)
      if (parent == tree[i] && id != root && std::find(tree.begin(), tree.end(), id) == tree.end())
        tree.push_back(id);
  for (size_t i = tree.size(); i-- > 1;) {
    HANDLE h = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_INFORMATION, FALSE, tree[i]);
    if (!h) continue;
    const uint64_t created = CreationTime(h);
    if (rootCreated == 0 || created >= rootCreated) TerminateProcess(h, exitCode);
    CloseHandle(h);
  }
}

class Win32Process : public platform::IProcess {
 public:
  Win32Process(HANDLE process, DWORD id, HANDLE pipeRead, size_t limit, size_t tailLimit, HANDLE job,
               bool ownTree)
      : process_(process),
        id_(id),
        pipeRead_(pipeRead),
        limit_(limit),
        tailLimit_(tailLimit),
        job_(job),
        ownTree_(ownTree),
        created_(CreationTime(process)) {}
  ~Win32Process() override {
    if (pipeRead_) CloseHandle(pipeRead_);
    if (job_) CloseHandle(job_);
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

  bool Terminate(uint32_t exitCode) override {
    if (!ownTree_) return TerminateProcess(process_, exitCode) != 0;
    // The whole tree: what the job holds, and what left it or was never in one.
    if (job_) TerminateJobObject(job_, exitCode);
    TerminateDescendants(id_, created_, exitCode);
    const bool ended = TerminateProcess(process_, exitCode) != 0;
    return ended || WaitForSingleObject(process_, 0) == WAIT_OBJECT_0;
  }

  std::optional<uint32_t> ExitCode() override {
    DWORD code = 0;
    if (!GetExitCodeProcess(process_, &code)) return std::nullopt;
    return code;
  }

  std::string CapturedOutput() override { return captured_; }
  std::string CapturedTail() override {
    if (tail_.size() <= tailLimit_) return tail_;
    return tail_.substr(tail_.size() - tailLimit_);
  }
  uint64_t CapturedTotal() override { return total_; }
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
      total_ += got;
      if (captured_.size() < limit_)
        captured_.append(buffer, std::min<size_t>(got, limit_ - captured_.size()));
      if (tailLimit_ > 0) {
        // Keeps at most twice the tail, trimmed to the tail when it grows past that.
        tail_.append(buffer, got);
        if (tail_.size() > 2 * tailLimit_) tail_.erase(0, tail_.size() - tailLimit_);
      }
    }
    return any;
  }

  HANDLE process_;
  DWORD id_;
  HANDLE pipeRead_;
  size_t limit_;
  size_t tailLimit_;
  HANDLE job_;
  bool ownTree_;
  uint64_t created_;
  uint64_t total_ = 0;
  std::string captured_;
  std::string tail_;
};

// A job that holds the child and what it starts; children may still leave it
// when they ask to. Null when jobs are not available (the process is then
// held by its process-list descendants only).
HANDLE TreeJob() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (!job) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
  ZeroMemory(&limits, sizeof limits);
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  return job;
}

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
    // A child whose tree is kept starts suspended, so that it is in the job
    // before it can start anything.
    const DWORD flags = NORMAL_PRIORITY_CLASS | (start.ownTree ? CREATE_SUSPENDED : 0);
    BOOL ok = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr,
                             start.inheritHandles || start.captureOutput, flags,
                             nullptr, workDir.empty() ? nullptr : workDir.c_str(), &si, &pi);
    const DWORD error = GetLastError();
    if (pipeWrite) CloseHandle(pipeWrite);
    if (!ok) {
      if (pipeRead) CloseHandle(pipeRead);
      ::SetLastError(error);
      return nullptr;
    }
    HANDLE job = nullptr;
    if (start.ownTree) {
      job = TreeJob();
      // Fails where this process is itself in a job that nests none (before
      // Windows 8); the process-list walk then finds the tree.
      if (job && !AssignProcessToJobObject(job, pi.hProcess)) {
        CloseHandle(job);
        job = nullptr;
      }
      ResumeThread(pi.hThread);
    }
    CloseHandle(pi.hThread);
    return std::make_unique<Win32Process>(pi.hProcess, pi.dwProcessId, pipeRead, start.captureLimit,
                                          start.tailLimit, job, start.ownTree);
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
  std::string ErrorText(uint32_t code) override { return SystemMessage(code); }
};

}  // namespace

platform::IProcesses& ProcessesPart() {
  static Win32Processes instance;
  return instance;
}

}  // namespace vbx::win32
