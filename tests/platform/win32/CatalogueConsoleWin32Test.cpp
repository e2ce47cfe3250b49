// The real program's environment check and online image list on the simulated
// machine: the update document (signed with the build's test key) comes from a
// loopback server and names the catalogue beside it with the SHA-256 of its
// bytes; the console prints every group and image with its classification.
// A server that is down, a catalogue that is garbage, missing or not the one
// the document vouches for give "信息获取失败".
#include <windows.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/TextHelpers.h"
#include "online/ComputerInfo.h"
#include "platform/Platform.h"
#include "online/SmbiosBuilder.h"
#include "online/Signature.h"
#include "platform/win32/LoopbackServer.h"
#include "platform/win32/ProgramConsoleTestSupport.h"
#include "platform/win32/SignedUpdateTestSupport.h"
#include "platform/win32/Win32Text.h"

namespace vbx::testing {
namespace {

using nlohmann::json;

// The catalogue: a family of this computer's Windows (as this system names
// it) with three images, and a family of another system that asks for more
// memory than the machine has.
std::string Catalogue() {
  const std::string own = online::ShortProductName(online::ProductNameOf(platform::Env().Version()));
  return json::array({
      {{"name", "本机系统"}, {"os", own}, {"bit", "x64"}, {"uefi", true}, {"memory", 2048},
       {"url", "http://127.0.0.1:1/own.iso"}, {"hash", "0123456789ABCDEF0123456789ABCDEF01234567"},
       {"list", json::array({
                    {{"name", "32位"}, {"bit", "x86"}, {"uefi", "false"}},
                    {{"name", "64位"}, {"size", "4294967296"}, {"time", "2026-12-01"}},
                    {{"name", "64位 精简"}, {"memory", "4097"}},
                })}},
      {{"name", "Windows 2000"}, {"os", "2000"}, {"bit", "x64"}, {"uefi", true}, {"memory", 8192}},
  }).dump();
}

class CatalogueConsole : public ProgramConsoleTest {
 protected:
  CatalogueConsole() : ProgramConsoleTest(1, false) {}

  void SetUp() override {
    ProgramConsoleTest::SetUp();
    // The program is an installed one (it goes online) ...
    WritePrivateProfileStringW(L"Config", L"General", L"1", win32::Widen(program_ + "\\Data\\Config").c_str());
    // ... with 3840 MiB of memory in its SMBIOS table.
    SmbiosBuilder b;
    b.System("Contoso").Memory(3840, 0x1A, 2400, "Kingston").End();
    WriteFileBytes(In("machine.smbios"), b.Text());
    SetEnvironmentVariableW(L"VBX_SIMULATED_SMBIOS", win32::Widen(In("machine.smbios")).c_str());
    ASSERT_TRUE(update_.LoadKey()) << "the tests' update key";
  }

  void TearDown() override {
    SignedUpdateServer::Forget();
    SetEnvironmentVariableW(L"VBX_SIMULATED_SMBIOS", nullptr);
    ProgramConsoleTest::TearDown();
  }

  // Serves a signed update document naming the catalogue (relative to the
  // document) with the digest it gives for it, and the catalogue's bytes.
  void Serve(LoopbackServer& server, const std::string& catalogue, int status, const std::string& vouchedFor) {
    const std::string doc = json{{"serial", 1}, {"enable", true}, {"basic", json::array()},
                                 {"os", "os/catalogue.json"}, {"enabledos", true},
                                 {"ossha256", online::Sha256Hex(vouchedFor)}}.dump();
    server.Set("/vbx1/os/catalogue.json", {status, catalogue, "application/json"});
    update_.Publish(server, doc);
  }

  SignedUpdateServer update_;
};

// Where a line is in the output; npos when it is not there.
size_t LineAt(const std::string& output, const std::string& line) { return output.find(line + "\r\n"); }

TEST_F(CatalogueConsole, ListsTheCataloguesEntriesClassified) {
  LoopbackServer server;
  const std::string catalogue = Catalogue();
  Serve(server, catalogue, 200, catalogue);
  const ProgramOutcome o = Console("catalogue");
  ASSERT_EQ(o.code, 0u) << o.output;
  for (const char* stage : {"正在获取硬件信息", "正在检测系统", "正在检测网络", "检测完成"})
    EXPECT_NE(LineAt(o.output, stage), std::string::npos) << stage << "\n" << o.output;
  EXPECT_NE(o.output.find("系统: " + online::ProductNameOf(platform::Env().Version())), std::string::npos) << o.output;
  EXPECT_NE(LineAt(o.output, "内存: 3840 MB"), std::string::npos) << o.output;
  EXPECT_NE(LineAt(o.output, "引导配置: 已通过"), std::string::npos) << o.output;
  // Whether the x86 image can go on depends on the firmware the system
  // reports: on UEFI with the machine's GPT disk it cannot.
  const bool uefi = o.output.find(" x64  UEFI\r\n") != std::string::npos;
  ASSERT_TRUE(uefi || o.output.find(" x64  BIOS\r\n") != std::string::npos) << o.output;
  const std::vector<std::string> rows = {
      "在线系统 (5):",
      "0 [推荐] 本机系统",
      "    0:1 [推荐] 本机系统 64位  镜像大小: " + FormatByteSize(4294967296LL) + "  更新时间: 2026-12-01",
      "    0:2 [推荐，内存不足] 本机系统 64位 精简",
      std::string("    0:0 [") + (uefi ? "不支持" : "可安装") + "] 本机系统 32位",
      "1 [内存不足] Windows 2000",
  };
  size_t at = 0;
  for (const auto& row : rows) {
    const size_t found = o.output.find(row + "\r\n", at);
    ASSERT_NE(found, std::string::npos) << row << "\n" << o.output;
    at = found + row.size();
  }
  EXPECT_EQ(server.RequestsOf("/vbx1/os/catalogue.json").size(), 1u);
}

TEST_F(CatalogueConsole, WithoutTheCatalogueTheCheckSaysItFailed) {
  struct Case {
    const char* what;
    bool serverUp;
    std::string catalogue;
    int status;
    std::string vouchedFor;
  } cases[] = {
      {"the server is down", false, Catalogue(), 200, Catalogue()},
      {"the catalogue is garbage", true, "<html>maintenance</html>", 200, "<html>maintenance</html>"},
      {"the catalogue is missing", true, Catalogue(), 404, Catalogue()},
      {"the catalogue is not the one the document vouches for", true, Catalogue(), 200, Catalogue() + " "},
  };
  for (const auto& c : cases) {
    std::string root;
    {
      LoopbackServer server;
      Serve(server, c.catalogue, c.status, c.vouchedFor);
      root = server.Root();
      if (c.serverUp) {
        const ProgramOutcome o = Console("catalogue");
        EXPECT_EQ(o.code, 1u) << c.what << "\n" << o.output;
        EXPECT_NE(LineAt(o.output, "信息获取失败"), std::string::npos) << c.what << "\n" << o.output;
        EXPECT_EQ(o.output.find("在线系统"), std::string::npos) << c.what << "\n" << o.output;
        continue;
      }
    }
    // The server is gone: nothing answers at its address.
    SignedUpdateServer::PointAt(root);
    const ProgramOutcome o = Console("catalogue");
    EXPECT_EQ(o.code, 1u) << c.what << "\n" << o.output;
    EXPECT_NE(LineAt(o.output, "信息获取失败"), std::string::npos) << c.what << "\n" << o.output;
    EXPECT_EQ(o.output.find("在线系统"), std::string::npos) << c.what << "\n" << o.output;
    EXPECT_NE(LineAt(o.output, "检测完成"), std::string::npos) << "the check itself ran\n" << o.output;
  }
}

}  // namespace
}  // namespace vbx::testing
