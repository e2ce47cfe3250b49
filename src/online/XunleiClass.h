// The download queue: keeps the download tasks, creates them in the engine,
// lets one run at a time, polls them once a second from the work thread's
// loop, numbers them for "正在下载 - %d/%d" and reports completion and
// failure through its events.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "online/DownloadEngine.h"
#include "online/UpdateItems.h"
#include "platform/Clock.h"

namespace vbx::online {

// Task kinds of the queue.
enum DownKind : uint8_t { kDownModule = 0, kDownImage = 1, kDownSoftware = 2, kDownDriver = 3 };

inline constexpr EngineHandle kHandleNone = 0;
inline constexpr EngineHandle kHandleAlreadyThere = -1;  // complete without download

struct TMyDownTaskInfo {
  uint32_t Number = 0;
  uint8_t Kind = 0;
  void* Item = nullptr;  // TModuleItem (kind 0) or TDownloadFileItem; never owned
  uint8_t Owner = 0;
  std::string Url;
  std::string Path;
  EngineHandle Handle = kHandleNone;
  DownTaskParam Param;
  DownTaskInfo Info;
  uint8_t LastStatus = 0;
  bool Failed = false;
  bool FailureShown = false;
  uint8_t FailCode = 0;
  std::string FailText;  // a failure of the completion glue, in place of the code's text
  bool CancelRequested = false;
  uint32_t StopTick = 0;
  uint8_t StopCount = 0;
  bool Complete = false;
  bool Restart = false;
  uint32_t Remaining = 0;
  uint8_t Title = 0;
  bool Consumed = false;  // the file at Path is in place: the queue never deletes it
  bool DiscardPartial = false;

  TModuleItem* Module() const { return Kind == kDownModule ? static_cast<TModuleItem*>(Item) : nullptr; }
  TDownloadFileItem* FileItem() const {
    return Kind == kDownModule ? nullptr : static_cast<TDownloadFileItem*>(Item);
  }
  std::string ItemName() const;
};

class TXunleiClass {
 public:
  // The engine is created on the first poll that has tasks to run.
  using EngineFactory = std::function<std::unique_ptr<IDownloadEngine>()>;
  explicit TXunleiClass(EngineFactory factory);
  ~TXunleiClass();
  TXunleiClass(const TXunleiClass&) = delete;
  TXunleiClass& operator=(const TXunleiClass&) = delete;

  using TaskEvent = std::function<void(TMyDownTaskInfo&)>;
  using QueueEvent = std::function<void()>;
  // Raised on the polling thread with the lock held.
  TaskEvent OnTaskComplete, OnProgress, OnTaskFailed, OnFailureShown, OnTaskRemoved,
      OnTaskCancelled;
  QueueEvent OnQueueDone, OnCancelled;
  std::function<std::string(const std::string& file)> OnFileDigest;

  bool AddTask(void* item, uint8_t kind, uint8_t title, uint8_t owner);
  void Poll();
  void CancelAll();
  bool CancelItem(void* item, bool discardPartial);
  void RetryFailed();
  void StopTasks(TMyDownTaskInfo* task);
  bool IsBusy();
  void Shutdown();
  bool StartEngine();

  // The lock, for callers that queue several tasks as one step (the update service).
  void LockQueue() { lock_.lock(); }
  void UnlockQueue() { lock_.unlock(); }

  // Read under the lock (or from inside an event).
  uint16_t BatchTotal() const { return batchTotal_; }
  uint32_t DoneCount() const { return doneCount_; }
  int Percent() const { return percent_; }
  uint8_t LastOwner() const { return lastOwner_; }
  bool ShuttingDown() const { return shuttingDown_; }
  bool CancelAllSet() const { return cancelAll_; }
  bool EngineReady() const { return engineReady_; }
  std::string DownloadDir() const { return downloadDir_; }
  size_t TaskCount();
  platform::IWaitEvent& WaitEvent() { return *waitEvent_; }
  // Runs f on each task, oldest first, with the lock held.
  void ForEachTask(const std::function<void(TMyDownTaskInfo&)>& f);

 private:
  void Passes();
  void DropAt(size_t index);

  EngineFactory factory_;
  std::unique_ptr<IDownloadEngine> engine_;
  std::recursive_mutex lock_;
  std::vector<std::unique_ptr<TMyDownTaskInfo>> tasks_;  // newest first
  TMyDownTaskInfo* current_ = nullptr;
  uint32_t lastPoll_ = 0;
  bool engineReady_ = false;
  std::atomic<bool> shuttingDown_{false};
  std::atomic<bool> cancelAll_{false};
  uint16_t batchTotal_ = 0;
  uint32_t doneCount_ = 0;
  std::string downloadDir_;
  uint8_t lastOwner_ = 0;
  std::unique_ptr<platform::IWaitEvent> waitEvent_;
  int percent_ = 0;
};

}  // namespace vbx::online
