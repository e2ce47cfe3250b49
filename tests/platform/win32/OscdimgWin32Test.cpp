// The ISO mastering driver against the oscdimg stand-in, and the recognition
// of the image it writes.
#include <memory>

#include "boot/OscdimgClass.h"
#include "payload/PayloadDigest.h"
#include "payload/PayloadMembers.h"
#include "core/AppConfig.h"
#include "platform/win32/Win32TestSupport.h"

namespace vbx::testing {
namespace {

class OscdimgWin32 : public Win32Test {
 protected:
  void SetUp() override {
    Win32Test::SetUp();
    config_ = std::make_unique<TAppConfig>(std::make_unique<PayloadMembers>());
    MakeDir("tools");
    MakeDir("tools\\Oscdimg");
    config_->ToolDir = In("tools") + "\\";
    const std::string folder = config_->ToolDir + "Oscdimg\\";
    const std::string standin = path::Join(ExeDir(), "standins\\oscdimg_amd64.exe");
    ASSERT_TRUE(CopyFileW(win32::Widen(standin).c_str(),
                          win32::Widen(folder + "oscdimg_amd64.exe").c_str(), FALSE))
        << standin;
    WriteFileBytes(folder + "etfsboot.com", "etfs boot sector");
    WriteFileBytes(folder + "efisys.bin", "efi boot image");
    WriteFileBytes(folder + "grldr", "grub4dos loader");
    // The digests are taken after the files are written, so they match at first, and a later
    // change to one of these files shows up as a mismatch. grldr gets no entry.
    for (const char* name : {"oscdimg_amd64.exe", "etfsboot.com", "efisys.bin"})
      config_->Hashes.Set(DigestKey(config_->ProgramDir, folder + name), FileDigest(folder + name));
    tool_ = std::make_unique<TOscdimgClass>(*config_);

    MakeDir("T");
    MakeDir("T\\DUAL");
    MakeDir("T\\DUAL\\VORI");
    WriteFileBytes(In("T\\DUAL\\GRLDR"), "loader");
    WriteFileBytes(In("T\\DUAL\\VORI\\10PE64.wim"), "pe image");
    WriteFileBytes(In("T\\grldr_cd.bin"), "cd loader");
  }
  void TearDown() override {
    // The variable belongs to the whole process, so a test that stopped halfway would otherwise
    // pass its failure mode on to the next one.
    SetEnvironmentVariableW(L"VBX_STANDIN_MODE", nullptr);
    // The tool was built on *config_, so it goes before the configuration.
    tool_.reset();
    config_.reset();
    Win32Test::TearDown();
  }

  std::unique_ptr<TAppConfig> config_;
  std::unique_ptr<TOscdimgClass> tool_;
};

TEST_F(OscdimgWin32, DualBootImage) {
  auto& tool = *tool_;
  EXPECT_EQ(path::ExtractFileName(tool.ToolPath), "oscdimg_amd64.exe");
  const std::string iso = In("out\\Veltrobox.iso");
  ASSERT_TRUE(tool.MakeIsoDual(In("T\\DUAL\\"), In("T\\grldr_cd.bin"), kIsoLabel, iso))
      << tool.LastError;
  EXPECT_EQ(tool.LastError, "");
  EXPECT_TRUE(IsIsoImage(iso));
  const std::string bytes = ReadFileBytes(iso);
  EXPECT_NE(bytes.find("form=dual"), std::string::npos);
  EXPECT_NE(bytes.find("label=青柚子U盘"), std::string::npos);
  EXPECT_NE(bytes.find("VORI\\10PE64.wim"), std::string::npos);
  EXPECT_NE(bytes.find("efisys.bin"), std::string::npos);
}

TEST_F(OscdimgWin32, GrubAndPeForms) {
  auto& tool = *tool_;
  const std::string nt5 = In("T\\DUAL\\VORI\\03PE.iso"), nt6 = In("PE\\10PE.iso");
  // The source folder is given without a closing backslash here and with one for the NT6 form;
  // both have to work.
  ASSERT_TRUE(tool.MakeIsoNT5(In("T\\DUAL\\VORI"), nt5, "")) << tool.LastError;
  EXPECT_NE(ReadFileBytes(nt5).find("form=nt5"), std::string::npos);
  ASSERT_TRUE(tool.MakeIsoNT6(In("T\\DUAL\\"), nt6, "")) << tool.LastError;
  EXPECT_NE(ReadFileBytes(nt6).find("form=nt6"), std::string::npos);
  EXPECT_TRUE(IsIsoImage(nt6));
  // This file holds only the text "cd loader", so recognition has to go by content and refuse it.
  EXPECT_FALSE(IsIsoImage(In("T\\grldr_cd.bin")));
}

TEST_F(OscdimgWin32, FailuresCarryTheLastLine) {
  auto& tool = *tool_;
  EXPECT_FALSE(tool.MakeIsoNT6(In("missing"), In("x.iso"), ""));
  EXPECT_NE(tool.LastError.find("ERROR: Could not open source directory"), std::string::npos)
      << tool.LastError;
  SetEnvironmentVariableW(L"VBX_STANDIN_MODE", L"fail");
  EXPECT_FALSE(tool.MakeIsoNT6(In("T\\DUAL"), In("x.iso"), ""));
  EXPECT_EQ(tool.LastError, "ERROR: told to fail");
  SetEnvironmentVariableW(L"VBX_STANDIN_MODE", nullptr);

  // The failure mode is already off and the digest on record is still that of "efi boot image", so
  // the new content alone makes the next call fail.
  WriteFileBytes(config_->ToolDir + "Oscdimg\\efisys.bin", "changed");
  EXPECT_FALSE(tool.MakeIsoDual(In("T\\DUAL"), In("T\\grldr_cd.bin"), kIsoLabel, In("y.iso")));
  EXPECT_EQ(tool.LastError, "File verify error");
}

}  // namespace
}  // namespace vbx::testing
