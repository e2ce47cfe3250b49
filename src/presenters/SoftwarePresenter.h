// The software page without its window: the catalogue's rows (caption,
// size, time, the information of the expanded row, the download button and
// bar), the icons asked for, and what the button and the download
// notifications change. A view shows State() and forwards the clicks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "online/SoftwareClass.h"
#include "online/UpdateFormPresenter.h"
#include "tasks/Prompts.h"

namespace vbx {

class TEngine;

inline constexpr const char* kTextSoftDownload = "下载";
inline constexpr const char* kTextSoftDownloaded = "已下载";
inline constexpr const char* kTextSoftCancel = "取消";
inline constexpr const char* kTextSoftAgain = "文件已存在，是否重新下载？";
inline constexpr const char* kTextSoftSizeLabel = "大小: ";
inline constexpr const char* kTextSoftTimeLabel = "更新时间: ";

// What the page asks of the engine; the main window binds it to the real one.
class ISoftwareEngine {
 public:
  virtual ~ISoftwareEngine() = default;
  virtual void RequestList() = 0;
  virtual void RequestIcon(const online::PSoftItem& item) = 0;
  virtual bool CatalogueLoaded() = 0;
  virtual std::vector<online::PSoftItem> Items() = 0;
  // The entry's local file has the catalogue's digest.
  virtual bool IsDownloaded(const online::TSoftItem& item) = 0;
  virtual bool StartDownload(const online::PSoftItem& item) = 0;
  virtual void StopDownload(const online::PSoftItem& item) = 0;
  // The entry a download of the queue is for (null: not a catalogue entry).
  virtual online::PSoftItem ItemOfDownload(const void* queueItem) = 0;
  virtual std::string FormatSize(int64_t bytes) = 0;
};

// The engine over the real one.
class TEngineSoftware : public ISoftwareEngine {
 public:
  explicit TEngineSoftware(TEngine& engine) : e_(engine) {}
  void RequestList() override;
  void RequestIcon(const online::PSoftItem& item) override;
  bool CatalogueLoaded() override;
  std::vector<online::PSoftItem> Items() override;
  bool IsDownloaded(const online::TSoftItem& item) override;
  bool StartDownload(const online::PSoftItem& item) override;
  void StopDownload(const online::PSoftItem& item) override;
  online::PSoftItem ItemOfDownload(const void* queueItem) override;
  std::string FormatSize(int64_t bytes) override;

 private:
  TEngine& e_;
};

struct SoftRow {
  online::PSoftItem item;
  std::string caption;
  std::string sizeText;  // "大小: …"; empty when the size is unknown
  std::string timeText;  // "更新时间: …"; empty when none
  std::string info;      // shown only while expanded
  bool expanded = false;
  bool downloading = false;
  bool barVisible = false;
  bool timeVisible = true;
  int percent = 0;
  std::string button = kTextSoftDownload;
  bool buttonEnabled = true;
  std::string failure;  // the last download's failure, shown in place of the time
};

struct SoftPageState {
  bool requested = false;  // the catalogue was asked for
  bool loading = false;
  bool noNetwork = false;  // the no-network picture in place of the list
  bool listShown = false;
  std::vector<SoftRow> rows;
};

class TSoftwarePresenter {
 public:
  TSoftwarePresenter(ISoftwareEngine& engine, PromptFunction ask) : e_(engine), ask_(std::move(ask)) {}

  // The page is shown: the first time the catalogue is asked for.
  void Show();
  // The catalogue task completed: the picture or the rebuilt list; icons
  // that are not there yet are asked for.
  void ListDone();
  // The row's caption clicked: it opens, every other closes.
  void ClickRow(size_t row);
  // The row's button.
  void ClickButton(size_t row);
  // Download notifications of the queue; those of other owners are ignored.
  void DownloadProgress(const online::DownloadView& view);
  void DownloadFinished(const online::DownloadView& view);
  void DownloadFailed(const online::DownloadView& view);

  // Called when the state changed in the middle of a click (the button was
  // disabled before a question is asked), so that the view shows it.
  std::function<void()> changed;

  const SoftPageState& State() const { return state_; }
  // The row of an entry; -1 when not listed.
  int RowOf(const online::TSoftItem* item) const;

 private:
  SoftRow MakeRow(const online::PSoftItem& item);
  int RowOfDownload(const online::DownloadView& view);
  void EnterDownloading(SoftRow& row);
  void LeaveDownloading(SoftRow& row, const char* button);

  ISoftwareEngine& e_;
  PromptFunction ask_;
  SoftPageState state_;
};

}  // namespace vbx
