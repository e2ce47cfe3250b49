/*
 * Pins down how the environment probes reach their answers: whether the process runs in Windows
 * PE, whether the firmware is UEFI, whether exFAT is usable and what the running Windows is
 * called. The probes take no platform argument, so they read the most recently constructed
 * FakePlatform: the fixture's own, or a local one that a test builds over it. The fakes supply the
 * answers and also record how they were asked for, so the tests check the registry view, the file
 * redirection and the point where probing stops as well as the result.
 */
#include "core/EnvProbes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fakes/FakePlatform.h"

namespace vbx {
namespace {

using platform::OsVersion;
using platform::RegRoot;

// The existence of this key is the whole sign; the tests add it without any value under it.
const char kMiniNt[] = "SYSTEM\\CurrentControlSet\\Control\\MiniNT";
const char kControl[] = "SYSTEM\\CurrentControlSet\\Control";
const char kCurrentVersion[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
const char kWpeInit[] = "C:\\Windows\\system32\\WPEInit.exe";
const char kWpeUtil[] = "C:\\Windows\\system32\\WPEUtil.exe";

// An installed Windows: none of the PE signs present.
class EnvProbesTest : public ::testing::Test {
 protected:
  EnvProbesTest() {
    fake.registry.SetString(RegRoot::LocalMachine, kControl, "SystemStartOptions",
                            " NOEXECUTE=OPTIN  FASTDETECT");
    // A nonzero date is part of the baseline because a missing InstallDate alone already means PE.
    // Without this line the negative tests would fail before the file rule was reached.
    fake.registry.SetDword(RegRoot::LocalMachine, kCurrentVersion, "InstallDate", 1500000000);
  }

  // True if the probe looked at this path while redirection was off. The comparison is exact, so
  // the path must be spelled just as the probe builds it, letter case included.
  bool Saw(const std::string& path) const {
    const auto& seen = fake.env.filesSeenWithRedirectionOff;
    return std::find(seen.begin(), seen.end(), path) != seen.end();
  }

  fakes::FakePlatform fake;
};

TEST_F(EnvProbesTest, InstalledWindowsIsNotPE) {
  EXPECT_FALSE(IsRunningInPE());
  // All four rules were consulted, in the 32-bit process's own view.
  EXPECT_EQ(fake.registry.viewsAsked, (std::vector<bool>{false, false, false}));
  // Even the file rule leaves redirection alone here, since the fixture does not set wow64.
  EXPECT_EQ(fake.env.redirectionSwitches, 0);
}

TEST_F(EnvProbesTest, EachRuleAloneMeansPE) {
  struct Case {
    const char* name;
    void (*arrange)(fakes::FakePlatform&);
  };
  // Each arrange function changes one thing on top of an otherwise installed-looking system, so a
  // pass can be credited to that rule alone.
  const Case cases[] = {
      {"MiniNT key",
       [](fakes::FakePlatform& f) { f.registry.AddKey(RegRoot::LocalMachine, kMiniNt); }},
      {"start options lower case",
       [](fakes::FakePlatform& f) {
         // The word is recognised in any letter case, among other options and with or without a
         // slash before it.
         f.registry.SetString(RegRoot::LocalMachine, kControl, "SystemStartOptions",
                              " minint  rdpath=x");
       }},
      {"start options mixed case",
       [](fakes::FakePlatform& f) {
         f.registry.SetString(RegRoot::LocalMachine, kControl, "SystemStartOptions",
                              "NOEXECUTE /MiniNT");
       }},
      {"InstallDate 0",
       [](fakes::FakePlatform& f) {
         // Zero and missing are separate rows because both mean PE, though one is a value that was
         // read and the other a failed read.
         f.registry.SetDword(RegRoot::LocalMachine, kCurrentVersion, "InstallDate", 0);
       }},
      {"InstallDate missing",
       [](fakes::FakePlatform& f) { f.registry.dwords.clear(); }},
      {"both WPE programs",
       [](fakes::FakePlatform& f) {
         f.files.AddFile(kWpeInit);
         f.files.AddFile(kWpeUtil);
       }},
  };
  for (const Case& c : cases) {
    // A new platform for each row keeps the signs of earlier rows from leaking in. It takes over
    // from the fixture's, so its baseline values have to be set again.
    fakes::FakePlatform f;
    f.registry.SetString(RegRoot::LocalMachine, kControl, "SystemStartOptions", "FASTDETECT");
    f.registry.SetDword(RegRoot::LocalMachine, kCurrentVersion, "InstallDate", 1500000000);
    c.arrange(f);
    EXPECT_TRUE(IsRunningInPE()) << c.name;
  }
}

// The two programs count only as a pair. Clearing the nodes between the halves makes the second
// one test WPEUtil alone, not both together.
TEST_F(EnvProbesTest, OneWPEProgramIsNotEnough) {
  fake.files.AddFile(kWpeInit);
  EXPECT_FALSE(IsRunningInPE());
  fake.files.nodes.clear();
  fake.files.AddFile(kWpeUtil);
  EXPECT_FALSE(IsRunningInPE());
}

TEST_F(EnvProbesTest, RulesStopAtTheFirstThatHolds) {
  // With wow64 on, any look at a file would show up as a redirection switch, which is what gives
  // the zero counts below their meaning.
  fake.env.wow64 = true;
  fake.registry.AddKey(RegRoot::LocalMachine, kMiniNt);
  EXPECT_TRUE(IsRunningInPE());
  EXPECT_EQ(fake.registry.viewsAsked.size(), 1u);  // only the MiniNT key
  EXPECT_EQ(fake.env.redirectionSwitches, 0);      // no file was looked at

  fakes::FakePlatform f;  // InstallDate missing: the WPE files are not checked
  f.env.wow64 = true;
  EXPECT_TRUE(IsRunningInPE());
  // The three reads are the MiniNT key, the start options and InstallDate, and the last one
  // settles it.
  EXPECT_EQ(f.registry.viewsAsked.size(), 3u);
  EXPECT_EQ(f.env.redirectionSwitches, 0);
}

TEST_F(EnvProbesTest, UnderWow64ReadsThe64BitViewAndChecksFilesWithRedirectionOff) {
  fake.env.wow64 = true;
  fake.files.AddFile(kWpeInit);
  fake.files.AddFile(kWpeUtil);
  EXPECT_TRUE(IsRunningInPE());
  // One true for each of the three registry rules, so none of them falls back to the 32-bit view.
  EXPECT_EQ(fake.registry.viewsAsked, (std::vector<bool>{true, true, true}));
  EXPECT_TRUE(Saw(kWpeInit));
  EXPECT_TRUE(Saw(kWpeUtil));
  // Both files are checked inside a single switch, not one switch per file.
  EXPECT_EQ(fake.env.redirectionSwitches, 1);
  EXPECT_EQ(fake.env.redirectionDepth, 0);  // restored

  // Restored on the false path too.
  fake.files.nodes.erase(fakes::FakeFileSystem::Key(kWpeUtil));
  EXPECT_FALSE(IsRunningInPE());
  // The counter runs on from the first call, so 2 means this call switched once more.
  EXPECT_EQ(fake.env.redirectionSwitches, 2);
  EXPECT_EQ(fake.env.redirectionDepth, 0);
}

TEST_F(EnvProbesTest, WithoutWow64TheRedirectionIsLeftAlone) {
  fake.files.AddFile(kWpeInit);
  fake.files.AddFile(kWpeUtil);
  EXPECT_TRUE(IsRunningInPE());
  EXPECT_EQ(fake.env.redirectionSwitches, 0);
  EXPECT_TRUE(fake.env.filesSeenWithRedirectionOff.empty());
}

TEST_F(EnvProbesTest, UEFIFirmwareFromTheProbeError) {
  // What matters is how the firmware call fails, not whether it succeeds. Of these rows only an
  // absent call and error 1 mean no UEFI; any other code shows that the firmware handled the
  // request.
  const std::pair<std::optional<uint32_t>, bool> cases[] = {
      {std::nullopt, false},  // the firmware call is not available
      {1u, false},            // invalid function: legacy BIOS
      {0u, true},
      {203u, true},           // variable not found: UEFI answered
      {998u, true},
  };
  for (const auto& [error, uefi] : cases) {
    fake.env.firmwareError = error;
    EXPECT_EQ(IsUEFIFirmware(), uefi) << (error ? std::to_string(*error) : "none");
  }
}

TEST_F(EnvProbesTest, ExFatSupportByVersion) {
  struct Case {
    uint32_t major, minor, servicePack;
    bool driverPresent;
    bool supported;
    const char* message;
  };
  // Three bands: below XP SP2 the driver does not help, from there through 5.2 it decides, and
  // from 6.0 it is not needed. Server 2003 has no service pack minimum, as the 5.2 SP0 row asks
  // for the patch instead of being refused outright.
  const Case cases[] = {
      {5, 0, 4, true, false, kExFatUnsupported},   // 2000
      {5, 1, 0, true, false, kExFatUnsupported},   // XP
      {5, 1, 1, true, false, kExFatUnsupported},   // XP SP1
      {5, 1, 2, false, false, kExFatNeedsPatch},   // XP SP2 without KB955704
      {5, 1, 2, true, true, ""},
      {5, 1, 3, false, false, kExFatNeedsPatch},
      {5, 2, 0, false, false, kExFatNeedsPatch},   // Server 2003
      {5, 2, 2, true, true, ""},
      {6, 0, 0, false, true, ""},                  // Vista on: always
      {6, 1, 1, false, true, ""},
      {10, 0, 0, false, true, ""},
  };
  for (const Case& c : cases) {
    fakes::FakePlatform f;
    f.env.version = OsVersion{c.major, c.minor, 0, c.servicePack, false, false, true};
    if (c.driverPresent) f.files.AddFile("C:\\Windows\\system32\\drivers\\exfat.sys");
    std::string message;
    EXPECT_EQ(CheckExFatSupport(message), c.supported)
        << c.major << "." << c.minor << " SP" << c.servicePack;
    EXPECT_EQ(message, c.message) << c.major << "." << c.minor << " SP" << c.servicePack;
  }
}

TEST_F(EnvProbesTest, ExFatDriverIsLookedForWithRedirectionOff) {
  fake.env.version = OsVersion{5, 2, 3790, 2, false, false, true};
  // A 32-bit process under WOW64 has system32 redirected to SysWOW64, so a plain lookup would miss
  // the real drivers folder.
  fake.env.wow64 = true;
  fake.files.AddFile("C:\\Windows\\system32\\drivers\\exfat.sys");
  std::string message;
  EXPECT_TRUE(CheckExFatSupport(message));
  EXPECT_TRUE(Saw("C:\\Windows\\system32\\drivers\\exfat.sys"));
  EXPECT_EQ(fake.env.redirectionSwitches, 1);
  EXPECT_EQ(fake.env.redirectionDepth, 0);
}

TEST_F(EnvProbesTest, OSShortNameFromTheVersion) {
  struct Case {
    uint32_t major, minor;
    bool server, serverR2;
    const char* expected;
  };
  // The server flag picks between names that share a version number. The short form is coarse: 6.2
  // and 6.3 servers are both 2012, and the R2 flag does not change 2003.
  const Case cases[] = {
      {5, 0, false, false, "2000"},     {5, 1, false, false, "XP"},
      {5, 2, true, false, "2003"},      {5, 2, true, true, "2003"},
      {6, 0, false, false, "Vista"},    {6, 0, true, false, "2008"},
      {6, 1, false, false, "7"},        {6, 1, true, false, "2008"},
      {6, 2, false, false, "8"},        {6, 2, true, false, "2012"},
      {6, 3, false, false, "8.1"},      {6, 3, true, false, "2012"},
      {10, 0, false, false, "10"},      {10, 0, true, false, "2016"},
      {6, 4, false, false, "Unknown"},
  };
  for (const Case& c : cases) {
    fake.env.version = OsVersion{c.major, c.minor, 0, 0, c.server, c.serverR2, true};
    EXPECT_EQ(GetOSShortName(), c.expected) << c.major << "." << c.minor << " server " << c.server;
  }
  // The R2 flag is false here, so the R2 in the full name has to come from version 6.3 on a
  // server.
  fake.env.version = OsVersion{6, 3, 9600, 0, true, false, true};
  EXPECT_EQ(GetOSName(), "Windows Server 2012 R2");
}

}  // namespace
}  // namespace vbx
