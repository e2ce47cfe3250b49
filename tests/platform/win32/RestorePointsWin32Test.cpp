// Restore points through the real program's console on the simulated
// computer with a data partition: WIM backups appended to one file, renamed
// and deleted image by image, a Ghost backup prepared as a one-shot PE task
// (and cancelled by deleting its point), a restore, a failed append that
// keeps the file, and a store that moves with the program's folder.
#include <windows.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/EnvProbes.h"
#include "core/FileHelpers.h"
#include "core/Path.h"
#include "disk/SimulatedDisks.h"
#include "images/WinImagingClass.h"
#include "platform/Platform.h"
#include "platform/win32/ProgramConsoleTestSupport.h"
#include "platform/win32/RestorePointTestSupport.h"
#include "platform/win32/Win32Text.h"

namespace vbx::testing {
namespace {

using nlohmann::json;

class RestorePointsWin32 : public ProgramConsoleTest {
 protected:
  RestorePointsWin32() : ProgramConsoleTest(1, false) { withData_ = true; }

  void SetUp() override {
    ProgramConsoleTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(machine_.dataLetter.empty());
    // WIM backups need the shadow-copy service (a fresh prefix has none).
    ASSERT_TRUE(EnsureShadowCopyServiceFor(SERVICE_DEMAND_START));
    // A store the program has used before: its folder on the data drive.
    storeRoot_ = machine_.dataLetter + "\\Veltrobox";
    folder_ = storeRoot_ + "\\Backup\\System\\";
    ASSERT_TRUE(ForceFolder(folder_));
    WriteFileBytes(folder_ + "Config.ini", "");
  }

  void TearDown() override {
    // The one-shot PE start puts its files on the Windows drive (the prefix's own).
    RemoveTree("C:\\VORI");
    ProgramConsoleTest::TearDown();
  }


  json List() {
    const std::string text = ReadFileBytes(folder_ + "List.dat");
    return text == "<missing>" ? json() : json::parse(text, nullptr, false);
  }

  // The store's WIM file is named after this Windows ("10.wim" on Windows 10).
  std::string Wim() const { return folder_ + GetOSShortName() + ".wim"; }

  std::string storeRoot_, folder_;
};

TEST_F(RestorePointsWin32, WimBackupsShareOneFileAndGoImageByImage) {
  ProgramOutcome points = Console("points");
  ASSERT_EQ(points.code, 0u) << points.output;
  EXPECT_NE(points.output.find("备份目录: " + folder_), std::string::npos) << points.output;
  EXPECT_NE(points.output.find("没有还原点。"), std::string::npos) << points.output;

  // The first backup creates the file with image 1, the second appends image 2.
  ProgramOutcome first = Console("backup /wim 第一次备份");
  ASSERT_EQ(first.code, 0u) << first.output;
  EXPECT_NE(first.output.find("系统备份完成。"), std::string::npos) << first.output;
  EXPECT_EQ(ImageNames(Wim()), std::vector<std::string>{"第一次备份"});
  ProgramOutcome second = Console("backup /wim /compress:1 第二次备份");
  ASSERT_EQ(second.code, 0u) << second.output;
  EXPECT_EQ(ImageNames(Wim()), (std::vector<std::string>{"第一次备份", "第二次备份"}));
  json list = List();
  ASSERT_TRUE(list.is_array()) << ReadFileBytes(folder_ + "List.dat");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["name"], "第二次备份");
  EXPECT_EQ(list[1]["index"], 2);
  EXPECT_EQ(list[1]["type"], 0);
  EXPECT_EQ(list[1]["filename"], Wim());
  EXPECT_TRUE(list[1]["size"].is_number_integer());
  // A listed image takes its size from the file at the next reading.
  EXPECT_GT(list[0]["size"].get<int64_t>(), 0);
  const std::string time = list[1]["time"];
  EXPECT_EQ(time.back(), 'Z');

  points = Console("points");
  EXPECT_NE(points.output.find("1. 第二次备份"), std::string::npos) << points.output;
  EXPECT_NE(points.output.find("2. 第一次备份"), std::string::npos) << points.output;

  // The same description again is refused before anything runs.
  ProgramOutcome again = Console("backup /wim 第一次备份");
  EXPECT_EQ(again.code, 3u) << again.output;
  EXPECT_NE(again.output.find("该还原点描述已存在"), std::string::npos) << again.output;
  EXPECT_EQ(ImageNames(Wim()).size(), 2u);

  // Renamed in the image file and in the list.
  ProgramOutcome rename = Console("points rename 1 改过的名字");
  ASSERT_EQ(rename.code, 0u) << rename.output;
  EXPECT_EQ(ImageNames(Wim()), (std::vector<std::string>{"第一次备份", "改过的名字"}));
  EXPECT_EQ(List()[1]["name"], "改过的名字");

  // Deleting one of two keeps the file; deleting the only one deletes it.
  ProgramOutcome del = Console("points delete 1 /yes");
  ASSERT_EQ(del.code, 0u) << del.output;
  EXPECT_EQ(ImageNames(Wim()), std::vector<std::string>{"第一次备份"});
  ASSERT_EQ(List().size(), 1u);
  del = Console("points delete 1 /yes");
  ASSERT_EQ(del.code, 0u) << del.output;
  EXPECT_FALSE(Exists(Wim()));
  EXPECT_EQ(List().size(), 0u);
  // Without /yes the question's default (No) keeps everything.
  ASSERT_EQ(Console("backup /wim 第三次").code, 0u);
  ProgramOutcome declined = Console("points delete 1");
  EXPECT_EQ(declined.code, 3u) << declined.output;
  EXPECT_EQ(ImageNames(Wim()).size(), 1u);
}

TEST_F(RestorePointsWin32, AFailedAppendKeepsTheImagesAlreadyInTheFile) {
  ASSERT_EQ(Console("backup /wim 好的备份").code, 0u);
  SetEnvironmentVariableW(L"VBX_STANDIN_MODE", L"fail-mid");
  ProgramOutcome failed = Console("backup /wim 失败的备份");
  SetEnvironmentVariableW(L"VBX_STANDIN_MODE", nullptr);
  EXPECT_EQ(failed.code, 1u) << failed.output;
  EXPECT_EQ(ImageNames(Wim()), std::vector<std::string>{"好的备份"});
  EXPECT_EQ(List().size(), 1u);
}

TEST_F(RestorePointsWin32, AGhostBackupIsAOneShotPETaskUntilItsPointIsDeleted) {
  const std::string task = folder_ + "Config.ini";
  ProgramOutcome ghost = Console("backup /ghost 幽灵备份 /yes");
  ASSERT_EQ(ghost.code, 0u) << ghost.output;
  EXPECT_NE(ghost.output.find("准备完成，是否重启计算机并且自动执行该任务？"), std::string::npos) << ghost.output;
  EXPECT_NE(ghost.output.find("正在重启计算机..."), std::string::npos) << ghost.output;
  // The simulated computer was restarted once; the task names the image file.
  EXPECT_EQ(disk::ReadMachineSection(machine_.manifest).restarts, 1);
  json list = List();
  ASSERT_EQ(list.size(), 1u) << ReadFileBytes(folder_ + "List.dat");
  const std::string image = list[0]["filename"];
  EXPECT_EQ(list[0]["type"], 1);
  const std::string prefix = folder_ + GetOSShortName() + "_";
  EXPECT_EQ(image.substr(0, prefix.size()), prefix);
  EXPECT_FALSE(Exists(image)) << "the PE environment makes it";
  // Read as the PE side reads it: the description in Chinese turned the file
  // into UTF-16 where the code page cannot hold it, and it arrives whole.
  auto& fs = platform::Files();
  EXPECT_EQ(fs.IniRead(task, "Task", "Task"), "0");
  EXPECT_EQ(fs.IniRead(task, "Task", "File"), image);
  EXPECT_EQ(fs.IniRead(task, "Task", "Auto"), "1");
  EXPECT_EQ(fs.IniRead(task, "Task", "Description"), "幽灵备份");

  // Listed as the pending backup; it cannot be restored.
  ProgramOutcome points = Console("points");
  EXPECT_NE(points.output.find("(待执行的PE备份)"), std::string::npos) << points.output;
  ProgramOutcome restore = Console("restore-point 1 /yes");
  EXPECT_EQ(restore.code, 3u) << restore.output;

  // Deleting its point cancels the task first.
  ProgramOutcome del = Console("points delete 1 /yes");
  ASSERT_EQ(del.code, 0u) << del.output;
  EXPECT_EQ(List().size(), 0u);
  EXPECT_EQ(ReadFileBytes(task).find("[Task]"), std::string::npos) << ReadFileBytes(task);
  ProgramOutcome local = Console("local");
  EXPECT_NE(local.output.find("待执行的PE任务: 无"), std::string::npos) << local.output;
}

TEST_F(RestorePointsWin32, ARestoreWritesTheRestoreTask) {
  ASSERT_EQ(Console("backup /wim 还原用").code, 0u);
  ProgramOutcome restore = Console("restore-point 1 /yes");
  ASSERT_EQ(restore.code, 0u) << restore.output;
  EXPECT_NE(restore.output.find("您确定将系统还原到该还原点的状态吗？"), std::string::npos) << restore.output;
  const std::string text = ReadFileBytes(folder_ + "Config.ini");
  EXPECT_NE(text.find("File=" + Wim()), std::string::npos) << text;
  EXPECT_NE(text.find("Index=1"), std::string::npos) << text;
  EXPECT_EQ(disk::ReadMachineSection(machine_.manifest).restarts, 1);
  ProgramOutcome local = Console("local");
  EXPECT_NE(local.output.find("待执行的PE任务: 有"), std::string::npos) << local.output;
}

// The program kept in the store's own folder: the list holds paths relative
// to the program's folder, so the restore points stay valid when the whole
// folder is moved.
TEST_F(RestorePointsWin32, AStoreInsideTheProgramFolderMovesWithIt) {
  ASSERT_TRUE(CopyTree(program_ + "\\*", storeRoot_));
  program_ = storeRoot_;
  ProgramOutcome backup = Console("backup /wim 搬家之前");
  ASSERT_EQ(backup.code, 0u) << backup.output;
  const std::string relative = "Backup\\System\\" + GetOSShortName() + ".wim";
  ASSERT_EQ(List().size(), 1u);
  EXPECT_EQ(List()[0]["filename"], relative);

  const std::string moved = machine_.dataLetter + "\\VeltroboxMoved";
  ASSERT_TRUE(MoveFileW(win32::Widen(storeRoot_).c_str(), win32::Widen(moved).c_str()));
  program_ = moved;
  ProgramOutcome points = Console("points");
  ASSERT_EQ(points.code, 0u) << points.output;
  EXPECT_NE(points.output.find("1. 搬家之前"), std::string::npos) << points.output;
  EXPECT_NE(points.output.find(moved + "\\" + relative), std::string::npos) << points.output;
  ProgramOutcome del = Console("points delete 1 /yes");
  ASSERT_EQ(del.code, 0u) << del.output;
  EXPECT_FALSE(Exists(moved + "\\" + relative));
}

}  // namespace
}  // namespace vbx::testing
