// The console front end's Win32 side: the console streams, the program's
// configuration and the engine with its Win32 surroundings.
#pragma once

#include <string>
#include <vector>

namespace vbx::win32 {

// Runs the console command given by the arguments after the console switch;
// the process exit code.
int RunConsoleFront(const std::vector<std::string>& args);

}  // namespace vbx::win32
