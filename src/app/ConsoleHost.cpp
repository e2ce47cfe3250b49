#include "app/ConsoleHost.h"

#include <windows.h>

#include <atomic>

#include "payload/PayloadMembers.h"
#include "core/AppConfig.h"
#include "app/EngineHost.h"
#include "platform/win32/Win32Text.h"
#include "online/StatusCountNewClass.h"
#include "presenters/ReinstallConsole.h"
#include "presenters/RestorePointConsole.h"
#include "presenters/SoftwareConsole.h"
#include "tasks/ConsoleFront.h"

namespace vbx::win32 {

namespace {

// Ctrl+C, Ctrl+Break and closing the console ask the running task to stop;
// the console's own handling would end the program and leave its tools running.
std::atomic<bool> gInterrupted{false};
HANDLE gStopped = nullptr;  // set once the front end has stopped its work

BOOL WINAPI OnConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      gInterrupted = true;
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The process ends when this returns: give the task time to stop first.
      gInterrupted = true;
      if (gStopped) WaitForSingleObject(gStopped, 4500);
      return TRUE;
    default:
      return FALSE;
  }
}

// The standard streams: a console gets UTF-16 text, a pipe or file UTF-8.
class Win32ConsoleIo : public IConsoleIo {
 public:
  Win32ConsoleIo() {
    out_ = GetStdHandle(STD_OUTPUT_HANDLE);
    if (!out_ || out_ == INVALID_HANDLE_VALUE) {
      // A program of the window subsystem started from a console writes to it.
      if (AttachConsole(ATTACH_PARENT_PROCESS)) out_ = GetStdHandle(STD_OUTPUT_HANDLE);
    }
    in_ = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    outConsole_ = out_ && out_ != INVALID_HANDLE_VALUE && GetConsoleMode(out_, &mode);
    inConsole_ = in_ && in_ != INVALID_HANDLE_VALUE && GetConsoleMode(in_, &mode);
  }

  bool Interrupted() override { return gInterrupted.load(); }

  void Write(const std::string& text) override {
    if (!out_ || out_ == INVALID_HANDLE_VALUE || text.empty()) return;
    DWORD written = 0;
    if (outConsole_) {
      const std::wstring wide = Widen(text);
      WriteConsoleW(out_, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    } else {
      WriteFile(out_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }
  }

  std::optional<std::string> ReadLine() override {
    if (!in_ || in_ == INVALID_HANDLE_VALUE) return std::nullopt;
    if (inConsole_) {
      wchar_t buffer[512];
      DWORD got = 0;
      if (!ReadConsoleW(in_, buffer, 511, &got, nullptr) || got == 0) return std::nullopt;
      std::wstring line(buffer, got);
      while (!line.empty() && (line.back() == L'\n' || line.back() == L'\r')) line.pop_back();
      return Narrow(line);
    }
    std::string line;
    for (;;) {
      char c = 0;
      DWORD got = 0;
      if (!ReadFile(in_, &c, 1, &got, nullptr) || got == 0) {
        if (line.empty()) return std::nullopt;
        break;
      }
      if (c == '\n') break;
      if (c != '\r') line += c;
      if (line.size() > 4096) break;
    }
    return line;
  }

 private:
  HANDLE out_ = nullptr, in_ = nullptr;
  bool outConsole_ = false, inConsole_ = false;
};

}  // namespace

// How long an ending console run waits for its queued usage reports.
constexpr uint32_t kReportsAtExitMs = 10000;

int RunConsoleFront(const std::vector<std::string>& args) {
  Win32ConsoleIo io;
  const ConsoleOptions options = ParseConsoleArguments(args);
  if (!options.error.empty() || options.command == "help") {
    io.Write(options.error.empty() ? ConsoleHelp() : options.error + "\r\n\r\n" + ConsoleHelp());
    return options.error.empty() ? kExitOk : kExitUsage;
  }
  gStopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  TAppConfig config(std::make_unique<PayloadMembers>());
  // The restore points and the PE task file live in the store folder.
  config.ChooseStoreRoot();
  TEngineHost host(config);
  host.Engine().prompts = [&](const Prompt& prompt) { return AnswerOnConsole(prompt, options, io); };
  host.Start();
  const int code = IsRestorePointCommand(options.command) ? RunRestorePointConsole(options, host.Engine(), host.Ui(), io)
                   : IsReinstallCommand(options.command)  ? RunReinstallConsole(options, host.Engine(), host.Ui(), io)
                   : IsSoftwareCommand(options.command)   ? RunSoftwareConsole(options, host.Engine(), host.Ui(), io)
                                                          : RunConsole(options, host.Engine(), host.Ui(), io);
  // The reports of the command's tasks are still queued: they get a few
  // seconds to reach the statistics receiver before the program ends.
  if (auto* stats = host.Engine().Statistics()) stats->Flush(kReportsAtExitMs);
  host.Stop();
  SetEvent(gStopped);
  return code;
}

}  // namespace vbx::win32
