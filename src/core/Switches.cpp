#include "core/Switches.h"

#include "core/Path.h"

namespace vbx {
namespace {

bool IsSwitch(const std::string& arg) { return !arg.empty() && (arg[0] == '-' || arg[0] == '/'); }

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A device name as a file name part: "NUL", "nul.iso", "COM1.txt" name the device.
bool IsDeviceName(std::string_view part) {
  const std::string base = path::UpperAscii(part.substr(0, part.find('.')));
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
  return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
         base[3] >= '1' && base[3] <= '9';
}

}  // namespace

bool FindCmdLineSwitch(const std::vector<std::string>& args, std::string_view name) {
  for (const std::string& arg : args)
    if (IsSwitch(arg) && path::SameText(std::string_view(arg).substr(1), name)) return true;
  return false;
}

bool StatisticsSwitchedOff(const std::vector<std::string>& args) { return FindCmdLineSwitch(args, "nostats"); }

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


std::string CommandLinePathProblem(std::string_view p) {
  if (p.size() < 3 || !IsAsciiLetter(p[0]) || p[1] != ':' || p[2] != '\\') return kTextPathNotFull;
  for (size_t i = 2; i < p.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == 0x7F || std::string_view("<>:\"|?*/").find(static_cast<char>(c)) != std::string_view::npos)
      return kTextPathBadCharacter;
  }
  // The parts after "D:\"; one trailing delimiter is allowed.
  std::string_view rest = p.substr(3);
  if (!rest.empty() && rest.back() == '\\') rest.remove_suffix(1);
  if (rest.empty()) return {};
  size_t start = 0;
  for (;;) {
    const size_t end = rest.find('\\', start);
    const std::string_view part = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == ".." || part.back() == ' ' || part.back() == '.')
      return kTextPathBadPart;
    if (IsDeviceName(part)) return kTextPathDeviceName;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

}  // namespace vbx
