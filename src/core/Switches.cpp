#include "core/Switches.h"

#include "core/Path.h"

namespace vbx {
namespace {

bool IsSwitch(const std::string& arg) { return !arg.empty() && (arg[0] == '-' || arg[0] == '/'); }

}  // namespace

bool FindCmdLineSwitch(const std::vector<std::string>& args, std::string_view name) {
  for (const std::string& arg : args)
    if (IsSwitch(arg) && path::SameText(std::string_view(arg).substr(1), name)) return true;
  return false;
}

std::optional<std::string> FindSwitchValue(const std::vector<std::string>& args,
                                           std::string_view name, bool nextParameter) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!IsSwitch(arg)) continue;
    std::string_view rest = std::string_view(arg).substr(1);
    if (rest.size() < name.size() || !path::SameText(rest.substr(0, name.size()), name)) continue;
    // Because a value may be appended directly, a longer switch that begins
    // with the name ("/installer" for "inst") reads as this switch with the
    // value "aller"; the program's switch names are chosen so that none begins
    // with another.
    std::string_view value = rest.substr(name.size());
    if (!value.empty()) {
      if (value.front() == ':') value.remove_prefix(1);
      return std::string(value);
    }
    if (nextParameter && i + 1 < args.size() && !IsSwitch(args[i + 1])) return args[i + 1];
    return std::string();
  }
  return std::nullopt;
}

}  // namespace vbx
