#include "tasks/UpdateWiring.h"

#include <cstdio>

#include "payload/PayloadDigest.h"
#include "core/AppConfig.h"
#include "core/BuildSettings.h"
#include "core/FileHelpers.h"
#include "core/Path.h"
#include "online/Signature.h"
#include "online/UpdateClass.h"
#include "online/XunleiClass.h"
#include "platform/UiInvoker.h"
#include "tasks/WorkThread.h"

namespace vbx::online {

struct UpdateWiringAccess {
  static std::atomic<bool>& Retry(UpdateServiceLinks& l) { return l.retry_; }
  static std::atomic<bool>& CancelAll(UpdateServiceLinks& l) { return l.cancelAll_; }
  static std::atomic<bool>& Running(UpdateServiceLinks& l) { return l.updateRunning_; }
  static std::atomic<bool>& StopNotify(UpdateServiceLinks& l) { return l.stopNotify_; }
  static std::atomic<bool>& Downloading(UpdateServiceLinks& l) { return l.updateDownloaded_; }
  static std::atomic<bool>& Answer(UpdateServiceLinks& l) { return l.answer_; }
  static std::atomic<bool>& Staged(UpdateServiceLinks& l) { return l.programStaged_; }
  static void SetInstallError(UpdateServiceLinks& l, const std::string& text) {
    std::lock_guard<std::mutex> guard(l.errorLock_);
    l.installError_ = text;
  }
};

namespace {

// The task whose thread is calling the update service (for its stop flag).
thread_local TTaskThread* tCurrentTask = nullptr;

struct CurrentTask {
  TTaskThread* previous;
  explicit CurrentTask(TTaskThread& task) : previous(tCurrentTask) { tCurrentTask = &task; }
  ~CurrentTask() { tCurrentTask = previous; }
};

struct ServiceLock {
  TUpdateClass& update;
  explicit ServiceLock(TUpdateClass& u) : update(u) { update.LockService(); }
  ~ServiceLock() { update.UnlockService(); }
};

std::string Upper(const std::string& s) { return path::UpperAscii(s); }

DownloadView ViewOf(TXunleiClass& downloads, const TMyDownTaskInfo& task) {
  DownloadView view;
  view.number = task.Number;
  view.total = downloads.BatchTotal();
  view.percent = downloads.Percent();
  view.speed = task.Info.speed;
  view.name = task.ItemName();
  view.title = task.Title;
  view.owner = task.Owner;
  view.failCode = task.FailCode;
  view.failText = task.FailText;
  view.item = task.FileItem();
  return view;
}

// What a task shows when its downloads ended with an installation failure.
std::string InstallFailureText(const std::string& error) {
  return std::string(kTextInstallFailed) + "\r\n\r\n" + error;
}

// Waits for the event while the task may go on; false when told to stop.
bool WaitWhileRunning(TTaskThread& task, platform::IWaitEvent& event) {
  while (!task.Terminated()) {
    if (event.Wait(100)) return true;
  }
  return false;
}

}  // namespace

CheckMask ComponentMask(int kind, int peVersion) {
  switch (kind) {
    case 3: case 4: case 26:
      return {2, 0};
    case 5:
      return {static_cast<uint8_t>(peVersion >= 1 && peVersion <= 3 ? 8u << (peVersion - 1) : 8u), 0};
    case 9:
      return {64, 0};
    case 24:
      return {3, 2};
    case 8:
      return {3, 1};
  }
  return {4, 0};
}

void ShutdownUpdateService(TUpdateClass& update, TXunleiClass& downloads) {
  update.AbortRequest();
  downloads.Shutdown();
  update.DoneEvent().Set();  // a task waiting for the downloads goes on (and sees its stop)
}

bool RunComponentCheck(TTaskThread& task, TUpdateClass& update, UpdateServiceLinks& links,
                       platform::IUiInvoker& ui) {
  CurrentTask current(task);
  TWorkThread& work = task.owner;
  TAppConfig& config = work.Config();
  const CheckMask check = ComponentMask(task.kind, config.PEVersion);
  const bool basicOnly = check.mask == 4;
  auto complete = [&] {
    return basicOnly ? update.BasicComplete.load()
                     : update.BasicComplete.load() && update.BranchComplete.load();
  };
  ServiceLock lock(update);
  UpdateWiringAccess::SetInstallError(links, "");

  if (task.kind == kTaskAllComponents && task.params.checkOnly) {
    // Another run (the network came back while the question was open) asked
    // already: the user is not asked twice.
    if (!config.VersionChanged) return false;
    update.CheckUpdate(3, true, 2, 1);
    if (update.ServiceEnabled) {
      if (!complete()) {
        // Asked only when no cached document exists; with one the task ends here.
        bool agreed = false;
        if (config.Branch.empty()) {
          auto& answer = UpdateWiringAccess::Answer(links);
          answer = false;
          if (work.slots.OnAskDownload) ui.Invoke([&] { work.slots.OnAskDownload(kAskOnlineEdition); });
          agreed = answer.exchange(false);
        }
        if (!agreed) {
          config.SetVersionChanged(false);
          return false;
        }
      }
      config.SetVersionChanged(false);
    }
  } else if (task.kind != kTaskAllComponents) {
    if (!config.GetHideDownInfo() && work.IsOnline()) {
      update.CheckUpdate(check.mask, true, check.mode, 1);
      if (update.ServiceEnabled && !complete() && work.slots.OnAskDownload)
        ui.Invoke([&] { work.slots.OnAskDownload(kAskNeedComponents); });
    }
  }

  update.CheckUpdate(check.mask, false, check.mode, 1);
  if (task.Terminated()) return false;

  if (update.ServiceEnabled) {
    if (!complete()) {
      if (work.IsOnline()) {
        if (!WaitWhileRunning(task, update.DoneEvent())) return false;
        update.CheckUpdate(check.mask, true, check.mode, 1);
        if (task.Terminated()) return false;
      }
      if (complete()) update.CacheDocument(true);
      if (!complete() && task.kind != kTaskReinstallPrep) {
        char text[1024];
        std::snprintf(text, sizeof text, kTextComponentsIncomplete, "\r\n", Settings().webSite.c_str());
        // A file that arrived but could not be installed says why.
        const std::string error = links.InstallError();
        task.SetResult(error.empty() ? std::string(text) : std::string(text) + "\r\n\r\n" + error);
        return false;
      }
    } else {
      task.answer = true;  // nothing had to be downloaded
    }
  } else if (task.kind != kTaskReinstallPrep) {
    task.SetResult(work.IsOnline() ? kTextServerMaintenance : kTextOfflineOnly);
    return false;
  }
  return true;
}

std::shared_ptr<UpdateServiceLinks> InstallUpdateService(TWorkThread& work, TUpdateClass& update,
                                                         TXunleiClass& downloads,
                                                         platform::IUiInvoker& ui) {
  auto links = std::make_shared<UpdateServiceLinks>();
  UpdateServiceLinks* l = links.get();
  auto& running = UpdateWiringAccess::Running(*l);

  // The service's surroundings.
  update.hooks.networkReachable = [&work] { return work.IsOnline(); };
  update.hooks.stopRequested = [] { return tCurrentTask && tCurrentTask->Terminated(); };
  update.hooks.titleSelector = [&running] { return static_cast<uint8_t>(running ? 1 : 0); };
  update.hooks.downloadStarted = [l, &ui, &running](uint8_t owner) {
    if (l->slots.OnDownloadStarted) {
      const uint8_t title = running ? 1 : 0;
      ui.Invoke([l, owner, title] { l->slots.OnDownloadStarted(owner, title); });
    }
  };
  // Only the update task's own check finds updates for the user; the check
  // after its downloads (what is still missing) does not ask again.
  update.OnUpdateFound = [&work, &ui, &running, l] {
    if (!running || UpdateWiringAccess::Downloading(*l) || work.IsBusy()) return;
    ui.Invoke([&work] {
      if (work.slots.OnNetworkState) work.slots.OnNetworkState(kNetOnlineComplete);
      if (work.slots.OnUpdateFound) work.slots.OnUpdateFound();
    });
  };

  // The queue's events (work thread, queue lock held).
  downloads.OnFileDigest = [](const std::string& file) { return FileDigest(file); };
  downloads.OnProgress = [l, &ui, &downloads](TMyDownTaskInfo& task) {
    if (!l->slots.OnDownloadProgress) return;
    const DownloadView view = ViewOf(downloads, task);
    ui.Invoke([l, view] { l->slots.OnDownloadProgress(view); });
  };
  downloads.OnFailureShown = [l, &ui, &downloads](TMyDownTaskInfo& task) {
    if (!l->slots.OnDownloadFailed) return;
    const DownloadView view = ViewOf(downloads, task);
    ui.Invoke([l, view] { l->slots.OnDownloadFailed(view); });
  };
  downloads.OnTaskFailed = [l](TMyDownTaskInfo& task) {
    if (task.Kind == kDownImage && task.FailCode != kFailCancelled && l->slots.reportImageFailure)
      l->slots.reportImageFailure(task.ItemName(), FailureText(task.FailCode));
  };
  downloads.OnTaskRemoved = [&update](TMyDownTaskInfo& task) {
    if (task.Kind != kDownModule) return;
    update.RemovePending(task.Module());
    // Nothing left to wait for: the waiting check goes on.
    if (update.PendingCount() == 0) update.DoneEvent().Set();
  };
  downloads.OnQueueDone = [l, &ui, &update, &downloads] {
    update.DownloadsDone();
    const uint8_t owner = downloads.LastOwner();
    if (l->slots.OnDownloadsDone) ui.Invoke([l, owner] { l->slots.OnDownloadsDone(owner); });
  };
  downloads.OnCancelled = [l, &ui, &update] {
    update.DownloadsDone();
    if (l->slots.OnDownloadsCancelled) ui.Invoke([l] { l->slots.OnDownloadsCancelled(); });
  };
  downloads.OnTaskComplete = [l, &ui, &update, &downloads, &work](TMyDownTaskInfo& task) {
    bool good = true;
    uint8_t failCode = kFailFullCheck;
    std::string failText;
    // Files are installed only when the whole file has the digest of the
    // signed document.
    const bool needFull = !update.server.publicKey.empty();
    switch (task.Kind) {
      case kDownModule: {
        TModuleItem* item = task.Module();
        good = Upper(FileDigest(task.Path)) == Upper(item->Hash);
        if (good && item->FullDigest.empty() && needFull) {
          // Nothing to verify against: not installed. A file already in place
          // is kept (the queue does not delete it) and reported.
          good = false;
          failText = kTextCannotVerify;
          UpdateWiringAccess::SetInstallError(*l, "File digest missing: " + item->Name);
        } else if (good && !item->FullDigest.empty()) {
          good = FileSha256(task.Path) == Upper(item->FullDigest);
        }
        if (good) {
          if (update.InstallDownload(task)) {
            if (item->Kind == 0) UpdateWiringAccess::Staged(*l) = true;
          } else {
            good = false;
            failCode = kFailWriteFile;
            failText = kTextInstallFailedShort;
            UpdateWiringAccess::SetInstallError(*l, update.InstallError());
          }
        }
        break;
      }
      case kDownImage: {
        TDownloadFileItem* item = task.FileItem();
        const uint8_t owner = task.Owner;
        auto progress = [&ui, &work, &downloads, owner](uint64_t done, uint64_t total, bool& cancel) {
          if (downloads.ShuttingDown()) {
            cancel = true;
            return;
          }
          TTaskProgress record;
          record.kind = kTaskImageDigest;
          record.maximum = static_cast<int64_t>(total);
          record.position = static_cast<int64_t>(done);
          record.owner = owner;
          if (work.slots.OnProgress) ui.Invoke([&work, record] { work.slots.OnProgress(record); });
        };
        good = FileDigestHex(task.Path, progress) == Upper(item->Digest) && !item->Digest.empty();
        if (good) {
          if (l->slots.imageDownloaded) l->slots.imageDownloaded(*item);
        } else if (task.Handle == kHandleAlreadyThere) {
          task.Restart = true;
        }
        break;
      }
      case kDownSoftware: {
        TDownloadFileItem* item = task.FileItem();
        // A package is run and copied to boot drives: the whole file must
        // have the SHA-256 that the signed document vouches for.
        good = Upper(FileDigest(task.Path)) == Upper(item->Digest) &&
               FullDigestMatches(task.Path, item->FullDigest);
        if (good && l->slots.softwareDownloaded) l->slots.softwareDownloaded(*item);
        break;
      }
      default:
        break;
    }
    if (!good && !downloads.CancelAllSet()) {
      task.Failed = true;
      task.FailCode = failCode;
      task.FailText = failText;
      if (downloads.OnTaskFailed) downloads.OnTaskFailed(task);
      return;
    }
    if (l->slots.OnDownloadFinished) {
      const DownloadView view = ViewOf(downloads, task);
      ui.Invoke([l, view] { l->slots.OnDownloadFinished(view); });
    }
  };

  // The work thread's hooks.
  work.hooks.componentCheck = [&update, l, &ui](TTaskThread& task) {
    return RunComponentCheck(task, update, *l, ui);
  };
  // Requests of the user-interface thread are carried out here, on the work
  // thread, so that the user-interface thread never waits for the queue.
  work.hooks.pollDownloads = [l, &downloads, &ui] {
    if (UpdateWiringAccess::Retry(*l).exchange(false)) downloads.RetryFailed();
    const bool notify = UpdateWiringAccess::StopNotify(*l).exchange(false);
    if (UpdateWiringAccess::CancelAll(*l).exchange(false)) downloads.CancelAll();
    if (notify && l->slots.OnDownloadsStopped) ui.Invoke([l] { l->slots.OnDownloadsStopped(); });
    downloads.Poll();
  };
  work.hooks.stopDownloads = [&downloads] { downloads.CancelAll(); };
  work.hooks.updateDocumentHeld = [&update] { return !update.Document().empty(); };
  work.hooks.updateComplete = [&update] {
    return !update.ProgramItem.NeedUpdate && update.BasicComplete && update.BranchComplete;
  };

  // Kind 8: the update check, and with it the update.
  work.procedures[kTaskUpdateCheck] = [&update, &running, l](TTaskThread& task) {
    CurrentTask current(task);
    running = true;
    UpdateWiringAccess::SetInstallError(*l, "");
    const CheckMask check = ComponentMask(kTaskUpdateCheck, 0);
    const bool found = update.CheckUpdate(check.mask, task.params.checkOnly, check.mode, 1);
    const bool program = update.ProgramItem.NeedUpdate;
    if (!task.params.checkOnly && (found || program) && task.owner.IsOnline()) {
      if (!WaitWhileRunning(task, update.DoneEvent())) {
        running = false;
        return;
      }
      // What is still missing after the downloads.
      UpdateWiringAccess::Downloading(*l) = true;
      update.CheckUpdate(check.mask, true, check.mode, 1);
      UpdateWiringAccess::Downloading(*l) = false;
      const std::string error = l->InstallError();
      if (!error.empty()) task.SetResult(InstallFailureText(error));
    }
    task.answer = !found && !program;  // nothing had to be downloaded
    running = false;
  };
  // Kind 24: the component check before it did the downloading.
  work.procedures[kTaskAllComponents] = [&update](TTaskThread& task) {
    update.CacheDocument(true);
    (void)task;
  };
  return links;
}

}  // namespace vbx::online
