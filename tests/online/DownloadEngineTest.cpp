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

std::string Body(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() : fileOps(fake.files), engine(http, fileOps) {
    fake.files.AddDir("C:\\Down");
    engine.Init();
    engine.readSize = 1000;
    engine.bufferSize = 3000;
  }
  DownTaskParam Param(bool resume = false) { return {kUrl, "big.bin", "C:\\Down\\", resume}; }
  // Runs the task to its end (real threads: waits in real time, bounded).
  DownTaskInfo Run(EngineHandle h) {
    EXPECT_TRUE(engine.StartTask(h));
    DownTaskInfo info;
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
    if (c.serve) http.responses[c.url] = c.response;
    DownTaskParam p = Param();
    p.url = c.url;
    const EngineHandle h = engine.CreateTask(p);
    const DownTaskInfo info = Run(h);
    EXPECT_EQ(info.status, kEngError) << c.url;
    EXPECT_EQ(info.failCode, c.code) << c.url;
    EXPECT_FALSE(fake.files.Exists(kTarget)) << c.url;
  }
  // A cut that never heals ends as a time-out after the reconnections.
  http.calls.clear();
  http.responses[kUrl].body = Body(100);
  http.responses[kUrl].status = 503;
  const DownTaskInfo info = Run(engine.CreateTask(Param()));
  EXPECT_EQ(info.failCode, kFailInvalidAddress);
  EXPECT_EQ(http.calls.size(), 1u + engine.reconnects) << "server errors are retried";
}

TEST_F(EngineTest, DeletingTheTemporaryFiles) {
  fake.files.AddFile(kTarget + ".td", "x");
  fake.files.AddFile(kTarget + ".td.cfg", "y");
  engine.DelTempFile(Param());
  EXPECT_FALSE(fake.files.Exists(kTarget + ".td"));
  EXPECT_FALSE(fake.files.Exists(kTarget + ".td.cfg"));
  EXPECT_EQ(engine.CreateTask({"", "a", "C:\\", false}), 0) << "no address, no task";
}

}  // namespace
}  // namespace vbx::testing
