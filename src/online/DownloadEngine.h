// The download engine: the operations the download queue relies on, and the
// project's own engine behind them. A task downloads one address into one
// file: partial data goes to Path + ".td", its state to Path + ".td.cfg", and
// the file appears under its name only when it is complete. Each running task
// has its own transfer thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Download.h"

namespace vbx::online {

// Engine status values.
enum EngineStatus : uint8_t {
  kEngNone = 0,
  kEngError = 1,
  kEngPaused = 2,
  kEngDownloading = 3,
  kEngComplete = 4,
  kEngStartPending = 5,
  kEngStopPending = 6,
};

// Failure codes.
enum EngineFailure : uint8_t {
  kFailUnknown = 0,
  kFailCreateFile = 1,
  kFailWriteFile = 2,
  kFailReadFile = 3,
  kFailRename = 4,
  kFailPieceCheck = 5,
  kFailFullCheck = 6,
  kFailDeleteFile = 7,
  kFailInvalidAddress = 16,
  kFailTimeout = 64,
  kFailCancelled = 65,
};

// The text of a failure code; empty for codes without one.
std::string FailureText(int code);

struct DownTaskParam {
  std::string url;         // up to 2,084 characters
  std::string fileName;    // up to 260
  std::string saveFolder;  // up to 260, with or without its trailing backslash
  bool resume = false;     // continue from the partial data beside the file
  // The size the file must have, from the signed document or the catalogue;
  // 0 when unknown. A body longer than this plus the margin is refused, and a
  // body without a length is complete only when it reaches this size.
  int64_t expectedSize = 0;
};

struct DownTaskInfo {
  uint8_t status = kEngNone;
  uint8_t failCode = 0;
  int64_t totalSize = 0;
  int64_t downloadedSize = 0;
  double fraction = 0.0;   // 0.0-1.0
  int64_t speed = 0;       // bytes per second
};

using EngineHandle = int64_t;  // 0 = none

class IDownloadEngine {
 public:
  virtual ~IDownloadEngine() = default;
  virtual bool Init() = 0;
  virtual bool UnInit() = 0;
  virtual EngineHandle CreateTask(const DownTaskParam& param) = 0;
  virtual bool StartTask(EngineHandle task) = 0;
  virtual bool StopTask(EngineHandle task) = 0;
  virtual void ForceStopTask(EngineHandle task) = 0;
  virtual void DeleteTask(EngineHandle task) = 0;
  virtual bool QueryTaskInfo(EngineHandle task, DownTaskInfo& info) = 0;
  virtual void DelTempFile(const DownTaskParam& param) = 0;
};

// The project's engine over an HTTP transport and the platform's files.
class TDownloadEngine : public IDownloadEngine {
 public:
  TDownloadEngine(IHttpTransport& http, IFileOps& fileOps);
  ~TDownloadEngine() override;

  // Reconnections with a range after a cut connection, before the task fails.
  int reconnects = 3;
  // How far a body may run past the expected size before it is refused.
  int64_t sizeMargin = 1 << 20;
  uint32_t timeoutMs = 10000;
  // Reads of up to readSize (progress and stops stay prompt on slow links),
  // writes of up to bufferSize (fewer, larger writes pay off most under wine).
  size_t readSize = 256 * 1024;
  size_t bufferSize = 4 * 1024 * 1024;

  bool Init() override;
  bool UnInit() override;
  EngineHandle CreateTask(const DownTaskParam& param) override;
  bool StartTask(EngineHandle task) override;
  bool StopTask(EngineHandle task) override;
  void ForceStopTask(EngineHandle task) override;
  void DeleteTask(EngineHandle task) override;
  bool QueryTaskInfo(EngineHandle task, DownTaskInfo& info) override;
  void DelTempFile(const DownTaskParam& param) override;

 private:
  struct Task;
  std::shared_ptr<Task> Find(EngineHandle handle);
  void Transfer(const std::shared_ptr<Task>& task);
  bool TransferOnce(Task& task, bool& retryable);
  void Finish(Task& task, uint8_t status, uint8_t failCode);
  static void JoinTask(Task& task);

  IHttpTransport& http_;
  IFileOps& fileOps_;
  std::mutex lock_;
  std::map<EngineHandle, std::shared_ptr<Task>> tasks_;
  EngineHandle next_ = 1;
  bool ready_ = false;
};

// "bytes <first>-<last>/<total or *>" of a Content-Range header: the first
// and last byte and the total (-1 for "*"); nothing when malformed.
struct ContentRangeValue {
  uint64_t first = 0, last = 0;
  int64_t total = -1;
};
std::optional<ContentRangeValue> ParseContentRange(const std::string& header);

// The file names a task uses beside its target.
inline std::string PartialFile(const std::string& path) { return path + ".td"; }
inline std::string StateFile(const std::string& path) { return path + ".td.cfg"; }

}  // namespace vbx::online
