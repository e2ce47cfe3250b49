/*
 * Checks the helpers that open files and folders, make and resolve shortcuts, set privileges, find
 * windows and relaunch the program. A fake platform takes the place of Windows: a test arranges
 * its files, version or return values, calls a helper, then reads the recorded shell calls. The
 * recorded lists grow from call to call, so a test that counts entries over several steps clears
 * them or reads them before the next step.
 */
#include "core/ShellHelpers.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fakes/FakePlatform.h"

namespace vbx {
namespace {

using platform::TopWindow;

class ShellHelpersTest : public ::testing::Test {
 protected:
  ShellHelpersTest() {
    fake.files.AddFile("C:\\Users\\me\\Downloads\\win10.iso");
    fake.files.AddDir("C:\\Users\\me\\Desktop");
  }
  // The size check does not stop the test, so at(0) is used: with no recorded call it throws
  // instead of reading past the end. The result refers into the fake's own list, so read it before
  // another call is recorded.
  const fakes::FakeShell::ExecuteCall& OnlyExecute() {
    EXPECT_EQ(fake.shell.executes.size(), 1u);
    return fake.shell.executes.at(0);
  }
  fakes::FakePlatform fake;
};

// ShellExecute reports success with a value above 32.
TEST_F(ShellHelpersTest, ShellResultAbove32MeansSuccess) {
  // 33 is the first value that counts as success and 32 the last that fails. The folder and the
  // ISO used below exist in the fixture, so the result alone decides the outcome.
  const std::pair<intptr_t, bool> cases[] = {{33, true}, {42, true}, {32, false},
                                             {2, false},  {0, false}, {-1, false}};
  for (const auto& [result, ok] : cases) {
    fake.shell.executeResult = result;
    EXPECT_EQ(ShellOpen("https://example.org/"), ok) << result;
    EXPECT_EQ(OpenFolder("C:\\Users\\me\\Desktop"), ok) << result;
    EXPECT_EQ(SelectInExplorer("C:\\Users\\me\\Downloads\\win10.iso"), ok) << result;
  }
}

TEST_F(ShellHelpersTest, ShellOpenUsesTheDefaultVerb) {
  EXPECT_TRUE(ShellOpen("C:\\readme.txt"));
  const auto& call = OnlyExecute();
  EXPECT_EQ(call.verb, "");
  EXPECT_EQ(call.file, "C:\\readme.txt");
  EXPECT_EQ(call.params, "");
  EXPECT_EQ(call.show, platform::kSwShow);
}

TEST_F(ShellHelpersTest, OpenFolderOnlyForExistingFolders) {
  EXPECT_FALSE(OpenFolder("C:\\Users\\me\\Downloads\\win10.iso"));  // a file
  EXPECT_FALSE(OpenFolder("C:\\missing"));
  EXPECT_TRUE(fake.shell.executes.empty());

  EXPECT_TRUE(OpenFolder("C:\\Users\\me\\Desktop"));
  const auto& call = OnlyExecute();
  EXPECT_EQ(call.verb, "explore");
  EXPECT_EQ(call.file, "C:\\Users\\me\\Desktop");
  EXPECT_EQ(call.show, platform::kSwShowNormal);
}

TEST_F(ShellHelpersTest, SelectInExplorerOnlyForExistingFiles) {
  EXPECT_FALSE(SelectInExplorer("C:\\Users\\me\\Desktop"));  // a folder
  EXPECT_FALSE(SelectInExplorer("C:\\Users\\me\\Downloads\\missing.iso"));
  EXPECT_TRUE(fake.shell.executes.empty());

  EXPECT_TRUE(SelectInExplorer("C:\\Users\\me\\Downloads\\win10.iso"));
  const auto& call = OnlyExecute();
  EXPECT_EQ(call.verb, "open");
  EXPECT_EQ(call.file, "explorer");
  EXPECT_EQ(call.params, "/n, /e, /select, C:\\Users\\me\\Downloads\\win10.iso");
}

TEST_F(ShellHelpersTest, CreateShortcutPassesTheIconOnlyWhenComplete) {
  struct Case {
    const char* iconFile;
    int iconIndex;
    const char* expectedFile;
    int expectedIndex;
  };
  // An icon needs both a file name and an index that is not negative. If one is lacking, both are
  // reset: an empty file with index 2 arrives as an empty file with index -1.
  const Case cases[] = {
      {"C:\\App\\app.ico", 0, "C:\\App\\app.ico", 0},
      {"C:\\App\\app.exe", 3, "C:\\App\\app.exe", 3},
      {"C:\\App\\app.ico", -1, "", -1},
      {"", 2, "", -1},
  };
  for (const Case& c : cases) {
    fake.shell.linksCreated.clear();
    EXPECT_TRUE(CreateShortcut("C:\\App\\app.exe", "C:\\Users\\me\\Desktop\\App.lnk", "描述",
                               "C:\\App", "/silent", c.iconFile, c.iconIndex));
    ASSERT_EQ(fake.shell.linksCreated.size(), 1u);
    const auto& link = fake.shell.linksCreated[0];
    EXPECT_EQ(link.target, "C:\\App\\app.exe");
    EXPECT_EQ(link.linkPath, "C:\\Users\\me\\Desktop\\App.lnk");
    EXPECT_EQ(link.description, "描述");
    EXPECT_EQ(link.workDir, "C:\\App");
    EXPECT_EQ(link.arguments, "/silent");
    EXPECT_EQ(link.iconFile, c.expectedFile) << c.iconFile << " " << c.iconIndex;
    EXPECT_EQ(link.iconIndex, c.expectedIndex) << c.iconFile << " " << c.iconIndex;
  }
}

TEST_F(ShellHelpersTest, ResolveShortcutDropsX86OnlyForMissingTargets) {
  // This target exists with its (x86) part, so it must come back unchanged, while Tool exists only
  // without it.
  fake.files.AddFile("C:\\Program Files (x86)\\Old\\old.exe");
  fake.files.AddFile("C:\\Program Files\\Tool\\tool.exe");
  struct Case {
    const char* target;
    const char* expected;
  };
  // The space before (x86) goes as well: D:\a (x86)\b (X86)\c.exe becomes D:\a\b\c.exe. That file
  // is not in the fake either, so the shortened path is returned without being required to exist.
  const Case cases[] = {
      {"C:\\Program Files (x86)\\Old\\old.exe", "C:\\Program Files (x86)\\Old\\old.exe"},
      {"C:\\Program Files (x86)\\Tool\\tool.exe", "C:\\Program Files\\Tool\\tool.exe"},
      {"C:\\PROGRAM FILES (X86)\\Tool\\tool.exe", "C:\\PROGRAM FILES\\Tool\\tool.exe"},
      {"D:\\a (x86)\\b (X86)\\c.exe", "D:\\a\\b\\c.exe"},     // every occurrence
      {"D:\\a (x86)b\\c.exe", "D:\\a (x86)b\\c.exe"},        // only before a delimiter
      {"D:\\gone\\c.exe", "D:\\gone\\c.exe"},
      {"", ""},
  };
  for (const Case& c : cases) {
    fake.shell.linkTargets["C:\\x.lnk"] = c.target;
    EXPECT_EQ(ResolveShortcut("C:\\x.lnk"), c.expected) << c.target;
  }
  EXPECT_EQ(ResolveShortcut("C:\\unknown.lnk"), "");
}

TEST_F(ShellHelpersTest, SetPrivilegeRaisesTheSystemMessage) {
  EXPECT_NO_THROW(SetPrivilege("SeShutdownPrivilege", true));
  ASSERT_EQ(fake.shell.privileges.size(), 1u);
  EXPECT_EQ(fake.shell.privileges[0], std::make_pair(std::string("SeShutdownPrivilege"), true));

  fake.shell.privilegeError = "Not all privileges or groups referenced are assigned to the caller.";
  try {
    SetPrivilege("SeRestorePrivilege", false);
    ADD_FAILURE() << "no error raised";
  } catch (const PrivilegeError& e) {
    EXPECT_STREQ(e.what(), "Not all privileges or groups referenced are assigned to the caller.");
  }
  // The refused request is recorded as well, which shows that the failure came from the platform
  // call and not from an earlier check.
  EXPECT_EQ(fake.shell.privileges.back(), std::make_pair(std::string("SeRestorePrivilege"), false));

  // Outside the NT family there are no privileges: nothing is asked.
  fake.env.version.nt = false;
  fake.shell.privileges.clear();
  EXPECT_NO_THROW(SetPrivilege("SeShutdownPrivilege", true));
  EXPECT_TRUE(fake.shell.privileges.empty());
}

TEST_F(ShellHelpersTest, FindProcessWindowTakesTheFirstVisibleEnabledOne) {
  fake.shell.windows = {
      TopWindow{0x10, 77, false, true},   // hidden
      TopWindow{0x20, 77, true, false},   // disabled
      TopWindow{0x30, 88, true, true},    // another process
      TopWindow{0x40, 77, true, true},
      TopWindow{0x50, 77, true, true},
      TopWindow{0x60, 0, true, true},
  };
  // 0x10 and 0x20 belong to process 77 too but are hidden or disabled, so the search goes on to
  // 0x40 and does not get to 0x50.
  EXPECT_EQ(FindProcessWindow(77), 0x40u);
  EXPECT_EQ(FindProcessWindow(88), 0x30u);
  EXPECT_EQ(FindProcessWindow(99), 0u);
  // Window 0x60 is visible, enabled and owned by 0, so a plain comparison would return it; process
  // id 0 has to be refused on its own.
  EXPECT_EQ(FindProcessWindow(0), 0u);
}

TEST_F(ShellHelpersTest, LaunchAndExit) {
  const char kProgram[] = "C:\\Users\\me\\Downloads\\new\\Veltrobox.exe";

  fake.shell.executeResult = 2;  // not found
  EXPECT_FALSE(LaunchAndExit(kProgram, "/update"));
  // A failed launch must leave the running program alive, so no quit is requested.
  EXPECT_EQ(fake.shell.quitRequests, 0);
  const auto& call = OnlyExecute();
  EXPECT_EQ(call.verb, "");
  EXPECT_EQ(call.file, kProgram);
  EXPECT_EQ(call.params, "/update");
  EXPECT_EQ(call.dir, "C:\\Users\\me\\Downloads\\new");

  // Before Vista: an orderly shutdown of the application.
  fake.shell.executeResult = 42;
  fake.env.version.major = 5;
  fake.env.version.minor = 1;
  EXPECT_TRUE(LaunchAndExit(kProgram, ""));
  EXPECT_EQ(fake.shell.quitRequests, 1);

  // Vista and later: the process ends at once with code 0.
  for (uint32_t major : {6u, 10u}) {
    fake.env.version.major = major;
    fake.env.version.minor = 0;
    try {
      LaunchAndExit(kProgram, "");
      // Reached only if LaunchAndExit returned, since the fake ends a process by throwing
      // FakeExit.
      ADD_FAILURE() << "process did not end on " << major;
    } catch (const fakes::FakeExit& e) {
      EXPECT_EQ(e.code, 0u);
    }
  }
  // Still the one request from the 5.1 run: ending at once must not also ask for an orderly quit.
  EXPECT_EQ(fake.shell.quitRequests, 1);
}

}  // namespace
}  // namespace vbx
