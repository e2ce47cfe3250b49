// The grub4dos installer against the grubinst stand-in on a simulated machine,
// and its menu edits on real files.
#include <memory>

#include "payload/PayloadDigest.h"
#include "payload/PayloadMembers.h"
#include "core/AppConfig.h"
#include "disk/GrubInstClass.h"
#include "disk/SimulatedDisks.h"
#include "disk/SimulatedMachine.h"
#include "platform/win32/SimulatedMachineTestSupport.h"

namespace vbx::testing {
namespace {

class GrubInstWin32 : public SimulatedMachineTest {
 protected:
  GrubInstWin32() : SimulatedMachineTest(3, true) {}

  void SetUp() override {
    SimulatedMachineTest::SetUp();
    if (HasFatalFailure()) return;
    TrustTool("grubinst.exe");
    if (HasFatalFailure()) return;
    grub_ = std::make_unique<disk::TGrubInstClass>(*config_);
  }
  void TearDown() override {
    grub_.reset();
    SimulatedMachineTest::TearDown();
  }

  std::string MbrArea() {
    std::string bytes;
    // Five sectors of 512 bytes. EXPECT is used because the ASSERT macros work only in functions
    // that return void.
    EXPECT_TRUE(disk::ReadImage(stick_.image, 0, 2560, bytes));
    return bytes;
  }
  size_t Partitions() {
    auto parts = disk::ReadSimulatedPartitions(stick_);
    return parts ? parts->size() : 0;
  }

  std::unique_ptr<disk::TGrubInstClass> grub_;
};

TEST_F(GrubInstWin32, InstallAndRestore) {
  auto& g = *grub_;
  const std::string before = MbrArea();
  ASSERT_EQ(Partitions(), 1u);
  EXPECT_FALSE(disk::MbrAreaHasGrub(before, "grvbx"));

  // The save file is used only when it exists already.
  const std::string save = In("mbr.bak");
  WriteFileBytes(save, "");
  ASSERT_TRUE(g.InstallMBR(3, "C:\\grvbx", save, "F9", 5)) << g.LastError;
  EXPECT_TRUE(disk::MbrAreaHasGrub(MbrArea(), "grvbx"));
  // Shows that the loader name is written into the boot code; the path given above is reduced to
  // its file name.
  EXPECT_FALSE(disk::MbrAreaHasGrub(MbrArea(), "grldr"));
  EXPECT_EQ(Partitions(), 1u) << "the partition table stays";
  EXPECT_EQ(ReadFileBytes(save), before.substr(0, 512));

  ASSERT_TRUE(g.RestoreMBR(3, "")) << g.LastError;
  EXPECT_EQ(MbrArea().substr(0, 512), before.substr(0, 512));
  EXPECT_FALSE(disk::MbrAreaHasGrub(MbrArea(), "grvbx"));
  // The first restore uses up the kept MBR, so a second one finds none.
  EXPECT_FALSE(g.RestoreMBR(3, "")) << "nothing left to restore";
  EXPECT_NE(g.LastError.find("no previous MBR"), std::string::npos) << g.LastError;

  ASSERT_TRUE(g.InstallMBR(3, "grvbx", In("absent.bak"), "", 0)) << g.LastError;
  EXPECT_TRUE(disk::MbrAreaHasGrub(MbrArea(), "grvbx"));
  // The save file still holds sector 0 from before the first install, so it can undo the second
  // one too.
  ASSERT_TRUE(g.RestoreMBR(3, save)) << g.LastError;
  EXPECT_EQ(MbrArea().substr(0, 512), before.substr(0, 512));
}

TEST_F(GrubInstWin32, Failures) {
  auto& g = *grub_;
  EXPECT_FALSE(g.InstallMBR(0, "grvbx", "", "", 3)) << "the GPT system disk";
  EXPECT_NE(g.LastError.find("GPT"), std::string::npos) << g.LastError;
  EXPECT_FALSE(g.InstallMBR(9, "grvbx", "", "", 3));
  EXPECT_NE(g.LastError.find("no disk 9"), std::string::npos) << g.LastError;

  for (const wchar_t* mode : {L"fail", L"junk", L"flood"}) {
    SetEnvironmentVariableW(L"VBX_STANDIN_MODE", mode);
    // Cleared on each pass so that a message from the previous mode cannot satisfy the check.
    g.LastError.clear();
    EXPECT_FALSE(g.InstallMBR(3, "grvbx", "", "F11", 3));
    EXPECT_FALSE(g.LastError.empty());
  }
  // Depends on flood being the last mode in the list.
  EXPECT_EQ(g.LastError.size(), 65535u);
  SetEnvironmentVariableW(L"VBX_STANDIN_MODE", nullptr);
  EXPECT_FALSE(disk::MbrAreaHasGrub(MbrArea(), "grvbx")) << "nothing was written";
}

TEST_F(GrubInstWin32, MenuEditsOfARealLoaderFile) {
  auto& g = *grub_;
  const std::string loader = In("grvbx");
  // The explicit length 17 keeps the zero byte, at which the literal would otherwise end. The
  // "timeout 0" among the code bytes is a decoy: the menu search must not take it for the start of
  // the menu.
  const std::string code = std::string("GRLDR\0\x01timeout 0\x90", 17) + std::string(3000, '\xCC');
  WriteFileBytes(loader, code + "timeout 0\ndefault 0\ntitle A\nboot\ntitle B\nboot\n");
  // Entries count from 1, so this removes title A; title B then becomes entry 1 for the password
  // call, which sets both a global password and one inside the entry.
  ASSERT_TRUE(g.RemoveMenuEntry(loader, 1));
  EXPECT_EQ(ReadFileBytes(loader), code + "timeout 0\ndefault 0\ntitle B\nboot\n");
  ASSERT_TRUE(g.SetMenuPassword(loader, "pw", 1));
  EXPECT_EQ(ReadFileBytes(loader), code + "timeout 0\npassword=pw\ndefault 0\ntitle B\n\tpassword=pw\nboot\n");
}

}  // namespace
}  // namespace vbx::testing
