// Personalisation on Windows: the synthetic payload's UD.7z and Res.7z through
// the real archive library, and the editor stand-in writing the custom files.
#include <memory>
#include <string>

#include "boot/CustomDiyClass.h"
#include "payload/PayloadDigest.h"
#include "payload/PayloadMembers.h"
#include "core/AppConfig.h"
#include "platform/win32/Win32TestSupport.h"

namespace vbx::testing {
namespace {

// Gives the path of a file in the generated payload, which lies beside the test program. The tests
// copy from there and do not change it.
std::string Generated(const std::string& rel) {
  return path::Join(ExeDir(), "payload\\program\\" + rel);
}

// True for folders as well as files, as PackageDir is checked with it too. A failed query of
// whatever cause counts as not there.
bool FileThere(const std::string& p) {
  return GetFileAttributesW(win32::Widen(p).c_str()) != INVALID_FILE_ATTRIBUTES;
}

class CustomDiyWin32 : public Win32Test {
 protected:
  void SetUp() override {
    Win32Test::SetUp();
    ASSERT_TRUE(FileThere(Generated("Data\\Hash"))) << "the payload generator has not run";
    // Parents come before their children, so each call adds a single level.
    for (const char* d : {"program", "program\\Data", "program\\Data\\Bin", "program\\Data\\File",
                          "appdata", "appdata\\Veltrobox"})
      MakeDir(d);
    // The closing backslash matters: the paths below are made by plain concatenation.
    const std::string program = In("program") + "\\";
    for (const char* rel : {"Data\\Bin\\7za.dll", "Data\\File\\UD.7z", "Data\\Hash"})
      ASSERT_TRUE(CopyFileW(win32::Widen(Generated(rel)).c_str(),
                            win32::Widen(program + rel).c_str(), FALSE))
          << rel;
    const std::string standin = path::Join(ExeDir(), "standins\\Diy.exe");
    ASSERT_TRUE(CopyFileW(win32::Widen(standin).c_str(),
                          win32::Widen(program + "Data\\Bin\\Diy.exe").c_str(), FALSE))
        << standin;

    config_ = std::make_unique<TAppConfig>(std::make_unique<PayloadMembers>());
    TAppConfig& c = *config_;
    c.ProgramDir = program;
    c.ProgramPath = program + "Veltrobox.exe";
    // The folders assigned after this call are the ones that hold, so it has to stay above them.
    c.SetAppDir(program);
    c.ToolDir = program + "Data\\Bin\\";
    c.PayloadDir = program + "Data\\File\\";
    c.UserDataDir = In("appdata\\Veltrobox") + "\\";
    // Derived from UserDataDir, which must be set first.
    c.CustomDir = c.UserDataDir + "Custom\\";
    c.Hashes.LoadText(ReadFileBytes(c.HashFile));
    c.Payload().MergeBuiltIns(c.Hashes);
    const std::string diy = c.ToolDir + "Diy.exe";
    c.Hashes.Set(DigestKey(c.ProgramDir, diy), FileDigest(diy));

    wchar_t saved[1024] = {};
    const DWORD got = GetEnvironmentVariableW(L"APPDATA", saved, 1024);
    // On success the call returns the length without the terminator; for a value that is too long
    // it returns the size needed. A result from 1 to 1023 therefore means that saved holds the
    // whole value.
    if (got > 0 && got < 1024) savedAppData_ = saved;
    // UserDataDir is the Veltrobox folder below this one, so a child process that starts from
    // APPDATA arrives at the same files as the configuration.
    SetEnvironmentVariableW(L"APPDATA", win32::Widen(In("appdata")).c_str());
    // The payload's defaults select SynthMemTest only; the "user" turns both round.
    SetEnvironmentVariableW(L"VBX_DIY_DESELECT", L"SynthMemTest");
    SetEnvironmentVariableW(L"VBX_DIY_SELECT", L"SynthDosTools");
  }
  void TearDown() override {
    // SetUp does not set this one; the test of the failing editor does.
    SetEnvironmentVariableW(L"VBX_STANDIN_MODE", nullptr);
    SetEnvironmentVariableW(L"VBX_DIY_DESELECT", nullptr);
    SetEnvironmentVariableW(L"VBX_DIY_SELECT", nullptr);
    // An empty saved value removes the variable instead of leaving it pointing into the test
    // folder.
    SetEnvironmentVariableW(L"APPDATA", savedAppData_.empty() ? nullptr : savedAppData_.c_str());
    config_.reset();
    Win32Test::TearDown();
  }

  std::unique_ptr<TAppConfig> config_;
  std::wstring savedAppData_;
};

TEST_F(CustomDiyWin32, EditorWritesTheCustomFilesAndTheSelectionDecidesTheImages) {
  TAppConfig& c = *config_;
  TCustomDiyClass diy(c);
  ASSERT_TRUE(diy.RunEditor()) << diy.LastError;
  const std::string custom = c.CustomDir;
  // The custom files carry other names than their sources: MSG becomes MESSAGE and Desk.tmp
  // becomes Desk.jpg, with the same bytes.
  EXPECT_EQ(ReadFileBytes(custom + "MESSAGE"), ReadFileBytes(c.UserDataDir + "MSG"));
  EXPECT_EQ(ReadFileBytes(custom + "Desk.jpg"), ReadFileBytes(c.UserDataDir + "Desk.tmp"));
  EXPECT_TRUE(FileThere(custom + "MENU.LST"));
  // Once the editor has written MYSET in the custom folder, the selection is read from there and
  // no longer from the payload's defaults.
  EXPECT_EQ(diy.SelectionFile(), custom + "MYSET") << ReadFileBytes(custom + "MYSET");
  EXPECT_NE(ReadFileBytes(custom + "MYSET").find("SynthMemTest=0"), std::string::npos) << ReadFileBytes(custom + "MYSET");

  ASSERT_TRUE(diy.OpenPackage()) << diy.LastError;
  ASSERT_EQ(diy.ItemCount(), 2);
  EXPECT_EQ(diy.GetName(0), "SynthMemTest");
  EXPECT_EQ(diy.GetName(1), "SynthDosTools");
  EXPECT_FALSE(diy.GetSelected("SynthMemTest")) << "de-selected in the editor";
  EXPECT_TRUE(diy.GetSelected("SynthDosTools")) << "selected in the editor";
  // Kept before closing, because the check afterwards needs the path of a folder that should be
  // gone.
  const std::string package = diy.PackageDir();
  diy.ClosePackage();
  EXPECT_FALSE(FileThere(package));

  ASSERT_TRUE(diy.ExtractUDImages()) << diy.LastError;
  const std::string images = c.WorkDir + "VORI\\VORI\\IMGS\\";
  // With SynthMemTest off and SynthDosTools on, the first image is left out and the second is
  // extracted. The third comes out as well.
  EXPECT_FALSE(FileThere(images + "SUPPORT.IMG1"));
  EXPECT_TRUE(FileThere(images + "SUPPORT.IMG2"));
  EXPECT_TRUE(FileThere(images + "SUPPORT.IMG3"));
}

TEST_F(CustomDiyWin32, StaleCopiesRemoveTheUsersFilesAndComeBackFromTheDefaults) {
  TAppConfig& c = *config_;
  TCustomDiyClass diy(c);
  ASSERT_TRUE(diy.RunEditor()) << diy.LastError;
  ASSERT_TRUE(FileThere(c.CustomDir + "MYSET"));
  // The default picture is read before it is overwritten, to compare with what the reset brings
  // back.
  const std::string desk = ReadFileBytes(c.UserDataDir + "Desk.tmp");
  // Nothing has changed yet, so this call must leave the user's selection alone.
  ASSERT_TRUE(diy.PrepareCopies()) << "current copies are kept";
  EXPECT_TRUE(FileThere(c.CustomDir + "MYSET"));

  // One copy that differs from its original is enough to reset the whole user folder, including
  // own.txt, which no default replaces.
  WriteFileBytes(c.UserDataDir + "Desk.tmp", "a picture of another size");
  WriteFileBytes(c.UserDataDir + "own.txt", "the user's own file");
  ASSERT_TRUE(diy.PrepareCopies()) << diy.LastError;
  EXPECT_EQ(ReadFileBytes(c.UserDataDir + "Desk.tmp"), desk);
  EXPECT_FALSE(FileThere(c.UserDataDir + "own.txt"));
  EXPECT_FALSE(FileThere(c.CustomDir + "MYSET")) << "the custom folder went with the reset";
  EXPECT_TRUE(FileThere(c.UserDataDir + "gfba"));
}

TEST_F(CustomDiyWin32, EditorToldToFailWritesNothing) {
  SetEnvironmentVariableW(L"VBX_STANDIN_MODE", L"fail");
  TCustomDiyClass diy(*config_);
  // RunEditor reports that the editor ran, not that it saved anything. A caller that needs the
  // custom files has to look for them.
  EXPECT_TRUE(diy.RunEditor()) << "it ran to its end";
  EXPECT_TRUE(FileThere(config_->UserDataDir + "Desk.tmp")) << "the copies were prepared";
  EXPECT_FALSE(FileThere(config_->CustomDir + "MYSET"));
  EXPECT_FALSE(FileThere(config_->CustomDir + "Desk.jpg"));
}

}  // namespace
}  // namespace vbx::testing
