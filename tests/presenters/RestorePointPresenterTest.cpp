// The system backup page's decisions: rows, the dialogs' checks, the
// requests it sends and what each completion does, and its progress window.
#include "presenters/RestorePointPresenter.h"

#include <gtest/gtest.h>

#include "core/Path.h"
#include "core/TextHelpers.h"
#include "fakes/FakePlatform.h"
#include "tasks/TaskKinds.h"

namespace vbx::testing {
namespace {

// Runs the restore point page against an in-memory engine, so no disk, imaging tool or dialog is
// involved. The fixture gives the page this engine and a scripted answer function; a test acts as
// the view, calling Reload, Select and an action such as Backup or Restore. Requests are recorded
// as text in the engine's log and do no work. The test then calls Completed with the task kind,
// which moves the page to its next step or frees it. A flow with several tasks therefore needs its
// completions in the order in which the page waits for them.
class FakePointEngine : public IRestorePointEngine {
 public:
  bool busy = false;
  std::vector<TLocalOSItem> points;
  // Empty means no pending task; IsPendingTaskFile then says no even to an empty file name.
  std::string pendingFile;
  // The tests use 0 for a pending backup and 1 for a pending restore; -1 goes with no task.
  int pendingKind = -1;
  bool installed = false;
  int majorVersion = 10;
  bool shadowCopy = true;
  // Returned for whichever path is asked about. A test changes it between Backup and Completed to
  // play a capture that did or did not add an image.
  int imageCount = 0;
  bool stoppable = false;
  bool partitionFound = true;
  bool writeOk = true;
  // Reply to a prompt that has its own captions; Ask takes it from here and leaves the answers
  // queue alone.
  PromptAnswer oneShotAnswer = PromptAnswer::Yes;
  std::vector<std::string> log;  // requests and writes, in order
  int refreshes = 0;
  // Holds the last value passed to SetCachedInstallState; -1 means the page has not set it.
  int cachedState = -1;

  bool IsBusy() override { return busy; }
  std::vector<TLocalOSItem> RestorePoints() override { return points; }
  // Counts the call but leaves points as they are, so a deleted or renamed point keeps its row for
  // the rest of a test.
  bool RefreshPoints() override {
    ++refreshes;
    return true;
  }
  // A name clashes just within its own image type. The asked name is trimmed before the
  // comparison, the stored one is not: " old " with type 0 meets the point "old", with type 1 it
  // does not.
  bool NameExists(const std::string& name, uint8_t type) override {
    for (const auto& p : points)
      if (p.ImageType == type && path::SameText(p.Name, Trim(name))) return true;
    return false;
  }
  std::string NewImagePath(uint8_t type) override { return type == 0 ? "D:\\S\\10.wim" : "D:\\S\\10_x.gho"; }
  std::string ListFolder() override { return "D:\\S\\"; }
  // The point goes into the same list RestorePoints returns, so a later reload by the page shows
  // it.
  bool AddRestorePoint(const TLocalOSItem& item) override {
    log.push_back("add " + item.Name + " #" + std::to_string(item.Index) + " " + item.FileName);
    points.push_back(item);
    return true;
  }
  bool IsPendingTaskFile(const std::string& file) override { return !pendingFile.empty() && file == pendingFile; }
  int PendingTaskKind() override { return pendingKind; }
  bool GetInstalled() override { return installed; }
  void SetCachedInstallState(int state) override { cachedState = state; }
  std::string OSName() override { return "Windows 10"; }
  int OSMajorVersion() override { return majorVersion; }
  int64_t SystemDataSize() override { return 777; }
  bool ShadowCopyAvailable() override { return shadowCopy; }
  int WimImageCount(const std::string&) override { return imageCount; }
  bool ImagingToolStoppable() override { return stoppable; }
  void StopImagingTool() override { log.push_back("stop tool"); }
  void RequestSystemBackup(const std::string& path, const std::string& d, int c, int t) override {
    log.push_back("backup " + path + " " + d + " " + std::to_string(c) + " " + std::to_string(t));
  }
  void RequestSystemRestore(const std::string& file, int t, int index) override {
    log.push_back("restore " + file + " " + std::to_string(t) + " " + std::to_string(index));
  }
  void RequestRestorePointDelete(const TLocalOSItem& item) override { log.push_back("delete " + item.Name); }
  void RequestRestorePointChange(const TLocalOSItem& item, const std::string& text) override {
    log.push_back("change " + item.Name + " -> " + text);
  }
  // The request is logged even when partitionFound is false; the return value alone tells the page
  // that no completion will follow.
  bool RequestLocalInstallForTask() override {
    log.push_back("one-shot install");
    return partitionFound;
  }
  void RequestTaskCancel() override { log.push_back("cancel task"); }
  // Plays the end of the PE preparation. An error gives Failed with no question and no write.
  // Otherwise the answer becomes the autoRun flag handed to writeTask: Yes leads to RestartNow,
  // another answer to Later. If the write fails, the prepared start is cancelled first and Failed
  // returned, so with writeOk false the log ends in "write restore ..." and then "cancel task".
  OneShotOutcome FinishOneShot(const std::string& error, const PromptFunction& ask,
                               const std::function<bool(bool)>& writeTask) override {
    if (!error.empty()) return OneShotOutcome::Failed;
    Prompt q = OneShotQuestion();
    const bool autoRun = ask(q) == PromptAnswer::Yes;
    if (!writeTask(autoRun)) {
      RequestTaskCancel();
      return OneShotOutcome::Failed;
    }
    return autoRun ? OneShotOutcome::RestartNow : OneShotOutcome::Later;
  }
  // The line is logged before writeOk is returned, so a refused write leaves a trace too. "auto"
  // and "later" are the autoRun flag, that is, the user's answer in FinishOneShot.
  bool WriteBackupTask(uint8_t t, const std::string& file, bool autoRun, uint8_t c, const std::string& d) override {
    log.push_back("write backup " + std::to_string(t) + " " + file + " " + (autoRun ? "auto" : "later") + " " +
                  std::to_string(c) + " " + d);
    return writeOk;
  }
  bool WriteRestoreTask(uint8_t t, const std::string& file, bool autoRun, int index) override {
    log.push_back("write restore " + std::to_string(t) + " " + file + " " + (autoRun ? "auto" : "later") + " " +
                  std::to_string(index));
    return writeOk;
  }
};

// Points built here differ in time by the milliseconds alone, so ordering them by age has to look
// below the second.
TLocalOSItem Point(const std::string& name, uint8_t type, const std::string& file, int index, int ms) {
  TLocalOSItem p;
  p.Name = name;
  p.OS = "Windows 10";
  p.ImageType = type;
  p.FileName = file;
  p.Index = index;
  p.Size = 2048;
  p.Time = {2026, 12, 1, 9, 30, 0, ms};
  return p;
}

class RestorePointPageTest : public ::testing::Test {
 protected:
  RestorePointPageTest() {
    // The older point comes first here, the reverse of the page's order: after Reload, row 0 is
    // "ghost" (2 ms) and row 1 is "old" (1 ms). The tests select by those row numbers.
    engine.points = {Point("old", 0, "D:\\S\\10.wim", 1, 1), Point("ghost", 1, "D:\\S\\10_a.gho", 0, 2)};
  }
  // Records the text, then picks an answer: a prompt with captions gets engine.oneShotAnswer,
  // another one takes the next scripted answer, and with none left the prompt's own default is
  // used. Tests that leave answers empty thus accept the default.
  PromptAnswer Ask(const Prompt& p) {
    asked.push_back(p.text);
    // The prompt is const but its checked member is a pointer, so the check box state can be
    // handed back through it.
    if (p.checked) *p.checked = keepEntry;
    if (!p.captions.empty()) return engine.oneShotAnswer;
    return answers.empty() ? p.defaultAnswer : Next();
  }
  // Needs a non-empty queue, which Ask checks before calling.
  PromptAnswer Next() {
    const PromptAnswer a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
  fakes::FakePlatform fake;
  FakePointEngine engine;
  std::vector<std::string> asked;
  std::vector<PromptAnswer> answers;
  bool keepEntry = true;
  // Declared last because it is built from engine and its callback uses asked, answers and
  // keepEntry; it is also destroyed before them.
  TRestorePointPresenter page{engine, [this](const Prompt& p) { return Ask(p); }};
};

TEST_F(RestorePointPageTest, RowsShowTheNewestFirstAndAPendingBackupGrey) {
  engine.pendingFile = "D:\\S\\10_a.gho";
  engine.pendingKind = 0;
  page.Reload();
  // ASSERT, not EXPECT: the lines below index both rows and must not run on a shorter list.
  ASSERT_EQ(page.Rows().size(), 2u);
  EXPECT_EQ(page.Rows()[0].cells[0], "ghost");
  EXPECT_EQ(page.Rows()[0].cells[3], "Ghost备份");
  EXPECT_EQ(page.Rows()[0].cells[4], "2026-12-01 09:30");
  // Grey takes both conditions: the row's file is the pending task's file, and that task is a
  // backup.
  EXPECT_TRUE(page.Rows()[0].grey);
  EXPECT_EQ(page.Rows()[1].cells[3], "增量备份");
  EXPECT_FALSE(page.Rows()[1].grey);
  // The pending task's file cannot be restored; another row can.
  page.Select(0);
  EXPECT_FALSE(page.RestoreEnabled());
  page.Select(1);
  EXPECT_TRUE(page.RestoreEnabled());
  // An index past the two rows counts as no selection.
  page.Select(5);
  EXPECT_FALSE(page.RestoreEnabled());
  // A pending restore does not grey its file.
  engine.pendingKind = 1;
  page.Reload();
  EXPECT_FALSE(page.Rows()[0].grey);
}

// WIM needs both a recent system and a working shadow copy. Taking away either one, as the second
// and third rows do, leaves Ghost as the sole type.
TEST_F(RestorePointPageTest, TheBackupDialogOffersWimOnlyWhereASnapshotWorks) {
  struct Case {
    int major;
    bool shadow;
    std::vector<std::string> types;
  } cases[] = {
      {10, true, {"增量备份", "Ghost备份"}},
      {10, false, {"Ghost备份"}},
      {5, true, {"Ghost备份"}},
  };
  for (const auto& c : cases) {
    engine.majorVersion = c.major;
    engine.shadowCopy = c.shadow;
    const auto setup = page.BackupSetup();
    EXPECT_EQ(setup.types, c.types) << c.major << c.shadow;
    EXPECT_EQ(setup.compressions, (std::vector<std::string>{"快速压缩", "高压缩", "最高压缩"}));
    // The text starts with the current time, so its length is compared and not its content.
    // Zero-padded date and time fields keep the byte count the same at any moment.
    EXPECT_EQ(setup.description.size(), std::string("2026-12-16 03:04 系统备份").size());
  }
  page.Reload();
  // Two spaces count as empty, since the text is trimmed before it is judged.
  EXPECT_EQ(page.CheckDescription("  ", 0), "请输入还原点的描述信息。");
  // Trimming and ignoring case turn " OLD " into a match for "old" of type 0; the next check
  // passes the same name for type 1.
  EXPECT_EQ(page.CheckDescription(" OLD ", 0), "该还原点描述已存在，请输入新的还原点描述信息。");
  EXPECT_EQ(page.CheckDescription("old", 1), "");
  // The edit dialog unchanged: the point's own name exists.
  EXPECT_EQ(page.CheckDescription("ghost", 1), "该还原点描述已存在，请输入新的还原点描述信息。");
}

// The row's outcome hangs on the image count, not on the success report alone: the third row
// completes with no error and answer true, yet adds no point. imageCount carries over between
// rows, so it reads 0, 2, 1, 1 when Backup is called and 2, 1, 1, 1 at completion.
TEST_F(RestorePointPageTest, AWimBackupAddsAPointOnlyWhenTheFileGainedAnImage) {
  struct Case {
    const char* what;
    std::string error;
    bool answer;
    int after;
    bool stopped;
    bool added;
  } cases[] = {
      {"captured", "", true, 2, false, true},
      {"the tool failed", "Volume Shadow Copy Service error", false, 1, false, false},
      {"reported success, no new image", "", true, 1, false, false},
      {"stopped by the user", "", false, 1, true, false},
  };
  for (const auto& c : cases) {
    engine.log.clear();
    asked.clear();
    // Drops the point the first row added, so that a size of 3 below can come just from the
    // current row.
    engine.points.resize(2);
    engine.stoppable = true;
    page.Reload();
    ASSERT_TRUE(page.Backup(" 周二 ", 1, 0)) << c.what;
    EXPECT_EQ(engine.log, std::vector<std::string>{"backup D:\\S\\10.wim 周二 1 0"}) << c.what;
    EXPECT_EQ(page.WaitingFor(), kTaskSystemBackup);
    // True tells the view to open the window now, hence the OpenProgress call right after it.
    EXPECT_TRUE(page.ProgressReported(kTaskSystemBackup, 0));
    page.OpenProgress(kTaskSystemBackup);
    if (c.stopped) {
      // Ok accepts the stop question. The window stays until Completed arrives, because the tool
      // is still winding down.
      answers = {PromptAnswer::Ok};
      EXPECT_FALSE(page.ProgressCloseRequested()) << "stays open while the tool stops";
      EXPECT_EQ(page.Progress().stopCaption, "正在停止...");
    }
    engine.imageCount = c.after;
    page.Completed(kTaskSystemBackup, c.error, c.answer, {"1"});
    EXPECT_FALSE(page.Working());
    EXPECT_FALSE(page.Progress().visible);
    const bool added = engine.points.size() == 3;
    EXPECT_EQ(added, c.added) << c.what;
    if (added) {
      EXPECT_EQ(engine.points.back().Name, "周二");
      // The new point's index is the file's image count after the capture, 2 here; its size comes
      // from SystemDataSize.
      EXPECT_EQ(engine.points.back().Index, 2);
      EXPECT_EQ(engine.points.back().Size, 777);
      EXPECT_EQ(page.Rows().front().cells[0], "周二");
    }
    // A failure is told; success and a stop are not.
    EXPECT_EQ(asked.empty() || (c.stopped && asked.size() == 1), c.error.empty()) << c.what;
  }
}

// Ghost imaging cannot run inside the live system here, so Backup leads to a second task: the
// first completion requests the PE start, the second asks about restarting and writes the task
// file. Yes gives "auto" and a restart request, No gives "later" and none.
TEST_F(RestorePointPageTest, AGhostBackupPreparesThePEStartAndWritesTheTask) {
  struct Case {
    PromptAnswer answer;
    bool keep;
    bool restart;
    const char* when;
  } cases[] = {{PromptAnswer::Yes, true, true, "auto"}, {PromptAnswer::No, false, false, "later"}};
  for (const auto& c : cases) {
    // A fresh presenter for each row, so a restart request left by the Yes row cannot show up in
    // the No row.
    TRestorePointPresenter p{engine, [this](const Prompt& q) { return Ask(q); }};
    engine.log.clear();
    engine.points.resize(2);
    engine.oneShotAnswer = c.answer;
    keepEntry = c.keep;
    p.Reload();
    ASSERT_TRUE(p.Backup("周三", 2, 1));
    p.Completed(kTaskSystemBackup, "", false, {});
    EXPECT_EQ(p.WaitingFor(), kTaskLocalInstall);
    p.Completed(kTaskLocalInstall, "", false, {});
    EXPECT_FALSE(p.Working());
    // The order is part of the check: the point is added after the PE start was requested and
    // before the task is written. It carries index 0, where a WIM point holds its image number.
    EXPECT_EQ(engine.log, (std::vector<std::string>{"backup D:\\S\\10_x.gho 周三 2 1", "one-shot install",
                                                    "add 周三 #0 D:\\S\\10_x.gho",
                                                    std::string("write backup 1 D:\\S\\10_x.gho ") + c.when + " 2 周三"}));
    EXPECT_EQ(p.RestartRequested(), c.restart);
    EXPECT_EQ(engine.cachedState, 2);
    EXPECT_EQ(engine.points.back().ImageType, kPointGhost);
  }
}

TEST_F(RestorePointPageTest, RestoreAsksThenWritesTheRestoreTask) {
  page.Reload();
  page.Select(1);  // the WIM point
  // One scripted answer for two Restore calls: the first uses up Cancel and sends nothing, the
  // second falls back to the prompt's default, which accepts.
  answers = {PromptAnswer::Cancel};
  EXPECT_FALSE(page.Restore());
  EXPECT_TRUE(engine.log.empty());
  ASSERT_TRUE(page.Restore());
  EXPECT_EQ(asked.back(), "您确定将系统还原到该还原点的状态吗？");
  page.Completed(kTaskSystemRestore, "", false, {});
  page.Completed(kTaskLocalInstall, "", false, {});
  // The last number is the point's image index, 1 for "old", passed unchanged from the row to the
  // request and to the task. "auto" comes from oneShotAnswer, which is Yes by default.
  EXPECT_EQ(engine.log, (std::vector<std::string>{"restore D:\\S\\10.wim 0 1", "one-shot install",
                                                  "write restore 0 D:\\S\\10.wim auto 1"}));
  EXPECT_TRUE(page.RestartRequested());
}

TEST_F(RestorePointPageTest, FailuresOfThePreparationClearTheMarksAndAreTold) {
  // The PE start could not be installed: nothing is written.
  page.Reload();
  page.Select(1);
  ASSERT_TRUE(page.Restore());
  page.Completed(kTaskSystemRestore, "", false, {});
  page.Completed(kTaskLocalInstall, "本地模式安装失败", false, {});
  EXPECT_EQ(asked.back(), "本地模式安装失败");
  // The two entries are the restore request and the install request; a third would be a task
  // written despite the failed install.
  EXPECT_EQ(engine.log.size(), 2u);
  // No partition holds Windows: told at once.
  engine.log.clear();
  engine.partitionFound = false;
  // The selection has survived the failed attempt, so Restore works again without another Select.
  ASSERT_TRUE(page.Restore());
  page.Completed(kTaskSystemRestore, "", false, {});
  EXPECT_EQ(asked.back(), "没有找到Windows所在的分区，无法准备PE环境。");
  EXPECT_FALSE(page.Working());
  // The task file cannot be written: the prepared start is taken back.
  engine.log.clear();
  engine.partitionFound = true;
  engine.writeOk = false;
  ASSERT_TRUE(page.Restore());
  page.Completed(kTaskSystemRestore, "", false, {});
  page.Completed(kTaskLocalInstall, "", false, {});
  EXPECT_EQ(engine.log.back(), "cancel task");
  // Taking the start back is a task of its own. The page stays at work until its completion below,
  // although the restore has already failed.
  EXPECT_EQ(page.WaitingFor(), kTaskLocalRemove);
  EXPECT_FALSE(page.RestartRequested());
  page.Completed(kTaskLocalRemove, "", false, {});
  EXPECT_FALSE(page.Working());
}

TEST_F(RestorePointPageTest, DeletingThePendingTasksFileCancelsTheTaskFirst) {
  engine.pendingFile = "D:\\S\\10_a.gho";
  engine.pendingKind = 0;
  page.Reload();
  page.Select(0);
  // No stops before the engine is touched; the log checked after the Yes below still holds a
  // single entry.
  answers = {PromptAnswer::No};
  EXPECT_FALSE(page.Delete());
  EXPECT_EQ(asked.back(), "是否删除该还原点？\r\n\r\nghost");
  answers = {PromptAnswer::Yes};
  ASSERT_TRUE(page.Delete());
  // The delete request is held back until the cancel completes, so the pending task does not lose
  // its file while it still exists.
  EXPECT_EQ(engine.log, std::vector<std::string>{"cancel task"});
  page.Completed(kTaskLocalRemove, "", false, {});
  EXPECT_EQ(engine.log.back(), "delete ghost");
  EXPECT_EQ(page.WaitingFor(), kTaskRestorePointDelete);
  page.Completed(kTaskRestorePointDelete, "", false, {});
  EXPECT_EQ(engine.refreshes, 1);
  // Another point is deleted at once; a failure is told and nothing refreshed.
  page.Select(1);
  answers = {PromptAnswer::Yes};
  ASSERT_TRUE(page.Delete());
  EXPECT_EQ(engine.log.back(), "delete old");
  page.Completed(kTaskRestorePointDelete, "删除还原点失败。", false, {});
  EXPECT_EQ(asked.back(), "删除还原点失败。");
  EXPECT_EQ(engine.refreshes, 1);
}

TEST_F(RestorePointPageTest, RenameSendsTheTrimmedText) {
  page.Reload();
  page.Select(1);
  ASSERT_TRUE(page.Rename("  新名字 "));
  EXPECT_EQ(engine.log.back(), "change old -> 新名字");
  page.Completed(kTaskRestorePointChange, "", false, {});
  EXPECT_EQ(engine.refreshes, 1);
  // Busy: refused with the busy text.
  engine.busy = true;
  page.Select(1);
  // The refusal comes back as false, and its text reaches the user through the same prompt
  // function as the questions.
  EXPECT_FALSE(page.Rename("x"));
  EXPECT_EQ(asked.back(), "程序正在工作，请稍候...");
}

TEST_F(RestorePointPageTest, TheProgressWindowFollowsTheReports) {
  // The first report returns true so that the view opens the window once. At 0 percent there is no
  // real progress yet, and the timer animates the text.
  EXPECT_TRUE(page.ProgressReported(kTaskSystemBackup, 0));
  EXPECT_FALSE(page.ProgressReported(kTaskSystemBackup, 0)) << "opened once";
  page.OpenProgress(kTaskSystemBackup);
  EXPECT_EQ(page.Progress().caption, "备份系统");
  EXPECT_EQ(page.Progress().height, 300);
  EXPECT_TRUE(page.Progress().stopButtons);
  EXPECT_TRUE(page.Progress().timerRunning);
  // Two ticks give two dots and two more give none: the dots go round in a cycle and do not keep
  // growing.
  page.ProgressTick();
  page.ProgressTick();
  EXPECT_EQ(page.Progress().status, "正在准备..");
  page.ProgressTick();
  page.ProgressTick();
  EXPECT_EQ(page.Progress().status, "正在准备");
  // The first real percentage stops the timer, whose next tick would otherwise overwrite "42%"
  // with the dots.
  page.ProgressReported(kTaskSystemBackup, 42);
  EXPECT_FALSE(page.Progress().timerRunning);
  EXPECT_EQ(page.Progress().status, "42%");
  EXPECT_EQ(page.Progress().bar, 42);
  // Without a tool to stop the window just closes.
  engine.stoppable = false;
  EXPECT_TRUE(page.ProgressCloseRequested());
  // With one: the question, Cancel keeps it running.
  page.OpenProgress(kTaskSystemBackup);
  engine.stoppable = true;
  answers = {PromptAnswer::Cancel};
  EXPECT_FALSE(page.ProgressCloseRequested());
  EXPECT_TRUE(page.Progress().stopEnabled);
  answers = {PromptAnswer::Ok};
  EXPECT_FALSE(page.ProgressCloseRequested());
  EXPECT_EQ(engine.log.back(), "stop tool");
  // Once the stop is accepted the bar shows the way back: a report of 30 becomes 100 - 30 = 70,
  // and the text changes from a percentage to the undo message.
  page.ProgressReported(kTaskSystemBackup, 30);
  EXPECT_EQ(page.Progress().bar, 70);
  EXPECT_EQ(page.Progress().status, "正在撤回");
  // These kinds cannot be stopped, so their window is lower, 256 against 300, and has no stop
  // buttons. The first element spells out std::pair so that the braced ones after it take its
  // type.
  for (auto [kind, caption] : {std::pair{kTaskLocalInstall, "准备PE环境"}, {kTaskLocalRemove, "正在取消"},
                               {kTaskRestorePointDelete, "删除还原点"}, {kTaskRestorePointChange, "更新信息"}}) {
    page.OpenProgress(kind);
    EXPECT_EQ(page.Progress().caption, caption);
    EXPECT_EQ(page.Progress().height, 256);
    EXPECT_FALSE(page.Progress().stopButtons);
  }
}

}  // namespace
}  // namespace vbx::testing
