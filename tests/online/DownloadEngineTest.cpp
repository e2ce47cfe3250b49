// The project's download engine over a scripted transport: whole downloads,
// reconnection with a range after a cut, resume from the partial data, a
// server that ignores ranges, and the failure codes.
#include "online/DownloadEngine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fakes/FakeClock.h"
#include "online/OnlineTestSupport.h"

namespace vbx::testing {
namespace {

using namespace online;

const std::string kUrl = "http://h/big.bin";
const std::string kTarget = "C:\\Down\\big.bin";

// Byte i is 'a' + (i * 7) % 26, giving "aho..." and repeating every 26 bytes. The resume offsets
// used here are not multiples of 26 (2300 % 26 is 12), so data joined at the wrong place shows in
// the comparison. A shorter body is also a prefix of a longer one, and can serve as its partial
// file.
std::string Body(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// Runs the real engine over fake HTTP and files. The engine keeps working on what it was built
// from, so http and fileOps are declared before it and destroyed after it.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest() : fileOps(fake.files), engine(http, fileOps) {
    fake.files.AddDir("C:\\Down");
    engine.Init();
    // Small sizes make a 5000-byte body take several reads and exceed the 3000-byte buffer, so
    // writing happens during the download as well as at its end.
    engine.readSize = 1000;
    engine.bufferSize = 3000;
  }
  DownTaskParam Param(bool resume = false) { return {kUrl, "big.bin", "C:\\Down\\", resume}; }
  // Runs the task to its end (real threads: waits in real time, bounded).
  DownTaskInfo Run(EngineHandle h) {
    // The loop below also ends on kEngPaused, the state a task is created in. StartTask must have
    // left that state when it returns, or Run would report a task that has not begun.
    EXPECT_TRUE(engine.StartTask(h));
    DownTaskInfo info;
    // The bound is at least five seconds. When it runs out, the last state seen is returned and
    // the caller's check of the status fails, instead of the test hanging.
    for (int i = 0; i < 5000; ++i) {
      engine.QueryTaskInfo(h, info);
      if (info.status == kEngComplete || info.status == kEngError || info.status == kEngPaused) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return info;
  }

  fakes::FakeClock clock;
  fakes::FakePlatform fake;
  FakeHttp http;
  FakeFileOps fileOps;
  TDownloadEngine engine;
};

TEST_F(EngineTest, DownloadsIntoPartialFileAndRenamesAtTheEnd) {
  http.responses[kUrl].body = Body(5000);
  const EngineHandle h = engine.CreateTask(Param());
  ASSERT_NE(h, 0);
  DownTaskInfo info;
  ASSERT_TRUE(engine.QueryTaskInfo(h, info));
  EXPECT_EQ(info.status, kEngPaused) << "created paused";
  info = Run(h);
  EXPECT_EQ(info.status, kEngComplete);
  EXPECT_EQ(info.totalSize, 5000);
  EXPECT_EQ(info.downloadedSize, 5000);
  EXPECT_DOUBLE_EQ(info.fraction, 1.0);
  EXPECT_EQ(fake.files.Content(kTarget), Body(5000));
  EXPECT_FALSE(fake.files.Exists(kTarget + ".td"));
  EXPECT_FALSE(fake.files.Exists(kTarget + ".td.cfg"));
}

TEST_F(EngineTest, ACutConnectionIsResumedWithARange) {
  http.responses[kUrl].body = Body(5000);
  // Not a multiple of the 1000-byte read size: the 300 bytes after two full reads must be kept
  // too, as the next request has to start at exactly 2300.
  http.responses[kUrl].cutAfter = 2300;
  const EngineHandle h = engine.CreateTask(Param());
  EXPECT_EQ(Run(h).status, kEngComplete);
  ASSERT_EQ(http.calls.size(), 2u);
  EXPECT_EQ(http.calls[0].rangeFrom, 0u);
  EXPECT_EQ(http.calls[1].rangeFrom, 2300u);
  EXPECT_EQ(fake.files.Content(kTarget), Body(5000));
}

TEST_F(EngineTest, ResumesFromPartialDataOnlyWhenItsStateNamesTheAddress) {
  struct Case {
    std::string stateUrl;
    bool resume;
    uint64_t expectedRange;
  } cases[] = {{kUrl, true, 1200}, {"http://other/x", true, 0}, {kUrl, false, 0}};
  for (const auto& c : cases) {
    http.calls.clear();
    http.responses[kUrl].body = Body(3000);
    // The partial data is a true prefix of the body, so continuing at 1200 gives the right file.
    // With another address in the state, or without resume, the same bytes must be ignored and the
    // download starts at 0.
    fake.files.AddFile(kTarget + ".td", Body(1200));
    fake.files.AddFile(kTarget + ".td.cfg", "url=" + c.stateUrl + "\r\ntotal=3000\r\n");
    const EngineHandle h = engine.CreateTask(Param(c.resume));
    EXPECT_EQ(Run(h).status, kEngComplete);
    ASSERT_EQ(http.calls.size(), 1u);
    EXPECT_EQ(http.calls[0].rangeFrom, c.expectedRange) << c.stateUrl << " " << c.resume;
    EXPECT_EQ(fake.files.Content(kTarget), Body(3000));
    engine.DeleteTask(h);
  }
}

TEST_F(EngineTest, AServerThatIgnoresRangesSendsTheWholeFileAgain) {
  http.responses[kUrl].body = Body(3000);
  http.responses[kUrl].ranges = false;
  // The state names the right address, so these 26 bytes are taken for a valid start. As the
  // server sends the whole file regardless, writing must begin again at 0; appending would give
  // 3026 bytes with the garbage in front.
  fake.files.AddFile(kTarget + ".td", "garbage that must not stay");
  fake.files.AddFile(kTarget + ".td.cfg", "url=" + kUrl + "\r\ntotal=3000\r\n");
  const EngineHandle h = engine.CreateTask(Param(true));
  EXPECT_EQ(Run(h).status, kEngComplete);
  EXPECT_EQ(fake.files.Content(kTarget), Body(3000));
}

TEST_F(EngineTest, FailureCodes) {
  struct Case {
    std::string url;
    FakeResponse response;
    bool serve;
    uint8_t code;
  } cases[] = {
      {"http://h/missing", {404, "no"}, true, kFailInvalidAddress},
      {"http://h/refused", {}, false, kFailInvalidAddress},
      {"http://h/slow", {200, "", "", kHttpErrTimeout}, true, kFailTimeout},
      {"file:///C:/Windows/win.ini", {}, false, kFailInvalidAddress},
  };
  for (const auto& c : cases) {
    // Cases that are not served have no response registered for their address.
    if (c.serve) http.responses[c.url] = c.response;
    DownTaskParam p = Param();
    p.url = c.url;
    const EngineHandle h = engine.CreateTask(p);
    const DownTaskInfo info = Run(h);
    EXPECT_EQ(info.status, kEngError) << c.url;
    EXPECT_EQ(info.failCode, c.code) << c.url;
    EXPECT_FALSE(fake.files.Exists(kTarget)) << c.url;
  }
  // Server errors are retried.
  http.calls.clear();
  http.responses[kUrl].body = Body(100);
  http.responses[kUrl].status = 503;
  DownTaskInfo info = Run(engine.CreateTask(Param()));
  EXPECT_EQ(info.failCode, kFailInvalidAddress);
  // The first attempt plus one for each reconnection allowed; after the last one the task ends
  // with kFailInvalidAddress.
  EXPECT_EQ(http.calls.size(), 1u + engine.reconnects) << "server errors are retried";
}

TEST_F(EngineTest, ACutThatNeverHealsEndsAsATimeOut) {
  // Every connection breaks at the same byte: after the first one no progress
  // is made, so the reconnections run out.
  FakeResponse never{200, Body(5000)};
  never.cutAfter = 2000;
  never.cuts = -1;
  http.responses[kUrl] = never;
  const DownTaskInfo info = Run(engine.CreateTask(Param()));
  EXPECT_EQ(info.status, kEngError);
  EXPECT_EQ(info.failCode, kFailTimeout);
  ASSERT_EQ(http.calls.size(), 1u + engine.reconnects);
  for (size_t i = 1; i < http.calls.size(); ++i) EXPECT_EQ(http.calls[i].rangeFrom, 2000u) << i;
  EXPECT_FALSE(fake.files.Exists(kTarget));
  EXPECT_EQ(fake.files.Content(kTarget + ".td"), Body(2000)) << "kept for a later resume";
}

TEST_F(EngineTest, APartThatDoesNotStartAtTheRequestedByteIsRefused) {
  // The server answers the range request with 206 but sends the file from its
  // start ("bytes 0-..."): appended, it would corrupt the file.
  FakeResponse wrong{200, Body(5000)};
  // The first connection breaks at 2000. The second asks for 2000 onwards, is answered from byte 0
  // and is refused, and the third starts over at 0 and is not cut, so the file completes.
  wrong.cutAfter = 2000;
  wrong.wrongRange = true;
  http.responses[kUrl] = wrong;
  const DownTaskInfo info = Run(engine.CreateTask(Param()));
  EXPECT_EQ(info.status, kEngComplete);
  EXPECT_EQ(fake.files.Content(kTarget), Body(5000));
  std::vector<uint64_t> ranges;
  for (const auto& c : http.calls) ranges.push_back(c.rangeFrom);
  EXPECT_EQ(ranges, (std::vector<uint64_t>{0, 2000, 0})) << "the whole file again after the refusal";

  // A server that always does so never completes the file.
  fake.files.RemoveFile(kTarget);
  http.calls.clear();
  wrong.cuts = -1;
  http.responses[kUrl] = wrong;
  const DownTaskInfo never = Run(engine.CreateTask(Param()));
  EXPECT_EQ(never.status, kEngError);
  EXPECT_FALSE(fake.files.Exists(kTarget));
}

TEST_F(EngineTest, WithoutALengthOnlyTheExpectedSizeMakesTheFileComplete) {
  FakeResponse unsized{200, Body(5000)};
  // With no length from the server and an end that looks normal, expectedSize is the one sign that
  // 2000 bytes are not the whole file.
  unsized.omitLength = true;
  unsized.cleanCut = true;  // the cut looks like the end of the body
  unsized.cutAfter = 2000;
  http.responses[kUrl] = unsized;
  DownTaskParam p = Param();
  p.expectedSize = 5000;
  DownTaskInfo info = Run(engine.CreateTask(p));
  EXPECT_EQ(info.status, kEngComplete);
  EXPECT_EQ(fake.files.Content(kTarget), Body(5000));
  ASSERT_EQ(http.calls.size(), 2u);
  EXPECT_EQ(http.calls[1].rangeFrom, 2000u) << "the short end was taken as a cut";

  // Short every time: never complete.
  fake.files.RemoveFile(kTarget);
  http.calls.clear();
  unsized.cuts = -1;
  http.responses[kUrl] = unsized;
  info = Run(engine.CreateTask(p));
  EXPECT_EQ(info.status, kEngError);
  EXPECT_EQ(info.failCode, kFailTimeout);
  EXPECT_FALSE(fake.files.Exists(kTarget));
}

TEST_F(EngineTest, ADownloadIsCappedAtItsExpectedSizePlusTheMargin) {
  // The cap is 1000 expected + 100 margin = 1100 bytes. A body of exactly 1100 still completes,
  // and 1050 completes without matching the expected size. The 5000-byte bodies end with
  // kFailFullCheck whether or not their length was announced.
  engine.sizeMargin = 100;
  struct Case {
    bool omitLength;
    size_t served;
    uint8_t status, failCode;
  } cases[] = {
      {false, 5000, kEngError, kFailFullCheck},  // refused by its length at once
      {true, 5000, kEngError, kFailFullCheck},   // refused once past the cap
      {true, 1050, kEngComplete, 0},             // within the margin
      {false, 1100, kEngComplete, 0},
  };
  for (const auto& c : cases) {
    http.calls.clear();
    FakeResponse r{200, Body(c.served)};
    r.omitLength = c.omitLength;
    http.responses[kUrl] = r;
    DownTaskParam p = Param();
    p.expectedSize = 1000;
    const DownTaskInfo info = Run(engine.CreateTask(p));
    EXPECT_EQ(info.status, c.status) << c.served << " " << c.omitLength;
    EXPECT_EQ(info.failCode, c.failCode) << c.served << " " << c.omitLength;
    if (c.status == kEngError) {
      EXPECT_EQ(http.calls.size(), 1u) << "not fetched again";
      EXPECT_FALSE(fake.files.Exists(kTarget));
      EXPECT_FALSE(fake.files.Exists(kTarget + ".td")) << "nothing kept of it";
    }
    // Successful cases leave the target behind, and it must not be there when a later case checks
    // that none exists.
    fake.files.RemoveFile(kTarget);
  }
}

// A total of "*" is reported as -1. The range must be in order and lie inside the total, so
// 100-199 of 150 is refused, and a total too large for 64 bits makes the header invalid instead of
// wrapping. The unit's case and extra spaces after it do not matter.
TEST(ContentRange, Parsing) {
  struct Case {
    std::string header;
    bool valid;
    uint64_t first, last;
    int64_t total;
  } cases[] = {
      {"bytes 100-199/200", true, 100, 199, 200}, {"Bytes  0-0/1", true, 0, 0, 1},
      {"bytes 5-9/*", true, 5, 9, -1},            {"bytes 100-199/150", false, 0, 0, 0},
      {"bytes 200-100/300", false, 0, 0, 0},      {"bytes */200", false, 0, 0, 0},
      {"bytes -5-9/20", false, 0, 0, 0},          {"items 1-2/3", false, 0, 0, 0},
      {"", false, 0, 0, 0},                       {"bytes 1-2/99999999999999999999", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const auto v = ParseContentRange(c.header);
    ASSERT_EQ(v.has_value(), c.valid) << c.header;
    if (!v) continue;
    EXPECT_EQ(v->first, c.first) << c.header;
    EXPECT_EQ(v->last, c.last) << c.header;
    EXPECT_EQ(v->total, c.total) << c.header;
  }
}

TEST_F(EngineTest, DeletingTheTemporaryFiles) {
  fake.files.AddFile(kTarget + ".td", "x");
  fake.files.AddFile(kTarget + ".td.cfg", "y");
  // No task was created for these files: their names are worked out from the parameters alone.
  engine.DelTempFile(Param());
  EXPECT_FALSE(fake.files.Exists(kTarget + ".td"));
  EXPECT_FALSE(fake.files.Exists(kTarget + ".td.cfg"));
  // 0 is the handle that means no task, which is why a successful CreateTask is checked against
  // it.
  EXPECT_EQ(engine.CreateTask({"", "a", "C:\\", false}), 0) << "no address, no task";
}

}  // namespace
}  // namespace vbx::testing
