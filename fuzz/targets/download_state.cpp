// The download engine's resume state (Path + ".td.cfg": "url=" and "total="
// lines) and its handling of a response's head: the status, the body length
// the server announced (or none), the range it says it sends, the size the
// document expects and a body that ends early or runs long.
#include <fuzzer/FuzzedDataProvider.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "FuzzSupport.h"
#include "online/DownloadEngine.h"
#include "online/OnlineTestSupport.h"

using namespace vbx;
using namespace vbx::online;

namespace {

struct Response {
  int status = 200;
  std::optional<uint64_t> length;
  std::string range;  // the Content-Range header, "" when absent
  std::string body;
};

// Replays one fixed response. The announced length and range are independent of the body, so a
// body of 10 bytes may come with a length of 1000 or with none.
class Stream : public IHttpStream {
 public:
  explicit Stream(Response r) : r_(std::move(r)) {}
  int Status() override { return r_.status; }
  std::string ContentType() override { return "application/octet-stream"; }
  std::optional<uint64_t> ContentLength() override { return r_.length; }
  std::string ContentRange() override { return r_.range; }
  int64_t Read(void* buffer, size_t count) override {
    if (aborted_) return -1;
    // pos_ never passes the end of the body, so the subtraction cannot wrap. At the end n is 0,
    // and Read returns 0 as the end of the stream, whatever length was announced.
    const size_t n = std::min(count, r_.body.size() - pos_);
    std::memcpy(buffer, r_.body.data() + pos_, n);
    pos_ += n;
    return static_cast<int64_t>(n);
  }
  uint32_t ErrorCode() override { return kHttpErrConnectionReset; }
  void Abort() override { aborted_ = true; }

 private:
  Response r_;
  size_t pos_ = 0;
  // Atomic, so that Abort may come from another thread than the one that reads.
  std::atomic<bool> aborted_{false};
};

class Transport : public IHttpTransport {
 public:
  Response response;
  // The request is ignored: every call answers with a fresh copy of the same response, its body
  // read from byte 0 even if the request asks for a later range.
  std::unique_ptr<IHttpStream> Get(const HttpRequest&, uint32_t&) override {
    return std::make_unique<Stream>(response);
  }
  std::unique_ptr<IHttpStream> Post(const HttpRequest&, const std::string&, const std::string&, uint32_t&) override {
    return std::make_unique<Stream>(response);
  }
  std::optional<std::string> CombineUrl(const std::string&, const std::string&) override { return std::nullopt; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string state = in.ConsumeRandomLengthString(512);
  const std::string partial = in.ConsumeRandomLengthString(256);
  Transport http;
  const int statuses[] = {200, 206, 416, 404, 500};
  http.response.status = statuses[in.ConsumeIntegralInRange<int>(0, 4)];
  // Three cases: any 64-bit length, including ones far beyond the body, a small one of 0 to 1024
  // that can come close to the real size, or none at all.
  if (in.ConsumeBool()) http.response.length = in.ConsumeIntegral<uint64_t>();
  else if (in.ConsumeBool()) http.response.length = in.ConsumeIntegralInRange<uint64_t>(0, 1024);
  http.response.range = in.ConsumeRandomLengthString(64);
  const int64_t expectedSize = in.ConsumeBool() ? in.ConsumeIntegralInRange<int64_t>(0, 4096) : 0;
  // Takes all that is left, so it has to be the last draw from the input.
  http.response.body = in.ConsumeRemainingBytesAsString();

  fuzzing::Machine m;
  testing::FakeFileOps fileOps(m.fake.files);
  const std::string folder = "C:\\dl\\", target = "C:\\dl\\f.bin";
  m.fake.files.AddDir(folder);
  // Both files must be in place before CreateTask, because the resumed fraction is checked before
  // the task starts. An empty string makes no file, which covers a missing state or partial file
  // as well.
  if (!state.empty()) m.fake.files.AddFile(StateFile(target), state);
  if (!partial.empty()) m.fake.files.AddFile(PartialFile(target), partial);

  TDownloadEngine engine(http, fileOps);
  // A reconnect would only meet the same response again.
  engine.reconnects = 0;
  engine.readSize = 4096;  // small buffers: the bodies here are small
  engine.bufferSize = 16384;
  engine.Init();
  const EngineHandle task = engine.CreateTask({"http://h/f.bin", "f.bin", folder, true, expectedSize});
  fuzzing::Expect(task != 0, "a task is made");
  DownTaskInfo info;
  engine.QueryTaskInfo(task, info);
  // A NaN fails both comparisons, so a fraction computed as 0.0 / 0.0 aborts here too.
  fuzzing::Expect(info.fraction >= 0.0 && info.fraction <= 1.0, "a resumed fraction within 0-1");
  engine.StartTask(task);
  // Only completion or an error ends the wait. A task that stays in another state keeps the target
  // here until the fuzzer's own time limit reports it.
  for (;;) {
    engine.QueryTaskInfo(task, info);
    if (info.status == kEngComplete || info.status == kEngError) break;
    std::this_thread::yield();
  }
  // An error is an acceptable end for any input. Only a task that claims completion must have the
  // target file, and its size must equal the reported total: 10 bytes on the fake disk need a
  // totalSize of 10.
  if (info.status == kEngComplete) {
    fuzzing::Expect(m.fake.files.Find(target) != nullptr, "a complete download is there");
    fuzzing::Expect(static_cast<int64_t>(m.fake.files.Content(target).size()) == info.totalSize,
                    "the file holds the reported size");
  }
  // Called once the task has ended and while http and fileOps still exist; they are declared
  // before the engine and so outlive it.
  engine.UnInit();
  return 0;
}
