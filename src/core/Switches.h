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

// The user turned the usage statistics off for this run (plain switch "nostats").
bool StatisticsSwitchedOff(const std::vector<std::string>& args);

// Why a path given on the command line cannot name a file or folder on a
// local drive as Windows holds it; empty when it can. It must be a full path
// with a drive letter ("D:\Images\a.iso"); none of its parts may be empty,
// "." or "..", hold one of <>:"/|?* or a control character, end in a blank or
// a dot, or be a device name (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, with
// or without an extension).
std::string CommandLinePathProblem(std::string_view path);

// The texts CommandLinePathProblem gives.
inline constexpr const char* kTextPathNotFull = "必须是以盘符开头的完整路径，例如 D:\\Images\\Veltrobox.iso。";
inline constexpr const char* kTextPathBadCharacter =
    "路径中含有不能使用的字符（< > : \" / | ? * 或控制字符），文件夹之间请用 \\ 分隔。";
inline constexpr const char* kTextPathBadPart =
    "路径中的文件名或文件夹名不能为空、不能是 . 或 ..，也不能以空格或句点结尾。";
inline constexpr const char* kTextPathDeviceName =
    "路径中含有Windows保留的设备名（CON、PRN、AUX、NUL、COM1-COM9、LPT1-LPT9）。";

}  // namespace vbx
