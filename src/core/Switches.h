// Command-line switches, shared by every switch of the program: a parameter is
// a switch when it starts with "-" or "/"; names compare case-insensitively.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vbx {

// Plain switch: some parameter is exactly "-name" or "/name".
bool FindCmdLineSwitch(const std::vector<std::string>& args, std::string_view name);

// Switch with value: the first parameter that begins with "-name" or "/name".
// What follows the name is the value, one ":" behind the name skipped
// ("/dir:D:\Tools" and "/dirD:\Tools" give "D:\Tools"); when nothing follows,
// the value is the next parameter unless that one is itself a switch (then
// empty). nullopt when the switch is absent. With nextParameter off only an
// appended value counts.
std::optional<std::string> FindSwitchValue(const std::vector<std::string>& args,
                                           std::string_view name, bool nextParameter = true);

}  // namespace vbx
