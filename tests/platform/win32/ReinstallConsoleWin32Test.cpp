// Reinstalling Windows through the real program's console on the simulated
// computer with a data partition: an online image (a real WIM made by
// wimlib-imagex, served by a loopback server and named by a signed catalogue)
// downloaded, verified and written into the PE install task with a one-shot
// PE start; a download whose digest is wrong refused and deleted; an image
// file of the user's own with a system backup first and the restart the user
// asked for; and a catalogue that cannot be had.
#include <windows.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

#include "core/FileHelpers.h"
#include "core/Path.h"
#include "core/TextHelpers.h"
#include "disk/SimulatedDisks.h"
#include "online/ComputerInfo.h"
#include "online/Signature.h"
#include "online/SmbiosBuilder.h"
#include "platform/Platform.h"
#include "platform/win32/LoopbackServer.h"
#include "platform/win32/ProgramConsoleTestSupport.h"
#include "platform/win32/RestorePointTestSupport.h"
#include "platform/win32/StatsReceiverTestSupport.h"
#include "platform/win32/Win32Text.h"
#include "presenters/ReinstallPresenter.h"

namespace vbx::testing {
namespace {

using nlohmann::json;

const std::string kFixture = std::string(VBX_WIM_FIXTURES) + "\\multi.wim";

class ReinstallConsole : public ProgramConsoleTest {
 protected:
  ReinstallConsole() : ProgramConsoleTest(1, false) { withData_ = true; }

  void SetUp() override {
    ProgramConsoleTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(machine_.dataLetter.empty());
    // An installed program (it goes online) with 3840 MiB in its SMBIOS table.
    WritePrivateProfileStringW(L"Config", L"General", L"1", win32::Widen(program_ + "\\Data\\Config").c_str());
    SmbiosBuilder b;
    b.System("Contoso").Memory(3840, 0x1A, 2400, "Kingston").End();
    WriteFileBytes(In("machine.smbios"), b.Text());
    SetEnvironmentVariableW(L"VBX_SIMULATED_SMBIOS", win32::Widen(In("machine.smbios")).c_str());
    secret_ = Trim(ReadFileBytes(VBX_UPDATE_TEST_KEY));
    ASSERT_EQ(secret_.size(), 64u) << "the tests' update key";
    image_ = ReadFileBytes(kFixture);
    ASSERT_GT(image_.size(), 1000u) << kFixture;
    // The store the program has used before, on the data drive (its task file
  // marks it).
    storeRoot_ = machine_.dataLetter + "\\Veltrobox";
    ASSERT_TRUE(ForceFolder(storeRoot_ + "\\Backup\\System\\"));
    taskFile_ = storeRoot_ + "\\Backup\\System\\Config.ini";
    WriteFileBytes(taskFile_, "");
  }

  void TearDown() override {
    SetEnvironmentVariableW(L"VBX_UPDATE_SERVER", nullptr);
    SetEnvironmentVariableW(L"VBX_SIMULATED_SMBIOS", nullptr);
    // The one-shot PE start puts its files on the Windows drive (the prefix's own).
    RemoveTree("C:\\VORI");
    ProgramConsoleTest::TearDown();
  }

  // A family of this computer's Windows with two images: the real one, and
  // one whose catalogue digest is not the file's.
  std::string Catalogue(const std::string& root) const {
    const std::string own = online::ShortProductName(online::ProductNameOf(platform::Env().Version()));
    const std::string sha1 = FileDigestHex(kFixture);
    return json::array({
        {{"name", "本机系统"}, {"os", own}, {"bit", "x64"}, {"uefi", true}, {"memory", 1024},
         {"list", json::array({
                      {{"name", "专业版"}, {"url", root + "vbx1/os/multi.wim"}, {"hash", sha1}, {"file", "multi.wim"},
                       {"index", 1}, {"size", std::to_string(image_.size())}, {"time", "2026-12-01"}},
                      {{"name", "坏镜像"}, {"url", root + "vbx1/os/bad.wim"}, {"hash", std::string(40, 'A')},
                       {"file", "bad.wim"}, {"index", 1}, {"size", std::to_string(image_.size())}},
                  })}},
    }).dump();
  }

  // The signed update document naming the catalogue, the catalogue, the images.
  void Serve(LoopbackServer& server) {
    const std::string catalogue = Catalogue(server.Root());
    const std::string doc = json{{"serial", 1}, {"enable", true}, {"basic", json::array()},
                                 {"branch", json::array({{{"type", "Basic"}, {"name", "标准版"}, {"file", json::array()}}})},
                                 {"os", "os/catalogue.json"}, {"enabledos", true},
                                 {"ossha256", online::Sha256Hex(catalogue)}}.dump();
    server.Set("/vbx1/update.json", {200, doc, "application/json"});
    server.Set("/vbx1/update.json.sig", {200, online::SignEd25519(secret_, doc), "text/plain"});
    server.Set("/vbx1/os/catalogue.json", {200, catalogue, "application/json"});
    server.Set("/vbx1/os/multi.wim", {200, image_});
    server.Set("/vbx1/os/bad.wim", {200, image_});
    SetEnvironmentVariableW(L"VBX_UPDATE_SERVER", win32::Widen(server.Root()).c_str());
  }

  // The pending task as the PE side reads it (through the profile functions:
  // the file may be ANSI or UTF-16).
  std::map<std::string, std::string> Task() const {
    std::map<std::string, std::string> keys;
    for (const char* key : {"Task", "Type", "Auto", "File", "Index", "Down"})
      if (auto value = platform::Files().IniRead(taskFile_, "Task", key)) keys[key] = *value;
    return keys;
  }
  int Restarts() const { return disk::ReadMachineSection(machine_.manifest).restarts; }

  std::string secret_, image_, storeRoot_, taskFile_;
};

TEST_F(ReinstallConsole, AnOnlineImageIsDownloadedVerifiedAndWrittenIntoTheTask) {
  // WIM backups need the shadow-copy service (a fresh prefix has none).
  ASSERT_TRUE(EnsureShadowCopyServiceFor(SERVICE_DEMAND_START));
  LoopbackServer server;
  Serve(server);
  ASSERT_TRUE(PointAtReceiver(server, program_));
  const ProgramOutcome o = Console("reinstall 0:0 /backup /yes");
  ASSERT_EQ(o.code, 0u) << o.output;
  // The usage report of the image downloaded.
  auto reports = ReportsReceived(server);
  ASSERT_FALSE(reports.empty());
  for (const auto& r : reports) EXPECT_TRUE(r.signedRight);
  auto downloads = ReportsReceived(server, "9");
  ASSERT_EQ(downloads.size(), 1u) << o.output;
  auto& d = downloads[0].fields;
  EXPECT_EQ(d["system_download_type"], "1");
  EXPECT_EQ(d["system_version"], "专业版");
  EXPECT_EQ(d["system_download_status"], "2");
  EXPECT_EQ(d.count("system_d_faild_msg"), 0u);
  for (const char* line : {"正在检测网络", "系统：已通过", "网络：已通过", "校验成功", "安装任务已写入"})
    EXPECT_NE(o.output.find(line), std::string::npos) << line << "\n" << o.output;
  // The system was backed up first: a restore point.
  const ProgramOutcome points = Console("points");
  EXPECT_NE(points.output.find("1. "), std::string::npos) << points.output;
  // The verified file in the image folder, the task naming it as a download.
  const std::string file = storeRoot_ + "\\ISO\\multi.wim";
  EXPECT_TRUE(ReadFileBytes(file) == image_) << file;
  const std::map<std::string, std::string> expected = {{"Task", "1"},  {"Type", "0"}, {"Auto", "0"},
                                                       {"File", file}, {"Index", "1"}, {"Down", "1"}};
  EXPECT_EQ(Task(), expected);
  // The PE entry waits for the next start; nobody restarted the computer.
  EXPECT_EQ(Restarts(), 0);
  const ProgramOutcome local = Console("local");
  EXPECT_NE(local.output.find("待执行的PE任务: 有"), std::string::npos) << local.output;
}

TEST_F(ReinstallConsole, ADownloadWithTheWrongDigestIsRefusedAndDeleted) {
  LoopbackServer server;
  Serve(server);
  ASSERT_TRUE(PointAtReceiver(server, program_));
  const ProgramOutcome o = Console("reinstall 本机系统 坏镜像 /yes");
  EXPECT_EQ(o.code, 1u) << o.output;
  // The failed download is reported with its reason.
  auto downloads = ReportsReceived(server, "9");
  ASSERT_EQ(downloads.size(), 1u) << o.output;
  EXPECT_TRUE(downloads[0].signedRight);
  EXPECT_EQ(downloads[0].fields["system_version"], "坏镜像");
  EXPECT_EQ(downloads[0].fields["system_download_status"], "1");
  EXPECT_FALSE(downloads[0].fields["system_d_faild_msg"].empty());
  EXPECT_NE(o.output.find(kTextDigestFailed), std::string::npos) << o.output;
  EXPECT_FALSE(Exists(storeRoot_ + "\\ISO\\bad.wim"));
  EXPECT_TRUE(Task().empty());
  EXPECT_EQ(Restarts(), 0);
}

TEST_F(ReinstallConsole, AnOwnImageWithABackupFirstAndTheRestartAskedFor) {
  // WIM backups need the shadow-copy service (a fresh prefix has none).
  ASSERT_TRUE(EnsureShadowCopyServiceFor(SERVICE_DEMAND_START));
  LoopbackServer server;  // the update document the PE preparation checks its components by
  Serve(server);
  const std::string own = machine_.dataLetter + "\\Images\\我的系统.wim";
  ASSERT_TRUE(ForceFolder(path::ExtractFileDir(own) + "\\"));
  WriteFileBytes(own, image_);
  // Several images inside: without /edition the command lists them.
  const ProgramOutcome ask = Console("reinstall \"" + own + "\" /yes");
  EXPECT_EQ(ask.code, 2u) << ask.output;
  EXPECT_NE(ask.output.find("/edition"), std::string::npos) << ask.output;
  EXPECT_NE(ask.output.find("2. Server Standard"), std::string::npos) << ask.output;

  const ProgramOutcome o = Console("reinstall \"" + own + "\" /edition:2 /backup /restart /yes");
  ASSERT_EQ(o.code, 0u) << o.output;
  EXPECT_NE(o.output.find("正在重启计算机"), std::string::npos) << o.output;
  // The backup became a restore point before the task was written.
  const ProgramOutcome points = Console("points");
  EXPECT_NE(points.output.find("1. "), std::string::npos) << points.output;
  // The path in Chinese is kept whatever the system's code page.
  const std::map<std::string, std::string> expected = {{"Task", "1"}, {"Type", "0"},  {"Auto", "1"},
                                                       {"File", own}, {"Index", "2"}, {"Down", "0"}};
  EXPECT_EQ(Task(), expected);
  EXPECT_EQ(Restarts(), 1);
}

// An installation ISO of the user's own (made by xorriso, its WIM inside):
// looked into, the edition chosen from the WIM inside, the task names the ISO.
TEST_F(ReinstallConsole, AnOwnIsoIsLookedIntoAndItsEditionChosen) {
  LoopbackServer server;  // the update document the PE preparation checks its components by
  Serve(server);
  const std::string iso = machine_.dataLetter + "\\Images\\安装盘.iso";
  ASSERT_TRUE(ForceFolder(path::ExtractFileDir(iso) + "\\"));
  ASSERT_TRUE(CopyFileW(win32::Widen(std::string(VBX_ISO_FIXTURES) + "\\setup.iso").c_str(), win32::Widen(iso).c_str(),
                        FALSE));
  const ProgramOutcome ask = Console("reinstall \"" + iso + "\" /yes");
  EXPECT_EQ(ask.code, 2u) << ask.output;
  EXPECT_NE(ask.output.find("2. Server Standard"), std::string::npos) << ask.output;
  EXPECT_TRUE(Task().empty());

  const ProgramOutcome o = Console("reinstall \"" + iso + "\" /edition:2 /yes");
  ASSERT_EQ(o.code, 0u) << o.output;
  const std::map<std::string, std::string> expected = {{"Task", "1"}, {"Type", "2"},  {"Auto", "0"},
                                                       {"File", iso}, {"Index", "2"}, {"Down", "0"}};
  EXPECT_EQ(Task(), expected);
  EXPECT_EQ(Restarts(), 0);
}

TEST_F(ReinstallConsole, WithoutTheCatalogueNothingIsPrepared) {
  {
    LoopbackServer server;
    Serve(server);
    server.Set("/vbx1/os/catalogue.json", {404, "", "text/plain"});
    const ProgramOutcome o = Console("reinstall 0:0 /yes");
    EXPECT_EQ(o.code, 3u) << o.output;
    EXPECT_NE(o.output.find("网络：未通过"), std::string::npos) << o.output;
  }
  EXPECT_TRUE(Task().empty());
  const ProgramOutcome local = Console("local");
  EXPECT_EQ(local.output.find("待执行的PE任务: 有"), std::string::npos) << local.output;
}

}  // namespace
}  // namespace vbx::testing
