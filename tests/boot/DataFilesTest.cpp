// The integrity check of the Data folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "payload/PayloadDigest.h"
#include "payload/PayloadTestSupport.h"

namespace vbx::testing {
namespace {

constexpr const char* kUD = "C:\\VBX\\Data\\File\\UD.7z";
constexpr const char* kBoot = "C:\\VBX\\Data\\File\\Boot.7z";
constexpr const char* kTool = "C:\\VBX\\Data\\Bin\\grubinst.exe";
constexpr const char* kHash = "C:\\VBX\\Data\\Hash";
constexpr const char* kConfig = "C:\\VBX\\Data\\Config";

class CheckDataFilesTest : public PayloadTest {
 protected:
  // A complete Data folder whose hash file lists every payload file.
  void Install() {
    fake.files.AddFile(kUD, "ud archive");
    fake.files.AddFile(kBoot, "boot archive");
    fake.files.AddFile(kTool, "grubinst");
    fake.files.AddFile(kConfig, "[Config]\r\nWinPEVer=3\r\n");
    std::string hash = "Branch=stable\r\n";
    // The digests are read from the files, so these must exist before the loop. Keys are relative
    // to the program folder, as in Data\File\UD.7z. Hash and Config get no entry.
    for (const char* f : {kUD, kBoot, kTool, kProgram})
      hash += DigestKey(kProgramDir, f) + "=" + FileDigest(f) + "\r\n";
    fake.files.AddFile(kHash, hash);
  }
};

TEST_F(CheckDataFilesTest, EmptyListIsNotIntact) {
  fake.files.AddFile(kUD, "ud archive");
  auto& config = Config();
  config.Hashes.LoadText("");
  EXPECT_FALSE(CheckDataFiles(config));
  // A failed check sets the flag and deletes nothing, although UD.7z has no entry in the list.
  EXPECT_TRUE(config.DataIncomplete);
  EXPECT_TRUE(fake.files.FileExists(kUD)) << "nothing is deleted";
}

TEST_F(CheckDataFilesTest, IntactFolderLosesOnlyItsUnlistedFiles) {
  Install();
  // One lies in Data itself, one in a folder below Bin, and one only begins like the listed UD.7z,
  // so a listed name must match in full.
  const std::vector<std::string> strangers = {"C:\\VBX\\Data\\junk.txt",
                                              "C:\\VBX\\Data\\Bin\\Sub\\old.dll",
                                              "C:\\VBX\\Data\\File\\UD.7z.bak"};
  for (const auto& s : strangers) fake.files.AddFile(s, "stranger");
  fake.files.AddFile("C:\\VBX\\Data\\Bin\\locked.sys", "x", 0, platform::kAttrReadOnly);
  fake.files.AddFile("C:\\VBX\\readme.txt", "outside Data");
  auto& config = Config();
  // Set beforehand to show that a passed check clears the flag.
  config.DataIncomplete = true;

  EXPECT_TRUE(CheckDataFiles(config));
  EXPECT_FALSE(config.DataIncomplete);
  for (const auto& s : strangers) EXPECT_FALSE(fake.files.Exists(s)) << s;
  EXPECT_FALSE(fake.files.Exists("C:\\VBX\\Data\\Bin\\locked.sys")) << "read-only, still removed";
  // Hash and Config stay without an entry in the list, and readme.txt stays because the sweep
  // covers Data alone.
  for (const char* kept : {kUD, kBoot, kTool, kHash, kConfig, kProgram, "C:\\VBX\\readme.txt"})
    EXPECT_TRUE(fake.files.FileExists(kept)) << kept;
}

TEST_F(CheckDataFilesTest, UnlistedProgramFileIsNeverDeleted) {
  Install();
  auto& config = Config();
  // The missing entry does not fail the check either, so an unlisted program file counts neither
  // as damaged nor as a stranger.
  config.Hashes.Remove("Veltrobox.exe");
  EXPECT_TRUE(CheckDataFiles(config));
  EXPECT_TRUE(fake.files.FileExists(kProgram));
}

// A listed file that is absent does not fail the check; its entry is dropped from the loaded list
// instead. This holds for built-in entries too, such as 7za.dll, which Install does not create.
TEST_F(CheckDataFilesTest, MissingListedFilesArePrunedInMemoryOnly) {
  Install();
  const std::string saved = fake.files.Content(kHash);
  fake.files.RemoveFile(kBoot);
  auto& config = Config();
  EXPECT_TRUE(config.Hashes.Get("Data\\Bin\\7za.dll").has_value()) << "built in, file absent";

  EXPECT_TRUE(CheckDataFiles(config));
  EXPECT_FALSE(config.Hashes.Get("Data\\File\\Boot.7z").has_value());
  EXPECT_FALSE(config.Hashes.Get("Data\\Bin\\7za.dll").has_value());
  EXPECT_EQ(config.Hashes.Get("Branch"), "stable") << "Branch names no file and stays";
  EXPECT_TRUE(config.Hashes.Get("Data\\File\\UD.7z").has_value());
  EXPECT_EQ(fake.files.Content(kHash), saved) << "the file on disk is untouched";
}

TEST(CheckDataFilesDamage, AlteredListedFileIsADamagedComponent) {
  struct Case {
    const char* name;
    const char* file;
  };
  for (const Case& c : {Case{"payload archive", kUD}, Case{"tool", kTool}, Case{"program", kProgram}}) {
    // Each case gets a fresh platform, so the bytes altered in one do not carry over to the next.
    fakes::FakePlatform local;
    local.env.programPath = kProgram;
    local.files.AddFile(kProgram, "the program itself");
    fakes::FakeArchives noArchives(local.files);
    platform::Os().archives = &noArchives;
    local.files.AddFile(kUD, "ud archive");
    local.files.AddFile(kTool, "grubinst");
    std::string hash;
    for (const char* f : {kUD, kTool, kProgram}) hash += DigestKey(kProgramDir, f) + "=" + FileDigest(f) + "\r\n";
    local.files.AddFile(kHash, hash);
    TAppConfig config(std::make_unique<PayloadMembers>());
    // Altered only after the digests were taken and the configuration was built, so the listed
    // digest is that of the old bytes. A changed file fails the check, where an absent one would
    // only lose its entry.
    local.files.AddFile(c.file, "altered bytes");

    EXPECT_FALSE(CheckDataFiles(config)) << c.name;
    EXPECT_TRUE(config.DataIncomplete) << c.name;
    EXPECT_TRUE(local.files.FileExists(c.file)) << c.name << ": a damaged component is never deleted";
  }
}

TEST_F(CheckDataFilesTest, KeysMatchInAnyLetterCase) {
  fake.files.AddFile(kUD, "ud archive");
  // Were the keys compared by exact case, UD.7z would count as unlisted and be deleted by the
  // check.
  fake.files.AddFile(kHash, "DATA\\file\\ud.7Z=" + FileDigest(kUD) + "\r\nveltrobox.EXE=" +
                                FileDigest(kProgram) + "\r\n");
  auto& config = Config();
  EXPECT_TRUE(CheckDataFiles(config));
  EXPECT_TRUE(fake.files.FileExists(kUD));
}

}  // namespace
}  // namespace vbx::testing
