// The reinstall wizard of the real program's main window on the simulated
// computer with a data partition, the program offline (no catalogue): the
// chooser's "我要重装系统" opens the environment check, which leads to the
// list of the user's own image files. A WIM file on the data drive is found,
// its image chosen, the important data's page passed on the way, and
// "立即安装" prepares the one-shot PE start; answered "否(&N)", the install
// task is written and the computer does not restart.
// An ISO without a system image inside is refused and the list stays usable.
// Online (a signed update document and a catalogue from a loopback server)
// the catalogue's list comes instead: groups open and close, an image is
// downloaded and verified, and "重选系统" offers the list again.
// Every page and dialog is kept as a picture in the artefacts folder.
#include <windows.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "GuiTestSupport.h"
#include "core/FileHelpers.h"
#include "core/Path.h"
#include "core/TextHelpers.h"
#include "disk/SimulatedDisks.h"
#include "online/ComputerInfo.h"
#include "online/Signature.h"
#include "platform/Platform.h"
#include "platform/win32/LoopbackServer.h"
#include "platform/win32/ProgramConsoleTestSupport.h"
#include "platform/win32/RestorePointTestSupport.h"
#include "ui/Controls.h"

namespace vbx::testing {
namespace {

std::string Fixture(const char* folder, const std::string& name) { return std::string(folder) + "\\" + name; }

// Copies of the imaging tool running now, anywhere in the prefix.
int RunningImagingTools() { return RunningProcesses(L"wimlib-imagex.exe"); }

class ReinstallWizardWin32 : public ProgramConsoleTest {
 protected:
  ReinstallWizardWin32() : ProgramConsoleTest(1, false) { withData_ = true; }

  void SetUp() override {
    ProgramConsoleTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(machine_.dataLetter.empty());
    // The store the program has used before: its folder on the data drive.
    store_ = machine_.dataLetter + "\\Veltrobox\\Backup\\System\\";
    ASSERT_TRUE(ForceFolder(store_));
    WriteFileBytes(store_ + "Config.ini", "");
    images_ = machine_.dataLetter + "\\镜像\\";
    ASSERT_TRUE(ForceFolder(images_));
    exe_ = program_ + "\\Veltrobox.exe";
  }

  void TearDown() override {
    window_.Stop();
    // The one-shot PE start puts its files on the Windows drive (the prefix's own).
    RemoveTree("C:\\VORI");
    ProgramConsoleTest::TearDown();
  }

  HWND Shown(int id) const {
    HWND control = window_.Control(id);
    return control && IsWindowVisible(control) ? control : nullptr;
  }
  bool Enabled(int id) const { return IsWindowEnabled(window_.Control(id)) != 0; }
  // The window painted anew (frame too) before its picture is taken.
  static void Picture(HWND window, const char* name) {
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_FRAME | RDW_ERASE | RDW_ALLCHILDREN);
    WaitFor([] { return false; }, 500);
    EXPECT_TRUE(SaveWindowPicture(window, path::Join(ArtefactsDir(), name))) << name;
  }

  // Starts the program, opens the wizard through the chooser and waits for
  // the environment check to let the user go on; then the own-image list.
  void OpenOwnImageList() {
    ASSERT_TRUE(window_.Start(exe_)) << "the main window appears";
    ASSERT_TRUE(WaitFor([&] { return window_.ItemCount(ui::kIdDevice) == 1; })) << "the stick is listed";
    window_.Click(ui::kIdNavReinstall);
    ASSERT_TRUE(WaitFor([&] { return Shown(ui::kIdReinstallSystem) != nullptr; })) << "the chooser page";
    window_.Click(ui::kIdReinstallSystem);
    ASSERT_TRUE(WaitFor([&] { return Shown(ui::kIdPrepNext) != nullptr; })) << "the environment check page";
    EXPECT_FALSE(Shown(ui::kIdReinstallSystem)) << "the chooser went";
    EXPECT_EQ(TextOf(window_.Control(ui::kIdWizardCaption)), "重装系统");
    EXPECT_EQ(TextOf(window_.Control(ui::kIdWizardBack)), "返回主菜单");
    EXPECT_EQ(TextOf(window_.Control(ui::kIdPrepNext)), "好了，我要选择系统");
    const char* labels[5] = {"CPU：", "内存：", "硬盘：", "系统：", "网络："};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(TextOf(window_.Control(ui::kIdPrepCpuLabel + i)), labels[i]);
    // The check's stages follow each other a second apart; at the end the
    // boot configuration passed and, offline, the network has nothing to fail.
    const bool ready = WaitFor([&] { return Enabled(ui::kIdPrepNext); }, 120000);
    if (!ready) Picture(window_.Main(), "reinstall_check_stuck.png");
    ASSERT_TRUE(ready) << "the check lets the user go on: " << TextOf(window_.Control(ui::kIdPrepSystem)) << " / "
                       << TextOf(window_.Control(ui::kIdPrepNetwork));
    EXPECT_EQ(TextOf(window_.Control(ui::kIdPrepSystem)), "已通过");
    EXPECT_EQ(TextOf(window_.Control(ui::kIdPrepNetwork)), "已通过");
    for (int id : {ui::kIdPrepCpu, ui::kIdPrepMemory, ui::kIdPrepDisk}) {
      const std::string value = TextOf(window_.Control(id));
      EXPECT_FALSE(value.empty()) << id;
      EXPECT_NE(value, "正在获取") << id;
    }
    EXPECT_FALSE(Shown(ui::kIdPrepBusy)) << "the busy animation stopped";
    Picture(window_.Main(), "reinstall_check.png");

    // Without a catalogue the own-image list comes; its search starts at once.
    window_.Click(ui::kIdPrepNext);
    ASSERT_TRUE(WaitFor([&] { return Shown(ui::kIdLocalList) != nullptr; })) << "the own-image list";
    EXPECT_FALSE(Shown(ui::kIdPrepNext));
    EXPECT_EQ(TextOf(window_.Control(ui::kIdLocalNext)), "下一步");
    EXPECT_EQ(TextOf(window_.Control(ui::kIdLocalOnline)), "打开") << "online images are not enabled";
    EXPECT_EQ(TextOf(window_.Control(ui::kIdLocalTransfer)), "安装前先转移本系统的重要数据");
    EXPECT_FALSE(Shown(ui::kIdLocalDepth)) << "the depth is not offered";
  }

  // Puts the fixture file on the data drive under a name of this run (the
  // search looks at every drive), opens the own-image list and waits for the
  // file's row (its caption starts with the name and a blank) and for the
  // search's end. The row, or -1.
  int ListedRow(const std::string& fixture, const std::string& name) {
    if (!CopyFileW(win32::Widen(fixture).c_str(), win32::Widen(images_ + name).c_str(), FALSE)) {
      ADD_FAILURE() << "copy of " << fixture;
      return -1;
    }
    OpenOwnImageList();
    if (HasFatalFailure()) return -1;
    int found = -1;
    WaitFor(
        [&] {
          for (int i = 0; i < 200 && found < 0; ++i) {
            HWND row = window_.Control(ui::kIdLocalRow + i);
            if (!row) break;
            if (TextOf(row).rfind(name + " (", 0) == 0) found = i;
          }
          return found >= 0;
        },
        300000);
    EXPECT_GE(found, 0) << name << " is listed";
    EXPECT_TRUE(WaitFor([&] { return TextOf(window_.Control(ui::kIdLocalSearch)) == "搜索"; }, 300000))
        << "the search ends";
    return found;
  }

  void SelectRow(int row) const {
    window_.Click(ui::kIdLocalRow + row);
    EXPECT_TRUE(WaitFor([&] {
      DWORD_PTR state = 0;
      SendMessageTimeoutW(window_.Control(ui::kIdLocalRow + row), BM_GETCHECK, 0, 0, SMTO_ABORTIFHUNG, 5000, &state);
      return state == BST_CHECKED;
    })) << "the row is selected";
  }

  std::string Task(const char* key) const {
    wchar_t value[1024] = {};
    GetPrivateProfileStringW(L"Task", win32::Widen(key).c_str(), L"<none>", value, 1024,
                             win32::Widen(store_ + "Config.ini").c_str());
    return win32::Narrow(value);
  }

  TProgramUnderTest window_;
  std::string store_, images_, exe_;
};

TEST_F(ReinstallWizardWin32, AnOwnWimImageIsInstalledThroughTheOneShotPeStartWithoutARestart) {
  const std::string name = "system" + std::to_string(GetCurrentProcessId()) + ".wim";
  const std::string wim = images_ + name;
  const int row = ListedRow(Fixture(VBX_WIM_FIXTURES, "multi.wim"), name);
  if (HasFatalFailure() || row < 0) return;
  EXPECT_TRUE(Enabled(ui::kIdLocalOnline));
  Picture(window_.Main(), "reinstall_own_images.png");

  // "下一步" without a choice is refused.
  window_.Click(ui::kIdLocalNext);
  HWND box = window_.WaitDialog();
  ASSERT_NE(box, nullptr) << "a refusal";
  EXPECT_EQ(TProgramUnderTest::DialogText(box), "请选择需要安装的镜像文件。");
  EXPECT_EQ(TProgramUnderTest::DialogCaption(box), "重装系统");
  ASSERT_TRUE(TProgramUnderTest::Answer(box, IDOK));

  // The file chosen: its images to choose from.
  window_.Click(ui::kIdLocalTransfer);
  EXPECT_TRUE(WaitFor([&] {
    return SendMessageW(window_.Control(ui::kIdLocalTransfer), BM_GETCHECK, 0, 0) == BST_CHECKED;
  }));
  SelectRow(row);
  window_.Click(ui::kIdLocalNext);
  HWND chooser = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (chooser = window_.FindOwn(L"TWimImageForm")) != nullptr; })) << "the chooser";
  EXPECT_EQ(TextOf(chooser), "WIM文件镜像");
  HWND list = GetDlgItem(chooser, ui::kIdImageChoices);
  RemoteList images(list);
  ASSERT_TRUE(images.Ready());
  ASSERT_TRUE(WaitFor([&] { return images.Count() == 4; })) << images.Count();
  EXPECT_EQ(images.Text(0, 0), "Windows 10 Pro");
  EXPECT_EQ(images.Text(1, 0), "Server Standard");
  EXPECT_FALSE(images.Text(0, 1).empty()) << "a size";
  EXPECT_EQ(images.Text(0, 2).size(), 16u) << "yyyy-mm-dd hh:mm: " << images.Text(0, 2);
  Picture(chooser, "reinstall_wim_chooser.png");
  // "确定" without a selection says so and the chooser stays.
  PostMessageW(GetDlgItem(chooser, IDOK), BM_CLICK, 0, 0);
  box = window_.WaitDialog();
  ASSERT_NE(box, nullptr) << "a refusal";
  EXPECT_EQ(TProgramUnderTest::DialogText(box), "请选择需要安装的镜像。");
  ASSERT_TRUE(TProgramUnderTest::Answer(box, IDOK));
  EXPECT_TRUE(IsWindowVisible(chooser));
  images.Click(1, false);
  PostMessageW(GetDlgItem(chooser, IDOK), BM_CLICK, 0, 0);
  ASSERT_TRUE(WaitFor([&] { return !IsWindow(chooser); })) << "the chooser closes";

  // Asked to move the important data first: the transfer page comes with
  // "下一步" in place of "返回主菜单", and leaving it goes on with the reinstall.
  ASSERT_TRUE(WaitFor([&] {
    HWND caption = Shown(ui::kIdTransferCaption);
    return caption && TextOf(caption) == "重要数据转移";
  })) << "the transfer page";
  EXPECT_FALSE(Shown(ui::kIdLocalList));
  EXPECT_TRUE(Shown(ui::kIdTransferNext));
  EXPECT_FALSE(Shown(ui::kIdTransferBack));
  window_.Click(ui::kIdTransferNext);

  // The progress page: the file is there already, so the download row is
  // complete and "立即安装" can be pressed; no other image can be chosen.
  ASSERT_TRUE(WaitFor([&] { return Shown(ui::kIdWizardInstall) != nullptr; })) << "the progress page";
  EXPECT_FALSE(Shown(ui::kIdLocalList));
  EXPECT_EQ(TextOf(window_.Control(ui::kIdWizardRowName)), name);
  EXPECT_EQ(TextOf(window_.Control(ui::kIdWizardRowStatus)), "下载完成");
  EXPECT_EQ(TextOf(window_.Control(ui::kIdWizardRowTime)), "00:00:00");
  EXPECT_FALSE(Shown(ui::kIdWizardRowName + 1)) << "no system backup row";
  EXPECT_FALSE(Shown(ui::kIdWizardRowName + 2)) << "no file backup row";
  EXPECT_FALSE(Shown(ui::kIdWizardReselect)) << "only for online images";
  EXPECT_TRUE(WaitFor([&] { return Enabled(ui::kIdWizardInstall); }));
  Picture(window_.Main(), "reinstall_progress.png");

  // "立即安装": the one-shot PE start is prepared, then the question.
  window_.Click(ui::kIdWizardInstall);
  HWND question = window_.WaitDialog(300000);
  ASSERT_NE(question, nullptr) << "the restart question";
  EXPECT_EQ(TProgramUnderTest::DialogText(question), "准备完成，是否重启计算机并且自动执行该任务？");
  EXPECT_EQ(TextOf(GetDlgItem(question, IDYES)), "是(&Y)");
  EXPECT_EQ(TextOf(GetDlgItem(question, IDNO)), "否(&N)");
  Picture(question, "reinstall_question.png");
  ASSERT_TRUE(TProgramUnderTest::Answer(question, IDNO));

  // The install task for the next start; the window stays and nothing restarts.
  // "Down" is the last key written.
  EXPECT_TRUE(WaitFor([&] { return Task("Down") != "<none>"; }, 60000)) << ReadFileBytes(store_ + "Config.ini");
  EXPECT_EQ(Task("Task"), "1");
  EXPECT_EQ(Task("Down"), "0") << "not downloaded";
  EXPECT_EQ(Task("Type"), "0");
  EXPECT_TRUE(path::SameText(Task("File"), wim)) << Task("File");
  EXPECT_EQ(Task("Index"), "2");
  EXPECT_EQ(Task("Auto"), "0");
  EXPECT_FALSE(window_.Exited(2000)) << "the program goes on";
  EXPECT_EQ(disk::ReadMachineSection(machine_.manifest).restarts, 0);
  EXPECT_TRUE(WaitFor([&] { return Enabled(ui::kIdWizardBack); })) << "the way back is open again";
  EXPECT_FALSE(Enabled(ui::kIdWizardInstall)) << "the task is written";
  Picture(window_.Main(), "reinstall_done.png");
}

TEST_F(ReinstallWizardWin32, AnIsoWithoutASystemImageIsRefusedAndTheListStaysUsable) {
  const std::string name = "资料" + std::to_string(GetCurrentProcessId()) + ".iso";
  const int row = ListedRow(Fixture(VBX_ISO_FIXTURES, "noimage.iso"), name);
  if (HasFatalFailure() || row < 0) return;
  Picture(window_.Main(), "reinstall_own_images_iso.png");
  SelectRow(row);
  window_.Click(ui::kIdLocalNext);
  HWND box = window_.WaitDialog(300000);
  ASSERT_NE(box, nullptr) << "the scan's answer";
  EXPECT_EQ(TProgramUnderTest::DialogText(box), "ISO镜像文件中没有找到有效的映像文件。");
  EXPECT_EQ(TProgramUnderTest::DialogCaption(box), "重装系统");
  Picture(box, "reinstall_iso_refused.png");
  ASSERT_TRUE(TProgramUnderTest::Answer(box, IDOK));
  EXPECT_TRUE(Shown(ui::kIdLocalList)) << "the list stays";
  EXPECT_FALSE(Shown(ui::kIdWizardInstall));
  EXPECT_TRUE(WaitFor([&] { return Enabled(ui::kIdLocalNext); })) << "下一步 stays enabled";

  // Back to the chooser (once the scan's task has ended: until then the
  // program says it is working).
  bool back = false;
  for (int attempt = 0; attempt < 100 && !back; ++attempt) {
    window_.Click(ui::kIdWizardBack);
    HWND busy = nullptr;
    WaitFor([&] { return (back = Shown(ui::kIdReinstallSystem) != nullptr) || (busy = window_.FindOwn(L"#32770")); });
    if (busy) {
      busy = window_.WaitDialog();
      ASSERT_NE(busy, nullptr);
      EXPECT_EQ(TProgramUnderTest::DialogText(busy), "程序正在工作，请稍候...");
      ASSERT_TRUE(TProgramUnderTest::Answer(busy, IDOK));
    }
  }
  EXPECT_TRUE(back) << "the chooser comes back";
  EXPECT_FALSE(Shown(ui::kIdLocalList));
}

// The system backup before the install hangs (the imaging tool stops half-way);
// "返回主菜单" asks and "是(&Y)" stops it: the list comes back, no restore point
// is added, no half-written image stays, no task is written and no one-shot
// start is prepared.
TEST_F(ReinstallWizardWin32, ACancelledBackupLeavesNoPointNoHalfImageAndNoTask) {
  // WIM backups need the shadow-copy service (a fresh prefix has none).
  ASSERT_TRUE(EnsureShadowCopyServiceFor(SERVICE_DEMAND_START));
  SetEnvironmentVariableW(L"VBX_STANDIN_MODE", L"hang");
  const std::string name = "system" + std::to_string(GetCurrentProcessId()) + ".wim";
  const int row = ListedRow(Fixture(VBX_WIM_FIXTURES, "multi.wim"), name);
  SetEnvironmentVariableW(L"VBX_STANDIN_MODE", nullptr);
  if (HasFatalFailure() || row < 0) return;
  SelectRow(row);
  window_.Click(ui::kIdLocalBackup);
  EXPECT_TRUE(WaitFor([&] {
    return SendMessageW(window_.Control(ui::kIdLocalBackup), BM_GETCHECK, 0, 0) == BST_CHECKED;
  }));
  window_.Click(ui::kIdLocalNext);
  HWND chooser = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (chooser = window_.FindOwn(L"TWimImageForm")) != nullptr; })) << "the chooser";
  RemoteList images(GetDlgItem(chooser, ui::kIdImageChoices));
  ASSERT_TRUE(images.Ready());
  ASSERT_TRUE(WaitFor([&] { return images.Count() == 4; })) << images.Count();
  images.Click(0, false);
  PostMessageW(GetDlgItem(chooser, IDOK), BM_CLICK, 0, 0);
  ASSERT_TRUE(WaitFor([&] { return !IsWindow(chooser); })) << "the chooser closes";

  // The progress page with the backup row; the tool has started and hangs.
  ASSERT_TRUE(WaitFor([&] { return Shown(ui::kIdWizardInstall) != nullptr; })) << "the progress page";
  ASSERT_TRUE(WaitFor([&] { return Shown(ui::kIdWizardRowName + 1) != nullptr; })) << "the backup row";
  ASSERT_TRUE(WaitFor([&] { return RunningImagingTools() > 0; }, 120000)) << "the imaging tool runs";
  EXPECT_FALSE(Enabled(ui::kIdWizardInstall)) << "no install while the backup runs";
  Picture(window_.Main(), "reinstall_backup_running.png");

  // "否(&N)" keeps it running; "是(&Y)" cancels.
  window_.Click(ui::kIdWizardBack);
  HWND ask = window_.WaitDialog();
  ASSERT_NE(ask, nullptr) << "the cancel question";
  EXPECT_EQ(TProgramUnderTest::DialogText(ask), "任务正在进行，是否取消？");
  ASSERT_TRUE(TProgramUnderTest::Answer(ask, IDNO));
  EXPECT_TRUE(Shown(ui::kIdWizardInstall));
  window_.Click(ui::kIdWizardBack);
  ask = window_.WaitDialog();
  ASSERT_NE(ask, nullptr) << "the cancel question again";
  ASSERT_TRUE(TProgramUnderTest::Answer(ask, IDYES));
  EXPECT_TRUE(WaitFor([&] { return Shown(ui::kIdLocalList) != nullptr; }, 120000)) << "the list comes back";
  EXPECT_TRUE(WaitFor([&] { return RunningImagingTools() == 0; })) << "the tool was ended";
  window_.Stop();

  // Nothing of the backup or the install stayed.
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(win32::Widen(store_ + "*.wim").c_str(), &found);
  EXPECT_EQ(search, INVALID_HANDLE_VALUE) << "a backup image stayed: " << win32::Narrow(found.cFileName);
  if (search != INVALID_HANDLE_VALUE) FindClose(search);
  EXPECT_EQ(Task("Task"), "<none>");
  const ProgramOutcome points = Console("points");
  EXPECT_EQ(points.output.find("1. "), std::string::npos) << points.output;
  const ProgramOutcome local = Console("local");
  EXPECT_EQ(local.output.find("待执行的PE任务: 有"), std::string::npos) << local.output;
  EXPECT_FALSE(Exists("C:\\VORI")) << "no one-shot files";
}

// Online: the program is an installed one and its update server is a
// loopback server with a signed document naming the catalogue.
class ReinstallWizardOnlineWin32 : public ReinstallWizardWin32 {
 protected:
  void SetUp() override {
    ReinstallWizardWin32::SetUp();
    if (HasFatalFailure()) return;
    // Installed where an installed program lives (the store's folder on the
    // data drive), so that it goes online and does not install itself again.
    const std::string installed = machine_.dataLetter + "\\Veltrobox";
    RemoveTree(installed);
    ASSERT_TRUE(CopyTree(program_, installed));
    ASSERT_TRUE(ForceFolder(store_));
    WriteFileBytes(store_ + "Config.ini", "");
    const std::wstring config = win32::Widen(installed + "\\Data\\Config");
    WritePrivateProfileStringW(L"Config", L"General", L"1", config.c_str());
    // The user said before that the components' download need not be announced.
    WritePrivateProfileStringW(L"Config", L"HideDownInfoMsgBox", L"1", config.c_str());
    exe_ = installed + "\\Veltrobox.exe";
    secret_ = Trim(ReadFileBytes(VBX_UPDATE_TEST_KEY));
    ASSERT_EQ(secret_.size(), 64u) << "the tests' update key";
  }
  void TearDown() override {
    window_.Stop();
    SetEnvironmentVariableW(L"VBX_UPDATE_SERVER", nullptr);
    ReinstallWizardWin32::TearDown();
  }

  // This computer's system with two editions (the second one for the
  // "重选系统" list) and a family of another system, its images served here.
  void Serve(LoopbackServer& server) {
    image_ = ReadFileBytes(Fixture(VBX_WIM_FIXTURES, "multi.wim"));
    ASSERT_GT(image_.size(), 1000u);
    const std::string digest = FileDigestHex(Fixture(VBX_WIM_FIXTURES, "multi.wim"));
    ASSERT_FALSE(digest.empty());
    const std::string own = online::ShortProductName(online::ProductNameOf(platform::Env().Version()));
    const auto image = [&](const std::string& file) {
      return nlohmann::json{{"url", server.Root() + "img/" + file}, {"hash", digest}, {"file", file}};
    };
    nlohmann::json family = {{"name", "本机系统"}, {"info", "与本机相同的系统"}, {"os", own}, {"bit", "x64"},
                             {"uefi", true}, {"memory", 1024}, {"size", static_cast<int64_t>(image_.size())}};
    nlohmann::json pro = image("own-pro.wim");
    pro.update({{"name", "专业版"}, {"info", "推荐安装"}, {"time", "2026-12-01"}});
    nlohmann::json home = image("own-home.wim");
    home.update({{"name", "家庭版"}, {"info", "家庭使用"}});
    family["list"] = nlohmann::json::array({pro, home});
    nlohmann::json other = image("w2k.wim");
    other.update({{"name", "Windows 2000"}, {"info", "另一个系统"}, {"os", "2000"}, {"bit", "x64"}, {"uefi", true},
                  {"memory", 1024}, {"size", static_cast<int64_t>(image_.size())}});
    const std::string catalogue = nlohmann::json::array({family, other}).dump();
    const std::string doc = nlohmann::json{{"serial", 1}, {"enable", true}, {"basic", nlohmann::json::array()},
                                           {"os", "os/catalogue.json"}, {"enabledos", true},
                                           {"ossha256", online::Sha256Hex(catalogue)}}
                                .dump();
    server.Set("/vbx1/update.json", {200, doc, "application/json"});
    server.Set("/vbx1/update.json.sig", {200, online::SignEd25519(secret_, doc), "text/plain"});
    server.Set("/vbx1/os/catalogue.json", {200, catalogue, "application/json"});
    for (const char* file : {"own-pro.wim", "own-home.wim", "w2k.wim"})
      server.Set(std::string("/img/") + file, {200, image_, "application/octet-stream"});
    SetEnvironmentVariableW(L"VBX_UPDATE_SERVER", win32::Widen(server.Root()).c_str());
  }

  // The rows of the online list as their captions, in order.
  std::vector<std::string> OnlineRows() const {
    std::vector<std::string> rows;
    for (int i = 0; i < 100; ++i) {
      HWND row = window_.Control(ui::kIdOnlineRow + i);
      if (!row) break;
      rows.push_back(TextOf(row));
    }
    return rows;
  }

  // Starts the program, opens the wizard through the chooser, waits for the
  // environment check (the catalogue loaded) and opens the catalogue's list:
  // the recommended edition's family open, the other closed.
  void OpenOnlineList(LoopbackServer& server) {
    ASSERT_TRUE(window_.Start(exe_)) << "the main window appears";
    ASSERT_TRUE(WaitFor([&] { return window_.ItemCount(ui::kIdDevice) == 1; })) << "the stick is listed";
    window_.Click(ui::kIdNavReinstall);
    ASSERT_TRUE(WaitFor([&] { return Shown(ui::kIdReinstallSystem) != nullptr; })) << "the chooser page";
    window_.Click(ui::kIdReinstallSystem);
    // The online edition suggests downloading every component (at start-up,
    // whenever the check of them ends): not now.
    for (int offers = 0; offers < 3; ++offers) {
      HWND offer = nullptr;
      WaitFor([&] { return Enabled(ui::kIdPrepNext) || (offer = window_.FindOwn(L"#32770")) != nullptr; }, 120000);
      if (!offer) break;
      offer = window_.WaitDialog();
      ASSERT_NE(offer, nullptr);
      ASSERT_EQ(TProgramUnderTest::DialogText(offer).rfind("本程序目前为在线版", 0), 0u)
          << TProgramUnderTest::DialogText(offer);
      ASSERT_TRUE(TProgramUnderTest::Answer(offer, IDCANCEL));
    }
    const bool ready = WaitFor([&] { return Enabled(ui::kIdPrepNext); }, 120000);
    if (!ready) Picture(window_.Main(), "reinstall_online_check_stuck.png");
    HWND openBox = window_.FindOwn(L"#32770");
    ASSERT_TRUE(ready) << "the check lets the user go on: " << TextOf(window_.Control(ui::kIdPrepSystem)) << " / "
                       << TextOf(window_.Control(ui::kIdPrepNetwork)) << "; box: "
                       << (openBox ? TProgramUnderTest::DialogText(openBox) : std::string("none"));
    EXPECT_EQ(TextOf(window_.Control(ui::kIdPrepNetwork)), "已通过") << "the catalogue loaded";
    EXPECT_EQ(server.RequestsOf("/vbx1/os/catalogue.json").size(), 1u);
    window_.Click(ui::kIdPrepNext);
    ASSERT_TRUE(WaitFor([&] { return Shown(ui::kIdOnlineList) != nullptr; })) << "the online list";
    const std::vector<std::string> open = {"本机系统", "本机系统 专业版", "本机系统 家庭版", "Windows 2000"};
    EXPECT_TRUE(WaitFor([&] { return OnlineRows() == open; }));
  }

  std::string secret_, image_;
};

TEST_F(ReinstallWizardOnlineWin32, TheCataloguesImageIsDownloadedAndAnotherOneCanBeChosen) {
  LoopbackServer server;
  Serve(server);
  if (HasFatalFailure()) return;
  OpenOnlineList(server);
  if (HasFatalFailure()) return;
  EXPECT_EQ(TextOf(window_.Control(ui::kIdOnlineRowButton + 1)), "安装此系统");
  EXPECT_TRUE(Enabled(ui::kIdOnlineRowButton + 1));
  EXPECT_EQ(TextOf(window_.Control(ui::kIdOnlineOwn)), "我要安装自己的系统");
  EXPECT_EQ(TextOf(window_.Control(ui::kIdOnlineHelp)), "我不了解我的电脑适合哪个系统，请帮帮我");
  EXPECT_FALSE(Shown(ui::kIdOnlineSaveDir)) << "the download folder is not shown";
  EXPECT_EQ(TextOf(window_.Control(ui::kIdOnlineSaveDir)).rfind("保存目录: ", 0), 0u);
  Picture(window_.Main(), "reinstall_online.png");

  // A click on a group opens it; another closes it again.
  window_.Click(ui::kIdOnlineRow + 3);
  EXPECT_TRUE(WaitFor([&] { return OnlineRows().size() == 5; })) << OnlineRows().size();
  EXPECT_EQ(OnlineRows().back(), "Windows 2000");
  window_.Click(ui::kIdOnlineRow + 0);
  EXPECT_TRUE(WaitFor([&] { return OnlineRows() == std::vector<std::string>{"本机系统", "Windows 2000", "Windows 2000"}; }));
  window_.Click(ui::kIdOnlineRow + 0);
  EXPECT_TRUE(WaitFor([&] { return OnlineRows().size() == 5; }));
  // "请帮帮我": the last image of the last group is chosen.
  window_.Click(ui::kIdOnlineHelp);
  EXPECT_TRUE(WaitFor([&] {
    DWORD_PTR state = 0;
    SendMessageTimeoutW(window_.Control(ui::kIdOnlineRow + 4), BM_GETCHECK, 0, 0, SMTO_ABORTIFHUNG, 5000, &state);
    return state == BST_CHECKED;
  })) << "the last row is selected";

  // The own-image list and back.
  window_.Click(ui::kIdOnlineOwn);
  ASSERT_TRUE(WaitFor([&] { return Shown(ui::kIdLocalList) != nullptr; })) << "the own-image list";
  EXPECT_EQ(TextOf(window_.Control(ui::kIdLocalOnline)), "在线镜像");
  EXPECT_TRUE(WaitFor([&] { return TextOf(window_.Control(ui::kIdLocalSearch)) == "搜索"; }, 300000));
  window_.Click(ui::kIdLocalOnline);
  ASSERT_TRUE(WaitFor([&] { return Shown(ui::kIdOnlineList) != nullptr; })) << "the online list again";

  // "安装此系统" on the professional edition: downloaded and verified.
  window_.Click(ui::kIdOnlineRowButton + 1);
  ASSERT_TRUE(WaitFor([&] { return Shown(ui::kIdWizardInstall) != nullptr; })) << "the progress page";
  EXPECT_TRUE(Shown(ui::kIdWizardReselect)) << "online images can be chosen again";
  EXPECT_TRUE(WaitFor([&] { return TextOf(window_.Control(ui::kIdWizardRowStatus)) == "下载完成"; }, 300000))
      << TextOf(window_.Control(ui::kIdWizardRowStatus));
  EXPECT_EQ(TextOf(window_.Control(ui::kIdWizardRowName)), "own-pro.wim");
  EXPECT_TRUE(WaitFor([&] { return Enabled(ui::kIdWizardInstall); }));
  EXPECT_TRUE(Enabled(ui::kIdWizardReselect));
  EXPECT_FALSE(server.RequestsOf("/img/own-pro.wim").empty());
  Picture(window_.Main(), "reinstall_online_progress.png");

  // "重选系统": the list again; "确定" needs a choice.
  window_.Click(ui::kIdWizardReselect);
  HWND reselect = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (reselect = window_.FindOwn(L"TReselectForm")) != nullptr; })) << "the list";
  EXPECT_EQ(TextOf(reselect), "重选系统");
  ASSERT_TRUE(WaitFor([&] { return GetDlgItem(reselect, ui::kIdReselectList) != nullptr; }));
  Picture(reselect, "reinstall_reselect.png");
  PostMessageW(GetDlgItem(reselect, IDOK), BM_CLICK, 0, 0);
  HWND box = window_.WaitDialog();
  ASSERT_NE(box, nullptr) << "a refusal";
  EXPECT_EQ(TProgramUnderTest::DialogText(box), "请选择需要安装的镜像文件。");
  ASSERT_TRUE(TProgramUnderTest::Answer(box, IDOK));
  // The home edition chosen: its download replaces the first.
  HWND home = nullptr;
  ASSERT_TRUE(WaitFor([&] {
    for (int i = 0; i < 10 && !home; ++i) {
      HWND row = GetDlgItem(GetDlgItem(reselect, ui::kIdReselectList), ui::kIdReselectRow + i);
      if (row && TextOf(row) == "本机系统 家庭版") home = row;
    }
    return home != nullptr;
  })) << "the home edition's row";
  PostMessageW(home, BM_CLICK, 0, 0);
  EXPECT_TRUE(WaitFor([&] {
    DWORD_PTR state = 0;
    SendMessageTimeoutW(home, BM_GETCHECK, 0, 0, SMTO_ABORTIFHUNG, 5000, &state);
    return state == BST_CHECKED;
  }));
  PostMessageW(GetDlgItem(reselect, IDOK), BM_CLICK, 0, 0);
  ASSERT_TRUE(WaitFor([&] { return !IsWindow(reselect); })) << "the list closes";
  EXPECT_TRUE(WaitFor([&] { return TextOf(window_.Control(ui::kIdWizardRowName)) == "own-home.wim"; }))
      << TextOf(window_.Control(ui::kIdWizardRowName));
  EXPECT_TRUE(WaitFor([&] { return TextOf(window_.Control(ui::kIdWizardRowStatus)) == "下载完成"; }, 300000))
      << TextOf(window_.Control(ui::kIdWizardRowStatus));
  EXPECT_FALSE(server.RequestsOf("/img/own-home.wim").empty());

  // Back: nothing runs, so the list comes again.
  window_.Click(ui::kIdWizardBack);
  EXPECT_TRUE(WaitFor([&] { return Shown(ui::kIdOnlineList) != nullptr; })) << "back to the list";
}

// A slow download cancelled from the progress page: the list comes back, no
// image file and no task stay, and the PE start was not touched.
TEST_F(ReinstallWizardOnlineWin32, ACancelledDownloadLeavesNoFileAndNoTask) {
  LoopbackServer server;
  Serve(server);
  if (HasFatalFailure()) return;
  Route slow{200, image_, "application/octet-stream"};
  slow.chunkDelayMs = 3000;  // about a minute for the whole file
  server.Set("/img/own-pro.wim", slow);
  OpenOnlineList(server);
  if (HasFatalFailure()) return;
  const std::string saveDir = TextOf(window_.Control(ui::kIdOnlineSaveDir)).substr(std::string("保存目录: ").size());
  window_.Click(ui::kIdOnlineRowButton + 1);
  ASSERT_TRUE(WaitFor([&] { return Shown(ui::kIdWizardInstall) != nullptr; })) << "the progress page";
  ASSERT_TRUE(WaitFor([&] { return !server.RequestsOf("/img/own-pro.wim").empty(); }, 120000)) << "it downloads";
  EXPECT_FALSE(Enabled(ui::kIdWizardInstall));
  window_.Click(ui::kIdWizardBack);
  HWND ask = window_.WaitDialog();
  ASSERT_NE(ask, nullptr) << "the cancel question";
  EXPECT_EQ(TProgramUnderTest::DialogText(ask), "任务正在进行，是否取消？");
  Picture(ask, "reinstall_cancel_question.png");
  ASSERT_TRUE(TProgramUnderTest::Answer(ask, IDYES));
  EXPECT_TRUE(WaitFor([&] { return Shown(ui::kIdOnlineList) != nullptr; }, 120000)) << "the list comes back";
  EXPECT_NE(TextOf(window_.Control(ui::kIdWizardRowStatus)), "下载完成");
  window_.Stop();
  EXPECT_FALSE(Exists(path::Join(saveDir, "own-pro.wim"))) << saveDir;
  EXPECT_EQ(Task("Task"), "<none>");
  EXPECT_FALSE(Exists("C:\\VORI")) << "no one-shot files";
}

}  // namespace
}  // namespace vbx::testing
