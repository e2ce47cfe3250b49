/*
 * Runs the restore point commands by driving the page's presenter without a window. Run refreshes
 * the engine's data, loads the rows and hands over to one command, which picks a row or checks its
 * input and then starts a presenter action through Chain. Chain routes the work thread's
 * completions and progress to the presenter and pumps until no work is left, so follow-up requests
 * are covered by the same call. Notices with only an OK button are counted on the way, because
 * that count is how a failure reaches the exit code.
 */
#include "presenters/RestorePointConsole.h"

#include <cstdio>

#include "core/TextHelpers.h"
#include "platform/Clock.h"
#include "platform/Platform.h"
#include "presenters/RestorePointPresenter.h"
#include "tasks/Engine.h"

namespace vbx {

namespace {

constexpr const char* kNl = "\r\n";

class PointConsole {
 public:
  PointConsole(const ConsoleOptions& o, TEngine& e, platform::IUiInvoker& ui, IConsoleIo& io)
      : o_(o), e_(e), ui_(ui), io_(io), engine_(MakeRestorePointEngine(e)),
        p_(*engine_, [this](const Prompt& q) {
          // Chain compares this count before and after an action; a question with a choice is not
          // a failure and is left out.
          if (q.buttons == PromptButtons::Ok) ++informed_;
          return e_.Ask(q);
        }) {}

  int Run() {
    e_.disks.RefreshAndScan();
    e_.RefreshLocalState();
    // The store has to be read again before Reload, which only copies what the store already
    // holds.
    e_.restorePoints.Refresh();
    p_.Reload();
    if (p_.FolderText().empty()) {
      Line("没有可用的备份目录：本机没有可以存放还原点的数据分区。");
      return kExitRefused;
    }
    // Two commands are told apart by name, the others by their action; without a delete or rename
    // action the points are listed.
    if (o_.command == "backup") return Backup();
    if (o_.command == "restore-point") return Restore();
    if (o_.action == "delete") return Delete();
    if (o_.action == "rename") return Rename();
    return List();
  }

 private:
  void Line(const std::string& text) { io_.Write(text + kNl); }

  int List() {
    Line(std::string(kTextBackupFolderLabel) + p_.FolderText());
    const auto& rows = p_.Rows();
    if (rows.empty()) {
      Line("没有还原点。");
      return kExitOk;
    }
    for (size_t r = 0; r < rows.size(); ++r) {
      const auto& row = rows[r];
      // The printed number is the one SelectRow expects back. Reload puts the last stored point
      // first, so number 1 is the end of the store.
      Line(std::to_string(r + 1) + ". " + row.cells[0] + "  |  " + row.cells[1] + "  |  " + row.cells[2] +
           "  |  " + row.cells[3] + "  |  " + row.cells[4] + (row.grey ? "  (待执行的PE备份)" : ""));
      // A WIM file can hold several images, so the file name alone does not identify the point.
      Line("   " + row.item.FileName + (row.item.ImageType == kPointWim ? " #" + std::to_string(row.item.Index) : ""));
    }
    return kExitOk;
  }

  // Selects the row the options name; false with a message when there is none.
  bool SelectRow() {
    // The option counts from 1: with 3 rows, 3 selects row index 2, while 0 and 4 are refused.
    if (o_.pointRow < 1 || o_.pointRow > static_cast<int>(p_.Rows().size())) {
      Line("没有序号为 " + std::to_string(o_.pointRow) + " 的还原点（共 " + std::to_string(p_.Rows().size()) + " 个）。");
      return false;
    }
    p_.Select(o_.pointRow - 1);
    const auto& row = p_.Rows()[static_cast<size_t>(o_.pointRow - 1)];
    Line("还原点: " + row.cells[0] + "  (" + row.cells[3] + ", " + row.cells[4] + ")");
    return true;
  }

  int Backup() {
    const BackupDialogSetup setup = p_.BackupSetup();
    // BackupSetup always offers Ghost, so the list is never empty; WIM comes first when it is
    // offered and is then the default.
    uint8_t type = setup.typeValues.front();
    // A negative type means that the default stays. A given type must be among those offered on
    // this computer.
    if (o_.imageType >= 0) {
      type = static_cast<uint8_t>(o_.imageType);
      bool offered = false;
      for (uint8_t v : setup.typeValues) offered = offered || v == type;
      if (!offered) {
        Line("本机不能做增量备份：需要 Windows Vista 或更高版本，以及可用的卷影复制服务。");
        return kExitRefused;
      }
    }
    const std::string description = o_.description.empty() ? setup.description : o_.description;
    // The presenter's Backup does not check the description itself, so this has to come before it.
    if (const std::string refusal = p_.CheckDescription(description, type); !refusal.empty()) {
      Line(refusal);
      return kExitRefused;
    }
    Line(std::string("备份: ") + kRestorePointFormatNames[type] + "  " + kRestorePointCompressions[o_.compression] +
         "  描述: " + Trim(description));
    Line("映像文件: " + engine_->NewImagePath(type));
    // Only a growing list proves a WIM backup: 4 rows before and 4 after means no point was added,
    // even if no error was reported.
    const size_t before = p_.Rows().size();
    const int code = Chain([&] { return p_.Backup(description, o_.compression, type); });
    if (code != kExitOk) return code;
    if (type == kPointWim) {
      if (p_.Rows().size() <= before) {
        Line("备份没有完成，没有新的还原点。");
        return kExitFailed;
      }
      Line("系统备份完成。");
      return List();
    }
    // A Ghost backup is only prepared at this point; the image is made later in the PE.
    return OneShotEnd();
  }

  int Restore() {
    if (!SelectRow()) return kExitUsage;
    if (!p_.RestoreEnabled()) {
      Line("该还原点是待执行的PE任务的文件，不能还原。");
      return kExitRefused;
    }
    // Success here means that the restore was prepared, not that it has run.
    const int code = Chain([&] { return p_.Restore(); });
    return code == kExitOk ? OneShotEnd() : code;
  }

  int Delete() {
    if (!SelectRow()) return kExitUsage;
    // For the file of a pending task this one call covers both the cancelling of the task and the
    // deletion that follows.
    const int code = Chain([&] { return p_.Delete(); });
    if (code == kExitOk) Line("还原点已删除。");
    return code;
  }

  int Rename() {
    if (!SelectRow()) return kExitUsage;
    const uint8_t type = p_.Rows()[static_cast<size_t>(o_.pointRow - 1)].item.ImageType;
    if (const std::string refusal = p_.CheckDescription(o_.description, type); !refusal.empty()) {
      Line(refusal);
      return kExitRefused;
    }
    const int code = Chain([&] { return p_.Rename(o_.description); });
    if (code == kExitOk) Line("还原点描述已更新。");
    return code;
  }

  // After a Ghost backup or a restore was prepared: the task waits for the
  // next start, or the computer restarts now.
  int OneShotEnd() {
    if (!p_.RestartRequested()) {
      Line("任务已写入，下次启动计算机时在PE环境中执行。");
      return kExitOk;
    }
    Line("正在重启计算机...");
    // The task is already written, so a failed restart loses nothing and the user can restart by
    // hand.
    if (!platform::Shell().RestartComputer()) {
      Line("无法重启计算机，请手动重启：任务已写入。");
      return kExitFailed;
    }
    return kExitOk;
  }

  // Starts the page's action and runs its requests to their end; the exit code.
  template <typename Start>
  int Chain(Start start) {
    auto& slots = e_.work.slots;
    auto forward = [this](TTaskThread& task) { p_.Completed(task.kind, task.Result(), task.answer, task.results); };
    // Local install and local remove are included because the presenter requests them itself as
    // later steps of a backup, a restore or a deletion.
    for (int kind : {kTaskSystemBackup, kTaskSystemRestore, kTaskRestorePointDelete, kTaskRestorePointChange,
                     kTaskLocalInstall, kTaskLocalRemove})
      slots.completed[kind] = forward;
    slots.OnImageProgress = [this](int owner, int percent) {
      if (owner != kOwnerBackup) return;
      // The presenter fills in its caption only when the progress is opened, so the first report
      // opens it before the line is printed.
      if (p_.ProgressReported(p_.WaitingFor(), percent)) p_.OpenProgress(p_.WaitingFor());
      // Prints the first report, then steps of at least 10, and 100. From the start, 0 is printed,
      // 5 is skipped and 10 is printed.
      if (percent < lastPercent_ + 10 && percent != 100 && lastPercent_ >= 0) return;
      lastPercent_ = percent;
      char line[32];
      std::snprintf(line, sizeof line, "[%3d%%] ", percent);
      io_.Write(line + p_.Progress().caption + kNl);
    };
    slots.OnProgress = [this](const TTaskProgress& progress) {
      if (progress.owner != kOwnerBackup || progress.stage.empty() || progress.stage == lastStage_) return;
      lastStage_ = progress.stage;
      char line[32];
      std::snprintf(line, sizeof line, "[%3lld%%] ", static_cast<long long>(progress.position));
      io_.Write(line + progress.stage + kNl);
    };
    const int informedBefore = informed_;
    // A start that fails with a notice counts as failed; one that fails silently, such as a
    // declined question, counts as refused.
    if (!start()) return informed_ > informedBefore ? kExitFailed : kExitRefused;
    bool stopping = false;
    while (p_.Working()) {
      if (io_.Interrupted() && !stopping) {
        stopping = true;
        Line(kTextStopping);
        // A stoppable tool is waited for, so the loop goes on until its completion arrives.
        // Otherwise the tasks are cancelled and the command ends at once.
        if (e_.ImagingToolStoppable()) {
          // The tool stops and the task still completes: the image file stays as it was.
          e_.StopImagingTool();
        } else {
          e_.work.CancelTasks();
          Line("已取消。");
          return kExitRefused;
        }
      }
      ui_.Pump();
      platform::Clock().Sleep(20);
    }
    // An interrupted run is reported as refused, whatever its completion said.
    if (stopping) {
      Line("已取消。");
      return kExitRefused;
    }
    return informed_ > informedBefore ? kExitFailed : kExitOk;
  }

  const ConsoleOptions& o_;
  TEngine& e_;
  platform::IUiInvoker& ui_;
  IConsoleIo& io_;
  // Must stay declared before p_, which is built from it: members are constructed in this order
  // and destroyed in reverse.
  std::unique_ptr<IRestorePointEngine> engine_;
  TRestorePointPresenter p_;
  int informed_ = 0;
  int lastPercent_ = -1;
  std::string lastStage_;
};

}  // namespace

int RunRestorePointConsole(const ConsoleOptions& options, TEngine& engine, platform::IUiInvoker& ui,
                           IConsoleIo& io) {
  // Bad options end here with the help text, before the engine is touched.
  if (!options.error.empty()) {
    io.Write(options.error + kNl + kNl + ConsoleHelp());
    return kExitUsage;
  }
  return PointConsole(options, engine, ui, io).Run();
}

}  // namespace vbx
