// The usage statistics through the real program and WinINet, against a
// receiver of the test's own on 127.0.0.1 that checks each report's signature
// with the build's token: the logon-report mode of the installed copy, and
// "/nostats".
#include <windows.h>
#include <shlwapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "core/BuildSettings.h"
#include "core/Path.h"
#include "platform/win32/LoopbackServer.h"
#include "platform/win32/ProgramConsoleTestSupport.h"
#include "platform/win32/StatsReceiverTestSupport.h"
#include "platform/win32/Win32Text.h"

namespace vbx::testing {
namespace {

// The tests put deployment values under this HKLM key, run the program with "/runonce" against a
// loopback server, and check both the requests that arrived and what is left in the registry. The
// fixture's SetUp points the program's configuration at the server. A test then picks the
// receiver's answer, writes the values, runs the program and only afterwards reads the reports.
// The registry is shared by the whole machine, so the key is deleted before and after each test.
const wchar_t* const kKey = L"SOFTWARE\\Veltrobox";

bool Exists(const std::string& file) {
  return GetFileAttributesW(win32::Widen(file).c_str()) != INVALID_FILE_ATTRIBUTES;
}

class StatisticsWin32 : public ProgramConsoleTest {
 protected:
  StatisticsWin32() : ProgramConsoleTest(1, false) {}

  void SetUp() override {
    ProgramConsoleTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so the failure has to be
    // checked here to stop the rest.
    if (HasFatalFailure()) return;
    SHDeleteKeyW(HKEY_LOCAL_MACHINE, kKey);
    // This already registers an accepting answer, so a test that wants a refusal must call
    // Accept(-1) afterwards.
    ASSERT_TRUE(PointAtReceiver(server, program_));
  }
  void TearDown() override {
    SHDeleteKeyW(HKEY_LOCAL_MACHINE, kKey);
    ProgramConsoleTest::TearDown();
  }

  // The code travels in the JSON body; the HTTP status stays 200 even for a refusal.
  void Accept(int code = 0) { AcceptReports(server, code); }

  // Creates the key and missing parents if needed, in the 64-bit view whatever the bitness of the
  // test. The caller closes the handle.
  static HKEY Open(const std::wstring& key) {
    HKEY h = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &h,
                    nullptr);
    return h;
  }
  static void SetText(HKEY h, const wchar_t* name, const std::string& value) {
    const std::wstring w = win32::Widen(value);
    // The size is in bytes and includes the terminator: "1.0" takes (3 + 1) * 2 = 8.
    RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                   static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
  }
  static void SetDword(HKEY h, const wchar_t* name, DWORD value) {
    RegSetValueExW(h, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  }

  // The deployment report as the PE side leaves it, with one extra program
  // whose command is the test child writing its current folder to a file.
  void WriteDeployment() {
    HKEY h = Open(kKey);
    ASSERT_TRUE(h);
    SetDword(h, L"InstallID", 31);
    SetDword(h, L"Mode", 2);
    // The hyphen here and in the serial is deliberate input: the report is expected to carry
    // "2024beta" and "SN42".
    SetText(h, L"Channel", "2024-beta");
    SetDword(h, L"Type", 1);
    SetText(h, L"Serial", "SN-42");
    SetText(h, L"FileName", "Win10 专业版.wim");
    // 5 * 2^30 does not fit in 32 bits; cut to a DWORD it would be reported as 1073741824.
    const uint64_t size = 5368709120ull;
    RegSetValueExW(h, L"FileSize", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&size), sizeof size);
    SetDword(h, L"File", 1);
    RegCloseKey(h);
    h = Open(std::wstring(kKey) + L"\\Soft");
    SetText(h, L"Tool", "1.0");
    RegCloseKey(h);
    h = Open(std::wstring(kKey) + L"\\RunOnce");
    // The scratch folder's name holds a blank: the parameter is quoted.
    SetText(h, L"Tool", ChildPath() + "|\"cwd=" + In("started.txt") + "\"");
    RegCloseKey(h);
  }

  // Opens without creating, unlike Open, so the check cannot bring back a key the program removed.
  static bool KeyExists(const std::wstring& key) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &h) != ERROR_SUCCESS)
      return false;
    RegCloseKey(h);
    return true;
  }
  static bool ValueExists(const std::wstring& key, const wchar_t* name) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &h) != ERROR_SUCCESS)
      return false;
    // With no buffers passed, the query only tells whether the value exists.
    const bool there = RegQueryValueExW(h, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(h);
    return there;
  }

  ProgramOutcome Program(const std::string& arguments) {
    return RunProgram("\"" + program_ + "\\Veltrobox.exe\" " + arguments, In("output" + std::to_string(++runs_) + ".txt"));
  }
  std::vector<ReceivedReport> Reports() { return ReportsReceived(server); }

  // GoogleTest builds a new fixture for each test, so the request log starts empty.
  LoopbackServer server;
};

TEST_F(StatisticsWin32, TheLogonReportIsSentSignedThenTheRegistryIsCleaned) {
  Accept();
  WriteDeployment();
  const ProgramOutcome o = Program("/runonce 30000");
  EXPECT_EQ(o.code, 0u) << o.output;
  const auto reports = Reports();
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& r : reports) EXPECT_TRUE(r.signedRight);
  // A copy, because operator[] needs a non-const map; a missing field reads as "" and fails its
  // comparison.
  auto deployment = reports[0].fields;
  EXPECT_EQ(deployment["type"], "5");
  EXPECT_EQ(deployment["imgname"], "Win10 专业版.wim");
  EXPECT_EQ(deployment["imgsize"], "5368709120");
  EXPECT_EQ(deployment["install_unid"], "31");
  EXPECT_EQ(deployment["install_system_model"], "2");
  EXPECT_EQ(deployment["udisk_serialnumber"], "SN42");
  EXPECT_EQ(deployment["channel"], "2024beta");
  EXPECT_EQ(deployment["myself"], "1");
  EXPECT_EQ(deployment.count("token"), 0u);
  EXPECT_EQ(deployment["uuid"].size(), 32u);
  EXPECT_EQ(reports[1].fields.at("sp_soft_name"), "Tool_1.0");
  // Accepted: the values, the lists and the key are gone, the program ran.
  EXPECT_FALSE(KeyExists(kKey));
  // The child may write its file after the program has ended, so this waits up to 500 * 20 ms = 10
  // s.
  for (int i = 0; i < 500 && !Exists(In("started.txt")); ++i) Sleep(20);
  EXPECT_TRUE(Exists(In("started.txt")));
}

TEST_F(StatisticsWin32, ARefusingReceiverIsTriedFourTimesAndTheRegistryStays) {
  Accept(-1);
  WriteDeployment();
  const ProgramOutcome o = Program("/runonce 30000");
  EXPECT_EQ(o.code, 0u) << o.output;
  const auto reports = Reports();
  ASSERT_EQ(reports.size(), 8u);  // each of the two reports four times
  for (const auto& r : reports) EXPECT_TRUE(r.signedRight);
  EXPECT_TRUE(ValueExists(kKey, L"FileName"));
  EXPECT_TRUE(ValueExists(kKey, L"FileSize"));
  EXPECT_TRUE(ValueExists(std::wstring(kKey) + L"\\Soft", L"Tool"));
  EXPECT_TRUE(ValueExists(std::wstring(kKey) + L"\\RunOnce", L"Tool"));
  EXPECT_FALSE(Exists(In("started.txt")));
}

TEST_F(StatisticsWin32, NoStatsSendsNothingAndChangesNothing) {
  Accept();
  WriteDeployment();
  const ProgramOutcome o = Program("/runonce 3000 /nostats");
  EXPECT_EQ(o.code, 0u) << o.output;
  EXPECT_TRUE(server.RequestsOf(kReceiverPath).empty());
  EXPECT_TRUE(server.Requests().empty());  // not even the probe
  // The same values are cleared when the reports are accepted, so their presence shows that the
  // run left them alone.
  EXPECT_TRUE(ValueExists(kKey, L"FileName"));
  EXPECT_TRUE(ValueExists(std::wstring(kKey) + L"\\Soft", L"Tool"));
}

}  // namespace
}  // namespace vbx::testing
