// Shared pieces of every stand-in: its arguments, the test's orders in the
// environment (VBX_STANDIN_MODE, VBX_STANDIN_LOG) and printing.
#pragma once

#include <string>
#include <vector>

namespace vbx::standin {

// The arguments after the program name, as UTF-8.
std::vector<std::string> Arguments(int argc, wchar_t** argv);

// VBX_STANDIN_MODE exactly as set (no case folding); empty when none.
std::string ModeAsSet();

// Appends a line to the file named by VBX_STANDIN_LOG, when it is set, so a
// test can see that (and how) the tool ran.
void AppendLog(const std::string& line);
// Logs "<tool> [arg1] [arg2] ...": the brackets show each argument's bounds.
void LogArguments(const std::string& tool, const std::vector<std::string>& args);

// Makes stdout binary, so lines end exactly as printed (no CR added).
void BinaryStdout();
// The bytes as they are.
void Print(const std::string& text);
// UTF-8 text in the OEM code page, as a console tool's output reaches a pipe.
void PrintOem(const std::string& text);

}  // namespace vbx::standin
