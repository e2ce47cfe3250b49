// The work folder's life and the start-up repair of the archive library.
#include "payload/PayloadMembers.h"

#include <gtest/gtest.h>

#include <string>

#include "payload/PayloadDigest.h"
#include "payload/PayloadTestSupport.h"
#include "core/FileHelpers.h"

namespace vbx::testing {
namespace {

class PayloadWorkDirTest : public PayloadTest {};

TEST_F(PayloadWorkDirTest, WorkFolderIsNamedLikeAFreshTemporaryFile) {
  // Making the configuration is what creates the work folder, so every path below exists from this
  // call on.
  auto& config = Config();
  // The fake names temporary files <prefix><n>.tmp; the prefix is empty.
  EXPECT_EQ(config.WorkDir, "C:\\Temp\\1.tmp\\");
  EXPECT_TRUE(fake.files.DirExists("C:\\Temp\\1.tmp")) << "a folder, not the file";
  EXPECT_EQ(config.OtherDir, "C:\\Temp\\1.tmp\\Other\\");
  EXPECT_EQ(config.PEToolsDir, "C:\\Temp\\1.tmp\\PETools\\");

  // A second run gets a folder of its own.
  EXPECT_EQ(CreateWorkDirectory(), "C:\\Temp\\2.tmp\\");
}

TEST_F(PayloadWorkDirTest, ClearWorkDirDeletesTheTreeAndNothingAbove) {
  auto& config = Config();
  EXPECT_TRUE(ClearWorkDir(config));
  ASSERT_EQ(fake.shell.deletes.size(), 1u);
  // The shell gets the path without the closing backslash that WorkDir carries.
  EXPECT_EQ(fake.shell.deletes[0], "C:\\Temp\\1.tmp");

  fake.shell.fileOpResult = false;
  EXPECT_FALSE(ClearWorkDir(config)) << "the shell's failure is the answer";

  // The shell would now report success, so each false in the loop comes from DeleteWorkDirectory
  // itself.
  fake.shell.fileOpResult = true;
  // Refused are an empty path, a drive root with or without its backslash, and the temporary
  // folder itself, in either letter case and with or without the closing backslash.
  for (const char* never : {"", "C:\\", "C:", "C:\\Temp\\", "c:\\temp"}) {
    EXPECT_FALSE(DeleteWorkDirectory(never)) << never;
  }
  // The two are the first clearing and the one the shell failed; the five refused paths add none.
  EXPECT_EQ(fake.shell.deletes.size(), 2u) << "nothing else was handed to the shell";
}

TEST_F(PayloadWorkDirTest, WithoutTemporaryFilesTheTemporaryFolderIsNeverDeleted) {
  // No temporary file can be made here, so WorkDir falls back to the temporary folder itself.
  // Clearing it at the end would wipe the files of other programs.
  fake.files.readOnlyDirs.insert("c:\\temp");
  {
    // A local object is used instead of Config() because its destructor has to run before the
    // check below; the fixture keeps its own configuration until the test is over.
    TAppConfig config(std::make_unique<PayloadMembers>());
    EXPECT_EQ(config.WorkDir, "C:\\Temp\\");
  }
  EXPECT_TRUE(fake.shell.deletes.empty()) << "the destructor left the temporary folder alone";
}

TEST_F(PayloadWorkDirTest, TheConfigurationClearsItsWorkFolderAtTheEnd) {
  { TAppConfig config(std::make_unique<PayloadMembers>()); }
  ASSERT_EQ(fake.shell.deletes.size(), 1u);
  EXPECT_EQ(fake.shell.deletes[0], "C:\\Temp\\1.tmp");
}

class PayloadRepairTest : public PayloadTest {
 protected:
  static constexpr const char* kLibrary = "C:\\VBX\\Data\\Bin\\7za.dll";

  // The bytes are set before any configuration exists, because the start-up repair reads them from
  // the fake library.
  PayloadRepairTest() { archives.bundled = "MZ carried archive library"; }

  // The build's expected digest, for the carried bytes of this test.
  void ExpectCarried(TAppConfig& config) {
    // FileDigest takes a path, so the bytes go through a short-lived file. The value replaces the
    // built-in entry, which belongs to the real library and would not match these bytes. Call this
    // after the configuration is made, since loading puts the built-in entry in place.
    fake.files.AddFile("C:\\probe.bin", archives.bundled);
    config.Hashes.Set(kArchiveLibraryKey, FileDigest("C:\\probe.bin"));
    fake.files.RemoveFile("C:\\probe.bin");
  }
};

TEST_F(PayloadRepairTest, MissingLibraryIsWrittenFromTheProgram) {
  auto& config = Config();
  ExpectCarried(config);
  // The repair has to make the folders as well as the file.
  ASSERT_FALSE(fake.files.Exists("C:\\VBX\\Data\\Bin"));
  RepairToolFiles(config);
  EXPECT_EQ(fake.files.Content(kLibrary), archives.bundled);
  ASSERT_EQ(archives.bundledAsked.size(), 1u);
  EXPECT_EQ(archives.bundledAsked[0], "") << "the running program";
  EXPECT_TRUE(VerifyFile(config, kLibrary));
}

TEST_F(PayloadRepairTest, AlteredReadOnlyLibraryIsReplaced) {
  // The read-only attribute would block a plain overwrite, so the repair has to get past it before
  // it writes.
  fake.files.AddFile(kLibrary, "tampered", 0, platform::kAttrReadOnly);
  auto& config = Config();
  ExpectCarried(config);
  RepairToolFiles(config);
  EXPECT_EQ(fake.files.Content(kLibrary), archives.bundled);
}

TEST_F(PayloadRepairTest, VerifiedLibraryIsLeftAlone) {
  fake.files.AddFile(kLibrary, archives.bundled, 12345);
  auto& config = Config();
  ExpectCarried(config);
  RepairToolFiles(config);
  EXPECT_TRUE(archives.bundledAsked.empty());
  // The old time shows that the file was not written again; comparing the content would prove
  // nothing, as the bytes are the same either way.
  EXPECT_EQ(fake.files.Find(kLibrary)->lastWriteUtc, 12345);
}

TEST_F(PayloadRepairTest, FailuresRaise) {
  auto& config = Config();
  ExpectCarried(config);

  // A written copy that does not verify (something cut it, or the build's digest is off).
  config.Hashes.Set(kArchiveLibraryKey, "00000000000000000000000000000000");
  // The copy is checked against the list after it is written, so a successful write alone is not
  // enough.
  EXPECT_THROW(RepairToolFiles(config), std::runtime_error);

  // A program that carries no library.
  archives.bundled.clear();
  // Any library left by the step above is removed, so the repair has to turn to the program, which
  // now carries nothing.
  fake.files.RemoveFile(kLibrary);
  EXPECT_THROW(RepairToolFiles(config), std::runtime_error);

  // A tool folder that cannot be made.
  fake.files.RemoveDir("C:\\VBX\\Data\\Bin");
  fake.files.RemoveDir("C:\\VBX\\Data");
  fake.files.unwritableDirs.insert("c:\\vbx");
  EXPECT_THROW(RepairToolFiles(config), std::runtime_error);
}

TEST_F(PayloadRepairTest, StartUpReportsAFailedRepair) {
  archives.bundled.clear();
  auto& config = Config();
  // The exception from the repair does not leave PrepareAppDir. It becomes a false result and
  // exactly one message to the user.
  EXPECT_FALSE(config.PrepareAppDir(false));
  ASSERT_EQ(fake.shell.messages.size(), 1u);
  EXPECT_EQ(fake.shell.messages[0].text, kTextInitFailed);
}

TEST_F(PayloadRepairTest, StartUpRecordsTheProgramAndRepairs) {
  auto& config = Config();
  ExpectCarried(config);
  EXPECT_TRUE(config.PrepareAppDir(false));
  EXPECT_EQ(fake.files.Content(kLibrary), archives.bundled);
  // The program was not listed before, so this passes only if start-up took its digest and stored
  // it under the program's own key.
  EXPECT_TRUE(VerifyFile(config, kProgram)) << "the installed program's digest was recorded";
  EXPECT_TRUE(fake.shell.messages.empty());
}

}  // namespace
}  // namespace vbx::testing
