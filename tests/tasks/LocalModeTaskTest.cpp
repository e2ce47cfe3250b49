// The pieces of local mode that are plain rules: the edition table, the
// boot.ini key of the loader and the case-insensitive replacement used on the
// RAM-disk setup file.
#include "core/TextHelpers.h"
#include "tasks/LocalModeTask.h"

#include <gtest/gtest.h>

namespace vbx::testing {
namespace {

// The rows spell out the strings in full instead of computing them, so a changed path in the table
// shows up here. String contents are compared, not pointers.
TEST(LocalModeTask, EditionFiles) {
  const struct {
    int version;
    const char* image;
    const char* build;
    const char* inBuild;
    const char* iso;
    const char* store;  // null: none
  } rows[] = {
      {1, "03PE.wim", "BIOS\\NT5\\", "boot\\03PE.wim", "03PE.iso", nullptr},
      {2, "8PE32.wim", "BIOS\\NT6\\", "winpe_x86.wim", "8PEx86.iso", "BCD\\UD_8PEx86"},
      {3, "10PE64.wim", "BIOS\\NT6\\", "winpe_x64.wim", "10PEx64.iso", "BCD\\UD_10PEx64"},
  };
  for (const auto& r : rows) {
    const PeEditionFiles* e = PeEdition(r.version);
    // ASSERT stops the test here on a null edition, because the checks below dereference it.
    ASSERT_NE(e, nullptr) << r.version;
    EXPECT_STREQ(e->image, r.image);
    EXPECT_STREQ(e->buildFolder, r.build);
    EXPECT_STREQ(e->imageInBuild, r.inBuild);
    EXPECT_STREQ(e->isoName, r.iso);
    if (r.store) {
      EXPECT_STREQ(e->bcdTemplate, r.store);
    } else {
      EXPECT_EQ(e->bcdTemplate, nullptr);
    }
  }
  // 0 and 4 sit just outside the editions 1 to 3 and must give null, not a neighbouring row.
  EXPECT_EQ(PeEdition(0), nullptr);
  EXPECT_EQ(PeEdition(4), nullptr);
}

TEST(LocalModeTask, BootIniKeyKeepsDriveC) {
  // The boot partition may have had another letter during the install.
  EXPECT_EQ(BootIniLoaderKey("F:\\grvbx"), "C:\\grvbx");
  EXPECT_EQ(BootIniLoaderKey("C:\\grvbx"), "C:\\grvbx");
  EXPECT_EQ(BootIniLoaderKey("grvbx"), "grvbx");
}

TEST(LocalModeTask, ReplaceIgnoresCase) {
  // The replacement goes in exactly as given, so "RdPath=\boot\ntd" becomes "rdpath=\VORI\ntd" and
  // loses its own capitals. The second row needs both hits replaced, and an empty search text must
  // return the input unchanged.
  const struct {
    const char* text;
    const char* from;
    const char* to;
    const char* want;
  } cases[] = {
      {"RdPath=\\boot\\ntd", "rdpath=\\BOOT\\", "rdpath=\\VORI\\", "rdpath=\\VORI\\ntd"},
      {"a rdpath=\\BOOT\\x\r\nrdpath=\\Boot\\y", "rdpath=\\BOOT\\", "rdpath=\\VORI\\",
       "a rdpath=\\VORI\\x\r\nrdpath=\\VORI\\y"},
      {"nothing here", "rdpath=\\BOOT\\", "x", "nothing here"},
      {"abc", "", "x", "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceNoCase(c.text, c.from, c.to), c.want) << c.text;
}

TEST(LocalModeTask, WaitTimeAndPassword) {
  const struct {
    const char* text;
    // 0 and 30 are the accepted ends. Spaces around a number are dropped, but "005" is refused
    // although its value is 5.
    int want;  // -1: refused
  } waits[] = {{"0", 0}, {" 5 ", 5}, {"30", 30}, {"31", -1}, {"-1", -1}, {"", -1}, {"5s", -1}, {"005", -1}};
  for (const auto& w : waits) {
    const auto got = ParseLocalWaitTime(w.text);
    // A refusal is an empty optional. It is mapped to -1 so that one int column can hold both
    // outcomes.
    EXPECT_EQ(got ? *got : -1, w.want) << w.text;
  }
  // Outer spaces and an empty password are accepted, while a pipe or a double quote anywhere makes
  // the check fail.
  EXPECT_TRUE(LocalPasswordAllowed(" secret1 "));
  EXPECT_TRUE(LocalPasswordAllowed(""));
  EXPECT_FALSE(LocalPasswordAllowed("a|b"));
  EXPECT_FALSE(LocalPasswordAllowed("a\"b"));
}

}  // namespace
}  // namespace vbx::testing
