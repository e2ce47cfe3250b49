// The simulated boot end to end: the engine with its real emulator driver, the
// synthetic payload whose Qemu.7z carries the stand-in emulator, on the
// simulated machine; and the console front end's "boot" through the real program.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "core/AppConfig.h"
#include "core/Path.h"
#include "fakes/FakeEngine.h"
#include "images/QemuClass.h"
#include "payload/PayloadMembers.h"
#include "platform/VolumeTools.h"
#include "platform/win32/GuiTestSupport.h"
#include "platform/win32/ProgramConsoleTestSupport.h"
#include "platform/win32/SimulatedMachineTestSupport.h"
#include "platform/win32/StandinProgramTestSupport.h"
#include "platform/win32/Win32Text.h"
#include "platform/win32/Win32UiInvoker.h"
#include "tasks/Engine.h"
#include "tasks/SimBootTask.h"

namespace vbx::testing {
namespace {

constexpr const wchar_t* kEmulatorClass = L"VbxMyQemuWindow";

// The search covers the whole desktop and not one process, so a window left by another test would
// be found as well.
HWND EmulatorWindow() { return FindWindowW(kEmulatorClass, nullptr); }

std::string TitleOf(HWND hwnd) {
  wchar_t buffer[512] = {};
  GetWindowTextW(hwnd, buffer, 512);
  return win32::Narrow(buffer);
}

int RunningEmulators() { return RunningProcesses(L"myqemu.exe"); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  while (from < text.size()) {
    // Keeps a last line without a line end and drops the carriage return: "a\r\nb" gives "a" and
    // "b". A line end at the very end adds no empty line.
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(from, end - from);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    from = end + 1;
  }
  return lines;
}

// The smallest file the image test takes for an ISO image.
std::string TinyIso() {
  std::string bytes(40960, '\0');
  // ISO 9660 puts the first volume descriptor in sector 16, at 16 * 2048 = 32768. Its type byte
  // comes first, so the identifier starts at 32769.
  bytes.replace(32769, 5, "CD001");
  return bytes;
}

// The emulator command line the driver builds, with the memory left out:
// what comes before the number and what comes after it.
struct Expected {
  // The memory size depends on the computer, so the command is compared around it.
  std::string head, tail;
};
Expected ExpectedCommand(const std::string& work, const std::string& option, const std::string& target) {
  // The folder is joined without a separator, so work must end with a backslash. With "C:\w\" the
  // tool is "C:\w\Qemu\myqemu.exe".
  const std::string folder = work + "Qemu";
  return {"\"" + folder + "\\myqemu.exe\" -L \"" + folder + "\" -m ",
          " -localtime " + option + " -snapshot " + target + " -boot c"};
}

// Checks the logged command line against the expected one; the memory is a
// number from 1 to 768.
void ExpectCommand(const std::string& logged, const Expected& e) {
  ASSERT_EQ(logged.substr(0, e.head.size()), e.head) << logged;
  // Strictly longer, so head and tail cannot overlap and the subtractions below cannot wrap
  // around.
  ASSERT_GT(logged.size(), e.head.size() + e.tail.size()) << logged;
  ASSERT_EQ(logged.substr(logged.size() - e.tail.size()), e.tail) << logged;
  const std::string memory = logged.substr(e.head.size(), logged.size() - e.head.size() - e.tail.size());
  ASSERT_FALSE(memory.empty());
  // Only digits may reach stol, which throws on text that is no number.
  ASSERT_EQ(memory.find_first_not_of("0123456789"), std::string::npos) << memory;
  const long mib = std::stol(memory);
  EXPECT_GE(mib, 1);
  EXPECT_LE(mib, 768);
}

// The stand-in emulator's log and the ISO image it is given, for the engine's
// fixture and the program's.
class EmulatorRuns {
 protected:
  // Sends the emulator's log to `log` and writes the image (its folder exists).
  void PrepareRuns(const std::string& log, const std::string& iso) {
    // EmulatorWindow cannot tell whose window it finds, so a leftover one would pass for this
    // test's emulator.
    ASSERT_EQ(EmulatorWindow(), nullptr) << "an emulator of an earlier test is still open";
    log_ = log;
    // Child processes take a copy of the environment when they start, so this must be set before
    // the engine or the program is launched.
    SetEnvironmentVariableW(L"VBX_STANDIN_LOG", win32::Widen(log_).c_str());
    iso_ = iso;
    WriteFileBytes(iso_, TinyIso());
  }
  void EndRuns() {
    // Posting does not wait for the window to go. With no window open there is nothing to do, so
    // this also suits a test that stopped early.
    if (HWND w = EmulatorWindow()) PostMessageW(w, WM_CLOSE, 0, 0);
    SetEnvironmentVariableW(L"VBX_STANDIN_LOG", nullptr);
  }

  // Before the emulator has written anything this is the single line "<missing>", which matches no
  // line the tests look for.
  std::vector<std::string> Log() { return Lines(ReadFileBytes(log_)); }
  bool Logged(const std::string& line) {
    const auto lines = Log();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // The command line the emulator was started with, from its log.
  std::string StartedCommand() {
    const std::string prefix = "myqemu: started ";
    // Takes the first start in the log, so a test with several runs must delete the log between
    // them.
    for (const auto& line : Log())
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    return {};
  }
  // The emulator's window shows the product's title again after the emulator
  // gave itself one of its own.
  bool TitleKeptAfterRename() {
    const auto lines = Log();
    // The search for the title begins at the renaming, because the same title may also have been
    // logged before it.
    auto renamed = std::find(lines.begin(), lines.end(), "myqemu: renamed");
    if (renamed == lines.end()) return false;
    const std::string kept = std::string("myqemu: title ") + kQemuWindowTitle;
    if (std::find(renamed, lines.end(), kept) == lines.end()) return false;
    // The log shows that the title came back once; the window itself shows that it still stands.
    HWND w = EmulatorWindow();
    return w && TitleOf(w) == kQemuWindowTitle;
  }

  std::string log_, iso_;
};

class SimBootWin32 : public SimulatedMachineTest, public EmulatorRuns {
 protected:
  SimBootWin32() : SimulatedMachineTest(1, false) {}

  void SetUp() override {
    SimulatedMachineTest::SetUp();
    ASSERT_NE(GetFileAttributesW(win32::Widen(StandinProgram() + "Data\\Hash").c_str()), INVALID_FILE_ATTRIBUTES)
        << "the payload generator has not run";
    MakeDir("work");
    MakeDir("Test Images");
    // The blank and the Chinese characters test the quoting and the text conversion on the way to
    // the emulator's command line.
    PrepareRuns(In("qemu.log"), In("Test Images\\青柚子 试验.iso"));
    // A failed ASSERT in PrepareRuns leaves only that function, so it has to be asked for here.
    if (HasFatalFailure()) return;

    config_ = std::make_unique<TAppConfig>(std::make_unique<PayloadMembers>());
    TAppConfig& c = *config_;
    // Runs while WorkDir still has the value the configuration was built with; UseStandinProgram
    // is then given the test's own folder.
    c.Payload().ClearWorkDir(c.WorkDir);
    UseStandinProgram(c, In("work") + "\\");

    volumeTools_ = win32::MakeVolumeTools();
    engine_ = std::make_unique<TEngine>(c, invoker_, network_, *volumeTools_);
    // Set before Start, so no task can finish without it. The result is copied out, because the
    // tests read it after the callback has returned.
    engine_->work.slots.completed[kTaskSimBoot] = [this](TTaskThread& t) {
      result_ = t.Result();
      ++completions_;
    };
    engine_->work.Start();
  }

  void TearDown() override {
    EndRuns();
    // The engine was built on the configuration, so it goes first. After a SetUp that stopped
    // early both pointers are empty and this does nothing.
    engine_.reset();
    config_.reset();
    SimulatedMachineTest::TearDown();
  }

  // Pumps the engine's calls until the condition holds; false after a minute.
  bool WaitFor(const std::function<bool()>& condition) {
    // 3000 rounds of 20 ms make the minute. Pumping is essential: completions arrive through the
    // invoker, and sleeping alone would never deliver them.
    for (int i = 0; i < 3000; ++i) {
      if (condition()) return true;
      invoker_.Pump();
      Sleep(20);
    }
    // The last pump may just have fulfilled the condition.
    return condition();
  }

  std::string Tool() const { return config_->WorkDir + "Qemu\\myqemu.exe"; }

  win32::Win32UiInvoker invoker_;
  fakes::OfflineNetwork network_;
  std::unique_ptr<platform::IVolumeTools> volumeTools_;
  std::unique_ptr<TEngine> engine_;
  std::string result_;
  int completions_ = 0;
};

FILETIME WriteTimeOf(const std::string& file) {
  // Zeroed, so an unreadable file gives a time that differs from the test's mark.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  GetFileAttributesExW(win32::Widen(file).c_str(), GetFileExInfoStandard, &data);
  return data.ftLastWriteTime;
}

TEST_F(SimBootWin32, TheStickAndAnImageBootInEveryFirmwareMode) {
  struct Case {
    bool disk;
    int mode;
    std::string option;
  };
  const std::vector<Case> cases = {
      {true, 0, "-vga std"},  {true, 1, "-bios efi64.bin"},  {true, 2, "-bios efi32.bin"},
      {false, 0, "-vga std"}, {false, 1, "-bios efi64.bin"}, {false, 2, "-bios efi32.bin"},
  };
  // A mark on the unpacked emulator: unpacking again would give it the archive's stored time back.
  const FILETIME mark{0x12345600u, 0x01D00000u};
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE((c.disk ? "disk 1, mode " : "image, mode ") + std::to_string(c.mode));
    // StartedCommand and TitleKeptAfterRename read the log from its top and would otherwise accept
    // the previous run's lines.
    DeleteFileW(win32::Widen(log_).c_str());
    completions_ = 0;
    // Success is an empty result, so a different text beforehand shows that the callback really
    // set it.
    result_ = "not run";
    // A disk is named by its number with an empty path; an image by its path with -1 as the
    // number.
    if (c.disk) engine_->work.RequestSimBoot(1, {}, c.mode);
    else engine_->work.RequestSimBoot(-1, iso_, c.mode);
    ASSERT_TRUE(WaitFor([&] { return TitleKeptAfterRename(); })) << ReadFileBytes(log_);
    ExpectCommand(StartedCommand(),
                  ExpectedCommand(config_->WorkDir, c.option,
                                  c.disk ? "-hda \\\\.\\PhysicalDrive1" : "-cdrom \"" + iso_ + "\""));
    EXPECT_TRUE(engine_->work.IsBusy());
    EXPECT_EQ(completions_, 0) << "the task lasts as long as the emulator's window";
    // The first boot has just unpacked the emulator, so the mark is set once here and must survive
    // all six boots.
    if (i == 0) {
      // The emulator is running from this file. Asking for attribute access alone allows the time
      // to be changed, where write access to its data would be refused.
      HANDLE h = CreateFileW(win32::Widen(Tool()).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
      EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &mark));
      CloseHandle(h);
    }
    PostMessageW(EmulatorWindow(), WM_CLOSE, 0, 0);
    ASSERT_TRUE(WaitFor([&] { return completions_ == 1; }));
    EXPECT_EQ(result_, "");
    EXPECT_TRUE(Logged("myqemu: closed"));
    const FILETIME now = WriteTimeOf(Tool());
    EXPECT_EQ(CompareFileTime(&now, &mark), 0) << "the emulator was unpacked again";
  }
}

TEST_F(SimBootWin32, CancellingTheTaskEndsTheEmulator) {
  engine_->work.RequestSimBoot(1, {}, 0);
  // The window and the log line may appear in either order, so both are awaited.
  ASSERT_TRUE(WaitFor([&] { return EmulatorWindow() != nullptr && !StartedCommand().empty(); }));
  engine_->work.CancelTasks({kTaskSimBoot});
  // Nothing is pumped or awaited after this call: the process must be gone by the time it returns.
  EXPECT_EQ(EmulatorWindow(), nullptr);
  EXPECT_EQ(RunningEmulators(), 0);
  EXPECT_FALSE(Logged("myqemu: closed")) << "ended, not closed";
  EXPECT_EQ(engine_->work.TaskCount(), 0u);
  EXPECT_EQ(completions_, 0);
}

TEST_F(SimBootWin32, ClosingTheProgramEndsTheEmulator) {
  engine_->work.RequestSimBoot(-1, iso_, 1);
  ASSERT_TRUE(WaitFor([&] { return EmulatorWindow() != nullptr && !StartedCommand().empty(); }));
  // As the program's shutdown does: the engine stops its work thread and goes.
  engine_.reset();
  // The engine's destructor must have waited for the emulator's end, since nothing here gives it
  // more time.
  EXPECT_EQ(EmulatorWindow(), nullptr);
  EXPECT_EQ(RunningEmulators(), 0);
  // The configuration is still alive, so its folder name can be used after the engine has gone.
  EXPECT_EQ(GetFileAttributesW(win32::Widen(config_->WorkDir + "Qemu").c_str()), INVALID_FILE_ATTRIBUTES)
      << "the unpacked emulator goes with the program";
}

TEST_F(SimBootWin32, EmulatorFailuresAreTheTasksResult) {
  struct Case {
    std::function<void()> arrange;
    std::string resultStart;
  };
  // The order matters: the second case clears the mode set by the first, and the third overwrites
  // an emulator that the earlier runs have already unpacked and that is not unpacked again.
  const std::vector<Case> cases = {
      // The stand-in exits at once with an error code.
      {[] { SetEnvironmentVariableW(L"VBX_STANDIN_MODE", L"fail"); }, std::string(kQemuExitError) + " (1)"},
      // A disk that is not there: the emulator refuses the command line.
      {[] { SetEnvironmentVariableW(L"VBX_STANDIN_MODE", nullptr); }, std::string(kQemuExitError) + " (2)"},
      // An emulator file that is no program cannot be started at all.
      {[this] { WriteFileBytes(Tool(), "not a program"); }, std::string(kQemuStartError) + " ("},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    cases[i].arrange();
    completions_ = 0;
    // Only the second case names disk 9, which the simulated computer lacks.
    engine_->work.RequestSimBoot(i == 1 ? 9 : 1, {}, 0);
    ASSERT_TRUE(WaitFor([&] { return completions_ == 1; }));
    // Only the start is compared, because the number after the last case's text comes from the
    // system.
    EXPECT_EQ(result_.substr(0, cases[i].resultStart.size()), cases[i].resultStart) << result_;
    EXPECT_EQ(RunningEmulators(), 0);
  }
}

// ---------------------------------------------------------------- the program

class SimBootConsoleWin32 : public ProgramConsoleTest, public EmulatorRuns {
 protected:
  SimBootConsoleWin32() : ProgramConsoleTest(1, false) {}
  void SetUp() override {
    ProgramConsoleTest::SetUp();
    // Without the base fixture's set-up there is no scratch folder to rely on.
    if (HasFatalFailure()) return;
    MakeDir("Test Images");
    PrepareRuns(In("qemu.log"), In("Test Images\\青柚子 试验.iso"));
  }
  void TearDown() override {
    // The program is ended before the emulator's window is asked to close and the log variable is
    // removed.
    run_.End();
    EndRuns();
    ProgramConsoleTest::TearDown();
  }
};

TEST_F(SimBootConsoleWin32, BootRunsUntilTheEmulatorWindowIsClosed) {
  struct Case {
    std::string arguments, option, target;
  };
  // The disk is given both as "1" and as "(hd1)", which must lead to the same drive. The image
  // case has no firmware option and must get the plain start.
  const std::vector<Case> cases = {
      {"boot 1 /firmware:uefi64", "-bios efi64.bin", "-hda \\\\.\\PhysicalDrive1"},
      {"boot \"" + iso_ + "\"", "-vga std", "-cdrom \"" + iso_ + "\""},
      {"boot (hd1) /firmware:uefi32", "-bios efi32.bin", "-hda \\\\.\\PhysicalDrive1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    DeleteFileW(win32::Widen(log_).c_str());
    ASSERT_TRUE(StartConsole(c.arguments));
    // Also stops waiting when the program ends early, so a refusal fails at once with its output
    // instead of using up the time limit.
    ASSERT_TRUE(WaitFor([&] { return TitleKeptAfterRename() || !run_.Running(); }))
        << run_.Output() << ReadFileBytes(log_);
    ASSERT_TRUE(run_.Running()) << run_.Output() << ReadFileBytes(log_);
    // The program's own work folder holds the unpacked emulator.
    const std::string started = StartedCommand();
    const size_t folderEnd = started.find("Qemu\\myqemu.exe\"");
    ASSERT_NE(folderEnd, std::string::npos) << started;
    const std::string work = started.substr(1, folderEnd - 1);
    ExpectCommand(started, ExpectedCommand(work, c.option, c.target));
    PostMessageW(EmulatorWindow(), WM_CLOSE, 0, 0);
    EXPECT_EQ(run_.ExitCode(), 0u) << run_.Output();
    EXPECT_NE(run_.Output().find("模拟启动已结束。"), std::string::npos) << run_.Output();
    EXPECT_EQ(RunningEmulators(), 0);
    EXPECT_EQ(GetFileAttributesW(win32::Widen(work).c_str()), INVALID_FILE_ATTRIBUTES)
        << "the program's work folder goes at its end";
  }
}

TEST_F(SimBootConsoleWin32, BootRefusalsAndBadCommandLines) {
  WriteFileBytes(In("not an image.iso"), "just text");
  struct Case {
    std::string arguments;
    DWORD code;
    std::string text;
  };
  // Code 3 goes with an image path that is well formed but holds no usable image; code 2 with a
  // command line whose target or option cannot be used, an absent disk included.
  const std::vector<Case> cases = {
      {"boot \"" + In("not an image.iso") + "\"", 3, kTextIsoInvalid},
      {"boot \"" + In("missing.iso") + "\"", 3, kTextIsoInvalid},
      {"boot 7", 2, "没有找到U盘 (hd7)。"},
      {"boot 1 /firmware:efi", 2, "无效的选项值: /firmware:efi"},
      {"boot", 2, "请指定U盘的磁盘号或ISO文件的完整路径。"},
      {"boot relative.iso", 2, "ISO文件路径无效："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    ASSERT_TRUE(StartConsole(c.arguments));
    EXPECT_EQ(run_.ExitCode(), c.code) << run_.Output();
    EXPECT_NE(run_.Output().find(c.text), std::string::npos) << run_.Output();
  }
  // PrepareRuns only names the log and does not create it. The cases share it, so this one check
  // covers them all.
  EXPECT_EQ(ReadFileBytes(log_), "<missing>") << "no emulator was started";
}

}  // namespace
}  // namespace vbx::testing
