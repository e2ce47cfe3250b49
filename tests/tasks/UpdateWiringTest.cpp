// The update service joined to a real work thread: the component check before
// a task, the download of what is missing through the queue, the digest checks
// of the completion glue and the messages of a task that cannot run.
#include "tasks/UpdateWiring.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "payload/PayloadDigest.h"
#include "payload/PayloadMembers.h"
#include "core/AppConfig.h"
#include "core/FileHelpers.h"
#include "disk/DiskManager.h"
#include "disk/PartitionManager.h"
#include "fakes/FakeClock.h"
#include "fakes/FakeEngine.h"
#include "online/OnlineTestSupport.h"
#include "online/Signature.h"
#include "online/UpdateClass.h"
#include "online/XunleiClass.h"
#include "tasks/WorkThread.h"

namespace vbx::testing {
namespace {

using namespace online;
using nlohmann::json;

constexpr const char* kDocUrl = "https://h:9030/vbx1/update.json";

using fakes::WiredNetwork;

class WiringTest : public ::testing::Test {
 protected:
  // The queue makes its engine through this factory when it first needs one, so engine stays null
  // until then. The engine gets a copy of payloads at that moment: entries added before the first
  // download are seen, later ones have to be copied over by the test.
  WiringTest()
      : fileOps(fake.files),
        config(MakeConfig(fake)),
        disks(partitions),
        work(*config, disks, invoker, network),
        queuePtr(std::make_unique<TXunleiClass>([this] {
          auto e = std::make_unique<ScriptedEngine>();
          engine = e.get();
          e->payloads = payloads;
          return e;
        })),
        queue(*queuePtr),
        update(*config, queue, http, fileOps) {
    // A fresh key pair for each test. The service gets the public half, and Serve signs with the
    // secret half, so served documents pass the signature check.
    NewEd25519Key(secret, publicKey);
    update.restartAtExit = false;
    update.server = {"https://h:9030/", "http://h:90/", publicKey};
    links = InstallUpdateService(work, update, queue, invoker);
    links->slots.OnDownloadFailed = [this](const DownloadView& v) { failures.push_back(v.failCode); };
    // Gives every kind a completion slot that stores the result text. A run that leaves no text
    // behind has therefore ended without its completion call.
    for (int kind = 0; kind < kTaskKindCount; ++kind)
      work.slots.completed[kind] = [this](TTaskThread& t) {
        std::lock_guard<std::mutex> lock(seen);
        results.push_back(t.Result());
      };
    // Prompts are only recorded, except the online-edition question, which is answered at once
    // from agree. A test must set agree before it starts the task.
    work.slots.OnAskDownload = [this](int prompt) {
      asked.push_back(prompt);
      if (prompt == kAskOnlineEdition) links->AnswerDownload(agree);
    };
  }
  // The order matters: the thread stops first so that no cycle can reach the queue while it is
  // being destroyed. Left to the language, update would go before queuePtr because it is declared
  // after it.
  ~WiringTest() override {
    work.Stop();
    queuePtr.reset();  // the queue goes first: its tasks point at the service's items
  }

  // Static because it runs in the initializer list before most members exist. The program path
  // must be in place before the configuration is built. The last setting hides the prompt about
  // needed components, which one test turns back on.
  static std::unique_ptr<TAppConfig> MakeConfig(fakes::FakePlatform& fake) {
    fake.env.programPath = "C:\\VBX\\Veltrobox.exe";
    fake.files.AddFile("C:\\VBX\\Veltrobox.exe", "program");
    auto c = std::make_unique<TAppConfig>(std::make_unique<PayloadMembers>());
    c->FixedInstall = true;
    c->WriteConfig("HideDownInfoMsgBox", "1");
    return c;
  }
  // A signed document; serial 1 unless it names one.
  void Serve(json doc) {
    if (!doc.contains("serial")) doc["serial"] = 1;
    http.responses[kDocUrl].body = doc.dump();
    // The signature covers exactly the text served as the body. Dumping twice is fine because the
    // JSON object keeps its keys in sorted order, so both calls give the same bytes.
    http.responses[std::string(kDocUrl) + ".sig"].body = SignEd25519(secret, doc.dump());
  }
  // Runs a task of the kind to its completion; its result text.
  std::string RunTask(uint8_t kind, bool checkOnly = false) {
    {
      std::lock_guard<std::mutex> lock(seen);
      results.clear();
    }
    TaskParams params;
    params.checkOnly = checkOnly;
    work.Request(kind, params);
    for (int i = 0; i < 5000; ++i) {
      work.RunCycle();
      {
        std::lock_guard<std::mutex> lock(seen);
        if (!results.empty()) return results[0];
      }
      // The first round is left out, because the request may not have become a counted task yet.
      if (i > 0 && work.TaskCount() == 0) return "<no slot>";
      // Plays the user who closes the download window after a failure. Without it, a task waiting
      // on a failed download would use up all the rounds.
      if (i % 2 == 0 && links->slots.OnDownloadFailed && !failures.empty() && cancelOnFailure)
        links->RequestCancelAll();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the task did not complete";
    return "<none>";
  }
  // Describes one component with two digests: "hash" is the sampled one, computed here, and
  // "sha256" covers the whole file and is passed in, so a test can leave it empty or make it
  // disagree.
  json ToolDocument(const std::string& content, const std::string& sha) {
    return {{"basic", json::array({{{"type", 1},
                                     {"tags", "12"},
                                     {"name", "Data\\Bin\\Tool.dll"},
                                     {"hash", FileDigestOf(content)},
                                     {"sha256", sha},
                                     {"url", "files/Tool.dll"}}})}};
  }
  // The digest function reads files, so the content goes through a temporary probe file. It is
  // removed again to leave the file system as the test set it up.
  std::string FileDigestOf(const std::string& content) {
    fake.files.AddFile("C:\\Temp\\probe.bin", content);
    const std::string d = FileDigest("C:\\Temp\\probe.bin");
    fake.files.RemoveFile("C:\\Temp\\probe.bin");
    return d;
  }
  std::string Sha256Of(const std::string& content) {
    fake.files.AddFile("C:\\Temp\\probe.bin", content);
    const std::string d = FileSha256("C:\\Temp\\probe.bin");
    fake.files.RemoveFile("C:\\Temp\\probe.bin");
    return d;
  }

  fakes::FakeClock clock;
  fakes::FakePlatform fake;
  fakes::InlineUiInvoker invoker;
  WiredNetwork network;
  FakeHttp http;
  FakeFileOps fileOps;
  std::unique_ptr<TAppConfig> config;
  disk::TPartitionManager partitions;
  disk::TDiskManager disks;
  TWorkThread work;
  std::map<std::string, std::string> payloads;
  // Points into the engine that the queue owns, for looking at what was started. It is declared
  // before queuePtr so that it is already null when the factory could first set it.
  ScriptedEngine* engine = nullptr;
  std::unique_ptr<TXunleiClass> queuePtr;
  // An alias for the object in queuePtr, so it has to be declared after it and must not be used
  // once the destructor has reset the pointer.
  TXunleiClass& queue;
  TUpdateClass update;
  std::shared_ptr<UpdateServiceLinks> links;
  std::string secret, publicKey;
  std::mutex seen;
  std::vector<std::string> results;
  std::vector<uint8_t> failures;
  std::vector<int> asked;
  bool agree = false;  // the answer to the online-edition question
  bool cancelOnFailure = false;
};

TEST_F(WiringTest, AMissingComponentIsDownloadedVerifiedAndInstalledBeforeTheTask) {
  const std::string content(200000, 'x');
  payloads["https://h:9030/vbx1/files/Tool.dll"] = content;
  Serve(ToolDocument(content, Sha256Of(content)));
  // The fixture installs no procedure for this kind, so the text for an unavailable task proves
  // that the component check let it through.
  EXPECT_EQ(RunTask(kTaskUSBRestore), kTextNotAvailable) << "the task itself ran";
  EXPECT_EQ(fake.files.Content("C:\\VBX\\Data\\Bin\\Tool.dll"), content);
  EXPECT_TRUE(VerifyFile(*config, "C:\\VBX\\Data\\Bin\\Tool.dll"));
  EXPECT_FALSE(config->Branch.empty()) << "the complete document was cached";
  EXPECT_TRUE(failures.empty());

  // Everything present now: nothing is downloaded, the task runs at once.
  const size_t created = engine->created.size();
  EXPECT_EQ(RunTask(kTaskUSBRestore), kTextNotAvailable);
  EXPECT_EQ(engine->created.size(), created);
}

TEST_F(WiringTest, AFileWhoseWholeDigestDiffersIsNotInstalled) {
  const std::string content(4 << 20, 'x');
  std::string tampered = content;
  tampered[100000] = 'y';  // outside the sampled blocks: the sampled digest still matches
  // A precondition of the test: if the sampled digests differed, the file would already fail there
  // and the whole-file check would not be exercised.
  ASSERT_EQ(FileDigestOf(tampered), FileDigestOf(content));
  payloads["https://h:9030/vbx1/files/Tool.dll"] = tampered;
  Serve(ToolDocument(content, Sha256Of(content)));
  cancelOnFailure = true;  // the user closes the window after the failure
  const std::string result = RunTask(kTaskUSBRestore);
  // Exactly one failure, and it names the full check, so the transfer itself and the sampled
  // digest raised no complaint.
  EXPECT_EQ(failures, std::vector<uint8_t>{kFailFullCheck});
  EXPECT_FALSE(fake.files.Exists("C:\\VBX\\Data\\Bin\\Tool.dll"));
  // Finding the text at position 0 means that the result starts with it. Only the fixed beginning
  // is compared.
  EXPECT_EQ(result.rfind("程序组件不完整，请关闭杀毒软件后联网下载，\r\n或前往官网（", 0), 0u) << result;
}

TEST_F(WiringTest, ServiceOffAndOfflineMessages) {
  Serve({{"enable", "0"}});
  // The document is valid and signed but switches the service off, which gives the maintenance
  // text and not the one about missing components.
  EXPECT_EQ(RunTask(kTaskUSBRestore), kTextServerMaintenance);
  EXPECT_EQ(RunTask(kTaskReinstallPrep), kTextNotAvailable) << "kind 11 runs anyway";
  network.connected = false;
  // Removes the document served above as well, so that neither the connection nor an answer is
  // left for the next request.
  http.responses.clear();
  EXPECT_EQ(RunTask(kTaskUSBRestore).rfind("程序组件不完整", 0), 0u) << "no document at all";
}

// With this switch off, the task goes straight to its procedure. The empty call list shows that
// not even the document was requested.
TEST_F(WiringTest, FixedInstallOffRunsTasksWithoutAnyCheck) {
  config->FixedInstall = false;
  EXPECT_EQ(RunTask(kTaskUSBMake), kTextNotAvailable);
  EXPECT_TRUE(http.calls.empty());
}

TEST_F(WiringTest, AllComponentsAfterAVersionChangeAsksOnlyWithoutACachedDocument) {
  Serve(ToolDocument("abc", Sha256Of("abc")));
  config->VersionChanged = true;
  // agree is false here, so the question is declined at once and the task ends without a
  // completion call.
  EXPECT_EQ(RunTask(kTaskAllComponents, true), "<no slot>");
  EXPECT_EQ(asked, std::vector<int>{kAskOnlineEdition}) << "prompt 2";
  // Asking once uses up the flag. That is why the second run below stays silent although there is
  // still no cached document.
  EXPECT_FALSE(config->VersionChanged);
  EXPECT_TRUE(engine == nullptr || engine->created.empty()) << "declined: nothing downloaded";
  // A second run queued while the question was open (the network came back) does not ask again.
  asked.clear();
  RunTask(kTaskAllComponents, true);
  EXPECT_TRUE(asked.empty());

  config->VersionChanged = true;
  json cached = ToolDocument("abc", Sha256Of("abc"));
  // Serve is not used for this copy, so the serial it would add is set by hand before the text is
  // signed.
  cached["serial"] = 1;
  // The cache holds the document together with its signature, and both are made from the same
  // dump.
  config->SetBranch(CacheEntry(cached.dump(), SignEd25519(secret, cached.dump())));
  asked.clear();
  RunTask(kTaskAllComponents, true);
  EXPECT_TRUE(asked.empty()) << "with a cached document the task ends without asking";
}

TEST_F(WiringTest, TheUpdateTaskDownloadsTheProgramAndFindsUpdatesOnlyWhileItRuns) {
  const std::string fresh(300000, 'n');
  payloads["https://h:9030/vbx1/new.exe"] = fresh;
  // "hash" is the published program's digest: once installed, no update is due.
  json doc = {{"update", {{"ver", "9.0"}, {"hash", FileDigestOf(fresh)}, {"url", "new.exe"}, {"history", "fixes"},
                          {"filehash", FileDigestOf(fresh)}, {"filesha256", Sha256Of(fresh)}}}};
  Serve(doc);
  int found = 0;
  work.slots.OnUpdateFound = [&] { ++found; };
  // 9 is just a start value that differs from the expected title 1, so a missing call would be
  // noticed.
  uint8_t startedTitle = 9;
  links->slots.OnDownloadStarted = [&](uint8_t, uint8_t title) { startedTitle = title; };

  // A check-only update task reports what it found and downloads nothing.
  EXPECT_EQ(RunTask(kTaskUpdateCheck, true), "");
  EXPECT_EQ(found, 1);
  EXPECT_TRUE(update.ProgramItem.NeedUpdate);
  EXPECT_EQ(update.ProgramItem.History, "fixes");
  EXPECT_TRUE(engine == nullptr || engine->created.empty());

  // Outside the update task the event is not passed on.
  update.CheckUpdate(3, true, 1, 1);
  EXPECT_EQ(found, 1);

  // The update task proper downloads and installs the program.
  EXPECT_EQ(RunTask(kTaskUpdateCheck, false), "");
  EXPECT_EQ(startedTitle, 1) << "the window shows the program update title";
  EXPECT_EQ(fake.files.Content("C:\\VBX\\Veltrobox.exe"), fresh);
  // The replaced program is not lost: the old content is found under the name kept in
  // OldProgramFile.
  EXPECT_EQ(fake.files.Content(update.OldProgramFile), "program");
  EXPECT_FALSE(update.ProgramItem.NeedUpdate);
  EXPECT_TRUE(links->ProgramStaged());
  EXPECT_EQ(found, 1) << "the check after the downloads does not ask again";
}

TEST_F(WiringTest, PromptOneIsShownUnlessHidden) {
  payloads["https://h:9030/vbx1/files/Tool.dll"] = "abc";
  Serve(ToolDocument("abc", Sha256Of("abc")));
  // Turns back on the prompt that MakeConfig hides. The fixture records this prompt without
  // answering it, so the test looks at what was asked and leaves the result alone.
  config->WriteConfig("HideDownInfoMsgBox", "0");
  RunTask(kTaskUSBRestore);
  EXPECT_EQ(asked, std::vector<int>{kAskNeedComponents});
}

TEST_F(WiringTest, AllComponentsAfterAVersionChangeDownloadWhenTheQuestionIsAnsweredOk) {
  payloads["https://h:9030/vbx1/files/Tool.dll"] = "abc";
  json doc = ToolDocument("abc", Sha256Of("abc"));
  doc["branch"] = json::array({{{"type", "Basic"}, {"file", json::array()}}});
  Serve(doc);
  config->VersionChanged = true;
  // Must be set before the run, because the question is answered from inside the prompt callback.
  // With true, the declined case from the earlier test becomes a real download.
  agree = true;
  // The completion comes: the task had to download and everything is complete now.
  EXPECT_EQ(RunTask(kTaskAllComponents, true), "");
  EXPECT_EQ(asked, std::vector<int>{kAskOnlineEdition});
  EXPECT_EQ(fake.files.Content("C:\\VBX\\Data\\Bin\\Tool.dll"), "abc");
  EXPECT_FALSE(config->VersionChanged);
}

TEST_F(WiringTest, AProgramUpdateThatCannotBeInstalledEndsTheUpdateWithItsText) {
  const std::string fresh(300000, 'n');
  payloads["https://h:9030/vbx1/new.exe"] = fresh;
  Serve({{"update", {{"ver", "9.0"}, {"hash", FileDigestOf(fresh)}, {"url", "new.exe"},
                     {"filehash", FileDigestOf(fresh)}, {"filesha256", Sha256Of(fresh)}}}});
  // The path is given in lower case although the file was added with capitals. Refusing this move
  // blocks the step that sets the running program aside.
  fileOps.refuseMovesFrom = {"c:\\vbx\\veltrobox.exe"};  // the running program cannot be parked
  std::vector<std::string> failTexts;
  // Replaces the fixture's own slot, so it has to fill failures itself. RunTask looks at that list
  // to decide when to cancel.
  links->slots.OnDownloadFailed = [&](const DownloadView& v) {
    failures.push_back(v.failCode);
    failTexts.push_back(v.failText);
  };
  cancelOnFailure = true;  // the window is closed after the failure
  const std::string result = RunTask(kTaskUpdateCheck, false);
  // The task's result is the general text, a blank line and then the cause, while the window gets
  // the short text checked below.
  EXPECT_EQ(result, std::string(kTextInstallFailed) + "\r\n\r\nProgram file rename error");
  EXPECT_EQ(failures, std::vector<uint8_t>{kFailWriteFile});
  EXPECT_EQ(failTexts, std::vector<std::string>{kTextInstallFailedShort});
  // The failed step comes before the new file is put in place, so the old program is untouched and
  // no staged update is reported.
  EXPECT_EQ(fake.files.Content("C:\\VBX\\Veltrobox.exe"), "program") << "the program stays";
  EXPECT_TRUE(update.OldProgramFile.empty());
  EXPECT_FALSE(links->ProgramStaged());
}

TEST_F(WiringTest, AComponentThatCannotBeInstalledFailsTheTaskWithItsText) {
  payloads["https://h:9030/vbx1/files/Tool.dll"] = "abc";
  Serve(ToolDocument("abc", Sha256Of("abc")));
  // The download and its digests are in order and only the final copy is refused, so the failure
  // code must be the one for writing and not the one for the full check.
  fileOps.refuseCopiesTo = {"c:\\vbx\\data\\bin\\tool.dll"};
  cancelOnFailure = true;
  const std::string result = RunTask(kTaskUSBRestore);
  EXPECT_EQ(failures, std::vector<uint8_t>{kFailWriteFile});
  EXPECT_EQ(result.rfind("程序组件不完整", 0), 0u) << result;
  // The cause is attached behind the general text after a blank line. It is searched for because
  // the text in front of it is not compared in full.
  EXPECT_NE(result.find("\r\n\r\nFile copy error"), std::string::npos) << result;
}

TEST_F(WiringTest, AFileInPlaceWithoutAWholeFileDigestIsKeptAndReported) {
  // The file is there with the sampled digest of the document, but the
  // document gives no whole-file digest: it cannot be verified.
  fake.files.AddFile("C:\\VBX\\Data\\Bin\\Tool.dll", "abc");
  // An empty SHA-256 leaves only the sampled digest, which matches. That match must not be enough
  // to count the file as verified.
  Serve(ToolDocument("abc", ""));
  std::vector<std::string> failTexts;
  links->slots.OnDownloadFailed = [&](const DownloadView& v) {
    failures.push_back(v.failCode);
    failTexts.push_back(v.failText);
  };
  cancelOnFailure = true;
  const std::string result = RunTask(kTaskUSBRestore);
  EXPECT_EQ(fake.files.Content("C:\\VBX\\Data\\Bin\\Tool.dll"), "abc") << "kept";
  EXPECT_FALSE(VerifyFile(*config, "C:\\VBX\\Data\\Bin\\Tool.dll")) << "not taken as verified";
  EXPECT_EQ(failTexts, std::vector<std::string>{kTextCannotVerify});
  // The message names the component by its relative path as it stands in the document, not by its
  // full path on disk.
  EXPECT_NE(result.find("File digest missing: Data\\Bin\\Tool.dll"), std::string::npos) << result;
}

TEST_F(WiringTest, AStopRequestIsCarriedOutByTheWorkThreadAndAnswered) {
  int stopped = 0, cancelled = 0;
  links->slots.OnDownloadsStopped = [&] { ++stopped; };
  links->slots.OnDownloadsCancelled = [&] { ++cancelled; };
  // Nothing downloading: the answer comes all the same.
  links->RequestStop();
  EXPECT_EQ(stopped, 0) << "nothing happens on the asking thread";
  work.RunCycle();
  EXPECT_EQ(stopped, 1);
  EXPECT_EQ(cancelled, 0);

  // A download under way is cancelled first.
  TDownloadFileItem item;
  item.Name = "x";
  item.Url = "http://h/slow";
  item.LocalFile = "C:\\Down\\x";
  queue.AddTask(&item, kDownDriver, 0, 0);
  work.RunCycle();
  // No content was registered for this address, so the download stays open and there is something
  // to cancel.
  ASSERT_TRUE(queue.IsBusy());
  links->RequestStop();
  work.RunCycle();
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(stopped, 2);
  // One stop request gives both answers: cancelled for the running download and stopped for the
  // request. The earlier idle request gave only the second.
  EXPECT_EQ(queue.TaskCount(), 0u);
}

TEST_F(WiringTest, ImagesAreCheckedByTheirWholeDigestWithProgressRecords) {
  const std::string image(6 << 20, 'w');
  fake.files.AddFile("C:\\Temp\\probe.bin", image);
  // The image digest covers the whole file and is computed from the same content that will be
  // served, so the good case must match.
  const std::string sha1 = FileDigestHex("C:\\Temp\\probe.bin");
  fake.files.RemoveFile("C:\\Temp\\probe.bin");
  std::vector<TTaskProgress> records;
  work.slots.OnProgress = [&](const TTaskProgress& p) {
    if (p.kind == kTaskImageDigest) records.push_back(p);
  };
  std::vector<std::string> delivered;
  links->slots.imageDownloaded = [&](TDownloadFileItem& item) { delivered.push_back(item.Name); };
  std::vector<std::string> reported;
  links->slots.reportImageFailure = [&](const std::string& name, const std::string& text) {
    reported.push_back(name + ": " + text);
  };
  struct Case {
    // The second digest has the right length of 40 digits but does not match the image, so the
    // refusal comes from the comparison and not from the format.
    std::string name, digest;
    bool good;
  } cases[] = {{"good.iso", sha1, true}, {"bad.iso", std::string(40, '0'), false}};
  std::vector<std::unique_ptr<TDownloadFileItem>> items;
  for (const auto& c : cases) {
    auto item = std::make_unique<TDownloadFileItem>();
    item->Name = c.name;
    item->Url = "http://img/" + c.name;
    item->LocalFile = "C:\\Images\\" + c.name;
    item->Digest = c.digest;
    payloads[item->Url] = image;
    // The engine has its own copy of payloads once it exists. For the first image it is still null
    // and the factory will take the copy, while for the second the new entry must be handed over.
    if (engine) engine->payloads = payloads;
    queue.AddTask(item.get(), kDownImage, 0, 2);
    // Ten cycles with a second of fake time before each give the queue time for the transfer and
    // the digest task without real waiting.
    for (int i = 0; i < 10; ++i) {
      clock.Advance(1000);
      work.RunCycle();
    }
    items.push_back(std::move(item));
  }
  EXPECT_EQ(delivered, std::vector<std::string>{"good.iso"});
  EXPECT_EQ(failures, std::vector<uint8_t>{kFailFullCheck});
  EXPECT_EQ(reported, std::vector<std::string>{"bad.iso: 文件全文校验失败"});
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().maximum, static_cast<int64_t>(image.size()));
  EXPECT_EQ(records.back().position, static_cast<int64_t>(image.size()));
  // The 2 passed to AddTask as the last argument comes back as the owner of the progress records.
  EXPECT_EQ(records.back().owner, 2);
  EXPECT_FALSE(fake.files.Exists("C:\\Images\\bad.iso")) << "a failed image is deleted";
  // Called while the items are still alive, because the queue was given plain pointers to them.
  queue.CancelAll();
}

TEST_F(WiringTest, SoftwarePackagesNeedTheWholeFilesSha256) {
  const std::string package(3 << 20, 'p');
  std::string tampered = package;
  tampered[150000] = 'q';  // outside the sampled blocks
  // Makes sure that the changed byte escapes the sampled digest. The tampered case is then decided
  // by the SHA-256 alone.
  ASSERT_EQ(FileDigestOf(tampered), FileDigestOf(package));
  std::vector<std::string> delivered;
  links->slots.softwareDownloaded = [&](TDownloadFileItem& item) { delivered.push_back(item.Name); };
  struct Case {
    std::string name, served, sha256;
  } cases[] = {
      {"good.exe", package, Sha256Of(package)},
      {"unnamed.exe", package, ""},                       // no SHA-256: never run
      {"short.exe", package, Sha256Of(package).substr(1)},  // not a SHA-256
      {"tampered.exe", tampered, Sha256Of(package)},
  };
  std::vector<std::unique_ptr<TDownloadFileItem>> items;
  for (const auto& c : cases) {
    auto item = std::make_unique<TDownloadFileItem>();
    item->Name = c.name;
    item->Url = "http://soft/" + c.name;
    item->LocalFile = "C:\\Soft\\" + c.name;
    // The sampled digest is right in all four cases, so whatever separates them must come from
    // FullDigest.
    item->Digest = FileDigestOf(package);
    item->FullDigest = c.sha256;
    payloads[item->Url] = c.served;
    if (engine) engine->payloads = payloads;
    queue.AddTask(item.get(), kDownSoftware, 0, 5);
    for (int i = 0; i < 10; ++i) {
      clock.Advance(1000);
      work.RunCycle();
    }
    items.push_back(std::move(item));
  }
  EXPECT_EQ(delivered, std::vector<std::string>{"good.exe"});
  // One full-check failure for each of the cases unnamed, short and tampered. A missing or
  // malformed SHA-256 is reported with the same code as a wrong one.
  EXPECT_EQ(failures, std::vector<uint8_t>(3, kFailFullCheck));
  queue.CancelAll();
}

TEST_F(WiringTest, ShutdownCancelsTheQueueAndReleasesWaiters) {
  TDownloadFileItem item;
  item.Name = "x";
  item.Url = "http://h/x";
  item.LocalFile = "C:\\Down\\x";
  queue.AddTask(&item, kDownDriver, 0, 0);
  work.RunCycle();
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->created.size(), 1u);
  // Clears the event first, so that finding it set afterwards proves that the shutdown did it.
  // Anything waiting on it would otherwise hang while the program closes.
  update.DoneEvent().Reset();
  ShutdownUpdateService(update, queue);
  EXPECT_TRUE(update.DoneEvent().IsSet());
  EXPECT_TRUE(queue.ShuttingDown());
  work.RunCycle();  // the cancel-all of the shutdown runs once
  EXPECT_EQ(queue.TaskCount(), 0u);
  queue.AddTask(&item, kDownDriver, 0, 0);
  // Two seconds of fake time give the queue a fair chance to start the item, so the unchanged
  // count below is not just a matter of timing.
  clock.Advance(2000);
  work.RunCycle();
  EXPECT_EQ(engine->created.size(), 1u) << "nothing new is started while shutting down";
  // The item is a local object and was added once more, so the queue is made to drop its pointer
  // before the object goes out of scope.
  queue.StopTasks(nullptr);
}

// The edition matters for kind 5: editions 1, 2 and 3 give 8, 16 and 32, which is 8 shifted left
// by edition minus 1. Kinds 24 and 8 share mask 3 and differ only in the mode, 2 against 1. Kind
// 11 has the same mask as kind 2.
TEST(ComponentMasks, ByKind) {
  struct Case {
    int kind, pe;
    uint8_t mask, mode;
  } cases[] = {{2, 3, 4, 0},  {3, 3, 2, 0},  {26, 1, 2, 0}, {5, 1, 8, 0}, {5, 2, 16, 0},
               {5, 3, 32, 0}, {9, 3, 64, 0}, {24, 3, 3, 2}, {8, 3, 3, 1}, {11, 3, 4, 0}};
  for (const auto& c : cases) {
    const CheckMask m = ComponentMask(c.kind, c.pe);
    EXPECT_EQ(m.mask, c.mask) << c.kind;
    EXPECT_EQ(m.mode, c.mode) << c.kind;
  }
}

}  // namespace
}  // namespace vbx::testing
