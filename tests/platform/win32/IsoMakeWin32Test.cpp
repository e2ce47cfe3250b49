// The ISO task end to end on Windows: the synthetic payload through the real
// archive library, the personal files, and the oscdimg stand-in writing the image.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "fakes/FakeEngine.h"
#include "boot/CustomDiyClass.h"
#include "tasks/PersonaliseTask.h"
#include "boot/OscdimgClass.h"
#include "payload/PayloadDigest.h"
#include "payload/PayloadMembers.h"
#include "payload/SevenZip.h"
#include "core/AppConfig.h"
#include "core/BuildSettings.h"
#include "disk/DiskManager.h"
#include "disk/PartitionManager.h"
#include "platform/win32/Win32TestSupport.h"
#include "platform/win32/Win32UiInvoker.h"
#include "tasks/IsoMakeTask.h"
#include "tasks/WorkThread.h"

namespace vbx::testing {
namespace {

std::string Generated(const std::string& rel) {
  return path::Join(ExeDir(), "payload\\program\\" + rel);
}

// True for folders as well, which the checks on the work folder rely on.
bool FileThere(const std::string& p) {
  return GetFileAttributesW(win32::Widen(p).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// An image of an earlier run: "CD001" in the first volume descriptor.
std::string OlderImage() {
  std::string bytes(36870, '\0');
  // Sector 16 of 2048 bytes starts at 32768 and its first byte is the descriptor type, so the
  // identifier sits at 32769.
  bytes.replace(32769, 5, "CD001");
  return bytes;
}

class IsoMakeWin32 : public Win32Test {
 protected:
  void SetUp() override {
    Win32Test::SetUp();
    ASSERT_TRUE(FileThere(Generated("Data\\Hash"))) << "the payload generator has not run";
    for (const char* d : {"program", "program\\Data", "program\\Data\\Bin", "program\\Data\\Bin\\Oscdimg",
                          "program\\Data\\File", "appdata", "appdata\\Veltrobox",
                          "appdata\\Veltrobox\\Custom", "work", "out"})
      MakeDir(d);
    const std::string program = In("program") + "\\";
    for (const char* rel : {"Data\\Bin\\7za.dll", "Data\\File\\UD.7z", "Data\\File\\Boot.7z",
                            "Data\\File\\Driver.7z", "Data\\File\\03PE.wim", "Data\\File\\10PE64.wim",
                            "Data\\File\\ExTools.wim", "Data\\Hash"})
      ASSERT_TRUE(CopyFileW(win32::Widen(Generated(rel)).c_str(),
                            win32::Widen(program + rel).c_str(), FALSE))
          << rel;
    const std::pair<const char*, const char*> standins[] = {
        {"standins\\Diy.exe", "Data\\Bin\\Diy.exe"},
        {"standins\\oscdimg_amd64.exe", "Data\\Bin\\Oscdimg\\oscdimg_amd64.exe"}};
    for (const auto& [from, to] : standins)
      ASSERT_TRUE(CopyFileW(win32::Widen(path::Join(ExeDir(), from)).c_str(),
                            win32::Widen(program + to).c_str(), FALSE))
          << from;
    const std::string oscdimg = program + "Data\\Bin\\Oscdimg\\";
    WriteFileBytes(oscdimg + "etfsboot.com", "etfs boot sector");
    WriteFileBytes(oscdimg + "efisys.bin", "efi boot image");
    WriteFileBytes(oscdimg + "grldr", "grub4dos loader");

    config_ = std::make_unique<TAppConfig>(std::make_unique<PayloadMembers>());
    TAppConfig& c = *config_;
    // Must come before the next assignment, which overwrites the path this call needs.
    c.Payload().ClearWorkDir(c.WorkDir);
    c.WorkDir = In("work") + "\\";
    c.ProgramDir = program;
    c.ProgramPath = program + "Veltrobox.exe";
    c.SetAppDir(program);
    c.ToolDir = program + "Data\\Bin\\";
    c.PayloadDir = program + "Data\\File\\";
    c.ExToolsImage = c.PayloadDir + "ExTools.wim";
    c.DriverArchive = c.PayloadDir + "Driver.7z";
    c.UserDataDir = In("appdata\\Veltrobox") + "\\";
    c.CustomDir = c.UserDataDir + "Custom\\";
    c.Hashes.LoadText(ReadFileBytes(c.HashFile));
    c.Payload().MergeBuiltIns(c.Hashes);
    // The digests are taken from the files as they now lie on disk, so the copies and texts above
    // must be written first. Entering them after the load and the merge keeps either from
    // replacing them.
    for (const std::string& file :
         {c.ToolDir + "Diy.exe", oscdimg + "oscdimg_amd64.exe", oscdimg + "etfsboot.com",
          oscdimg + "efisys.bin", oscdimg + "grldr"})
      c.Hashes.Set(DigestKey(c.ProgramDir, file), FileDigest(file));
    // A decoy: the dual boot test proves that this text does not end up as the staged menu.
    WriteFileBytes(c.CustomDir + "MENU.LST", "the user's own menu");

    wchar_t saved[1024] = {};
    const DWORD got = GetEnvironmentVariableW(L"APPDATA", saved, 1024);
    // 0 means there is no value to save; 1024 or more is the size the buffer would have needed, so
    // its content is not usable. Lengths from 1 to 1023 are kept.
    if (got > 0 && got < 1024) savedAppData_ = saved;
    SetEnvironmentVariableW(L"APPDATA", win32::Widen(In("appdata")).c_str());

    sevenZip_ = std::make_unique<TSevenZipClass>(c);
    tool_ = std::make_unique<TOscdimgClass>(c);
    diy_ = std::make_unique<TCustomDiyClass>(c);
    deps_ = std::make_unique<IsoMakeDeps>(IsoMakeDeps{c, *sevenZip_, *tool_, *diy_, {}});
    disks_ = std::make_unique<disk::TDiskManager>(partitions_);
    invoker_ = std::make_unique<win32::Win32UiInvoker>();
    work_ = std::make_unique<TWorkThread>(c, *disks_, *invoker_, network_);
    // Both disk queries answer at once, so the worker gets its result without a scan of the
    // computer's disks.
    work_->diskQueries.refreshAndScan = [] { return true; };
    work_->diskQueries.listChanged = [] { return true; };
    // deps_ is dereferenced when the task runs, not here, so it has to outlive the worker.
    work_->procedures[kTaskIsoMake] = [this](TTaskThread& t) { IsoMakeProcedure(t, *deps_); };
  }
  void TearDown() override {
    // The worker goes first because its procedures use deps_ and diy_; the configuration goes
    // after the tools that were built from it.
    work_.reset();
    deps_.reset();
    diy_.reset();
    tool_.reset();
    sevenZip_.reset();
    // The environment belongs to the whole test process, so a mode left set would reach the next
    // test.
    SetEnvironmentVariableW(L"VBX_STANDIN_MODE", nullptr);
    SetEnvironmentVariableW(L"APPDATA", savedAppData_.empty() ? nullptr : savedAppData_.c_str());
    config_.reset();
    Win32Test::TearDown();
  }

  template <typename Pred>
  bool PumpUntil(Pred pred, DWORD limitMs = 120000) {
    // The unsigned difference survives the counter's wrap: a start of 0xFFFFFFF0 and a reading of
    // 0x10 give 32 ms.
    const DWORD start = GetTickCount();
    while (!pred()) {
      if (GetTickCount() - start > limitMs) return false;
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      Sleep(1);
    }
    return true;
  }

  // Runs the task; the staging menu is read when the packing stage is reported.
  std::string Run(const std::string& iso) {
    // The menu has to be caught during the run, since the work folder is gone once the task is
    // done.
    work_->slots.OnProgress = [this](const TTaskProgress& p) {
      if (p.stage == kIsoStagePack)
        stagedMenu_ = ReadFileBytes(config_->WorkDir + "DUAL\\VORI\\GRUB\\MENU.LST");
    };
    return RunKind(kTaskIsoMake, [&] { work_->RequestIsoMake(iso); });
  }

  // Sends a request and waits for its completion; the task's result text.
  std::string RunKind(uint8_t kind, const std::function<void()>& request) {
    std::atomic<bool> done{false};
    std::string result;
    // The result is stored before the atomic flag, so a waiter that sees done as true also sees
    // the text.
    work_->slots.completed[kind] = [&](TTaskThread& t) {
      result = t.Result();
      done = true;
    };
    work_->Start();
    request();
    EXPECT_TRUE(PumpUntil([&] { return done.load(); }));
    // The handler refers to locals of this call, so it must not stay in the slot after the return.
    work_->slots.completed[kind] = nullptr;
    return result;
  }

  // Members are destroyed in reverse order, so partitions_ and network_, handed to the objects
  // below, outlive them.
  disk::TPartitionManager partitions_;
  fakes::OfflineNetwork network_;
  std::unique_ptr<TAppConfig> config_;
  std::unique_ptr<TSevenZipClass> sevenZip_;
  std::unique_ptr<TOscdimgClass> tool_;
  std::unique_ptr<TCustomDiyClass> diy_;
  std::unique_ptr<IsoMakeDeps> deps_;
  std::unique_ptr<disk::TDiskManager> disks_;
  std::unique_ptr<win32::Win32UiInvoker> invoker_;
  std::unique_ptr<TWorkThread> work_;
  std::wstring savedAppData_;
  std::string stagedMenu_;
};

TEST_F(IsoMakeWin32, MakesTheDualBootImageFromThePayload) {
  const std::string iso = In("out\\Veltrobox.iso");
  WriteFileBytes(iso, OlderImage());
  ASSERT_EQ(Run(iso), "") << tool_->LastError << sevenZip_->LastError;
  ASSERT_TRUE(IsIsoImage(iso));
  const std::string bytes = ReadFileBytes(iso);
  EXPECT_NE(bytes.find("form=dual"), std::string::npos);
  EXPECT_NE(bytes.find("label=青柚子U盘"), std::string::npos);
  // Names between line breaks must match a whole line of the listing; the last two match a part,
  // such as a file below VORI\VBXDRV.
  for (const char* entry : {"\nGRLDR\n", "\nVORI\\03PE.iso\n", "\nVORI\\10PE64.wim\n",
                            "\nVORI\\ExTools.wim\n", "\nVORI\\GRUB\\MENU.LST\n", "VORI\\VBXDRV\\",
                            "VORI\\IMGS\\SUPPORT.IMG"})
    EXPECT_NE(bytes.find(entry), std::string::npos) << entry << "\n" << bytes.substr(36870);

  // The image keeps the menu of the boot archive's DUAL tree, not the user's.
  std::string error;
  ASSERT_TRUE(TSevenZipClass::ExtractArchive(ArchiveLibraryPath(*config_),
                                             config_->PayloadDir + "Boot.7z", In("boot"),
                                             {"DUAL\\VORI\\GRUB\\MENU.LST"}, &error,
                                             Settings().archivePassword))
      << error;
  EXPECT_EQ(stagedMenu_, ReadFileBytes(In("boot\\DUAL\\VORI\\GRUB\\MENU.LST")));
  EXPECT_NE(stagedMenu_, "the user's own menu");
  EXPECT_FALSE(FileThere(config_->WorkDir)) << "the work folder is cleared";
}

TEST_F(IsoMakeWin32, AFailedMasteringLeavesNoImage) {
  const std::string iso = In("out\\Veltrobox.iso");
  WriteFileBytes(iso, OlderImage());
  // A child process receives the environment as it is when it starts, so the mode is set before
  // the run.
  SetEnvironmentVariableW(L"VBX_STANDIN_MODE", L"fail");
  const std::string result = Run(iso);
  // The message names 03PE.iso, which goes inside the dual image, so the run failed before the
  // outer image was finished. The older image planted at the target must be gone too.
  EXPECT_EQ(result, "03PE.iso 创建失败。\r\n\r\nERROR: told to fail");
  EXPECT_FALSE(FileThere(iso));
}

TEST_F(IsoMakeWin32, PersonalisingAfterTheTaskFindsTheFoldersItNeeds) {
  TAppConfig& c = *config_;
  work_->procedures[kTaskPersonalise] = [this](TTaskThread& t) { PersonaliseProcedure(t, *diy_, {}); };
  auto personalise = [&] { return RunKind(kTaskPersonalise, [&] { work_->RequestPersonalise(); }); };
  ASSERT_EQ(personalise(), "") << diy_->LastError;
  const std::string desk = ReadFileBytes(c.UserDataDir + "Desk.tmp");
  // An empty picture would make the comparisons at the end meaningless.
  ASSERT_FALSE(desk.empty());

  ASSERT_EQ(Run(In("out\\Veltrobox.iso")), "") << tool_->LastError << sevenZip_->LastError;
  ASSERT_FALSE(FileThere(c.WorkDir)) << "the task removed the work folder";

  // A newer payload makes the copies stale.
  WriteFileBytes(c.UserDataDir + "Desk.tmp", "a picture of another size");
  // With the file deleted, finding it again below proves that the second run wrote it.
  DeleteFileW(win32::Widen(c.CustomDir + "Desk.jpg").c_str());
  EXPECT_EQ(personalise(), "") << diy_->LastError;
  EXPECT_EQ(ReadFileBytes(c.UserDataDir + "Desk.tmp"), desk) << "the copies came back from the defaults";
  EXPECT_EQ(ReadFileBytes(c.CustomDir + "Desk.jpg"), desk) << "the editor ran and wrote the custom folder";
}

TEST_F(IsoMakeWin32, AFileThatIsNoImageIsNeverReplaced) {
  const std::string iso = In("out\\Veltrobox.iso");
  WriteFileBytes(iso, "the user's letter, saved under that name");
  // Unlike the older image in the other tests, this content has no CD001 mark, so the task refuses
  // the path and the bytes stay the same.
  EXPECT_EQ(Run(iso), kTextIsoPathTaken);
  EXPECT_EQ(ReadFileBytes(iso), "the user's letter, saved under that name");
}

}  // namespace
}  // namespace vbx::testing
