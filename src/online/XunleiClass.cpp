/*
 * Runs a list of downloads through an engine, one at a time, driven by repeated calls of Poll.
 * AddTask puts new tasks at the front, so the list is walked from its end to go oldest first, and
 * the doneCount_ tasks of finished batches are skipped at the tail. Poll first carries out a
 * pending cancel, then lets Passes create, start, watch and complete tasks and report through the
 * callbacks. The list is guarded by a recursive lock, held while callbacks run, so a callback may
 * call back into the queue on the same thread.
 */
#include "online/XunleiClass.h"

#include <cmath>

#include "core/AppConfig.h"
#include "core/FileHelpers.h"
#include "core/Path.h"
#include "platform/Platform.h"

namespace vbx::online {
namespace {

// The signed difference stays right when the 32-bit tick counter wraps: a = 5 and b = 0xFFFFFFFB
// give 10.
int64_t TickDiff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

bool Running(uint8_t status) {
  return status == kEngDownloading || status == kEngStartPending || status == kEngStopPending;
}

int ToPercent(double fraction) { return static_cast<int>(std::lround(fraction * 100.0)); }

std::string UpperHex(std::string s) { return path::UpperAscii(s); }

}  // namespace

std::string TMyDownTaskInfo::ItemName() const {
  if (auto* m = Module()) return m->Name;
  if (auto* f = FileItem()) return f->Name;
  return {};
}

TXunleiClass::TXunleiClass(EngineFactory factory)
    : factory_(std::move(factory)), waitEvent_(platform::Clock().NewEvent(true)) {
  lastPoll_ = platform::Clock().Ticks();
  waitEvent_->Set();
  // A fresh temporary name used as a folder; made when the first module is queued.
  const std::string name = MakeTempFileName("vbx", false);
  if (!name.empty()) downloadDir_ = path::IncludeTrailingDelimiter(name);
}

// Shutdown only sets flags, so the tasks are dropped here, while the engine still exists to delete
// its handles; the folder goes last.
TXunleiClass::~TXunleiClass() {
  Shutdown();
  waitEvent_->Set();
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    while (!tasks_.empty()) DropAt(tasks_.size() - 1);
  }
  if (engine_ && engineReady_) engine_->UnInit();
  engine_.reset();
  if (!downloadDir_.empty() && platform::Files().DirExists(downloadDir_)) DeleteTree(downloadDir_);
}

size_t TXunleiClass::TaskCount() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return tasks_.size();
}

void TXunleiClass::ForEachTask(const std::function<void(TMyDownTaskInfo&)>& f) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (size_t i = tasks_.size(); i-- > 0;)
    if (tasks_[i]) f(*tasks_[i]);
}

bool TXunleiClass::AddTask(void* item, uint8_t kind, uint8_t title, uint8_t owner) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto task = std::make_unique<TMyDownTaskInfo>();
  task->Kind = kind;
  task->Item = item;
  task->Owner = owner;
  task->Title = title;
  if (kind == kDownModule) {
    auto& fs = platform::Files();
    if (!downloadDir_.empty() && !fs.DirExists(downloadDir_)) ForceDirectories(downloadDir_);
    task->Url = task->Module()->Url;
    // The temporary file serves only to obtain an unused name; it is removed so that the download
    // can take that path.
    std::string temp = fs.CreateTempFile(downloadDir_, "vbx");
    if (!temp.empty()) fs.RemoveFile(temp);
    task->Path = downloadDir_ + path::ExtractFileName(temp);
  } else {
    if (kind == kDownImage) {
      // Only one image downloads or waits at a time.
      for (size_t i = tasks_.size(); i-- > 0;) {
        // StopTasks may remove entries, hence the fresh bounds check on each turn.
        if (i < tasks_.size() && tasks_[i] && tasks_[i]->Kind == kDownImage) StopTasks(tasks_[i].get());
      }
    }
    task->Url = task->FileItem()->Url;
    task->Path = task->FileItem()->LocalFile;
  }
  lastOwner_ = owner;
  tasks_.insert(tasks_.begin(), std::move(task));
  // Zero lets the next Poll run at once instead of waiting out its one-second interval.
  lastPoll_ = 0;
  return true;
}

bool TXunleiClass::StartEngine() {
  if (engine_ && engineReady_) return true;
  try {
    // An engine whose Init failed is kept, and the next Poll tries Init on it again.
    if (!engine_) engine_ = factory_ ? factory_() : nullptr;
    if (!engine_ || !engine_->Init()) return false;
  } catch (...) {
    return false;
  }
  engineReady_ = true;
  return true;
}

bool TXunleiClass::IsBusy() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // The total is set when Passes numbers the tasks, so a task just added does not count as busy
  // until a poll has seen it.
  return batchTotal_ > 0;
}

void TXunleiClass::Shutdown() {
  if (shuttingDown_.exchange(true)) return;
  cancelAll_ = true;
}

void TXunleiClass::CancelAll() {
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (batchTotal_ == 0) return;
    cancelAll_ = true;
    lastPoll_ = 0;
  }
  // Called after the lock is released, because StopTasks sleeps between its rounds and other
  // threads need the lock meanwhile.
  Poll();
}

bool TXunleiClass::CancelItem(void* item, bool discardPartial) {
  if (!item) return false;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (size_t i = 0; i < tasks_.size(); ++i) {
    TMyDownTaskInfo& task = *tasks_[i];
    if (task.Item != item) continue;
    // Stored before the drop, since DropAt reads it to decide about the files.
    task.DiscardPartial = discardPartial;
    DownTaskInfo info;
    const bool live = engineReady_ && task.Handle > 0 && engine_->QueryTaskInfo(task.Handle, info) &&
                      Running(info.status);
    if (live) {
      // A running task is only marked here; the next Passes reports the cancel and stops it. One
      // that is not running is dropped at once.
      task.CancelRequested = true;
    } else {
      DropAt(i);
    }
    lastPoll_ = 0;
    return true;
  }
  return false;
}

void TXunleiClass::RetryFailed() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (auto& task : tasks_) {
    if (!task || !task->Failed || !engineReady_) continue;
    if (task->Handle > 0) engine_->DeleteTask(task->Handle);
    task->Handle = kHandleNone;
    // Failed stays set on purpose: Passes looks for Failed together with Restart, clears both and
    // creates a new engine task.
    task->Restart = true;
  }
  lastPoll_ = 0;
}

// Works in rounds until no selected task is running, taking the lock anew for each; null selects
// all tasks. The pointer is compared but never dereferenced, so it may outlive its task.
void TXunleiClass::StopTasks(TMyDownTaskInfo* only) {
  auto& clock = platform::Clock();
  for (;;) {
    bool mustWait = false;
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      for (size_t i = tasks_.size(); i-- > 0;) {
        TMyDownTaskInfo* task = tasks_[i].get();
        if (!task || (only && task != only)) continue;
        task->CancelRequested = true;
        if (!engineReady_ || task->Handle == kHandleNone) {
          DropAt(i);
          continue;
        }
        try {
          if (task->Handle != kHandleAlreadyThere && !engine_->QueryTaskInfo(task->Handle, task->Info))
            continue;
          const uint8_t status = task->Info.status;
          if (status == kEngPaused) {
            DropAt(i);
          } else if (Running(status)) {
            mustWait = true;
            const uint32_t now = clock.Ticks();
            if (task->StopTick != 0) {
              // Each full second without a stop raises the count, and the third forces it: a stop
              // accepted at tick 5000 is forced at about 8000. StopTick 0 means not yet asked, so
              // a real tick of 0 is stored as 1.
              if (TickDiff(now, task->StopTick) >= 1000) {
                task->StopTick = now ? now : 1;
                if (++task->StopCount >= 3) engine_->ForceStopTask(task->Handle);
              }
            } else if (engine_->StopTask(task->Handle)) {
              task->StopTick = now ? now : 1;
            }
          } else if (cancelAll_ || task->Failed) {
            DropAt(i);
          }
        } catch (...) {
          DropAt(i);
        }
      }
    }
    if (!mustWait) break;
    clock.Sleep(1);
  }
  waitEvent_->Set();
}

// The caller must hold the lock. The task leaves the list before files and callbacks are touched,
// so a callback sees a list without it, and an exception cannot bring it back. The batch counters
// are left to the caller.
void TXunleiClass::DropAt(size_t index) {
  std::unique_ptr<TMyDownTaskInfo> task = std::move(tasks_[index]);
  tasks_.erase(tasks_.begin() + static_cast<std::ptrdiff_t>(index));
  if (current_ == task.get()) current_ = nullptr;
  try {
    auto& fs = platform::Files();
    if (task->Handle > 0 && engine_) engine_->DeleteTask(task->Handle);
    // Images and software packages keep their partial files unless discarding was asked for, which
    // lets a later task for the same path resume.
    if (task->Kind == kDownModule || task->Kind == kDownDriver || task->DiscardPartial) {
      const double f = task->Info.fraction;
      if (task->Handle > 0 && f > 0.0 && f < 1.0 && engine_) {
        engine_->DelTempFile(task->Param);
        const std::string folder = path::ExtractFilePath(task->Path);
        for (const auto& entry : fs.List(folder, path::ExtractFileName(task->Path) + ".*"))
          if (!entry.IsDir()) fs.RemoveFile(folder + entry.name);
      }
      // A consumed path has been taken over by its owner or was the installed file itself, so it
      // must not be deleted.
      if (!task->Consumed && !task->Path.empty()) fs.RemoveFile(task->Path);
    }
    if (OnTaskRemoved) OnTaskRemoved(*task);
  } catch (...) {
  }
}

void TXunleiClass::Poll() {
  // Handled before the shutdown test, so that a Poll after Shutdown still stops the running
  // downloads. The flag stays set during StopTasks, which reads it.
  if (cancelAll_) {
    StopTasks(nullptr);
    std::lock_guard<std::recursive_mutex> guard(lock_);
    cancelAll_ = false;
    batchTotal_ = 0;
    doneCount_ = 0;
    if (OnCancelled) OnCancelled();
  }
  if (shuttingDown_) return;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const uint32_t now = platform::Clock().Ticks();
  if (engineReady_ && lastPoll_ != 0 && TickDiff(now, lastPoll_) < 1000) return;
  if (!tasks_.empty() && !engineReady_) StartEngine();
  if (engineReady_ && !tasks_.empty()) Passes();
  current_ = nullptr;
  // Taken after the work, so the interval counts from the end of a poll; 0 is avoided because it
  // means poll at once.
  lastPoll_ = platform::Clock().Ticks();
  if (lastPoll_ == 0) lastPoll_ = 1;
}

// Pass 0 creates missing engine tasks and counts the running and failed ones; pass 1 acts on each
// status. Pass 2 runs only when nothing is active or was started and failures remain, and shows
// one of them.
void TXunleiClass::Passes() {
  int active = 0;
  int failed = 0;
  bool started = false;
  bool allComplete = true;
  bool renumbered = false;
  auto& fs = platform::Files();

  for (int pass = 0;; ++pass) {
    const long count = static_cast<long>(tasks_.size());
    // With five tasks and doneCount_ 2, i runs from 2 down to 0.
    for (long i = count - static_cast<long>(doneCount_) - 1; i >= 0; --i) {
      if (i >= static_cast<long>(tasks_.size())) continue;
      TMyDownTaskInfo* task = tasks_[static_cast<size_t>(i)].get();
      if (!task || task->Complete) continue;
      current_ = task;

      // a. Not yet in the engine.
      if (task->Handle == kHandleNone) {
        if (task->Failed && !task->Restart) {
          allComplete = false;
          continue;
        }
        if (task->Failed && task->Restart) {
          task->Failed = task->FailureShown = task->Restart = task->CancelRequested = false;
          task->FailText.clear();
        }
        // Counted from the current size, so a dropped task leaves no gap: with five tasks and two
        // done, i = 2 gives 1 and i = 0 gives 3, which is also the final batchTotal_.
        const uint32_t n = static_cast<uint32_t>(static_cast<long>(tasks_.size()) - i -
                                                 static_cast<long>(doneCount_));
        bool alreadyThere = false;
        if (task->Kind == kDownModule) {
          TModuleItem* item = task->Module();
          // Without a digest callback the mere presence of the file is enough; otherwise its
          // digest must match the item's, in either letter case.
          if (!item->LocalFile.empty() && fs.FileExists(item->LocalFile)) {
            alreadyThere = !OnFileDigest ||
                           UpperHex(OnFileDigest(item->LocalFile)) == UpperHex(item->Hash);
          }
          if (alreadyThere) {
            // The component's own file: whatever its checks find, it stays.
            task->Path = item->LocalFile;
            task->Consumed = true;
          }
        } else if (task->Kind == kDownImage || task->Kind == kDownSoftware) {
          TDownloadFileItem* item = task->FileItem();
          if (task->Kind == kDownImage) {
            // For an image only the size is compared here, and only when the catalogue gave both
            // size and digest.
            alreadyThere = item->Size > 0 && !item->Digest.empty() && fs.FileExists(task->Path) &&
                           GetFileSize64(task->Path) == item->Size;
          } else if (!item->LocalFile.empty() && fs.FileExists(item->LocalFile)) {
            alreadyThere = !OnFileDigest ||
                           UpperHex(OnFileDigest(item->LocalFile)) == UpperHex(item->Digest);
            if (alreadyThere) task->Path = item->LocalFile;
          }
        }
        if (alreadyThere) {
          // A made-up complete state sends the file through the same completion step and callbacks
          // as a real download, without asking the engine.
          task->Handle = kHandleAlreadyThere;
          task->Info = DownTaskInfo{};
          task->Info.status = kEngComplete;
          task->Info.fraction = 1.0;
          task->Number = n;
          batchTotal_ = static_cast<uint16_t>(n);
          continue;
        }
        if (!task->Path.empty()) fs.RemoveFile(task->Path);
        task->Param = DownTaskParam{};
        task->Param.url = task->Url;
        task->Param.fileName = path::ExtractFileName(task->Path);
        task->Param.saveFolder = path::ExtractFilePath(task->Path);
        // Resuming needs both the partial data and its state file; one alone starts afresh.
        task->Param.resume = fs.FileExists(PartialFile(task->Path)) && fs.FileExists(StateFile(task->Path));
        task->Param.expectedSize = task->Module() ? task->Module()->Size : task->FileItem()->Size;
        task->Handle = engine_->CreateTask(task->Param);
        if (task->Handle == kHandleNone) {
          DropAt(static_cast<size_t>(i));
          continue;
        }
        task->Number = n;
        batchTotal_ = static_cast<uint16_t>(n);
      }

      // b. Its state.
      if (task->Handle != kHandleAlreadyThere && !engine_->QueryTaskInfo(task->Handle, task->Info))
        continue;
      const uint8_t status = task->Info.status;

      // c. The first pass only counts.
      if (pass == 0) {
        if (Running(status)) ++active;
        if (task->Failed) ++failed;
        continue;
      }

      // d. By status.
      if (status == kEngPaused) {
        // At most one start per poll, and none while another task runs. Failed tasks wait for
        // RetryFailed.
        if (active == 0 && !started && !task->CancelRequested && !task->Failed) {
          task->FailCode = 0;
          if (engine_->StartTask(task->Handle)) {
            started = true;
            percent_ = ToPercent(task->Info.fraction);
            if (OnProgress) OnProgress(*task);
          }
        }
      } else if (Running(status)) {
        percent_ = ToPercent(task->Info.fraction);
        if (OnProgress) OnProgress(*task);
        if (task->CancelRequested) {
          // Reported first, since StopTasks normally destroys the task; the loop must then move on
          // without touching it.
          if (OnTaskCancelled) OnTaskCancelled(*task);
          StopTasks(task);
          // Cancelling number 2 of 3 leaves a total of 2, and the old number 3 becomes 2.
          if (batchTotal_ > 0) --batchTotal_;
          // Every newer task moves one place down.
          for (long j = std::min<long>(i, static_cast<long>(tasks_.size())) - 1; j >= 0; --j)
            if (tasks_[static_cast<size_t>(j)] && tasks_[static_cast<size_t>(j)]->Number > 0)
              --tasks_[static_cast<size_t>(j)]->Number;
          allComplete = false;
          continue;
        }
        // The test also prevents a division by zero: 6000 bytes left at a speed of 2000 gives 3.
        if (task->Info.speed >= 1)
          task->Remaining = static_cast<uint32_t>(
              (task->Info.totalSize - task->Info.downloadedSize) / task->Info.speed);
      }

      // e. Status changes.
      if (status != task->LastStatus) {
        // Leaving the downloading state counts as a failure unless the task completed, is starting
        // again, or is stopping with all its bytes there: 500 of 500 is fine, 300 of 500 is not.
        const bool lostRunning =
            task->LastStatus == kEngDownloading && status != kEngComplete &&
            status != kEngStartPending &&
            !(status == kEngStopPending && task->Info.totalSize > 0 &&
              task->Info.totalSize == task->Info.downloadedSize);
        // An engine error counts even when the poll never saw the task running.
        const bool engineError = status == kEngError && !task->Failed;
        if ((lostRunning || engineError) && !task->CancelRequested) {
          task->Failed = true;
          task->FailCode = task->Info.failCode != 0 ? task->Info.failCode : uint8_t{kFailInvalidAddress};
          if (OnTaskFailed) OnTaskFailed(*task);
          waitEvent_->Set();
        }
        if (status == kEngComplete && !task->Failed) {
          task->Complete = true;
          percent_ = ToPercent(task->Info.fraction);
          if (OnProgress) OnProgress(*task);
          if (OnTaskComplete) OnTaskComplete(*task);
          // Failed is tested again because OnTaskComplete receives the task by reference and can
          // turn the completion into a failure; the block below then takes Complete back and
          // deletes the file.
          if (task->Kind == kDownDriver && !task->Failed) task->FileItem()->Done = true;
          waitEvent_->Set();
        }
        uint8_t seen = status;
        if (task->Failed) {
          // Recorded as paused, so that later polls do not report the same failure again.
          seen = kEngPaused;
          task->Info.status = kEngPaused;
          if (task->FailCode == 0) task->FailCode = kFailFullCheck;
          task->Complete = false;
          if (!task->Path.empty() && !task->Consumed) fs.RemoveFile(task->Path);
        }
        task->LastStatus = seen;
      }

      // f. One failure shown per poll, after the renumbering.
      if (renumbered && task->Failed && !task->FailureShown) {
        // Marked as shown, so the next poll moves on to another failed task.
        task->FailureShown = true;
        if (OnFailureShown) OnFailureShown(*task);
        allComplete = false;
        break;
      }
      // g.
      if (task->Info.status != kEngComplete || task->Failed) allComplete = false;
    }
    if (pass == 0) continue;
    // Failures are dealt with only once nothing else can run.
    if (renumbered || started || active > 0 || failed == 0) break;
    // The failed tasks go to the end of the batch.
    for (long i = static_cast<long>(tasks_.size()) - static_cast<long>(doneCount_) - 1; i >= 0; --i) {
      TMyDownTaskInfo* task = tasks_[static_cast<size_t>(i)].get();
      if (task && !task->Complete && task->Failed && failed > 0) {
        // With a total of 5 and two failures, the older gets 4 and the newer 5.
        task->Number = static_cast<uint32_t>(batchTotal_ - failed + 1);
        --failed;
      }
    }
    renumbered = true;
  }

  if (batchTotal_ > 0 && allComplete) {
    // Finished tasks stay in the list and are skipped from now on, so the next batch counts from 1
    // again. The total is cleared only after the callback, during which IsBusy still holds.
    doneCount_ += batchTotal_;
    if (OnQueueDone) OnQueueDone();
    batchTotal_ = 0;
  }
}

}  // namespace vbx::online
