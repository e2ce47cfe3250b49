// Shell helpers of the toolbox.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace vbx {

bool ShellOpen(const std::string& target);
bool OpenFolder(const std::string& folder);
bool SelectInExplorer(const std::string& file);
bool CreateShortcut(const std::string& target, const std::string& linkPath,
                    const std::string& description, const std::string& workDir,
                    const std::string& arguments, const std::string& iconFile, int iconIndex);
std::string ResolveShortcut(const std::string& linkPath);

// Raised by SetPrivilege with the system's message text.
class PrivilegeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
void SetPrivilege(const std::string& name, bool enable);

void ForceForeground(uintptr_t window);
uintptr_t FindProcessWindow(uint32_t processId);
// What must be put back even when the process ends at once (a system
// setting changed for the run): each hook runs once, before the process ends
// through LaunchAndExit or ExitProcessNow; the owner removes its hook when it
// puts the setting back itself. Hooks run in the reverse order of adding.
int AddExitHook(std::function<void()> hook);
void RemoveExitHook(int id);
void RunExitHooks();
// Runs the exit hooks and ends this process at once with the code.
[[noreturn]] void ExitProcessNow(uint32_t code);

// Runs the exit hooks (so that the program started finds the system as it
// was before this run), starts the program through the shell and, when it
// started, ends this process.
bool LaunchAndExit(const std::string& program, const std::string& params);

}  // namespace vbx
