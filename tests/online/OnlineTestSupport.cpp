/*
 * Answers requests, file operations and download tasks from maps, lists and flags that a test
 * fills in beforehand. A GET is recorded, matched by its exact address and turned into a stream
 * with its own copy of the body, so reading needs no lock; a POST is recorded and then takes the
 * same path. The request lock covers the call lists and the count of remaining cuts. File
 * operations change the fake file system they were given, while the engine writes finished
 * payloads to the platform's current one, so a test that uses both should install the same object.
 */
#include "online/OnlineTestSupport.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/Path.h"

namespace vbx::testing {
namespace {

class FakeStream : public online::IHttpStream {
 public:
  FakeStream(int status, std::string body, std::string type)
      : status_(status), body_(std::move(body)), type_(std::move(type)) {}
  int Status() override { return status_; }
  std::string ContentType() override { return type_; }
  std::optional<uint64_t> ContentLength() override { return length_; }
  std::string ContentRange() override { return range_; }
  int64_t Read(void* buffer, size_t count) override {
    if (aborted_) return -1;
    const size_t end = std::min(body_.size(), cut_);
    // Tells a finished body from a cut one. With 10 bytes and a cut at 4, the first reads deliver
    // 4 bytes and the next returns -1, or 0 for a clean cut. A cut at or past the end of the body
    // changes nothing.
    if (pos_ >= end) return pos_ < body_.size() && !cleanCut_ ? -1 : 0;
    const size_t n = std::min(count, end - pos_);
    std::memcpy(buffer, body_.data() + pos_, n);
    pos_ += n;
    return static_cast<int64_t>(n);
  }
  uint32_t ErrorCode() override { return online::kHttpErrConnectionReset; }
  void Abort() override { aborted_ = true; }

  std::optional<uint64_t> length_;
  std::string range_;
  size_t cut_ = std::string::npos;
  bool cleanCut_ = false;

 private:
  int status_;
  std::string body_, type_;
  size_t pos_ = 0;
  // Atomic so that another thread can abort while a read loop is running; the next Read then
  // fails.
  std::atomic<bool> aborted_{false};
};

}  // namespace

std::unique_ptr<online::IHttpStream> FakeHttp::Get(const online::HttpRequest& request,
                                                   uint32_t& error) {
  std::lock_guard<std::mutex> guard(lock);
  // Recorded before the lookup, so attempts that fail to connect are listed too.
  calls.push_back({request.url, request.rangeFrom, platform::Clock().Ticks(), request.timeoutMs});
  auto it = responses.find(request.url);
  if (it == responses.end()) {
    error = online::kHttpErrCannotConnect;
    return nullptr;
  }
  // A reference, since the cut count lowered below must last until the next request.
  FakeResponse& r = it->second;
  if (r.connectError) {
    error = r.connectError;
    return nullptr;
  }
  std::string body = r.body;
  int status = r.status;
  std::string range;
  uint64_t from = 0;
  if (request.rangeFrom > 0 && r.ranges && status == 200) {
    status = 206;
    const size_t size = body.size();
    if (!r.wrongRange) {
      from = request.rangeFrom;
      // For 10 bytes and a range from 4, this leaves 6 bytes and "bytes 4-9/10". A start past the
      // end must not reach substr, which would throw; it gives an empty 206 without a range text.
      body = from <= size ? body.substr(from) : std::string();
    }
    if (!body.empty())
      range = "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" + std::to_string(size);
  }
  auto stream = std::make_unique<FakeStream>(status, body, r.contentType);
  // The length of the body before any cut, so a reader can notice that bytes are missing.
  if (!r.omitLength) stream->length_ = body.size();
  stream->range_ = range;
  stream->cleanCut_ = r.cleanCut;
  if (r.cutAfter != std::string::npos && r.cuts != 0) {
    // The cut is set in terms of the whole body, the stream counts from its own start: a cut at 7
    // with a range from 4 leaves 3 bytes. At or before the start it becomes 0, because the
    // unsigned subtraction would wrap.
    stream->cut_ = r.cutAfter > from ? r.cutAfter - from : 0;
    if (r.cuts > 0) --r.cuts;  // once none are left, connections go through
  }
  return stream;
}

std::unique_ptr<online::IHttpStream> FakeHttp::Post(const online::HttpRequest& request,
                                                    const std::string& contentType, const std::string& body,
                                                    uint32_t& error) {
  {
    // The inner block releases the lock before Get takes it again; std::mutex is not recursive.
    std::lock_guard<std::mutex> guard(lock);
    posts.push_back({request.url, contentType, body, request.timeoutMs});
  }
  online::HttpRequest plain = request;
  // Otherwise Get could answer the POST with a 206 and part of the body.
  plain.rangeFrom = 0;
  return Get(plain, error);
}

std::vector<FakeHttp::PostCall> FakeHttp::Posts() {
  std::lock_guard<std::mutex> guard(lock);
  return posts;
}

std::optional<std::string> FakeHttp::CombineUrl(const std::string& base, const std::string& relative) {
  if (!combineWorks) return std::nullopt;
  if (relative.find("://") != std::string::npos) return relative;
  // "a/b/c" with "d" gives "a/b/d". Without a slash, npos + 1 wraps to 0 and the relative part
  // stands alone.
  const size_t slash = base.rfind('/');
  return base.substr(0, slash + 1) + relative;
}

std::vector<std::string> FakeHttp::Urls() {
  std::lock_guard<std::mutex> guard(lock);
  std::vector<std::string> urls;
  for (const auto& c : calls) urls.push_back(c.url);
  return urls;
}

bool FakeFileOps::Move(const std::string& from, const std::string& to, bool replace) {
  const std::string source = path::LowerAscii(from);
  if (std::find(refuseMovesFrom.begin(), refuseMovesFrom.end(), source) != refuseMovesFrom.end())
    return false;
  const auto* node = fs_.Find(from);
  if (!node || node->dir) return false;
  if (fs_.Find(to) && !replace) return false;
  // Copied first, because the node belongs to the entry removed next.
  const std::string content = *node->content;
  fs_.RemoveFile(from);
  fs_.AddFile(to, content);
  return true;
}

bool FakeFileOps::Copy(const std::string& from, const std::string& to) {
  for (const auto& refused : refuseCopiesTo)
    if (path::LowerAscii(to) == refused) return false;
  const auto* node = fs_.Find(from);
  if (!node || node->dir) return false;
  fs_.AddFile(to, *node->content);
  return true;
}

bool FakeFileOps::SetLastWriteLocal(const std::string& file, double dateTime) {
  if (!fs_.Find(file)) return false;
  times.emplace_back(file, dateTime);
  return true;
}

online::EngineHandle ScriptedEngine::CreateTask(const online::DownTaskParam& param) {
  // Recorded even when creation is set to fail; 0 is the handle that reports the failure.
  created.push_back(param);
  if (createFails) return 0;
  const online::EngineHandle h = next++;
  tasks[h].param = param;
  tasks[h].info.status = online::kEngPaused;
  return h;
}

bool ScriptedEngine::StartTask(online::EngineHandle h) {
  auto it = tasks.find(h);
  if (it == tasks.end()) return false;
  ++it->second.starts;
  it->second.info.status = online::kEngDownloading;
  // Without a payload the task stays downloading until the test changes its state.
  auto payload = payloads.find(it->second.param.url);
  if (payload != payloads.end()) {
    // The cast to a reference throws std::bad_cast if the installed file system is not the fake
    // one.
    auto& files = dynamic_cast<fakes::FakeFileSystem&>(platform::Files());
    files.AddFile(path::IncludeTrailingDelimiter(it->second.param.saveFolder) + it->second.param.fileName,
                  payload->second);
    it->second.info.status = online::kEngComplete;
    it->second.info.fraction = 1.0;
    it->second.info.totalSize = it->second.info.downloadedSize =
        static_cast<int64_t>(payload->second.size());
  }
  return true;
}

bool ScriptedEngine::StopTask(online::EngineHandle h) {
  auto it = tasks.find(h);
  if (it == tasks.end()) return false;
  ++it->second.stops;
  // A pending stop stays pending until ForceStopTask or the test itself moves the task on.
  it->second.info.status = stopsAtOnce ? online::kEngPaused : online::kEngStopPending;
  return true;
}

void ScriptedEngine::ForceStopTask(online::EngineHandle h) {
  // Counts calls for unknown handles as well, unlike the task's own counter.
  ++forcedCalls;
  auto it = tasks.find(h);
  if (it == tasks.end()) return;
  ++it->second.forced;
  it->second.info.status = online::kEngPaused;
}

void ScriptedEngine::DeleteTask(online::EngineHandle h) {
  deleted.push_back(h);
  tasks.erase(h);
}

bool ScriptedEngine::QueryTaskInfo(online::EngineHandle h, online::DownTaskInfo& info) {
  auto it = tasks.find(h);
  if (it == tasks.end()) return false;
  info = it->second.info;
  return true;
}

online::EngineHandle ScriptedEngine::HandleOf(const std::string& fileName) const {
  // The map is ordered by handle, so the oldest task wins when several share a file name.
  for (const auto& [h, t] : tasks)
    if (t.param.fileName == fileName) return h;
  return 0;
}

}  // namespace vbx::testing
