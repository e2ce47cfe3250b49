/*
 * Runs the software page's logic without a window: it hooks itself to the engine's completion and
 * download slots, has the presenter request the list, then prints the rows or drives one row's
 * button through a download. The slots are connected before the list is requested, and the rows
 * exist only after the list task has completed and ListDone has run. Each wait is a polling loop
 * that pumps the invoker.
 */
#include "presenters/SoftwareConsole.h"

#include <cstdio>

#include "core/Path.h"
#include "core/TextHelpers.h"
#include "platform/Clock.h"
#include "presenters/SoftwarePresenter.h"
#include "tasks/Engine.h"

namespace vbx {

namespace {

constexpr const char* kNl = "\r\n";
// How long the console waits for the work thread's first network probe.
constexpr uint32_t kNetworkWaitMs = 15000;

// The page's engine without icons: a console shows none.
class ConsoleSoftwareEngine : public TEngineSoftware {
 public:
  using TEngineSoftware::TEngineSoftware;
  // ListDone requests an icon for each item that has an icon address but no icon yet; the empty
  // body drops those requests.
  void RequestIcon(const online::PSoftItem&) override {}
};

class SoftwareConsole {
 public:
  SoftwareConsole(const ConsoleOptions& o, TEngine& e, platform::IUiInvoker& ui, IConsoleIo& io)
      : o_(o), e_(e), ui_(ui), io_(io), engine_(e), p_(engine_, [this](const Prompt& q) { return e_.Ask(q); }) {}

  // The slots live in the engine and their handlers capture this object, so they must be emptied
  // here; a later report would otherwise call into a destroyed object.
  ~SoftwareConsole() {
    e_.work.slots.completed[kTaskSoftwareList] = nullptr;
    if (!e_.updateLinks) return;
    auto& downloads = e_.updateLinks->slots;
    downloads.OnDownloadProgress = nullptr;
    downloads.OnDownloadFailed = nullptr;
    downloads.OnDownloadFinished = nullptr;
  }

  int Run() {
    e_.disks.RefreshAndScan();
    Connect();
    WaitForNetwork();
    p_.Show();
    // The completion handler only raises listed_, whatever the task's outcome; success is decided
    // afterwards by ListDone, which checks that the catalogue is loaded.
    if (!Pump([this] { return listed_; })) return Cancelled();
    p_.ListDone();
    if (!p_.State().listShown) {
      if (!e_.work.IsOnline()) Line("离线状态，无法获取软件列表。");
      Line(e_.software.ErrorText.empty() ? std::string(online::kTextCatalogueFailed) : e_.software.ErrorText);
      return kExitFailed;
    }
    if (o_.action == "get") return Get();
    List();
    return kExitOk;
  }

 private:
  void Line(const std::string& text) { io_.Write(text + kNl); }

  int Cancelled() {
    Line("已取消。");
    return kExitRefused;
  }

  void Connect() {
    e_.work.slots.completed[kTaskSoftwareList] = [this](TTaskThread&) { listed_ = true; };
    if (!e_.updateLinks) return;
    auto& downloads = e_.updateLinks->slots;
    downloads.OnDownloadProgress = [this](const online::DownloadView& view) {
      p_.DownloadProgress(view);
      if (view.owner == online::kSoftwareDownloadOwner) Percent(view.name, view.percent);
    };
    downloads.OnDownloadFailed = [this](const online::DownloadView& view) { p_.DownloadFailed(view); };
    downloads.OnDownloadFinished = [this](const online::DownloadView& view) { p_.DownloadFinished(view); };
  }

  // The catalogue is fetched only while online: the first probe decides.
  void WaitForNetwork() {
    // Running out of time is not an error: Run requests the list anyway.
    auto& clock = platform::Clock();
    const uint32_t start = clock.Ticks();
    while (clock.Ticks() - start < kNetworkWaitMs) {
      const int status = e_.work.NetworkStatus();
      if (status != 0 && status != kNetChecking) return;
      if (io_.Interrupted()) return;
      ui_.Pump();
      clock.Sleep(20);
    }
  }

  // Pumps the invoker until done() holds; false when the user interrupted.
  template <typename Done>
  bool Pump(Done done) {
    // done() is tested before the interrupt, so work that has already ended counts as ended. An
    // interrupt cancels the list task only; a running download is left for Get to stop.
    while (!done()) {
      if (io_.Interrupted()) {
        e_.work.CancelTasks({kTaskSoftwareList});
        return false;
      }
      ui_.Pump();
      platform::Clock().Sleep(20);
    }
    return true;
  }

  // The starting -1 lets the first report through, even 0. After a line at 12, a report of 21 is
  // skipped (below 22) and 22 is printed; 100 passes even after 95, but a repeated 100 does not.
  void Percent(const std::string& what, int percent) {
    // A line every tenth, and one at the end.
    if (percent == lastPercent_ || (lastPercent_ >= 0 && percent < lastPercent_ + 10 && percent != 100)) return;
    lastPercent_ = percent;
    char head[16];
    std::snprintf(head, sizeof head, "[%3d%%] ", percent);
    Line(head + what);
  }

  void List() {
    const auto& rows = p_.State().rows;
    Line("软件 (" + std::to_string(rows.size()) + "):");
    for (const SoftRow& row : rows) {
      const online::TSoftItem& item = *row.item;
      const bool child = item.Key.find(':') != std::string::npos;
      std::string text = std::string(child ? "    " : "") + item.Key + "  " + row.caption;
      if (!row.sizeText.empty()) text += "  " + row.sizeText;
      if (!row.timeText.empty()) text += "  " + row.timeText;
      text += row.button == kTextSoftDownloaded ? "  [已下载]" : "  [未下载]";
      Line(text);
    }
  }

  // The row the command names: its key, or its name (letter case aside).
  int FindRow() {
    const auto& rows = p_.State().rows;
    // An exact key wins at once, before names are looked at. A name counts only when a single row
    // has it: with two matches the result is -1 and the user must give a key.
    std::vector<int> found;
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i].item->Key == o_.entry) return static_cast<int>(i);
    for (size_t i = 0; i < rows.size(); ++i)
      if (path::SameText(Trim(rows[i].caption), o_.entry)) found.push_back(static_cast<int>(i));
    if (found.size() == 1) return found.front();
    Line(found.empty() ? "软件列表中没有 \"" + o_.entry + "\"（用 soft 查看编号）。"
                       : "\"" + o_.entry + "\" 不止一个，请用 soft 列出的编号指定。");
    return -1;
  }

  int Get() {
    const int index = FindRow();
    if (index < 0) return kExitUsage;
    const size_t row = static_cast<size_t>(index);
    const online::PSoftItem item = p_.State().rows[row].item;
    Line("软件: " + item->Name);
    if (!item->File.empty()) Line("保存到: " + item->File);
    // Taken before the click, because ClickButton asks before downloading an existing file again.
    // If no download runs afterwards, this tells a declined question from an entry that cannot be
    // downloaded.
    const bool before = p_.State().rows[row].button == kTextSoftDownloaded;
    p_.ClickButton(row);
    if (!p_.State().rows[row].downloading) {
      if (before) return Cancelled();
      Line("无法下载该软件：目录中没有它的下载地址、校验值或可用的文件名。");
      return kExitFailed;
    }
    if (!Pump([&] { return !p_.State().rows[row].downloading; })) {
      Line(kTextStoppingDownload);
      // On a row that is downloading, the same click means stop.
      p_.ClickButton(row);
      return Cancelled();
    }
    const SoftRow& done = p_.State().rows[row];
    // The button alone is not enough: after a failure it still reads as downloaded if the engine
    // reports the item as downloaded, so the failure text is tested too.
    if (!done.failure.empty() || done.button != kTextSoftDownloaded) {
      // The failed task leaves the queue; its file was deleted there.
      engine_.StopDownload(item);
      Line("下载失败: " + (done.failure.empty() ? std::string("未知错误") : done.failure));
      return kExitFailed;
    }
    Line("校验成功: " + item->File);
    if (item->CopiedTo.empty()) Line("没有找到带 VBX 文件夹的启动盘，未复制。");
    for (const std::string& folder : item->CopiedTo)
      Line("已复制到 " + folder + "\\" + path::ExtractFileName(item->File));
    return kExitOk;
  }

  static constexpr const char* kTextStoppingDownload = "正在停止下载...";

  const ConsoleOptions& o_;
  TEngine& e_;
  platform::IUiInvoker& ui_;
  IConsoleIo& io_;
  // Must stay declared above p_: members are built in this order, and p_ is given a reference to
  // engine_.
  ConsoleSoftwareEngine engine_;
  TSoftwarePresenter p_;
  bool listed_ = false;
  int lastPercent_ = -1;
};

}  // namespace

int RunSoftwareConsole(const ConsoleOptions& options, TEngine& engine, platform::IUiInvoker& ui, IConsoleIo& io) {
  return SoftwareConsole(options, engine, ui, io).Run();
}

}  // namespace vbx
