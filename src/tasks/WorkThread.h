// The work thread: turns requests of the user interface into task threads,
// marshals their progress and completion onto the user-interface thread,
// watches the network and owns the disk inventory and the tool drivers.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/Network.h"
#include "platform/UiInvoker.h"
#include "tasks/TaskKinds.h"

namespace vbx {

class TAppConfig;
class TWorkThread;
namespace disk {
class TDiskManager;
}
using disk::TDiskManager;

using platform::INetworkProbe;
using platform::IUiInvoker;

class TTaskThread {
 public:
  TTaskThread(TWorkThread& owner, uint8_t kind);
  ~TTaskThread();
  TTaskThread(const TTaskThread&) = delete;
  TTaskThread& operator=(const TTaskThread&) = delete;

  TWorkThread& owner;
  // Shared with every tool driver the task uses; true = stop.
  const std::shared_ptr<std::atomic<bool>> cancel;
  const uint8_t kind;
  TaskParams params;
  TTaskProgress progress;
  std::vector<std::string> results;
  bool answer = false;  // a kind's yes/no outcome (upgrade check, nothing to download …)

  // Told to stop: procedures test it between steps and skip their completion.
  bool Terminated() const { return terminated_.load(); }
  void ReportProgress(const std::string& stage, int64_t position, uint32_t durationMs,
                      int64_t target);
  // Waits until the task's disk is free and answers; false when told to
  // stop, when the disk stays away for kDiskGoneGraceMs, when it stays in
  // use for kDiskBusyLimitMs, or when it does not answer. DiskWaitOutcome
  // tells which.
  bool WaitForDisk();
  enum class DiskWait { Ready, Stopped, Gone, Busy, Silent };
  DiskWait DiskWaitOutcome() const { return diskWait_; }
  // The completion call: once, at the end of the procedure (the task calls it
  // itself when the procedure did not).
  void Complete();
  // The task's result text: empty means success.
  void SetResult(const std::string& text);
  std::string Result() const;
  platform::IWaitEvent& WakeEvent() { return *wake_; }
  // Hands a call to the user-interface thread and returns at once, for a
  // task that tells many small findings and must not wait for the pages
  // each time. Called on the task's own thread. The calls run in the order
  // posted, those posted before the completion call before it; none runs
  // once the task is told to stop or its cancel flag is set.
  void Post(std::function<void()> call);

 private:
  friend class TWorkThread;
  struct PostQueue;
  void Start();
  void Body();
  bool Finished() const { return finished_.load(); }
  void Join();
  bool Stopped() const;
  void DeliverPosted();
  // Waits until every posted call ran (or was dropped by a stop).
  void DrainPosted();
  // Drains, then ends the thread that delivers the posted calls.
  void ClosePosted();

  std::unique_ptr<platform::IWaitEvent> started_;
  std::unique_ptr<platform::IWaitEvent> wake_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  DiskWait diskWait_ = DiskWait::Ready;
  bool completed_ = false;
  bool launched_ = false;
  mutable std::mutex resultLock_;
  std::string result_;
  std::unique_ptr<PostQueue> posted_;
  std::thread thread_;
};

using TaskProcedure = std::function<void(TTaskThread&)>;
using CompletionSlot = std::function<void(TTaskThread&)>;

// Slots the main window fills; every one is called on the user-interface thread.
struct WorkThreadSlots {
  std::function<void(const TTaskProgress&)> OnProgress;
  std::array<CompletionSlot, kTaskKindCount> completed;  // per kind
  std::function<void(int status)> OnNetworkState;
  std::function<void(int prompt)> OnAskDownload;
  std::function<void()> OnUpdateFound;
  // The imaging tool's output line and percentage; owner: who shows them.
  std::function<void(int owner, const std::string& text)> OnImageMessage;
  std::function<void(int owner, int percent)> OnImageProgress;
  // The restore-point list was read again.
  std::function<void()> OnRestorePointsChanged;
  // The personal-data engine's current file, and its byte counts; item: the
  // key of the profile folder being relocated (empty otherwise).
  std::function<void(int owner, const std::string& path)> OnBackupFile;
  std::function<void(int owner, const std::string& item, int64_t total, int64_t copied)> OnBackupProgress;
  // The image search met an image file (each path once, in the order of the
  // walk), before its completion lists them all.
  std::function<void(int owner, const std::string& path)> OnImageFound;
};

// What later layers add to the engine; every member has a working default.
struct WorkThreadHooks {
  // Runs before the kinds that need it; false when the task must not run
  // (the hook has then set the result text).
  std::function<bool(TTaskThread&)> componentCheck;
  // The make task's retry rule; true when it queued a retry.
  std::function<bool(TTaskThread&)> makeRetry;
  // Usage statistics of a finished task (its kind, parameters and result
  // text), with its success and mode code.
  std::function<void(TTaskThread& task, bool success, int mode)> reportOutcome;
  // The update service's state, read by the completion of kinds 8 and 24.
  std::function<bool()> updateDocumentHeld;
  std::function<bool()> updateComplete;  // no program update needed, components complete
  // Started once when the network first comes up.
  std::function<void()> startStatistics;
  std::function<void()> startDriverService;
  // Run by the loop each cycle (the download adapter's poll), and its stop.
  std::function<void()> pollDownloads;
  std::function<void()> stopDownloads;
  // Once before the loop: the integrity check of the data folder.
  std::function<bool()> checkDataFiles;
  // After a multi-pass disk refresh: the local-PE state and the restore points.
  std::function<void()> refreshLocalState;
  // Thread set-up and tear-down on the work thread (COM on Windows).
  std::function<void()> threadStarted;
  std::function<void()> threadEnding;
};

// How long a task waits for its disk to be freed by another program, and how
// long a disk may be away (a stick re-enumerated after a tool changed its
// layout comes back) before it counts as pulled out.
inline constexpr uint32_t kDiskBusyLimitMs = 60000;
inline constexpr uint32_t kDiskGoneGraceMs = 5000;

// The disk inventory's answers the engine itself relies on; bound to the
// inventory by default (tests give their own).
struct DiskQueries {
  std::function<bool()> refreshAndScan;
  std::function<bool()> listChanged;
  std::function<bool(int disk)> inUse;
  std::function<bool(int disk)> answers;
  std::function<bool(int disk)> gone;  // unset: a disk is never taken for gone
  uint32_t busyLimitMs = kDiskBusyLimitMs;
  uint32_t goneGraceMs = kDiskGoneGraceMs;
};


class TWorkThread {
 public:
  TWorkThread(TAppConfig& config, TDiskManager& disks, IUiInvoker& ui, INetworkProbe& network);
  ~TWorkThread();
  TWorkThread(const TWorkThread&) = delete;
  TWorkThread& operator=(const TWorkThread&) = delete;

  WorkThreadSlots slots;
  WorkThreadHooks hooks;
  DiskQueries diskQueries;
  // The procedure of each kind; kinds without one end with kTextNotAvailable.
  std::array<TaskProcedure, kTaskKindCount> procedures;

  // Starts the loop thread; Stop ends it (and cancels every task).
  void Start();
  void Stop();

  // Requests: each creates a task of its kind and queues it.
  void Request(uint8_t kind, const TaskParams& params = {});
  void RequestDiskRefresh(bool singlePass, bool waitFirst);
  void RequestStartupInfo() { Request(kTaskStartupInfo); }
  void RequestUSBRestore(int disk);
  void RequestUSBMake(int disk, std::shared_ptr<void> makeParameters);
  void RequestUSBUpgrade(int disk, bool efi, const std::string& operationId);
  // The options are the install's record (TLocalInstallOptions); its mode
  // goes to the completion (0 the local page, 5 the one-shot PE start).
  void RequestLocalInstall(std::shared_ptr<void> options, int mode);
  // Installs PE into the boot menu of the partition that holds the Windows
  // folder, made the default entry, for a one-shot PE start; false when no
  // listed partition holds it.
  // owner: the page that shows the progress and takes the completion.
  bool RequestLocalInstallForTask(bool flag, uint8_t owner = kOwnerMakePages);
  // kind 0 from the local page, 4 cancelling a pending PE task.
  void RequestLocalRemove(int kind, bool removeFiles, uint8_t owner = kOwnerMakePages);
  void RequestSimBoot(int disk, const std::string& image, int option);
  void RequestUpdateCheck(bool checkOnly);
  void RequestPersonalise() { Request(kTaskPersonalise); }
  void RequestUpgradeCheck(int disk, const std::string& caption);
  void RequestReinstallPrep();
  void RequestPreReinstallBackup() { Request(kTaskPreReinstallBackup); }
  void RequestPreReinstallFiles(bool flag);
  void RequestReinstallCancel() { Request(kTaskReinstallCancel); }
  // The categories of the mask (the driver backup: 1 << 3) for the owner.
  void RequestDriverBackup(uint32_t mask, uint8_t owner);
  // Saved categories put back.
  void RequestRestoreFiles(uint32_t mask, uint8_t owner);
  // imageType 0 WIM, 1 Ghost; compression 0 fast, 1 high, 2 highest.
  void RequestSystemBackup(const std::string& imagePath, const std::string& description, int compression,
                           int imageType);
  void RequestSystemRestore(const std::string& imagePath, int imageType, int index);
  void RequestRestorePointDelete(std::shared_ptr<void> point);
  void RequestRestorePointChange(std::shared_ptr<void> point, const std::string& text);
  // depth: folder levels below a drive's root searched (0: no limit).
  void RequestImageSearch(const std::vector<std::string>& fileNames, uint8_t owner, bool flag, int depth = 2);
  void RequestIsoScan(const std::string& isoPath);
  void RequestAllComponents(bool checkOnly);
  void RequestImagingToolPrep() { Request(kTaskImagingToolPrep); }
  void RequestIsoMake(const std::string& isoPath);
  void RequestFileTransfer(const std::string& path, bool flag, uint8_t owner = kOwnerTransfer);
  void RequestSoftwareList() { Request(kTaskSoftwareList); }
  void RequestSoftwareAction(std::shared_ptr<void> item);

  bool IsBusy();
  bool IsOnline() const;
  // Stops every running task of the kinds (all kinds when empty) and frees the finished ones.
  void CancelTasks(const std::vector<int>& kinds = {});

  // Device notices of the disk notifier.
  void OnDeviceArrived();
  void OnDeviceRemoved();

  // One cycle of the loop: network probe, start and free tasks, interpolation, downloads.
  void RunCycle();
  // The captive-portal address; a setting of the build by default.
  std::string probeAddress;

  // The result of the task completed last (empty = success).
  std::string ResultText() const;
  TTaskProgress CurrentProgress();
  int NetworkStatus() const { return lastStatus_.load(); }
  size_t TaskCount();
  TDiskManager& Disks() { return disks_; }
  TAppConfig& Config() { return config_; }

 private:
  friend class TTaskThread;
  void Loop();
  void HandleProgress(const TTaskProgress& record);
  void Interpolate();
  void ProbeNetwork();
  void NetworkHandler(bool online);
  void SetStatus(int status);
  void HandleCompletion(TTaskThread& task);
  void ClearProgress();
  void CallSlot(TTaskThread& task);
  void FreeFinished();
  void DiskRefreshProcedure(TTaskThread& task);

  TAppConfig& config_;
  TDiskManager& disks_;
  IUiInvoker& ui_;
  INetworkProbe& network_;

  std::mutex lock_;  // the task list and the current progress record
  std::vector<std::unique_ptr<TTaskThread>> tasks_;
  TTaskProgress current_;
  uint32_t lastStepTick_ = 0;

  mutable std::mutex resultLock_;
  std::string resultText_;

  std::mutex netLock_;
  uint32_t lastProbeTick_ = 0;
  bool probedOnce_ = false;
  std::atomic<bool> connected_{false};
  std::atomic<bool> internet_{false};
  int previousInternet_ = 255;
  std::atomic<int> lastStatus_{0};
  bool statisticsStarted_ = false;
  bool driverServiceStarted_ = false;
  int diskRetry_ = 0;  // used on the user-interface thread only

  bool checkerStarted_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> loopEnded_{true};
  std::unique_ptr<platform::IWaitEvent> stopEvent_;
  std::thread loop_;
};

}  // namespace vbx
