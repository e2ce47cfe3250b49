// The usage reports of the real program's console runs on the simulated
// machine, received by a loopback receiver of the test that checks each
// report's signature: a stick made, an ISO made, a personal-data backup, a
// local-mode install and a restore-point backup each reach it before the
// program ends.
#include <windows.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/win32/LoopbackServer.h"
#include "platform/win32/ProgramConsoleTestSupport.h"
#include "platform/win32/RestorePointTestSupport.h"
#include "platform/win32/SignedUpdateTestSupport.h"
#include "platform/win32/StatsReceiverTestSupport.h"
#include "platform/win32/Win32Text.h"

namespace vbx::testing {
namespace {

class StatisticsConsoleWin32 : public ProgramConsoleTest {
 protected:
  StatisticsConsoleWin32() : ProgramConsoleTest(1, false) { withData_ = true; }

  void SetUp() override {
    ProgramConsoleTest::SetUp();
    if (HasFatalFailure()) return;
    // An installed program goes online: a signed update document with no
    // component to fetch, and the receiver on the same server.
    WritePrivateProfileStringW(L"Config", L"General", L"1", win32::Widen(program_ + "\\Data\\Config").c_str());
    ASSERT_TRUE(update_.LoadKey()) << "the tests' update key";
    using nlohmann::json;
    update_.Publish(server_, json{{"serial", 1},
                                  {"enable", true},
                                  {"basic", json::array()},
                                  {"branch", json::array({{{"type", "Basic"}, {"name", "标准版"}, {"file", json::array()}}})}}
                                 .dump());
    ASSERT_TRUE(PointAtReceiver(server_, program_));
  }
  void TearDown() override {
    SignedUpdateServer::Forget();
    // A one-shot PE start puts its files on the Windows drive (the prefix's own).
    RemoveTree("C:\\VORI");
    ProgramConsoleTest::TearDown();
  }

  // The reports of the type received so far; each must be signed right and
  // carry no token.
  std::vector<std::map<std::string, std::string>> Received(const std::string& type) {
    std::vector<std::map<std::string, std::string>> out;
    for (auto& r : ReportsReceived(server_, type)) {
      EXPECT_TRUE(r.signedRight) << r.fields["type"];
      EXPECT_EQ(r.fields.count("token"), 0u);
      out.push_back(r.fields);
    }
    return out;
  }
  // Events (type 2) with that code.
  size_t Events(int code) {
    size_t n = 0;
    for (auto& f : Received("2")) n += f["usetype"] == std::to_string(code);
    return n;
  }

  LoopbackServer server_;
  SignedUpdateServer update_;
};

TEST_F(StatisticsConsoleWin32, AMakeAndAnIsoReachTheReceiverBeforeTheProgramEnds) {
  const ProgramOutcome make = Console("make 1 /yes /ud:512 /efi:300 /method:1");
  ASSERT_EQ(make.code, 0u) << make.output;
  // Read as soon as the program ended: its last report did not wait for a
  // later run. Every attempt reports its outcome: a make that was retried
  // (a step past its limit on a loaded machine) sent one failure per retry
  // before its success (a retry after a locked disk or a boot-area recheck
  // sends none).
  size_t retries = 0;
  for (size_t at = make.output.find("次重试"); at != std::string::npos; at = make.output.find("次重试", at + 1))
    ++retries;
  const auto made = Received("3");
  ASSERT_GE(made.size(), 1u) << make.output;
  ASSERT_LE(made.size(), 1u + retries) << make.output;
  auto first = made.front();
  EXPECT_EQ(first["usbmode"], "1");  // USB-HDD
  EXPECT_EQ(first["method"], "2");   // method 1 with EFI
  for (size_t i = 0; i + 1 < made.size(); ++i) {
    auto failed = made[i];
    EXPECT_EQ(failed["build_udisk_status"], "1") << "attempt " << i;
    EXPECT_EQ(failed["make_udisk_code"], made.back().at("make_udisk_code")) << "one operation";
  }
  auto f = made.back();
  EXPECT_EQ(f["build_udisk_status"], "2");
  EXPECT_EQ(f["make_udisk_code"].size(), 32u) << "the operation id";
  EXPECT_EQ(f.count("udisk_faild_msg"), 0u);
  EXPECT_EQ(f["uuid"].size(), 32u);
  EXPECT_EQ(Events(0), 1u) << "started online once";

  const ProgramOutcome iso = Console("iso \"" + In("rescue.iso") + "\" /yes");
  ASSERT_EQ(iso.code, 0u) << iso.output;
  EXPECT_EQ(Events(1), 1u) << iso.output;
  EXPECT_EQ(Events(0), 2u) << "each run started online";
}

TEST_F(StatisticsConsoleWin32, APersonalDataBackupAndALocalInstallAreReported) {
  const ProgramOutcome backup = Console("backup-files browsers /to:\"" + In("saved") + "\"");
  EXPECT_NE(backup.code, 2u) << backup.output;
  EXPECT_EQ(Events(2), 1u) << backup.output;

  const ProgramOutcome install = Console("local install /yes");
  ASSERT_EQ(install.code, 0u) << install.output;
  const auto local = Received("4");
  ASSERT_EQ(local.size(), 1u) << install.output;
  auto f = local[0];
  EXPECT_EQ(f["build_local_model"], "1");
  EXPECT_EQ(f["build_local_status"], "2");
  EXPECT_EQ(f.count("build_local_fail_msg"), 0u);
  Console("local remove /yes");
}

TEST_F(StatisticsConsoleWin32, ARestorePointBackupIsReported) {
  // A store the program has used before, on the data drive.
  const std::string folder = machine_.dataLetter + "\\Veltrobox\\Backup\\System\\";
  ASSERT_TRUE(ForceFolder(folder));
  WriteFileBytes(folder + "Config.ini", "");
  const ProgramOutcome ghost = Console("backup /ghost 统计 /yes");
  ASSERT_EQ(ghost.code, 0u) << ghost.output;
  EXPECT_EQ(Events(3), 1u) << ghost.output;
  EXPECT_EQ(Console("points delete 1 /yes").code, 0u);
}

}  // namespace
}  // namespace vbx::testing
