// The usage statistics sender: texts, signature, the retry schedule on a fake
// clock, the secure-channel fallback, the user's switch, and the logon-report
// mode against the fake registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <mutex>
#include <sstream>

#include "core/AppConfig.h"
#include "core/BuildSettings.h"
#include "core/Path.h"
#include "fakes/FakeClock.h"
#include "fakes/FakeEngine.h"
#include "fakes/FakePlatform.h"
#include "online/StatusCountNewClass.h"
#include "online/StatusCountNewHelper.h"
#include "online/StatsReceiverSupport.h"
#include "platform/StatsSystem.h"

namespace vbx::testing {
namespace {

using online::TCountTask;
using online::TStatusCountNewClass;
using platform::RegRoot;

// The two addresses differ in their scheme only, so the fallback test can tell from the recorded
// URL alone which way a report went.
constexpr const char* kAddress = "https://stats.example/api/vbx/v1/setData";
constexpr const char* kHttpAddress = "http://stats.example/api/vbx/v1/setData";
// Given to the sender through Endpoint and used again by the tests to recompute the expected
// signature. It has to be distinctive, because one test searches the whole request body for it to
// show that it was not sent.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// ---------------------------------------------------------------- a receiver

class AnswerStream : public online::IHttpStream {
 public:
  // Takes the whole answer up front; Read then hands it out piece by piece, with at_ as the
  // position.
  AnswerStream(int status, std::string body) : status_(status), body_(std::move(body)) {}
  int Status() override { return status_; }
  std::string ContentType() override { return "application/json"; }
  std::optional<uint64_t> ContentLength() override { return body_.size(); }
  std::string ContentRange() override { return {}; }
  // Copies what is left, up to the size of the buffer, and moves the position on. A 21-byte answer
  // read through an 8-byte buffer gives 8, 8, 5 and then 0, the end of the stream.
  int64_t Read(void* buffer, size_t count) override {
    // at_ grows by n alone, and n is capped here by the rest of the body, so the unsigned
    // subtraction cannot wrap below zero.
    const size_t n = std::min(count, body_.size() - at_);
    std::memcpy(buffer, body_.data() + at_, n);
    at_ += n;
    return static_cast<int64_t>(n);
  }
  uint32_t ErrorCode() override { return 0; }
  void Abort() override {}

 private:
  int status_;
  std::string body_;
  size_t at_ = 0;
};

// Answers each POST through `answer` (url, body) -> JSON text, or a system
// error when the text is empty; a GET succeeds for the addresses in `reachable`.
class Receiver : public online::IHttpTransport {
 public:
  // One recorded POST. The tick is taken when the request arrives, so the schedule test can
  // subtract neighbouring ticks to get the pause between two attempts.
  struct Sent {
    std::string url, contentType, body;
    uint32_t timeoutMs;
    uint32_t tick;
  };
  // Accepts by default. It is called on the thread that posts and outside the lock, so state it
  // captures by reference has to outlive the client.
  std::function<std::string(const std::string& url, const std::string& body)> answer =
      [](const std::string&, const std::string&) { return std::string(R"({"code":0,"msg":"ok"})"); };
  // Goes with an empty text from answer. Reset leaves it as it is, unlike the other settings of
  // the receiver.
  uint32_t error = online::kHttpErrCannotConnect;  // when answer gives nothing
  // Checked before answer, which is not asked for an address listed here. That lets a test break
  // the https address while its http twin still gets the normal answer.
  std::map<std::string, uint32_t> errorsByUrl;     // a fixed error for an address
  std::set<std::string> reachable;
  // Holds failed probes as well as successful ones, in the order they were made, so its size is
  // the number of network probes.
  std::vector<std::string> gets;

  // Returns a copy made under the lock, because the sender may be posting from its own thread. The
  // caller can walk or index the copy without holding anything.
  std::vector<Sent> Posts() {
    std::lock_guard<std::mutex> guard(lock_);
    return posts_;
  }
  // Back to a receiver that accepts everything and has seen nothing.
  void Reset() {
    // Table-driven tests share one receiver between their rows. Without this reset, the posts and
    // the scripted answers of one row would count in the next.
    std::lock_guard<std::mutex> guard(lock_);
    posts_.clear();
    gets.clear();
    reachable.clear();
    errorsByUrl.clear();
    answer = [](const std::string&, const std::string&) { return std::string(R"({"code":0,"msg":"ok"})"); };
  }
  std::unique_ptr<online::IHttpStream> Get(const online::HttpRequest& r, uint32_t& e) override {
    std::lock_guard<std::mutex> guard(lock_);
    // Recorded before the address is looked up, so that a probe nobody answers is counted too.
    gets.push_back(r.url);
    if (reachable.count(r.url)) return std::make_unique<AnswerStream>(200, "ok");
    // A null stream has to come with an error code; the two together are how a failed connection
    // is reported here.
    e = online::kHttpErrCannotConnect;
    return nullptr;
  }
  std::unique_ptr<online::IHttpStream> Post(const online::HttpRequest& r, const std::string& type,
                                            const std::string& body, uint32_t& e) override {
    {
      // The inner block releases the lock before answer runs. The mutex is not recursive, so an
      // answer that called Posts() on this receiver would otherwise deadlock.
      std::lock_guard<std::mutex> guard(lock_);
      // Recorded before the outcome is decided: an attempt that ends in an error still counts,
      // which the four-attempt tests depend on.
      posts_.push_back({r.url, type, body, r.timeoutMs, platform::Clock().Ticks()});
      if (auto it = errorsByUrl.find(r.url); it != errorsByUrl.end()) {
        e = it->second;
        return nullptr;
      }
    }
    const std::string text = answer(r.url, body);
    // An empty text plays a connection that failed, not an empty answer, so no stream is handed
    // back at all.
    if (text.empty()) {
      e = error;
      return nullptr;
    }
    // Any answer text arrives with status 200. A refusal is therefore visible in the JSON "code"
    // alone, and the sender has to read the body to notice it.
    return std::make_unique<AnswerStream>(200, text);
  }
  std::optional<std::string> CombineUrl(const std::string&, const std::string& relative) override { return relative; }

 private:
  std::mutex lock_;
  std::vector<Sent> posts_;
};

// The default network for the sender tests. It is a function and not an object because the client
// takes a factory and makes its own probe from it.
std::unique_ptr<platform::INetworkProbe> Online() {
  auto n = std::make_unique<fakes::ScriptedNetwork>();
  n->manager = true;  // the manager says connected to the internet: no probe
  return n;
}

// The members are, in order, the report address, the token, the probe URL and the fallback probe
// URL. An empty address stands for reporting switched off.
online::StatisticsEndpoint Endpoint(const std::string& address = kAddress) {
  return {address, kToken, "http://probe.example/connecttest.txt", "https://www.example/robots.txt"};
}

// ---------------------------------------------------------------- texts

TEST(StatusCountTexts, EncodingChannelSerialAndFailureTexts) {
  // The helpers run while the table is being built; the loop below merely compares the stored
  // results and names the row that differs.
  struct Case {
    const char* what;
    std::string got, expected;
  };
  // A blank becomes "+", so a real plus sign has to be escaped as %2B to stay distinct. Each of
  // the two Chinese characters is three UTF-8 bytes, giving six escapes in total. For 10.0 the
  // build number decides: 19045 is win10 and 22631 is win11, but the server row gives win11 for
  // build 17763 because of its last flag. Vista shares the text of Windows 7.
  const Case cases[] = {
      {"blank and ampersand", online::StatsUrlEncode("a b&c"), "a+b%26c"},
      {"Chinese as upper-case UTF-8 escapes", online::StatsUrlEncode("失败"), "%E5%A4%B1%E8%B4%A5"},
      {"kept marks", online::StatsUrlEncode("!$'()*-.@_Az09"), "!$'()*-.@_Az09"},
      {"other marks escaped", online::StatsUrlEncode("~/=+%"), "%7E%2F%3D%2B%25"},
      {"channel trimmed, letters and digits", online::ChannelText("  2024-beta  "), "2024beta"},
      {"channel cut to 12", online::ChannelText("abcdefghijklmno"), "abcdefghijkl"},
      {"channel of non-ASCII only", online::ChannelText("渠道"), ""},
      {"serial letters and digits", online::SerialText(" AB-12 cd/9 "), "AB12cd9"},
      {"failure text without breaks and &", online::CleanFailureText("写入失败\r\n原因&x\ny"), "写入失败原因xy"},
      {"os: XP", online::OsTextOf({5, 1, 2600}), "winxp"},
      {"os: Vista", online::OsTextOf({6, 0, 6002}), "win7"},
      {"os: 7", online::OsTextOf({6, 1, 7601}), "win7"},
      {"os: 8.1", online::OsTextOf({6, 3, 9600}), "win8"},
      {"os: 10", online::OsTextOf({10, 0, 19045}), "win10"},
      {"os: 11", online::OsTextOf({10, 0, 22631}), "win11"},
      {"os: server of major 10", online::OsTextOf({10, 0, 17763, 0, true}), "win11"},
      {"os: older", online::OsTextOf({4, 0, 1381}), "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

TEST(StatusCountTexts, NumbersOfTheProtocol) {
  // The second row lies one second before the epoch and must give -1, so the result has to be
  // signed. The third falls on a leap day: 19782 days of 86400 seconds plus 12 hours make
  // 1709208000.
  const std::pair<int64_t, int64_t> seconds[] = {
      {online::SecondsSince1970({1970, 1, 1, 0, 0, 0}), 0},
      {online::SecondsSince1970({1969, 12, 31, 23, 59, 59}), -1},
      {online::SecondsSince1970({2024, 2, 29, 12, 0, 0}), 1709208000},
  };
  for (const auto& [got, expected] : seconds) EXPECT_EQ(got, expected);
  // The argument is the number of attempts already made, so 0 belongs to the first one. The same
  // four values are expected on the wire when a report is refused until it is dropped.
  const std::pair<int, uint32_t> timeouts[] = {{0, 3000}, {1, 3000}, {2, 10000}, {3, 20000}};
  for (const auto& [attempts, ms] : timeouts) EXPECT_EQ(online::AttemptTimeoutMs(attempts), ms) << attempts;
}

TEST(StatusCountTexts, SignatureAndIdentity) {
  fakes::FakePlatform os;
  // Sorted case-insensitively, signed with the token, sent without it.
  EXPECT_EQ(online::SignedBody({{"b", "2"}, {"token", "T"}, {"A", " x y "}}, "token"),
            "A=x+y&b=2&sign=0c69c9f78e1938eb1f7702b63d032a75f1af1b47");
  // A pair with an empty name and value still counts as a field and gives "=", which is then
  // signed. An empty list gives an empty text without even a signature.
  EXPECT_EQ(online::SignedBody({{"", ""}}, "token"), "=&sign=" + online::Sha1Lower("="));
  EXPECT_EQ(online::SignedBody({}, "token"), "");

  // The adapter address is raw bytes and starts with a zero byte, so its length of 6 is passed
  // explicitly. Built from the literal alone, the string would end at that first byte and be
  // empty.
  const std::string fingerprint = online::MachineFingerprint(" Model ", "SER", "REV ", std::array<uint32_t, 4>{13, 11, 1111, 11},
                                                             std::string("\x00\x1a\x2b\x3c\x4d\x5e", 6));
  EXPECT_EQ(fingerprint, "57550BFD4E8B723AD7737333EE45C85A");
  // The client id is derived from the fingerprint text, so any change to how the fingerprint is
  // composed changes the id of an existing machine.
  EXPECT_EQ(online::ClientIdOf(fingerprint), "11fba7d396022501506dc5de01cd71f4");
  // Nothing known: the two blanks alone.
  EXPECT_EQ(online::MachineFingerprint("", "", "", std::nullopt, ""), "23B58DEF11B45727D3351702515F86AF");
}

// ---------------------------------------------------------------- the sender

class StatusCountSender : public ::testing::Test {
 protected:
  fakes::FakePlatform os;
  fakes::FakeClock clock;
  Receiver receiver;
  // Copies of the tasks passed to OnReportFinished, in order. A report appears once, with its
  // final outcome, however many attempts it took.
  std::vector<TCountTask> finished;
  // Counts OnDrained calls. Drain waits for it to be above zero, so a test that drains a second
  // time has to set it back first.
  int drained = 0;

  // Builds a client with a fixed version and id, so that the tests can compare those fields
  // literally. The client is local to the test and goes before the fixture's receiver, lists and
  // counters, which its callbacks write to.
  std::unique_ptr<TStatusCountNewClass> Client(const std::string& address = kAddress,
                                               TStatusCountNewClass::NetworkFactory network = Online) {
    auto c = std::make_unique<TStatusCountNewClass>(receiver, std::move(network), Endpoint(address));
    c->version = "7.0.1.0";
    c->SetClientId("00112233445566778899aabbccddeeff");
    c->OnReportFinished = [this](const TCountTask& t) { finished.push_back(t); };
    c->OnDrained = [this] { ++drained; };
    return c;
  }
  // Runs cycles, moving the clock on by 10 ms each, until the queue is empty.
  void Drain(TStatusCountNewClass& c, int limit = 2000) {
    // Needs both an empty queue and the drained callback, since the test looks at the results of
    // both. The default limit is 2000 steps of 10 ms, or 20 s on the fake clock, while a refused
    // report needs about 6 s of pauses. A client that does not drain thus ends in a failed
    // expectation and not in an endless loop.
    for (int i = 0; i < limit && !(c.Queue().empty() && drained > 0); ++i) {
      c.RunCycle();
      clock.Advance(10);
    }
  }
};

TEST_F(StatusCountSender, EachReportTypeCarriesItsSignedFields) {
  // Fields lists what the body must contain, with values already decoded; absent lists names that
  // must not be sent at all, not even with an empty value.
  struct Case {
    const char* what;
    std::function<void(TStatusCountNewClass&)> queue;
    std::map<std::string, std::string> fields;
    std::vector<std::string> absent;
  };
  // The rows pin how arguments turn into protocol values. A success flag becomes "2" and a failure
  // "1". The USB mode goes out one higher than passed (0 as "1", 1 as "2"), while the local
  // install model 2 stays "2". An empty failure text and the install id -1 leave their fields out,
  // and the image name a&b.wim loses its ampersand.
  const Case cases[] = {
      {"start online", [](auto& c) { c.ReportEvent(0); }, {{"type", "2"}, {"usetype", "0"}}, {}},
      {"USB make failed",
       [](auto& c) { c.ReportUSBMake(false, 1, " ABCDEF0123 ", "写入失败\r\n请重试&", 3); },
       {{"type", "3"},
        {"usbmode", "2"},
        {"method", "3"},
        {"make_udisk_code", "abcdef0123"},
        {"build_udisk_status", "1"},
        {"udisk_faild_msg", "写入失败请重试"}},
       {}},
      {"USB make succeeded",
       [](auto& c) { c.ReportUSBMake(true, 0, "ab", "", 1); },
       {{"usbmode", "1"}, {"build_udisk_status", "2"}},
       {"udisk_faild_msg"}},
      {"local install failed",
       [](auto& c) { c.ReportLocalInstall(false, 2, "bad"); },
       {{"type", "4"}, {"build_local_model", "2"}, {"build_local_status", "1"}, {"build_local_fail_msg", "bad"}},
       {}},
      {"image download",
       [](auto& c) { c.ReportImageDownload(1, "Win10 x64", "", true, 2); },
       {{"type", "9"},
        {"system_download_type", "1"},
        {"system_version", "Win10 x64"},
        {"system_pf", "2"},
        {"system_download_status", "2"}},
       {"system_d_faild_msg"}},
      {"deployment",
       [](auto& c) { c.ReportDeployment("C:\\Windows", 3, 4096, "a&b.wim", 2, -1, "win10"); },
       {{"type", "5"},
        {"install_type", "2"},
        {"install_system_model", "3"},
        {"system", "win10"},
        {"imgname", "ab.wim"},
        {"imgsize", "4096"},
        {"myself", "2"}},
       {"install_unid", "udisk_serialnumber"}},
      {"extra program", [](auto& c) { c.ReportExtraProgram(" Tool ", " 1.2 "); }, {{"type", "6"}, {"sp_soft_name", "Tool_1.2"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    receiver.Reset();
    // A count left over from the row before would let Drain stop as soon as the queue is empty,
    // without waiting for this client's own callback.
    drained = 0;
    auto client = Client();
    client->SetChannel("2024-beta");
    c.queue(*client);
    Drain(*client);
    const auto posts = receiver.Posts();
    // An assertion and not an expectation, because the lines below index the first post.
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].url, kAddress);
    EXPECT_EQ(posts[0].contentType, "application/x-www-form-urlencoded");
    // Reading a name with the index operator inserts it when it is not there. Names that must be
    // absent are therefore tested with count, which leaves the map as it was.
    auto f = FormFields(posts[0].body);
    // The expected signature is recomputed from the body that was really sent, so it holds
    // although the timestamp and echostr are not known beforehand.
    EXPECT_EQ(f["sign"], ExpectedSign(posts[0].body, kToken));
    EXPECT_EQ(f.count("token"), 0u);
    EXPECT_EQ(posts[0].body.find(kToken), std::string::npos);
    EXPECT_EQ(f["uuid"], "00112233445566778899aabbccddeeff");
    EXPECT_EQ(f["version"], "7.0.1.0");
    EXPECT_EQ(f["channel"], "2024beta");
    // The content of echostr is not predictable here, so the test fixes its length and leaves the
    // value open.
    EXPECT_EQ(f["echostr"].size(), 32u);
    EXPECT_FALSE(f["timestamp"].empty());
    for (const auto& [name, value] : c.fields) EXPECT_EQ(f[name], value) << name;
    for (const auto& name : c.absent) EXPECT_EQ(f.count(name), 0u) << name;
  }
}

TEST_F(StatusCountSender, ARefusedReportIsSentFourTimesOnScheduleThenDropped) {
  // The request itself succeeds with status 200; the negative code makes it a refusal, which has
  // to start the same retry schedule as a broken connection.
  receiver.answer = [](const std::string&, const std::string&) { return std::string(R"({"code":-1,"msg":"no"})"); };
  auto client = Client();
  client->ReportEvent(0);
  Drain(*client);
  const auto posts = receiver.Posts();
  ASSERT_EQ(posts.size(), 4u);
  const uint32_t timeouts[] = {3000, 3000, 10000, 20000};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(posts[i].timeoutMs, timeouts[i]) << i;
  // The pauses after the failed attempts: 1 s, 2 s, 3 s (the cycle's 10 ms on top).
  const uint32_t pauses[] = {1000, 2000, 3000};
  // With the first attempt at time t, the others fall near t+1000, t+3000 and t+6000 ms. Each gap
  // may run over by one step, because the clock moves in 10 ms jumps between cycles.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_GE(posts[i + 1].tick - posts[i].tick, pauses[i]) << i;
    EXPECT_LE(posts[i + 1].tick - posts[i].tick, pauses[i] + 10) << i;
  }
  // The callback comes once, after the fourth attempt, and the task then carries the code and
  // message of the server's answer.
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_FALSE(finished[0].accepted);
  EXPECT_EQ(finished[0].attempts, 4);
  EXPECT_EQ(finished[0].serverCode, -1);
  EXPECT_EQ(finished[0].serverMessage, "no");
  EXPECT_TRUE(client->Queue().empty());
  EXPECT_EQ(drained, 1);
}

TEST_F(StatusCountSender, AnswersThatAreNotAcceptancesAreRetried) {
  // The first row fails as a connection; the other three arrive with status 200 and still do not
  // count. The last one shows that the code has to be a JSON number: the text "0" is no
  // acceptance.
  const std::pair<const char*, std::string> answers[] = {
      {"no answer", ""},
      {"not JSON", "<html>busy</html>"},
      {"no code", R"({"msg":"x"})"},
      {"code as text", R"({"code":"0"})"},
  };
  for (const auto& [what, text] : answers) {
    SCOPED_TRACE(what);
    receiver.Reset();
    finished.clear();
    drained = 0;
    // Names bound from the pair cannot be captured by a lambda before C++20, hence this ordinary
    // string, which the lambda then copies.
    const std::string answer = text;
    receiver.answer = [answer](const std::string&, const std::string&) { return answer; };
    auto client = Client();
    client->ReportEvent(1);
    Drain(*client);
    EXPECT_EQ(receiver.Posts().size(), 4u);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_FALSE(finished[0].accepted);
  }
}

TEST_F(StatusCountSender, AcceptedReportsGoOnceAndInOrder) {
  int n = 0;
  receiver.answer = [&n](const std::string&, const std::string&) {
    // The counter makes the first answer code 0 and the second code 1. Both reports are expected
    // to be accepted, so acceptance is not limited to zero; the refusals in these tests use -1.
    return std::string(R"({"code":)") + std::to_string(n++) + R"(,"data":"42"})";
  };
  auto client = Client();
  // Both reports are queued within one locked stretch and the cycles start after Unlock, so the
  // order of the posts shows the order of queueing.
  client->Lock();
  client->ReportEvent(2);
  client->ReportDeployment("C:\\Windows", 1, 10, "x.wim", 1, 7, "win7");
  client->Unlock();
  Drain(*client);
  ASSERT_EQ(receiver.Posts().size(), 2u);
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(finished[0].type, online::kReportEvent);
  EXPECT_EQ(finished[1].type, online::kReportDeployment);
  EXPECT_TRUE(finished[1].accepted);
  EXPECT_EQ(finished[1].number1, 42);  // the server's "data" replaces the install id
  // The body went out with the id the caller gave, 7. The 42 from the answer reaches the task
  // afterwards, converted from text to a number.
  EXPECT_EQ(FormFields(receiver.Posts()[1].body)["install_unid"], "7");
}

TEST_F(StatusCountSender, ASecureChannelFailureSendsThisAndEveryLaterReportOverHttp) {
  // Only the https address fails, and with this particular error; the http address is not listed
  // and gets the accepting default answer.
  receiver.errorsByUrl[kAddress] = online::kHttpErrSecureChannel;
  auto client = Client();
  client->ReportEvent(0);
  Drain(*client);
  drained = 0;
  client->ReportEvent(1);
  Drain(*client);
  const auto posts = receiver.Posts();
  // Three posts for two reports: https fails, the same report goes again over http, and the second
  // report starts with http straight away.
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0].url, kAddress);
  EXPECT_EQ(posts[1].url, kHttpAddress);
  // The body is reused unchanged, so the timestamp, echostr and signature of the failed attempt
  // stay valid for the repeated one.
  EXPECT_EQ(posts[1].body, posts[0].body);
  EXPECT_EQ(posts[2].url, kHttpAddress);
  EXPECT_TRUE(client->HttpOnly());
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_TRUE(finished[0].accepted && finished[1].accepted);
}

TEST_F(StatusCountSender, OtherConnectionFailuresKeepHttps) {
  // A timeout says nothing against the secure channel, so all four attempts keep the https address
  // and the client does not switch over.
  receiver.errorsByUrl[kAddress] = online::kHttpErrTimeout;
  auto client = Client();
  client->ReportEvent(0);
  Drain(*client);
  for (const auto& p : receiver.Posts()) EXPECT_EQ(p.url, kAddress);
  EXPECT_EQ(receiver.Posts().size(), 4u);
  EXPECT_FALSE(client->HttpOnly());
}

TEST_F(StatusCountSender, ADeploymentWithoutImageNameSizeOrOsIsNotQueued) {
  auto client = Client();
  // Each call leaves out one required value: the image name, then the size (0 counts as none),
  // then the system. The report is turned away when it is queued, so no cycle has to run.
  client->ReportDeployment("C:\\Windows", 1, 10, "", 1, 0, "win10");
  client->ReportDeployment("C:\\Windows", 1, 0, "x.wim", 1, 0, "win10");
  client->ReportDeployment("C:\\Windows", 1, 10, "x.wim", 1, 0, "");
  EXPECT_TRUE(client->Queue().empty());
}

TEST_F(StatusCountSender, WithoutAnAddressNothingIsQueuedProbedOrSent) {
  auto client = Client("");
  EXPECT_FALSE(client->Enabled());
  client->ReportEvent(0);
  client->ReportUSBMake(true, 0, "a", "", 1);
  client->ReportExtraProgram("a", "b");
  // Start without an address must not leave a thread behind: WaitEnded with a limit of 0 ms has to
  // succeed at once.
  client->Start();
  EXPECT_TRUE(client->Queue().empty());
  EXPECT_TRUE(client->WaitEnded(0));
  EXPECT_TRUE(receiver.Posts().empty());
  EXPECT_TRUE(receiver.gets.empty());
}

TEST_F(StatusCountSender, OnlineTestAndProbe) {
  // The field gets is the number of probe requests expected in one cycle, which tells apart
  // "offline without asking" from "asked and got no answer".
  struct Case {
    const char* what;
    bool manager, connected, internet;
    std::set<std::string> reachable;
    bool online;
    size_t gets;
  };
  // The order of the checks shows in the counts. No connection means offline with 0 requests, even
  // if a probe would answer. A manager that reports internet needs no request either. Otherwise
  // the probe is asked first and the fallback after it, so a fallback that answers costs 2
  // requests.
  const Case cases[] = {
      {"manager: internet", true, true, true, {}, true, 0},
      {"manager: no internet, probe answers", true, true, false, {"http://probe.example/connecttest.txt"}, true, 1},
      {"manager: no internet, fallback answers", true, true, false, {"https://www.example/robots.txt"}, true, 2},
      {"manager: no internet, nothing answers", true, true, false, {}, false, 2},
      {"manager: not connected", true, false, true, {"http://probe.example/connecttest.txt"}, false, 0},
      {"no manager: connected, probe answers", false, true, false, {"http://probe.example/connecttest.txt"}, true, 1},
      {"no manager: not connected", false, false, false, {"http://probe.example/connecttest.txt"}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    receiver.Reset();
    receiver.reachable = c.reachable;
    auto client = Client(kAddress, [&c] {
      auto n = std::make_unique<fakes::ScriptedNetwork>();
      n->manager = c.manager;
      n->connected = c.connected;
      n->internet = c.internet;
      return std::unique_ptr<platform::INetworkProbe>(std::move(n));
    });
    client->ReportEvent(0);
    // One cycle both settles the online state and sends the waiting report, which is why a post is
    // expected right after this first call.
    EXPECT_EQ(client->RunCycle(), c.online);
    EXPECT_EQ(client->OnlineEvent().IsSet(), c.online);
    EXPECT_EQ(receiver.gets.size(), c.gets);
    EXPECT_EQ(receiver.Posts().size(), c.online ? 1u : 0u);
    // Once online, the probe is not asked again; offline, every cycle asks.
    client->RunCycle();
    // In the row where nothing answers, 2 requests in the first cycle become 4 after the second;
    // in the row where the fallback answers they stay at 2.
    EXPECT_EQ(receiver.gets.size(), c.online ? c.gets : 2 * c.gets);
  }
}

TEST_F(StatusCountSender, TheThreadSendsAndStopsWhenDrained) {
  auto client = Client();
  // Set before Start so that the thread sees it from the beginning. Without it the thread would
  // have no reason to end, and the unlimited wait below would hang.
  client->stopWhenDrained = true;
  client->ReportEvent(0);
  client->Start();
  EXPECT_TRUE(client->WaitEnded(platform::kInfinite));
  EXPECT_EQ(receiver.Posts().size(), 1u);
  EXPECT_EQ(drained, 1);
}

// An ending program waits for its reports: Flush returns once every queued
// report is sent or given up, and not while the client cannot send.
TEST_F(StatusCountSender, FlushWaitsUntilEveryQueuedReportIsSentOrGivenUp) {
  {
    auto idle = Client();
    idle->ReportEvent(0);
    EXPECT_TRUE(idle->Flush(0)) << "a thread that never started has nothing to wait for";
  }
  {
    auto client = Client();
    client->Start();
    EXPECT_TRUE(client->Flush(0)) << "nothing queued";
    client->ReportEvent(0);
    client->ReportLocalInstall(true, 2, "");
    EXPECT_TRUE(client->Flush(platform::kInfinite));
    EXPECT_EQ(receiver.Posts().size(), 2u) << "both sent before Flush returned";
  }
  receiver.Reset();
  {
    // Refused every time: given up after the fourth attempt, then settled.
    receiver.answer = [](const std::string&, const std::string&) { return std::string(R"({"code":-1})"); };
    auto client = Client();
    client->Start();
    client->ReportEvent(0);
    EXPECT_TRUE(client->Flush(platform::kInfinite));
    EXPECT_EQ(receiver.Posts().size(), static_cast<size_t>(online::kReportAttempts));
  }
  receiver.Reset();
  {
    auto client = Client(kAddress, [] {
      auto n = std::make_unique<fakes::ScriptedNetwork>();
      n->connected = false;
      return n;
    });
    client->Start();
    client->ReportEvent(0);
    EXPECT_FALSE(client->Flush(50)) << "offline: the report is still queued";
    EXPECT_TRUE(receiver.Posts().empty());
  }
}

// ---------------------------------------------------------------- the user's choice

TEST(StatusCountAddress, TheUsersChoiceAndTheConfiguredReceiver) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool statistics;
    std::string server, address;
  };
  // The off switches come first and give an empty address even when a receiver is configured. Then
  // a configured server gets the API path, with a single slash between. A server that is no web
  // address gives an empty text and not the build's host, so a mistyped setting does not send
  // reports elsewhere.
  const Case cases[] = {
      {"the build's host", {}, true, "", "https://stat.veltrobox.com/api/vbx/v1/setData"},
      {"/nostats", {"/nostats"}, true, "", ""},
      {"-NOSTATS among others", {"/silent", "-NOSTATS"}, true, "", ""},
      {"/nostats:1 is no plain switch", {"/nostats:1"}, true, "", "https://stat.veltrobox.com/api/vbx/v1/setData"},
      {"Statistics=0", {}, false, "", ""},
      {"another receiver", {}, true, "http://127.0.0.1:8080", "http://127.0.0.1:8080/api/vbx/v1/setData"},
      {"another receiver with its slash", {}, true, "https://r.example/s/", "https://r.example/s/api/vbx/v1/setData"},
      {"not a web address", {}, true, "file://c:/x", ""},
      {"switched off beats a receiver", {"/nostats"}, true, "http://127.0.0.1:1/", ""},
  };
  fakes::FakePlatform os;
  TAppConfig config;
  for (const auto& c : cases) {
    // One configuration serves the whole table, so both settings are written for each row.
    config.Statistics = c.statistics;
    config.StatisticsServer = c.server;
    EXPECT_EQ(online::StatisticsAddress(config, c.args), c.address) << c.what;
  }
}

TEST(StatusCountAddress, AConfiguredReceiverAlsoAnswersTheProbe) {
  fakes::FakePlatform os;
  TAppConfig config;
  // With no server configured, the token and both probe addresses come from the build settings.
  auto e = online::DefaultStatisticsEndpoint(config, online::StatisticsAddress(config, {}));
  EXPECT_EQ(e.token, Settings().statisticsToken);
  EXPECT_EQ(e.probeUrl, Settings().statisticsProbeUrl);
  EXPECT_EQ(e.fallbackProbeUrl, Settings().statisticsFallbackProbeUrl);
  // Once a receiver is configured, both probes point at its root, so the online test asks that
  // host and no other.
  config.StatisticsServer = "http://10.0.0.5:81";
  e = online::DefaultStatisticsEndpoint(config, online::StatisticsAddress(config, {}));
  EXPECT_EQ(e.address, "http://10.0.0.5:81/api/vbx/v1/setData");
  EXPECT_EQ(e.probeUrl, "http://10.0.0.5:81/");
  EXPECT_EQ(e.fallbackProbeUrl, "http://10.0.0.5:81/");
}

TEST(StatusCountAddress, TheConfigurationFileTurnsReportingOffAndNamesTheReceiver) {
  // Blanks around the 0 do not matter, and an empty value leaves reporting on: it takes an
  // explicit 0 to turn it off.
  const std::pair<std::string, bool> values[] = {{"0", false}, {" 0 ", false}, {"1", true}, {"", true}};
  for (const auto& [value, on] : values) {
    fakes::FakePlatform os;
    // This first object serves to learn where the configuration file lies. The second is created
    // after the values are written, since it is checked without any further call to load them.
    TAppConfig probe;
    os.files.AddDir(path::ExtractFileDir(probe.ConfigFile));
    os.files.IniWrite(probe.ConfigFile, "Config", "Statistics", value);
    os.files.IniWrite(probe.ConfigFile, "Config", "StatisticsServer", "http://127.0.0.1:9/");
    TAppConfig config;
    EXPECT_EQ(config.Statistics, on) << value;
    EXPECT_EQ(config.StatisticsServer, "http://127.0.0.1:9/");
  }
}

// ---------------------------------------------------------------- logon-report mode

class FakeStatsSystem : public platform::IStatsSystem {
 public:
  // Registers itself for the whole process and withdraws in the destructor, so there can be one
  // such object at a time.
  FakeStatsSystem() { platform::InstallStatsSystem(this); }
  ~FakeStatsSystem() override { platform::InstallStatsSystem(nullptr); }
  std::map<std::string, uint64_t> qwords;  // value name -> value (the report key only)
  bool system = false;
  std::vector<std::string> started;
  std::optional<std::array<uint32_t, 4>> CpuidLeaf0() override { return std::nullopt; }
  std::string FirstAdapterAddress() override { return {}; }
  // Stands in for the 64-bit reads. It answers for the report key alone and ignores the root, so a
  // read from a wrong key gives no value instead of a plausible one.
  std::optional<uint64_t> ReadQword(RegRoot, const std::string& key, const std::string& name, bool) override {
    auto it = qwords.find(name);
    if (key != kReportKey || it == qwords.end()) return std::nullopt;
    return it->second;
  }
  bool RunsAsSystem() override { return system; }
  // Records the command line and reports success; nothing is started.
  bool StartAsConsoleUser(const std::string& line) override {
    started.push_back(line);
    return true;
  }
};

class LogonReport : public ::testing::Test {
 protected:
  fakes::FakePlatform os;
  FakeStatsSystem stats;
  Receiver receiver;
  fakes::ScriptedNetwork* network = nullptr;

  // Writes the values of a finished deployment. They are chosen to differ from each other, so that
  // a mix-up between fields shows: Mode 2, Type 3, File 1 and InstallID 77 turn up as
  // install_system_model, install_type, myself and install_unid.
  void Deployment(const std::string& fileName, uint64_t size) {
    auto& r = os.registry;
    r.SetDword(RegRoot::LocalMachine, kReportKey, "InstallID", 77);
    r.SetDword(RegRoot::LocalMachine, kReportKey, "Mode", 2);
    r.SetString(RegRoot::LocalMachine, kReportKey, "Channel", "ch-1");
    r.SetDword(RegRoot::LocalMachine, kReportKey, "Type", 3);
    r.SetString(RegRoot::LocalMachine, kReportKey, "Serial", "SN-9");
    r.SetString(RegRoot::LocalMachine, kReportKey, "FileName", fileName);
    r.SetDword(RegRoot::LocalMachine, kReportKey, "File", 1);
    stats.qwords["FileSize"] = size;
    // FileSize is a 64-bit value: the fake registry keeps its name only.
    r.SetString(RegRoot::LocalMachine, kReportKey, "FileSize", "");
  }
  // The program's name is the value name under both keys; that is what ties its version to its
  // command. The report key is added as well, so that the mode finds something to do without a
  // deployment.
  void Extra(const std::string& name, const std::string& version, const std::string& command) {
    os.registry.AddKey(RegRoot::LocalMachine, kReportKey);
    os.registry.SetString(RegRoot::LocalMachine, online::kReportSoftKey, name, version);
    os.registry.SetString(RegRoot::LocalMachine, online::kReportRunOnceKey, name, command);
  }
  // The helper lives for this call only, so whatever the tests check afterwards is what it left in
  // the registry, the shell and the receiver.
  void Run(uint32_t limit = 10000, const std::string& address = kAddress, bool connected = true) {
    online::TStatusCountNewHelper helper(
        receiver,
        [connected] {
          auto n = std::make_unique<fakes::ScriptedNetwork>();
          n->manager = true;
          n->connected = connected;
          return std::unique_ptr<platform::INetworkProbe>(std::move(n));
        },
        Endpoint(address), "7.0.1.0");
    helper.Run(limit);
  }
  bool Has(const char* key, const std::string& name) {
    const auto names = os.registry.ValueNames(RegRoot::LocalMachine, key, true);
    return std::find(names.begin(), names.end(), name) != names.end();
  }
  // Comparing the whole list also checks the number of calls: a task deleted twice would fail as
  // surely as one not deleted.
  std::vector<std::string> TaskDeletes() {
    std::vector<std::string> out;
    for (const auto& e : os.shell.executes)
      if (e.file == "SCHTASKS.EXE") out.push_back(e.params);
    return out;
  }
};

TEST_F(LogonReport, WithoutTheKeyOnlyTheLogonTaskIsDeleted) {
  Run();
  EXPECT_TRUE(receiver.Posts().empty());
  ASSERT_EQ(os.shell.executes.size(), 1u);
  EXPECT_EQ(os.shell.executes[0].verb, "open");
  EXPECT_EQ(os.shell.executes[0].file, "SCHTASKS.EXE");
  EXPECT_EQ(os.shell.executes[0].params, "/Delete /TN Veltrobox /F");
  EXPECT_EQ(os.shell.executes[0].show, platform::kSwHide);
}

TEST_F(LogonReport, AcceptedReportsCleanTheRegistryStartTheProgramAndEndTheTask) {
  // The size is above 4294967295, the largest 32-bit number, so a value cut to 32 bits on its way
  // to the report would show in imgsize.
  Deployment("Win10.wim", 5000000000ull);
  Extra("Tool", "1.0", "C:\\Tools\\tool.exe|/S /quiet");
  Run();
  const auto posts = receiver.Posts();
  ASSERT_EQ(posts.size(), 2u);
  auto deployment = FormFields(posts[0].body);
  EXPECT_EQ(deployment["type"], "5");
  EXPECT_EQ(deployment["imgname"], "Win10.wim");
  EXPECT_EQ(deployment["imgsize"], "5000000000");
  EXPECT_EQ(deployment["install_unid"], "77");
  EXPECT_EQ(deployment["install_system_model"], "2");
  EXPECT_EQ(deployment["install_type"], "3");
  EXPECT_EQ(deployment["udisk_serialnumber"], "SN9");
  EXPECT_EQ(deployment["channel"], "ch1");
  EXPECT_EQ(deployment["myself"], "1");
  EXPECT_EQ(deployment["version"], "7.0.1.0");  // none in the registry: the program's own
  EXPECT_EQ(deployment["system"], "win7");
  EXPECT_EQ(FormFields(posts[1].body)["sp_soft_name"], "Tool_1.0");

  // The order of events is report, then clean up: both subkeys have to be gone as well as the
  // report key above them.
  EXPECT_FALSE(os.registry.KeyExists(RegRoot::LocalMachine, online::kReportSoftKey, true));
  EXPECT_FALSE(os.registry.KeyExists(RegRoot::LocalMachine, online::kReportRunOnceKey, true));
  EXPECT_FALSE(os.registry.KeyExists(RegRoot::LocalMachine, kReportKey, true));
  EXPECT_EQ(TaskDeletes(), std::vector<std::string>{"/Delete /TN Veltrobox /F"});
  // Not the SYSTEM account: the shell opens the program with its parameters.
  bool opened = false;
  // The shell also recorded the task deletion, so the program is searched for. The flag is needed
  // because a loop without a match would check nothing and still pass.
  for (const auto& e : os.shell.executes)
    if (e.file == "C:\\Tools\\tool.exe") {
      opened = true;
      EXPECT_EQ(e.verb, "open");
      EXPECT_EQ(e.params, "/S /quiet");
      EXPECT_EQ(e.show, platform::kSwShowNormal);
    }
  EXPECT_TRUE(opened);
  EXPECT_TRUE(stats.started.empty());
}

TEST_F(LogonReport, UnderSystemTheProgramStartsForTheConsoleUser) {
  stats.system = true;
  Extra("Tool", "1.0", "C:\\Tools\\tool.exe|/S");
  Run();
  // The console-user call takes one command line, so the program and its parameters are joined
  // with a blank where the shell gets them separately.
  EXPECT_EQ(stats.started, std::vector<std::string>{"C:\\Tools\\tool.exe /S"});
}

TEST_F(LogonReport, ValuesGoOnlyAfterTheirReportWasAccepted) {
  // The deployment is accepted, the extra program refused (retried, then given up).
  receiver.answer = [](const std::string&, const std::string& body) {
    // Picks the answer by the report type in the body, so one run sees both outcomes.
    return std::string(FormFields(body)["type"] == "5" ? R"({"code":0})" : R"({"code":-1})");
  };
  Deployment("Win10.wim", 100);
  Extra("Tool", "1.0", "C:\\Tools\\tool.exe");
  Run();
  EXPECT_EQ(receiver.Posts().size(), 5u);  // once, then four times
  EXPECT_FALSE(Has(kReportKey, "FileName"));
  EXPECT_FALSE(Has(kReportKey, "InstallID"));
  // The refused program keeps its version and its command, so it can still be reported and started
  // by a later run.
  EXPECT_TRUE(Has(online::kReportSoftKey, "Tool"));
  EXPECT_TRUE(Has(online::kReportRunOnceKey, "Tool"));
  EXPECT_TRUE(os.registry.KeyExists(RegRoot::LocalMachine, kReportKey, true));
  // The logon task stays as long as a value waits to be reported. The program is not started
  // either, since its start depends on the acceptance.
  EXPECT_TRUE(TaskDeletes().empty());
  for (const auto& e : os.shell.executes) EXPECT_NE(e.file, "C:\\Tools\\tool.exe");
}

TEST_F(LogonReport, ADeploymentWithoutImageStillReportsTheExtraPrograms) {
  // Either gap is enough to make the deployment unreportable: no image name, or a size of 0.
  const std::pair<std::string, uint64_t> cases[] = {{"", 100}, {"Win10.wim", 0}};
  for (const auto& [name, size] : cases) {
    SCOPED_TRACE(name + "/" + std::to_string(size));
    // The first row ends with its keys deleted and shell calls recorded; a fresh registry and an
    // empty list keep that out of the second.
    os.registry = fakes::FakeRegistry();
    os.shell.executes.clear();
    receiver.Reset();
    Deployment(name, size);
    Extra("Tool", "1.0", "C:\\Tools\\tool.exe");
    Run();
    const auto posts = receiver.Posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(FormFields(posts[0].body)["type"], "6");
    // The values that can never be reported went; with them the key and the task.
    EXPECT_FALSE(os.registry.KeyExists(RegRoot::LocalMachine, kReportKey, true));
    EXPECT_EQ(TaskDeletes(), std::vector<std::string>{"/Delete /TN Veltrobox /F"});
  }
}

TEST_F(LogonReport, WithoutInternetOrWithReportingOffNothingIsSentOrChanged) {
  struct Case {
    const char* what;
    std::string address;
    bool connected;
  };
  const Case cases[] = {{"no internet until the limit", kAddress, false}, {"reporting off", "", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    os.registry = fakes::FakeRegistry();
    os.shell.executes.clear();
    receiver.Reset();
    Deployment("Win10.wim", 100);
    Extra("Tool", "1.0", "C:\\Tools\\tool.exe");
    // Copies of the string and number values, taken after the setup, so that any value added,
    // changed or removed by the run shows in the comparison.
    const auto before = os.registry.strings;
    const auto dwordsBefore = os.registry.dwords;
    // The 50 ms limit ends the wait for a connection in the first row. In the second the network
    // is there, and the empty address alone has to keep the helper from touching anything.
    Run(50, c.address, c.connected);
    EXPECT_TRUE(receiver.Posts().empty());
    EXPECT_EQ(os.registry.strings, before);
    EXPECT_EQ(os.registry.dwords, dwordsBefore);
    EXPECT_TRUE(os.registry.KeyExists(RegRoot::LocalMachine, kReportKey, true));
    // Not even the logon task is deleted, in contrast to the run that finds no report key.
    EXPECT_TRUE(os.shell.executes.empty());
  }
}

TEST(LogonReportCommand, SplitsProgramAndParameters) {
  // The text is split at the first bar, and a second bar ends the parameters: "/S|x" gives "/S".
  // Without a bar the parameters are empty, and a leading bar gives an empty program.
  const std::pair<std::string, std::pair<std::string, std::string>> cases[] = {
      {"C:\\a.exe|/S", {"C:\\a.exe", "/S"}},
      {"C:\\a.exe", {"C:\\a.exe", ""}},
      {"C:\\a.exe|/S|x", {"C:\\a.exe", "/S"}},
      {"|/S", {"", "/S"}},
  };
  for (const auto& [command, expected] : cases) EXPECT_EQ(online::SplitExtraCommand(command), expected) << command;
}

}  // namespace
}  // namespace vbx::testing
