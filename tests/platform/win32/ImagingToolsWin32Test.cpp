// The imaging tool drivers against their stand-ins: a capture, an append, a
// rename and a delete read back by the WIM reader; a cancelled and a failed
// append that leave the earlier images; the shadow-copy service switched from
// disabled to manual; DISM chosen over the system's older copy, its answers
// and a driver export.
#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "core/AppConfig.h"
#include "core/Runner.h"
#include "images/DismClass.h"
#include "images/WimlibClass.h"
#include "images/WinImagingClass.h"
#include "payload/PayloadDigest.h"
#include "payload/PayloadMembers.h"
#include "fakes/FakeEngine.h"
#include "platform/VolumeTools.h"
#include "platform/win32/StandinProgramTestSupport.h"
#include "platform/win32/Win32TestSupport.h"
#include "platform/win32/Win32UiInvoker.h"
#include "tasks/Engine.h"

namespace vbx::testing {
namespace {

// The service control manager of the prefix has no shadow-copy service: the
// tests make a dummy one (never started) with the given start type.
bool EnsureShadowCopyService(DWORD startType) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) return false;
  SC_HANDLE service = OpenServiceW(manager, L"VSS", SERVICE_ALL_ACCESS);
  if (!service)
    service = CreateServiceW(manager, L"VSS", L"Volume Shadow Copy", SERVICE_ALL_ACCESS,
                             SERVICE_WIN32_OWN_PROCESS, startType, SERVICE_ERROR_NORMAL,
                             L"C:\\windows\\system32\\vssvc.exe", nullptr, nullptr, nullptr,
                             nullptr, nullptr);
  bool ok = service != nullptr;
  if (service) {
    ok = ChangeServiceConfigW(service, SERVICE_NO_CHANGE, startType, SERVICE_NO_CHANGE, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != 0;
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return ok;
}

DWORD ShadowCopyStartType() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return 0xFFFFFFFF;
  SC_HANDLE service = OpenServiceW(manager, L"VSS", SERVICE_QUERY_CONFIG);
  DWORD type = 0xFFFFFFFF;
  if (service) {
    DWORD needed = 0;
    QueryServiceConfigW(service, nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed ? needed : 1);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (QueryServiceConfigW(service, config, needed, &needed)) type = config->dwStartType;
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return type;
}

// The text as a console tool writes it in the OEM code page and the program reads it back.
std::string OemRoundTrip(const std::string& text) {
  const std::wstring wide = win32::Widen(text);
  const int size = WideCharToMultiByte(CP_OEMCP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string bytes(size > 0 ? size : 0, '\0');
  WideCharToMultiByte(CP_OEMCP, 0, wide.data(), static_cast<int>(wide.size()), bytes.data(), size, nullptr, nullptr);
  return platform::Env().OemToUtf8(bytes);
}

bool Exists(const std::wstring& file) { return GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES; }

class ImagingToolsWin32 : public Win32Test {
 protected:
  void SetUp() override {
    Win32Test::SetUp();
    config_ = std::make_unique<TAppConfig>(std::make_unique<PayloadMembers>());
    MakeDir("tools");
    MakeDir("tools\\amd64");
    config_->ToolDir = In("tools") + "\\";
    const std::string folder = config_->ToolDir + "amd64\\";
    for (const char* tool : {"wimlib-imagex.exe", "dism.exe"}) {
      const std::string standin = path::Join(ExeDir(), std::string("standins\\") + tool);
      ASSERT_TRUE(CopyFileW(win32::Widen(standin).c_str(), win32::Widen(folder + tool).c_str(), FALSE))
          << standin;
    }
    WriteFileBytes(folder + "libwim-15.dll", "imaging library placeholder");
    for (const char* name : {"wimlib-imagex.exe", "libwim-15.dll", "dism.exe"})
      config_->Hashes.Set(DigestKey(config_->ProgramDir, folder + name), FileDigest(folder + name));
    wimlib_ = std::make_unique<TWimlibClass>(*config_);
    wimlib_->OnProgress = [this](TWimlibClass&, uint8_t, int percent) { percents_.push_back(percent); };
    wimlib_->OnMessage = [this](TWimlibClass&, uint8_t, const std::string& text) { messages_.push_back(text); };

    // The captured tree: the source stands unquoted on the command line, so
    // it lives where no blank is in its path.
    source_ = "C:\\vbxwimsrc" + std::to_string(GetCurrentProcessId()) + "\\";
    DeleteTree(source_);
    CreateDirectoryW(win32::Widen(source_).c_str(), nullptr);
    CreateDirectoryW(win32::Widen(source_ + "Windows").c_str(), nullptr);
    WriteFileBytes(source_ + "Windows\\notepad.exe", std::string(5000, 'n'));
    WriteFileBytes(source_ + "readme.txt", "hello");
    image_ = In("backup\\Win10.wim");
    ASSERT_TRUE(EnsureShadowCopyService(SERVICE_DEMAND_START));
  }
  void TearDown() override {
    SetEnvironmentVariableW(L"VBX_STANDIN_MODE", nullptr);
    DeleteTree(source_);
    wimlib_.reset();
    config_.reset();
    Win32Test::TearDown();
  }

  std::vector<std::string> Names(const std::string& file) {
    TWinImagingClass reader;
    std::vector<std::string> names;
    if (!reader.ReadImageList(file)) return {"<unreadable: " + reader.LastError + ">"};
    for (size_t i = 0; i < reader.Count(); ++i) names.push_back(reader.Get(i)->Name);
    return names;
  }

  std::unique_ptr<TAppConfig> config_;
  std::unique_ptr<TWimlibClass> wimlib_;
  std::vector<int> percents_;
  std::vector<std::string> messages_;
  std::string source_, image_;
};

TEST_F(ImagingToolsWin32, CaptureAppendRenameDeleteReadBack) {
  auto& wimlib = *wimlib_;
  EXPECT_EQ(path::ExtractFileName(path::ExtractFileDir(wimlib.ToolPath)), "amd64");
  // The image's folder does not exist yet: it is made.
  ASSERT_TRUE(wimlib.CaptureImage(source_, image_, true, false, 0, "2026-12-16 10:00 系统备份",
                                  "2026-12-16 10:00 系统备份"))
      << wimlib.LastError;
  EXPECT_FALSE(wimlib.ExistedBefore);
  EXPECT_EQ(Names(image_), std::vector<std::string>{"2026-12-16 10:00 系统备份"});
  ASSERT_FALSE(percents_.empty());
  EXPECT_EQ(percents_.back(), 100);
  EXPECT_EQ(messages_.back().rfind("Archiving file data:", 0), 0u) << messages_.back();

  ASSERT_TRUE(wimlib.CaptureImage(source_, image_, true, false, 2, "second & <last>", "second & <last>"))
      << wimlib.LastError;
  EXPECT_TRUE(wimlib.ExistedBefore);
  EXPECT_EQ(Names(image_), (std::vector<std::string>{"2026-12-16 10:00 系统备份", "second & <last>"}));

  ASSERT_TRUE(wimlib.SetImageInfo(image_, 2, " 新名称 ", " 新名称 ")) << wimlib.LastError;
  EXPECT_EQ(Names(image_), (std::vector<std::string>{"2026-12-16 10:00 系统备份", "新名称"}));
  // The tool writes in the OEM code page: what the driver shows is the text as that page has it.
  EXPECT_EQ(messages_.back(), "Setting the DESCRIPTION property of image 2 to \"" + OemRoundTrip("新名称") + "\".");
  TWinImagingClass reader;
  ASSERT_TRUE(reader.ReadImageList(image_));
  EXPECT_EQ(reader.Get(1)->Description, "新名称");

  EXPECT_FALSE(wimlib.DeleteImage(image_, 3));  // not in the file: nothing runs
  ASSERT_TRUE(wimlib.DeleteImage(image_, 1)) << wimlib.LastError;
  EXPECT_EQ(Names(image_), std::vector<std::string>{"新名称"});

  // Recreate starts the file anew.
  ASSERT_TRUE(wimlib.CaptureImage(source_, image_, false, true, 1, "fresh", "fresh"));
  EXPECT_EQ(Names(image_), std::vector<std::string>{"fresh"});
  ASSERT_TRUE(wimlib.OptimizeImage(image_));
  EXPECT_EQ(Names(image_), std::vector<std::string>{"fresh"});
}

TEST_F(ImagingToolsWin32, TheStandinRefusesOtherCommandLines) {
  // A name that would end the quoted argument early never reaches the tool...
  EXPECT_FALSE(wimlib_->CaptureImage(source_, image_, true, false, 0, "a\" --x \"b", "d"));
  EXPECT_EQ(wimlib_->LastError, kUnsafeArgumentError);
  EXPECT_FALSE(Exists(win32::Widen(image_).c_str()));
  // ...and the stand-in itself fails on anything but the driver's forms.
  std::string output;
  RunCaptured("\"" + wimlib_->ToolPath + "\" capture " + source_ + " \"" + In("x.wim") + "\" n d --compress=LZMS",
              output, "");
  EXPECT_NE(output.find("ERROR: Unsupported command line"), std::string::npos) << output;
}

TEST_F(ImagingToolsWin32, CancelledAppendLeavesTheEarlierImages) {
  auto& wimlib = *wimlib_;
  ASSERT_TRUE(wimlib.CaptureImage(source_, image_, true, false, 0, "first", "first"));
  const std::string before = ReadFileBytes(image_);

  std::atomic<bool> cancel{false};
  wimlib.Cancel = &cancel;
  // The tool stops half-way; the user cancels once it reported progress.
  SetEnvironmentVariableW(L"VBX_STANDIN_MODE", L"hang");
  bool told = false;
  wimlib.OnProgress = [&](TWimlibClass&, uint8_t, int percent) {
    if (percent >= 40 && !told) cancel = told = true;
  };
  EXPECT_FALSE(wimlib.CaptureImage(source_, image_, true, false, 0, "second", "second"));
  EXPECT_TRUE(wimlib.ExistedBefore);
  EXPECT_FALSE(cancel.load());  // put back for the optimisation
  EXPECT_EQ(Names(image_), std::vector<std::string>{"first"});
  // The optimisation took the unfinished image's data away again.
  EXPECT_EQ(ReadFileBytes(image_).size(), before.size());

  // A cancelled capture into a new file deletes it.
  cancel = false;
  told = false;
  const std::string fresh = In("backup\\new.wim");
  EXPECT_FALSE(wimlib.CaptureImage(source_, fresh, true, false, 0, "new", "new"));
  EXPECT_FALSE(Exists(win32::Widen(fresh).c_str()));
}

TEST_F(ImagingToolsWin32, FailureInTheMiddleOfAnAppendLeavesTheEarlierImages) {
  auto& wimlib = *wimlib_;
  ASSERT_TRUE(wimlib.CaptureImage(source_, image_, true, false, 1, "first", "first"));
  SetEnvironmentVariableW(L"VBX_STANDIN_MODE", L"fail-mid");
  // The tool's exit code is not the driver's to judge: callers count the images.
  EXPECT_TRUE(wimlib.CaptureImage(source_, image_, true, false, 1, "second", "second"));
  EXPECT_EQ(Names(image_), std::vector<std::string>{"first"});
  EXPECT_NE(messages_.back().find("Failed to write data"), std::string::npos) << messages_.back();
}

TEST_F(ImagingToolsWin32, DisabledShadowCopyServiceBecomesManual) {
  ASSERT_TRUE(EnsureShadowCopyService(SERVICE_DISABLED));
  ASSERT_EQ(ShadowCopyStartType(), static_cast<DWORD>(SERVICE_DISABLED));
  EXPECT_TRUE(TWimlibClass::IsShadowCopyAvailable());
  EXPECT_EQ(ShadowCopyStartType(), static_cast<DWORD>(SERVICE_DEMAND_START));
  ASSERT_TRUE(EnsureShadowCopyService(SERVICE_AUTO_START));
  EXPECT_TRUE(TWimlibClass::IsShadowCopyAvailable());
  EXPECT_EQ(ShadowCopyStartType(), static_cast<DWORD>(SERVICE_AUTO_START));
  ASSERT_TRUE(EnsureShadowCopyService(SERVICE_DEMAND_START));
}

TEST_F(ImagingToolsWin32, DismStandinIsChosenAndExportsDrivers) {
  TDismClass dism(*config_);
  ASSERT_TRUE(dism.LocateDism());
  // Newer than the system's copy (wine's, 10.0.18362): the shipped one runs.
  EXPECT_EQ(dism.ToolPath, dism.ShippedPath());
  EXPECT_TRUE(dism.IsDismAvailable());
  EXPECT_TRUE(dism.ExportDriverSupported);

  const std::string destination = In("drivers");
  MakeDir("drivers");
  std::string output;
  std::vector<std::string> lines;
  ASSERT_TRUE(dism.RunDism("/online /Export-Driver /Destination:\"" + destination + "\"", output,
                           [&](const std::string& text) { lines.push_back(text); }));
  EXPECT_NE(output.find("Exporting 4 of 4 - oem3.inf"), std::string::npos) << output;
  EXPECT_NE(output.find("The operation completed successfully."), std::string::npos);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(Exists(win32::Widen(destination + "\\oem0.inf_amd64_1000\\oem0.inf").c_str()));
  EXPECT_TRUE(Exists(win32::Widen(destination + "\\oem3.inf_amd64_1003\\oem3.sys").c_str()));

  // The stand-in refuses other forms as the real tool does (error 87).
  EXPECT_TRUE(dism.RunDism("/online /Export-Drivers", output));
  EXPECT_NE(output.find("Error: 87"), std::string::npos) << output;

  // A failing DISM answers its help in too few lines: not available.
  SetEnvironmentVariableW(L"VBX_STANDIN_MODE", L"fail");
  EXPECT_TRUE(dism.IsDismAvailable());  // the answer is kept
  EXPECT_FALSE(dism.RecheckDism());
}

TEST_F(ImagingToolsWin32, CancelledDismExportEnds) {
  TDismClass dism(*config_);
  std::atomic<bool> cancel{false};
  dism.Cancel = &cancel;
  SetEnvironmentVariableW(L"VBX_STANDIN_MODE", L"hang");
  MakeDir("drivers");
  std::string output;
  EXPECT_FALSE(dism.RunDism("/online /Export-Driver /Destination:\"" + In("drivers") + "\"", output,
                            [&](const std::string& text) {
                              if (text.find("Exporting 1 of 4") != std::string::npos) cancel = true;
                            }));
  EXPECT_TRUE(cancel.load());
}

// The engine as the program has it, over the payload with the stand-in tools.
class ImagingEngineWin32 : public Win32Test {
 protected:
  void SetUp() override {
    Win32Test::SetUp();
    ASSERT_TRUE(Exists(win32::Widen(StandinProgram() + "Data\\Hash"))) << "the payload generator has not run";
    log_ = In("standin.log");
    SetEnvironmentVariableW(L"VBX_STANDIN_LOG", win32::Widen(log_).c_str());
    MakeDir("work");
    config_ = std::make_unique<TAppConfig>(std::make_unique<PayloadMembers>());
    TAppConfig& c = *config_;
    c.Payload().ClearWorkDir(c.WorkDir);
    UseStandinProgram(c, In("work") + "\\");
    volumeTools_ = win32::MakeVolumeTools();
    engine_ = std::make_unique<TEngine>(c, invoker_, network_, *volumeTools_);
    engine_->work.diskQueries.refreshAndScan = [] { return true; };
    engine_->work.diskQueries.listChanged = [] { return true; };
    engine_->work.Start();
  }
  void TearDown() override {
    engine_.reset();
    SetEnvironmentVariableW(L"VBX_STANDIN_LOG", nullptr);
    SetEnvironmentVariableW(L"VBX_STANDIN_MODE", nullptr);
    config_.reset();
    Win32Test::TearDown();
  }
  bool PumpUntil(const std::function<bool()>& condition) {
    for (int i = 0; i < 3000; ++i) {
      if (condition()) return true;
      invoker_.Pump();
      Sleep(20);
    }
    return condition();
  }
  // Runs a task of the kind; its answer.
  bool RunKind(uint8_t kind) {
    std::atomic<bool> done{false};
    bool answer = false;
    engine_->work.slots.completed[kind] = [&](TTaskThread& t) {
      answer = t.answer;
      done = true;
    };
    engine_->work.Request(kind);
    EXPECT_TRUE(PumpUntil([&] { return done.load(); }));
    engine_->work.slots.completed[kind] = nullptr;
    return answer;
  }
  bool Logged(const std::string& line) {
    const std::string text = ReadFileBytes(log_);
    return text.find(line + "\r\n") != std::string::npos;
  }

  std::string log_;
  win32::Win32UiInvoker invoker_;
  fakes::OfflineNetwork network_;
  std::unique_ptr<platform::IVolumeTools> volumeTools_;
  std::unique_ptr<TAppConfig> config_;
  std::unique_ptr<TEngine> engine_;
};

TEST_F(ImagingEngineWin32, ImagingToolTaskAnswersWhetherDismExportsDrivers) {
  EXPECT_TRUE(RunKind(kTaskImagingToolPrep));
  EXPECT_TRUE(Logged("dism [/English] [/?]")) << ReadFileBytes(log_);
  EXPECT_TRUE(Logged("dism [/English] [/online] [/Export-Driver] [/?]")) << ReadFileBytes(log_);
  // The task checks again each time: a DISM that stopped working answers no.
  SetEnvironmentVariableW(L"VBX_STANDIN_MODE", L"fail");
  EXPECT_FALSE(RunKind(kTaskImagingToolPrep));
}

TEST_F(ImagingEngineWin32, StartupInformationChecksDismAfterItsCompletion) {
  // The local-mode state is known (as after the first listing of the disks),
  // so the start-up information does not wait for it.
  engine_->RefreshLocalState();
  RunKind(kTaskStartupInfo);
  // The check follows the completion call.
  EXPECT_TRUE(PumpUntil([&] { return Logged("dism [/English] [/online] [/Export-Driver] [/?]"); }))
      << ReadFileBytes(log_);
}

TEST_F(ImagingEngineWin32, ImagingMessagesAndPercentagesReachTheUserInterfaceThread) {
  ASSERT_TRUE(EnsureShadowCopyService(SERVICE_DEMAND_START));
  const DWORD uiThread = GetCurrentThreadId();
  std::vector<std::string> messages;
  std::vector<int> percents;
  bool offThread = false;
  engine_->work.slots.OnImageMessage = [&](int owner, const std::string& text) {
    offThread |= GetCurrentThreadId() != uiThread || owner != 4;
    messages.push_back(text);
  };
  engine_->work.slots.OnImageProgress = [&](int owner, int percent) {
    offThread |= GetCurrentThreadId() != uiThread || owner != 4;
    percents.push_back(percent);
  };
  const std::string source = "C:\\vbxwimeng" + std::to_string(GetCurrentProcessId()) + "\\";
  CreateDirectoryW(win32::Widen(source).c_str(), nullptr);
  WriteFileBytes(source + "file.txt", std::string(3000, 'f'));
  std::atomic<bool> done{false};
  bool captured = false;
  engine_->wimlib.Owner = 4;
  std::thread task([&] {
    captured = engine_->wimlib.CaptureImage(source, In("img\\a.wim"), true, false, 0, "n", "n");
    done = true;
  });
  EXPECT_TRUE(PumpUntil([&] { return done.load(); }));
  task.join();
  DeleteTree(source);
  EXPECT_TRUE(captured) << engine_->wimlib.LastError;
  EXPECT_FALSE(offThread);
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 100);
  EXPECT_FALSE(messages.empty());
}

}  // namespace
}  // namespace vbx::testing
