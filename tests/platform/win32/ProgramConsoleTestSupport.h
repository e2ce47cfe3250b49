// The installed program on the simulated machine, driven through its console
// front end: a copy of the program folder with the synthetic payload and the
// stand-in tools, its own application-data folder, and one run at a time
// (the program's single-instance rule holds across test processes).
#pragma once

#include <windows.h>

#include <string>

#include "core/FileHelpers.h"
#include "core/Path.h"
#include "platform/win32/SimulatedMachineTestSupport.h"
#include "platform/win32/Win32Text.h"

namespace vbx::testing {

struct ProgramOutcome {
  DWORD code = 0xFFFFFFFF;
  std::string output;
};

// A run of a program started without waiting for its end: its standard output
// and error go to a file (UTF-8), its input is closed.
class ProgramRun {
 public:
  ProgramRun() = default;
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;
  ~ProgramRun() { End(); }

  // Lets go of an earlier run (without ending it) and starts this one.
  bool Start(const std::string& commandLine, const std::string& outputFile) {
    if (process_) CloseHandle(process_);
    process_ = nullptr;
    output_ = outputFile;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE out = CreateFileW(win32::Widen(outputFile).c_str(), GENERIC_WRITE, kShare, &sa, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return false;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = si.hStdError = out;
    si.hStdInput = INVALID_HANDLE_VALUE;
    PROCESS_INFORMATION pi{};
    std::wstring cmd = win32::Widen(commandLine);
    const bool started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    CloseHandle(out);
    if (!started) return false;
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    return true;
  }

  bool Running() const { return process_ && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }
  // True once the program ended, waiting at most that long.
  bool Wait(DWORD limitMs) const { return process_ && WaitForSingleObject(process_, limitMs) == WAIT_OBJECT_0; }
  void Terminate(UINT code) const {
    if (process_) TerminateProcess(process_, code);
  }
  // The exit code as the system reports it now; 0xFFFFFFFF without a run.
  DWORD Code() const {
    DWORD code = 0xFFFFFFFF;
    if (process_) GetExitCodeProcess(process_, &code);
    return code;
  }
  // The exit code once the program ended (within ten minutes); 0xFFFFFFFF when it did not.
  DWORD ExitCode() const { return Wait(600000) ? Code() : 0xFFFFFFFF; }

  // What the program wrote so far.
  std::string Output() const {
    std::string text;
    HANDLE in = CreateFileW(win32::Widen(output_).c_str(), GENERIC_READ, kShare, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    if (in == INVALID_HANDLE_VALUE) return text;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(in, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
    CloseHandle(in);
    return text;
  }

  // Ends the program when it still runs and lets go of it.
  void End() {
    if (!process_) return;
    if (Running()) TerminateProcess(process_, 0xDEAD);
    CloseHandle(process_);
    process_ = nullptr;
  }

 private:
  // Shared for writing too: helper processes of the system may inherit the
  // handle and keep it open after the program ended.
  static constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE process_ = nullptr;
  std::string output_;
};

// Runs the command line with its standard output and error going to a file
// (UTF-8), for at most ten minutes; the input is closed.
inline ProgramOutcome RunProgram(const std::string& commandLine, const std::string& outputFile) {
  ProgramOutcome o;
  ProgramRun run;
  if (!run.Start(commandLine, outputFile)) return o;
  if (!run.Wait(600000)) run.Terminate(0xDEAD);
  o.code = run.Code();
  o.output = run.Output();
  return o;
}

class ProgramConsoleTest : public SimulatedMachineTest {
 protected:
  using SimulatedMachineTest::SimulatedMachineTest;

  void SetUp() override {
    // The program's turn first, then the machine's: the order every test that
    // runs the program keeps (the window tests do the same).
    turn_ = CreateMutexW(nullptr, FALSE, L"VbxTestProgramRuns");
    ASSERT_TRUE(turn_);
    WaitForSingleObject(turn_, INFINITE);
    SimulatedMachineTest::SetUp();
    const std::string source = path::Join(ExeDir(), "payload\\standin-program");
    ASSERT_NE(GetFileAttributesW(win32::Widen(source + "\\Data\\Hash").c_str()), INVALID_FILE_ATTRIBUTES)
        << "the payload generator has not run";
    program_ = In("program");
    ASSERT_TRUE(CopyTree(source, program_));
    ASSERT_TRUE(CopyFileW(win32::Widen(path::Join(ExeDir(), "Veltrobox.exe")).c_str(),
                          win32::Widen(program_ + "\\Veltrobox.exe").c_str(), FALSE));
    // FORMAT and CHKDSK are found on the path; the stand-ins come first.
    wchar_t pathValue[8192] = {};
    GetEnvironmentVariableW(L"PATH", pathValue, 8192);
    savedPath_ = pathValue;
    SetEnvironmentVariableW(L"PATH", (win32::Widen(path::Join(ExeDir(), "standins")) + L";" + savedPath_).c_str());
    MakeDir("appdata");
    wchar_t saved[1024] = {};
    const DWORD got = GetEnvironmentVariableW(L"APPDATA", saved, 1024);
    if (got > 0 && got < 1024) savedAppData_ = saved;
    SetEnvironmentVariableW(L"APPDATA", win32::Widen(In("appdata")).c_str());
  }

  void TearDown() override {
    run_.End();
    SetEnvironmentVariableW(L"PATH", savedPath_.c_str());
    SetEnvironmentVariableW(L"APPDATA", savedAppData_.empty() ? nullptr : savedAppData_.c_str());
    SimulatedMachineTest::TearDown();
    if (turn_) {
      ReleaseMutex(turn_);
      CloseHandle(turn_);
    }
  }

  // "Veltrobox.exe /console <arguments>" of the installed copy.
  ProgramOutcome Console(const std::string& arguments) {
    return RunProgram(ConsoleCommand(arguments), In("output" + std::to_string(++runs_) + ".txt"));
  }
  // The same started without waiting for its end: run_ follows it.
  bool StartConsole(const std::string& arguments) {
    return run_.Start(ConsoleCommand(arguments), In("output" + std::to_string(++runs_) + ".txt"));
  }
  std::string ConsoleCommand(const std::string& arguments) const {
    return "\"" + program_ + "\\Veltrobox.exe\" /console " + arguments;
  }

  ProgramRun run_;
  std::string program_;
  std::wstring savedPath_, savedAppData_;
  HANDLE turn_ = nullptr;
  int runs_ = 0;
};

}  // namespace vbx::testing
