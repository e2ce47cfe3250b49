// The simulated computer's own boot configuration as the program finds it:
// a machine of each boot kind made, the engine composed over it as the
// program composes it, and what the boot configuration editor then knows:
// whether the computer uses BCD, its boot partition, the system disk's mark
// and boot type, the boot manager's device, the local-mode state and the
// store-health check.
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "boot/BCDEditClass.h"
#include "core/AppConfig.h"
#include "core/EnvProbes.h"
#include "core/Path.h"
#include "core/TextHelpers.h"
#include "disk/SimulatedDisks.h"
#include "disk/SimulatedMachine.h"
#include "fakes/FakeEngine.h"
#include "payload/PayloadDigest.h"
#include "payload/PayloadMembers.h"
#include "platform/VolumeTools.h"
#include "platform/win32/Win32TestSupport.h"
#include "platform/win32/Win32UiInvoker.h"
#include "tasks/Engine.h"

namespace vbx::testing {
namespace {

using disk::MachineBoot;

constexpr uint64_t kMiB = 1048576;

class MachineBootWin32 : public Win32Test {
 protected:
  void SetUp() override {
    Win32Test::SetUp();
    // Drive letters are shared by every process of the prefix: machines take turns.
    turn_ = CreateMutexW(nullptr, FALSE, L"VeltroboxSimulatedMachineTests");
    ASSERT_TRUE(turn_);
    WaitForSingleObject(turn_, INFINITE);
    drivesBefore_ = GetLogicalDrives();
    // The system store is the machine's own.
    SetEnvironmentVariableW(L"VBX_BCD_SYSTEM_STORE", nullptr);
    windowsRoot_ = path::DriveRoot(GetWindowsDir());
    ASSERT_FALSE(windowsRoot_.empty());
  }
  void TearDown() override {
    engine_.reset();
    config_.reset();
    SetEnvironmentVariableW(L"VBX_SIMULATED_DISKS", nullptr);
    disk::RemoveSimulatedMachine(machine_);
    EXPECT_EQ(GetLogicalDrives(), drivesBefore_) << "every letter given back";
    if (turn_) {
      ReleaseMutex(turn_);
      CloseHandle(turn_);
    }
    Win32Test::TearDown();
  }

  // Makes the machine and composes the engine over it with its disks listed.
  // (A machine per folder: wine keeps a profile file it has read even
  // after the file was deleted, so a second manifest gets a name of its own.)
  void Make(MachineBoot boot, const std::string& folder = "sim") {
    ASSERT_TRUE(disk::MakeSimulatedMachine(In(folder), false, machine_, boot));
    SetEnvironmentVariableW(L"VBX_SIMULATED_DISKS", win32::Widen(machine_.manifest).c_str());
    config_ = std::make_unique<TAppConfig>(std::make_unique<PayloadMembers>());
    config_->ToolDir = path::Join(ExeDir(), "standins") + "\\";
    const std::string tool = config_->ToolDir + kBcdEditName;
    ASSERT_TRUE(FileThere(tool)) << tool;
    config_->Hashes.Set(DigestKey(config_->ProgramDir, tool), FileDigest(tool));
    volumeTools_ = win32::MakeVolumeTools();
    engine_ = std::make_unique<TEngine>(*config_, invoker_, network_, *volumeTools_);
    engine_->bcd.SetPreviousDefault = [this](const std::string& id) { previous_.push_back(id); };
    ASSERT_TRUE(engine_->disks.RefreshAndScan());
    ASSERT_EQ(engine_->bcd.ToolPath, tool) << "the stand-in, not a system copy";
  }

  static bool FileThere(const std::string& file) {
    return GetFileAttributesW(win32::Widen(file).c_str()) != INVALID_FILE_ATTRIBUTES;
  }
  // The folder of disk 0's partition that starts at 1 MiB (the boot partition).
  std::string BootFolder() const { return path::Join(machine_.folder, "disk0-fixed.img.parts\\1048576"); }

  disk::SimulatedMachine machine_;
  std::unique_ptr<TAppConfig> config_;
  std::unique_ptr<TEngine> engine_;
  std::vector<std::string> previous_;
  std::string windowsRoot_;

 private:
  win32::Win32UiInvoker invoker_;
  fakes::OfflineNetwork network_;
  std::unique_ptr<platform::IVolumeTools> volumeTools_;
  HANDLE turn_ = nullptr;
  DWORD drivesBefore_ = 0;
};

TEST_F(MachineBootWin32, EachKindOfMachineShowsItsBootConfiguration) {
  struct Case {
    const char* name;
    MachineBoot boot;
    bool usesBcd;
    const char* bootFileSystem;  // of the boot partition, at 1 MiB on disk 0
    bool systemDisk;
    uint32_t bootType;
    const char* bootDevice;
    std::vector<const char*> bootFiles;  // below the boot partition's folder
  } cases[] = {
      {"UEFI", MachineBoot::Uefi, true, "FAT32", true, disk::kBootUefi, "\\Device\\HarddiskVolume101",
       {"EFI\\Microsoft\\Boot\\BCD", "EFI\\Microsoft\\Boot\\bootmgfw.efi"}},
      {"BIOS Windows 7", MachineBoot::Bios7, true, "NTFS", true, disk::kBootBios, "\\Device\\HarddiskVolume101",
       {"Boot\\BCD", "bootmgr"}},
      {"Windows XP", MachineBoot::WindowsXp, false, "NTFS", false, disk::kBootUnknown, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make(c.boot, std::string("sim ") + c.name);
    if (HasFatalFailure()) return;
    for (const char* file : c.bootFiles) EXPECT_TRUE(FileThere(path::Join(BootFolder(), file))) << file;
    TEngine& engine = *engine_;

    EXPECT_EQ(engine.bcd.UsesBCD(), c.usesBcd);
    EXPECT_EQ(engine.bcd.BootDevice, c.bootDevice);
    auto fixed = engine.disks.GetItems(0);
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->systemDisk, c.systemDisk);
    EXPECT_EQ(fixed->bootType, c.bootType);

    auto boot = engine.disks.FindBootPartition();
    ASSERT_TRUE(boot);
    EXPECT_EQ(boot->diskNumber, 0);
    EXPECT_EQ(boot->startOffset, kMiB);
    EXPECT_EQ(boot->fileSystem, c.bootFileSystem);
    if (c.boot == MachineBoot::WindowsXp) {
      EXPECT_TRUE(path::SameText(boot->letter, path::ExcludeTrailingDelimiter(windowsRoot_)))
          << "the Windows partition boots";
    } else {
      EXPECT_EQ(boot->volumeDevice, c.bootDevice) << "the boot manager's device is the boot partition";
      EXPECT_EQ(boot->workingStyle, c.bootType);
    }
    if (c.boot == MachineBoot::Bios7) {
      EXPECT_EQ(boot->label, "System Reserved");
    }

    // No local mode on a fresh machine; the running entry is the one to restore.
    previous_.clear();
    EXPECT_EQ(engine.bcd.LocalInstallState(""), 0);
    ASSERT_EQ(previous_.size(), 1u);
    if (c.usesBcd) {
      EXPECT_TRUE(engine.bcd.EntryExists("", previous_[0])) << previous_[0];
      EXPECT_EQ(engine.bcd.GetPath("", previous_[0], true),
                c.bootType == disk::kBootUefi ? "\\Windows\\system32\\winload.efi"
                                              : "\\Windows\\system32\\winload.exe");
    } else {
      EXPECT_EQ(previous_[0], "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS");
    }
    EXPECT_TRUE(engine.bcd.StoreHealthy(windowsRoot_));

    std::string listing;
    ASSERT_TRUE(engine.bcd.Enumerate("", true, false, listing));
    if (c.usesBcd) {
      EXPECT_NE(listing.find("{bootmgr}"), std::string::npos) << listing;
    } else {
      // Windows XP has no store: the editor fails as the real one does.
      EXPECT_EQ(SplitLines(Trim(listing)).size(), 2u) << listing;
      EXPECT_FALSE(engine.bcd.ExportStore(In("export.bcd")));
      EXPECT_EQ(engine.bcd.LastError, "The boot configuration data store could not be opened.");
    }

    engine_.reset();
    config_.reset();
    SetEnvironmentVariableW(L"VBX_SIMULATED_DISKS", nullptr);
    disk::RemoveSimulatedMachine(machine_);
  }
}

TEST_F(MachineBootWin32, WindowsXpKeepsTheLocalEntryInBootIni) {
  Make(MachineBoot::WindowsXp);
  if (HasFatalFailure()) return;
  const std::string bootIni = windowsRoot_ + "boot.ini";
  const std::string loader = windowsRoot_ + "grvbx";
  const std::string xp = "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS";
  const std::string key = "C:\\grvbx";  // boot.ini names the Windows drive C: always
  ASSERT_EQ(loader, key) << "the prefix's Windows drive is C:";
  for (const char* file : {"boot.ini", "NTDETECT.COM", "ntldr"})
    EXPECT_TRUE(FileThere(windowsRoot_ + file)) << file;
  auto& fs = platform::Files();
  EXPECT_EQ(fs.IniRead(bootIni, "boot loader", "default"), xp);
  EXPECT_EQ(fs.IniRead(bootIni, "operating systems", xp), "\"Microsoft Windows XP Professional\" /fastdetect");

  TEngine& engine = *engine_;
  EXPECT_FALSE(engine.bcd.UsesBCD());
  // The local entry without its loader file is not installed.
  ASSERT_TRUE(fs.IniWrite(bootIni, "operating systems", key, "Veltrobox_WinPE"));
  previous_.clear();
  EXPECT_EQ(engine.bcd.LocalInstallState(""), 0);
  EXPECT_EQ(previous_, std::vector<std::string>{xp});

  WriteFileBytes(loader, "grub4dos");
  previous_.clear();
  EXPECT_EQ(engine.bcd.LocalInstallState(""), 1) << "listed, not the default";
  EXPECT_EQ(previous_, std::vector<std::string>{xp}) << "the default to restore";

  ASSERT_TRUE(fs.IniWrite(bootIni, "boot loader", "default", key));
  previous_.clear();
  EXPECT_EQ(engine.bcd.LocalInstallState(""), 2);
  EXPECT_TRUE(previous_.empty());
  DeleteFileW(win32::Widen(loader).c_str());

  // The machine takes away what it put into the Windows drive, and only that.
  WriteFileBytes(windowsRoot_ + "vbx-not-the-machines.txt", "stays");
  engine_.reset();
  config_.reset();
  SetEnvironmentVariableW(L"VBX_SIMULATED_DISKS", nullptr);
  disk::RemoveSimulatedMachine(machine_);
  for (const char* file : {"boot.ini", "NTDETECT.COM", "ntldr"})
    EXPECT_FALSE(FileThere(windowsRoot_ + file)) << file;
  EXPECT_TRUE(FileThere(windowsRoot_ + "vbx-not-the-machines.txt"));
  DeleteFileW(win32::Widen(windowsRoot_ + "vbx-not-the-machines.txt").c_str());
}

TEST_F(MachineBootWin32, AFileOfTheUsersOwnInTheWindowsDriveIsNeverReplaced) {
  const std::string bootIni = windowsRoot_ + "boot.ini";
  ASSERT_FALSE(FileThere(bootIni)) << "the prefix's own boot.ini would be at stake";
  WriteFileBytes(bootIni, "[boot loader]\r\ntimeout=5\r\n");
  EXPECT_FALSE(disk::MakeSimulatedMachine(In("sim"), false, machine_, MachineBoot::WindowsXp));
  EXPECT_EQ(ReadFileBytes(bootIni), "[boot loader]\r\ntimeout=5\r\n");
  disk::RemoveSimulatedMachine(machine_);
  EXPECT_TRUE(FileThere(bootIni)) << "not the machine's to remove";
  DeleteFileW(win32::Widen(bootIni).c_str());
}

}  // namespace
}  // namespace vbx::testing
