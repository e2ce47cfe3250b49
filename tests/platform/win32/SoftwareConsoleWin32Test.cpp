// The real program's software catalogue on the simulated machine, through
// its console: the signed update document of a loopback server names the
// catalogue beside it with the SHA-256 of its bytes; a program is downloaded,
// verified and copied into "VBX\Soft" of the stick a make left behind and of
// the fixed disk's data drive; a program whose bytes are not the vouched ones
// is refused and deleted; without the catalogue the console says
// "信息获取失败".
#include <windows.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>


#include "core/TextHelpers.h"
#include "online/Signature.h"
#include "payload/PayloadDigest.h"
#include "platform/win32/LoopbackServer.h"
#include "platform/win32/ProgramConsoleTestSupport.h"
#include "platform/win32/SignedUpdateTestSupport.h"
#include "platform/win32/Win32Text.h"

namespace vbx::testing {
namespace {

using nlohmann::json;

// Bytes of a program: a recognisable head and 200 KiB of a pattern, so that
// the sampled digest reads several blocks.
std::string ProgramBytes(char seed) {
  std::string bytes = std::string("MZ program ") + seed;
  for (int i = 0; bytes.size() < 200 * 1024; ++i) bytes += static_cast<char>((i * 7 + seed) & 0xFF);
  return bytes;
}

class SoftwareConsoleWin32 : public ProgramConsoleTest {
 protected:
  SoftwareConsoleWin32() : ProgramConsoleTest(1, false) { withData_ = true; }

  void SetUp() override {
    ProgramConsoleTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(machine_.dataLetter.empty());
    Installed(true);
    ASSERT_TRUE(update_.LoadKey()) << "the tests' update key";
    parted_ = ProgramBytes('p');
    kit_ = ProgramBytes('k');
  }

  void TearDown() override {
    SignedUpdateServer::Forget();
    RemoveTree(machine_.dataLetter + "\\VBX");
    ProgramConsoleTest::TearDown();
  }

  // An installed program goes online; one that is not makes a stick without
  // the update service.
  void Installed(bool on) {
    WritePrivateProfileStringW(L"Config", L"General", on ? L"1" : L"0",
                               win32::Widen(program_ + "\\Data\\Config").c_str());
  }

  // What the stick's partitions (their folders) hold in VBX\Soft under the name.
  std::vector<std::string> StickCopies(const std::string& name) {
    std::vector<std::string> found;
    WIN32_FIND_DATAW d;
    const std::string parts = stick_.image + ".parts\\";
    HANDLE h = FindFirstFileW(win32::Widen(parts + "*").c_str(), &d);
    if (h == INVALID_HANDLE_VALUE) return found;
    do {
      const std::string file = parts + win32::Narrow(d.cFileName) + "\\VBX\\Soft\\" + name;
      if (GetFileAttributesW(win32::Widen(file).c_str()) != INVALID_FILE_ATTRIBUTES) found.push_back(ReadFileBytes(file));
    } while (FindNextFileW(h, &d));
    FindClose(h);
    return found;
  }

  // The tool folder in the data drive's root, as a boot drive has it.
  bool MakeToolFolder() {
    const std::wstring folder = win32::Widen(machine_.dataLetter + "\\VBX");
    return CreateDirectoryW(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
  }

  // The digests the catalogue gives for bytes: the sampled one and the SHA-256.
  std::pair<std::string, std::string> Digests(const std::string& bytes) {
    const std::string file = In("digest.bin");
    WriteFileBytes(file, bytes);
    return {FileDigest(file), online::Sha256Hex(bytes)};
  }

  std::string Catalogue(const LoopbackServer& server) {
    const std::string root = server.Root() + "vbx1/soft/";
    const auto [partedHash, partedSha] = Digests(parted_);
    const auto [kitHash, kitSha] = Digests(kit_);
    return json::array({
                           {{"name", "分区助手"}, {"info", "磁盘分区工具"}, {"time", "2026-12-01"},
                            {"size", static_cast<int64_t>(parted_.size())}, {"url", root + "parted.exe"},
                            {"hash", partedHash}, {"sha256", partedSha}},
                           {{"name", "工具合集"}, {"size", static_cast<int64_t>(kit_.size())}, {"url", root + "kit.exe"},
                            {"hash", kitHash}, {"sha256", kitSha},
                            // Its own address but no hash: the parent's address and digests.
                            {"list", json::array({{{"name", "便携版"}, {"url", root + "kit-portable.exe"}}})}},
                           // Served with other bytes than the ones vouched for.
                           {{"name", "坏文件"}, {"url", root + "bad.exe"}, {"hash", partedHash}, {"sha256", partedSha}},
                       })
        .dump();
  }

  // The signed document naming the catalogue (relative to it), the catalogue
  // as vouchedFor says, and the programs.
  void Serve(LoopbackServer& server, const std::string& catalogue, int status, const std::string& vouchedFor) {
    const std::string doc = json{{"serial", 1}, {"enable", true}, {"basic", json::array()},
                                 {"soft", "soft/catalogue.json"}, {"softsha256", online::Sha256Hex(vouchedFor)}}
                                .dump();
    server.Set("/vbx1/soft/catalogue.json", {status, catalogue, "application/json"});
    server.Set("/vbx1/soft/parted.exe", {200, parted_, "application/octet-stream"});
    server.Set("/vbx1/soft/kit.exe", {200, kit_, "application/octet-stream"});
    std::string tampered = parted_;
    tampered[tampered.size() / 2] ^= 0x55;
    server.Set("/vbx1/soft/bad.exe", {200, tampered, "application/octet-stream"});
    update_.Publish(server, doc);
  }
  void Serve(LoopbackServer& server) {
    const std::string catalogue = Catalogue(server);
    Serve(server, catalogue, 200, catalogue);
  }

  // What a line of the output names after its head ("保存到: "); empty when none.
  static std::string After(const std::string& output, const std::string& head) {
    const size_t at = output.find(head);
    if (at == std::string::npos) return {};
    const size_t end = output.find("\r\n", at);
    return output.substr(at + head.size(), end - at - head.size());
  }
  // The folders "已复制到" lines name.
  static std::vector<std::string> CopiedTo(const std::string& output) {
    std::vector<std::string> files;
    size_t at = 0;
    while ((at = output.find("已复制到 ", at)) != std::string::npos) {
      const size_t end = output.find("\r\n", at);
      files.push_back(output.substr(at + std::string("已复制到 ").size(), end - at - std::string("已复制到 ").size()));
      at = end;
    }
    return files;
  }

  SignedUpdateServer update_;
  std::string parted_, kit_;
};

size_t LineAt(const std::string& output, const std::string& line) { return output.find(line + "\r\n"); }

TEST_F(SoftwareConsoleWin32, ListsTheCatalogue) {
  LoopbackServer server;
  Serve(server);
  const ProgramOutcome o = Console("soft");
  ASSERT_EQ(o.code, 0u) << o.output;
  const std::vector<std::string> rows = {
      "软件 (4):",
      "0  分区助手  大小: " + FormatByteSize(static_cast<int64_t>(parted_.size())) + "  更新时间: 2026-12-01  [未下载]",
      "1  工具合集  大小: " + FormatByteSize(static_cast<int64_t>(kit_.size())) + "  [未下载]",
      "    1:0  便携版  大小: " + FormatByteSize(static_cast<int64_t>(kit_.size())) + "  [未下载]",
      "2  坏文件  [未下载]",
  };
  size_t at = 0;
  for (const auto& row : rows) {
    const size_t found = o.output.find(row + "\r\n", at);
    ASSERT_NE(found, std::string::npos) << row << "\n" << o.output;
    at = found + row.size();
  }
  EXPECT_EQ(server.RequestsOf("/vbx1/soft/catalogue.json").size(), 1u);
  EXPECT_TRUE(server.RequestsOf("/vbx1/soft/parted.exe").empty()) << "listing downloads nothing";
}

TEST_F(SoftwareConsoleWin32, AProgramIsDownloadedVerifiedAndCopiedToTheBootDrives) {
  // A boot stick, made by the program, and the fixed disk's data drive with
  // the tool folder; the Windows drive has none.
  Installed(false);
  const ProgramOutcome make = Console("make 1 /yes /ud:512 /efi:300");
  ASSERT_EQ(make.code, 0u) << make.output;
  Installed(true);
  ASSERT_TRUE(MakeToolFolder());
  LoopbackServer server;
  Serve(server);

  const ProgramOutcome get = Console("soft get 0");
  ASSERT_EQ(get.code, 0u) << get.output;
  EXPECT_NE(LineAt(get.output, "[100%] 分区助手"), std::string::npos) << get.output;
  const std::string kept = After(get.output, "保存到: ");
  ASSERT_FALSE(kept.empty()) << get.output;
  EXPECT_EQ(ReadFileBytes(kept), parted_);
  EXPECT_NE(LineAt(get.output, "校验成功: " + kept), std::string::npos) << get.output;
  const std::vector<std::string> copies = CopiedTo(get.output);
  ASSERT_EQ(copies.size(), 2u) << "the stick and the data drive\n" << get.output;
  for (const std::string& copy : copies)
    EXPECT_TRUE(copy.size() > 3 && copy.substr(2) == "\\VBX\\Soft\\parted.exe") << copy;
  EXPECT_EQ(ReadFileBytes(machine_.dataLetter + "\\VBX\\Soft\\parted.exe"), parted_);
  // The stick's data partition had no letter: it was given one for the copy.
  EXPECT_EQ(StickCopies("parted.exe"), std::vector<std::string>{parted_});
  EXPECT_EQ(server.RequestsOf("/vbx1/soft/parted.exe").size(), 1u);

  // Listed as downloaded now; asked again, the default answer No changes nothing.
  const ProgramOutcome list = Console("soft");
  EXPECT_NE(list.output.find("0  分区助手  大小: "), std::string::npos) << list.output;
  EXPECT_NE(list.output.find("更新时间: 2026-12-01  [已下载]\r\n"), std::string::npos) << list.output;
  const ProgramOutcome again = Console("soft get 分区助手");
  EXPECT_EQ(again.code, 3u) << again.output;
  EXPECT_NE(again.output.find("文件已存在，是否重新下载？"), std::string::npos) << again.output;
  EXPECT_NE(LineAt(again.output, "已取消。"), std::string::npos) << again.output;
  EXPECT_EQ(server.RequestsOf("/vbx1/soft/parted.exe").size(), 1u);

  // A child without its own hash downloads its parent's file.
  const ProgramOutcome child = Console("soft get 1:0");
  ASSERT_EQ(child.code, 0u) << child.output;
  EXPECT_EQ(ReadFileBytes(After(child.output, "保存到: ")), kit_);
  EXPECT_EQ(server.RequestsOf("/vbx1/soft/kit.exe").size(), 1u);
  EXPECT_TRUE(server.RequestsOf("/vbx1/soft/kit-portable.exe").empty());
  EXPECT_EQ(CopiedTo(child.output).size(), 2u) << child.output;
  EXPECT_EQ(StickCopies("kit.exe"), std::vector<std::string>{kit_});
}

TEST_F(SoftwareConsoleWin32, ATamperedDownloadIsRefusedAndDeleted) {
  ASSERT_TRUE(MakeToolFolder());
  LoopbackServer server;
  Serve(server);
  const ProgramOutcome o = Console("soft get 2");
  EXPECT_EQ(o.code, 1u) << o.output;
  EXPECT_NE(o.output.find("下载失败: "), std::string::npos) << o.output;
  const std::string kept = After(o.output, "保存到: ");
  ASSERT_FALSE(kept.empty()) << o.output;
  EXPECT_EQ(GetFileAttributesW(win32::Widen(kept).c_str()), INVALID_FILE_ATTRIBUTES) << "deleted: " << kept;
  EXPECT_EQ(GetFileAttributesW(win32::Widen(machine_.dataLetter + "\\VBX\\Soft\\bad.exe").c_str()),
            INVALID_FILE_ATTRIBUTES)
      << "never copied";
  EXPECT_TRUE(CopiedTo(o.output).empty()) << o.output;
  EXPECT_GE(server.RequestsOf("/vbx1/soft/bad.exe").size(), 1u);
}

TEST_F(SoftwareConsoleWin32, WithoutTheCatalogueTheConsoleSaysItFailed) {
  struct Case {
    const char* what;
    bool serverUp;
    int status;
    bool vouched;
  } cases[] = {
      {"the server is down", false, 200, true},
      {"the catalogue is missing", true, 404, true},
      {"the catalogue is not the one the document vouches for", true, 200, false},
  };
  for (const auto& c : cases) {
    std::string root;
    {
      LoopbackServer server;
      const std::string catalogue = Catalogue(server);
      Serve(server, catalogue, c.status, c.vouched ? catalogue : catalogue + " ");
      root = server.Root();
      if (c.serverUp) {
        const ProgramOutcome o = Console("soft");
        EXPECT_EQ(o.code, 1u) << c.what << "\n" << o.output;
        EXPECT_NE(LineAt(o.output, "信息获取失败"), std::string::npos) << c.what << "\n" << o.output;
        EXPECT_EQ(o.output.find("软件 ("), std::string::npos) << c.what << "\n" << o.output;
        continue;
      }
    }
    SignedUpdateServer::PointAt(root);
    const ProgramOutcome o = Console("soft");
    EXPECT_EQ(o.code, 1u) << c.what << "\n" << o.output;
    EXPECT_NE(LineAt(o.output, "信息获取失败"), std::string::npos) << c.what << "\n" << o.output;
    EXPECT_EQ(o.output.find("软件 ("), std::string::npos) << c.what << "\n" << o.output;
  }
}

}  // namespace
}  // namespace vbx::testing
