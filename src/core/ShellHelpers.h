// Shell helpers of the toolbox.
#pragma once

#include <cstdint>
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
// Starts the program through the shell; when it started, ends this process.
bool LaunchAndExit(const std::string& program, const std::string& params);

}  // namespace vbx
