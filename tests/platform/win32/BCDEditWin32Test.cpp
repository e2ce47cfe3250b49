// The boot configuration driver against the bcdedit stand-in: a local PE entry
// made, found, made default and removed again, in the system store and in a
// store file.
#include <memory>

#include "boot/BCDEditClass.h"
#include "payload/PayloadDigest.h"
#include "payload/PayloadMembers.h"
#include "core/AppConfig.h"
#include "platform/win32/Win32TestSupport.h"

namespace vbx::testing {
namespace {

constexpr const char* kWindowsLoader = "{5a1e7c0e-1111-4222-8333-444455556666}";

std::string SystemStore() {
  return std::string("regf\r\n") +
         "identifier {9dea862c-5cdd-4e70-acc1-f32b344d4795}\r\ntype bootmgr\r\n"
         "device partition=C:\r\ndescription Windows Boot Manager\r\n"
         "default " + kWindowsLoader + "\r\ndisplayorder " + kWindowsLoader + "\r\n\r\n"
         "identifier " + kWindowsLoader + "\r\ntype osloader\r\ncurrent yes\r\n"
         "device partition=C:\r\npath \\Windows\\system32\\winload.exe\r\n"
         "description Windows 7\r\n\r\n";
}

class BCDEditWin32 : public Win32Test {
 protected:
  void SetUp() override {
    Win32Test::SetUp();
    systemStore_ = In("system.bcd");
    WriteFileBytes(systemStore_, SystemStore());
    // The variable belongs to the whole process and is inherited by programs it starts, so each
    // test sets its own store file and TearDown has to remove it.
    SetEnvironmentVariableW(L"VBX_BCD_SYSTEM_STORE", win32::Widen(systemStore_).c_str());
    config_ = std::make_unique<TAppConfig>(std::make_unique<PayloadMembers>());
    config_->ToolDir = path::Join(ExeDir(), "standins") + "\\";
    tool_ = config_->ToolDir + "bcdedit.exe";
    ASSERT_NE(GetFileAttributesW(win32::Widen(tool_).c_str()), INVALID_FILE_ATTRIBUTES) << tool_;
    config_->Hashes.Set(DigestKey(config_->ProgramDir, tool_), FileDigest(tool_));
    bcd_ = std::make_unique<TBCDEditClass>(*config_);
    bcd_->UsesBcdProbe = [](TBCDEditClass&) { return true; };
    // LocalInstallState reports the earlier default through this callback. Tests clear previous_
    // before a repeated call, so that a value left by the last one cannot pass for a new report.
    bcd_->SetPreviousDefault = [this](const std::string& id) { previous_ = id; };
  }
  void TearDown() override {
    SetEnvironmentVariableW(L"VBX_BCD_SYSTEM_STORE", nullptr);
    SetEnvironmentVariableW(L"VBX_STANDIN_MODE", nullptr);
    // The driver was built on *config_, so it goes before the configuration.
    bcd_.reset();
    config_.reset();
    Win32Test::TearDown();
  }

  std::string systemStore_, tool_, previous_;
  std::unique_ptr<TAppConfig> config_;
  std::unique_ptr<TBCDEditClass> bcd_;
};

TEST_F(BCDEditWin32, LocalEntryInTheSystemStore) {
  auto& bcd = *bcd_;
  // This system has no editor of its own: the tool folder's copy, verified.
  ASSERT_EQ(bcd.ToolPath, tool_);
  EXPECT_FALSE(bcd.TempCopy);
  // The results seen in this test are 0, 1 and 2: the local install is incomplete, complete, or
  // complete and the default. The old default is reported even at 0.
  EXPECT_EQ(bcd.LocalInstallState(""), 0);
  EXPECT_EQ(previous_, kWindowsLoader);

  std::string ramdisk = kLocalRamdiskOptionsId;
  ASSERT_TRUE(bcd.CreateEntry("", ramdisk, "", "")) << bcd.LastError;
  EXPECT_EQ(ramdisk, kLocalRamdiskOptionsId);
  ASSERT_TRUE(bcd.SetElement("", ramdisk, "ramdisksdidevice", "partition=C:")) << bcd.LastError;
  ASSERT_TRUE(bcd.SetElement("", ramdisk, "ramdisksdipath", "\\VORI\\boot.sdi")) << bcd.LastError;
  std::string entry = kLocalPeEntryId;
  ASSERT_TRUE(bcd.CreateEntry("", entry, "OSLOADER", "Veltrobox PE")) << bcd.LastError;
  ASSERT_TRUE(bcd.SetElement("", entry, "device",
                             std::string("ramdisk=[C:]\\VORI\\10PE64.wim,") + kLocalRamdiskOptionsId))
      << bcd.LastError;
  ASSERT_TRUE(bcd.AddToDisplayOrder("", entry)) << bcd.LastError;
  ASSERT_TRUE(bcd.SetTimeout("", 5)) << bcd.LastError;

  // The stored value ramdisk=[C:]\VORI\10PE64.wim,{options id} comes back as a plain path: prefix,
  // brackets and options id are dropped. Likewise partition=C: becomes C: in the next check.
  EXPECT_EQ(bcd.GetDevice("", entry, false), "C:\\VORI\\10PE64.wim");
  EXPECT_EQ(bcd.GetDevice("", "{bootmgr}", false), "C:");
  EXPECT_EQ(bcd.GetPath("", "{current}", false), "\\Windows\\system32\\winload.exe");
  EXPECT_EQ(bcd.FindByDescription("", "veltrobox pe"), kLocalPeEntryId);
  EXPECT_TRUE(bcd.EntryExists("", kLocalRamdiskOptionsId));
  previous_.clear();
  EXPECT_EQ(bcd.LocalInstallState(""), 1);
  EXPECT_EQ(previous_, kWindowsLoader) << "the default behind the {current} alias";

  ASSERT_TRUE(bcd.SetDefault("", entry)) << bcd.LastError;
  previous_.clear();
  EXPECT_EQ(bcd.LocalInstallState(""), 2);
  // With the local entry itself as the default there is no earlier one to report, so previous_
  // stays empty.
  EXPECT_EQ(previous_, "");

  // Removing the ramdisk options alone leaves the entry, which is not enough.
  ASSERT_TRUE(bcd.DeleteEntry("", ramdisk)) << bcd.LastError;
  EXPECT_EQ(bcd.LocalInstallState(""), 0);

  // An error of the tool: its last line is the error.
  EXPECT_FALSE(bcd.DeleteEntry("", ramdisk));
  EXPECT_NE(bcd.LastError.find("cannot find"), std::string::npos) << bcd.LastError;
  std::string again = kLocalPeEntryId;
  // The id decides, not the description: new wording does not get past an id that is already in
  // the store.
  EXPECT_FALSE(bcd.CreateEntry("", again, "OSLOADER", "Twice"));
  EXPECT_EQ(bcd.LastError, "The specified entry already exists.");
}

TEST_F(BCDEditWin32, CopiesInAStoreFileAndDeletionByDescription) {
  auto& bcd = *bcd_;
  const std::string store = In("usb.bcd");
  WriteFileBytes(store, SystemStore());
  ASSERT_TRUE(IsStoreFile(store));
  std::string first, second;
  ASSERT_TRUE(bcd.CopyEntry(store, "{current}", "Win10 PE", first)) << bcd.LastError;
  ASSERT_TRUE(bcd.CopyEntry(store, "{current}", "Win10 PE", second)) << bcd.LastError;
  // Braces, 32 hex digits and 4 hyphens: 2 + 32 + 4 = 38.
  EXPECT_EQ(first.size(), 38u) << first;
  // Equal descriptions still get separate ids, which gives DeleteByDescription two matches to
  // remove.
  EXPECT_NE(first, second);
  EXPECT_TRUE(bcd.EntryExists(store, first));
  EXPECT_FALSE(bcd.EntryExists("", first)) << "the system store is untouched";
  EXPECT_EQ(ReadFileBytes(systemStore_), SystemStore());

  ASSERT_TRUE(bcd.DeleteByDescription(store, "Win10 PE")) << bcd.LastError;
  EXPECT_FALSE(bcd.EntryExists(store, first));
  EXPECT_FALSE(bcd.EntryExists(store, second));
  EXPECT_TRUE(bcd.EntryExists(store, kWindowsLoader));

  // A file that is not a hive addresses the system store.
  const std::string text = In("notes.txt");
  WriteFileBytes(text, "not a store");
  EXPECT_FALSE(IsStoreFile(text));
  // (the plain listing shows the running loader by its alias)
  EXPECT_EQ(bcd.FindByDescription(text, "Windows 7"), "{current}");
  EXPECT_EQ(bcd.FindByDescription(text, "Win10 PE"), "") << "the system store never had the copies";

  // Export of the system store.
  const std::string exported = In("export.bcd");
  ASSERT_TRUE(bcd.ExportStore(exported)) << bcd.LastError;
  EXPECT_TRUE(IsStoreFile(exported));
}

TEST_F(BCDEditWin32, FailingToolAndUnverifiedTool) {
  auto& bcd = *bcd_;
  SetEnvironmentVariableW(L"VBX_STANDIN_MODE", L"fail");
  EXPECT_FALSE(bcd.SetTimeout("", 3));
  EXPECT_EQ(bcd.LastError, "bcdedit: told to fail");
  SetEnvironmentVariableW(L"VBX_STANDIN_MODE", L"junk");
  EXPECT_TRUE(bcd.SetTimeout("", 3)) << "one line is taken as the success message";
  SetEnvironmentVariableW(L"VBX_STANDIN_MODE", nullptr);

  // The driver already exists, yet its next call fails: the digest is checked when the tool is
  // used, not just at construction.
  config_->Hashes.Set(DigestKey(config_->ProgramDir, tool_), "00000000000000000000000000000000");
  EXPECT_FALSE(bcd.SetTimeout("", 3));
  EXPECT_EQ(bcd.LastError, "File verify error");
}

}  // namespace
}  // namespace vbx::testing
