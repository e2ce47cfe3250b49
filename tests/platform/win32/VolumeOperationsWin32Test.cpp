// The volume operations under Windows: the fmifs binding, and FORMAT and
// CHKDSK through the command interpreter, met by their stand-ins on a
// simulated machine. The interpreter runs them in the system folder, where
// this machine has neither; the test puts the stand-ins' folder first on the
// PATH so that the interpreter's search finds them there.
#include <memory>

#include "core/FileHelpers.h"
#include "core/Runner.h"
#include "disk/PartitionTable.h"
#include "disk/SimulatedDisks.h"
#include "disk/VolumeOperations.h"
#include "platform/Disks.h"
#include "platform/VolumeTools.h"
#include "platform/win32/SimulatedMachineTestSupport.h"

namespace vbx::testing {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

std::wstring Variable(const wchar_t* name) {
  wchar_t buffer[32768] = {};
  const DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
  return n ? std::wstring(buffer, n) : std::wstring();
}

bool LibraryOffersCheck() {
  HMODULE library = LoadLibraryW(L"fmifs.dll");
  if (!library) return false;
  const bool found = GetProcAddress(library, "Chkdsk") != nullptr;
  FreeLibrary(library);
  return found;
}

class VolumeOperationsWin32 : public SimulatedMachineTest {
 protected:
  VolumeOperationsWin32() : SimulatedMachineTest(1, false) {}

  void SetUp() override {
    SimulatedMachineTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(machine_.letters.empty());
    letter_ = machine_.letters[0].substr(0, 2);
    oldPath_ = Variable(L"PATH");
    const std::wstring standins = win32::Widen(path::Join(ExeDir(), "standins"));
    SetEnvironmentVariableW(L"PATH", (standins + L";" + oldPath_).c_str());
    log_ = In("standins.log");
    SetEnvironmentVariableW(L"VBX_STANDIN_LOG", win32::Widen(log_).c_str());
    tools_ = win32::MakeVolumeTools();
    ops_ = std::make_unique<disk::TVolumeOperations>(*tools_);
  }
  void TearDown() override {
    ops_.reset();
    tools_.reset();
    SetEnvironmentVariableW(L"PATH", oldPath_.c_str());
    SetEnvironmentVariableW(L"VBX_STANDIN_LOG", nullptr);
    SimulatedMachineTest::TearDown();
  }

  uint64_t FirstStart() {
    auto parts = disk::ReadSimulatedPartitions(stick_);
    return parts && !parts->empty() ? parts->front().entry.Start() : 0;
  }
  std::optional<platform::VolumeInformation> BootSectorAt(uint64_t offset) {
    std::string sector;
    if (!disk::ReadImage(stick_.image, offset, 512, sector)) return std::nullopt;
    return disk::ReadBootSector(sector);
  }

  std::string letter_;
  std::wstring oldPath_;
  std::string log_;
  std::unique_ptr<platform::IVolumeTools> tools_;
  std::unique_ptr<disk::TVolumeOperations> ops_;
};

TEST_F(VolumeOperationsWin32, TheLibraryIsFoundExactlyWhenTheSystemHasIt) {
  EXPECT_EQ(tools_->CheckAvailable(), LibraryOffersCheck());
  if (!tools_->CheckAvailable()) {
    bool called = false;
    EXPECT_FALSE(tools_->Check(letter_ + "\\", "FAT32", {}, [&](const platform::CheckEvent&) {
      called = true;
      return true;
    }));
    EXPECT_FALSE(called);
  }
}

TEST_F(VolumeOperationsWin32, ExclusiveOpenIsRefusedWhileSomeoneHoldsTheDevice) {
  const std::string file = In("device");
  WriteFileBytes(file, "x");
  EXPECT_TRUE(tools_->CanOpenExclusive(file));
  HANDLE held = CreateFileW(win32::Widen(file).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(tools_->CanOpenExclusive(file));
  CloseHandle(held);
  EXPECT_TRUE(tools_->CanOpenExclusive(file));
  EXPECT_FALSE(tools_->CanOpenExclusive(In("missing")));
}

TEST_F(VolumeOperationsWin32, FormatGivesThePartitionTheFileSystemAndTheLabelWithoutBlanks) {
  const uint64_t start = FirstStart();
  ASSERT_EQ(start, kMiB);
  ASSERT_TRUE(ops_->FormatDrive(letter_, 2, "MY DATA"));
  auto info = BootSectorAt(start);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->fileSystem, "NTFS");
  ASSERT_TRUE(ops_->FormatDrive(letter_, 0, "MY DATA"));
  // The volume as the program reads it: file system and label.
  info = platform::Disks().VolumeInfo(letter_ + "\\");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->fileSystem, "FAT32");
  EXPECT_EQ(info->label, "MYDATA");
  EXPECT_EQ(ReadFileBytes(log_), "FORMAT " + letter_ + " /FS:NTFS /V:MYDATA /Q /X /Y\r\n"
                                 "FORMAT " + letter_ + " /FS:FAT32 /V:MYDATA /Q /X /Y\r\n");
}

// FORMAT takes only a label the file system can hold: FAT32 11 bytes of the
// ANSI code page (Chinese characters take two in GBK, and a code page without
// them cannot write them at all), exFAT 11 and NTFS 32 characters. The driver
// cuts a label to fit, so the format goes through.
TEST_F(VolumeOperationsWin32, LabelsMustFitTheFileSystem) {
  const std::string format = "\"" + path::Join(ExeDir(), "standins\\FORMAT.exe") + "\" " + letter_;
  const std::string a32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
  struct Case {
    const char* fileSystem;
    std::string label;
    bool taken;
  } cases[] = {
      {"FAT32", "ABCDEFGHIJK", true},     {"FAT32", "ABCDEFGHIJKL", false},
      {"FAT32", "青柚子U盘启动盘", false}, {"ExFat", "ABCDEFGHIJK", true},
      {"ExFat", "ABCDEFGHIJKL", false},   {"NTFS", a32, true},
      {"NTFS", a32 + "6", false},
  };
  for (const Case& c : cases) {
    uint32_t exitCode = 99;
    ASSERT_TRUE(RunAndWait(format + " /FS:" + c.fileSystem + " /V:" + c.label + " /Q /X /Y", exitCode,
                           platform::kSwHide, 60000, ""));
    EXPECT_EQ(exitCode, c.taken ? 0u : 4u) << c.fileSystem << " " << c.label;
  }

  // In GBK the label keeps its first six characters (11 bytes); a code page
  // without Chinese characters leaves no label.
  BOOL lost = FALSE;
  char bytes[8];
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, L"\u9752", 1, bytes, sizeof bytes, nullptr, &lost);
  struct Fitted {
    int fileSystem;
    std::string label, expected;
  } fitted[] = {
      {0, "ABCDEFGHIJKLMN", "ABCDEFGHIJK"},
      {2, a32 + "6789", a32},
      {0, "青柚子U盘启动盘", lost ? "" : "青柚子U盘启"},
  };
  for (const Fitted& f : fitted) {
    ASSERT_TRUE(ops_->FormatDrive(letter_, f.fileSystem, f.label)) << f.label;
    const auto info = platform::Disks().VolumeInfo(letter_ + "\\");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->label, f.expected);
  }
}

TEST_F(VolumeOperationsWin32, FormatFailsWhenTheToolFailsOrTheDriveIsUnknown) {
  const std::string free = FirstFreeDriveLetter();
  ASSERT_FALSE(free.empty());
  EXPECT_FALSE(ops_->FormatDrive(free, 0, "X"));
  SetEnvironmentVariableW(L"VBX_STANDIN_MODE", L"fail");
  EXPECT_FALSE(ops_->FormatDrive(letter_, 0, "X"));
  EXPECT_EQ(ReadFileBytes(log_), "FORMAT " + free + " /FS:FAT32 /V:X /Q /X /Y\r\n");
}

TEST_F(VolumeOperationsWin32, CheckDriveWithoutTheLibraryRunsChkdsk) {
  EXPECT_TRUE(ops_->CheckDrive(letter_));
  if (!tools_->CheckAvailable()) {
    EXPECT_EQ(ReadFileBytes(log_), "CHKDSK " + letter_ + " /F /X\r\n");
  }
}

TEST_F(VolumeOperationsWin32, CheckDiskVolumesChecksTheLetteredVolumesOfThatDiskOnly) {
  EXPECT_TRUE(ops_->CheckDiskVolumes(1));
  EXPECT_FALSE(ops_->CheckDiskVolumes(7));
  if (!tools_->CheckAvailable()) {
    EXPECT_EQ(ReadFileBytes(log_), "CHKDSK " + letter_ + " /F /X\r\n");
  }
}

}  // namespace
}  // namespace vbx::testing
