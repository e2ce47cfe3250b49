/*
 * Checks how switches are found in a parameter list and how a path from the command line is
 * judged. Each test walks a table of inputs and expected results. FindSwitchValue returns an
 * optional text, so absence stays apart from an empty value; FindCmdLineSwitch only says whether
 * one whole parameter is the switch. CommandLinePathProblem returns the text of the problem it
 * finds, or an empty text for a usable path.
 */
#include "core/Switches.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vbx {
namespace {

// The third argument keeps its default, which lets a bare switch take its value from the next
// parameter. What follows the name in the same parameter is looked at first: in "/inst:" the colon
// already settles the value as empty.
TEST(SwitchesFindSwitchValue, Cases) {
  struct Case {
    std::vector<std::string> args;
    const char* name;
    // nullopt means the switch is absent, an empty string that it is there without a value;
    // callers can tell the two apart.
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{"/inst:D,E"}, "inst", "D,E"},
      {{"-INSTd,e"}, "inst", "d,e"},          // name case-insensitive, value appended
      {{"/InSt"}, "inst", ""},                 // present without a value
      {{"/runonce", "3000"}, "runonce", "3000"},        // value from the next parameter
      {{"/runonce", "abc"}, "runonce", "abc"},
      {{"/runonce", "/silent"}, "runonce", ""},         // unless that one is a switch
      {{"/runonce", "-x"}, "runonce", ""},
      {{"/inst", "D:\\Windows"}, "inst", "D:\\Windows"},
      {{"/inst:", "D:\\Windows"}, "inst", ""},          // ":" counts as something following
  };
  for (const Case& c : cases) {
    // A row has no label of its own, so the joined parameters identify it when an expectation
    // fails.
    std::string shown;
    for (const std::string& a : c.args) shown += a + ' ';
    EXPECT_EQ(FindSwitchValue(c.args, c.name), c.expected) << shown << "/ " << c.name;
  }
}

// With false as the last argument the next parameter is not consulted: "/inst" before
// "E:\\Windows" gives "" here, where the default call would return the path.
TEST(SwitchesFindSwitchValue, AppendedOnly) {
  struct Case {
    std::vector<std::string> args;
    const char* name;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{"/inst", "E:\\Windows"}, "inst", ""},
      {{"/inst:e,f", "E:\\Windows"}, "inst", "e,f"},
      {{"/silent"}, "inst", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(FindSwitchValue(c.args, c.name, false), c.expected);
}

// The rest of the parameter after the name is the value. "/dirD:\\Tools" leaves "D:\\Tools" at
// once, and "/dir:D:\\Tools" leaves the same after its first colon is dropped, so the drive's
// colon survives in both.
TEST(SwitchesFindSwitchValue, MoreCases) {
  struct Case {
    std::vector<std::string> args;
    const char* name;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{"-inst:"}, "inst", ""},
      {{"/inst::x"}, "inst", ":x"},            // only one ":" is skipped
      {{"/dirD:\\Tools"}, "dir", "D:\\Tools"},
      {{"/dir:D:\\Tools"}, "dir", "D:\\Tools"},
      {{"/silent"}, "inst", std::nullopt},     // absent
      {{}, "inst", std::nullopt},
      {{"inst:D"}, "inst", std::nullopt},      // no switch character
      {{"\\inst:D"}, "inst", std::nullopt},
      {{"/ins"}, "inst", std::nullopt},        // shorter than the name
      {{"/", "-"}, "inst", std::nullopt},
      {{"C:\\x.exe", "/inst:C", "/inst:D"}, "inst", "C"},  // the first match wins
      {{"/silent", "-inst:E"}, "inst", "E"},
      // A longer switch beginning with the name reads as an appended value.
      {{"/installer"}, "inst", "aller"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + ' ';
    EXPECT_EQ(FindSwitchValue(c.args, c.name), c.expected) << shown << "/ " << c.name;
  }
}

// Stricter than the value lookup: after the switch character the parameter must equal the name,
// ignoring case, with nothing behind it.
TEST(SwitchesFindCmdLineSwitch, WholeParameterOnly) {
  struct Case {
    std::vector<std::string> args;
    const char* name;
    bool expected;
  };
  const Case cases[] = {
      {{"/runonce"}, "runonce", true},
      {{"-RUNONCE"}, "runonce", true},
      {{"/runonce:3000"}, "runonce", false},  // a value makes it no plain switch
      {{"/runonce3000"}, "runonce", false},
      {{"runonce"}, "runonce", false},
      {{"/silent", "/uninst"}, "uninst", true},
      {{}, "silent", false},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + ' ';
    EXPECT_EQ(FindCmdLineSwitch(c.args, c.name), c.expected) << shown << "/ " << c.name;
  }
}

// The rows are grouped by problem: not a full path, a forbidden character, a bad part, a device
// name. Device names are compared with a whole part up to its dot, so "con.d" is refused while
// "icon.d" and "COM10.iso" pass. Folders are held to this as well as the file name.
TEST(SwitchesCommandLinePathProblem, Cases) {
  struct Case {
    std::string path;
    const char* problem;  // "" when the path can be used
  };
  const Case cases[] = {
      {"D:\\Images\\Veltrobox.iso", ""},
      {"d:\\青柚子ISO\\a b.iso", ""},
      {"D:\\Images\\", ""},
      {"D:\\", ""},
      {"D:\\icon.d\\x.iso", ""},
      {"D:\\COM10.iso", ""},
      {"", kTextPathNotFull},
      {"Images\\a.iso", kTextPathNotFull},    // relative to the current folder
      {"D:Images\\a.iso", kTextPathNotFull},  // relative to the drive's current folder
      {"\\Images\\a.iso", kTextPathNotFull},  // relative to the current drive
      {"\\\\server\\share\\a.iso", kTextPathNotFull},
      {"1:\\a.iso", kTextPathNotFull},
      {"D:\\a<b.iso", kTextPathBadCharacter},
      {"D:\\a>b.iso", kTextPathBadCharacter},
      {"D:\\a\"b.iso", kTextPathBadCharacter},
      {"D:\\a|b.iso", kTextPathBadCharacter},
      {"D:\\a?.iso", kTextPathBadCharacter},
      {"D:\\*.iso", kTextPathBadCharacter},
      {"D:\\out\\x:y.iso", kTextPathBadCharacter},  // a colon past the drive
      {"D:\\out/a.iso", kTextPathBadCharacter},
      {std::string("D:\\a\tb.iso"), kTextPathBadCharacter},
      {std::string("D:\\a\x01.iso"), kTextPathBadCharacter},
      {"D:\\a\\..\\b.iso", kTextPathBadPart},
      {"D:\\.\\b.iso", kTextPathBadPart},
      {"D:\\a\\\\b.iso", kTextPathBadPart},
      {"D:\\a.iso.", kTextPathBadPart},
      {"D:\\out \\a.iso", kTextPathBadPart},
      {"D:\\nul", kTextPathDeviceName},
      {"D:\\out\\NUL.iso", kTextPathDeviceName},
      {"D:\\Con\\a.iso", kTextPathDeviceName},
      {"D:\\con.d\\a.iso", kTextPathDeviceName},  // with any extension
      {"D:\\out\\com1.iso", kTextPathDeviceName},
      {"D:\\LPT9", kTextPathDeviceName},
      {"D:\\aux.txt", kTextPathDeviceName},
      {"D:\\prn", kTextPathDeviceName},
  };
  for (const Case& c : cases) EXPECT_EQ(CommandLinePathProblem(c.path), c.problem) << c.path;
}

}  // namespace
}  // namespace vbx
