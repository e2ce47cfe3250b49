// The download engine over WinINet against the tests' own loopback server:
// a whole download, a resume after a cut connection, a stop half-way and a
// resume from the partial data, a wrong range, a body without a length, a cut
// that never heals, failure codes; and the update service with the queue: a
// signed document, components, a tampered download refused, a program update
// staged and started at exit, and a release made by tools/update-sign.
#include <chrono>
#include <memory>

#include <nlohmann/json.hpp>

#include "payload/PayloadDigest.h"
#include "core/AppConfig.h"
#include "core/Path.h"
#include "core/TextHelpers.h"
#include "disk/DiskManager.h"
#include "disk/PartitionManager.h"
#include "fakes/FakeEngine.h"
#include "fakes/FakePlatform.h"
#include "online/DownloadEngine.h"
#include "online/Signature.h"
#include "online/UpdateClass.h"
#include "tasks/UpdateWiring.h"
#include "online/XunleiClass.h"
#include "platform/win32/LoopbackServer.h"
#include "platform/win32/Win32Download.h"
#include "platform/win32/Win32TestSupport.h"
#include "tasks/WorkThread.h"

namespace vbx::testing {
namespace {

using namespace online;
using nlohmann::json;

// Fills the body with a reproducible pattern, so a test can compare a downloaded file with the
// same string. The i >> 12 term makes neighbouring 4 KiB blocks differ: with salt 0, byte 0 is 0
// and byte 1 is 31, while byte 4096 is 1 because 4096 * 31 leaves nothing in the low eight bits.
// Different salts give different bodies of the same size.
std::string Body(size_t size, char salt = 0) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + (i >> 12) + salt) & 0xFF);
  return s;
}

// The engine is built over the transport and the file operations that the fixture owns, so both
// must outlive it. Declaring engine last, together with the reset in TearDown, keeps that order.
class DownloadWin32 : public Win32Test {
 protected:
  // The transport and the file operations are dereferenced for the engine's constructor, so they
  // have to exist first. Init comes before any test can create a task.
  void SetUp() override {
    Win32Test::SetUp();
    http = win32::NewWinInetTransport();
    ops = win32::NewWin32FileOps();
    engine = std::make_unique<TDownloadEngine>(*http, *ops);
    engine->Init();
  }
  // Drops the engine while the server, the transport and the file operations are still alive, and
  // before the base class tears down its part.
  void TearDown() override {
    engine.reset();
    Win32Test::TearDown();
  }
  // The path needs its leading slash: it is cut off here because Root() already ends with one, and
  // an empty path would make substr throw. The target name is big.bin whatever the path is, so a
  // second download in the same test meets the files left by the first.
  DownTaskParam Param(const std::string& path, bool resume = false) {
    return {server.Root() + path.substr(1), "big.bin", Dir(), resume};
  }
  // Polls every 5 ms, up to 6000 times, which is about 30 seconds. When the time runs out it
  // returns the last state without reporting a failure, so a caller has to check the status
  // itself.
  template <typename Pred>
  DownTaskInfo WaitFor(EngineHandle h, Pred done) {
    DownTaskInfo info;
    for (int i = 0; i < 6000; ++i) {
      engine->QueryTaskInfo(h, info);
      if (done(info)) break;
      Sleep(5);
    }
    return info;
  }
  // A paused task counts as ended too, so a task that stops unexpectedly comes back at once
  // instead of using up the whole wait. The caller tells the three outcomes apart by the status.
  DownTaskInfo RunToEnd(EngineHandle h) {
    EXPECT_TRUE(engine->StartTask(h));
    return WaitFor(h, [](const DownTaskInfo& i) {
      return i.status == kEngComplete || i.status == kEngError || i.status == kEngPaused;
    });
  }

  LoopbackServer server;
  std::unique_ptr<IHttpTransport> http;
  std::unique_ptr<IFileOps> ops;
  std::unique_ptr<TDownloadEngine> engine;
};

TEST_F(DownloadWin32, WholeDownloadAndResumeAfterACutConnection) {
  const std::string body = Body(3 << 20);
  server.Set("/big.bin", {200, body});
  DownTaskInfo info = RunToEnd(engine->CreateTask(Param("/big.bin")));
  EXPECT_EQ(info.status, kEngComplete);
  EXPECT_EQ(info.totalSize, static_cast<int64_t>(body.size()));
  EXPECT_TRUE(ReadFileBytes(In("big.bin")) == body);
  // The partial data and its .cfg companion must both be gone once the file has its real name.
  // ReadFileBytes answers "<missing>" for a file that is not there.
  EXPECT_EQ(ReadFileBytes(In("big.bin.td")), "<missing>");
  EXPECT_EQ(ReadFileBytes(In("big.bin.td.cfg")), "<missing>");

  // The cut download starts from no file at all, so only the two requests
  // together can make the whole body.
  ASSERT_TRUE(DeleteFileW(win32::Widen(In("big.bin")).c_str()));
  Route cut{200, body};
  // The first answer breaks off after 1,048,576 of 3,145,728 bytes, which leaves 2 MiB for the
  // second request.
  cut.cutAfter = 1 << 20;
  server.Set("/cut.bin", cut);
  info = RunToEnd(engine->CreateTask(Param("/cut.bin")));
  EXPECT_EQ(info.status, kEngComplete);
  EXPECT_TRUE(ReadFileBytes(In("big.bin")) == body);
  const auto requests = server.RequestsOf("/cut.bin");
  // Fatal on purpose: the next two lines index the list. A rangeFrom of -1 marks a request that
  // carried no range.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].rangeFrom, -1);
  EXPECT_EQ(requests[1].rangeFrom, 1 << 20) << "the rest was asked for with a range";
}

TEST_F(DownloadWin32, StopHalfWayKeepsThePartialDataForAResume) {
  const std::string body = Body(4 << 20, 7);
  Route slow{200, body};
  // The delay between chunks keeps the 4 MiB body on its way long enough for the stop to land in
  // the middle.
  slow.chunkDelayMs = 15;
  server.Set("/slow.bin", slow);
  const EngineHandle h = engine->CreateTask(Param("/slow.bin"));
  ASSERT_TRUE(engine->StartTask(h));
  // Waits for more than 262,144 bytes, so that there is partial data to keep. The result is not
  // looked at here; a wait that ran out would show in the checks below.
  WaitFor(h, [](const DownTaskInfo& i) { return i.downloadedSize > (256 << 10); });
  EXPECT_TRUE(engine->StopTask(h));
  // StopTask may return before the task has come to rest, so the files are read only after the
  // status says paused.
  const DownTaskInfo stopped = WaitFor(h, [](const DownTaskInfo& i) { return i.status == kEngPaused; });
  ASSERT_EQ(stopped.status, kEngPaused);
  EXPECT_LT(stopped.downloadedSize, static_cast<int64_t>(body.size()));
  const std::string partial = ReadFileBytes(In("big.bin.td"));
  ASSERT_NE(partial, "<missing>");
  ASSERT_GT(partial.size(), 0u);
  // The partial file must be an exact beginning of the body, because the resume continues from its
  // length.
  EXPECT_TRUE(body.compare(0, partial.size(), partial) == 0);
  EXPECT_NE(ReadFileBytes(In("big.bin.td.cfg")), "<missing>");
  EXPECT_EQ(ReadFileBytes(In("big.bin")), "<missing>") << "nothing under the real name yet";
  // Removes the task from the engine but must leave the .td files on disk, since the next task
  // resumes from them.
  engine->DeleteTask(h);

  // The same path without the delay, so the rest arrives quickly. The request list still holds the
  // earlier request, hence at least two below.
  server.Set("/slow.bin", {200, body});
  const DownTaskInfo info = RunToEnd(engine->CreateTask(Param("/slow.bin", true)));
  EXPECT_EQ(info.status, kEngComplete);
  EXPECT_TRUE(ReadFileBytes(In("big.bin")) == body);
  const auto requests = server.RequestsOf("/slow.bin");
  ASSERT_GE(requests.size(), 2u);
  // The resumed request must start exactly where the partial file ended: with 300,000 bytes on
  // disk, it asks from offset 300000.
  EXPECT_EQ(requests.back().rangeFrom, static_cast<long long>(partial.size()));
}

TEST_F(DownloadWin32, AWrongRangeIsRefusedAndTheFileFetchedWhole) {
  const std::string body = Body(2 << 20, 5);
  Route wrong{200, body};
  wrong.cutAfter = 1 << 20;
  wrong.wrongRange = true;  // 206 for a range, but the body from its start
  server.Set("/wrong.bin", wrong);
  const DownTaskInfo info = RunToEnd(engine->CreateTask(Param("/wrong.bin")));
  EXPECT_EQ(info.status, kEngComplete);
  EXPECT_TRUE(ReadFileBytes(In("big.bin")) == body) << "nothing was written at the wrong place";
  std::vector<long long> ranges;
  for (const auto& r : server.RequestsOf("/wrong.bin")) ranges.push_back(r.rangeFrom);
  // Three requests are expected: the whole file, cut at 1 MiB; the rest from 1,048,576, whose
  // answer is refused; and the whole file again, without a range.
  EXPECT_EQ(ranges, (std::vector<long long>{-1, 1 << 20, -1}));
}

TEST_F(DownloadWin32, ABodyWithoutALengthIsCompleteOnlyAtTheExpectedSize) {
  const std::string body = Body(2 << 20, 6);
  Route unsized{200, body};
  unsized.omitLength = true;
  unsized.cutAfter = 700000;  // the close looks like the end of the body
  server.Set("/unsized.bin", unsized);
  DownTaskParam p = Param("/unsized.bin");
  // Without a length in the answer, this is the only thing that shows the body is short: 700,000
  // bytes arrived out of 2,097,152. The engine then asks for the rest from 700000.
  p.expectedSize = static_cast<int64_t>(body.size());
  DownTaskInfo info = RunToEnd(engine->CreateTask(p));
  EXPECT_EQ(info.status, kEngComplete);
  EXPECT_TRUE(ReadFileBytes(In("big.bin")) == body);
  const auto requests = server.RequestsOf("/unsized.bin");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].rangeFrom, 700000);

  // A cut that never heals: the same short body every time ends as a time-out.
  DeleteFileW(win32::Widen(In("big.bin")).c_str());
  // Two reconnections after the first attempt give the three requests counted below.
  engine->reconnects = 2;
  // A negative count makes the server cut every answer, not just the first.
  unsized.cuts = -1;
  server.Set("/never.bin", unsized);
  p = Param("/never.bin");
  p.expectedSize = static_cast<int64_t>(body.size());
  info = RunToEnd(engine->CreateTask(p));
  EXPECT_EQ(info.status, kEngError);
  EXPECT_EQ(info.failCode, kFailTimeout);
  EXPECT_EQ(server.RequestsOf("/never.bin").size(), 3u) << "the first one and two reconnections";
  EXPECT_EQ(ReadFileBytes(In("big.bin")), "<missing>");
}

TEST_F(DownloadWin32, FailureCodes) {
  // A single reconnection keeps the failing cases short.
  engine->reconnects = 1;
  DownTaskInfo info = RunToEnd(engine->CreateTask(Param("/nothing.bin")));
  EXPECT_EQ(info.status, kEngError);
  EXPECT_EQ(info.failCode, kFailInvalidAddress);
  // Built by hand because Param puts the loopback server's root in front of every path. Nothing is
  // expected to listen on port 1, so the connection is refused, and that ends in the same code as
  // the unknown path above.
  info = RunToEnd(engine->CreateTask({"http://127.0.0.1:1/x.bin", "big.bin", Dir(), false}));
  EXPECT_EQ(info.status, kEngError);
  EXPECT_EQ(info.failCode, kFailInvalidAddress) << "refused";
  EXPECT_EQ(ReadFileBytes(In("big.bin")), "<missing>");
}

// The update service and the queue joined to a work thread whose loop the test runs.
class UpdateWin32 : public DownloadWin32 {
 protected:
  // Claims a working connection without touching the network. StartChecker drops its callback and
  // CheckerBusy answers true, so the online state has to come from the other answers.
  class Wired : public platform::INetworkProbe {
   public:
    bool ConnectedState() override { return true; }
    bool HasListManager() override { return false; }
    bool ManagerIsConnected() override { return true; }
    bool ManagerIsConnectedToInternet() override { return true; }
    bool CheckerBusy() override { return true; }
    void StartChecker(const std::string&, std::function<void(bool)>) override {}
  };

  // Builds the objects in the order they depend on each other: settings and folders, then the work
  // thread, the queue and the update service, and last the links that join the three. The slots
  // can be replaced only after InstallUpdateService has returned the links.
  void SetUp() override {
    DownloadWin32::SetUp();
    config = std::make_unique<TAppConfig>();
    MakeDir("prog");
    MakeDir("work");
    config->ProgramDir = In("prog") + "\\";
    config->ProgramPath = In("prog\\Veltrobox.exe");
    config->AppDir = config->ProgramDir;
    config->HashFile = In("prog\\Hash");
    config->ConfigFile = In("prog\\Config");
    config->WorkDir = In("work") + "\\";
    config->FixedInstall = true;
    config->Channel.clear();
    // Recognisable contents, so that the tests can find the old program again at the place it was
    // parked.
    WriteFileBytes(config->ProgramPath, "the old program");
    disks = std::make_unique<disk::TDiskManager>(partitions);
    work = std::make_unique<TWorkThread>(*config, *disks, invoker, network);
    // The queue makes its own engines through this factory, apart from the fixture's engine, but
    // they share its transport and file operations.
    queue = std::make_unique<TXunleiClass>([this] { return std::make_unique<TDownloadEngine>(*http, *ops); });
    update = std::make_unique<TUpdateClass>(*config, *queue, *http, *ops);
    // Kept off so that tearing down a test does not start a program. The test that covers the
    // start calls RestartAfterUpdate itself.
    update->restartAtExit = false;
    // A new key pair for each test: the secret half signs in ServeDocument, and the public half is
    // given to the service on the next line.
    ASSERT_TRUE(NewEd25519Key(secret, publicKey));
    update->server = {server.Root(), server.Root(), publicKey};
    links = InstallUpdateService(*work, *update, *queue, invoker);
    links->slots.OnDownloadFailed = [this](const DownloadView& v) { failures.push_back(v.failCode); };
    links->slots.OnDownloadsCancelled = [this] { ++cancelled; };
    links->slots.OnDownloadsDone = [this](uint8_t) { ++done; };
  }
  // The work thread goes first because it is joined to both the queue and the update service. All
  // three are gone before the base class drops the engine; the settings, disks and links stay
  // until the fixture itself is destroyed.
  void TearDown() override {
    work.reset();
    queue.reset();
    update.reset();
    DownloadWin32::TearDown();
  }
  // Digests of bytes, taken the way the program takes them.
  std::pair<std::string, std::string> Digests(const std::string& bytes) {
    const std::string file = In("probe.bin");
    WriteFileBytes(file, bytes);
    // The first of the pair is the sampled digest, the second the SHA-256 of the whole file. The
    // tests depend on this order when they fill in a document.
    auto d = std::make_pair(FileDigest(file), FileSha256(file));
    DeleteFileW(win32::Widen(file).c_str());
    return d;
  }
  // Takes the document by value, so adding a serial does not change the caller's copy. A serial
  // already present is kept, which the replay test needs for its 6.
  void ServeDocument(json doc) {
    if (!doc.contains("serial")) doc["serial"] = 1;
    const std::string text = doc.dump(1) + "\r\n";  // signed as served, line end included
    server.Set("/vbx1/update.json", {200, text, "application/json; charset=utf-8"});
    server.Set("/vbx1/update.json.sig", {200, SignEd25519(secret, text), "text/plain"});
  }
  // Runs the work thread's cycles on the test's own thread, since nothing else drives them. At
  // least one cycle runs before the condition is checked; after 3000 rounds with 10 ms pauses,
  // some 30 seconds, it gives up and returns false.
  template <typename Pred>
  bool CyclesUntil(Pred pred) {
    for (int i = 0; i < 3000; ++i) {
      work->RunCycle();
      if (pred()) return true;
      Sleep(10);
    }
    return false;
  }

  fakes::InlineUiInvoker invoker;
  Wired network;
  std::unique_ptr<TAppConfig> config;
  disk::TPartitionManager partitions;
  std::unique_ptr<disk::TDiskManager> disks;
  std::unique_ptr<TWorkThread> work;
  std::unique_ptr<TXunleiClass> queue;
  std::unique_ptr<TUpdateClass> update;
  std::shared_ptr<UpdateServiceLinks> links;
  std::string secret, publicKey;
  std::vector<uint8_t> failures;
  int cancelled = 0, done = 0;
};

TEST_F(UpdateWin32, ComponentsAndProgramUpdateWithATamperedDownloadRefused) {
  const std::string good = Body(700000, 1), newProgram = Body(900000, 2);
  const std::string bad = Body(4 << 20, 3);
  std::string tampered = bad;
  // One changed byte leaves the size as it was. The assertion below makes sure the sampled digest
  // stays equal too, so only the SHA-256 can refuse the file.
  tampered[200000] ^= 0x55;  // between the sampled blocks
  const auto g = Digests(good), p = Digests(newProgram), b = Digests(bad);
  ASSERT_EQ(Digests(tampered).first, b.first) << "the sampled digest cannot see the change";
  server.Set("/vbx1/files/Good.dll", {200, good});
  server.Set("/vbx1/files/Bad.dll", {200, tampered});
  server.Set("/vbx1/files/new.exe", {200, newProgram});
  // The addresses are relative to the document's folder: files/new.exe is fetched from
  // vbx1/files/new.exe under the server's root. Each entry carries both digests, and Bad.dll has
  // those of the unchanged body while the server sends the changed one.
  ServeDocument({{"enable", true},
                 {"update", {{"ver", "9.9"}, {"hash", "00"}, {"url", "files/new.exe"},
                             {"filehash", p.first}, {"filesha256", p.second}}},
                 {"basic", json::array({{{"type", 1}, {"tags", "1"}, {"name", "Bin\\Good.dll"},
                                         {"hash", g.first}, {"sha256", g.second}, {"url", "files/Good.dll"}},
                                        {{"type", 1}, {"tags", "1"}, {"name", "Bin\\Bad.dll"},
                                         {"hash", b.first}, {"sha256", b.second}, {"url", "files/Bad.dll"}}})}});

  ASSERT_TRUE(CyclesUntil([&] { return work->IsOnline(); }));
  EXPECT_TRUE(update->CheckUpdate(3, false, 0, 1));
  EXPECT_TRUE(update->ProgramItem.NeedUpdate);
  EXPECT_EQ(update->DocumentUrl(), server.Root() + "vbx1/update.json");
  ASSERT_TRUE(CyclesUntil([&] { return !failures.empty(); })) << "the tampered file fails";
  EXPECT_EQ(failures, std::vector<uint8_t>{kFailFullCheck});
  // The failed component would otherwise keep the run open. Cancelling must still leave the good
  // component and the new program in place, which the checks below confirm.
  links->RequestCancelAll();  // the user closes the window
  ASSERT_TRUE(CyclesUntil([&] { return cancelled > 0; }));
  EXPECT_TRUE(update->DoneEvent().IsSet());

  EXPECT_TRUE(ReadFileBytes(In("prog\\Bin\\Good.dll")) == good);
  EXPECT_EQ(ReadFileBytes(In("prog\\Bin\\Bad.dll")), "<missing>");
  EXPECT_TRUE(ReadFileBytes(config->ProgramPath) == newProgram) << "the program was replaced";
  // The old program is moved aside rather than lost; its path is what the new program receives at
  // exit.
  const std::string parked = update->OldProgramFile;
  ASSERT_FALSE(parked.empty());
  EXPECT_EQ(ReadFileBytes(parked), "the old program");
  EXPECT_TRUE(VerifyFile(*config, config->ProgramPath));

  // At exit the new program is started with the parked file as its parameter.
  fakes::FakeProcesses processes;
  fakes::FakeShell shell;
  platform::Platform real = platform::Os();
  // A copy of the real platform with just the processes and the shell replaced, so file access
  // stays real while nothing is started or ended.
  platform::Platform exiting = real;
  exiting.processes = &processes;
  exiting.shell = &shell;
  platform::InstallPlatform(exiting);
  // The fake throws where the real call would end the process, which would take the test run with
  // it.
  EXPECT_THROW(update->RestartAfterUpdate(), fakes::FakeExit);
  // Put back before the next assertion, because a failing ASSERT leaves the function and would let
  // later tests run on the fakes.
  platform::InstallPlatform(real);
  ASSERT_EQ(shell.executes.size(), 1u);
  EXPECT_EQ(shell.executes[0].file, config->ProgramPath);
  EXPECT_EQ(shell.executes[0].params, "\"" + parked + "\"");
}

TEST_F(UpdateWin32, ChannelPathFirstAndAnUnsignedDocumentRefused) {
  // The channel becomes part of the folder, so q7 is looked for under vbx1_q7 before the plain
  // vbx1.
  config->Channel = "q7";
  ServeDocument({{"enable", "0"}});
  server.Set("/vbx1_q7/update.json", {200, "{\"enable\": \"0\"}", "application/json"});  // no signature
  ASSERT_TRUE(CyclesUntil([&] { return work->IsOnline(); }));
  update->CheckUpdate(3, true, 1, 1);
  const auto requests = server.Requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/vbx1_q7/update.json");
  // Both documents switch the service off, so ServiceEnabled alone would not tell which was used;
  // the address does.
  EXPECT_EQ(update->DocumentUrl(), server.Root() + "vbx1/update.json") << "the signed plain one";
  EXPECT_FALSE(update->ServiceEnabled);
}

TEST_F(UpdateWin32, DocumentVariants) {
  ASSERT_TRUE(CyclesUntil([&] { return work->IsOnline(); }));
  // Names a component that is not in the program folder. If CheckUpdate reports it missing, the
  // cached document was really read.
  const std::string cached = json{{"serial", 1}, {"enable", true},
                                  {"basic", json::array({{{"type", 1}, {"tags", "1"},
                                                          {"name", "Cached.dll"}}})}}.dump();
  // The first two cases switch the service off, once with text and once with a boolean. The third
  // leaves the field out, which counts as enabled.
  struct Case {
    std::string body;  // served and signed as it stands
    bool cache;
    bool enabled;
    bool componentsMissing;
  } cases[] = {
      {"{\"serial\": 1, \"enable\": \"0\"}", false, false, false},
      {"{\"serial\": 1, \"enable\": false}", false, false, false},
      {"{\"serial\": 1, \"basic\": []}", false, true, false},
      {"{ \"enable\": tru", true, true, true},  // broken: the cached copy is read
  };
  for (const auto& c : cases) {
    config->SetBranch(c.cache ? CacheEntry(cached, SignEd25519(secret, cached)) : "");
    server.Set("/vbx1/update.json", {200, c.body, "application/json; charset=utf-8"});
    // The broken text gets a valid signature as well, so it is the parsing that fails and not the
    // signature check.
    server.Set("/vbx1/update.json.sig", {200, SignEd25519(secret, c.body), "text/plain"});
    TUpdateClass fresh(*config, *queue, *http, *ops);  // a new service fetches anew
    fresh.restartAtExit = false;
    fresh.server = {server.Root(), server.Root(), publicKey};
    // This service was not joined to the work thread, so the test answers the reachability
    // question in its place.
    fresh.hooks.networkReachable = [] { return true; };
    EXPECT_EQ(fresh.CheckUpdate(2, true, 0, 1), c.componentsMissing) << c.body;
    EXPECT_EQ(fresh.ServiceEnabled, c.enabled) << c.body;
    // Even the broken document arrives with 200: the return to the cached copy comes from its
    // contents, not from a failed request.
    EXPECT_EQ(fresh.LastHttpStatus(), 200);
  }
}

// The maker's release, exactly as the README has it: a document made and
// signed by tools/update-sign with the tests' key (the key this build was made
// with), served beside the program file, and the program's update task.
TEST_F(UpdateWin32, AReleaseSignedWithTheMakersToolUpdatesTheProgram) {
  const std::string release = path::Join(ExeDir(), "update-release\\vbx1");
  const std::string document = ReadFileBytes(release + "\\update.json");
  const std::string newProgram = ReadFileBytes(release + "\\files\\Veltrobox.exe");
  // The release folder beside the test program has to be made before the tests run; stopping here
  // gives a clear reason instead of a failed signature later.
  ASSERT_NE(document, "<missing>") << "the release was not made";
  ASSERT_NE(newProgram, "<missing>");
  server.Set("/vbx1/update.json", {200, document, "application/json"});
  server.Set("/vbx1/update.json.sig", {200, ReadFileBytes(release + "\\update.json.sig"), "text/plain"});
  server.Set("/vbx1/files/Veltrobox.exe", {200, newProgram});
  update->server = DefaultUpdateServer();  // the build's key
  // Only the addresses are turned to the loopback server; the key stays the one from the build, so
  // the tool's signature is checked against it.
  update->server.httpsRoot = update->server.httpRoot = server.Root();

  ASSERT_TRUE(CyclesUntil([&] { return work->IsOnline(); }));
  TaskParams params;
  // With checkOnly off, the task goes on from the check to the download and the replacement.
  params.checkOnly = false;
  work->Request(kTaskUpdateCheck, params);
  // The parked path can be set before the task has finished, so the wait also asks for an empty
  // task list.
  ASSERT_TRUE(CyclesUntil([&] { return !update->OldProgramFile.empty() && work->TaskCount() == 0; }))
      << update->LastError();
  EXPECT_TRUE(ReadFileBytes(config->ProgramPath) == newProgram) << "the program was replaced";
  EXPECT_EQ(CompareVersion(platform::Files().FileVersion(config->ProgramPath), update->ProgramItem.Version), 0)
      << "the built program with its version resource";
  EXPECT_EQ(ReadFileBytes(update->OldProgramFile), "the old program");
  // The serial the release was made with. The replay below uses 6 because it has to be lower than
  // this one.
  EXPECT_EQ(update->AcceptedSerial(), 7);
  EXPECT_TRUE(failures.empty());

  // Replayed afterwards with an older serial, the maker's own document is refused.
  json older = json::parse(document);
  older["serial"] = 6;
  older["enable"] = "0";
  ServeDocument(older);
  TUpdateClass fresh(*config, *queue, *http, *ops);
  fresh.restartAtExit = false;
  fresh.server = update->server;
  // ServeDocument signs with the fixture's secret, so this service needs the matching key. The
  // signature then holds, and the serial is the only ground for refusing the document.
  fresh.server.publicKey = publicKey;
  fresh.hooks.networkReachable = [] { return false; };
  fresh.CheckUpdate(3, true, 1, 1);
  // The replayed document says "0", so a service that is still enabled shows that nothing was
  // taken from it.
  EXPECT_TRUE(fresh.ServiceEnabled);
  EXPECT_EQ(fresh.LastError(), kErrOlderSerial);
}

}  // namespace
}  // namespace vbx::testing
