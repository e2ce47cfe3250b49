// The reinstall wizard's decisions: the environment check's texts and its
// button, the online list (groups, selection, support), the own-image list
// (search results once, the image chooser, ISO scans), the progress page
// (download, verification, backup first, what blocks "立即安装"), the end
// (drivers for Windows 7, the one-shot question, the install task) and
// going back or cancelling.
#include "presenters/ReinstallPresenter.h"

#include <gtest/gtest.h>

#include <map>

#include "core/AppConfig.h"
#include "core/Path.h"
#include "fakes/FakePlatform.h"
#include "payload/PayloadMembers.h"
#include "presenters/PageEngine.h"

namespace vbx::testing {
namespace {

// Two families: Windows 10 (x64 Pro recommended on this x64 Pro machine, an
// x86 edition, a 16 GiB-memory one) and Windows 7 (a single image).
constexpr const char* kCatalogue = R"([
  {"name":"Windows 10","info":"最新系统","os":"10","memory":2048,"size":4000,"uefi":true,
   "list":[
     {"name":"专业版 64位","os":"10","edition":"Professional","bit":"x64","url":"http://h/w10.wim","hash":"AA",
      "file":"w10.wim","index":"2","time":"2026-10-01"},
     {"name":"专业版 32位","edition":"Professional","bit":"x86","url":"http://h/w10x86.wim","hash":"BB",
      "file":"w10x86.wim"},
     {"name":"大内存版","bit":"x64","memory":"16384","url":"http://h/big.wim","hash":"CC","file":"big.wim"}
   ]},
  {"name":"Windows 7","os":"7","bit":"x64","url":"http://h/w7.wim","hash":"DD","file":"w7.wim","size":3000,
   "memory":1024}
])";

class FakeReinstallEngine : public IReinstallEngine {
 public:
  explicit FakeReinstallEngine(TAppConfig& config) : computer(config, nullptr, nullptr) {
    computer.Architecture = online::archX64;
    computer.OsShortName = "10";
    computer.OsEdition = "Professional";
    computer.MemoryMB = 8192;
    computer.OsInfoOk = true;
    computer.BootCheckOk = true;
    computer.OnlineOsEnabled = true;
    computer.ParseCatalogue(kCatalogue);
  }

  online::TComputerInfo computer;
  bool busy = false, online = true, reachable = false, startOk = true, downloaded = false, windowsFound = true;
  int64_t freeBytes = 1 << 30;
  std::map<std::string, uint8_t> types;  // lower-case path → type (others: none)
  std::map<std::string, std::vector<ImageChoice>> images;
  std::vector<std::string> files;  // existing files
  std::vector<std::string> log;
  OneShotOutcome outcome = OneShotOutcome::Later;
  bool autoRun = false;
  std::string installError;

  bool IsBusy() override { return busy; }
  bool Online() override { return online; }
  online::TComputerInfo& Computer() override { return computer; }
  std::string ProcessorText() override { return "Intel Core i5"; }
  std::vector<std::string> MemoryModules() override { return {"DDR4 4 GB", "DDR4 4 GB"}; }
  std::vector<std::string> FixedDisks() override { return {"Samsung SSD (476.9 GB)"}; }
  std::string ImageDownloadDir() override { return "D:\\Veltrobox\\ISO\\"; }
  int64_t FreeBytes(const std::string&) override { return freeBytes; }
  void OpenFolder(const std::string& folder) override { log.push_back("open " + folder); }
  bool FileExists(const std::string& p) override {
    for (const auto& f : files)
      if (path::SameText(f, p)) return true;
    return false;
  }
  int64_t FileSize(const std::string&) override { return 2048; }
  uint8_t ImageFileType(const std::string& p) override {
    auto it = types.find(path::LowerAscii(p));
    return it == types.end() ? static_cast<uint8_t>(kInstallNone) : it->second;
  }
  std::vector<ImageChoice> ListImages(const std::string& p, std::string& error) override {
    auto it = images.find(path::LowerAscii(p));
    if (it == images.end()) {
      error = "not an image file";
      return {};
    }
    return it->second;
  }
  void RequestReinstallPrep() override { log.push_back("prep"); }
  void RequestImagingToolPrep() override { log.push_back("dism probe"); }
  void RequestImageSearch(int depth) override { log.push_back("search " + std::to_string(depth)); }
  void StopImageSearch() override { log.push_back("stop search"); }
  void RequestIsoScan(const std::string& p) override { log.push_back("iso " + p); }
  bool StartDownload(const online::TOnlineOSItem& item) override {
    log.push_back("download " + item.Url);
    return startOk;
  }
  void StopDownload() override { log.push_back("stop download"); }
  bool Downloaded() override { return downloaded; }
  void RequestSystemBackup() override { log.push_back("system backup"); }
  void RequestReinstallCancel() override { log.push_back("cancel"); }
  bool DriverServiceReachable() override { return reachable; }
  void QueueNetworkDrivers(bool is64Bit) override { log.push_back(is64Bit ? "drivers x64" : "drivers x86"); }
  bool RequestLocalInstallForTask() override {
    log.push_back("one-shot");
    return windowsFound;
  }
  OneShotOutcome FinishOneShot(const std::string& error, const PromptFunction&,
                               const std::function<bool(bool)>& writeTask) override {
    installError = error;
    if (!error.empty()) return OneShotOutcome::Failed;
    if (outcome != OneShotOutcome::Failed && !writeTask(outcome == OneShotOutcome::RestartNow))
      return OneShotOutcome::Failed;
    return outcome;
  }
  void TakeBackOneShot() override { log.push_back("take back"); }
  bool WriteInstallTask(uint8_t type, const std::string& file, bool down, bool autoRunNow, int index) override {
    log.push_back("task " + std::to_string(type) + " " + file + (down ? " down" : "") + (autoRunNow ? " auto" : "") +
                  " #" + std::to_string(index));
    return true;
  }
  bool Logged(const std::string& entry) const { return std::find(log.begin(), log.end(), entry) != log.end(); }
};

class ReinstallPresenterTest : public ::testing::Test {
 protected:
  ReinstallPresenterTest() : config(std::make_unique<PayloadMembers>()) {
    config.IsoDir = "D:\\Veltrobox\\ISO\\";
    engine = std::make_unique<FakeReinstallEngine>(config);
    engine->computer.ParseCatalogue(kCatalogue);  // with the download folder set
    p = std::make_unique<TReinstallPresenter>(*engine, [this](const Prompt& q) {
      messages.push_back(q.text);
      return q.buttons == PromptButtons::YesNo ? answer : PromptAnswer::Ok;
    });
  }

  void Stage(int stage) {
    TTaskProgress r;
    r.kind = kTaskReinstallPrep;
    r.owner = kOwnerReinstall;
    r.position = stage;
    p->TaskProgress(r);
  }
  void CheckDone() {
    p->Open();
    for (int s = 0; s <= 3; ++s) Stage(s);
    p->Completed(kTaskReinstallPrep, "", {});
  }
  size_t RowOf(const std::string& key) const {
    const auto& rows = p->OnlineRows();
    for (size_t r = 0; r < rows.size(); ++r)
      if (!rows[r].group && rows[r].key == key) return r;
    return rows.size();
  }
  void AddWim(const std::string& file, uint8_t major, uint8_t minor, bool x64) {
    engine->files.push_back(file);
    engine->types[path::LowerAscii(file)] = kInstallWim;
    engine->images[path::LowerAscii(file)] = {{1, "Home", 100, "2026-01-02 03:04", major, minor, x64},
                                              {2, "Pro", 200, "", major, minor, x64}};
  }
  // Offline (no catalogue), the check done, the own list with a Ghost image.
  void OfflineWithAGhostFile() {
    engine->computer.CatalogueLoaded = false;
    engine->online = false;
    CheckDone();
    p->ChooseSystem();
    engine->files.push_back("E:\\sys.gho");
    engine->types["e:\\sys.gho"] = kInstallGhost;
    p->AddFile("E:\\sys.gho");
  }
  online::DownloadView View(int percent, int64_t speed = 0) {
    online::DownloadView v;
    v.owner = kOwnerReinstall;
    v.number = 1;
    v.total = 1;
    v.percent = percent;
    v.speed = speed;
    v.name = "w10.wim";
    return v;
  }

  fakes::FakePlatform platform;
  TAppConfig config;
  std::unique_ptr<FakeReinstallEngine> engine;
  std::unique_ptr<TReinstallPresenter> p;
  std::vector<std::string> messages;
  PromptAnswer answer = PromptAnswer::No;
};

TEST_F(ReinstallPresenterTest, EnvironmentCheckTextsAndTheButton) {
  p->Open();
  EXPECT_EQ(p->Page(), WizardPage::Prep);
  EXPECT_TRUE(engine->Logged("prep"));
  EXPECT_EQ(p->Prep().cpu, kTextGetting);
  EXPECT_EQ(p->Prep().system, kTextWaitCheck);
  Stage(0);
  Stage(1);
  EXPECT_EQ(p->Prep().cpu, "Intel Core i5");
  EXPECT_EQ(p->Prep().memory.size(), 2u);
  EXPECT_EQ(p->Prep().disks, std::vector<std::string>{"Samsung SSD (476.9 GB)"});
  EXPECT_EQ(p->Prep().system, kTextChecking);
  EXPECT_EQ(p->Prep().network, kTextWaitCheck);
  Stage(2);
  EXPECT_EQ(p->Prep().system, kTextPassed);
  EXPECT_EQ(p->Prep().network, kTextChecking);
  EXPECT_FALSE(p->Prep().nextEnabled);

  // The network stage's verdicts: catalogue loaded, online, online images on.
  struct Case {
    bool loaded, online, enabled, bootOk;
    const char* network;
    bool next;
  } cases[] = {
      {true, true, true, true, kTextPassed, true},
      {false, true, true, true, kTextNotPassed, false},  // online and the catalogue failed
      {false, false, true, true, kTextOfflineEdition, true},
      {false, true, false, true, kTextPassed, true},
      {true, true, true, false, kTextPassed, false},  // the boot configuration cannot be changed
  };
  for (const auto& c : cases) {
    engine->computer.CatalogueLoaded = c.loaded;
    engine->online = c.online;
    engine->computer.OnlineOsEnabled = c.enabled;
    engine->computer.BootCheckOk = c.bootOk;
    engine->log.clear();
    p->Open();
    for (int s = 0; s <= 3; ++s) Stage(s);
    EXPECT_EQ(p->Prep().network, c.network) << c.loaded << c.online << c.enabled;
    EXPECT_EQ(p->Prep().nextEnabled, c.next) << c.loaded << c.online << c.enabled << c.bootOk;
    EXPECT_FALSE(p->Prep().busy);
    // The DISM probe goes out when the button becomes usable.
    EXPECT_EQ(engine->Logged("dism probe"), c.next);
  }
}

TEST_F(ReinstallPresenterTest, WithoutTheCatalogueTheOwnListOpensAndSearches) {
  engine->computer.CatalogueLoaded = false;
  engine->online = false;
  CheckDone();
  ASSERT_TRUE(p->Prep().nextEnabled);
  p->ChooseSystem();
  EXPECT_EQ(p->Page(), WizardPage::Local);
  EXPECT_EQ(p->Mode(), 1);
  EXPECT_TRUE(engine->Logged("search 2"));
  EXPECT_TRUE(p->Searching());
  EXPECT_EQ(p->SearchCaption(), kTextStopSearch);
  EXPECT_FALSE(p->LocalOnlineEnabled());
  // Online images on: "在线镜像" (but the catalogue failed: it says so and stays).
  EXPECT_EQ(p->LocalOnlineCaption(), kTextOnlineImages);
  engine->computer.OnlineOsEnabled = false;
  EXPECT_EQ(p->LocalOnlineCaption(), kTextOpenButton);
  EXPECT_TRUE(p->LocalOnlineOpensFile());
  engine->computer.OnlineOsEnabled = true;

  // Results as found and at the end: a path differing only in case is one row.
  p->ImageFound("E:\\Images\\Win10.wim");
  p->ImageFound("e:\\images\\WIN10.WIM");
  p->Completed(kTaskImageSearch, "", {"E:\\IMAGES\\win10.wim", "D:\\sys.gho"});
  ASSERT_EQ(p->FileRows().size(), 2u);
  EXPECT_EQ(p->FileRows()[0].path, "E:\\Images\\Win10.wim");
  EXPECT_EQ(p->FileRows()[0].folderLine, std::string(kTextFolderLine) + "E:\\Images");
  EXPECT_FALSE(p->Searching());
  EXPECT_TRUE(p->LocalOnlineEnabled());
  p->ToggleMode();
  EXPECT_EQ(p->Page(), WizardPage::Local);
  EXPECT_EQ(messages.back(), online::kTextCatalogueFailed);

  // A second search stops on the second click; the rows stay.
  p->SearchClicked();
  EXPECT_TRUE(p->Searching());
  p->SearchClicked();
  EXPECT_FALSE(p->Searching());
  EXPECT_TRUE(engine->Logged("stop search"));
  EXPECT_EQ(p->FileRows().size(), 2u);
  p->SetSearchDepth(500);
  EXPECT_EQ(p->SearchDepth(), kMaxSearchDepth);
  p->SetSearchDepth(0);
  EXPECT_EQ(p->SearchDepth(), 1);
}

TEST_F(ReinstallPresenterTest, OnlineListGroupsSelectionAndSupport) {
  engine->computer.CatalogueLoaded = true;
  CheckDone();
  p->ChooseSystem();
  ASSERT_EQ(p->Page(), WizardPage::Online);
  const auto& rows = p->OnlineRows();
  // The recommended family is expanded, the other collapsed; its recommended
  // edition selected.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_TRUE(rows[0].group);
  EXPECT_EQ(rows[0].caption, "Windows 10");
  EXPECT_TRUE(rows[0].expanded);
  EXPECT_EQ(rows[1].caption, "Windows 10 专业版 64位");
  EXPECT_TRUE(rows[1].selected);
  EXPECT_EQ(rows[1].timeText, std::string(kTextUpdatedLine) + "2026-10-01");
  EXPECT_FALSE(rows[1].sizeText.empty());
  EXPECT_EQ(rows[1].button, kTextInstallThis);
  EXPECT_TRUE(rows[4].group);
  EXPECT_FALSE(rows[4].expanded);
  EXPECT_EQ(p->SelectedItem()->Url, "http://h/w10.wim");

  // Expanding the other family; the last image is Windows 7 itself.
  p->ToggleGroup(4);
  ASSERT_EQ(p->OnlineRows().size(), 6u);
  EXPECT_EQ(p->OnlineRows()[5].caption, "Windows 7");
  p->ToggleGroup(0);
  EXPECT_EQ(p->OnlineRows().size(), 3u);
  p->ToggleGroup(0);

  // "帮帮我" selects the last image of the last family.
  p->ToggleGroup(4);  // collapse it again first
  p->HelpMe();
  EXPECT_TRUE(p->OnlineRows().back().selected);
  EXPECT_EQ(p->SelectedItem()->Name, "Windows 7");

  // On a UEFI computer with a GPT disk the x86 edition is not installable.
  engine->computer.IsUefi = true;
  engine->computer.hooks.systemDiskGpt = [] { return true; };
  engine->computer.ParseCatalogue(kCatalogue);
  p->ToggleGroup(0);
  p->ToggleGroup(0);
  const size_t x86 = RowOf("0:1");
  ASSERT_LT(x86, p->OnlineRows().size());
  EXPECT_EQ(p->OnlineRows()[x86].button, kTextNotSupported);
  EXPECT_FALSE(p->OnlineRows()[x86].buttonEnabled);
  engine->log.clear();
  p->InstallOnline(x86);
  EXPECT_EQ(p->Page(), WizardPage::Online);
  EXPECT_TRUE(engine->log.empty());
}

TEST_F(ReinstallPresenterTest, OnlineDownloadVerifiesAndThenInstalls) {
  engine->computer.CatalogueLoaded = true;
  CheckDone();
  p->ChooseSystem();
  // Too little space: a warning and the folder opened.
  engine->freeBytes = 100;
  p->InstallOnline(RowOf("0:0"));
  EXPECT_EQ(messages.back(), kTextTargetNoSpace);
  EXPECT_TRUE(engine->Logged("open D:\\Veltrobox\\ISO"));
  EXPECT_EQ(p->Page(), WizardPage::Online);

  engine->freeBytes = 1 << 30;
  p->InstallOnline(RowOf("0:0"));
  ASSERT_EQ(p->Page(), WizardPage::Progress);
  EXPECT_TRUE(engine->Logged("download http://h/w10.wim"));
  EXPECT_TRUE(p->Row(kRowDownload).visible);
  EXPECT_FALSE(p->Row(kRowSystemBackup).visible);
  EXPECT_TRUE(p->ReselectVisible());
  EXPECT_FALSE(p->ReselectEnabled());
  EXPECT_FALSE(p->InstallEnabled());

  auto view = View(25, 1000);
  view.total = 2;
  view.number = 1;
  p->DownloadProgress(view);
  EXPECT_EQ(p->Row(kRowDownload).name, "1/2 - w10.wim");
  EXPECT_EQ(p->Row(kRowDownload).percent, 25);
  EXPECT_NE(p->Row(kRowDownload).status.find("/s"), std::string::npos);
  EXPECT_EQ(p->Row(kRowDownload).timeText, "00:00:03");  // 3000 of 4000 bytes left at 1000 B/s
  EXPECT_TRUE(p->ReselectEnabled());

  // The whole-file check: back and "重选系统" wait for it.
  TTaskProgress digest;
  digest.kind = kTaskImageDigest;
  digest.owner = kOwnerReinstall;
  digest.maximum = 4000;
  digest.position = 1000;
  p->TaskProgress(digest);
  EXPECT_EQ(p->Row(kRowDownload).status, kTextVerifying);
  EXPECT_FALSE(p->BackEnabled());
  EXPECT_FALSE(p->ReselectEnabled());
  digest.position = 4000;
  p->TaskProgress(digest);
  EXPECT_EQ(p->Row(kRowDownload).status, kTextVerified);

  // Done: the file is looked at for its type and version.
  const std::string file = "D:\\Veltrobox\\ISO\\w10.wim";
  AddWim(file, 10, 0, true);
  engine->downloaded = true;
  p->DownloadFinished(View(100));
  EXPECT_EQ(p->Row(kRowDownload).status, kTextDownloadDone);
  ASSERT_TRUE(p->InstallEnabled());
  EXPECT_EQ(p->ImageIndex(), 2);

  engine->reachable = true;  // not Windows 7: no drivers
  p->InstallNow();
  EXPECT_FALSE(engine->Logged("drivers x64"));
  EXPECT_TRUE(engine->Logged("one-shot"));
  EXPECT_FALSE(p->InstallEnabled());
  EXPECT_TRUE(p->BackEnabled()) << "the preparation can be cancelled";
  p->Completed(kTaskLocalInstall, "", {});
  EXPECT_TRUE(engine->Logged("task 0 " + file + " down #2"));
  EXPECT_TRUE(p->TaskWritten());
  EXPECT_FALSE(p->RestartRequested());
  EXPECT_TRUE(p->BackEnabled());
}

TEST_F(ReinstallPresenterTest, FailedDownloadsNameTheirReason) {
  engine->computer.CatalogueLoaded = true;
  struct Case {
    uint8_t code;
    std::string text, expected;
  } cases[] = {{6, "", kTextDigestFailed}, {16, "", kTextBadAddress}, {3, "磁盘已满", "磁盘已满"}, {3, "", kTextDownloadFailed}};
  for (const auto& c : cases) {
    p = std::make_unique<TReinstallPresenter>(*engine, [](const Prompt&) { return PromptAnswer::Ok; });
    CheckDone();
    p->ChooseSystem();
    p->InstallOnline(RowOf("0:0"));
    auto view = View(100);
    view.failCode = c.code;
    view.failText = c.text;
    p->DownloadFailed(view);
    EXPECT_EQ(p->Row(kRowDownload).status, c.expected);
    EXPECT_FALSE(p->InstallEnabled());
    EXPECT_TRUE(p->ReselectEnabled());
    // A completion after the failure does not make the image usable.
    p->DownloadFinished(View(100));
    EXPECT_FALSE(p->InstallEnabled());
  }
}

TEST_F(ReinstallPresenterTest, OwnImagesChooserIsoAndGhost) {
  engine->computer.CatalogueLoaded = false;
  engine->online = false;
  CheckDone();
  p->ChooseSystem();
  // Nothing chosen, or a file that has gone.
  p->NextLocal(nullptr);
  EXPECT_EQ(messages.back(), kTextChooseImageFile);
  p->AddFile("E:\\gone.wim");
  p->NextLocal(nullptr);
  EXPECT_EQ(messages.back(), kTextChooseImageFile);

  // A WIM file: the chooser lists its images; cancelling stays on the list.
  AddWim("E:\\win7.wim", 6, 1, true);
  p->AddFile("E:\\win7.wim");
  std::vector<ImageChoice> offered;
  p->NextLocal([&](const std::vector<ImageChoice>& images) {
    offered = images;
    return -1;
  });
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_EQ(offered[0].time, "2026-01-02 03:04");
  EXPECT_EQ(p->Page(), WizardPage::Local);

  // An ISO without an image: the message, and the list stays usable.
  engine->files.push_back("E:\\empty.iso");
  engine->types["e:\\empty.iso"] = kInstallIso;
  p->AddFile("E:\\empty.iso");
  p->NextLocal(nullptr);
  EXPECT_TRUE(engine->Logged("iso E:\\empty.iso"));
  p->Completed(kTaskIsoScan, "", {});
  EXPECT_EQ(messages.back(), kTextIsoWithoutImage);
  EXPECT_EQ(p->Page(), WizardPage::Local);

  // An ISO with an image inside: its edition is chosen, the task names the ISO.
  AddWim("X:\\sources\\install.wim", 10, 0, true);
  p->NextLocal([](const std::vector<ImageChoice>&) { return 1; });
  p->Completed(kTaskIsoScan, "", {"X:\\sources\\install.wim"});
  ASSERT_EQ(p->Page(), WizardPage::Progress);
  EXPECT_EQ(p->ImageType(), kInstallIso);
  EXPECT_EQ(p->ImageFile(), "E:\\empty.iso");
  EXPECT_EQ(p->ImageIndex(), 2);
  EXPECT_FALSE(p->ReselectVisible());
  EXPECT_EQ(p->Row(kRowDownload).status, kTextDownloadDone);
  EXPECT_TRUE(p->InstallEnabled());
  // Back to the list; a Ghost image goes straight on.
  EXPECT_FALSE(p->Back());
  EXPECT_EQ(p->Page(), WizardPage::Local);
  engine->files.push_back("E:\\sys.gho");
  engine->types["e:\\sys.gho"] = kInstallGhost;
  p->AddFile("E:\\sys.gho");
  p->NextLocal(nullptr);
  EXPECT_EQ(p->ImageType(), kInstallGhost);
  EXPECT_EQ(p->ImageIndex(), 1);
  EXPECT_TRUE(p->InstallEnabled());
}

TEST_F(ReinstallPresenterTest, WindowsSevenGetsNetworkDriversAndTheAnswerDecidesTheRestart) {
  engine->computer.CatalogueLoaded = false;
  engine->online = false;
  CheckDone();
  p->ChooseSystem();
  AddWim("E:\\win7.wim", 6, 1, false);
  p->AddFile("E:\\win7.wim");
  p->NextLocal([](const std::vector<ImageChoice>&) { return 0; });
  ASSERT_TRUE(p->InstallEnabled());
  engine->reachable = true;
  engine->outcome = OneShotOutcome::RestartNow;
  p->InstallNow();
  // The drivers are queued before the PE preparation, with the image's bitness.
  auto drivers = std::find(engine->log.begin(), engine->log.end(), "drivers x86");
  auto oneShot = std::find(engine->log.begin(), engine->log.end(), "one-shot");
  ASSERT_NE(drivers, engine->log.end());
  EXPECT_LT(drivers, oneShot);
  p->Completed(kTaskLocalInstall, "", {});
  EXPECT_TRUE(engine->Logged("task 0 E:\\win7.wim auto #1"));
  EXPECT_TRUE(p->RestartRequested());

  // A failed PE preparation writes nothing.
  p->Back();
  engine->log.clear();
  p->NextLocal([](const std::vector<ImageChoice>&) { return 0; });
  p->InstallNow();
  p->Completed(kTaskLocalInstall, "无法写入启动菜单", {});
  EXPECT_EQ(engine->installError, "无法写入启动菜单");
  for (const auto& entry : engine->log) EXPECT_NE(entry.rfind("task ", 0), 0u) << entry;
  EXPECT_FALSE(p->TaskWritten());

  // No Windows partition: nothing is prepared.
  engine->windowsFound = false;
  p->Back();
  p->NextLocal([](const std::vector<ImageChoice>&) { return 0; });
  p->InstallNow();
  EXPECT_TRUE(p->InstallEnabled());
}

TEST_F(ReinstallPresenterTest, ABackupFirstBlocksTheInstallUntilItSucceeded) {
  OfflineWithAGhostFile();
  p->SetBackupFirst(true);
  p->NextLocal(nullptr);
  ASSERT_EQ(p->Page(), WizardPage::Progress);
  EXPECT_TRUE(engine->Logged("system backup"));
  EXPECT_TRUE(p->Row(kRowSystemBackup).visible);
  EXPECT_FALSE(p->InstallEnabled());
  p->InstallNow();
  EXPECT_FALSE(engine->Logged("one-shot"));
  p->BackupProgress(40);
  EXPECT_EQ(p->Row(kRowSystemBackup).percent, 40);

  // A failed backup keeps the install blocked and says why.
  p->Completed(kTaskPreReinstallBackup, "系统备份失败。", {});
  EXPECT_EQ(p->Row(kRowSystemBackup).status, kTextBackupRowFailed);
  EXPECT_EQ(messages.back(), "系统备份失败。");
  EXPECT_FALSE(p->InstallEnabled());

  // Back and again: the backup runs again and, done, frees the button; a
  // later return keeps the finished backup instead of making another.
  EXPECT_FALSE(p->Back());
  engine->log.clear();
  p->NextLocal(nullptr);
  EXPECT_TRUE(engine->Logged("system backup"));
  p->Completed(kTaskPreReinstallBackup, "", {});
  EXPECT_EQ(p->Row(kRowSystemBackup).status, kTextBackupDone);
  EXPECT_TRUE(p->InstallEnabled());
  p->Back();
  engine->log.clear();
  p->NextLocal(nullptr);
  EXPECT_FALSE(engine->Logged("system backup"));
  EXPECT_TRUE(p->InstallEnabled());
}

TEST_F(ReinstallPresenterTest, BackWhileWorkingAsksAndCancels) {
  engine->computer.CatalogueLoaded = true;
  CheckDone();
  p->ChooseSystem();
  p->SetBackupFirst(true);
  p->InstallOnline(RowOf("0:0"));
  ASSERT_TRUE(p->Working());
  answer = PromptAnswer::No;
  EXPECT_FALSE(p->Back());
  EXPECT_EQ(messages.back(), kTextAskCancelTask);
  EXPECT_FALSE(engine->Logged("cancel"));
  EXPECT_EQ(p->Page(), WizardPage::Progress);
  answer = PromptAnswer::Yes;
  EXPECT_FALSE(p->Back());
  EXPECT_TRUE(engine->Logged("cancel"));
  EXPECT_TRUE(engine->Logged("stop download"));
  p->Completed(kTaskReinstallCancel, "", {});
  EXPECT_EQ(p->Page(), WizardPage::Online);
  EXPECT_FALSE(p->Working());
  // From a list the back button leaves the wizard unless a task runs.
  engine->busy = true;
  EXPECT_FALSE(p->Back());
  EXPECT_EQ(messages.back(), kTextBusy);
  engine->busy = false;
  EXPECT_TRUE(p->Back());
}

// Cancelled while the PE is prepared: the preparation is let finish, the start
// it prepared taken back, no task written, no question asked; the list comes
// only once all of it ended, whatever order the completions arrive in.
TEST_F(ReinstallPresenterTest, CancelDuringThePreparationTakesTheStartBack) {
  OfflineWithAGhostFile();
  struct Case {
    const char* name;
    bool prepFirst;          // the preparation ends before the cancel request
    const char* prepError;   // its result
    bool takenBack;
  };
  const Case cases[] = {
      {"prepared, then the cancel ends", false, "", true},
      {"the cancel ends, then prepared", true, "", true},
      {"the preparation failed", false, "组件下载已取消", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine->log.clear();
    messages.clear();
    p->NextLocal(nullptr);
    ASSERT_EQ(p->Page(), WizardPage::Progress);
    p->InstallNow();
    ASSERT_TRUE(engine->Logged("one-shot"));
    EXPECT_TRUE(p->BackEnabled()) << "the preparation can be cancelled";
    answer = PromptAnswer::Yes;
    EXPECT_FALSE(p->Back());
    EXPECT_TRUE(engine->Logged("cancel"));
    if (c.prepFirst) p->Completed(kTaskLocalInstall, c.prepError, {});
    p->Completed(kTaskReinstallCancel, "", {});
    if (!c.prepFirst) {
      EXPECT_EQ(p->Page(), WizardPage::Progress) << "the preparation still runs";
      EXPECT_TRUE(p->Working());
      EXPECT_FALSE(p->InstallEnabled());
      p->Completed(kTaskLocalInstall, c.prepError, {});
    }
    EXPECT_EQ(engine->Logged("take back"), c.takenBack);
    if (c.takenBack) {
      EXPECT_EQ(p->Page(), WizardPage::Progress) << "until the start is taken back";
      EXPECT_TRUE(p->Working());
      p->Completed(kTaskLocalRemove, "", {});
    }
    EXPECT_EQ(p->Page(), WizardPage::Local);
    EXPECT_FALSE(p->Working());
    EXPECT_TRUE(engine->installError.empty()) << "no error box for a cancelled preparation";
    for (const auto& entry : engine->log) EXPECT_NE(entry.rfind("task ", 0), 0u) << entry;
    EXPECT_EQ(messages, std::vector<std::string>{kTextAskCancelTask});
  }
  // A take-back that failed is said: the start is still there.
  p->NextLocal(nullptr);
  p->InstallNow();
  p->Back();
  p->Completed(kTaskLocalInstall, "", {});
  p->Completed(kTaskReinstallCancel, "", {});
  p->Completed(kTaskLocalRemove, "无法删除启动项", {});
  EXPECT_EQ(messages.back(), "无法删除启动项");
  EXPECT_FALSE(p->Working());
  // A take-back after a failed task file (the one-shot's own undo) is not a cancel's.
  p->Completed(kTaskLocalRemove, "", {});
  EXPECT_EQ(p->Page(), WizardPage::Local);
}

TEST_F(ReinstallPresenterTest, TransferFirstOpensThePersonalDataPageOnce) {
  engine->computer.CatalogueLoaded = true;
  CheckDone();
  p->ChooseSystem();
  int opened = 0;
  p->openTransfer = [&] { ++opened; };
  p->SetTransferFirst(true);
  p->InstallOnline(RowOf("0:0"));
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(p->Page(), WizardPage::Online);
  EXPECT_FALSE(engine->Logged("download http://h/w10.wim"));
  p->TransferReturned();
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(p->Page(), WizardPage::Progress);
  EXPECT_TRUE(engine->Logged("download http://h/w10.wim"));
}

TEST_F(ReinstallPresenterTest, ReselectStopsTheDownloadAndStartsTheNewOne) {
  engine->computer.CatalogueLoaded = true;
  CheckDone();
  p->ChooseSystem();
  p->InstallOnline(RowOf("0:0"));
  p->DownloadProgress(View(10, 100));
  ASSERT_TRUE(p->ReselectEnabled());
  // Cancelled, or an entry that is not an image of this computer.
  p->Reselect([](const std::vector<OnlineRow>&) { return std::string(); });
  EXPECT_FALSE(engine->Logged("download http://h/w7.wim"));
  p->Reselect([](const std::vector<OnlineRow>&) { return std::string("0"); });
  EXPECT_EQ(messages.back(), kTextChooseImageFile);
  p->Reselect([](const std::vector<OnlineRow>&) { return std::string("1"); });
  // The new download replaces the running one (a stop of every download now
  // would cancel the new one too).
  EXPECT_FALSE(engine->Logged("stop download"));
  EXPECT_TRUE(engine->Logged("download http://h/w7.wim"));
  EXPECT_EQ(p->SelectedItem()->Name, "Windows 7");
  EXPECT_FALSE(p->InstallEnabled());
  EXPECT_EQ(p->Row(kRowDownload).percent, 0);
}

}  // namespace
}  // namespace vbx::testing
