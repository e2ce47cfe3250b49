// ISO mounting: the back-end choice and its fallback, the virtual-disk steps,
// the OSFMount command lines and their "Done." rule, and the pick of the
// system image inside a mounted ISO.
#include "images/ISOClass.h"

#include <gtest/gtest.h>

#include <deque>

#include "boot/OscdimgClass.h"
#include "core/AppConfig.h"
#include "core/Path.h"
#include "images/WinImagingClass.h"
#include "payload/PayloadTestSupport.h"
#include "platform/VirtualDisk.h"

namespace vbx::testing {
namespace {

// Plays the virtual disk service from scripted error codes and writes most steps into calls, so a
// test can compare a whole mount or unmount, order included, with one list. LibraryLoads and
// PhysicalPath leave no entry, so a missing line for them in an expected list is normal.
class FakeVirtualDisk : public platform::IVirtualDisk {
 public:
  FakeVirtualDisk() { platform::InstallVirtualDisk(this); }
  ~FakeVirtualDisk() override { platform::InstallVirtualDisk(nullptr); }

  bool loads = true;
  // Each Open or Attach takes one code from the front of its own queue, and an empty queue means
  // 0, success. With attachErrors = {87} the first Attach fails and the next one succeeds.
  std::deque<uint32_t> openErrors, attachErrors;
  uint32_t detachError = 0;
  std::string root = "G:\\";
  std::vector<std::string> calls;

  bool LibraryLoads() override { return loads; }
  uint32_t Open(const std::string& path, uint32_t mask, uintptr_t& handle) override {
    calls.push_back("open " + path + " " + std::to_string(mask));
    const uint32_t e = Next(openErrors);
    // A failed open leaves handle 0 and a good one gives 77. The other calls ignore the handle
    // they receive, so these tests do not check which one was passed.
    handle = e ? 0 : 77;
    return e;
  }
  uint32_t Attach(uintptr_t, uint32_t flags) override {
    calls.push_back("attach " + std::to_string(flags));
    return Next(attachErrors);
  }
  uint32_t Detach(uintptr_t) override {
    calls.push_back("detach");
    return detachError;
  }
  bool Close(uintptr_t) override {
    calls.push_back("close");
    return true;
  }
  uint32_t PhysicalPath(uintptr_t, std::string& device) override {
    // This name reappears in the "root" entry of calls, which shows that the device reported here
    // is the one whose drive root is then looked up.
    device = "\\\\.\\CDROM1";
    return 0;
  }
  std::string DriveRootOfDevice(const std::string& device) override {
    calls.push_back("root " + device);
    return root;
  }

 private:
  static uint32_t Next(std::deque<uint32_t>& q) {
    if (q.empty()) return 0;
    const uint32_t e = q.front();
    q.pop_front();
    return e;
  }
};

// Builds the smallest content used here as an ISO. ISO 9660 puts its first volume descriptor at
// sector 16, 16 * 2048 = 32768, and the marker follows one type byte, hence 32769. kIsoMinimumSize
// must be at least 32769, or replace throws std::out_of_range.
std::string IsoBytes() {
  std::string bytes(kIsoMinimumSize, '\0');
  bytes.replace(32769, 5, "CD001");
  return bytes;
}

class IsoTest : public PayloadTest {
 protected:
  IsoTest() {
    // Version 10.0 makes the service the starting back end. Tests of the OSFMount path set 6.1
    // before they build their TISOClass.
    fake.env.version = {10, 0, 19045, 0, false, false, true};
    fake.files.AddFile("D:\\iso\\setup.iso", IsoBytes());
    fake.files.AddFile("D:\\iso\\other.iso", IsoBytes());
    // At 40000 bytes this file reaches past the marker's place at 32769, but it holds only "x"
    // there, so its content and not a short read gives it away.
    fake.files.AddFile("D:\\iso\\notes.txt", std::string(40000, 'x'));
    // C: and D: are taken, which is why the expected OSFMount letter is E: throughout.
    fake.drives.Add('C', platform::DriveType::Fixed, 1ull << 30);
    fake.drives.Add('D', platform::DriveType::Fixed, 1ull << 30);
    // Each command takes the next reply, or "Done." when none is queued. The exit code stays 0
    // even for an error reply, so a failure can be recognised only from the output text.
    fake.processes.behaviour = [this](const platform::ProcessStart& start) {
      commands.push_back(start.commandLine);
      fakes::FakeRun run;
      run.output = replies.empty() ? "Done.\r\n" : replies.front();
      if (!replies.empty()) replies.pop_front();
      return run;
    };
  }
  // Puts both OSFMount files in the tool folder and lists each after adding it. A file that is
  // present with content other than the listed one ends in "File verify error".
  void InstallTool() {
    for (const char* name : {kOSFMountTool, kOSFMountDriver64}) {
      fake.files.AddFile(Config().ToolDir + name, std::string("content of ") + name);
      List(Config().ToolDir + name);
    }
  }
  // As a fixture member it is installed before a test body builds its TISOClass and is still there
  // when that local object is destroyed.
  FakeVirtualDisk service;
  std::vector<std::string> commands;
  std::deque<std::string> replies;
};

// The pairs separate the two conditions: 6.1 with a loading library still gives OSFMount, and so
// does 10.0 without one. Each case builds a new object after setting both inputs, so no earlier
// choice carries over.
TEST_F(IsoTest, BackEndIsTheServiceOnlyFromWindows8WhenItsLibraryLoads) {
  struct Case {
    uint32_t major, minor;
    bool loads;
    uint8_t backEnd;
  } cases[] = {
      {6, 1, true, kIsoBackEndOSFMount},  // Windows 7
      {6, 2, true, kIsoBackEndVirtDisk},  // Windows 8
      {10, 0, true, kIsoBackEndVirtDisk},
      {10, 0, false, kIsoBackEndOSFMount},
      {5, 1, false, kIsoBackEndOSFMount},
  };
  for (const auto& c : cases) {
    fake.env.version.major = c.major;
    fake.env.version.minor = c.minor;
    service.loads = c.loads;
    TISOClass iso(Config(), true);
    EXPECT_EQ(iso.BackEnd(), c.backEnd) << c.major << "." << c.minor << " " << c.loads;
  }
}

TEST_F(IsoTest, TheServiceAttachesReadOnlyAndMountingAgainRemountsFirst) {
  TISOClass iso(Config(), true);
  // A file that is not an ISO is turned away before the service is touched, as the empty call list
  // shows.
  EXPECT_FALSE(iso.MountIso("D:\\iso\\notes.txt"));
  EXPECT_TRUE(service.calls.empty());
  ASSERT_TRUE(iso.MountIso("D:\\iso\\setup.iso")) << iso.LastError;
  // The service reports "G:\" and MountedDrive gives it without the trailing delimiter.
  EXPECT_EQ(iso.MountedDrive(), "G:");
  EXPECT_EQ(iso.MountedImagePath(), "D:\\iso\\setup.iso");
  EXPECT_EQ(service.calls, (std::vector<std::string>{"open D:\\iso\\setup.iso 851968", "attach 5",
                                                     "root \\\\.\\CDROM1"}));
  service.calls.clear();
  ASSERT_TRUE(iso.MountIso("D:\\iso\\setup.iso"));  // the same ISO: detached, then attached again
  EXPECT_EQ(service.calls, (std::vector<std::string>{"detach", "close", "open D:\\iso\\setup.iso 851968",
                                                     "attach 5", "root \\\\.\\CDROM1"}));
  service.calls.clear();
  EXPECT_TRUE(iso.UnmountIso());
  EXPECT_EQ(iso.MountedDrive(), "");
  // The second unmount fails without reaching the service, so the list below still holds a single
  // detach and close.
  EXPECT_FALSE(iso.UnmountIso());  // nothing mounted
  EXPECT_EQ(service.calls, (std::vector<std::string>{"detach", "close"}));
  EXPECT_TRUE(commands.empty());
}

// Either step, open or attach, can trigger the fallback, but only with 87 or 120. Other errors end
// the mount with the service still selected, even though the OSFMount files are installed and
// would work.
TEST_F(IsoTest, ServiceRefusalsFallBackToOSFMountOnlyForInvalidParameterOrAStub) {
  struct Case {
    const char* what;
    std::deque<uint32_t> openErrors, attachErrors;
    bool mounts;
    uint8_t backEndAfter;
  } cases[] = {
      {"attach error 87", {}, {87}, true, kIsoBackEndOSFMount},
      {"open error 87", {87}, {}, true, kIsoBackEndOSFMount},
      {"a stub service (120)", {120}, {}, true, kIsoBackEndOSFMount},
      {"access denied", {}, {5}, false, kIsoBackEndVirtDisk},
      {"file not found", {2}, {}, false, kIsoBackEndVirtDisk},
  };
  InstallTool();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    service.openErrors = c.openErrors;
    service.attachErrors = c.attachErrors;
    commands.clear();
    // The fallback belongs to the object: after three cases that switch to OSFMount, a new
    // TISOClass starts with the service again, as the last two cases need.
    TISOClass iso(Config(), true);
    EXPECT_EQ(iso.MountIso("D:\\iso\\setup.iso"), c.mounts) << iso.LastError;
    EXPECT_EQ(iso.BackEnd(), c.backEndAfter);
    EXPECT_EQ(commands.size(), c.mounts ? 1u : 0u);
    if (c.mounts) {
      EXPECT_EQ(iso.MountedDrive(), "E:");  // the first free letter
      // The rest of the run stays with OSFMount: the service is not asked again.
      service.calls.clear();
      EXPECT_TRUE(iso.MountIso("D:\\iso\\other.iso"));
      EXPECT_TRUE(service.calls.empty());
      // The letter is E: again because the fake drives never gain an entry for a mounted image.
      EXPECT_EQ(commands.back(), "\"" + Config().WorkDir + "OSFMount.com\" -a -t file -f \"D:\\iso\\other.iso\" -m E:");
    }
  }
}

// Follows one object through mount, dismount and two failures. Success depends on the tool's
// output, since the fake exit code is 0 in each of these runs.
TEST_F(IsoTest, OSFMountCommandLinesAndTheDoneRule) {
  fake.env.version = {6, 1, 7601, 1, false, false, true};
  InstallTool();
  TISOClass iso(Config(), true);
  ASSERT_EQ(iso.BackEnd(), kIsoBackEndOSFMount);
  const std::string run = Config().WorkDir + "OSFMount.com";
  ASSERT_TRUE(iso.MountIso("D:\\iso\\setup.iso")) << iso.LastError;
  EXPECT_EQ(commands, std::vector<std::string>{"\"" + run + "\" -a -t file -f \"D:\\iso\\setup.iso\" -m E:"});
  // Run from copies in the work directory, the driver under its plain name.
  EXPECT_TRUE(fake.files.FileExists(run));
  EXPECT_TRUE(fake.files.FileExists(Config().WorkDir + "OSFMount.sys"));
  // The work folder is handed to the process without its trailing delimiter, while the paths of
  // the copies are built with it.
  EXPECT_EQ(fake.processes.started.back().workDir, path::ExcludeTrailingDelimiter(Config().WorkDir));
  ASSERT_TRUE(iso.UnmountIso());
  EXPECT_EQ(commands.back(), "\"" + run + "\" -D -m E:");

  replies = {"Creating device...\r\nError: the driver is not loaded\r\n"};
  EXPECT_FALSE(iso.MountIso("D:\\iso\\setup.iso"));
  // Only the second output line becomes the error, without its line break; the progress line
  // before it is dropped.
  EXPECT_EQ(iso.LastError, "Error: the driver is not loaded");
  EXPECT_EQ(iso.MountedDrive(), "");

  // A failed dismount forgets the drive all the same.
  ASSERT_TRUE(iso.MountIso("D:\\iso\\setup.iso"));
  // Queued after the mount, which used the default "Done."; set any earlier, the mount would take
  // this reply instead of the dismount.
  replies = {"Error: busy\r\n"};
  EXPECT_FALSE(iso.osfMount.DismountImage());
  EXPECT_EQ(iso.osfMount.MountedDrive, "");
}

// Removes one obstacle at a time on the same object: first the driver is unverified, then it is
// listed but no letter is free. Neither attempt starts a command.
TEST_F(IsoTest, OSFMountNeedsBothFilesVerifiedAndAFreeLetter) {
  fake.env.version = {6, 1, 7601, 1, false, false, true};
  fake.files.AddFile(Config().ToolDir + kOSFMountTool, "tool");
  List(Config().ToolDir + kOSFMountTool);
  fake.files.AddFile(Config().ToolDir + kOSFMountDriver64, "driver, not the listed one");
  TISOClass iso(Config(), true);
  EXPECT_FALSE(iso.MountIso("D:\\iso\\setup.iso"));
  EXPECT_EQ(iso.LastError, "File verify error");
  EXPECT_TRUE(commands.empty());
  EXPECT_FALSE(fake.files.FileExists(Config().WorkDir + "OSFMount.com"));  // nothing copied unverified

  List(Config().ToolDir + kOSFMountDriver64);
  // With C: and D: from the fixture this fills C: to Z:. A: and B: are still unused, so the error
  // also shows that they are not offered.
  for (char letter = 'E'; letter <= 'Z'; ++letter) fake.drives.Add(letter, platform::DriveType::Fixed, 1);
  EXPECT_FALSE(iso.MountIso("D:\\iso\\setup.iso"));
  EXPECT_EQ(iso.LastError, "No free drive letter");
  EXPECT_TRUE(commands.empty());

  // The false argument selects the driver stored under its plain name. Only that driver has to be
  // added here, as the tool was listed at the start of the test.
  TOSFMountClass x86(Config(), false);
  EXPECT_EQ(x86.DriverPath, Config().ToolDir + "OSFMount.sys");
  fake.files.AddFile(x86.DriverPath, "x86 driver");
  List(x86.DriverPath);
  EXPECT_TRUE(x86.PrepareTool());
  EXPECT_EQ(x86.RunPath, x86.ToolPath);  // 32-bit Windows runs the tool where it is
}

// Fills G:, the root the virtual disk fake reports, so that a successful mount appears to bring
// these files with it.
class ImageSearchTest : public IsoTest {
 protected:
  enum Kind { kWim, kGhost, kOther };
  struct File {
    std::string name;
    Kind kind;
    size_t kib;
  };
  // Mounting maps these files as G: (made one at a time: they are large).
  void Contents(const std::vector<File>& files) {
    // Node keys are lower case, hence "g:". The loop moves on with the iterator erase returns,
    // because the erased one is no longer valid.
    for (auto it = fake.files.nodes.begin(); it != fake.files.nodes.end();)
      it = it->first.rfind("g:", 0) == 0 ? fake.files.nodes.erase(it) : std::next(it);
    for (const auto& f : files) {
      // A size of 0 gives a 4-byte file, which is small but can still be chosen when nothing
      // larger is left.
      std::string bytes(f.kib ? f.kib << 10 : 4, 'z');
      // The explicit length 8 keeps the three zero bytes; without it the string would stop after
      // "MSWIM" and replace would shorten the file by three bytes.
      if (f.kind == kWim) bytes.replace(0, 8, std::string("MSWIM\0\0\0", 8));
      if (f.kind == kGhost) bytes.replace(0, 2, "\xFE\xEF");
      fake.files.AddFile("G:\\" + f.name, std::move(bytes));
    }
  }
};

// The limit here is 100 << 10 = 102400 bytes. An image file of exactly 100 KiB still qualifies, as
// the equal-sizes case shows, while a 50 KiB WIM is dropped altogether, so even a 4-byte
// readme.txt beats it.
TEST_F(ImageSearchTest, PicksTheLargestImageAboveTheLimit) {
  struct Case {
    const char* what;
    std::vector<File> files;
    std::string expected;
  } cases[] = {
      {"install.wim beats boot.wim",
       {{"sources\\boot.wim", kWim, 101}, {"sources\\install.wim", kWim, 102}, {"setup.exe", kOther, 0}},
       "G:\\sources\\install.wim"},
      {"a 50 MiB WIM is never chosen", {{"sources\\install.wim", kWim, 50}, {"readme.txt", kOther, 0}},
       "G:\\readme.txt"},
      {"a large file of another kind can be", {{"sources\\install.wim", kWim, 50}, {"data.bin", kOther, 101}},
       "G:\\data.bin"},
      {"an ESD that is not a WIM is dropped", {{"x.esd", kOther, 101}, {"a.txt", kOther, 0}}, "G:\\a.txt"},
      {"a Ghost image counts", {{"SYS.GHO", kGhost, 101}, {"b.wim", kWim, 100}}, "G:\\SYS.GHO"},
      {"equal sizes: the first in the list", {{"a\\x.wim", kWim, 100}, {"b\\y.swm", kWim, 100}},
       "G:\\a\\x.wim"},
      {"nothing left", {{"only.wim", kWim, 10}}, ""},
  };
  InstallTool();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Contents(c.files);
    TISOClass iso(Config(), true);
    std::atomic<bool> cancel{false};
    // Sizes in KiB against a limit of 100 KiB.
    EXPECT_EQ(FindImageInIso(iso, "D:\\iso\\setup.iso", &cancel, 100 << 10), c.expected);
    // Mounted while there is a result; unmounted when there is none.
    EXPECT_EQ(iso.MountedDrive(), c.expected.empty() ? "" : "G:");
  }
}

// Leaves the limit argument out to test the default. One WIM has exactly kIsoImageMinimumSize
// bytes and the other one byte less, which pins the boundary as inclusive.
TEST_F(ImageSearchTest, TheLimitIsOneHundredMebibytes) {
  InstallTool();
  fake.files.AddFile("G:\\sources\\install.wim", [] {
    std::string b(kIsoImageMinimumSize, 'z');
    return b.replace(0, 8, std::string("MSWIM\0\0\0", 8));
  }());
  fake.files.AddFile("G:\\sources\\zz.wim", [] {
    std::string b(kIsoImageMinimumSize - 1, 'z');
    return b.replace(0, 8, std::string("MSWIM\0\0\0", 8));
  }());
  fake.files.AddFile("G:\\setup.exe", "x");
  TISOClass iso(Config(), true);
  EXPECT_EQ(FindImageInIso(iso, "D:\\iso\\setup.iso", nullptr), "G:\\sources\\install.wim");
  // The second search uses the same object, whose ISO is still mounted from the first result.
  fake.files.RemoveFile("G:\\sources\\install.wim");
  // One byte below the limit: dropped, and the small file is the largest left.
  EXPECT_EQ(FindImageInIso(iso, "D:\\iso\\setup.iso", nullptr), "G:\\setup.exe");
}

TEST_F(ImageSearchTest, AStoppedSearchOrAFailedMountFindsNothing) {
  Contents({{"sources\\install.wim", kWim, 101}});
  TISOClass iso(Config(), true);
  std::atomic<bool> cancel{true};
  EXPECT_EQ(FindImageInIso(iso, "D:\\iso\\setup.iso", &cancel), "");
  EXPECT_EQ(iso.MountedDrive(), "");
  // Error 5 is not one that leads to OSFMount, so the mount simply fails. The queue is used up by
  // that search, and the last one fails because notes.txt is no ISO.
  service.openErrors = {5};
  std::atomic<bool> go{false};
  EXPECT_EQ(FindImageInIso(iso, "D:\\iso\\setup.iso", &go), "");
  EXPECT_EQ(FindImageInIso(iso, "D:\\iso\\notes.txt", &go), "");
}

}  // namespace
}  // namespace vbx::testing
