// The USB tasks end to end: the engine with its real drivers, the synthetic
// payload and the stand-in tools, on the simulated 8 GB stick (disk 1).
#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

#include "payload/PayloadDigest.h"
#include "payload/PayloadMembers.h"
#include "core/AppConfig.h"
#include "core/BuildSettings.h"
#include "core/FileHelpers.h"
#include "core/Path.h"
#include "disk/SimulatedDisks.h"
#include "fakes/FakeEngine.h"
#include "platform/VolumeTools.h"
#include "platform/win32/LoopbackServer.h"
#include "platform/win32/Win32Download.h"
#include "platform/win32/SimulatedMachineTestSupport.h"
#include "platform/win32/StandinProgramTestSupport.h"
#include "platform/win32/StatsReceiverTestSupport.h"
#include "platform/win32/Win32Text.h"
#include "platform/win32/Win32UiInvoker.h"
#include "tasks/ConsoleFront.h"
#include "tasks/Engine.h"
#include "tasks/UsbMakeTask.h"

namespace vbx::testing {
namespace {

constexpr uint64_t kMiB = 1048576;


class UsbMakeWin32 : public SimulatedMachineTest {
 protected:
  UsbMakeWin32() : SimulatedMachineTest(1, false) {}

  void SetUp() override {
    SimulatedMachineTest::SetUp();
    ASSERT_TRUE(FileThere(StandinProgram() + "Data\\Hash")) << "the payload generator has not run";
    for (const char* d : {"work", "appdata", "appdata\\Veltrobox", "appdata\\Veltrobox\\Custom", "soft"})
      MakeDir(d);
    wchar_t saved[1024] = {};
    const DWORD got = GetEnvironmentVariableW(L"APPDATA", saved, 1024);
    if (got > 0 && got < 1024) savedAppData_ = saved;
    SetEnvironmentVariableW(L"APPDATA", win32::Widen(In("appdata")).c_str());
    // FORMAT and CHKDSK: the stand-ins come first on the path.
    wchar_t pathValue[8192] = {};
    GetEnvironmentVariableW(L"PATH", pathValue, 8192);
    savedPath_ = pathValue;
    SetEnvironmentVariableW(L"PATH", (win32::Widen(path::Join(ExeDir(), "standins")) + L";" + savedPath_).c_str());

    config_ = std::make_unique<TAppConfig>(std::make_unique<PayloadMembers>());
    TAppConfig& c = *config_;
    c.Payload().ClearWorkDir(c.WorkDir);
    UseStandinProgram(c, In("work") + "\\");
    c.OtherDir = c.WorkDir + "Other\\";
    c.ExToolsImage = c.PayloadDir + "ExTools.wim";
    c.DriverArchive = c.PayloadDir + "Driver.7z";
    c.UserDataDir = In("appdata\\Veltrobox") + "\\";
    c.CustomDir = c.UserDataDir + "Custom\\";
    c.SoftDir = In("soft") + "\\";
    WriteFileBytes(c.SoftDir + "tool.exe", "a tool of the user's");

    volumeTools_ = win32::MakeVolumeTools();
    engine_ = std::make_unique<TEngine>(c, invoker_, network_, *volumeTools_);
    engine_->disks.SetPayloadSizes(512, 300);
    engine_->prompts = [this](const Prompt& p) {
      prompts_.push_back(p.text);
      return answer_;
    };
    auto& work = engine_->work;
    work.slots.OnProgress = [this](const TTaskProgress& p) {
      if (stages_.empty() || stages_.back() != p.stage) stages_.push_back(p.stage);
      if (onStage_) onStage_(p.stage);
    };
    for (uint8_t kind : {kTaskUSBMake, kTaskUSBUpgrade, kTaskUSBRestore})
      work.slots.completed[kind] = [this](TTaskThread& t) {
        result_ = t.Result();
        done_ = true;
      };
    work.Start();
    ASSERT_TRUE(engine_->disks.RefreshAndScan());
  }

  void TearDown() override {
    engine_.reset();
    SetEnvironmentVariableW(L"APPDATA", savedAppData_.empty() ? nullptr : savedAppData_.c_str());
    SetEnvironmentVariableW(L"PATH", savedPath_.c_str());
    config_.reset();
    SimulatedMachineTest::TearDown();
  }

  static bool FileThere(const std::string& p) {
    return GetFileAttributesW(win32::Widen(p).c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  // Runs until a completion slot ran; false on a time-out.
  bool WaitDone(int seconds = 240) {
    for (int i = 0; i < seconds * 50 && !done_; ++i) {
      invoker_.Pump();
      Sleep(20);
    }
    return done_;
  }

  std::string Make(int method, bool efi, int fileSystem) {
    auto params = std::make_shared<TMakeParameters>();
    params->disk = 1;
    params->method = method;
    params->efi = efi;
    params->fileSystem = fileSystem;
    params->operationId = NewOperationId();
    done_ = false;
    stages_.clear();
    engine_->work.RequestUSBMake(1, params);
    EXPECT_TRUE(WaitDone());
    return result_;
  }

  std::string AreaFile(const std::string& name) {
    return ReadFileBytes(stick_.image + ".fbarea\\" + name);
  }
  // The data partition's root, with a letter of its own or a temporary one.
  std::string DataRoot() {
    engine_->disks.Partitions().ScanPartitions(1);
    auto p0 = engine_->disks.Partitions().GetItems(1, 0);
    if (!p0) return {};
    std::string letter;
    if (!engine_->disks.Partitions().MountPartition(*p0, true, letter) || letter.size() != 2) return {};
    return letter + "\\";
  }
  // The first MiB of the fixed disk (its partition table and the gap after it).
  std::string FixedDiskStart() {
    std::string bytes;
    EXPECT_TRUE(disk::ReadImage(path::Join(machine_.folder, "disk0-fixed.img"), 0, 1048576, bytes));
    return bytes;
  }
  // Keeps the text of every failed attempt, retried or not.
  void RecordAttempts() {
    auto rule = engine_->work.hooks.makeRetry;
    engine_->work.hooks.makeRetry = [this, rule](TTaskThread& t) {
      attemptResults_.push_back(t.Result());
      return rule(t);
    };
  }
  bool Saw(const char* stage) const {
    return std::find(stages_.begin(), stages_.end(), stage) != stages_.end();
  }

  win32::Win32UiInvoker invoker_;
  fakes::OfflineNetwork network_;
  std::unique_ptr<platform::IVolumeTools> volumeTools_;
  std::unique_ptr<TEngine> engine_;
  std::vector<std::string> stages_;
  std::vector<std::string> prompts_;
  std::vector<std::string> attemptResults_;
  std::function<void(const std::string&)> onStage_;
  PromptAnswer answer_ = PromptAnswer::Yes;
  std::string result_;
  bool done_ = false;
  std::wstring savedAppData_, savedPath_;
};

int Retries(const std::vector<std::string>& stages) {
  return static_cast<int>(std::count_if(stages.begin(), stages.end(), [](const std::string& s) {
    return s.find("次重试") != std::string::npos;
  }));
}

// Stand-in tools running now (by their program names), anywhere in the prefix.
std::vector<std::string> RunningStandins() {
  static const wchar_t* const kNames[] = {L"fbinst.exe",  L"PartAssist.exe", L"GDisk32.exe",  L"BOOTICEx86.exe",
                                          L"CHKDSK.exe",  L"FORMAT.exe",     L"grubinst.exe", L"oscdimg_amd64.exe",
                                          L"bcdedit.exe"};
  std::vector<std::string> running;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return running;
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    for (const wchar_t* name : kNames)
      if (_wcsicmp(entry.szExeFile, name) == 0) running.push_back(win32::Narrow(entry.szExeFile));
  CloseHandle(snapshot);
  return running;
}

struct MakeCase {
  int method;
  bool efi;
  int fileSystem;
  const char* fileSystemName;
};

class UsbMakeEachWay : public UsbMakeWin32, public ::testing::WithParamInterface<MakeCase> {};

TEST_P(UsbMakeEachWay, MakesAWholeBootDrive) {
  const MakeCase c = GetParam();
  const std::string fixedDisk = FixedDiskStart();
  ASSERT_EQ(Make(c.method, c.efi, c.fileSystem), "");
  EXPECT_EQ(stages_.back(), kStageDone);
  EXPECT_EQ(Saw(kStageFormat), c.method == 0 && c.fileSystem != 0) << "FAT32 needs no format";
  EXPECT_EQ(Saw(kStageWriteEfi), c.efi);

  // The boot area: menu, the inner VORI tree, the three PE images, the tools image, the marker.
  EXPECT_NE(AreaFile("fb.cfg"), "<missing>");
  for (const char* entry : {"VORI\\GRUB\\MENU.LST", "VORI\\10PEx64.iso", "VORI\\8PEx86.iso", "VORI\\03PE.iso",
                            "VORI\\ExTools.wim", "GRLDR"})
    EXPECT_NE(AreaFile(entry), "<missing>") << entry;
  EXPECT_EQ(AreaFile("VORI\\IMGS\\SUPPORT.IMG2"), "<missing>") << "an item the user turned off";

  auto& parts = engine_->disks.Partitions();
  parts.ScanPartitions(1);
  auto p0 = parts.GetItems(1, 0);
  ASSERT_TRUE(p0);
  EXPECT_EQ(p0->fileSystem, c.fileSystemName);
  EXPECT_EQ(p0->label, kDataLabel);
  auto efi = engine_->disks.FindEfiPartition(1);
  EXPECT_EQ(parts.GetCount(1), c.efi ? 2 : 1);
  if (c.efi) {
    ASSERT_TRUE(efi);
    EXPECT_GE(efi->totalBytes, 300 * kMiB * 98 / 100);
    const std::string folder = disk::PartitionFolder(stick_, efi->startOffset);
    EXPECT_TRUE(FileThere(folder + "\\EFI\\IEFI.EFI"));
    EXPECT_TRUE(FileThere(folder + "\\boot\\10PE64.wim"));
    EXPECT_TRUE(FileThere(folder + "\\efi\\microsoft\\boot\\BCD"));
  }
  const std::string root = DataRoot();
  ASSERT_FALSE(root.empty());
  EXPECT_TRUE(FileThere(root + "VBX\\我的工具\\硬件检测"));
  EXPECT_TRUE(FileThere(root + "VBX\\说明.txt"));
  EXPECT_TRUE(FileThere(root + "VBX\\Soft\\tool.exe"));
  EXPECT_TRUE(FileThere(root + "VBX\\VBXDRV\\Net\\Synthetic\\netsynth.inf"));
  EXPECT_FALSE(FileThere(root + "EFI"));
  EXPECT_EQ(FixedDiskStart(), fixedDisk) << "no other disk is touched";
}

INSTANTIATE_TEST_SUITE_P(MethodsAndFileSystems, UsbMakeEachWay,
                         ::testing::Values(MakeCase{0, true, 2, "NTFS"}, MakeCase{1, true, 0, "FAT32"},
                                           MakeCase{0, false, 0, "FAT32"}, MakeCase{1, false, 2, "NTFS"}),
                         [](const ::testing::TestParamInfo<MakeCase>& info) {
                           return "Method" + std::to_string(info.param.method) +
                                  (info.param.efi ? "Efi" : "NoEfi") + info.param.fileSystemName;
                         });

// The make's outcome reaches the statistics receiver through the engine's own
// wiring and WinINet: signed with the build's token, with the attempt's mode
// code and the page's operation id.
class UsbMakeStatistics : public UsbMakeWin32 {
 protected:
  void Attach() {
    server_.Set("/", {200, "ok", "text/plain"});
    engine_->AttachStatistics(
        win32::NewWinInetTransport(),
        [this] {
          // No list manager: the receiver's base address decides whether the client is online.
          auto n = std::make_unique<fakes::WiredNetwork>();
          n->connected = cableIn_.load();
          cable_ = n.get();
          return n;
        },
        {server_.Root() + "api/vbx/v1/setData", Settings().statisticsToken, server_.Root(), server_.Root()});
    // The work thread's first sight of the network.
    engine_->work.hooks.startStatistics();
  }
  // The reports of that type the receiver got, waiting up to a minute for `count`.
  std::vector<std::map<std::string, std::string>> Received(const std::string& type, size_t count) {
    std::vector<std::map<std::string, std::string>> out;
    for (int i = 0; i < 3000; ++i) {
      out.clear();
      for (auto& r : ReportsReceived(server_, type)) {
        EXPECT_TRUE(r.signedRight);
        EXPECT_EQ(r.fields.count("token"), 0u);
        out.push_back(r.fields);
      }
      if (out.size() >= count) break;
      Sleep(20);
    }
    return out;
  }
  LoopbackServer server_;
  std::atomic<bool> cableIn_{true};  // the client's network at its start
  std::atomic<fakes::WiredNetwork*> cable_{nullptr};
};

TEST_F(UsbMakeStatistics, AMakeReportsItsOutcomeWithTheModeCode) {
  server_.Set(kReceiverPath, {200, R"({"code":0,"msg":"ok"})", "application/json"});
  Attach();
  auto params = std::make_shared<TMakeParameters>();
  params->disk = 1;
  params->usbMode = 1;
  params->method = 1;
  params->efi = false;
  params->fileSystem = 0;
  params->operationId = NewOperationId();
  done_ = false;
  engine_->work.RequestUSBMake(1, params);
  ASSERT_TRUE(WaitDone());
  ASSERT_EQ(result_, "");
  EXPECT_EQ(Received("2", 1).at(0)["usetype"], "0");
  const auto made = Received("3", 1);
  ASSERT_EQ(made.size(), 1u);
  auto f = made[0];
  EXPECT_EQ(f["usbmode"], "2");
  EXPECT_EQ(f["method"], "4");  // method 1 without EFI
  EXPECT_EQ(f["make_udisk_code"], params->operationId);
  EXPECT_EQ(f["build_udisk_status"], "2");
  EXPECT_EQ(f.count("udisk_faild_msg"), 0u);
  EXPECT_EQ(f["version"], config_->FileVersion());
}

TEST_F(UsbMakeStatistics, AFailingReceiverIsRetriedThenDroppedWhileTheTaskGoesOn) {
  server_.Set(kReceiverPath, {500, "busy", "text/plain"});
  Attach();
  Make(0, true, 0);
  // The completion came while the report was still on its first attempts:
  // it did not wait for the retries (at least 6 s of pauses).
  const size_t seenAtCompletion = Received("3", 0).size();
  EXPECT_LT(seenAtCompletion, 4u);
  EXPECT_EQ(Received("3", 4).size(), 4u);
  for (int i = 0; i < 3000 && !engine_->Statistics()->Queue().empty(); ++i) Sleep(20);
  // Given up after the fourth attempt: no fifth follows.
  EXPECT_TRUE(engine_->Statistics()->Queue().empty());
  EXPECT_EQ(Received("3", 0).size(), 4u);
}

// The network went away before the make ended: its report waits in the queue
// (nothing is sent, the task does not wait) and goes once the network is back.
TEST_F(UsbMakeStatistics, AReportQueuedWhileOfflineGoesWhenTheNetworkComesBack) {
  server_.Set(kReceiverPath, {200, R"({"code":0,"msg":"ok"})", "application/json"});
  cableIn_ = false;
  Attach();
  Make(0, true, 0);
  ASSERT_EQ(result_, "");
  Sleep(1000);
  EXPECT_TRUE(server_.RequestsOf(kReceiverPath).empty()) << "nothing can be sent while offline";
  EXPECT_EQ(engine_->Statistics()->Queue().size(), 2u) << "started online, and the make";
  ASSERT_NE(cable_.load(), nullptr);
  cable_.load()->connected = true;
  const auto made = Received("3", 1);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].at("build_udisk_status"), "2");
  EXPECT_EQ(Received("2", 1).size(), 1u);
  EXPECT_TRUE(engine_->Statistics()->Flush(60000));
}

// The stick's partition table was overwritten with garbage: the inventory
// lists the stick without partitions, and a make lays it out anew within the
// stick's real size. No step works from the garbage entries or writes past
// the end of the stick (the image keeps its size).
TEST_F(UsbMakeWin32, AMakeOverAGarbageTableStaysWithinTheStick) {
  const uint64_t size = ImageBytes(stick_.image);
  PokeImage(stick_.image, 446, GarbageEntries());
  ASSERT_FALSE(disk::ReadSimulatedPartitions(stick_)) << "the inventory refuses the table";
  ASSERT_TRUE(engine_->disks.RefreshAndScan());
  EXPECT_EQ(engine_->disks.Partitions().GetCount(1), 0);
  const std::string fixedDisk = FixedDiskStart();

  EXPECT_EQ(Make(0, true, 0), "");
  EXPECT_EQ(ImageBytes(stick_.image), size) << "the stick keeps its size";
  auto parts = disk::ReadSimulatedPartitions(stick_);
  ASSERT_TRUE(parts) << "a table the inventory reads";
  ASSERT_EQ(parts->size(), 2u) << "the data and the EFI partition";
  for (const auto& p : *parts) EXPECT_LE(p.entry.Start() + p.entry.Length(), size);
  EXPECT_NE(AreaFile("VORI\\10PEx64.iso"), "<missing>");
  EXPECT_FALSE(DataRoot().empty());
  EXPECT_EQ(FixedDiskStart(), fixedDisk) << "no other disk is touched";
}

TEST_F(UsbMakeWin32, UpgradeKeepsTheUsersFilesAndRestoreLeavesAPlainDrive) {
  ASSERT_EQ(Make(0, false, 2), "");
  std::string root = DataRoot();
  ASSERT_FALSE(root.empty());
  WriteFileBytes(root + "VBX\\我的工具\\办公软件\\notes.txt", "the user's notes");
  WriteFileBytes(root + "report.doc", "the user's report");

  done_ = false;
  stages_.clear();
  engine_->work.RequestUSBUpgrade(1, false, NewOperationId());
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(result_, "");
  EXPECT_TRUE(Saw(kStageClearUD));
  EXPECT_FALSE(Saw(kStageCheck)) << "an upgrade never re-partitions";
  EXPECT_NE(AreaFile("VORI\\10PEx64.iso"), "<missing>");
  root = DataRoot();
  EXPECT_EQ(ReadFileBytes(root + "VBX\\我的工具\\办公软件\\notes.txt"), "the user's notes");
  EXPECT_EQ(ReadFileBytes(root + "report.doc"), "the user's report");

  done_ = false;
  stages_.clear();
  engine_->work.RequestUSBRestore(1);
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(result_, "");
  EXPECT_EQ(stages_.back(), kStageDone);
  uint32_t area = 0;
  EXPECT_FALSE(engine_->disks.GetBootAreaSize(1, area)) << "the boot area is gone";
  engine_->disks.Partitions().ScanPartitions(1);
  ASSERT_EQ(engine_->disks.Partitions().GetCount(1), 1);
  EXPECT_FALSE(DataRoot().empty()) << "a usable drive";
}

TEST_F(UsbMakeWin32, ALockedDiskIsAskedAboutOnceThenRetriedWithTheSameSettings) {
  SetEnvironmentVariableW(L"VBX_STANDIN_MODE", L"locked");
  answer_ = PromptAnswer::Yes;
  const std::string result = Make(0, true, 0);
  EXPECT_EQ(result, kTextLocked);
  ASSERT_EQ(prompts_.size(), 1u);
  EXPECT_EQ(prompts_[0], kTextLockedAsk);
  const auto retries = std::count_if(stages_.begin(), stages_.end(), [](const std::string& s) {
    return s.find("次重试") != std::string::npos;
  });
  EXPECT_EQ(retries, 1) << "one retry, then the second lock ends it";
}

TEST_F(UsbMakeWin32, AStickUnpluggedDuringAStageEndsWithoutRetry) {
  // The stick leaves the machine when the boot area is about to be made.
  const std::string manifest = machine_.manifest;
  const std::string saved = ReadFileBytes(manifest);
  onStage_ = [&](const std::string& stage) {
    if (stage != kStageMakeUD) return;
    onStage_ = nullptr;
    WritePrivateProfileStringW(L"Disk1", nullptr, nullptr, win32::Widen(manifest).c_str());
  };
  const std::string result = Make(0, true, 2);
  WriteFileBytes(manifest, saved);
  EXPECT_EQ(result.rfind(kTextDiskGone, 0), 0u) << result;
  EXPECT_EQ(std::count_if(stages_.begin(), stages_.end(),
                          [](const std::string& s) { return s.find("次重试") != std::string::npos; }),
            0);
}

TEST_F(UsbMakeWin32, AFailureWhileWritingTheBootAreaReportsThirtyPercent) {
  RecordAttempts();
  // The boot-area tool fails from the first attempt's writing stage on; the
  // retry runs with working tools.
  bool failed = false;
  onStage_ = [&](const std::string& stage) {
    if (stage == kStageWriteUD && !failed) {
      failed = true;
      SetEnvironmentVariableW(L"VBX_STANDIN_MODE", L"fail");
    }
    if (stage.find("次重试") != std::string::npos) SetEnvironmentVariableW(L"VBX_STANDIN_MODE", nullptr);
  };
  EXPECT_EQ(Make(0, false, 0), "") << "the retry succeeds";
  ASSERT_GE(attemptResults_.size(), 2u);
  EXPECT_EQ(attemptResults_[0], UnfinishedText(30));
}

TEST_F(UsbMakeWin32, WithoutAnImageOrRoomTheRestGoesOnWithoutError) {
  // No 2003 PE image in the payload: no ISO of it, no error.
  const std::string image = config_->PayloadDir + "03PE.wim";
  const std::string away = In("03PE.wim");
  ASSERT_TRUE(MoveFileW(win32::Widen(image).c_str(), win32::Widen(away).c_str()));
  struct Back {
    std::string from, to;
    ~Back() { MoveFileW(win32::Widen(from).c_str(), win32::Widen(to).c_str()); }
  } back{away, image};
  // The EFI size grows once the partition was made: it holds less than 98 %.
  // It grows in every attempt, so that a retry (a step timed out under load)
  // meets a partition that is too small as well.
  uint32_t efiMiB = 300;
  onStage_ = [this, &efiMiB](const std::string& stage) {
    if (stage == kStageWriteUD) engine_->disks.SetPayloadSizes(512, efiMiB += 100);
  };
  EXPECT_EQ(Make(0, true, 0), "");
  EXPECT_EQ(AreaFile("VORI\\03PE.iso"), "<missing>");
  EXPECT_NE(AreaFile("VORI\\10PEx64.iso"), "<missing>");
  std::string seen;
  for (const auto& stage : stages_) seen += stage + "\n";
  EXPECT_FALSE(Saw(kStageWriteEfi)) << "an EFI partition below 98 % stays unwritten\n" << seen;
  auto efi = engine_->disks.FindEfiPartition(1);
  ASSERT_TRUE(efi);
  EXPECT_FALSE(FileThere(disk::PartitionFolder(stick_, efi->startOffset) + "\\EFI\\IEFI.EFI"));
}

TEST_F(UsbMakeWin32, WithoutTheSizesNothingIsTouched) {
  engine_->disks.SetPayloadSizes(0, 0);
  const std::string before = ReadFileBytes(stick_.image + ".fbarea\\fb.cfg");
  EXPECT_EQ(Make(0, true, 2), kTextSizesUnknown);
  EXPECT_EQ(std::count_if(stages_.begin(), stages_.end(),
                          [](const std::string& s) { return s.find("次重试") != std::string::npos; }),
            0);
  EXPECT_FALSE(Saw(kStageCheck));
  EXPECT_EQ(ReadFileBytes(stick_.image + ".fbarea\\fb.cfg"), before);
}

TEST_F(UsbMakeWin32, AMakeStoppedMidwayTouchesNoOtherDiskAndTellsNobody) {
  const std::string fixedDisk = FixedDiskStart();
  bool reached = false;
  onStage_ = [&](const std::string& stage) {
    if (stage == kStageWriteUD) reached = true;
  };
  auto params = std::make_shared<TMakeParameters>();
  params->disk = 1;
  params->operationId = NewOperationId();
  engine_->work.RequestUSBMake(1, params);
  for (int i = 0; i < 6000 && !reached; ++i) {
    invoker_.Pump();
    Sleep(20);
  }
  ASSERT_TRUE(reached);
  engine_->work.Stop();
  EXPECT_FALSE(done_) << "a stopped make makes no completion call";
  EXPECT_EQ(FixedDiskStart(), fixedDisk);
}

}  // namespace
}  // namespace vbx::testing

namespace vbx::testing {
namespace {

// The wait points of a whole make, taken a quarter at a time.
class UsbMakePulled : public UsbMakeWin32, public ::testing::WithParamInterface<int> {};

TEST_P(UsbMakePulled, AStickPulledBeforeAnyWaitPointEndsAsGoneWithoutRetry) {
  // Each disk step of a make first waits for the disk. The stick is pulled
  // right before the N-th wait, for every N a whole make passes: the make
  // must end (not wait for ever for a disk that "is in use"), say the stick
  // is gone, and not retry.
  auto& queries = engine_->work.diskQueries;
  queries.goneGraceMs = 300;  // simulated sticks do not come back by themselves
  const auto inUse = queries.inUse;
  std::atomic<int> calls{0}, pullAt{-1};
  std::atomic<bool> pulled{false};
  const std::string manifest = machine_.manifest;
  const std::string saved = ReadFileBytes(manifest);
  queries.inUse = [&, inUse](int disk) {
    if (++calls == pullAt.load()) {
      WritePrivateProfileStringW(L"Disk1", nullptr, nullptr, win32::Widen(manifest).c_str());
      pulled = true;
    }
    return inUse(disk);
  };
  // The attempts that were tried again, and whether the stick was out when
  // each one ended. An attempt that failed before the pull (a tool that ran
  // past its limit on a loaded machine) is retried by design; the pull itself
  // must never lead to a retry.
  struct Retried {
    bool afterPull;
    std::string text;
  };
  std::vector<Retried> retried;
  const auto rule = engine_->work.hooks.makeRetry;
  engine_->work.hooks.makeRetry = [&, rule](TTaskThread& t) {
    const bool afterPull = pulled.load();
    const std::string text = t.Result();
    const bool again = rule(t);
    if (again) retried.push_back({afterPull, text});
    return again;
  };
  ASSERT_EQ(Make(0, true, 2), "");
  const int points = calls.load();
  ASSERT_GE(points, 8) << "a whole make waits for the disk before each disk step";
  const int part = GetParam();
  for (int n = 1 + part; n <= points; n += 4) {
    calls = 0;
    pulled = false;
    retried.clear();
    pullAt = n;
    const std::string result = Make(0, true, 2);
    pullAt = -1;
    WriteFileBytes(manifest, saved);
    ASSERT_TRUE(engine_->disks.RefreshAndScan());
    EXPECT_TRUE(pulled) << "pulled before wait " << n;
    EXPECT_EQ(result.rfind(kTextDiskGone, 0), 0u) << "pulled before wait " << n << " of " << points << ": " << result;
    for (const auto& r : retried) {
      EXPECT_FALSE(r.afterPull) << "pulled before wait " << n << ", then retried after: " << r.text;
      if (!r.afterPull) std::printf("pulled before wait %d: an attempt before the pull was retried: %s\n", n, r.text.c_str());
    }
    EXPECT_EQ(Retries(stages_), static_cast<int>(retried.size())) << "pulled before wait " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryFourthWaitPoint, UsbMakePulled, ::testing::Range(0, 4));

TEST_F(UsbMakeWin32, ASpaceRestoreWhoseStickIsGoneIsNoSuccess) {
  auto& queries = engine_->work.diskQueries;
  queries.goneGraceMs = 300;
  const std::string manifest = machine_.manifest;
  const std::string saved = ReadFileBytes(manifest);
  for (const char* stage : {kStageCheck, kStagePrepare, kStageRestore}) {
    onStage_ = [&, stage](const std::string& s) {
      if (s == stage) WritePrivateProfileStringW(L"Disk1", nullptr, nullptr, win32::Widen(manifest).c_str());
    };
    done_ = false;
    stages_.clear();
    engine_->work.RequestUSBRestore(1);
    ASSERT_TRUE(WaitDone());
    onStage_ = nullptr;
    WriteFileBytes(manifest, saved);
    ASSERT_TRUE(engine_->disks.RefreshAndScan());
    EXPECT_EQ(result_.rfind(kTextDiskGone, 0), 0u) << "pulled at " << stage << ": " << result_;
  }
}

TEST_F(UsbMakeWin32, ARestoreOfAPlainStickRemovesNoBootArea) {
  // The 8 GB stick is a plain FAT32 drive: the size query says it never had
  // a boot area, so no raw format runs before the partition tool.
  const std::string log = In("tools.log");
  SetEnvironmentVariableW(L"VBX_STANDIN_LOG", win32::Widen(log).c_str());
  done_ = false;
  engine_->work.RequestUSBRestore(1);
  ASSERT_TRUE(WaitDone());
  SetEnvironmentVariableW(L"VBX_STANDIN_LOG", nullptr);
  EXPECT_EQ(result_, "");
  const std::string lines = ReadFileBytes(log);
  EXPECT_NE(lines.find("fbinst (hd1) info"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("--raw"), std::string::npos) << lines;
}

TEST_F(UsbMakeWin32, AnErrorAfterALongRunOfDotsIsAFailure) {
  // The boot-area tool prints more progress dots than the capture keeps and
  // then an error (or only a failing exit code) while the UD area is written.
  const auto rule = engine_->work.hooks.makeRetry;
  for (const wchar_t* mode : {L"dots-then-error", L"dots-exit-1"}) {
    engine_->work.hooks.makeRetry = rule;
    RecordAttempts();
    attemptResults_.clear();
    bool set = false;
    onStage_ = [&](const std::string& stage) {
      if (stage == kStageWriteUD && !set) {
        set = true;
        SetEnvironmentVariableW(L"VBX_STANDIN_MODE", mode);
      }
      if (stage.find("次重试") != std::string::npos) SetEnvironmentVariableW(L"VBX_STANDIN_MODE", nullptr);
    };
    EXPECT_EQ(Make(0, false, 0), "") << "the retry succeeds";
    ASSERT_GE(attemptResults_.size(), 2u);
    EXPECT_EQ(attemptResults_[0], UnfinishedText(30)) << "the first attempt failed while writing";
    onStage_ = nullptr;
  }
}

TEST_F(UsbMakeWin32, ARepairThatWorkedLeavesNoInitializeError) {
  // The first EFI partition comes out unusable and the repair's disk restore
  // fails: the make repairs, carries on and succeeds on its first attempt.
  RecordAttempts();
  auto& hooks = engine_->disks.hooks;
  const auto createEfi = hooks.createEfiPartition;
  const auto restore = hooks.restoreDisk;
  int efiCalls = 0, restoreCalls = 0;
  hooks.createEfiPartition = [&, createEfi](int disk) { return ++efiCalls == 1 ? true : createEfi(disk); };
  hooks.restoreDisk = [&, restore](int disk) { return ++restoreCalls == 1 ? false : restore(disk); };
  EXPECT_EQ(Make(0, true, 0), "");
  EXPECT_EQ(restoreCalls, 1);
  EXPECT_EQ(attemptResults_, std::vector<std::string>{""}) << "one attempt, successful";
  EXPECT_EQ(Retries(stages_), 0);
}

TEST_F(UsbMakeWin32, StoppingAMakeOrRestoreEndsAHungToolWithWhatItStarted) {
  // Every stand-in hangs; the first disk step of each task runs one (the
  // volume check runs CHKDSK through the command interpreter: a tree).
  SetEnvironmentVariableW(L"VBX_STANDIN_MODE", L"hang");
  for (int kind : {int{kTaskUSBMake}, int{kTaskUSBRestore}}) {
    done_ = false;
    if (kind == kTaskUSBMake) {
      auto params = std::make_shared<TMakeParameters>();
      params->disk = 1;
      params->operationId = NewOperationId();
      engine_->work.RequestUSBMake(1, params);
    } else {
      engine_->work.RequestUSBRestore(1);
    }
    bool hung = false;
    for (int i = 0; i < 3000 && !hung; ++i) {
      invoker_.Pump();
      Sleep(20);
      hung = !RunningStandins().empty();
    }
    ASSERT_TRUE(hung) << "no stand-in started";
    engine_->work.CancelTasks();
    EXPECT_EQ(engine_->work.TaskCount(), 0u);
    std::vector<std::string> left;
    for (int i = 0; i < 50; ++i) {  // termination is asynchronous: the list settles
      left = RunningStandins();
      if (left.empty()) break;
      Sleep(100);
    }
    EXPECT_TRUE(left.empty()) << left.front();
    EXPECT_FALSE(done_) << "a stopped task makes no completion call";
  }
}

// The console's Ctrl+C: asked once a stand-in is running (and hangs).
class InterruptingIo : public IConsoleIo {
 public:
  void Write(const std::string& text) override { written += text; }
  std::optional<std::string> ReadLine() override { return std::nullopt; }
  bool Interrupted() override { return !RunningStandins().empty(); }
  std::string written;
};

TEST_F(UsbMakeWin32, CtrlCOnTheConsoleStopsTheMakeAndItsTools) {
  SetEnvironmentVariableW(L"VBX_STANDIN_MODE", L"hang");
  answer_ = PromptAnswer::Ok;  // the make question
  InterruptingIo io;
  const ConsoleOptions options = ParseConsoleArguments({"make", "1", "/yes", "/ud:512", "/efi:300"});
  ASSERT_EQ(options.error, "");
  EXPECT_EQ(RunConsole(options, *engine_, invoker_, io), kExitRefused);
  EXPECT_NE(io.written.find("已取消。"), std::string::npos) << io.written;
  std::vector<std::string> left;
  for (int i = 0; i < 50; ++i) {
    left = RunningStandins();
    if (left.empty()) break;
    Sleep(100);
  }
  EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
}  // namespace vbx::testing
