/*
 * Downloads files over HTTP, one thread per started task, and resumes from data left on disk.
 * CreateTask decides whether old partial data may be kept, StartTask launches Transfer, and
 * Transfer repeats TransferOnce, one connection each, until the task completes, fails for good or
 * is stopped. Bytes gather in a partial file next to a small state file holding the address and
 * total, and a finished download is moved to its real name. Callers and the thread share the
 * task's info and stream under the task's lock, while the engine's own lock guards the handle
 * table. Init must run before CreateTask.
 */
#include "online/DownloadEngine.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "core/Path.h"
#include "core/TextHelpers.h"
#include "platform/Clock.h"
#include "platform/Platform.h"

namespace vbx::online {

// Codes outside the table give an empty string, unlike code 0, which has a text of its own.
std::string FailureText(int code) {
  switch (code) {
    case 0: return "未知错误";
    case 1: return "创建文件失败";
    case 2: return "写文件失败";
    case 3: return "读文件失败";
    case 4: return "重命名失败";
    case 5: return "文件片校验失败";
    case 6: return "文件全文校验失败";
    case 7: return "删除文件失败失败";
    case 16: return "无效的DOWN地址";
    case 32: return "代理类型未知";
    case 33: return "代理认证失败";
    case 48: return "http下载中无ip可用";
    case 64: return "任务超时";
    case 65: return "任务取消";
    case 66: return "MINITP崩溃";
    case 67: return "TaskId 非法";
  }
  return {};
}

namespace {

// Only web addresses are fetched: anything else is an invalid address.
bool IsWebAddress(const std::string& url) {
  const std::string lower = path::LowerAscii(url.substr(0, 8));
  return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

// What the state file remembers about a partial download; a total of -1 means the server never
// told the size.
struct SavedState {
  std::string url;
  int64_t total = -1;
};

// Reads at most limit bytes with a single call. A missing, unreadable or empty file gives an empty
// string, so callers cannot tell these cases apart.
std::string ReadWhole(const std::string& file, size_t limit) {
  auto handle = platform::Files().Open(file, platform::OpenMode::ReadShared);
  if (!handle) return {};
  std::string text(limit, '\0');
  const int64_t got = handle->Read(text.data(), limit);
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return text;
}

// Parses "key=value" lines in whatever order they come and ignores unknown ones. Without an
// address the state is useless, since nothing could show which download the partial data belongs
// to; a missing total just stays -1.
std::optional<SavedState> LoadState(const std::string& file) {
  const std::string text = ReadWhole(file, 8192);
  if (text.empty()) return std::nullopt;
  SavedState state;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = Trim(std::string_view(text).substr(start, end - start));
    start = end + 1;
    if (line.rfind("url=", 0) == 0) state.url = line.substr(4);
    if (line.rfind("total=", 0) == 0) state.total = std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  if (state.url.empty()) return std::nullopt;
  return state;
}

bool SaveState(const std::string& file, const SavedState& state) {
  auto handle = platform::Files().Open(file, platform::OpenMode::CreateAlways);
  if (!handle) return false;
  const std::string text = "url=" + state.url + "\r\ntotal=" + std::to_string(state.total) + "\r\n";
  return handle->Write(text.data(), text.size());
}

// Gives 0 for a file that cannot be opened or measured as well as for an empty one, which the
// callers treat as having no data to resume.
uint64_t SizeOf(const std::string& file) {
  auto handle = platform::Files().Open(file, platform::OpenMode::ReadShared);
  if (!handle) return 0;
  return handle->Size().value_or(0);
}

// Digits only, no sign, no overflow.
std::optional<uint64_t> Number(std::string_view text) {
  // Nineteen digits reach at most 9999999999999999999, which still fits in 64 unsigned bits; a
  // twentieth could overflow the multiplication below.
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

// Splits a header such as "bytes 100-199/500" into first 100, last 199 and total 500. A total of
// "*" is legal and becomes -1, while a malformed header gives nullopt, so the caller never works
// with half-read numbers.
std::optional<ContentRangeValue> ParseContentRange(const std::string& header) {
  const std::string text = Trim(header);
  if (path::LowerAscii(text.substr(0, 6)) != "bytes ") return std::nullopt;
  const std::string byteRange = Trim(std::string_view(text).substr(6));
  const size_t dash = byteRange.find('-'), slash = byteRange.find('/');
  if (dash == std::string::npos || slash == std::string::npos || slash < dash) return std::nullopt;
  auto first = Number(std::string_view(byteRange).substr(0, dash));
  auto last = Number(std::string_view(byteRange).substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRangeValue value{*first, *last, -1};
  const std::string_view total = std::string_view(byteRange).substr(slash + 1);
  if (total != "*") {
    auto t = Number(total);
    // Positions count from 0, so the total must exceed the last one: 199/200 is the end of a file,
    // 199/199 is impossible. The upper bound keeps the cast to a signed value from overflowing.
    if (!t || *t <= *last || *t > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    value.total = static_cast<int64_t>(*t);
  }
  return value;
}

// One download and its thread. The param and path are filled in before the handle is given out and
// stay unchanged, so the thread reads them without the lock.
struct TDownloadEngine::Task {
  DownTaskParam param;
  std::string path;  // saveFolder + fileName

  std::mutex lock;  // info, stream
  DownTaskInfo info;
  // Borrowed from the TransferOnce call that owns it, and null between connections; others use it
  // under the lock to abort a blocked read.
  IHttpStream* stream = nullptr;
  std::atomic<bool> stop{false};
  std::thread thread;
};

TDownloadEngine::TDownloadEngine(IHttpTransport& http, IFileOps& fileOps)
    : http_(http), fileOps_(fileOps) {}

// The threads use the engine through a captured this, so they must all be joined before it goes
// away.
TDownloadEngine::~TDownloadEngine() { UnInit(); }

bool TDownloadEngine::Init() {
  std::lock_guard<std::mutex> lock(lock_);
  ready_ = true;
  return true;
}

bool TDownloadEngine::UnInit() {
  std::map<EngineHandle, std::shared_ptr<Task>> tasks;
  {
    // The table is emptied under the lock but joined after it is released, so other calls are not
    // blocked while a transfer winds down. Clearing ready_ in the same step keeps new tasks out.
    std::lock_guard<std::mutex> lock(lock_);
    tasks.swap(tasks_);
    ready_ = false;
  }
  for (auto& [handle, task] : tasks) JoinTask(*task);
  return true;
}

std::shared_ptr<TDownloadEngine::Task> TDownloadEngine::Find(EngineHandle handle) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = tasks_.find(handle);
  return it == tasks_.end() ? nullptr : it->second;
}

// Registers a paused task without starting it. A return of 0 means failure: an empty address, name
// or folder, or an engine that is not initialised.
EngineHandle TDownloadEngine::CreateTask(const DownTaskParam& param) {
  if (param.url.empty() || param.fileName.empty() || param.saveFolder.empty()) return 0;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (!ready_) return 0;
  }
  auto task = std::make_shared<Task>();
  task->param = param;
  task->path = path::IncludeTrailingDelimiter(param.saveFolder) + param.fileName;
  auto& fs = platform::Files();
  // Partial data is kept only when asked to resume and its state names this address.
  bool keep = false;
  if (param.resume) {
    auto state = LoadState(StateFile(task->path));
    keep = state && state->url == param.url && fs.FileExists(PartialFile(task->path)) &&
           (state->total < 0 || static_cast<int64_t>(SizeOf(PartialFile(task->path))) <= state->total);
    // Shows earlier progress before the task is started: 250 bytes of a saved total of 1000 give a
    // fraction of 0.25. With an unknown total the data is still kept, but no progress is shown
    // yet.
    if (keep && state->total > 0) {
      task->info.totalSize = state->total;
      task->info.downloadedSize = static_cast<int64_t>(SizeOf(PartialFile(task->path)));
      task->info.fraction = static_cast<double>(task->info.downloadedSize) / state->total;
    }
  }
  if (!keep) DelTempFile(param);
  task->info.status = kEngPaused;
  std::lock_guard<std::mutex> lock(lock_);
  // Checked again because UnInit may have run during the disk work above; a task added after that
  // would miss its cleanup.
  if (!ready_) return 0;
  const EngineHandle handle = next_++;
  tasks_[handle] = task;
  return handle;
}

// Starts a paused or failed task, also after an earlier run. One that is still active or already
// complete is refused.
bool TDownloadEngine::StartTask(EngineHandle handle) {
  auto task = Find(handle);
  if (!task) return false;
  {
    std::lock_guard<std::mutex> lock(task->lock);
    const uint8_t s = task->info.status;
    if (s == kEngDownloading || s == kEngStartPending || s == kEngStopPending || s == kEngComplete)
      return false;
  }
  // A run that ended by itself leaves its thread joinable, and assigning a new thread over a
  // joinable one would terminate the program. The task's lock is released first because JoinTask
  // takes it too.
  JoinTask(*task);
  {
    std::lock_guard<std::mutex> lock(task->lock);
    task->info.status = kEngStartPending;
    task->info.failCode = 0;
    task->info.speed = 0;
  }
  task->stop = false;
  task->thread = std::thread([this, task] { Transfer(task); });
  return true;
}

// Asks for a stop and returns at once; the transfer thread sets the paused status when it gets
// there. A transfer that was just finishing may still end as complete.
bool TDownloadEngine::StopTask(EngineHandle handle) {
  auto task = Find(handle);
  if (!task) return false;
  std::lock_guard<std::mutex> lock(task->lock);
  const uint8_t s = task->info.status;
  if (s != kEngDownloading && s != kEngStartPending && s != kEngStopPending) return false;
  task->stop = true;
  task->info.status = kEngStopPending;
  if (task->stream) task->stream->Abort();
  return true;
}

// Unlike StopTask, waits until the thread has ended. Afterwards an unfinished task counts as
// paused, even one that had failed.
void TDownloadEngine::ForceStopTask(EngineHandle handle) {
  auto task = Find(handle);
  if (!task) return;
  {
    std::lock_guard<std::mutex> lock(task->lock);
    task->stop = true;
    if (task->stream) task->stream->Abort();
  }
  JoinTask(*task);
  std::lock_guard<std::mutex> lock(task->lock);
  if (task->info.status != kEngComplete) task->info.status = kEngPaused;
}

// Drops the handle first, so no later call can find the task, and then waits for its thread. The
// partial and state files stay on disk for a later resume.
void TDownloadEngine::DeleteTask(EngineHandle handle) {
  std::shared_ptr<Task> task;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = tasks_.find(handle);
    if (it == tasks_.end()) return;
    task = it->second;
    tasks_.erase(it);
  }
  JoinTask(*task);
}

// Call it without holding the task's lock: the mutex is not recursive, and the thread being waited
// for needs it to report its end.
void TDownloadEngine::JoinTask(Task& task) {
  {
    std::lock_guard<std::mutex> lock(task.lock);
    const uint8_t s = task.info.status;
    if (s == kEngDownloading || s == kEngStartPending || s == kEngStopPending) {
      task.stop = true;
      if (task.stream) task.stream->Abort();
    }
  }
  if (task.thread.joinable()) task.thread.join();
}

bool TDownloadEngine::QueryTaskInfo(EngineHandle handle, DownTaskInfo& info) {
  auto task = Find(handle);
  if (!task) return false;
  std::lock_guard<std::mutex> lock(task->lock);
  info = task->info;
  return true;
}

// Removes the partial and state files but leaves a finished file under the target name alone.
void TDownloadEngine::DelTempFile(const DownTaskParam& param) {
  const std::string target = path::IncludeTrailingDelimiter(param.saveFolder) + param.fileName;
  platform::Files().RemoveFile(PartialFile(target));
  platform::Files().RemoveFile(StateFile(target));
}

void TDownloadEngine::Finish(Task& task, uint8_t status, uint8_t failCode) {
  std::lock_guard<std::mutex> lock(task.lock);
  task.info.status = status;
  task.info.failCode = failCode;
  task.info.speed = 0;
}

// Body of the task's thread. It decides between retrying, pausing and failing, while TransferOnce
// records the fail code that the error branch below leaves in place.
void TDownloadEngine::Transfer(const std::shared_ptr<Task>& task) {
  if (!IsWebAddress(task->param.url)) {
    Finish(*task, kEngError, kFailInvalidAddress);
    return;
  }
  int attempt = 0;
  auto downloaded = [&] {
    std::lock_guard<std::mutex> lock(task->lock);
    return task->info.downloadedSize;
  };
  // The most the file ever had in this run: data refused and fetched again
  // is no progress.
  int64_t best = downloaded();
  for (;;) {
    bool retryable = false;
    if (TransferOnce(*task, retryable)) return;
    // Tested before the retry logic, because aborting the stream looks like a broken connection;
    // the stop wins and clears the fail code.
    if (task->stop) {
      Finish(*task, kEngPaused, 0);
      return;
    }
    // A connection cut after progress starts the count afresh.
    if (downloaded() > best) {
      best = downloaded();
      attempt = 0;
    }
    // The counter covers consecutive connections without progress, so a long download over a poor
    // link can reconnect more often than reconnects in total.
    if (!retryable || attempt >= reconnects) {
      std::lock_guard<std::mutex> lock(task->lock);
      task->info.status = kEngError;
      task->info.speed = 0;
      return;
    }
    ++attempt;
    auto wait = platform::Clock().NewEvent(true);
    // The event is never set and serves as a sleep cut into short slices, so that a stop is
    // noticed quickly. The pause grows with each attempt: 5 slices, then 10, then 15.
    for (int i = 0; i < attempt * 5 && !task->stop; ++i) wait->Wait(100);
  }
}

// One connection: true when the task ended (complete or failed for good);
// false to try again (retryable) or because it was told to stop.
bool TDownloadEngine::TransferOnce(Task& task, bool& retryable) {
  auto& fs = platform::Files();
  const std::string partial = PartialFile(task.path);
  const std::string stateFile = StateFile(task.path);
  auto fail = [&](uint8_t code, bool canRetry) {
    std::lock_guard<std::mutex> lock(task.lock);
    task.info.failCode = code;
    retryable = canRetry;
    return false;
  };

  uint64_t have = fs.FileExists(partial) ? SizeOf(partial) : 0;
  // Without a state file nothing tells which address the partial data came from, so the download
  // begins at 0.
  if (have > 0 && !fs.FileExists(stateFile)) have = 0;
  HttpRequest request;
  request.url = task.param.url;
  request.rangeFrom = have;
  request.timeoutMs = timeoutMs;
  uint32_t error = 0;
  std::unique_ptr<IHttpStream> stream = http_.Get(request, error);
  if (!stream) {
    if (task.stop) return false;
    if (error == kHttpErrTimeout) return fail(kFailTimeout, true);
    const bool transient = error == kHttpErrConnectionReset || error == kHttpErrCannotConnect;
    return fail(kFailInvalidAddress, transient);
  }
  {
    std::lock_guard<std::mutex> lock(task.lock);
    // Stopping sets the flag and looks for a stream under this same lock. Either the stop is seen
    // here, or the stopper finds the stream and aborts it; none slips between.
    if (task.stop) return false;
    task.stream = stream.get();
  }
  // Declared after the stream and therefore destroyed before it, on every return path, so no other
  // thread can abort a stream that is already freed.
  struct Release {
    Task& t;
    ~Release() {
      std::lock_guard<std::mutex> lock(t.lock);
      t.stream = nullptr;
    }
  } release{task};

  const int status = stream->Status();
  // Read now because SaveState further down overwrites the file, and the 416 case needs the
  // earlier total.
  auto saved = LoadState(stateFile);
  // Data that cannot belong to this file is thrown away: the next connection
  // asks for the whole file again.
  auto restart = [&](uint8_t code, bool canRetry) {
    fs.RemoveFile(partial);
    fs.RemoveFile(stateFile);
    {
      std::lock_guard<std::mutex> lock(task.lock);
      task.info.downloadedSize = 0;
      task.info.fraction = 0.0;
    }
    return fail(code, canRetry);
  };
  const std::optional<uint64_t> length = stream->ContentLength();
  int64_t rangeTotal = -1;
  if (status == 416 && have > 0 && saved && saved->total == static_cast<int64_t>(have)) {
    // Everything was already there.
  } else if (status == 200) {
    have = 0;  // the server sent the whole file
  } else if (status == 206) {
    // The part must start exactly where the partial data ends, or it would be
    // written at the wrong place of the file.
    const auto range = ParseContentRange(stream->ContentRange());
    if (!range || range->first != have || (length && *length != range->last - range->first + 1))
      return restart(kFailPieceCheck, true);
    rangeTotal = range->total;
  } else {
    // Server errors such as 503 may pass and are tried again; an answer like 404 ends the task.
    return fail(kFailInvalidAddress, status >= 500);
  }

  const int64_t expected = task.param.expectedSize;
  // With 1000 bytes expected and a margin of 50, anything above 1050 is refused. Without an
  // expected size the limit is -1 and the checks against it are off.
  const int64_t limit = expected > 0 ? expected + std::max<int64_t>(sizeMargin, 0) : -1;
  int64_t total = -1;
  if (status == 416) {
    total = static_cast<int64_t>(have);
  } else if (length) {
    // A resumed response counts just the remaining bytes: 100 on disk plus a length of 400 make
    // 500. For a 200 response have was reset to 0 above, so the length stands alone.
    total = static_cast<int64_t>(have + *length);
  } else if (rangeTotal >= 0) {
    total = rangeTotal;
  }
  if (limit >= 0 && (total > limit || rangeTotal > limit)) return restart(kFailFullCheck, false);
  // Written before any data, so that an interruption at any later point leaves a partial file
  // whose origin is known.
  if (!SaveState(stateFile, {task.param.url, total})) return fail(kFailCreateFile, false);
  auto file = have > 0 ? fs.Open(partial, platform::OpenMode::ReadWriteExisting)
                       : fs.Open(partial, platform::OpenMode::CreateAlways);
  // Cuts off whatever lies behind the resume point, so the new bytes follow directly on the ones
  // that are kept.
  if (!file || !file->Seek(have) || !file->Truncate()) return fail(kFailCreateFile, false);
  {
    std::lock_guard<std::mutex> lock(task.lock);
    task.info.status = kEngDownloading;
    task.info.totalSize = total > 0 ? total : 0;
    task.info.downloadedSize = static_cast<int64_t>(have);
    task.info.fraction = total > 0 ? static_cast<double>(have) / static_cast<double>(total) : 0.0;
  }

  // Reads of at most readSize keep progress and stops prompt on slow links;
  // the data goes to the file in writes of up to bufferSize.
  std::vector<char> buffer(std::max(bufferSize, readSize));
  size_t held = 0;
  bool writeFailed = false;
  auto flush = [&] {
    if (held > 0 && !writeFailed) writeFailed = !file->Write(buffer.data(), held);
    held = 0;
    return !writeFailed;
  };
  auto& clock = platform::Clock();
  uint32_t markTick = clock.Ticks();
  uint64_t markBytes = have;
  uint64_t done = have;
  while (status != 416) {
    const size_t room = std::min(readSize, buffer.size() - held);
    const int64_t got = stream->Read(buffer.data() + held, room);
    if (got < 0) {
      // What arrived stays in the partial file for the resume.
      if (!flush()) return fail(kFailWriteFile, false);
      if (task.stop) return false;
      return fail(kFailTimeout, true);  // a stalled or broken connection
    }
    if (got == 0) break;
    held += static_cast<size_t>(got);
    // Flushes as soon as another full read might not fit. With a buffer of 100 and reads of 40,
    // that happens at 80 bytes held.
    if (held + readSize > buffer.size() && !flush()) return fail(kFailWriteFile, false);
    done += static_cast<uint64_t>(got);
    if (total >= 0 && static_cast<int64_t>(done) > total) {
      // More than the response said it holds.
      file.reset();
      return restart(kFailPieceCheck, true);
    }
    if (limit >= 0 && static_cast<int64_t>(done) > limit) {
      // Far past the size the file must have: not this file.
      file.reset();
      return restart(kFailFullCheck, false);
    }
    const uint32_t now = clock.Ticks();
    std::lock_guard<std::mutex> lock(task.lock);
    task.info.downloadedSize = static_cast<int64_t>(done);
    if (total > 0) task.info.fraction = std::min(1.0, static_cast<double>(done) / total);
    if (now - markTick >= 1000) {
      // Bytes per second over the last interval: 3000000 bytes in 1500 ms give 2000000. The
      // unsigned tick difference stays right when the counter wraps around.
      task.info.speed = static_cast<int64_t>((done - markBytes) * 1000 / (now - markTick));
      markTick = now;
      markBytes = done;
    }
  }
  if (!flush()) return fail(kFailWriteFile, false);
  if (total >= 0 && static_cast<int64_t>(done) < total) {
    // The connection was cut before the whole body arrived.
    if (task.stop) return false;
    return fail(kFailTimeout, true);
  }
  if (total < 0 && expected > 0 && static_cast<int64_t>(done) < expected) {
    // Without a length a cut connection looks like a clean end: only the
    // expected size tells that the file is whole.
    if (task.stop) return false;
    return fail(kFailTimeout, true);
  }
  file.reset();
  // The target name appears only once all the data is written and the handle is closed. If the
  // move fails, returning true ends the task without a retry, and the partial and state files
  // stay.
  if (!fileOps_.Move(partial, task.path, true)) {
    Finish(task, kEngError, kFailRename);
    return true;
  }
  fs.RemoveFile(stateFile);
  std::lock_guard<std::mutex> lock(task.lock);
  task.info.totalSize = static_cast<int64_t>(done);
  task.info.downloadedSize = static_cast<int64_t>(done);
  task.info.fraction = 1.0;
  task.info.status = kEngComplete;
  task.info.failCode = 0;
  task.info.speed = 0;
  return true;
}

}  // namespace vbx::online
