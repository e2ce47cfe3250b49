// Program entry: the Win32 platform, the configuration object, then the entry's
// modes; "/help" prints the console help.
#include <windows.h>

#include <cstdlib>
#include <exception>
#include <string>

#include "core/Path.h"
#include "core/TextHelpers.h"
#include "payload/PayloadMembers.h"
#include "core/AppConfig.h"
#include "core/EnvProbes.h"
#include "core/ShellHelpers.h"
#include "core/Startup.h"
#include "app/ConsoleHost.h"
#include "app/EngineHost.h"
#include "disk/SimulationLayer.h"
#include "platform/win32/Win32Platform.h"
#include "platform/win32/Win32Text.h"
#include "ui/StartupUi.h"

namespace {

// The existing output handle is tried first, so output redirected to a file or pipe stays there.
// Only without one does the program attach to the console of the process that started it; when
// there is none, the result is false.
bool WriteConsoleText(const std::string& text) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (!out || out == INVALID_HANDLE_VALUE) {
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) return false;
    out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (!out || out == INVALID_HANDLE_VALUE) return false;
  }
  DWORD written = 0;
  return WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) != 0;
}

// Lines end in CR LF because WriteConsoleText passes the bytes to WriteFile unchanged.
std::string HelpText() {
  std::string text = "Veltrobox ";
  text += VBX_VERSION;
  text += "\r\nMakes bootable USB rescue and installation drives.\r\n\r\n";
  text += "  Veltrobox.exe            open the main window\r\n";
  text += "  Veltrobox.exe /help      show this text\r\n";
  text += "  Veltrobox.exe /console   the console front end (\"/console help\")\r\n\r\n";
  text += "System: ";
  text += vbx::GetOSName();
  text += vbx::IsRunningInPE() ? ", PE" : "";
  text += vbx::IsUEFIFirmware() ? ", UEFI firmware" : ", BIOS firmware";
  text += "\r\n";
  return text;
}

}  // namespace

// The platform is installed first, ahead of the first use of vbx::platform below. "/console"
// counts only as the first argument and is tested before the help switches, so "/console /help"
// goes to the console front end, while "x /HELP" prints the help.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  vbx::win32::InstallWin32Platform();
  vbx::disk::LaySimulatedDisks();
  // A run that breaks off still puts back what it changed in the system.
  std::set_terminate([] {
    // std::abort runs neither destructors nor atexit functions, so the hooks have to be called
    // before it.
    vbx::RunExitHooks();
    std::abort();
  });
  const auto args = vbx::platform::Env().Arguments();
  // "/console <command> …": the console front end, without any window.
  if (!args.empty() && vbx::path::LowerAscii(args[0]) == "/console")
    return vbx::win32::RunConsoleFront(std::vector<std::string>(args.begin() + 1, args.end()));
  for (const auto& arg : args) {
    std::string a = vbx::path::LowerAscii(arg);
    if (a == "/help" || a == "-help" || a == "/?" || a == "--help") {
      return WriteConsoleText(HelpText()) ? 0 : 1;
    }
  }
  // Declared before ui and report, which are built from it, so it is destroyed after both.
  vbx::TAppConfig config(std::make_unique<vbx::PayloadMembers>());
  vbx::ui::Win32StartupUi ui(config, [](vbx::TAppConfig& c) -> std::unique_ptr<vbx::IEngineHost> {
    return std::make_unique<vbx::win32::TEngineHost>(c);
  });
  vbx::ui::Win32InstallReport report(config);
  vbx::RunProgram(config, ui, report);
  return 0;
}
