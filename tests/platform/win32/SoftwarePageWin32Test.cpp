// The software page of the real program's window on the simulated machine:
// the catalogue of a loopback server (named by the signed update document)
// listed with its icons, a program downloaded from its row and copied to the
// data drive's tool folder, the question before downloading it again, a row
// opened; and the no-network picture when the server is down. Pictures of
// the page go to the artefacts folder.
#include <windows.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/Path.h"
#include "online/Signature.h"
#include "payload/PayloadDigest.h"
#include "platform/win32/GuiTestSupport.h"
#include "platform/win32/LoopbackServer.h"
#include "platform/win32/ProgramConsoleTestSupport.h"
#include "platform/win32/SignedUpdateTestSupport.h"
#include "platform/win32/Win32Text.h"
#include "ui/Controls.h"

namespace vbx::testing {
namespace {

using nlohmann::json;

// Runs a copy of the program from the data drive and drives its window from outside, by control
// ids and clicks. A test calls Serve first and OpenPage second, so that the signed document is
// already published when the program starts.
class SoftwarePageWin32 : public ProgramConsoleTest {
 protected:
  // withData_ has to be set here: the base SetUp hands it to MakeSimulatedMachine, and without the
  // data partition dataLetter would be empty.
  SoftwarePageWin32() : ProgramConsoleTest(1, false) { withData_ = true; }

  void SetUp() override {
    ProgramConsoleTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so the failure has to be
    // looked for before machine_ is used.
    if (HasFatalFailure()) return;
    ASSERT_FALSE(machine_.dataLetter.empty());
    // Installed where an installed program lives, so that it goes online and
    // offers the software page.
    installed_ = machine_.dataLetter + "\\Veltrobox";
    // A copy left by a run that was cut short would otherwise mix with the new one.
    RemoveTree(installed_);
    ASSERT_TRUE(CopyTree(program_, installed_));
    const std::wstring config = win32::Widen(installed_ + "\\Data\\Config");
    WritePrivateProfileStringW(L"Config", L"General", L"1", config.c_str());
    WritePrivateProfileStringW(L"Config", L"HideDownInfoMsgBox", L"1", config.c_str());
    const std::wstring tools = win32::Widen(machine_.dataLetter + "\\VBX");
    // A folder that is already there serves as well as a new one; GetLastError is read only when
    // the creation failed.
    ASSERT_TRUE(CreateDirectoryW(tools.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    ASSERT_TRUE(update_.LoadKey()) << "the tests' update key";
    // 10 bytes of head and 150 * 1024 of filler, 153610 in all.
    program_bytes_ = std::string("MZ a tool ") + std::string(150 * 1024, 'T');
  }

  void TearDown() override {
    // The program has to end first, since Windows does not delete an executable that is still
    // running. Both folders go before the base TearDown, which removes the simulated machine they
    // lie on.
    window_.Stop();
    SignedUpdateServer::Forget();
    RemoveTree(installed_);
    RemoveTree(machine_.dataLetter + "\\VBX");
    ProgramConsoleTest::TearDown();
  }

  // Both programs are listed with the digests of the same bytes, but only parted.exe is served,
  // because no test downloads the other. The third row has neither address nor digests, and its
  // icon is deliberately not served.
  void Serve(LoopbackServer& server) {
    const std::string file = In("tool.bin");
    WriteFileBytes(file, program_bytes_);
    const std::string root = server.Root() + "vbx1/soft/";
    const std::string catalogue =
        json::array({
                        {{"name", "分区助手"}, {"info", "磁盘分区与数据恢复工具"}, {"time", "2026-12-01"},
                         {"size", static_cast<int64_t>(program_bytes_.size())}, {"icon", root + "parted.png"},
                         {"url", root + "parted.exe"}, {"hash", FileDigest(file)},
                         {"sha256", online::Sha256Hex(program_bytes_)}},
                        {{"name", "镜像工具"}, {"info", "制作与写入映像"}, {"time", "2026-11-20"},
                         {"icon", root + "image.png"}, {"url", root + "image.exe"}, {"hash", FileDigest(file)},
                         {"sha256", online::Sha256Hex(program_bytes_)}},
                        {{"name", "没有图标"}, {"icon", root + "missing.png"}},
                    })
            .dump();
    // The document carries the SHA-256 of the catalogue's exact text, so the catalogue must be
    // final by now; even an added space would make the two disagree.
    const std::string doc = json{{"serial", 1}, {"enable", true}, {"basic", json::array()},
                                 {"soft", "soft/catalogue.json"}, {"softsha256", online::Sha256Hex(catalogue)}}
                                .dump();
    server.Set("/vbx1/soft/catalogue.json", {200, catalogue, "application/json"});
    server.Set("/vbx1/soft/parted.exe", {200, program_bytes_, "application/octet-stream"});
    server.Set("/vbx1/soft/parted.png", {200, ReadFileBytes(std::string(VBX_SKIN_DIR) + "/icon_iso.png"), "image/png"});
    server.Set("/vbx1/soft/image.png", {200, ReadFileBytes(std::string(VBX_SKIN_DIR) + "/icon_wim.png"), "image/png"});
    update_.Publish(server, doc);
  }

  // Null for a control that is hidden as well as for one that does not exist, so a negative check
  // accepts both.
  HWND Shown(int id) const {
    HWND control = window_.Control(id);
    return control && IsWindowVisible(control) ? control : nullptr;
  }
  // Row ids run on from kIdSoftRow without gaps, so the first missing control ends the list.
  // Hidden rows are counted too.
  std::vector<std::string> Rows() const {
    std::vector<std::string> rows;
    for (int i = 0; i < 50; ++i) {
      HWND row = window_.Control(ui::kIdSoftRow + i);
      if (!row) break;
      rows.push_back(TextOf(row));
    }
    return rows;
  }
  std::string Button(int row) const { return TextOf(window_.Control(ui::kIdSoftRowButton + row)); }
  // The rectangle stays zero when the row does not exist, which gives a height of 0.
  int RowHeight(int row) const {
    RECT r{};
    GetWindowRect(window_.Control(ui::kIdSoftRow + row), &r);
    return r.bottom - r.top;
  }
  static void Picture(HWND window, const char* name) {
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_FRAME | RDW_ERASE | RDW_ALLCHILDREN);
    // RedrawWindow only marks the window as needing paint; the program paints in its own process.
    // The condition is never true, so this is a plain half-second pause for that.
    WaitFor([] { return false; }, 500);
    EXPECT_TRUE(SaveWindowPicture(window, path::Join(ArtefactsDir(), name))) << name;
  }
  // Opens the software page; the online edition's offer to download every
  // component is declined whenever it comes.
  void OpenPage() {
    ASSERT_TRUE(window_.Start(installed_ + "\\Veltrobox.exe")) << "the main window appears";
    ASSERT_TRUE(Shown(ui::kIdNavSoft)) << "an installed program offers the software page";
    window_.Click(ui::kIdNavSoft);
  }
  void DeclineOffers() {
    // #32770 is the window class of standard dialogs. The rfind from position 0 is a prefix test,
    // so a dialog with another text is left open for the test to see.
    if (HWND offer = window_.FindOwn(L"#32770")) {
      if (TProgramUnderTest::DialogText(offer).rfind("本程序目前为在线版", 0) == 0)
        TProgramUnderTest::Answer(offer, IDCANCEL);
    }
  }

  TProgramUnderTest window_;
  SignedUpdateServer update_;
  std::string installed_, program_bytes_;
};

TEST_F(SoftwarePageWin32, TheCatalogueIsListedAndAProgramDownloaded) {
  LoopbackServer server;
  Serve(server);
  OpenPage();
  if (HasFatalFailure()) return;
  const std::vector<std::string> rows = {"分区助手", "镜像工具", "没有图标"};
  // The offer can come up at any moment of the loading, so it is looked for on each poll. The rows
  // must match in number, text and order.
  const bool listed = WaitFor([&] {
    DeclineOffers();
    return Shown(ui::kIdSoftList) && Rows() == rows;
  }, 120000);
  // Taken before the ASSERT, which leaves the test at once.
  if (!listed) Picture(window_.Main(), "software_page_not_listed.png");
  ASSERT_TRUE(listed) << Rows().size();
  EXPECT_FALSE(Shown(ui::kIdSoftBusy));
  EXPECT_EQ(Button(0), "下载");
  // Both icons were fetched (the missing one too, without a picture).
  EXPECT_TRUE(WaitFor([&] {
    // A count of exactly 1 means that an icon fetched twice fails the wait as well.
    return server.RequestsOf("/vbx1/soft/parted.png").size() == 1 && server.RequestsOf("/vbx1/soft/image.png").size() == 1 &&
           server.RequestsOf("/vbx1/soft/missing.png").size() == 1;
  }));
  // The server counts a request before the program has drawn the icon, hence the extra second.
  WaitFor([] { return false; }, 1000);
  Picture(window_.Main(), "software_page.png");

  // A row opens (its information shows) and the others stay closed.
  const int closed0 = RowHeight(0), closed1 = RowHeight(1);
  window_.Click(ui::kIdSoftRow + 1);
  EXPECT_TRUE(WaitFor([&] { return RowHeight(1) > closed1; }));
  EXPECT_EQ(RowHeight(0), closed0);
  window_.Click(ui::kIdSoftRow + 0);
  // Opening row 0 closes row 1: its height is back at closed1 while row 0 has grown past closed0.
  EXPECT_TRUE(WaitFor([&] { return RowHeight(1) == closed1 && RowHeight(0) > closed0; }));
  Picture(window_.Main(), "software_page_open_row.png");

  // The download: the row's button cancels while it runs, then tells it is there.
  window_.Click(ui::kIdSoftRowButton + 0);
  ASSERT_TRUE(WaitFor([&] { return Button(0) == "已下载"; }, 120000)) << Button(0);
  EXPECT_EQ(server.RequestsOf("/vbx1/soft/parted.exe").size(), 1u);
  const std::string copy = machine_.dataLetter + "\\VBX\\Soft\\parted.exe";
  // The copy may be finished later than the button's text changes. Comparing the whole content
  // keeps a half-written file from passing.
  EXPECT_TRUE(WaitFor([&] { return ReadFileBytes(copy) == program_bytes_; })) << copy;
  Picture(window_.Main(), "software_page_downloaded.png");

  // Again: asked first; No leaves it as it is.
  window_.Click(ui::kIdSoftRowButton + 0);
  HWND question = window_.WaitDialog();
  ASSERT_NE(question, nullptr);
  EXPECT_EQ(TProgramUnderTest::DialogText(question), "文件已存在，是否重新下载？");
  ASSERT_TRUE(TProgramUnderTest::Answer(question, IDNO));
  // A download started by mistake gets a second to show itself; checked at once, the count would
  // still be 1.
  WaitFor([] { return false; }, 1000);
  EXPECT_EQ(Button(0), "已下载");
  EXPECT_EQ(server.RequestsOf("/vbx1/soft/parted.exe").size(), 1u);
}

TEST_F(SoftwarePageWin32, WithoutTheServerThePageShowsTheNoNetworkPicture) {
  // Kept outside the block because the server ends with it, and the program is then pointed at an
  // address where nothing answers.
  std::string root;
  {
    LoopbackServer server;
    Serve(server);
    root = server.Root();
  }
  SignedUpdateServer::PointAt(root);
  OpenPage();
  if (HasFatalFailure()) return;
  HWND picture = nullptr;
  ASSERT_TRUE(WaitFor([&] {
    DeclineOffers();
    picture = nullptr;
    // The failure text is looked for among the siblings of the list, which are children of the
    // same parent. Each search continues after the window found last, until none is left.
    for (HWND w = FindWindowExW(window_.Control(ui::kIdSoftList) ? GetParent(window_.Control(ui::kIdSoftList)) : nullptr,
                                nullptr, L"STATIC", nullptr);
         w; w = FindWindowExW(GetParent(w), w, L"STATIC", nullptr))
      if (IsWindowVisible(w) && TextOf(w) == "信息获取失败") picture = w;
    return picture != nullptr;
  }, 120000)) << "the failure text under the picture";
  EXPECT_FALSE(Shown(ui::kIdSoftList));
  EXPECT_TRUE(Rows().empty());
  Picture(window_.Main(), "software_page_offline.png");
}

}  // namespace
}  // namespace vbx::testing
