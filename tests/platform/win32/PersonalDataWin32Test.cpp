// Personal data through the real program's console on the simulated computer
// with a data partition: profile folders and typed files saved into the store
// (a locked file named and keeping the category's time, a long path and a
// Chinese name copied) and put back; profile folders relocated to the data
// drive and back to Windows' places; the driver export through DISM; the
// image search by its masks and depth.
#include <windows.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/Path.h"
#include "disk/SimulatedDisks.h"
#include "images/WimTestSupport.h"
#include "platform/win32/ProgramConsoleTestSupport.h"
#include "platform/win32/RestorePointTestSupport.h"
#include "platform/win32/Win32Text.h"

namespace vbx::testing {
namespace {

using nlohmann::json;

constexpr const wchar_t* kUsf = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr const wchar_t* kSf = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

std::string ReadValue(const wchar_t* key, const wchar_t* name) {
  wchar_t value[1024] = {};
  DWORD bytes = sizeof value;
  if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr,
                   value, &bytes) != ERROR_SUCCESS)
    return "<absent>";
  return win32::Narrow(value);
}

void WriteValue(const wchar_t* key, const wchar_t* name, const std::string& value, DWORD type) {
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr), ERROR_SUCCESS);
  const std::wstring w = win32::Widen(value);
  RegSetValueExW(h, name, 0, type, reinterpret_cast<const BYTE*>(w.c_str()),
                 static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(h);
}

// A file path beyond MAX_PATH, made folder by folder.
bool WriteLongFile(const std::string& file, const std::string& bytes) {
  std::wstring full = L"\\\\?\\" + win32::Widen(file);
  for (size_t at = full.find(L'\\', 7); at != std::wstring::npos; at = full.find(L'\\', at + 1))
    CreateDirectoryW(full.substr(0, at).c_str(), nullptr);
  HANDLE h = CreateFileW(full.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(h);
  return ok;
}

std::string ReadLongFile(const std::string& file) {
  return ReadFileBytes("\\\\?\\" + file);
}

class PersonalDataWin32 : public ProgramConsoleTest {
 protected:
  PersonalDataWin32() : ProgramConsoleTest(1, false) { withData_ = true; }

  void SetUp() override {
    ProgramConsoleTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(machine_.dataLetter.empty());
    store_ = machine_.dataLetter + "\\Veltrobox";
    ASSERT_TRUE(ForceFolder(store_ + "\\Backup\\System\\"));
    WriteFileBytes(store_ + "\\Backup\\System\\Config.ini", "");
    wchar_t profile[MAX_PATH] = {};
    GetEnvironmentVariableW(L"USERPROFILE", profile, MAX_PATH);
    profile_ = win32::Narrow(profile);
    ASSERT_FALSE(profile_.empty());
    // The test's own profile folders, pointed at from the registry as a
    // user who moved them would have them; put back in TearDown.
    for (const wchar_t* name : {L"Desktop", L"Personal"}) {
      saved_.push_back({name, ReadValue(kUsf, name), ReadValue(kSf, name)});
    }
    desktop_ = In("profile\\Desktop");
    documents_ = In("profile\\Documents");
    ASSERT_TRUE(ForceFolder(desktop_ + "\\") && ForceFolder(documents_ + "\\"));
    WriteValue(kUsf, L"Desktop", desktop_, REG_EXPAND_SZ);
    WriteValue(kUsf, L"Personal", documents_, REG_EXPAND_SZ);
  }

  void TearDown() override {
    for (const auto& s : saved_) {
      if (s.usf != "<absent>") WriteValue(kUsf, s.name.c_str(), s.usf, REG_EXPAND_SZ);
      if (s.sf != "<absent>") WriteValue(kSf, s.name.c_str(), s.sf, REG_SZ);
    }
    RemoveTree(profile_ + "\\VbxTestFiles");
    ProgramConsoleTest::TearDown();
  }

  json Times() {
    const std::string text = ReadFileBytes(store_ + "\\Backup\\Config.ini");
    return text == "<missing>" ? json::object() : json::parse(text, nullptr, false);
  }

  struct Saved {
    std::wstring name;
    std::string usf, sf;
  };
  std::vector<Saved> saved_;
  std::string store_, profile_, desktop_, documents_;
};

TEST_F(PersonalDataWin32, ProfileFoldersAreSavedWithEveryFileOrNamedAndPutBack) {
  WriteFileBytes(desktop_ + "\\note.txt", "note");
  ASSERT_TRUE(ForceFolder(desktop_ + "\\Trip\\Day 1\\"));
  WriteFileBytes(desktop_ + "\\Trip\\Day 1\\beach.jpg", std::string(5000, 'j'));
  ASSERT_TRUE(ForceFolder(desktop_ + "\\照片\\"));
  WriteFileBytes(desktop_ + "\\照片\\家人 合影.jpg", "family");
  std::string deep = desktop_;
  while (deep.size() < 300) deep += "\\a-rather-long-folder-name";
  ASSERT_TRUE(WriteLongFile(deep + "\\deep.txt", "deep"));
  WriteFileBytes(documents_ + "\\report.docx", "report");
  WriteFileBytes(documents_ + "\\locked.xlsx", "locked");
  // Another program holds this file open without sharing.
  HANDLE lock = CreateFileW(win32::Widen(documents_ + "\\locked.xlsx").c_str(), GENERIC_READ, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);

  ProgramOutcome first = Console("backup-files profiles");
  CloseHandle(lock);
  EXPECT_EQ(first.code, 1u) << first.output;
  EXPECT_NE(first.output.find("未能复制: " + documents_ + "\\locked.xlsx"), std::string::npos) << first.output;
  const std::string saved = store_ + "\\Backup\\File\\Profiles\\";
  EXPECT_EQ(ReadFileBytes(saved + "Desktop\\Trip\\Day 1\\beach.jpg"), std::string(5000, 'j'));
  EXPECT_EQ(ReadFileBytes(saved + "Desktop\\照片\\家人 合影.jpg"), "family");
  EXPECT_EQ(ReadLongFile(saved + deep.substr(desktop_.size() - 7) + "\\deep.txt"), "deep");
  EXPECT_EQ(ReadFileBytes(saved + "Personal\\report.docx"), "report");
  EXPECT_FALSE(Times().contains("0")) << "a category with a file missing keeps no time";

  // Once the file is free the backup is complete and gets its time.
  ProgramOutcome second = Console("backup-files profiles");
  ASSERT_EQ(second.code, 0u) << second.output;
  EXPECT_NE(second.output.find("个人数据备份完成。"), std::string::npos) << second.output;
  EXPECT_EQ(ReadFileBytes(saved + "Personal\\locked.xlsx"), "locked");
  ASSERT_TRUE(Times().contains("0")) << ReadFileBytes(store_ + "\\Backup\\Config.ini");
  EXPECT_EQ(Times()["0"].get<std::string>().back(), 'Z');

  // Lost from the Windows drive, then put back from the store.
  DeleteFileW(win32::Widen(desktop_ + "\\Trip\\Day 1\\beach.jpg").c_str());
  DeleteFileW(win32::Widen(documents_ + "\\report.docx").c_str());
  ProgramOutcome back = Console("restore-files profiles");
  ASSERT_EQ(back.code, 0u) << back.output;
  EXPECT_EQ(ReadFileBytes(desktop_ + "\\Trip\\Day 1\\beach.jpg"), std::string(5000, 'j'));
  EXPECT_EQ(ReadFileBytes(documents_ + "\\report.docx"), "report");
  EXPECT_EQ(ReadLongFile(deep + "\\deep.txt"), "deep");

  // Pictures and documents anywhere on the Windows drive, in their folders.
  ASSERT_TRUE(ForceFolder(profile_ + "\\VbxTestFiles\\相册\\"));
  WriteFileBytes(profile_ + "\\VbxTestFiles\\相册\\cat.PNG", "cat");
  WriteFileBytes(profile_ + "\\VbxTestFiles\\tool.dll", "dll");
  ProgramOutcome files = Console("backup-files files");
  ASSERT_EQ(files.code, 0u) << files.output;
  const std::string copied = store_ + "\\Backup\\File\\Files\\" + profile_.substr(3) + "\\VbxTestFiles\\";
  EXPECT_EQ(ReadFileBytes(copied + "相册\\cat.PNG"), "cat");
  EXPECT_FALSE(Exists(copied + "tool.dll"));
  EXPECT_TRUE(Times().contains("1"));

  // A word the command does not know is refused before anything runs.
  EXPECT_EQ(Console("backup-files photos").code, 2u);
}

TEST_F(PersonalDataWin32, FoldersMoveToTheDataDriveAndBackToWindowsPlaces) {
  // Windows' own place for the desktop, under the profile.
  WriteValue(kUsf, L"Desktop", "%USERPROFILE%\\VbxTestFiles\\Desktop", REG_EXPAND_SZ);
  ASSERT_TRUE(ForceFolder(profile_ + "\\VbxTestFiles\\Desktop\\Sub\\"));
  WriteFileBytes(profile_ + "\\VbxTestFiles\\Desktop\\Sub\\todo.txt", "todo");
  WriteFileBytes(documents_ + "\\cv.doc", "cv");
  const std::string target = machine_.dataLetter + "\\Personal";

  ProgramOutcome moved = Console("relocate " + target + " /only:Desktop,Personal");
  ASSERT_EQ(moved.code, 0u) << moved.output;
  EXPECT_NE(moved.output.find("个人数据转移完成！"), std::string::npos) << moved.output;
  EXPECT_EQ(ReadFileBytes(target + "\\Desktop\\Sub\\todo.txt"), "todo");
  EXPECT_EQ(ReadFileBytes(target + "\\Documents\\cv.doc"), "cv");
  EXPECT_EQ(ReadValue(kUsf, L"Desktop"), target + "\\Desktop");
  EXPECT_EQ(ReadValue(kUsf, L"Personal"), target + "\\Documents");
  EXPECT_EQ(ReadValue(kSf, L"Personal"), target + "\\Documents");
  // The desktop shell of the simulated computer was restarted once.
  EXPECT_EQ(disk::ReadMachineSection(machine_.manifest).shellRestarts, 1);
  // The originals stay.
  EXPECT_EQ(ReadFileBytes(documents_ + "\\cv.doc"), "cv");

  // Already there: nothing to do.
  ProgramOutcome again = Console("relocate " + target + " /only:Desktop");
  ASSERT_EQ(again.code, 0u) << again.output;
  EXPECT_NE(again.output.find("选中的项目已经在目标目录内，无需转移。"), std::string::npos) << again.output;

  // Back to Windows' places: the templates are written again.
  WriteFileBytes(target + "\\Desktop\\new.txt", "new");
  ProgramOutcome home = Console("relocate /default /only:Desktop");
  ASSERT_EQ(home.code, 0u) << home.output;
  EXPECT_EQ(ReadValue(kUsf, L"Desktop"), "%USERPROFILE%\\Desktop");
  EXPECT_EQ(ReadFileBytes(profile_ + "\\Desktop\\new.txt"), "new");
  DeleteFileW(win32::Widen(profile_ + "\\Desktop\\new.txt").c_str());
  RemoveTree(profile_ + "\\Desktop\\Sub");
}

TEST_F(PersonalDataWin32, DriversAreExportedByDism) {
  ProgramOutcome drivers = Console("backup-files drivers");
  ASSERT_EQ(drivers.code, 0u) << drivers.output;
  const std::string folder = store_ + "\\Backup\\Driver\\";
  EXPECT_TRUE(Exists(folder + "oem3.inf_amd64_1003\\oem3.inf")) << drivers.output;
  EXPECT_NE(drivers.output.find("[100%]"), std::string::npos) << drivers.output;
  EXPECT_TRUE(Times().contains("3"));

  // DISM that fails is a failed backup with its error, and no new time.
  const std::string before = Times()["3"];
  SetEnvironmentVariableW(L"VBX_STANDIN_MODE", L"fail");
  ProgramOutcome failed = Console("backup-files drivers");
  SetEnvironmentVariableW(L"VBX_STANDIN_MODE", nullptr);
  EXPECT_EQ(failed.code, 1u) << failed.output;
  EXPECT_NE(failed.output.find("DISM: Error"), std::string::npos) << failed.output;
  EXPECT_EQ(Times()["3"], before);
}

TEST_F(PersonalDataWin32, TheImageSearchFindsImagesByTheirKindAndDepth) {
  const std::string data = machine_.dataLetter;
  const std::string wim = MakeWimOf({{"Windows 10 Pro", 1000}});
  ASSERT_TRUE(ForceFolder(data + "\\Images\\Old\\"));
  WriteFileBytes(data + "\\Images\\win10.wim", wim);
  WriteFileBytes(data + "\\Images\\backup.GHO", std::string("\xFE\xEF", 2) + std::string(1022, 'g'));
  WriteFileBytes(data + "\\Images\\fake.wim", "not an image at all");
  WriteFileBytes(data + "\\Images\\Old\\deep.esd", wim);
  std::string iso(40000, '\0');
  iso.replace(32769, 5, "CD001");
  WriteFileBytes(data + "\\top.iso", iso);

  ProgramOutcome shallow = Console("find-images 2");
  ASSERT_EQ(shallow.code, 0u) << shallow.output;
  // Each image once as the search meets it, then once in the ordered list.
  const size_t summary = shallow.output.find("找到 ");
  ASSERT_NE(summary, std::string::npos) << shallow.output;
  for (const char* file : {"\\Images\\win10.wim", "\\Images\\backup.GHO", "\\top.iso"}) {
    const std::string found = "发现: " + data + file + "\r\n";
    const size_t at = shallow.output.find(found);
    EXPECT_LT(at, summary) << file << "\n" << shallow.output;
    EXPECT_EQ(shallow.output.find(found, at + 1), std::string::npos) << file << "\n" << shallow.output;
    EXPECT_NE(shallow.output.find("  " + data + file + "\r\n"), std::string::npos) << file << "\n" << shallow.output;
  }
  EXPECT_EQ(shallow.output.find("fake.wim"), std::string::npos) << shallow.output;
  EXPECT_EQ(shallow.output.find("deep.esd"), std::string::npos) << shallow.output;

  // One level deeper; the host's drive that wine adds is searched as deep, so
  // no search here goes without a limit.
  ProgramOutcome deeper = Console("find-images 3");
  ASSERT_EQ(deeper.code, 0u) << deeper.output;
  EXPECT_NE(deeper.output.find("发现: " + data + "\\Images\\Old\\deep.esd"), std::string::npos) << deeper.output;
  // The list is grouped by folder in alphabetical order: the drive's root,
  // then Images, then Images\Old.
  auto listed = [&](const char* file) { return deeper.output.find("  " + data + file + "\r\n"); };
  EXPECT_NE(listed("\\Images\\Old\\deep.esd"), std::string::npos) << deeper.output;
  EXPECT_LT(listed("\\top.iso"), listed("\\Images\\win10.wim")) << deeper.output;
  EXPECT_LT(listed("\\Images\\win10.wim"), listed("\\Images\\Old\\deep.esd")) << deeper.output;
}

}  // namespace
}  // namespace vbx::testing
