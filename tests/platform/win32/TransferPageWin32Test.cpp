// The personal data transfer page of the real program's main window on the
// simulated computer with a data partition: the program sits on the data
// drive, so its "Personal" folder is the default target; the desktop folder
// (pointed at a folder of the test) moves there through the page, and the
// registry's folder value follows it.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>

#include "GuiTestSupport.h"
#include "core/FileHelpers.h"
#include "core/Path.h"
#include "platform/win32/ProgramConsoleTestSupport.h"
#include "ui/Controls.h"

namespace vbx::testing {
namespace {

constexpr wchar_t kUserShellFolders[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr wchar_t kShellFolders[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

// A value of the current user's key as it stands (type and bytes), or none.
struct SavedValue {
  DWORD type = 0;
  std::vector<BYTE> data;
};

std::optional<SavedValue> ReadValue(const wchar_t* key, const wchar_t* name) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS) return std::nullopt;
  SavedValue v;
  DWORD size = 0;
  std::optional<SavedValue> out;
  if (RegQueryValueExW(h, name, nullptr, &v.type, nullptr, &size) == ERROR_SUCCESS) {
    v.data.resize(size);
    if (RegQueryValueExW(h, name, nullptr, &v.type, v.data.data(), &size) == ERROR_SUCCESS) {
      v.data.resize(size);
      out = v;
    }
  }
  RegCloseKey(h);
  return out;
}

void WriteValue(const wchar_t* key, const wchar_t* name, const std::optional<SavedValue>& value) {
  HKEY h = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr) != ERROR_SUCCESS)
    return;
  if (value) RegSetValueExW(h, name, 0, value->type, value->data.data(), static_cast<DWORD>(value->data.size()));
  else RegDeleteValueW(h, name);
  RegCloseKey(h);
}

SavedValue Text(DWORD type, const std::string& text) {
  const std::wstring w = win32::Widen(text);
  SavedValue v;
  v.type = type;
  const auto* bytes = reinterpret_cast<const BYTE*>(w.c_str());
  v.data.assign(bytes, bytes + (w.size() + 1) * sizeof(wchar_t));
  return v;
}

std::string TextOfValue(const wchar_t* key, const wchar_t* name) {
  const auto v = ReadValue(key, name);
  if (!v || v->data.size() < sizeof(wchar_t)) return "<none>";
  std::wstring w(reinterpret_cast<const wchar_t*>(v->data.data()), v->data.size() / sizeof(wchar_t));
  while (!w.empty() && w.back() == L'\0') w.pop_back();
  return win32::Narrow(w);
}

class TransferPageWin32 : public ProgramConsoleTest {
 protected:
  TransferPageWin32() : ProgramConsoleTest(1, false) { withData_ = true; }

  void SetUp() override {
    ProgramConsoleTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(machine_.dataLetter.empty());
    // The desktop folder is one of the test's, with a file and a sub-folder.
    savedUser_ = ReadValue(kUserShellFolders, L"Desktop");
    savedShell_ = ReadValue(kShellFolders, L"Desktop");
    saved_ = true;
    MakeDir("profile");
    MakeDir("profile\\Desktop");
    MakeDir("profile\\Desktop\\notes");
    desktop_ = In("profile\\Desktop");
    WriteFileBytes(desktop_ + "\\note.txt", std::string(1000, 'n'));
    WriteFileBytes(desktop_ + "\\notes\\todo.txt", std::string(24, 't'));
    WriteValue(kUserShellFolders, L"Desktop", Text(REG_EXPAND_SZ, desktop_));
    WriteValue(kShellFolders, L"Desktop", Text(REG_SZ, desktop_));
    // The program on the data drive: its drive's "Personal" is the default target.
    installed_ = machine_.dataLetter + "\\VbxProgram";
    ASSERT_TRUE(CopyTree(program_, installed_));
  }

  void TearDown() override {
    window_.Stop();
    if (saved_) {
      WriteValue(kUserShellFolders, L"Desktop", savedUser_);
      WriteValue(kShellFolders, L"Desktop", savedShell_);
    }
    ProgramConsoleTest::TearDown();
  }

  // Starts the program and opens the transfer page through the chooser.
  void OpenTransferPage() {
    ASSERT_TRUE(window_.Start(installed_ + "\\Veltrobox.exe")) << "the main window appears";
    ASSERT_TRUE(WaitFor([&] { return window_.ItemCount(ui::kIdDevice) == 1; })) << "the stick is listed";
    window_.Click(ui::kIdNavReinstall);
    ASSERT_TRUE(WaitFor([&] { return IsWindowVisible(window_.Control(ui::kIdBackupPersonal)) != 0; }))
        << "the chooser page is shown";
    window_.Click(ui::kIdBackupPersonal);
    ASSERT_TRUE(WaitFor([&] {
      HWND caption = window_.Control(ui::kIdTransferCaption);
      return caption && IsWindowVisible(caption) && TextOf(caption) == "重要数据转移";
    })) << "the transfer page is shown";
    EXPECT_FALSE(IsWindowVisible(window_.Control(ui::kIdBackupPersonal)));
  }

  // The row showing the folder, or -1.
  int RowOf(const std::string& folder) const {
    for (int i = 0; i < 10; ++i) {
      HWND edit = window_.Control(ui::kIdTransferRowPath + i);
      if (edit && path::SameText(TextOf(edit), folder)) return i;
    }
    return -1;
  }

  // Presses "转移" and returns the box that answers it; a box saying the
  // program is busy (DISM's check at the chooser's first show) is answered
  // and the button pressed again.
  HWND PressTransfer(DWORD limitMs) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      window_.Click(ui::kIdTransferStart);
      HWND box = window_.WaitDialog(limitMs);
      if (!box) return nullptr;
      if (TProgramUnderTest::DialogText(box) != "程序正在工作，请稍候...") return box;
      TProgramUnderTest::Answer(box, IDOK);
      Sleep(200);
    }
    return nullptr;
  }

  void ExpectSaid(HWND box, const std::string& text) {
    ASSERT_NE(box, nullptr) << "a box saying " << text;
    EXPECT_EQ(TProgramUnderTest::DialogText(box), text);
    EXPECT_EQ(TProgramUnderTest::DialogCaption(box), "重要数据转移");
    ASSERT_TRUE(TProgramUnderTest::Answer(box, IDOK));
  }

  TProgramUnderTest window_;
  std::optional<SavedValue> savedUser_, savedShell_;
  bool saved_ = false;
  std::string desktop_, installed_;
};

TEST_F(TransferPageWin32, TheDesktopMovesToThePersonalFolderOfTheDataDrive) {
  OpenTransferPage();
  if (HasFatalFailure()) return;
  const std::string target = machine_.dataLetter + "\\Personal";
  EXPECT_EQ(TextOf(window_.Control(ui::kIdTransferTarget)), target);
  const std::string folderLink = TextOf(window_.Control(ui::kIdTransferFolder));
  EXPECT_EQ(folderLink.rfind("备份目录: ", 0), 0u) << folderLink;
  EXPECT_NE(folderLink.find("Driver"), std::string::npos) << folderLink;
  EXPECT_FALSE(IsWindowVisible(window_.Control(ui::kIdTransferDriverStatus))) << "hidden at first";
  EXPECT_EQ(TextOf(window_.Control(ui::kIdTransferDriver)), "开始备份");

  // The profile folders as rows; the desktop's shows its size once counted.
  int row = -1;
  SaveWindowPicture(window_.Main(), path::Join(ArtefactsDir(), "transfer_page_open.png"));
  ASSERT_TRUE(WaitFor([&] { return (row = RowOf(desktop_)) >= 0; })) << "a row of the desktop folder";
  EXPECT_FALSE(TextOf(window_.Control(ui::kIdTransferRowCheck + row)).empty()) << "the row is named";
  EXPECT_TRUE(WaitFor([&] { return TextOf(window_.Control(ui::kIdTransferRowSize + row)) == "1.0 KB"; }))
      << TextOf(window_.Control(ui::kIdTransferRowSize + row));

  // Nothing checked: refused.
  HWND box = PressTransfer(120000);
  ExpectSaid(box, "没有选中任何项目，请重新选择。");
  if (HasFatalFailure()) return;

  // The desktop row checked: moved to the target.
  window_.Click(ui::kIdTransferRowCheck + row);
  ASSERT_TRUE(WaitFor([&] {
    return SendMessageW(window_.Control(ui::kIdTransferRowCheck + row), BM_GETCHECK, 0, 0) == BST_CHECKED;
  }));
  box = PressTransfer(300000);
  ExpectSaid(box, "个人数据转移完成！");
  if (HasFatalFailure()) return;
  const std::string moved = target + "\\Desktop";
  EXPECT_EQ(ReadFileBytes(moved + "\\note.txt"), std::string(1000, 'n'));
  EXPECT_EQ(ReadFileBytes(moved + "\\notes\\todo.txt"), std::string(24, 't'));
  EXPECT_TRUE(path::SameText(TextOfValue(kUserShellFolders, L"Desktop"), moved))
      << TextOfValue(kUserShellFolders, L"Desktop");
  EXPECT_TRUE(WaitFor([&] { return path::SameText(TextOf(window_.Control(ui::kIdTransferRowPath + row)), moved); }))
      << TextOf(window_.Control(ui::kIdTransferRowPath + row));
  EXPECT_EQ(ReadFileBytes(desktop_ + "\\note.txt"), std::string(1000, 'n')) << "the original stays";
  SaveWindowPicture(window_.Main(), path::Join(ArtefactsDir(), "transfer_page.png"));

  // Again: it is there already.
  box = PressTransfer(120000);
  ExpectSaid(box, "选中的项目已经在目标目录内，无需转移。");
  if (HasFatalFailure()) return;

  // Back to the chooser.
  window_.Click(ui::kIdTransferBack);
  EXPECT_TRUE(WaitFor([&] { return IsWindowVisible(window_.Control(ui::kIdBackupPersonal)) != 0; }));
  EXPECT_FALSE(IsWindowVisible(window_.Control(ui::kIdTransferCaption)));
}

}  // namespace
}  // namespace vbx::testing
