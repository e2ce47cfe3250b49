/*
 * Runs the reinstall wizard from the command line by driving the same presenter the window uses.
 * Run goes through fixed stages: check the computer, choose an image, wait for download and
 * backup, confirm, write the install task and, if requested, restart. Work and download callbacks
 * feed the presenter and print progress, while Wait pumps until the presenter has no request left.
 * Each stage returns an exit code, and the first one that is not kExitOk ends the run. Prompts
 * pass through Answer, whose count of information messages later separates a reported failure from
 * a plain refusal.
 */
#include "presenters/ReinstallConsole.h"

#include <cstdio>

#include "core/Path.h"
#include "core/TextHelpers.h"
#include "tasks/UpdateWiring.h"
#include "platform/Clock.h"
#include "platform/Platform.h"
#include "presenters/ReinstallPresenter.h"
#include "presenters/RestorePointPresenter.h"
#include "tasks/Engine.h"

namespace vbx {

namespace {

constexpr const char* kNl = "\r\n";
const char* const kTypeNames[3] = {"WIM", "Ghost", "ISO"};

class ReinstallConsole {
 public:
  ReinstallConsole(const ConsoleOptions& o, TEngine& e, platform::IUiInvoker& ui, IConsoleIo& io)
      : o_(o), e_(e), ui_(ui), io_(io), engine_(MakeReinstallEngine(e)),
        p_(*engine_, [this](const Prompt& q) { return Answer(q); }) {}

  int Run() {
    e_.disks.RefreshAndScan();
    e_.RefreshLocalState();
    // The callbacks must be in place before Check opens the wizard, because its Wait depends on
    // completions reaching the presenter.
    Connect();
    if (const int code = Check(); code != kExitOk) return code;
    p_.SetBackupFirst(o_.backupFirst);
    if (const int code = Choose(); code != kExitOk) return code;
    if (const int code = Wait(); code != kExitOk) return code;
    // Waiting can end without a usable image, for example after a failed download, so the rows are
    // printed to show which step fell short.
    if (!p_.InstallEnabled()) {
      Rows();
      Line("映像没有准备好，不能安装。");
      return kExitFailed;
    }
    // A type beyond the table prints as the first name; image 2 of a WIM file reads "path #2
    // (WIM)".
    const std::string image = p_.ImageFile() + " #" + std::to_string(p_.ImageIndex()) + " (" +
                              kTypeNames[p_.ImageType() < 3 ? p_.ImageType() : 0] + ")";
    Line("映像: " + image);
    Prompt go;
    go.caption = kTextReinstallCaption;
    go.text = "将在PE环境中用 " + image +
              " 重装系统，系统分区上的数据会被清除。现在准备PE环境并写入安装任务吗？";
    go.buttons = PromptButtons::YesNo;
    go.icon = PromptIcon::Question;
    go.defaultAnswer = PromptAnswer::No;
    if (e_.Ask(go) != PromptAnswer::Yes) {
      Line("已取消。");
      return kExitRefused;
    }
    const int before = informed_;
    p_.InstallNow();
    // No running work means InstallNow posted nothing. If an information message appeared
    // meanwhile, that counts as a failure; otherwise it counts as a refusal.
    if (!p_.Working()) return informed_ > before ? kExitFailed : kExitRefused;
    if (const int code = Wait(); code != kExitOk) return code;
    if (!p_.TaskWritten()) return kExitFailed;
    // Without a restart the written task is already a success, as it takes effect at the next
    // start.
    if (!p_.RestartRequested()) {
      Line("安装任务已写入，下次启动计算机时在PE环境中安装系统。");
      return kExitOk;
    }
    Line("正在重启计算机...");
    if (!platform::Shell().RestartComputer()) {
      Line("无法重启计算机，请手动重启：安装任务已写入。");
      return kExitFailed;
    }
    return kExitOk;
  }

 private:
  void Line(const std::string& text) { io_.Write(text + kNl); }

  // Questions go to the console; the one-shot question is answered by
  // /restart (the restart never happens without it).
  PromptAnswer Answer(const Prompt& q) {
    // Boxes with just an OK button are counted as well as shown; Run and Choose compare the count
    // before and after a step.
    if (q.buttons == PromptButtons::Ok) {
      ++informed_;
      return e_.Ask(q);
    }
    // The question is recognised by its text, so it must keep coming from OneShotQuestion. It is
    // echoed with its check box and answered here, without reaching the engine's Ask.
    if (q.text == OneShotQuestion().text) {
      Line(std::string(kNl) + q.text);
      if (!q.checkBox.empty())
        Line(std::string(q.checked && *q.checked ? "[x] " : "[ ] ") + q.checkBox);
      Line(o_.restart ? "> Yes" : "> No");
      return o_.restart ? PromptAnswer::Yes : PromptAnswer::No;
    }
    return e_.Ask(q);
  }

  void Connect() {
    auto& slots = e_.work.slots;
    slots.OnProgress = [this](const TTaskProgress& record) {
      if (record.owner != kOwnerReinstall) return;
      p_.TaskProgress(record);
      // Image checks report positions, not stages: 512 of 2048 gives 25, and a maximum of zero
      // gives 0 instead of a division by zero. Other kinds print a stage just when it differs from
      // the last one.
      if (record.kind == kTaskImageDigest) {
        Percent("正在校验", record.maximum > 0 ? static_cast<int>(record.position * 100 / record.maximum) : 0);
      } else if (!record.stage.empty() && record.stage != lastStage_) {
        lastStage_ = record.stage;
        Line(record.kind == kTaskLocalInstall ? ProgressText(record) : record.stage);
      }
    };
    auto forward = [this](TTaskThread& task) {
      // Local install and remove also run for other owners, whose completions must not advance the
      // wizard. The remaining kinds registered below are forwarded whatever their owner.
      if ((task.kind == kTaskLocalInstall || task.kind == kTaskLocalRemove) && task.params.owner != kOwnerReinstall)
        return;
      p_.Completed(task.kind, task.Result(), task.results);
    };
    for (int kind : {kTaskReinstallPrep, kTaskPreReinstallBackup, kTaskReinstallCancel, kTaskImageSearch, kTaskIsoScan,
                     kTaskLocalInstall, kTaskLocalRemove})
      slots.completed[kind] = forward;
    slots.OnImageProgress = [this](int owner, int percent) {
      if (owner != kOwnerReinstall) return;
      p_.BackupProgress(percent);
      Percent(kTextSystemBackupRow, percent);
    };
    // Without update links there are no download slots to connect, and the work callbacks above
    // are enough for a local image.
    if (!e_.updateLinks) return;
    auto& downloads = e_.updateLinks->slots;
    downloads.OnDownloadProgress = [this](const online::DownloadView& view) {
      // The presenter receives views of every owner; the owner test below limits just the
      // printing.
      p_.DownloadProgress(view);
      if (view.owner != kOwnerReinstall) return;
      const ProgressRow& row = p_.Row(kRowDownload);
      Percent(row.name + "  " + row.status + "  剩余 " + row.timeText, row.percent);
    };
    downloads.OnDownloadFailed = [this](const online::DownloadView& view) { p_.DownloadFailed(view); };
    downloads.OnDownloadFinished = [this](const online::DownloadView& view) {
      p_.DownloadFinished(view);
      if (view.owner == kOwnerReinstall && p_.Row(kRowDownload).percent == 100)
        Line(std::string(kTextVerified) + ": " + p_.Row(kRowDownload).name);
    };
    downloads.OnDownloadsCancelled = [this] { p_.DownloadsCancelled(); };
  }

  // A progress line every tenth (and at the end) of one thing.
  void Percent(const std::string& what, int percent) {
    // The key is the text before the first double blank, so a changing status or remaining time
    // does not count as a new item: "name  status  剩余 ..." has the key "name".
    const std::string key = what.substr(0, what.find("  "));
    // After 30, a 35 is dropped and a 40 is printed; 100 gets through even after 95. The next test
    // stops a repeated 100 from printing twice.
    if (key == percentKey_ && percent < lastPercent_ + 10 && percent != 100) return;
    if (key == percentKey_ && percent == lastPercent_) return;
    percentKey_ = key;
    lastPercent_ = percent;
    char head[16];
    std::snprintf(head, sizeof head, "[%3d%%] ", percent);
    Line(head + what);
  }

  void Rows() {
    for (WizardRow r : {kRowDownload, kRowSystemBackup, kRowFileBackup}) {
      const ProgressRow& row = p_.Row(r);
      if (row.visible) Line("  " + row.name + ": " + row.status);
    }
  }

  // Pumps until the wizard's requests have ended; Ctrl+C cancels them.
  int Wait() {
    bool cancelling = false;
    while (p_.Working()) {
      // The flag makes the cancel happen once, even if Interrupted keeps returning true. On the
      // progress page the loop goes on until the presenter's requests have ended; on other pages
      // the tasks are cancelled and the method returns at once.
      if (io_.Interrupted() && !cancelling) {
        cancelling = true;
        Line(kTextStopping);
        if (p_.Page() == WizardPage::Progress) {
          p_.Cancel();
        } else {
          e_.work.CancelTasks();
          Line("已取消。");
          return kExitRefused;
        }
      }
      ui_.Pump();
      platform::Clock().Sleep(20);
    }
    // An interrupted run reports a refusal even if the work ended normally in the meantime.
    if (cancelling) {
      Line("已取消。");
      return kExitRefused;
    }
    return kExitOk;
  }

  int Check() {
    p_.Open();
    // The view is read after the wait, because Open only starts the checks that fill it.
    if (const int code = Wait(); code != kExitOk) return code;
    const PrepView& v = p_.Prep();
    Line(kTextCpuLabel + v.cpu);
    // The label stands on the first line; further lines get six blanks in its place.
    for (size_t i = 0; i < v.memory.size(); ++i) Line((i ? "      " : std::string(kTextMemoryLabel)) + v.memory[i]);
    for (size_t i = 0; i < v.disks.size(); ++i) Line((i ? "      " : std::string(kTextDiskLabel)) + v.disks[i]);
    Line(kTextSystemLabel + v.system);
    Line(kTextNetworkLabel + v.network);
    if (!v.nextEnabled) {
      const std::string problems = e_.EnvironmentError();
      if (!problems.empty()) Line(problems);
      Line("本机不能重装系统：系统信息或引导配置检测没有通过，或在线系统列表无法获取。");
      return kExitRefused;
    }
    return kExitOk;
  }

  // The key of the entry the command names: its key, its caption or its
  // name (letter case aside); empty with a message when none or several.
  std::string FindEntry() {
    auto& c = e_.computerInfo;
    if (!c.CatalogueLoaded) {
      Line(c.ErrorText.empty() ? std::string(online::kTextCatalogueFailed) : c.ErrorText);
      return {};
    }
    // An exact key wins, so a caption equal to another entry's key cannot make the choice
    // ambiguous.
    if (c.Find(o_.entry)) return o_.entry;
    std::vector<std::string> keys;
    for (const online::TOnlineOSItem* item : c.DisplayOrder()) {
      std::string caption = item->Name;
      // Walking up the parents builds the full caption: "Pro" under "Windows 10" becomes "Windows
      // 10 Pro". Either that or the bare name matches, and an item is added once even if both do.
      for (const auto* up = item->Parent; up; up = up->Parent) caption = up->Name + " " + caption;
      if (path::SameText(caption, o_.entry) || path::SameText(item->Name, o_.entry)) keys.push_back(item->Key);
    }
    if (keys.size() == 1) return keys.front();
    Line(keys.empty() ? "在线系统列表中没有 \"" + o_.entry + "\"（用 catalogue 查看编号）。"
                      : "\"" + o_.entry + "\" 不止一个，请用 catalogue 列出的编号指定。");
    return {};
  }

  // The image inside a WIM file: /edition:n, or the only one.
  int ChooseImage(const std::vector<ImageChoice>& images) {
    // The edition is compared with the image's own index, but the position in the list is
    // returned: with indexes 1 and 3, /edition:3 returns 1. Edition 0 means not given and accepts
    // just a single-image file.
    for (size_t i = 0; i < images.size(); ++i)
      if (o_.edition ? images[i].index == o_.edition : images.size() == 1) return static_cast<int>(i);
    Line(o_.edition ? "映像文件中没有第 " + std::to_string(o_.edition) + " 个映像：" : std::string("映像文件中有多个映像，请用 /edition:<n> 指定："));
    for (const auto& image : images)
      Line("  " + std::to_string(image.index) + ". " + image.name + "  " + FormatByteSize(static_cast<int64_t>(image.bytes)) +
           (image.time.empty() ? "" : "  " + image.time));
    // Remembered so that Choose can report a usage error; -1 alone does not reach it.
    choiceRefused_ = true;
    return -1;
  }

  int Choose() {
    const int before = informed_;
    auto chooser = [this](const std::vector<ImageChoice>& images) { return ChooseImage(images); };
    if (!o_.path.empty()) {
      if (!platform::Files().FileExists(o_.path)) {
        Line("映像文件不存在: " + o_.path);
        return kExitUsage;
      }
      p_.ChooseLocalFile(o_.path);
      p_.NextLocal(chooser);
      // An ISO is opened by the work thread first.
      if (const int code = Wait(); code != kExitOk) return code;
    } else {
      const std::string key = FindEntry();
      if (key.empty()) return kExitRefused;
      const online::TOnlineOSItem* item = e_.computerInfo.Find(key);
      if (!p_.ChooseOnlineEntry(key)) {
        Line(item && item->Support == online::kSupportNone ? "本机不支持该系统。"
                                                            : "\"" + o_.entry + "\" 不是可以安装的映像。");
        return kExitRefused;
      }
      if (p_.Page() == WizardPage::Progress) Line("下载: " + item->Url + " -> " + item->File);
    }
    // Reaching the progress page is the sign of success. Otherwise an unresolved edition is a
    // usage error, a message shown since the start of this method is a failure, and anything else
    // is a refusal.
    if (p_.Page() != WizardPage::Progress) return choiceRefused_ ? kExitUsage : informed_ > before ? kExitFailed : kExitRefused;
    return kExitOk;
  }

  const ConsoleOptions& o_;
  TEngine& e_;
  platform::IUiInvoker& ui_;
  IConsoleIo& io_;
  // Declared before p_, which holds a reference to it: members are built in this order and
  // destroyed in reverse.
  std::unique_ptr<IReinstallEngine> engine_;
  TReinstallPresenter p_;
  int informed_ = 0;
  bool choiceRefused_ = false;
  std::string lastStage_;
  std::string percentKey_;
  int lastPercent_ = -1;
};

}  // namespace

int RunReinstallConsole(const ConsoleOptions& options, TEngine& engine, platform::IUiInvoker& ui, IConsoleIo& io) {
  // The options are held by reference, which works because the object lives no longer than this
  // call.
  return ReinstallConsole(options, engine, ui, io).Run();
}

}  // namespace vbx
