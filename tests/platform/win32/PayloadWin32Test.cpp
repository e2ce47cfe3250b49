// The payload operations on real files with the real 7-Zip library, over a copy
// of the synthetic payload that the generator made beside the tests.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "payload/PayloadDigest.h"
#include "payload/PayloadMembers.h"
#include "payload/SevenZip.h"
#include "core/AppConfig.h"
#include "core/BuildSettings.h"
#include "platform/Archives.h"
#include "platform/win32/Win32TestSupport.h"

namespace vbx::testing {
namespace {

// Exercises verification, unpacking and repair of the program's payload on a private copy of the
// generated program folder. The fixture copies the tree, points a fresh configuration at the copy
// and loads the digests listed there, so a test can damage files without touching the generated
// original. The tests then change a file, a digest or a file time and check how the payload
// functions react, both by their results and by what is on disk afterwards. Unpacked files go to
// the configuration's work folder, which disappears with the configuration.
std::string GeneratedProgram() { return path::Join(ExeDir(), "payload\\program"); }

// True for folders as well as files, since only the existence of attributes is asked for.
bool Exists(const std::string& p) {
  return GetFileAttributesW(win32::Widen(p).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Copies a folder tree; file times are kept.
bool CopyFolder(const std::string& from, const std::string& to) {
  // The result is not looked at, because a target folder that already exists is fine.
  CreateDirectoryW(win32::Widen(to).c_str(), nullptr);
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(win32::Widen(from + "\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  do {
    std::string name = win32::Narrow(data.cFileName);
    // Without this the recursion would enter the folder itself and its parent again and again.
    if (name == "." || name == "..") continue;
    // The copy stands to the left of "&& ok", so it runs even after an earlier failure: the rest
    // of the tree is still copied and the failure is still reported.
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
      ok = CopyFolder(from + "\\" + name, to + "\\" + name) && ok;
    else
      ok = CopyFileW(win32::Widen(from + "\\" + name).c_str(), win32::Widen(to + "\\" + name).c_str(), FALSE) && ok;
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return ok;
}

// The real archive library, except that the running program's carried copy is
// read from the program file beside the tests (this test program carries none).
class CarriedFromProgram : public platform::IArchives {
 public:
  explicit CarriedFromProgram(platform::IArchives& real) : real_(real) {}
  std::unique_ptr<platform::IArchive> Open(const std::string& library, const std::string& archive,
                                           const std::string& password, std::string& error) override {
    return real_.Open(library, archive, password, error);
  }
  std::string BundledLibrary(const std::string& programFile) override {
    // An empty name stands for the running program, and only that case is redirected; a named file
    // is passed on as it is.
    return real_.BundledLibrary(programFile.empty() ? path::Join(ExeDir(), "Veltrobox.exe") : programFile);
  }

 private:
  // Not owned: the real library must outlive this wrapper.
  platform::IArchives& real_;
};

class PayloadWin32 : public Win32Test {
 protected:
  void SetUp() override {
    Win32Test::SetUp();
    ASSERT_TRUE(Exists(GeneratedProgram() + "\\Data\\Hash")) << "the payload generator has not run";
    // Kept with a closing backslash, so the tests append relative paths to it directly.
    program_ = In("program") + "\\";
    ASSERT_TRUE(CopyFolder(GeneratedProgram(), In("program")));
    config_ = std::make_unique<TAppConfig>(std::make_unique<PayloadMembers>());
    // The configuration as it is for a program installed in the copy.
    TAppConfig& c = *config_;
    // The paths are set one by one because the test program runs from another folder than the copy
    // it works on.
    c.ProgramDir = program_;
    c.ProgramPath = program_ + "Veltrobox.exe";
    c.SetAppDir(program_);
    c.ToolDir = program_ + "Data\\Bin\\";
    c.PayloadDir = program_ + "Data\\File\\";
    c.ExToolsImage = c.PayloadDir + "ExTools.wim";
    c.DriverArchive = c.PayloadDir + "Driver.7z";
    c.UserDataDir = In("user") + "\\";
    // The list comes from the copy's own hash file, and the built-in entries are merged into it
    // afterwards.
    c.Hashes.LoadText(ReadFileBytes(c.HashFile));
    c.Payload().MergeBuiltIns(c.Hashes);
  }
  void TearDown() override {
    config_.reset();  // removes its work folder
    Win32Test::TearDown();
  }

  TAppConfig& Config() { return *config_; }
  std::string Work(const std::string& rel) { return Config().WorkDir + rel; }

  std::string program_;
  std::unique_ptr<TAppConfig> config_;
};

TEST_F(PayloadWin32, GeneratedPayloadVerifies) {
  auto& c = Config();
  const char* listed[] = {"Data\\File\\UD.7z", "Data\\File\\Boot.7z", "Data\\File\\Other.7z",
                          "Data\\File\\Driver.7z", "Data\\File\\ExTools.wim", "Data\\File\\03PE.wim",
                          "Data\\File\\8PE32.wim", "Data\\File\\10PE64.wim", "Data\\Bin\\PACmd.7z",
                          "Data\\Bin\\Qemu.7z", "Data\\Bin\\7za.dll"};
  for (const char* rel : listed) EXPECT_TRUE(VerifyFile(c, program_ + rel)) << rel;
  // Two files outside the checked list: the stray one in Data\File has to be removed by the check,
  // while Data\Config has to survive it.
  WriteFileBytes(program_ + "Data\\File\\left-over.tmp", "not part of the payload");
  WriteFileBytes(program_ + "Data\\Config", "[Config]\r\n");
  EXPECT_TRUE(CheckDataFiles(c));
  EXPECT_FALSE(c.DataIncomplete);
  EXPECT_FALSE(Exists(program_ + "Data\\File\\left-over.tmp"));
  EXPECT_TRUE(Exists(program_ + "Data\\Config"));
  EXPECT_TRUE(Exists(program_ + "Data\\Hash"));
}

TEST_F(PayloadWin32, AlteredArchiveIsDamaged) {
  auto& c = Config();
  std::string bytes = ReadFileBytes(program_ + "Data\\File\\Driver.7z");
  // Flips the lowest bit of the middle byte, for example 0x41 to 0x40. The size stays the same, so
  // only a look at the content can notice it.
  bytes[bytes.size() / 2] ^= 1;
  WriteFileBytes(program_ + "Data\\File\\Driver.7z", bytes);
  EXPECT_FALSE(CheckDataFiles(c));
  EXPECT_TRUE(c.DataIncomplete);
  EXPECT_TRUE(Exists(program_ + "Data\\File\\Driver.7z")) << "never deleted";
}

TEST_F(PayloadWin32, PayloadArchivesHoldTheNamedTrees) {
  TSevenZipClass zip(Config());
  // All three archives unpack into the same work folder, and the list below covers them together.
  // Res.7z, opened further down, is itself one of the unpacked files.
  ASSERT_TRUE(zip.ExtractUD()) << zip.LastError;
  ASSERT_TRUE(zip.ExtractBoot()) << zip.LastError;
  ASSERT_TRUE(zip.ExtractOther()) << zip.LastError;
  EXPECT_EQ(zip.LastError, "");
  for (const char* rel : {"Fbinst.menu", "MYSET", "Res.7z", "Back.jpg", "VORI\\GRLDR", "VORI\\VORI\\Desk.jpg",
                          "VORI\\VORI\\GRUB\\MENU.LST", "VORI\\VORI\\GRUB\\MESSAGE",
                          "VORI\\VORI\\IMGS\\SUPPORT.IMG1", "BIOS\\NT5\\boot\\NTD.COM",
                          "BIOS\\NT5\\boot\\SETUPL03.BIN", "BIOS\\NT5\\boot\\W2K3", "BIOS\\NT5\\SRS\\F6IMG",
                          "BIOS\\NT6\\boot\\BCD", "BCD\\UD_8PEx86", "BCD\\UD_10PEx64", "BCD\\EFI_8PEx86",
                          "BCD\\EFI_10PEx64", "UEFI\\efi\\microsoft\\boot\\BCD", "UEFI\\efi\\microsoft\\boot\\B32",
                          "UEFI\\boot\\Boot.sdi", "EFI\\Microsoft\\Boot\\bootmgfw.efi",
                          "DUAL\\VORI\\GRUB\\MENU.LST", "grldr_cd.bin", "Other\\EFI\\boot\\bootx64.efi",
                          "Other\\VBX.ico", "Other\\VBX.txt", "Other\\Icon.ini", "Other\\我的工具.ico",
                          "Other\\我的工具.txt"})
    EXPECT_TRUE(Exists(Work(rel))) << rel;

  // The personalisation package opens with its own password.
  std::string error;
  // The static form takes library, archive, target and password directly, which allows a password
  // other than the one for the payload archives.
  ASSERT_TRUE(TSevenZipClass::ExtractArchive(ArchiveLibraryPath(Config()), Work("Res.7z"), Work("Res"), {},
                                             &error, Settings().resourcePassword))
      << error;
  EXPECT_NE(ReadFileBytes(Work("Res\\Config.ini")).find("[SynthMemTest]"), std::string::npos);
  // The same archive with the other password, into a folder of its own so that the files unpacked
  // before cannot hide a wrong success.
  EXPECT_FALSE(TSevenZipClass::ExtractArchive(ArchiveLibraryPath(Config()), Work("Res.7z"), Work("Res2"), {},
                                              &error, Settings().archivePassword))
      << "the archive password does not open it";

  EXPECT_TRUE(ClearWorkDir(Config()));
  // The work folder itself goes, not just its content.
  EXPECT_FALSE(Exists(Config().WorkDir));
}

TEST_F(PayloadWin32, UnverifiedPayloadIsNotOpened) {
  // The archive stays intact and only its listed digest changes, so the refusal comes from the
  // comparison and not from a broken file.
  Config().Hashes.Set("Data\\File\\Boot.7z", "00000000000000000000000000000000");
  TSevenZipClass zip(Config());
  EXPECT_FALSE(zip.ExtractBoot());
  EXPECT_EQ(zip.LastError, kFileVerifyError);
  // The check comes before unpacking: a refused archive leaves nothing in the work folder.
  EXPECT_FALSE(Exists(Work("BIOS")));
}

TEST_F(PayloadWin32, PersonalCopiesFollowTheArchive) {
  TSevenZipClass zip(Config());
  const std::string defaults = In("defaults");
  ASSERT_TRUE(zip.ExtractPersonalDefaults(defaults)) << zip.LastError;
  EXPECT_FALSE(Exists(defaults + "\\Fbinst.menu")) << "only the seven entries";
  CreateDirectoryW(win32::Widen(In("user")).c_str(), nullptr);
  // Each pair names an entry in the archive and the name of its copy in the user folder, as with
  // VORI\VORI\GRUB\MESSAGE and MSG. CopyFileW keeps the last write time, so the fresh copies carry
  // the times of the unpacked defaults.
  for (const auto& pair : kPersonalPairs) {
    ASSERT_TRUE(CopyFileW(win32::Widen(defaults + "\\" + pair.entry).c_str(),
                          win32::Widen(In("user\\") + pair.copy).c_str(), FALSE))
        << pair.entry;
  }
  EXPECT_TRUE(zip.PersonalCopiesCurrent()) << zip.LastError;

  // The existence-only copies may hold anything.
  WriteFileBytes(In("user\\MYSET"), "[Veltrobox]\r\nSynthMemTest=0\r\n");
  WriteFileBytes(In("user\\MENU.LST"), "title edited by the user\r\n");
  EXPECT_TRUE(zip.PersonalCopiesCurrent());

  // A copy two seconds younger is stale.
  HANDLE h = CreateFileW(win32::Widen(In("user\\MSG")).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                         0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FILETIME ft;
  GetFileTime(h, nullptr, nullptr, &ft);
  // FILETIME is split into two 32-bit halves; the union joins them, so a carry out of the low half
  // reaches the high one.
  ULARGE_INTEGER t;
  t.LowPart = ft.dwLowDateTime;
  t.HighPart = ft.dwHighDateTime;
  // The unit is 100 ns, so 20,000,000 of them make 2 seconds.
  t.QuadPart += 20'000'000;
  ft.dwLowDateTime = t.LowPart;
  ft.dwHighDateTime = t.HighPart;
  // Only the last write time is set; the null pointers leave creation and access time alone.
  SetFileTime(h, nullptr, nullptr, &ft);
  CloseHandle(h);
  EXPECT_FALSE(zip.PersonalCopiesCurrent());

  // So is a missing one.
  CopyFileW(win32::Widen(defaults + "\\VORI\\VORI\\GRUB\\MESSAGE").c_str(), win32::Widen(In("user\\MSG")).c_str(),
            FALSE);
  // Copying the default over MSG brings its old time back, so the deletion that follows is the
  // only difference left.
  EXPECT_TRUE(zip.PersonalCopiesCurrent());
  DeleteFileW(win32::Widen(In("user\\Desk.tmp")).c_str());
  EXPECT_FALSE(zip.PersonalCopiesCurrent());
}

TEST_F(PayloadWin32, ToolArchivesYieldTheirPrograms) {
  auto& c = Config();
  std::string error;
  const std::string partAssist = c.WorkDir + "PACMDforUSB\\PartAssist.exe";
  // The target is the work folder itself, and both PACMDforUSB folders appear directly below it.
  // Qemu gets a subfolder of its own as target instead.
  ASSERT_TRUE(EnsureTool(c, c.ToolDir + "PACmd.7z", partAssist, c.WorkDir, error)) << error;
  EXPECT_TRUE(Exists(c.WorkDir + "PACMDforUSB_NT5\\PartAssist.exe"));
  const std::string qemu = c.WorkDir + "Qemu\\myqemu.exe";
  ASSERT_TRUE(EnsureTool(c, c.ToolDir + "Qemu.7z", qemu, c.WorkDir + "Qemu\\", error)) << error;
  EXPECT_TRUE(Exists(c.WorkDir + "Qemu\\efi64.bin"));
  // A tool archive that does not hold the program.
  EXPECT_FALSE(EnsureTool(c, c.ToolDir + "Qemu.7z", c.WorkDir + "Qemu2\\qemu.exe", c.WorkDir + "Qemu2\\", error));
  // The archive yields myqemu.exe while qemu.exe was asked for, so unpacking alone is not enough:
  // the wanted program has to be there afterwards.
  EXPECT_EQ(error, kFileExtractError);
}

TEST_F(PayloadWin32, RepairRestoresTheLibraryFromTheProgram) {
  CarriedFromProgram archives(platform::Archives());
  // The wrapper has already taken its reference to the real archives, so replacing the pointer now
  // does not make it call itself.
  platform::Os().archives = &archives;
  auto& c = Config();
  const std::string library = c.ToolDir + "7za.dll";
  // Damaged, and read-only.
  WriteFileBytes(library, "MZ not the library any more");
  // Set after the damaged content is written, because a read-only file could not be overwritten by
  // the line before. The repair has to get past the attribute.
  SetFileAttributesW(win32::Widen(library).c_str(), FILE_ATTRIBUTE_READONLY);
  // Makes sure the damage is noticed at all; otherwise the check after the repair would prove
  // nothing.
  ASSERT_FALSE(VerifyFile(c, library));
  ASSERT_NO_THROW(RepairToolFiles(c));
  EXPECT_TRUE(VerifyFile(c, library));
  // The restored library works.
  TSevenZipClass zip(c);
  EXPECT_TRUE(zip.ExtractOther()) << zip.LastError;

  // Missing altogether.
  DeleteFileW(win32::Widen(library).c_str());
  ASSERT_NO_THROW(RepairToolFiles(c));
  EXPECT_TRUE(VerifyFile(c, library));
  // archives is a local object, so the platform is installed afresh before it goes out of scope,
  // and the simulated disks are then laid over it again.
  win32::InstallWin32Platform();
  disk::LaySimulatedDisks();
}

}  // namespace
}  // namespace vbx::testing
