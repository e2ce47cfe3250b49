// The system backup page of the real program's main window on the simulated
// computer with a data partition: the chooser behind the reinstall button, a
// WIM backup made through the parameter dialog, a rename through the row
// menu's description dialog, a delete, and a Ghost backup that ends with the
// window closing and the computer restarting.
#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "GuiTestSupport.h"
#include "core/EnvProbes.h"
#include "core/Path.h"
#include "disk/SimulatedDisks.h"
#include "images/WinImagingClass.h"
#include "platform/Platform.h"
#include "platform/win32/ProgramConsoleTestSupport.h"
#include "platform/win32/RestorePointTestSupport.h"
#include "ui/Controls.h"

namespace vbx::testing {
namespace {

using nlohmann::json;

class BackupPageWin32 : public ProgramConsoleTest {
 protected:
  BackupPageWin32() : ProgramConsoleTest(1, false) { withData_ = true; }

  void SetUp() override {
    ProgramConsoleTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(machine_.dataLetter.empty());
    // WIM backups need the shadow-copy service (a fresh prefix has none).
    ASSERT_TRUE(EnsureShadowCopyServiceFor(SERVICE_DEMAND_START));
    // A store the program has used before: its folder on the data drive.
    folder_ = machine_.dataLetter + "\\Veltrobox\\Backup\\System\\";
    for (size_t at = folder_.find('\\', 3); at != std::string::npos; at = folder_.find('\\', at + 1))
      CreateDirectoryW(win32::Widen(folder_.substr(0, at)).c_str(), nullptr);
    ASSERT_TRUE(Exists(folder_));
    WriteFileBytes(folder_ + "Config.ini", "");
  }

  void TearDown() override {
    window_.Stop();
    // The one-shot PE start puts its files on the Windows drive (the prefix's own).
    RemoveTree("C:\\VORI");
    ProgramConsoleTest::TearDown();
  }

  json List() {
    const std::string text = ReadFileBytes(folder_ + "List.dat");
    return text == "<missing>" ? json() : json::parse(text, nullptr, false);
  }
  std::string Wim() const { return folder_ + GetOSShortName() + ".wim"; }

  // Starts the program, waits for the first listing of the disks and opens
  // the restore-point page through the chooser.
  void OpenBackupPage() {
    ASSERT_TRUE(window_.Start(program_ + "\\Veltrobox.exe")) << "the main window appears";
    ASSERT_TRUE(WaitFor([&] { return window_.ItemCount(ui::kIdDevice) == 1; })) << "the stick is listed";
    window_.Click(ui::kIdNavReinstall);
    ASSERT_TRUE(WaitFor([&] { return IsWindowVisible(window_.Control(ui::kIdBackupSystem)) != 0; }))
        << "the chooser page is shown";
    // Its three buttons from the top (the wizard behind the last has a test of its own).
    RECT personal, system, reinstall;
    GetWindowRect(window_.Control(ui::kIdBackupPersonal), &personal);
    GetWindowRect(window_.Control(ui::kIdBackupSystem), &system);
    GetWindowRect(window_.Control(ui::kIdReinstallSystem), &reinstall);
    EXPECT_LT(personal.top, system.top);
    EXPECT_LT(system.top, reinstall.top);
    EXPECT_TRUE(WaitFor([&] { return TextOf(window_.Control(ui::kIdBackupSystem)) == "我要备份系统"; }));
    window_.Click(ui::kIdBackupSystem);
    ASSERT_TRUE(WaitFor([&] { return IsWindowVisible(window_.Control(ui::kIdBackupList)) != 0; }))
        << "the restore-point page is shown";
    EXPECT_FALSE(IsWindowVisible(window_.Control(ui::kIdBackupSystem)));
    EXPECT_TRUE(WaitFor([&] { return TextOf(window_.Control(ui::kIdBackupCaption)) == "系统备份和还原"; }))
        << TextOf(window_.Control(ui::kIdBackupCaption));
    EXPECT_TRUE(WaitFor([&] { return TextOf(window_.Control(ui::kIdBackupFolder)) == "备份目录: " + folder_; }))
        << TextOf(window_.Control(ui::kIdBackupFolder));
  }

  // Presses "备份" and waits for the parameter dialog.
  HWND OpenBackupDialog() {
    window_.Click(ui::kIdBackupStart);
    HWND dialog = nullptr;
    WaitFor([&] { return (dialog = window_.FindOwn(L"TBackupOSInfoForm")) != nullptr; });
    return dialog;
  }

  static void SetField(HWND field, const std::string& text) {
    const std::wstring w = win32::Widen(text);
    EXPECT_TRUE(WaitFor([&] {
      SendMessageTimeoutW(field, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(w.c_str()), SMTO_ABORTIFHUNG, 5000, nullptr);
      return TextOf(field) == text;
    })) << text;
  }

  // Presses "确定" of a dialog expecting a refusal box with the text.
  void ExpectRefused(HWND dialog, const std::string& text) {
    PostMessageW(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);
    HWND box = window_.WaitDialog(120000);
    ASSERT_NE(box, nullptr) << "a refusal box";
    EXPECT_EQ(TProgramUnderTest::DialogText(box), text);
    ASSERT_TRUE(TProgramUnderTest::Answer(box, IDOK));
    EXPECT_TRUE(IsWindowVisible(dialog)) << "the dialog stays open";
  }

  // Opens the row menu with a right click and picks the entry by its key.
  void RowMenu(const RemoteList& rows, int row, wchar_t key) {
    rows.Click(row, true);
    HWND menu = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (menu = window_.FindOwn(L"#32768")) != nullptr; }, 120000)) << "the row menu";
    PostMessageW(menu, WM_CHAR, key, 0);
  }

  TProgramUnderTest window_;
  std::string folder_;
};

TEST_F(BackupPageWin32, WimBackupRenameAndDeleteThroughThePage) {
  OpenBackupPage();
  if (HasFatalFailure()) return;
  RemoteList rows(window_.Control(ui::kIdBackupList));
  ASSERT_TRUE(rows.Ready());
  EXPECT_EQ(rows.Count(), 0);
  EXPECT_FALSE(IsWindowEnabled(window_.Control(ui::kIdBackupRestore))) << "nothing selected";

  // The dialog: prefilled description, the three levels, the WIM type first.
  HWND dialog = OpenBackupDialog();
  ASSERT_NE(dialog, nullptr) << "the backup dialog";
  EXPECT_TRUE(WaitFor([&] { return TextOf(dialog) == "备份系统参数设置"; })) << TextOf(dialog);
  HWND memo = GetDlgItem(dialog, ui::kIdDescription);
  std::string prefilled;
  WaitFor([&] { return !(prefilled = TextOf(memo)).empty(); });
  EXPECT_EQ(prefilled.size() > 13 ? prefilled.substr(prefilled.size() - 13) : prefilled, " 系统备份") << prefilled;
  EXPECT_TRUE(WaitFor([&] { return TextOf(GetDlgItem(dialog, ui::kIdCompression)) == "快速压缩"; }));
  EXPECT_TRUE(WaitFor([&] { return TextOf(GetDlgItem(dialog, ui::kIdImageType)) == "增量备份"; }))
      << TextOf(GetDlgItem(dialog, ui::kIdImageType));
  SaveWindowPicture(dialog, path::Join(ArtefactsDir(), "backup_dialog.png"));
  SetField(memo, "   ");
  ExpectRefused(dialog, "请输入还原点的描述信息。");
  SetField(memo, " 界面备份 ");
  PostMessageW(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);
  ASSERT_TRUE(WaitFor([&] { return !IsWindow(dialog); }, 120000)) << "the dialog closes";

  // The capture appends the image; the row comes with the trimmed description.
  ASSERT_TRUE(WaitFor([&] { return rows.Count() == 1; }, 300000)) << "the restore point is listed";
  EXPECT_EQ(rows.Text(0, 0), "界面备份");
  EXPECT_EQ(rows.Text(0, 3), "增量备份");
  EXPECT_EQ(ImageNames(Wim()), std::vector<std::string>{"界面备份"});
  EXPECT_FALSE(window_.FindOwn(L"TBackupOSProgressForm")) << "the progress window closed with the capture";
  SaveWindowPicture(window_.Main(), path::Join(ArtefactsDir(), "backup_page.png"));

  // A click on the row allows restoring it.
  rows.Click(0, false);
  EXPECT_TRUE(WaitFor([&] { return IsWindowEnabled(window_.Control(ui::kIdBackupRestore)) != 0; }, 120000));

  // Rename: the dialog holds the name; the unchanged name counts as existing.
  RowMenu(rows, 0, L'e');
  if (HasFatalFailure()) return;
  HWND edit = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (edit = window_.FindOwn(L"TBackupRestoreItemInfo")) != nullptr; }, 120000));
  EXPECT_TRUE(WaitFor([&] { return TextOf(edit) == "设置还原点备注"; })) << TextOf(edit);
  HWND editMemo = GetDlgItem(edit, ui::kIdDescription);
  EXPECT_TRUE(WaitFor([&] { return TextOf(editMemo) == "界面备份"; })) << TextOf(editMemo);
  ExpectRefused(edit, "该还原点描述已存在，请输入新的还原点描述信息。");
  SetField(editMemo, "改名的备份");
  PostMessageW(GetDlgItem(edit, IDOK), BM_CLICK, 0, 0);
  ASSERT_TRUE(WaitFor([&] { return rows.Count() == 1 && rows.Text(0, 0) == "改名的备份"; }, 300000))
      << rows.Text(0, 0);
  EXPECT_EQ(ImageNames(Wim()), std::vector<std::string>{"改名的备份"});
  EXPECT_EQ(List()[0]["name"], "改名的备份");

  // Delete: asked with the name, No the default; the only image takes its file along.
  rows.Click(0, false);
  RowMenu(rows, 0, L'd');
  if (HasFatalFailure()) return;
  HWND ask = window_.WaitDialog(120000);
  ASSERT_NE(ask, nullptr) << "the delete question";
  EXPECT_EQ(TProgramUnderTest::DialogText(ask), "是否删除该还原点？\r\n\r\n改名的备份");
  ASSERT_TRUE(TProgramUnderTest::Answer(ask, IDYES));
  ASSERT_TRUE(WaitFor([&] { return rows.Count() == 0; }, 300000)) << "the row goes";
  EXPECT_FALSE(Exists(Wim()));
  EXPECT_EQ(List().size(), 0u);
  EXPECT_FALSE(IsWindowEnabled(window_.Control(ui::kIdBackupRestore)));

  // Back to the chooser.
  window_.Click(ui::kIdBackupBack);
  EXPECT_TRUE(WaitFor([&] { return IsWindowVisible(window_.Control(ui::kIdBackupSystem)) != 0; }));
}

TEST_F(BackupPageWin32, AGhostBackupAnsweredYesClosesTheWindowAndRestarts) {
  OpenBackupPage();
  if (HasFatalFailure()) return;
  HWND dialog = OpenBackupDialog();
  ASSERT_NE(dialog, nullptr) << "the backup dialog";
  SetField(GetDlgItem(dialog, ui::kIdDescription), "幽灵备份");
  HWND type = GetDlgItem(dialog, ui::kIdImageType);
  DWORD_PTR count = 0;
  WaitFor([&] { return SendMessageTimeoutW(type, CB_GETCOUNT, 0, 0, SMTO_ABORTIFHUNG, 5000, &count) != 0; });
  ASSERT_EQ(count, 2u) << "the WIM and Ghost types";
  EXPECT_TRUE(WaitFor([&] {
    SendMessageTimeoutW(type, CB_SETCURSEL, 1, 0, SMTO_ABORTIFHUNG, 5000, nullptr);
    return TextOf(type) == "Ghost备份";
  })) << TextOf(type);
  PostMessageW(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);

  // The one-shot PE start is prepared, then the question.
  HWND question = window_.WaitDialog(300000);
  ASSERT_NE(question, nullptr) << "the restart question";
  EXPECT_EQ(TProgramUnderTest::DialogText(question), "准备完成，是否重启计算机并且自动执行该任务？");
  EXPECT_EQ(TextOf(GetDlgItem(question, IDYES)), "是(&Y)");
  ASSERT_TRUE(TProgramUnderTest::Answer(question, IDYES));

  ASSERT_TRUE(window_.Exited(120000)) << "the window closes for the restart";
  EXPECT_EQ(disk::ReadMachineSection(machine_.manifest).restarts, 1);
  json list = List();
  ASSERT_EQ(list.size(), 1u) << ReadFileBytes(folder_ + "List.dat");
  EXPECT_EQ(list[0]["name"], "幽灵备份");
  EXPECT_EQ(list[0]["type"], 1);
  const std::string task = folder_ + "Config.ini";
  EXPECT_EQ(platform::Files().IniRead(task, "Task", "File"), list[0]["filename"].get<std::string>());
  EXPECT_EQ(platform::Files().IniRead(task, "Task", "Auto"), "1");
  EXPECT_EQ(platform::Files().IniRead(task, "Task", "Description"), "幽灵备份");
}

}  // namespace
}  // namespace vbx::testing
