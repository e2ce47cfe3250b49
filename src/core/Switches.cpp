#include "core/Switches.h"

#include "core/Path.h"

namespace vbx {

std::optional<std::string> FindSwitchValue(const std::vector<std::string>& args,
                                           std::string_view name) {
  for (const std::string& arg : args) {
    if (arg.empty() || (arg[0] != '-' && arg[0] != '/')) continue;
    std::string_view rest = std::string_view(arg).substr(1);
    if (rest.size() < name.size() || !path::SameText(rest.substr(0, name.size()), name)) continue;
    // Whatever follows the name is the value, with one ":" behind the name
    // skipped: "/inst:D,E" and "-instD,E" both give "D,E". Because a value may
    // be appended directly, a longer switch that begins with the name
    // ("/installer" for "inst") is read as this switch with the value
    // "aller"; the program's own switch names are chosen so that none begins
    // with another, which keeps that harmless.
    std::string_view value = rest.substr(name.size());
    if (!value.empty() && value.front() == ':') value.remove_prefix(1);
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace vbx
