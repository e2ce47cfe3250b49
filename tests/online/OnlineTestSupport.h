// Fakes of the online seams: a scripted HTTP transport, file moves over the
// fake file system, and an engine whose task states the test sets.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/FakePlatform.h"
#include "online/DownloadEngine.h"
#include "platform/Download.h"
#include "platform/Clock.h"

namespace vbx::testing {

struct FakeResponse {
  int status = 200;
  std::string body;
  std::string contentType = "application/json; charset=utf-8";
  uint32_t connectError = 0;  // != 0: no response at all
  bool ranges = true;         // honours "Range"
  size_t cutAfter = std::string::npos;  // the body stops after this many bytes (absolute)
  int cuts = 1;                // how many connections are cut there; -1: every one
  bool cleanCut = false;       // a cut ends like a clean close instead of a broken read
  bool omitLength = false;     // no Content-Length
  bool wrongRange = false;     // a range request gets 206 with the whole body, "bytes 0-..."
};

class FakeHttp : public online::IHttpTransport {
 public:
  struct Call {
    std::string url;
    uint64_t rangeFrom;
    uint32_t tick;
    uint32_t timeoutMs = 0;
  };
  struct PostCall {
    std::string url, contentType, body;
    uint32_t timeoutMs;
  };
  std::map<std::string, FakeResponse> responses;  // unknown address: no response (12029)
  std::vector<Call> calls;  // every request, GETs and POSTs
  std::vector<PostCall> posts;
  bool combineWorks = true;
  std::mutex lock;

  std::unique_ptr<online::IHttpStream> Get(const online::HttpRequest& request, uint32_t& error) override;
  // Answered as a GET of the address would be.
  std::unique_ptr<online::IHttpStream> Post(const online::HttpRequest& request, const std::string& contentType,
                                            const std::string& body, uint32_t& error) override;
  std::vector<PostCall> Posts();
  std::optional<std::string> CombineUrl(const std::string& base, const std::string& relative) override;
  std::vector<std::string> Urls();
};

class FakeFileOps : public online::IFileOps {
 public:
  explicit FakeFileOps(fakes::FakeFileSystem& fs) : fs_(fs) {}
  std::vector<std::string> refuseMovesFrom;  // lower-case sources a move fails for
  std::vector<std::string> refuseCopiesTo;   // lower-case targets a copy fails for
  std::vector<std::pair<std::string, double>> times;
  bool Move(const std::string& from, const std::string& to, bool replace) override;
  bool Copy(const std::string& from, const std::string& to) override;
  bool SetLastWriteLocal(const std::string& file, double dateTime) override;

 private:
  fakes::FakeFileSystem& fs_;
};

// An engine whose tasks the test moves from state to state.
class ScriptedEngine : public online::IDownloadEngine {
 public:
  struct Task {
    online::DownTaskParam param;
    online::DownTaskInfo info;
    int starts = 0, stops = 0, forced = 0;
  };
  std::map<online::EngineHandle, Task> tasks;
  std::vector<online::EngineHandle> deleted;
  std::vector<online::DownTaskParam> created, tempDeleted;
  bool createFails = false;
  // Address -> content: starting such a task writes the file and completes it.
  std::map<std::string, std::string> payloads;
  int forcedCalls = 0;
  bool stopsAtOnce = true;  // a stop request pauses the task at once
  online::EngineHandle next = 100;

  bool Init() override { return true; }
  bool UnInit() override { return true; }
  online::EngineHandle CreateTask(const online::DownTaskParam& param) override;
  bool StartTask(online::EngineHandle h) override;
  bool StopTask(online::EngineHandle h) override;
  void ForceStopTask(online::EngineHandle h) override;
  void DeleteTask(online::EngineHandle h) override;
  bool QueryTaskInfo(online::EngineHandle h, online::DownTaskInfo& info) override;
  void DelTempFile(const online::DownTaskParam& param) override { tempDeleted.push_back(param); }

  // The handle of the task made for this file name (0 when none).
  online::EngineHandle HandleOf(const std::string& fileName) const;
  void Finish(online::EngineHandle h) {
    auto& t = tasks.at(h).info;
    t.status = online::kEngComplete;
    t.fraction = 1.0;
  }
  void Fail(online::EngineHandle h, uint8_t code, uint8_t status = online::kEngError) {
    tasks.at(h).info.status = status;
    tasks.at(h).info.failCode = code;
  }
};

}  // namespace vbx::testing
