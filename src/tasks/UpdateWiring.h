// Joins the update service and the download queue to the work thread: the
// component check before tasks, the download poll of the loop, the update and
// all-components procedures, and the completion glue (digest checks, then
// installation), with the user interface reached through DownloadSlots.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "online/UpdateFormPresenter.h"

namespace vbx {
class TWorkThread;
class TTaskThread;
namespace platform {
class IUiInvoker;
}
}  // namespace vbx

namespace vbx::online {

class TUpdateClass;
class TXunleiClass;
struct TDownloadFileItem;

// Filled by the main window; every slot is called on the user-interface thread.
struct DownloadSlots {
  std::function<void(uint8_t owner, uint8_t title)> OnDownloadStarted;  // owner 1: show the update window
  std::function<void(const DownloadView&)> OnDownloadProgress;
  std::function<void(const DownloadView&)> OnDownloadFailed;  // shown once per failure
  std::function<void(const DownloadView&)> OnDownloadFinished;  // one task done (verified)
  std::function<void(uint8_t owner)> OnDownloadsDone;           // the batch finished
  std::function<void()> OnDownloadsCancelled;
  // After RequestStop: the queue has let go of every download (also when
  // nothing was downloading).
  std::function<void()> OnDownloadsStopped;
  // The owners of the other download kinds take their verified files here
  // (work thread): online images (kind 1) and software packages (kind 2).
  std::function<void(TDownloadFileItem&)> imageDownloaded;
  std::function<void(TDownloadFileItem&)> softwareDownloaded;
  // Failure reports to the usage statistics (online images): name, failure text.
  std::function<void(const std::string& name, const std::string& text)> reportImageFailure;
};

// What the composition root keeps: the slots to fill and the requests the
// user-interface thread makes of the queue (run by the work thread before its
// next poll, so the user-interface thread never waits on the queue's lock).
class UpdateServiceLinks {
 public:
  DownloadSlots slots;
  void RequestRetryFailed() { retry_ = true; }
  void RequestCancelAll() { cancelAll_ = true; }
  // Closing: every download is cancelled and OnDownloadsStopped follows.
  void RequestStop() {
    stopNotify_ = true;
    cancelAll_ = true;
  }
  bool UpdateRunning() const { return updateRunning_; }
  // The answer to the online-edition question (kAskOnlineEdition), given by
  // the handler of OnAskDownload while the check waits for it.
  void AnswerDownload(bool proceed) { answer_ = proceed; }
  // A new program file was put in place: the program restarts when it closes.
  bool ProgramStaged() const { return programStaged_; }
  // The text of the last installation that failed (empty: none since the
  // check or update began).
  std::string InstallError() const {
    std::lock_guard<std::mutex> guard(errorLock_);
    return installError_;
  }

 private:
  friend struct UpdateWiringAccess;
  std::atomic<bool> retry_{false};
  std::atomic<bool> cancelAll_{false};
  std::atomic<bool> stopNotify_{false};
  std::atomic<bool> updateRunning_{false};
  std::atomic<bool> updateDownloaded_{false};  // the update task checks again after its downloads
  std::atomic<bool> answer_{false};
  std::atomic<bool> programStaged_{false};
  mutable std::mutex errorLock_;
  std::string installError_;
};

// The prompt numbers the work thread's OnAskDownload slot passes.
inline constexpr int kAskNeedComponents = 0;  // components needed: informational, "不再显示"
inline constexpr int kAskOnlineEdition = 1;   // online edition: OK lets the download proceed

// Sets the work thread's hooks (componentCheck, pollDownloads, stopDownloads,
// updateDocumentHeld, updateComplete), the procedures of kinds 8 and 24, the
// service's and the queue's events, and the progress records of kind 12 while
// a downloaded image is checked. All four objects must outlive the work thread;
// the queue must be destroyed before the service (its tasks point at the
// service's items, and dropping them tells the service).
std::shared_ptr<UpdateServiceLinks> InstallUpdateService(TWorkThread& work, TUpdateClass& update,
                                                         TXunleiClass& downloads,
                                                         platform::IUiInvoker& ui);

// At program exit, before the work thread is stopped: the document request in
// progress is aborted and the queue stops polling and cancels its downloads.
void ShutdownUpdateService(TUpdateClass& update, TXunleiClass& downloads);

// The component check before a task, as the hook runs it (exposed for tests).
bool RunComponentCheck(TTaskThread& task, TUpdateClass& update, UpdateServiceLinks& links,
                       platform::IUiInvoker& ui);

// The task groups and check mode of a kind's component check.
struct CheckMask {
  uint8_t mask = 0;
  uint8_t mode = 0;
};
CheckMask ComponentMask(int kind, int peVersion);

inline constexpr const char* kTextComponentsIncomplete =
    "程序组件不完整，请关闭杀毒软件后联网下载，%s或前往官网（%s）下载完整版使用";
inline constexpr const char* kTextServerMaintenance = "服务器正在维护，请稍后重试";
inline constexpr const char* kTextOfflineOnly = "离线状态，仅文件备份还原可用";
// A downloaded file that could not be put in place; the installer's own text
// follows after a blank line.
inline constexpr const char* kTextInstallFailed = "更新文件安装失败，请关闭杀毒软件后重试。";
// The progress window's line for such a file, and for a file the signed
// document gives no whole-file digest for (it is neither installed nor deleted).
inline constexpr const char* kTextInstallFailedShort = "文件安装失败";
inline constexpr const char* kTextCannotVerify = "文件无法校验";

}  // namespace vbx::online
