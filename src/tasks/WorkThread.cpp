/*
 * Runs queued tasks on their own threads and brings their progress and results back to the
 * user-interface thread. Request only queues a task; the loop thread's RunCycle launches it, and
 * Body runs the procedure registered for its kind. Reports pass through HandleProgress and the end
 * through Complete to HandleCompletion, which picks a retry, a status or the page's slot by kind.
 * The same loop probes the network and advances the progress between reports. lock_ guards the
 * task list and current progress, and is released before calls into the user-interface thread,
 * which may need it. Shutdown ends the loop first, then the tasks.
 */
#include "tasks/WorkThread.h"

#include "tasks/LocalModeTask.h"

#include <algorithm>
#include <condition_variable>
#include <optional>

#include "core/AppConfig.h"
#include "core/BuildSettings.h"
#include "core/EnvProbes.h"
#include "core/Path.h"
#include "core/Runner.h"
#include "disk/PartitionManager.h"
#include "disk/DiskManager.h"

namespace vbx {
namespace {

constexpr uint32_t kForever = 0xFFFFFFFFu;

// a - b for wrapping tick counts.
int64_t TickDiff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

// An empty list matches every kind, so CancelTasks given one stops all running tasks.
bool InSet(const std::vector<int>& kinds, int kind) {
  return kinds.empty() || std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

}  // namespace

// ---------------------------------------------------------------- task thread

TTaskThread::TTaskThread(TWorkThread& ownerThread, uint8_t taskKind)
    : owner(ownerThread),
      cancel(std::make_shared<std::atomic<bool>>(false)),
      kind(taskKind),
      started_(platform::Clock().NewEvent(true)),
      wake_(platform::Clock().NewEvent(true)) {
  progress.kind = taskKind;
}

// The calls a task posted, and the thread that hands them to the
// user-interface thread (started with the first call).
struct TTaskThread::PostQueue {
  // Guards calls, delivering and closing; the condition variable signals a change to any of them.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::function<void()>> calls;
  // True while a batch has left calls but has not finished running, a time when an empty calls
  // list does not yet mean that everything was delivered.
  bool delivering = false;
  bool closing = false;
  std::thread deliverer;
};

// The task thread is joined first so that it can post nothing more. The deliverer must be joined
// too, because destroying a joinable std::thread ends the program.
TTaskThread::~TTaskThread() {
  Join();
  ClosePosted();
}

void TTaskThread::Start() {
  launched_ = true;
  thread_ = std::thread([this] { Body(); });
}

void TTaskThread::Join() {
  if (thread_.joinable()) thread_.join();
}

void TTaskThread::Body() {
  // This has to come before anything that takes the owner's lock_: RunCycle holds that lock while
  // it waits for this event, so the two threads would block each other.
  started_->Set();
  // Every tool the task runs ends, with what it started, when the task is stopped.
  RunnerStopScope stopScope(cancel.get());
  progress.kind = kind;
  progress.disk = params.disk;
  result_.clear();

  bool run = true;
  // A false from the hook skips the procedure but not the completion below, so any result text the
  // hook set still reaches the page.
  if (NeedsComponentCheck(kind) && owner.hooks.componentCheck) run = owner.hooks.componentCheck(*this);
  if (run) {
    if (owner.procedures[kind]) {
      owner.procedures[kind](*this);
    } else {
      // A kind without a procedure ends as a failure, since HandleCompletion takes only an empty
      // result for success.
      SetResult(kTextNotAvailable);
    }
  }
  // The completion call ends every task that was not told to stop.
  if (!completed_ && !Terminated()) Complete();
  // Posted calls are finished or dropped before the task is marked finished, because the owner may
  // join and erase it from then on.
  ClosePosted();
  finished_ = true;
}

// A stop can come from CancelTasks, from the shared cancel flag that the tool runner also watches,
// or from the shutdown of the whole work thread.
bool TTaskThread::Stopped() const { return Terminated() || cancel->load() || owner.stopping_; }

// Calls posted after a stop are dropped silently. The queue is created by the first call, before
// there is a lock to hold, so a task must post from one thread.
void TTaskThread::Post(std::function<void()> call) {
  if (Stopped()) return;
  if (!posted_) posted_ = std::make_unique<PostQueue>();
  std::lock_guard<std::mutex> guard(posted_->lock);
  posted_->calls.push_back(std::move(call));
  if (!posted_->deliverer.joinable()) posted_->deliverer = std::thread([this] { DeliverPosted(); });
  posted_->changed.notify_all();
}

void TTaskThread::DeliverPosted() {
  PostQueue& queue = *posted_;
  std::unique_lock<std::mutex> guard(queue.lock);
  for (;;) {
    queue.changed.wait(guard, [&] { return !queue.calls.empty() || queue.closing; });
    // Closing alone does not end the loop: calls still waiting are taken first, and the thread
    // leaves only when none remain.
    if (queue.calls.empty()) return;
    // Everything posted so far goes in one call to the user-interface thread.
    std::vector<std::function<void()>> batch;
    batch.swap(queue.calls);
    queue.delivering = true;
    // The lock is released during the call so that the task can go on posting while the
    // user-interface thread works through this batch.
    guard.unlock();
    // After a stop the batch is dropped, but delivering is still reset below, or DrainPosted would
    // wait forever. The batch is captured by reference, so Invoke must not return before the call
    // has run.
    if (!Stopped())
      owner.ui_.Invoke([this, &batch] {
        // Tested again there: a stop made on that thread holds at once.
        for (const auto& call : batch) {
          if (Stopped()) break;
          call();
        }
      });
    guard.lock();
    queue.delivering = false;
    queue.changed.notify_all();
  }
}

void TTaskThread::DrainPosted() {
  if (!posted_) return;
  std::unique_lock<std::mutex> guard(posted_->lock);
  posted_->changed.wait(guard, [&] { return posted_->calls.empty() && !posted_->delivering; });
}

// Runs at the end of Body and again in the destructor; the joinable test makes the second call
// harmless.
void TTaskThread::ClosePosted() {
  if (!posted_) return;
  {
    std::lock_guard<std::mutex> guard(posted_->lock);
    posted_->closing = true;
    posted_->changed.notify_all();
  }
  if (posted_->deliverer.joinable()) posted_->deliverer.join();
}

// Kind and disk were put into the record by Body. A duration and a target beyond the position let
// Interpolate move the bar until the next report.
void TTaskThread::ReportProgress(const std::string& stage, int64_t position, uint32_t durationMs,
                                 int64_t target) {
  progress.stage = stage.size() > 255 ? stage.substr(0, 255) : stage;
  progress.position = position;
  progress.target = target;
  progress.expectedDuration = durationMs;
  progress.owner = params.owner;
  owner.HandleProgress(progress);
}

// True only when the disk is ready; diskWait_ keeps the reason otherwise. There are two stages:
// wait until the disk is no longer in use, then ask until it answers. A negative disk number skips
// both.
bool TTaskThread::WaitForDisk() {
  const DiskQueries& disks = owner.diskQueries;
  auto end = [this](DiskWait outcome) {
    diskWait_ = outcome;
    return outcome == DiskWait::Ready;
  };
  if (params.disk >= 0) {
    // The wait is bounded: a stick pulled out reads as "in use" too (it no
    // longer opens), and the disk list is not refreshed while a task runs.
    const uint32_t start = platform::Clock().Ticks();
    std::optional<uint32_t> awaySince;
    while (!Terminated() && disks.inUse(params.disk)) {
      const uint32_t now = platform::Clock().Ticks();
      if (disks.gone && disks.gone(params.disk)) {
        // The disk must stay gone without a break for the whole grace time; one sighting in
        // between starts the count again.
        if (!awaySince) awaySince = now;
        if (TickDiff(now, *awaySince) >= disks.goneGraceMs) return end(DiskWait::Gone);
      } else {
        awaySince.reset();
      }
      // Counted from the start of the wait and not reset by anything, so this limit also ends a
      // wait in which the disk comes and goes.
      if (TickDiff(now, start) >= disks.busyLimitMs) return end(DiskWait::Busy);
      if (wake_->Wait(100)) break;
    }
  }
  if (Terminated()) return end(DiskWait::Stopped);
  if (params.disk < 0) return end(DiskWait::Ready);
  bool answers = false;
  // Four questions with a second between them, so a silent disk is given up after about three
  // seconds of pauses. The last question has no pause after it.
  for (int attempt = 0; attempt < 4; ++attempt) {
    answers = disks.answers(params.disk);
    if (answers || attempt == 3) break;
    if (wake_->Wait(1000) && Terminated()) return end(DiskWait::Stopped);
  }
  return end(answers ? DiskWait::Ready : DiskWait::Silent);
}

// A procedure may call this early to tell the page before it does further work. completed_ then
// keeps Body from reporting the same task twice.
void TTaskThread::Complete() {
  if (completed_ || Terminated() || owner.stopping_) return;
  completed_ = true;
  // What the task posted reaches the pages before its completion does.
  DrainPosted();
  owner.ui_.Invoke([this] { owner.HandleCompletion(*this); });
}

// The text is also the outcome: a procedure that leaves it empty has succeeded. The lock is needed
// because the task thread writes it and the user-interface thread reads it.
void TTaskThread::SetResult(const std::string& text) {
  std::lock_guard<std::mutex> lock(resultLock_);
  result_ = text;
}

std::string TTaskThread::Result() const {
  std::lock_guard<std::mutex> lock(resultLock_);
  return result_;
}

// ---------------------------------------------------------------- work thread

TWorkThread::TWorkThread(TAppConfig& config, TDiskManager& disks, IUiInvoker& ui,
                         INetworkProbe& network)
    : probeAddress(Settings().captivePortalProbe),
      config_(config),
      disks_(disks),
      ui_(ui),
      network_(network),
      stopEvent_(platform::Clock().NewEvent(true)) {
  procedures[kTaskDiskRefresh] = [this](TTaskThread& task) { DiskRefreshProcedure(task); };
  // Stops the downloads (when the adapter exists) and the two backup kinds.
  procedures[kTaskReinstallCancel] = [this](TTaskThread&) {
    if (hooks.stopDownloads) hooks.stopDownloads();
    // The list must not be empty or name this task's own kind: CancelTasks waits until the chosen
    // tasks have finished, and this one would wait for itself.
    CancelTasks({kTaskPreReinstallBackup, kTaskPreReinstallFiles});
  };
  // Tasks and completions ask about disks through these replaceable functions. WaitForDisk tests
  // whether gone is set before using it; the others are called untested and must not be empty.
  diskQueries.refreshAndScan = [this] { return disks_.RefreshAndScan(); };
  diskQueries.listChanged = [this] { return disks_.Changed(); };
  diskQueries.inUse = [this](int disk) { return disks_.IsDiskInUse(disk); };
  diskQueries.answers = [this](int disk) { return disks_.CanQueryGeometry(disk); };
  diskQueries.gone = [this](int disk) { return disks_.IsDiskGone(disk); };
}

TWorkThread::~TWorkThread() { Stop(); }

// A second call while the loop thread exists does nothing. Stop leaves stopping_ set and it is not
// cleared here, so a loop started afterwards would end at once.
void TWorkThread::Start() {
  if (loop_.joinable()) return;
  loopEnded_ = false;
  loop_ = std::thread([this] { Loop(); });
}

// To be called on the user-interface thread, since it pumps that thread's calls while it waits for
// the loop and then for the tasks.
void TWorkThread::Stop() {
  stopping_ = true;
  stopEvent_->Set();
  if (loop_.joinable()) {
    // The loop may be waiting on a call to this (the user-interface) thread.
    while (!loopEnded_) {
      ui_.Pump();
      platform::SystemClock().Sleep(1);
    }
    loop_.join();
  }
  // With the loop joined, no further task can be launched while the running ones are waited for.
  CancelTasks();
  std::lock_guard<std::mutex> lock(lock_);
  tasks_.clear();
}

void TWorkThread::Loop() {
  if (hooks.threadStarted) hooks.threadStarted();
  // A failed data file check turns branch mode off before the first cycle, so the network status
  // is never chosen by the old setting.
  if (config_.BranchMode && hooks.checkDataFiles && !hooks.checkDataFiles())
    config_.SetBranchMode(false);
  while (!stopping_) {
    RunCycle();
    // Sets the pace of the cycles; Stop sets the event, which cuts the pause short.
    stopEvent_->Wait(10);
  }
  if (hooks.threadEnding) hooks.threadEnding();
  // Set after the ending hook, because Stop ceases to pump once it sees this and a hook waiting on
  // the user-interface thread would then hang.
  loopEnded_ = true;
}

void TWorkThread::RunCycle() {
  ProbeNetwork();
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Going backwards keeps the remaining indexes valid after an erase. It also means that of
    // several requests waiting in one pass, the newest is launched first.
    for (size_t i = tasks_.size(); i-- > 0;) {
      TTaskThread& task = *tasks_[i];
      if (!task.launched_) {
        if (stopping_) continue;
        task.Start();
        task.started_->Wait(kForever);
      } else if (task.Finished()) {
        task.Join();
        tasks_.erase(tasks_.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  Interpolate();
  if (hooks.pollDownloads) hooks.pollDownloads();
}

// The parameters are set before the task enters the list, since the loop may launch it as soon as
// the lock is free.
void TWorkThread::Request(uint8_t kind, const TaskParams& params) {
  auto task = std::make_unique<TTaskThread>(*this, kind);
  task->params = params;
  std::lock_guard<std::mutex> lock(lock_);
  tasks_.push_back(std::move(task));
}

// singlePass leaves out the local state refresh that follows the scan; waitFirst delays the scan
// by one second.
void TWorkThread::RequestDiskRefresh(bool singlePass, bool waitFirst) {
  TaskParams params;
  params.singlePass = singlePass;
  params.waitFirst = waitFirst;
  Request(kTaskDiskRefresh, params);
}

void TWorkThread::RequestUSBRestore(int disk) {
  TaskParams p;
  p.disk = disk;
  Request(kTaskUSBRestore, p);
}

void TWorkThread::RequestUSBMake(int disk, std::shared_ptr<void> makeParameters) {
  TaskParams p;
  p.disk = disk;
  p.record = std::move(makeParameters);
  Request(kTaskUSBMake, p);
}

// The general fields of TaskParams mean something different for each kind. Here flagA is the EFI
// choice and textA the operation id, and the procedure has to read them the same way.
void TWorkThread::RequestUSBUpgrade(int disk, bool efi, const std::string& operationId) {
  TaskParams p;
  p.disk = disk;
  p.flagA = efi;
  p.textA = operationId;
  Request(kTaskUSBUpgrade, p);
}

void TWorkThread::RequestLocalInstall(std::shared_ptr<void> options, int mode) {
  TaskParams p;
  p.number = mode;
  p.record = std::move(options);
  Request(kTaskLocalInstall, p);
}

// Returns false and queues nothing when the Windows drive is unknown or not among the listed
// partitions. Number 5 makes HandleCompletion report this install with mode 1.
bool TWorkThread::RequestLocalInstallForTask(bool flag, uint8_t owner) {
  const std::string drive = path::ExtractFileDrive(GetWindowsDir());
  if (drive.empty() || !disks_.Partitions().PartitionByLetter(drive)) return false;
  auto options = std::make_shared<TLocalInstallOptions>();
  options->letter = drive;
  options->bootMode = 0;
  options->title = "Veltrobox_WinPE";
  options->waitTime = 5;
  options->makeDefault = true;
  options->mode = 5;
  TaskParams p;
  p.number = 5;
  p.flagA = flag;
  p.taskPending = true;
  p.owner = owner;
  p.record = options;
  Request(kTaskLocalInstall, p);
  return true;
}

void TWorkThread::RequestLocalRemove(int kind, bool removeFiles, uint8_t owner) {
  TaskParams p;
  p.owner = owner;
  p.number = kind;
  p.flagA = kind == 4;
  p.flagB = removeFiles;
  Request(kTaskLocalRemove, p);
}

void TWorkThread::RequestSimBoot(int disk, const std::string& image, int option) {
  TaskParams p;
  p.disk = disk;
  p.path = image;
  p.number = option;
  Request(kTaskSimBoot, p);
}

void TWorkThread::RequestUpgradeCheck(int disk, const std::string& caption) {
  TaskParams p;
  p.disk = disk;
  p.textA = caption;
  Request(kTaskUpgradeCheck, p);
}

void TWorkThread::RequestReinstallPrep() {
  TaskParams p;
  p.owner = kOwnerReinstall;
  Request(kTaskReinstallPrep, p);
}

void TWorkThread::RequestPreReinstallFiles(bool flag) {
  TaskParams p;
  p.flagA = flag;
  Request(kTaskPreReinstallFiles, p);
}

// The mask passes through a signed field; casting it back to uint32_t restores every bit, the
// highest included.
void TWorkThread::RequestDriverBackup(uint32_t mask, uint8_t owner) {
  TaskParams p;
  p.number = static_cast<int>(mask);
  p.owner = owner;
  Request(kTaskDriverBackup, p);
}

void TWorkThread::RequestRestoreFiles(uint32_t mask, uint8_t owner) {
  TaskParams p;
  p.number = static_cast<int>(mask);
  p.owner = owner;
  Request(kTaskRestoreFiles, p);
}

// Only image type 1 sets flagA, so all other types look alike to the task. number is the
// compression here but the image index in a restore.
void TWorkThread::RequestSystemBackup(const std::string& imagePath, const std::string& description,
                                      int compression, int imageType) {
  TaskParams p;
  p.path = imagePath;
  p.textA = description;
  p.number = compression;
  p.flagA = imageType == 1;
  p.owner = kOwnerBackup;
  Request(kTaskSystemBackup, p);
}

void TWorkThread::RequestSystemRestore(const std::string& imagePath, int imageType, int index) {
  TaskParams p;
  p.path = imagePath;
  p.flagA = imageType == 1;
  p.number = index;
  p.owner = kOwnerBackup;
  Request(kTaskSystemRestore, p);
}

void TWorkThread::RequestRestorePointDelete(std::shared_ptr<void> point) {
  TaskParams p;
  p.record = std::move(point);
  p.owner = kOwnerBackup;
  Request(kTaskRestorePointDelete, p);
}

void TWorkThread::RequestRestorePointChange(std::shared_ptr<void> point, const std::string& text) {
  TaskParams p;
  p.record = std::move(point);
  p.textA = text;
  p.owner = kOwnerBackup;
  Request(kTaskRestorePointChange, p);
}

void TWorkThread::RequestImageSearch(const std::vector<std::string>& fileNames, uint8_t owner,
                                     bool flag, int depth) {
  TaskParams p;
  // The task searches by the extensions of the names it is given.
  for (const auto& name : fileNames) {
    std::string ext = path::ExtractFileExt(name);
    // Names without an extension are left out and repeats are kept: "a.wim", "readme" and "b.wim"
    // give two equal entries.
    if (!ext.empty()) p.names.push_back(ext);
  }
  p.owner = owner;
  p.flagA = flag;
  p.number = depth;
  Request(kTaskImageSearch, p);
}

void TWorkThread::RequestIsoScan(const std::string& isoPath) {
  TaskParams p;
  p.path = isoPath;
  Request(kTaskIsoScan, p);
}

void TWorkThread::RequestIsoMake(const std::string& isoPath) {
  TaskParams p;
  p.path = isoPath;
  Request(kTaskIsoMake, p);
}

void TWorkThread::RequestFileTransfer(const std::string& filePath, bool flag, uint8_t owner) {
  TaskParams p;
  p.path = filePath;
  p.flagA = flag;
  p.owner = owner;
  Request(kTaskFileTransfer, p);
}

void TWorkThread::RequestSoftwareAction(std::shared_ptr<void> item) {
  TaskParams p;
  p.record = std::move(item);
  Request(kTaskSoftwareAction, p);
}

void TWorkThread::RequestUpdateCheck(bool checkOnly) {
  TaskParams params;
  params.checkOnly = checkOnly;
  Request(kTaskUpdateCheck, params);
}

void TWorkThread::RequestAllComponents(bool checkOnly) {
  TaskParams params;
  params.checkOnly = checkOnly;
  Request(kTaskAllComponents, params);
}

// A task that is queued but not yet launched does not count, so this can still be false right
// after a request.
bool TWorkThread::IsBusy() {
  std::lock_guard<std::mutex> lock(lock_);
  return std::any_of(tasks_.begin(), tasks_.end(), [](const auto& t) {
    return t->launched_ && !t->Finished() && !IsBackgroundKind(t->kind);
  });
}

// Without FixedInstall the answer is false whatever the network state.
bool TWorkThread::IsOnline() const {
  return config_.FixedInstall && (internet_.load() || connected_.load());
}

size_t TWorkThread::TaskCount() {
  std::lock_guard<std::mutex> lock(lock_);
  return tasks_.size();
}

// Blocks until every matching launched task has finished. Matching requests not yet launched are
// not cancelled and can start later, unless the work thread is stopping. The caller must not hold
// lock_; it is released between passes because a task may need it to reach its end.
void TWorkThread::CancelTasks(const std::vector<int>& kinds) {
  for (;;) {
    bool running = false;
    {
      std::lock_guard<std::mutex> lock(lock_);
      for (auto& t : tasks_) {
        if (!InSet(kinds, t->kind) || !t->launched_ || t->Finished()) continue;
        running = true;
        // Set before the wake event, since WaitForDisk tests for termination as soon as the event
        // ends its wait.
        t->terminated_ = true;
        t->wake_->Set();
        *t->cancel = true;
      }
    }
    if (!running) break;
    // A stopping task may be waiting on a call to this thread.
    ui_.Pump();
    platform::SystemClock().Sleep(10);
  }
  std::lock_guard<std::mutex> lock(lock_);
  FreeFinished();
}

// The caller holds lock_. Tasks that were never launched are dropped only during shutdown; joining
// one does nothing because it has no thread.
void TWorkThread::FreeFinished() {
  for (size_t i = tasks_.size(); i-- > 0;) {
    TTaskThread& task = *tasks_[i];
    if ((task.launched_ && task.Finished()) || (!task.launched_ && stopping_)) {
      task.Join();
      tasks_.erase(tasks_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

std::string TWorkThread::ResultText() const {
  std::lock_guard<std::mutex> lock(resultLock_);
  return resultText_;
}

TTaskProgress TWorkThread::CurrentProgress() {
  std::lock_guard<std::mutex> lock(lock_);
  return current_;
}

// ---------------------------------------------------------------- progress

void TWorkThread::HandleProgress(const TTaskProgress& record) {
  // The slot gets a copy because it runs after the lock is released, when the loop may already
  // have advanced the record.
  TTaskProgress copy;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (!IsInterpolatedKind(record.kind)) current_ = TTaskProgress{};
    current_ = record;
    current_.receivedTick = platform::Clock().Ticks();
    if (current_.receivedTick == 0) current_.receivedTick = 1;  // 0 means "never received"
    // The fixed base from which Interpolate works out its step time, while position itself moves
    // on.
    current_.startPosition = record.position;
    copy = current_;
  }
  if (!stopping_ && slots.OnProgress) ui_.Invoke([this, copy] { slots.OnProgress(copy); });
}

void TWorkThread::Interpolate() {
  TTaskProgress copy;
  bool notify = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    TTaskProgress& p = current_;
    // Stops one short of the target, which only a real report can reach. As position never falls
    // below startPosition, the test also keeps the divisor below at 2 or more.
    if (IsInterpolatedKind(p.kind) && p.receivedTick != 0 && p.position < p.target - 1 &&
        p.expectedDuration != 0) {
      // From 10 to 60 in 5000 ms gives 5000 / 50 = 100 ms a step, ending at 59. A duration shorter
      // than the number of steps gives 0, which means one step in each cycle.
      const int64_t interval = p.expectedDuration / (p.target - p.startPosition);
      // A new report restarts the step clock, or the first step could come at once on the strength
      // of time that passed before it.
      if (TickDiff(lastStepTick_, p.receivedTick) < 0) lastStepTick_ = p.receivedTick;
      const uint32_t now = platform::Clock().Ticks();
      if (TickDiff(now, lastStepTick_) >= interval) {
        ++p.position;
        // Counted from now and not from when the step was due, so a late cycle adds one step and
        // does not catch up.
        lastStepTick_ = now;
        copy = p;
        notify = true;
      }
    }
  }
  if (notify && !stopping_ && slots.OnProgress) ui_.Invoke([this, copy] { slots.OnProgress(copy); });
}

void TWorkThread::ClearProgress() {
  std::lock_guard<std::mutex> lock(lock_);
  current_ = TTaskProgress{};
}

// ---------------------------------------------------------------- network

void TWorkThread::ProbeNetwork() {
  bool connected = false;
  if (network_.HasListManager()) {
    try {
      connected = network_.ConnectedState() && network_.ManagerIsConnected();
      internet_ = connected ? network_.ManagerIsConnectedToInternet() : false;
    } catch (...) {
      // If the list manager fails, the plain connection state is used and internet_ normally keeps
      // its last value.
      connected = network_.ConnectedState();
    }
  } else {
    connected = network_.ConnectedState();
  }
  connected_ = connected;

  // Without FixedInstall the status is fixed and neither the checker nor an update request is
  // started from here.
  if (!config_.FixedInstall) {
    SetStatus(kNetComponentsComplete);
    return;
  }
  const uint32_t now = platform::Clock().Ticks();
  // The connection flags above are renewed in every cycle, but the handling below runs at most
  // once a second. The first pass is let through at once.
  if (probedOnce_ && TickDiff(now, lastProbeTick_) < 1000) return;
  if (!connected || !network_.ConnectedState()) {
    NetworkHandler(false);
  } else if (internet_) {
    NetworkHandler(true);
  } else if (!network_.CheckerBusy()) {
    bool first;
    {
      std::lock_guard<std::mutex> lock(netLock_);
      first = !checkerStarted_;
      checkerStarted_ = true;
    }
    // Shown for the first check only; later checks would otherwise replace a settled status again
    // and again.
    if (first) SetStatus(kNetChecking);
    network_.StartChecker(probeAddress, [this](bool online) { NetworkHandler(online); });
  }
  probedOnce_ = true;
  lastProbeTick_ = now;
}

void TWorkThread::NetworkHandler(bool online) {
  // Decisions are collected under netLock_ and carried out after its release, because the status
  // call and the hooks run code that may wait or come back here.
  bool requestCheck = false, startStats = false, startDrivers = false;
  int status = 0;
  {
    std::lock_guard<std::mutex> lock(netLock_);
    const int value = online ? 1 : 0;
    // Only a change counts, so repeated equal answers from the probe do not queue an update check
    // each time.
    if (value == previousInternet_) return;
    previousInternet_ = value;
    if (online) {
      status = kNetOnlineFetching;
      requestCheck = true;
      // Both services start once, at the first time online. The update check is repeated whenever
      // the connection returns.
      startStats = !statisticsStarted_;
      startDrivers = !driverServiceStarted_;
      statisticsStarted_ = true;
      driverServiceStarted_ = true;
    } else {
      status = config_.BranchMode ? kNetOfflineLocal : kNetOffline;
    }
  }
  SetStatus(status);
  if (requestCheck) {
    if (config_.VersionChanged) RequestAllComponents(true);
    else RequestUpdateCheck(true);
  }
  if (startStats && hooks.startStatistics) hooks.startStatistics();
  if (startDrivers && hooks.startDriverService) hooks.startDriverService();
}

void TWorkThread::SetStatus(int status) {
  // The exchange is atomic, so of two threads setting the same status only one reports it. The
  // value is stored even when no slot is set, and is not sent again later.
  if (lastStatus_.exchange(status) == status) return;
  if (!stopping_ && slots.OnNetworkState) ui_.Invoke([this, status] { slots.OnNetworkState(status); });
}

// ---------------------------------------------------------------- completion

void TWorkThread::CallSlot(TTaskThread& task) {
  if (slots.completed[task.kind]) slots.completed[task.kind](task);
}

void TWorkThread::HandleCompletion(TTaskThread& task) {
  {
    // Stored before any slot runs, so that a slot calling ResultText gets this task's text.
    std::lock_guard<std::mutex> lock(resultLock_);
    resultText_ = task.Result();
  }
  const bool success = task.Result().empty();
  switch (task.kind) {
    case kTaskDiskRefresh:
      // An unchanged list is scanned again, since a new device may take time to appear. With
      // diskRetry_ starting at 0, three repeats raise it to 3 and the fourth completion calls the
      // slot regardless.
      if (diskQueries.listChanged() || diskRetry_ > 2) {
        diskRetry_ = 0;
        CallSlot(task);
      } else {
        ++diskRetry_;
        RequestDiskRefresh(true, true);
      }
      break;
    case kTaskUSBRestore:
    case kTaskLocalRemove:
    case kTaskIsoMake:
    case kTaskUpgradeCheck:
      // Cleared first, so that a page asking for the current progress in its slot does not see the
      // finished task's.
      ClearProgress();
      CallSlot(task);
      break;
    case kTaskUSBMake:
      // The retry rule reports the outcome itself (it knows the attempt's flags).
      if (!hooks.makeRetry && hooks.reportOutcome && !config_.DataIncomplete)
        hooks.reportOutcome(task, success, 0);
      // True means that another attempt is queued: the progress stays and the page hears nothing
      // until the last attempt ends.
      if (!(hooks.makeRetry && hooks.makeRetry(task))) {
        ClearProgress();
        CallSlot(task);
      }
      break;
    case kTaskUSBUpgrade:
      if (hooks.reportOutcome && !config_.DataIncomplete) hooks.reportOutcome(task, success, 0);
      ClearProgress();
      CallSlot(task);
      break;
    case kTaskLocalInstall: {
      // Numbers 2 and 4 are reported as mode 2 and all others as mode 1.
      const int mode = task.params.number == 2 || task.params.number == 4 ? 2 : 1;
      if (hooks.reportOutcome && !config_.DataIncomplete) hooks.reportOutcome(task, success, mode);
      ClearProgress();
      CallSlot(task);
      break;
    }
    case kTaskUpdateCheck: {
      // Without internet or a held document the status is server maintenance. With both but an
      // incomplete update, the status stays as it was and the page's slot decides what follows.
      const bool held = hooks.updateDocumentHeld && hooks.updateDocumentHeld();
      if (!internet_ || !held) SetStatus(kNetServerMaintenance);
      else if (hooks.updateComplete && hooks.updateComplete()) SetStatus(kNetOnlineComplete);
      CallSlot(task);
      break;
    }
    case kTaskAllComponents: {
      const bool held = hooks.updateDocumentHeld && hooks.updateDocumentHeld();
      SetStatus(internet_ && held ? kNetOnlineComplete : kNetServerMaintenance);
      // A check-only run calls the slot just when there was nothing to download and the update is
      // complete; otherwise only the status changes.
      const bool complete = hooks.updateComplete && hooks.updateComplete();
      // answer: the task had nothing to download.
      if (!task.params.checkOnly || (!task.answer && complete)) CallSlot(task);
      break;
    }
    default:
      CallSlot(task);
      break;
  }
}

// ---------------------------------------------------------------- device notices

void TWorkThread::OnDeviceArrived() {
  // Waits a second before scanning, which gives the new device time to settle. While a task is
  // running the notice is dropped, not kept for later.
  if (!IsBusy()) RequestDiskRefresh(true, true);
}

void TWorkThread::OnDeviceRemoved() {
  // A removed device needs no settling time, so the scan starts without the wait.
  if (!IsBusy()) RequestDiskRefresh(true, false);
}

// ---------------------------------------------------------------- disk refresh

void TWorkThread::DiskRefreshProcedure(TTaskThread& task) {
  // Told to stop while waiting: no refresh and no completion call.
  if (task.params.waitFirst && task.wake_->Wait(1000)) return;
  if (task.Terminated()) return;
  diskQueries.refreshAndScan();
  // Called here and not left to Body, so that the page gets the new list before the local state
  // refresh begins.
  task.Complete();
  if (!task.params.singlePass && !task.Terminated() && hooks.refreshLocalState)
    hooks.refreshLocalState();
}

}  // namespace vbx
