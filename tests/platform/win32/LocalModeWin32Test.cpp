// Local mode through the real program's console on the simulated computers:
// installed into the boot menu and removed again, checked entry by entry in
// the computer's own boot store (or boot.ini), file by file on the disk.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

#include "core/Path.h"
#include "platform/Platform.h"
#include "platform/win32/ProgramConsoleTestSupport.h"
#include "platform/win32/StandinProgramTestSupport.h"
#include "platform/win32/Win32Text.h"
#include "platform/win32/Win32UiInvoker.h"
#include "platform/VolumeTools.h"
#include "fakes/FakeEngine.h"
#include "payload/PayloadMembers.h"
#include "reinstall/LocalPEManagerClass.h"
#include "tasks/Engine.h"
#include "tasks/OneShotPE.h"

namespace vbx::testing {
namespace {

constexpr const char* kPeEntry = "{32D6BD5E-01EC-4BCA-ABBA-7E342079CC52}";
constexpr const char* kRamdisk = "{BA5AD8B2-261B-4F70-8AA2-2419B7354B42}";

// The stand-in's store as objects: identifier -> element -> value.
using Store = std::map<std::string, std::map<std::string, std::string>>;

Store ReadStore(const std::string& file) {
  Store store;
  std::istringstream in(ReadFileBytes(file));
  std::string line, id;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line == "regf") {
      id.clear();
      continue;
    }
    const size_t blank = line.find(' ');
    const std::string name = line.substr(0, blank), value = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (name == "identifier") {
      id = value;
      store[id];
    } else if (!id.empty()) {
      store[id][name] = value;
    }
  }
  return store;
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

DWORD Attributes(const std::string& p) { return GetFileAttributesW(win32::Widen(p).c_str()); }
bool Exists(const std::string& p) { return Attributes(p) != INVALID_FILE_ATTRIBUTES; }
constexpr DWORD kHiddenSystem = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY;

class LocalModeWin32 : public ProgramConsoleTest {
 protected:
  explicit LocalModeWin32(disk::MachineBoot boot = disk::MachineBoot::Uefi) : ProgramConsoleTest(1, false, boot) {}

  void TearDown() override {
    // The Windows drive is the prefix's own: what the install left there goes.
    RemoveTree(windows_ + "VORI");
    ProgramConsoleTest::TearDown();
  }

  std::string windows_ = "C:\\";
};

// The first edge case of local mode: a UEFI computer, the 64-bit Windows 10 PE
// on the Windows partition.
TEST_F(LocalModeWin32, UefiInstallAddsTheRamDiskEntryAndUninstallTakesItAway) {
  ProgramOutcome status = Console("local");
  ASSERT_EQ(status.code, 0u) << status.output;
  EXPECT_NE(status.output.find("引导方式: BCD"), std::string::npos) << status.output;
  EXPECT_NE(status.output.find("UEFI"), std::string::npos) << status.output;
  EXPECT_NE(status.output.find("本地模式: 未安装"), std::string::npos) << status.output;
  EXPECT_NE(status.output.find("引导配置: 正常"), std::string::npos) << status.output;
  const std::string before = ReadFileBytes(machine_.systemStore);

  for (int round = 0; round < 2; ++round) {  // installing twice leaves one entry
    ProgramOutcome install = Console("local install C: /pe:3 /yes");
    ASSERT_EQ(install.code, 0u) << install.output;
    EXPECT_NE(install.output.find("恭喜您，已经成功安装到本地硬盘！"), std::string::npos) << install.output;
  }
  const std::string text = ReadFileBytes(machine_.systemStore);
  EXPECT_EQ(Count(text, std::string("identifier ") + kPeEntry), 1) << text;
  EXPECT_EQ(Count(text, std::string("identifier ") + kRamdisk), 1) << text;
  Store store = ReadStore(machine_.systemStore);
  auto& ramdisk = store[kRamdisk];
  EXPECT_EQ(ramdisk["ramdisksdidevice"], "partition=C:");
  EXPECT_EQ(ramdisk["ramdisksdipath"], "\\VORI\\Boot.sdi");
  auto& pe = store[kPeEntry];
  const std::string device = std::string("ramdisk=[C:]\\VORI\\10PE64.wim,") + kRamdisk;
  EXPECT_EQ(pe["description"], "Veltrobox_WinPE");
  EXPECT_EQ(pe["path"], "\\windows\\system32\\boot\\winload.efi");
  EXPECT_EQ(pe["device"], device);
  EXPECT_EQ(pe["osdevice"], device);
  EXPECT_EQ(pe["locale"], "zh-CN");
  EXPECT_EQ(pe["winpe"], "Yes");
  EXPECT_NE(store["{9dea862c-5cdd-4e70-acc1-f32b344d4795}"]["displayorder"].find(kPeEntry), std::string::npos);
  // The page's install does not make the entry the default.
  EXPECT_EQ(store["{9dea862c-5cdd-4e70-acc1-f32b344d4795}"]["default"],
            ReadStore(machine_.systemStore)["{9dea862c-5cdd-4e70-acc1-f32b344d4795}"]["default"]);
  for (const char* f : {"VORI\\10PE64.wim", "VORI\\Boot.sdi"}) {
    EXPECT_TRUE(Exists(windows_ + f)) << f;
    EXPECT_EQ(Attributes(windows_ + f) & kHiddenSystem, kHiddenSystem) << f;
  }

  status = Console("local status");
  // Installed; the user's choice is not kept on a computer without a data drive for the store.
  EXPECT_NE(status.output.find("本地模式: 已安装"), std::string::npos) << status.output;
  EXPECT_NE(status.output.find("本地PE文件夹: C:\\VORI\\"), std::string::npos) << status.output;

  ProgramOutcome remove = Console("local remove /yes");
  ASSERT_EQ(remove.code, 0u) << remove.output;
  EXPECT_NE(remove.output.find("从本地硬盘卸载成功！"), std::string::npos) << remove.output;
  const std::string after = ReadFileBytes(machine_.systemStore);
  EXPECT_EQ(after.find(kPeEntry), std::string::npos) << after;
  EXPECT_EQ(after.find(kRamdisk), std::string::npos) << after;
  EXPECT_FALSE(Exists(windows_ + "VORI"));
  status = Console("local");
  EXPECT_NE(status.output.find("本地模式: 未安装"), std::string::npos) << status.output;
  EXPECT_EQ(Console("local remove /yes").code, 3u) << "nothing left to remove";
}


class LocalModeBios7Win32 : public LocalModeWin32 {
 protected:
  LocalModeBios7Win32() : LocalModeWin32(disk::MachineBoot::Bios7) {}
  // The "System Reserved" partition's folder: the store lies in its Boot folder.
  std::string BootRoot() const { return path::ExtractFileDir(path::ExtractFileDir(machine_.systemStore)) + "\\"; }
  // The MBR and the four sectors after it (the image is a 64 GiB sparse file).
  std::string FixedImageHead() {
    for (auto& d : disk::ReadManifest(machine_.manifest)) {
      if (d.number != 0) continue;
      HANDLE h = CreateFileW(win32::Widen(d.image).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
      if (h == INVALID_HANDLE_VALUE) return {};
      std::string bytes(2560, '\0');
      DWORD got = 0;
      ReadFile(h, bytes.data(), 2560, &got, nullptr);
      CloseHandle(h);
      bytes.resize(got);
      return bytes;
    }
    return {};
  }
};

// With a password the BIOS Windows 7 computer takes the grub4dos route: the
// PE ISO on the partition, the patched loader on the boot partition and a
// boot-sector entry that starts it.
TEST_F(LocalModeBios7Win32, APasswordTakesTheGrub4dosRoute) {
  ProgramOutcome status = Console("local");
  ASSERT_EQ(status.code, 0u) << status.output;
  EXPECT_NE(status.output.find("引导方式: BCD"), std::string::npos) << status.output;
  EXPECT_NE(status.output.find("BIOS"), std::string::npos) << status.output;

  ProgramOutcome install = Console("local install /password:Secret1 /wait:3 /title:PE工具箱 /yes");
  ASSERT_EQ(install.code, 0u) << install.output;
  EXPECT_TRUE(Exists(windows_ + "VORI\\10PEx64.iso"));
  EXPECT_FALSE(Exists(windows_ + "VORI\\10PE64.wim")) << "no RAM-disk files on this route";
  const std::string loader = ReadFileBytes(BootRoot() + "grvbx");
  ASSERT_FALSE(loader.empty()) << BootRoot();
  EXPECT_NE(loader.find("timeout 0\npassword=Secret1\n"), std::string::npos) << loader;
  EXPECT_NE(loader.find("title Windows PE\n\tpassword=Secret1\nfind --set-root /VORI/10PEx64.iso\n"),
            std::string::npos)
      << loader;
  EXPECT_EQ(loader.find("F6IMG"), std::string::npos) << "the 2003 entry is removed";
  EXPECT_NE(loader.find("GRVBX body; looks for /grvbx"), std::string::npos) << "the loader's own name replaced";
  Store store = ReadStore(machine_.systemStore);
  ASSERT_EQ(store.count(kPeEntry), 1u);
  EXPECT_EQ(store[kPeEntry]["type"], "bootsector");
  EXPECT_EQ(store[kPeEntry]["device"], "boot");
  EXPECT_EQ(store[kPeEntry]["path"], "\\grvbx");
  EXPECT_EQ(store[kPeEntry]["description"], "PE工具箱");
  EXPECT_EQ(store.count(kRamdisk), 0u);
  EXPECT_EQ(store["{9dea862c-5cdd-4e70-acc1-f32b344d4795}"]["timeout"], "3");

  ProgramOutcome remove = Console("local remove /yes");
  ASSERT_EQ(remove.code, 0u) << remove.output;
  EXPECT_FALSE(Exists(BootRoot() + "grvbx"));
  EXPECT_FALSE(Exists(windows_ + "VORI"));
  EXPECT_EQ(ReadStore(machine_.systemStore).count(kPeEntry), 0u);
}

// The hotkey route writes the grub4dos MBR on the system disk; the uninstall
// puts the previous one back.
TEST_F(LocalModeBios7Win32, AHotkeyWritesTheGrub4dosMbrAndUninstallRestoresIt) {
  const std::string before = FixedImageHead();
  ASSERT_EQ(before.find("Missing MBR-helper."), std::string::npos);
  ProgramOutcome install = Console("local install /hotkey:f9 /yes");
  ASSERT_EQ(install.code, 0u) << install.output;
  const std::string mbr = FixedImageHead();
  EXPECT_NE(mbr.find("Missing MBR-helper."), std::string::npos);
  EXPECT_NE(mbr.find("No grvbx"), std::string::npos);
  EXPECT_EQ(ReadStore(machine_.systemStore).count(kPeEntry), 0u) << "no menu entry in hotkey mode";

  ProgramOutcome remove = Console("local remove /yes");
  ASSERT_EQ(remove.code, 0u) << remove.output;
  EXPECT_EQ(FixedImageHead().substr(0, 512), before.substr(0, 512)) << "the previous MBR is back";
  EXPECT_EQ(FixedImageHead().find("Missing MBR-helper."), std::string::npos);
}

class LocalModeXpWin32 : public LocalModeWin32 {
 protected:
  LocalModeXpWin32() : LocalModeWin32(disk::MachineBoot::WindowsXp) {}
  void TearDown() override {
    for (const char* f : {"grvbx", "Boot\\NTD.COM", "Boot\\SETUPL03.BIN", "Boot\\W2K3"}) {
      SetFileAttributesW(win32::Widen(windows_ + f).c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileW(win32::Widen(windows_ + f).c_str());
    }
    LocalModeWin32::TearDown();
  }
};

// Windows XP: the 2003 PE's RAM-disk files, the loader in the root and a
// boot.ini line whose drive is written as "C:".
TEST_F(LocalModeXpWin32, TheBootIniRouteAddsALineAndTakesItAway) {
  ProgramOutcome status = Console("local");
  ASSERT_EQ(status.code, 0u) << status.output;
  EXPECT_NE(status.output.find("引导方式: boot.ini"), std::string::npos) << status.output;
  EXPECT_NE(status.output.find("引导配置: 正常"), std::string::npos) << status.output;

  ProgramOutcome install = Console("local install /pe:1 /yes");
  ASSERT_EQ(install.code, 0u) << install.output;
  EXPECT_NE(install.output.find("正在配置外置程序..."), std::string::npos) << install.output;
  std::string ini = ReadFileBytes(windows_ + "boot.ini");
  EXPECT_NE(ini.find("C:\\grvbx=Veltrobox_WinPE"), std::string::npos) << ini;
  EXPECT_NE(ini.find("timeout=5"), std::string::npos) << ini;
  EXPECT_EQ(Attributes(windows_ + "boot.ini") & kHiddenSystem, kHiddenSystem);
  for (const char* f : {"VORI\\03PE.wim", "VORI\\SRS\\F6IMG", "Boot\\NTD.COM", "Boot\\SETUPL03.BIN", "Boot\\W2K3"})
    EXPECT_TRUE(Exists(windows_ + f)) << f;
  EXPECT_NE(ReadFileBytes(windows_ + "Boot\\W2K3").find("rdpath=\\VORI\\03PE.wim"), std::string::npos);
  const std::string loader = ReadFileBytes(windows_ + "grvbx");
  EXPECT_NE(loader.find("command /VORI/SRS/F6IMG /VORI/SRS\n"), std::string::npos) << loader;
  EXPECT_EQ(loader.find("/boot/PE"), std::string::npos) << "the ISO entry is removed";
  status = Console("local");
  EXPECT_NE(status.output.find("本地模式: 已安装"), std::string::npos) << status.output;

  ProgramOutcome remove = Console("local remove /yes");
  ASSERT_EQ(remove.code, 0u) << remove.output;
  ini = ReadFileBytes(windows_ + "boot.ini");
  EXPECT_EQ(ini.find("grvbx"), std::string::npos) << ini;
  EXPECT_NE(ini.find("multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS"), std::string::npos) << ini;
  for (const char* f : {"grvbx", "VORI", "Boot\\W2K3"}) EXPECT_FALSE(Exists(windows_ + f)) << f;
}

// ---------------------------------------------------------------- the one-shot PE start

// The engine on the UEFI machine: the one-shot install makes the PE entry the
// default for the next start, the question writes the task, and the two ways
// of taking it back behave as the local page and the program menu promise.
class OneShotWin32 : public SimulatedMachineTest {
 protected:
  OneShotWin32() : SimulatedMachineTest(1, false) {}

  void SetUp() override {
    SimulatedMachineTest::SetUp();
    ASSERT_NE(GetFileAttributesW(win32::Widen(StandinProgram() + "Data\\Hash").c_str()), INVALID_FILE_ATTRIBUTES);
    MakeDir("work");
    MakeDir("store");
    config_ = std::make_unique<TAppConfig>(std::make_unique<PayloadMembers>());
    TAppConfig& c = *config_;
    UseStandinProgram(c, In("work") + "\\");
    c.SetStoreRoot(In("store") + "\\");
    c.PEVersion = 3;
    volumeTools_ = win32::MakeVolumeTools();
    engine_ = std::make_unique<TEngine>(c, invoker_, network_, *volumeTools_);
    for (int kind : {kTaskDiskRefresh, kTaskLocalInstall, kTaskLocalRemove})
      engine_->work.slots.completed[kind] = [this, kind](TTaskThread& t) {
        results_[kind] = t.Result();
        ++done_[kind];
      };
    engine_->work.Start();
    engine_->work.RequestDiskRefresh(false, false);
    ASSERT_TRUE(WaitFor([&] { return engine_->LocalState().known; }));
  }

  void TearDown() override {
    engine_.reset();
    config_.reset();
    RemoveTree("C:\\VORI");
    SimulatedMachineTest::TearDown();
  }

  bool WaitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 6000; ++i) {
      if (condition()) return true;
      invoker_.Pump();
      Sleep(20);
    }
    return condition();
  }
  bool Run(int kind, const std::function<void()>& request) {
    const int before = done_[kind];
    request();
    return WaitFor([&] { return done_[kind] > before; });
  }
  std::string Default() { return ReadStore(machine_.systemStore)[kBootMgr]["default"]; }

  static constexpr const char* kBootMgr = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
  win32::Win32UiInvoker invoker_;
  fakes::OfflineNetwork network_;
  std::unique_ptr<platform::IVolumeTools> volumeTools_;
  std::unique_ptr<TEngine> engine_;
  std::map<int, std::string> results_;
  std::map<int, int> done_;
};

TEST_F(OneShotWin32, APendingTaskStartsPEOnceAndIsTakenBackByTheMenu) {
  const std::string windowsDefault = Default();
  ASSERT_FALSE(windowsDefault.empty());
  ASSERT_NE(windowsDefault, kPeEntry);

  ASSERT_TRUE(Run(kTaskLocalInstall, [&] { ASSERT_TRUE(engine_->work.RequestLocalInstallForTask(false)); }));
  ASSERT_EQ(results_[kTaskLocalInstall], "");
  EXPECT_EQ(Default(), kPeEntry) << "the PE entry starts next";

  // The user answers "later" and does not keep the entry.
  auto ask = [](const Prompt& p) {
    if (p.checked) *p.checked = false;
    return p.buttons == PromptButtons::Ok ? PromptAnswer::Ok : PromptAnswer::No;
  };
  TLocalPEManagerClass& pe = engine_->localPE;
  const std::string image = In("store") + "\\Backup\\System\\1.wim";
  EXPECT_EQ(FinishOneShotPE("", pe, ask, [&](bool autoRun) { return pe.WriteBackupTask(kBackupWim, image, autoRun, 1, "一次"); },
                            {}),
            OneShotOutcome::Later);
  engine_->RefreshLocalState();
  auto state = engine_->LocalState();
  EXPECT_TRUE(state.pending);
  EXPECT_FALSE(state.chosen);
  // Read as the PE side reads it (the Chinese description made it UTF-16).
  auto& fs = platform::Files();
  EXPECT_EQ(fs.IniRead(pe.TaskFile(), "Task", "Auto"), "0");
  EXPECT_EQ(fs.IniRead(pe.TaskFile(), "Task", "File"), image);
  EXPECT_EQ(fs.IniRead(pe.TaskFile(), "Task", "Description"), "一次");
  auto hasTask = [&] {
    const auto sections = fs.IniSections(pe.TaskFile());
    return std::find(sections.begin(), sections.end(), "Task") != sections.end();
  };

  // The local page's uninstall while the task waits only clears the flag.
  ASSERT_TRUE(Run(kTaskLocalRemove, [&] { engine_->work.RequestLocalRemove(0, !state.pending); }));
  EXPECT_EQ(Default(), kPeEntry);
  EXPECT_TRUE(Exists("C:\\VORI\\10PE64.wim"));
  EXPECT_TRUE(hasTask());

  // The menu's cancel takes everything back: entry, files, task, default.
  ASSERT_TRUE(Run(kTaskLocalRemove, [&] { engine_->work.RequestLocalRemove(4, !engine_->LocalState().chosen); }));
  EXPECT_EQ(Default(), windowsDefault);
  const std::string store = ReadFileBytes(machine_.systemStore);
  EXPECT_EQ(store.find(kPeEntry), std::string::npos) << store;
  EXPECT_FALSE(Exists("C:\\VORI"));
  EXPECT_FALSE(hasTask());
  EXPECT_FALSE(engine_->LocalState().pending);
}

}  // namespace
}  // namespace vbx::testing
