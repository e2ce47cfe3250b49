// How the engine learns this computer's boot configuration: the BCD probe
// over the registry's loaded stores and the boot partition, and the boot.ini
// of a computer without BCD.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "disk/DiskFixtures.h"
#include "fakes/FakeEngine.h"
#include "payload/PayloadTestSupport.h"
#include "platform/VolumeTools.h"
#include "tasks/Engine.h"

namespace vbx::testing {
namespace {

using disk::testing::kGiB;
using platform::RegRoot;

// Covers the registry fake and then the engine's reading of the boot configuration. The fixture
// installs a fake Windows with one system disk and answers each started process from a queue of
// replies. A test first arranges registry, replies and boot sector, then calls Engine(), which
// builds the engine on first use, and finally questions engine.bcd and engine.disks. One path
// finds a BCD store, the other falls back to boot.ini.
TEST(RegistrySubKeys, TheFakeListsTheDirectSubKeysAsWritten) {
  fakes::FakeRegistry registry;
  registry.AddKey(RegRoot::LocalMachine, "BCD00000000\\Description");
  registry.AddKey(RegRoot::LocalMachine, "SOFTWARE\\Microsoft\\Windows");
  registry.AddKey(RegRoot::LocalMachine, "SOFTWARE\\Classes");
  registry.AddKey(RegRoot::LocalMachine, "SYSTEM");
  registry.AddKey(RegRoot::CurrentUser, "Software\\Veltrobox");
  struct Case {
    RegRoot root;
    const char* key;
    std::vector<std::string> names;
  } cases[] = {
      {RegRoot::LocalMachine, "", {"BCD00000000", "SOFTWARE", "SYSTEM"}},
      {RegRoot::LocalMachine, "Software", {"Classes", "Microsoft"}},
      {RegRoot::LocalMachine, "BCD00000000", {"Description"}},
      {RegRoot::LocalMachine, "SYSTEM", {}},
      {RegRoot::LocalMachine, "Missing", {}},
      {RegRoot::CurrentUser, "", {"Software"}},
      {RegRoot::Users, "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(registry.SubKeys(c.root, c.key, false), c.names) << c.key;
}

class EngineBootConfigTest : public PayloadTest {
 protected:
  EngineBootConfigTest() {
    platform::Os().disks = &disks;
    // An installed Windows, not the PE environment.
    fake.registry.SetDword(RegRoot::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                           "InstallDate", 1600000000);
    fake.files.AddFile("C:\\Windows\\system32\\bcdedit.exe", "MZ");
    fake.files.AddDir("C:\\");
    // Each process start consumes one reply; once the queue is empty a run keeps the output
    // FakeRun starts with. A test must therefore queue its replies in the order of the launches.
    fake.processes.behaviour = [this](const platform::ProcessStart&) {
      fakes::FakeRun run;
      if (!replies.empty()) {
        run.output = replies.front();
        replies.pop_front();
      }
      return run;
    };
    // Disk 0: one active NTFS partition, the Windows drive C:.
    disk::testing::AddSystemDisk(disks, 0, "C:", 4 * kGiB);
  }
  // Built on the first call, so that a test can change the registry, the Windows version and the
  // disks before the engine's constructor runs.
  TEngine& Engine() {
    if (!engine_) engine_ = std::make_unique<TEngine>(Config(), ui_, network_, tools_);
    return *engine_;
  }

  fakes::FakeDisks disks{&fake.drives};
  std::deque<std::string> replies;

 private:
  fakes::InlineUiInvoker ui_;
  fakes::OfflineNetwork network_;
  fakes::NoVolumeTools tools_;
  // Declared last and so destroyed first, while the invoker, network and tools passed to the
  // engine still exist.
  std::unique_ptr<TEngine> engine_;
};

TEST_F(EngineBootConfigTest, AStoreLoadedInTheRegistryMeansBcdAndMarksTheSystemDisk) {
  // A neighbour with the same Description\KeyName layout that is no boot store, so the layout
  // alone cannot be what identifies one.
  fake.registry.SetString(RegRoot::LocalMachine, "HARDWARE\\Description", "KeyName", "SYSTEM");
  fake.registry.SetString(RegRoot::LocalMachine, "BCD00000000\\Description", "KeyName", "BCD00000000");
  const std::string store =
      "identifier {bootmgr}\r\ndevice partition=C:\r\n\r\n"
      "identifier {current}\r\ndevice partition=C:\r\npath \\Windows\\system32\\winload.exe\r\n";
  // Two launches are expected, hence the same listing twice.
  replies = {store, store};
  TEngine& engine = Engine();
  // Nothing listed yet: the probe lists the disks itself.
  EXPECT_TRUE(engine.bcd.UsesBCD());
  // The drive comes from the "device partition=C:" lines of the listing; disk 0 holds C:, so it is
  // the disk that gets the mark.
  EXPECT_EQ(engine.bcd.BootDevice, "C:");
  ASSERT_TRUE(engine.disks.GetItems(0));
  EXPECT_TRUE(engine.disks.GetItems(0)->systemDisk);
  EXPECT_EQ(engine.disks.GetItems(0)->bootType, disk::kBootBios);
  ASSERT_EQ(fake.processes.started.size(), 2u);
  EXPECT_EQ(fake.processes.started[0].commandLine, "\"C:\\Temp\\bcdedit.exe\" /enum all") << "the system store";
  // The mark outlives the next refresh.
  ASSERT_TRUE(engine.disks.RefreshAndScan());
  EXPECT_TRUE(engine.disks.GetItems(0)->systemDisk);
}

TEST_F(EngineBootConfigTest, WithoutBcdTheBootIniOfTheBootPartitionGivesTheLocalState) {
  fake.env.version.major = 5;  // Windows XP
  // The jump and the name take 11 bytes and the zeros 400, so the NTLDR text lies at offsets 411
  // to 426, inside the first 512-byte sector.
  disks.At("\\\\.\\C:").content = "\xEB\x52\x90NTFS    " + std::string(400, '\0') + "NTLDR is missing" +
                                  std::string(100, '\0');
  TEngine& engine = Engine();
  ASSERT_TRUE(engine.disks.RefreshAndScan());
  std::vector<std::string> remembered;
  // Collects the default entry that the state query reports, so each row can check what was
  // remembered as well as the state.
  engine.bcd.SetPreviousDefault = [&](const std::string& id) { remembered.push_back(id); };
  EXPECT_FALSE(engine.bcd.UsesBCD());
  EXPECT_TRUE(fake.processes.started.empty()) << "an NTLDR boot sector needs no store listing";

  const std::string xp = "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS";
  struct Case {
    const char* name;
    bool loaderFile;
    bool key;
    bool isDefault;
    // 0 is not installed, 1 installed and 2 installed as the default. The menu entry without its
    // loader file still counts as 0.
    int state;
    // The XP entry is remembered whenever it is the default, even with nothing installed; once the
    // default is C:\grvbx, nothing may be reported.
    std::vector<std::string> remembered;
  } cases[] = {
      {"nothing installed", false, false, false, 0, {xp}},
      {"key without the loader file", false, true, false, 0, {xp}},
      {"installed", true, true, false, 1, {xp}},
      {"installed and default", true, true, true, 2, {}},
  };
  for (const auto& c : cases) {
    std::string ini = "[boot loader]\r\ntimeout=30\r\ndefault=" + std::string(c.isDefault ? "C:\\grvbx" : xp) +
                      "\r\n[operating systems]\r\n" + xp + "=\"Microsoft Windows XP Professional\" /fastdetect\r\n";
    // Appended last, so the line falls into the [operating systems] section that ends the text.
    if (c.key) ini += "C:\\grvbx=\"Veltrobox_WinPE\"\r\n";
    fake.files.AddFile("C:\\boot.ini", ini);
    // The fake files outlast a row, so the loader is removed first and added again only where the
    // row asks for it.
    fake.files.RemoveFile("C:\\grvbx");
    if (c.loaderFile) fake.files.AddFile("C:\\grvbx", "grub4dos");
    remembered.clear();
    EXPECT_EQ(engine.bcd.LocalInstallState(""), c.state) << c.name;
    EXPECT_EQ(remembered, c.remembered) << c.name;
  }
}

}  // namespace
}  // namespace vbx::testing
