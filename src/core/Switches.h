// Command-line switches: "-name" or "/name", case-insensitive, with a value
// appended after the name and an optional ":" ("/inst:D,E", "-instD").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vbx {

// The value of the first parameter that is the switch; nullopt when absent.
std::optional<std::string> FindSwitchValue(const std::vector<std::string>& args,
                                           std::string_view name);

}  // namespace vbx
