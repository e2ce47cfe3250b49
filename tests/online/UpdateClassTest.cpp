// The update service against a scripted server: document addresses and
// retries, signatures, global keys, task groups, check modes, versions, the
// program update decision and the installation of finished downloads.
#include "online/UpdateClass.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "payload/PayloadDigest.h"
#include "payload/PayloadMembers.h"
#include "payload/SevenZip.h"
#include "core/AppConfig.h"
#include "core/BuildSettings.h"
#include "core/Path.h"
#include "core/TextHelpers.h"
#include "fakes/FakeArchives.h"
#include "fakes/FakeClock.h"
#include "online/OnlineTestSupport.h"
#include "online/Signature.h"
#include "online/XunleiClass.h"

namespace vbx::testing {
namespace {

using namespace online;
using nlohmann::json;

// Ends with a backslash, as the digest keys and the check of the parked file's folder expect it.
constexpr const char* kDir = "C:\\VBX\\";
constexpr const char* kProgram = "C:\\VBX\\Veltrobox.exe";
constexpr const char* kHttps = "https://h:9030/";
constexpr const char* kHttp = "http://h:90/";
// The document address without a channel. Component URLs are relative to it, so "files/A.dll" ends
// up below vbx1.
const std::string kPlainUrl = std::string(kHttps) + "vbx1/update.json";

// Runs the real service and download queue on fake files, HTTP, clock and engine. A test publishes
// a document with Serve or ServeJson, calls CheckUpdate and looks at the state of the service or
// at the queue. Configuration and service are built on first use.
class UpdateTest : public ::testing::Test {
 protected:
  // The program path and file are set before Config() is first called at the end, so the
  // configuration is created for this fake program folder. A new key pair is made for each test.
  UpdateTest()
      : fileOps(fake.files),
        queue([this] {
          // The queue owns the engine; the fixture keeps a plain pointer to see what was created.
          // It stays null until the queue asks for an engine.
          auto e = std::make_unique<ScriptedEngine>();
          engine = e.get();
          return e;
        }) {
    fake.env.programPath = kProgram;
    fake.files.AddFile(kProgram, "the program itself");
    NewEd25519Key(secret, publicKey);
    // Where the highest accepted serial is kept.
    Config().ConfigFile = "C:\\VBX\\Data\\Config";
  }

  TAppConfig& Config() {
    if (!config_) {
      config_ = std::make_unique<TAppConfig>(std::make_unique<PayloadMembers>());
      // With this off, CheckUpdate reports completion without looking at the network, and the
      // other tests would have nothing to check.
      config_->FixedInstall = true;
    }
    return *config_;
  }
  // Creates the service with the test's public key and keeps it until Fresh drops it. A test that
  // needs other server settings changes them on the returned object before the first check.
  TUpdateClass& Update() {
    if (!update_) {
      update_ = std::make_unique<TUpdateClass>(Config(), queue, http, fileOps);
      update_->restartAtExit = false;
      update_->server = {kHttps, kHttp, publicKey};
      // Reads the flag at the time of the call, so a test can go offline in the middle without a
      // new service.
      update_->hooks.networkReachable = [this] { return online; };
    }
    return *update_;
  }
  // A new service: a held document is fetched again only by a new one.
  TUpdateClass& Fresh() {
    // The old service is destroyed before the new one is built, while the configuration stays. The
    // accepted serial and the cached copy therefore carry over, much as they do when the program
    // is started again.
    update_.reset();
    return Update();
  }
  // Publishes a signed document at the address.
  void Serve(const std::string& url, const std::string& doc, bool sign = true) {
    // The signature goes to the same address with ".sig" added. With sign set to false, a
    // signature already published there is left in place, so a test can put a wrong one.
    http.responses[url].body = doc;
    if (sign) http.responses[url + ".sig"].body = SignEd25519(secret, doc);
  }
  // A signed document; serial 1 unless it names one.
  void ServeJson(json doc) {
    // Takes the document by value, so the added serial does not show up in the caller's copy.
    // Serving serial 1 again and again works because an equal serial is accepted.
    if (!doc.contains("serial")) doc["serial"] = 1;
    Serve(kPlainUrl, doc.dump());
  }
  // The hash-list entry of a cached document signed with the test's key.
  std::string Cached(const std::string& raw) { return CacheEntry(raw, SignEd25519(secret, raw)); }
  // Lists the file's present digest in the hash list.
  void List(const std::string& file) { Config().Hashes.Set(DigestKey(kDir, file), FileDigest(file)); }
  std::vector<std::string> QueuedUrls() {
    std::vector<std::string> urls;
    queue.ForEachTask([&](TMyDownTaskInfo& t) { urls.push_back(t.Url); });
    return urls;
  }
  // A single-file entry with a relative URL. The hash is made up and matches no file, which does
  // not matter to a check by presence alone.
  static json Component(const std::string& name, const std::string& tags) {
    return {{"type", 1}, {"tags", tags}, {"name", name}, {"hash", "0123"}, {"url", "files/" + name}};
  }

  fakes::FakeClock clock;
  fakes::FakePlatform fake;
  FakeHttp http;
  FakeFileOps fileOps;
  // Declared before the queue, so its null is in place before the queue's constructor receives the
  // factory that writes to it.
  ScriptedEngine* engine = nullptr;
  TXunleiClass queue;
  std::string secret, publicKey;
  bool online = true;

 private:
  // The service works on the configuration, the queue and the fakes. Being declared last, it is
  // destroyed first, while those still exist.
  std::unique_ptr<TAppConfig> config_;
  std::unique_ptr<TUpdateClass> update_;
};

TEST_F(UpdateTest, DocumentAddressesAndRetryDelays) {
  // The field round lists the three addresses of one round. With a channel, its own document is
  // tried first and the plain one second; without one, the plain address is tried twice. The http
  // address closes the round.
  struct Case {
    std::string channel;
    std::vector<std::string> round;
  } cases[] = {
      {"abc", {"https://h:9030/vbx1_abc/update.json", kPlainUrl, "http://h:90/vbx1/update.json"}},
      {"", {kPlainUrl, kPlainUrl, "http://h:90/vbx1/update.json"}},
  };
  for (const auto& c : cases) {
    http.calls.clear();
    Config().Channel = c.channel;
    EXPECT_FALSE(Update().CheckUpdate(3, true, 1, 1));
    // Nothing is published, so each request fails: one round of three and three repeated rounds
    // make 12.
    ASSERT_EQ(http.calls.size(), 12u) << "three attempts, then three retries";
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ(http.calls[i].url, c.round[i % 3]) << i;
    // The pause before each new round grows by 500 ms. Exact equality is possible because time
    // passes on the fake clock only.
    EXPECT_EQ(http.calls[3].tick - http.calls[0].tick, 500u);
    EXPECT_EQ(http.calls[6].tick - http.calls[3].tick, 1000u);
    EXPECT_EQ(http.calls[9].tick - http.calls[6].tick, 1500u);
    // A failed fetch leaves the components incomplete but does not switch the service off; that
    // takes a document that says so.
    EXPECT_FALSE(Update().BasicComplete);
    EXPECT_TRUE(Update().ServiceEnabled);
  }
  // Offline: no retries.
  http.calls.clear();
  online = false;
  Update().CheckUpdate(3, true, 1, 1);
  EXPECT_EQ(http.calls.size(), 3u);
}

TEST_F(UpdateTest, FixedInstallOffMeansCompleteWithoutNetwork) {
  Config().FixedInstall = false;
  // Passes false as the second argument, as the tests that queue downloads do, and still no
  // request goes out.
  EXPECT_FALSE(Update().CheckUpdate(3, false, 0, 1));
  EXPECT_TRUE(Update().BasicComplete);
  EXPECT_TRUE(Update().BranchComplete);
  EXPECT_TRUE(http.calls.empty());
}

TEST_F(UpdateTest, EnableValues) {
  // The values "0", false and "False" switch the service off. Anything else, even "abc" or no
  // value at all, leaves it on, so a mistake in the document does not disable updates.
  struct Case {
    json value;  // null: missing
    bool enabled;
  } cases[] = {{"0", false}, {false, false}, {nullptr, true}, {"TRUE", true}, {"False", false},
               {"1", true}, {"abc", true}};
  for (const auto& c : cases) {
    json doc = {{"basic", json::array()}};
    if (!c.value.is_null()) doc["enable"] = c.value;
    ServeJson(doc);
    Fresh().CheckUpdate(3, true, 1, 1);
    EXPECT_EQ(Update().ServiceEnabled, c.enabled) << doc.dump();
    EXPECT_EQ(Update().Document().empty(), !c.enabled) << "an off document is dropped";
  }
}

TEST_F(UpdateTest, SignatureIsRequired) {
  const std::string doc = json{{"serial", 1}, {"enable", "0"}}.dump();
  // The document would switch the service off if it were read, so ServiceEnabled shows whether its
  // content was looked at before the signature was checked.
  Serve(kPlainUrl, doc, false);
  http.responses[kPlainUrl + ".sig"].body = SignEd25519(secret, doc + " ");  // another text's
  Update().CheckUpdate(3, true, 1, 1);
  EXPECT_TRUE(Update().ServiceEnabled) << "a wrongly signed document is never read";
  EXPECT_TRUE(Update().Document().empty());
  http.responses.erase(kPlainUrl + ".sig");
  Update().CheckUpdate(3, true, 1, 1);
  EXPECT_TRUE(Update().Document().empty()) << "nor an unsigned one";
  // The signature covers the trailing line end, so the bytes have to be verified as they came,
  // before any trimming.
  Serve(kPlainUrl, doc + "\r\n");  // signed as served, line end included
  Fresh().CheckUpdate(3, true, 1, 1);
  EXPECT_FALSE(Update().ServiceEnabled);
}

TEST_F(UpdateTest, AnOlderDocumentIsAReplayAndRefused) {
  // The new service has no serial in memory, so a refusal has to come from the one kept in the
  // configuration.
  const auto check = [&](const json& doc) {
    ServeJson(doc);
    Fresh().CheckUpdate(3, true, 1, 1);
  };
  // Sets the mark at 5. The steps below offer 4, which is refused, then 5 and 6, which are taken:
  // the comparison turns away lower serials, not equal ones.
  check({{"serial", 5}, {"basic", json::array()}});
  ASSERT_FALSE(Update().Document().empty());
  EXPECT_EQ(Update().AcceptedSerial(), 5);
  EXPECT_EQ(Config().ReadConfig("UpdateSerial").value_or(""), "5") << "kept beyond this run";

  // The maker's own, older document: validly signed, yet refused.
  check({{"serial", 4}, {"enable", "0"}});
  EXPECT_TRUE(Update().Document().empty());
  EXPECT_TRUE(Update().ServiceEnabled) << "the replayed document was never read";
  EXPECT_EQ(Update().LastError(), kErrOlderSerial);

  // The same serial again and a newer one are taken.
  check({{"serial", 5}, {"enable", "0"}});
  EXPECT_FALSE(Update().ServiceEnabled);
  check({{"serial", 6}, {"basic", json::array()}});
  EXPECT_FALSE(Update().Document().empty());
  EXPECT_EQ(Update().AcceptedSerial(), 6);

  // Without a serial (or with one that is no positive integer) nothing is taken.
  for (const json& serial : {json(), json(0), json(-3), json("7"), json(7.5)}) {
    json doc = {{"enable", "0"}};
    if (!serial.is_null()) doc["serial"] = serial;
    // Uses Serve, because ServeJson would add a serial to the document that has none.
    Serve(kPlainUrl, doc.dump());
    Fresh().CheckUpdate(3, true, 1, 1);
    EXPECT_TRUE(Update().ServiceEnabled) << doc.dump();
    // The texts "7" and 7.5 would be above the kept 6, yet they are refused with the error for no
    // serial: the form is checked before the size.
    EXPECT_EQ(Update().LastError(), kErrNoSerial) << doc.dump();
  }
  EXPECT_EQ(Update().AcceptedSerial(), 6);
}

TEST_F(UpdateTest, WithoutAKeyNoDocumentIsAccepted) {
  ServeJson({{"enable", "0"}});
  // Both copies carry a good signature and a usable serial, so the empty key is the one reason
  // left to refuse them.
  Config().SetBranch(Cached(json{{"serial", 1}, {"enable", "0"}}.dump()));
  Update().server.publicKey.clear();
  EXPECT_FALSE(Update().CheckUpdate(3, true, 1, 1));
  EXPECT_TRUE(Update().Document().empty()) << "neither the served nor the cached copy";
  EXPECT_TRUE(Update().ServiceEnabled);
  EXPECT_FALSE(Update().BasicComplete);
  EXPECT_EQ(Update().LastError(), kErrNoUpdateKey);
}

TEST_F(UpdateTest, TheCachedCopyIsTheSignedBytesAsServedAndIsCheckedOnUse) {
  // Spacing and key order of the document as served stay as they are.
  const std::string raw = "{\"serial\": 3,\n  \"basic\": [" +
                          Component("Missing.dll", "1").dump() + "]}\r\n";
  // Served as raw text, because writing it through the JSON library would change the spacing and
  // break the comparison of bytes below.
  Serve(kPlainUrl, raw);
  ASSERT_TRUE(Update().CheckUpdate(3, true, 0, 1));
  Update().CacheDocument(true);
  // The cached entry holds the document with its trailing line end, together with the signature. A
  // trimmed copy would no longer match that signature.
  EXPECT_EQ(Config().Branch, CacheEntry(raw, SignEd25519(secret, raw)));

  // Offline, a new service works from the cached copy.
  http.responses.clear();
  online = false;
  EXPECT_TRUE(Fresh().CheckUpdate(3, true, 0, 1));
  // The text held in memory is trimmed, in contrast to the cached one.
  EXPECT_EQ(Update().Document(), Trim(raw));

  // A cached copy whose bytes or signature were changed is never used.
  const std::string changed = "{\"serial\": 3,\n  \"basic\": []}\r\n";
  // In order: changed bytes with the old signature, old bytes with another text's signature, no
  // signature, the bare document without the entry form, and a malformed entry. Each has to give
  // the same error and leave no document.
  const std::string cases[] = {CacheEntry(changed, SignEd25519(secret, raw)),
                               CacheEntry(raw, SignEd25519(secret, changed)),
                               CacheEntry(raw, ""), json::parse(raw).dump(), "ed25519:x:%%%%"};
  for (const auto& entry : cases) {
    Config().SetBranch(entry);
    EXPECT_FALSE(Fresh().CheckUpdate(3, true, 0, 1)) << entry;
    EXPECT_TRUE(Update().Document().empty()) << entry;
    EXPECT_EQ(Update().LastError(), kErrBadCache) << entry;
  }
}

TEST_F(UpdateTest, TheDocumentIsReadAsUtf8WhateverItsContentTypeSays) {
  // A system code page that would turn the bytes into something else.
  struct AnsiEnvironment : fakes::FakeEnvironment {
    // Marks whatever passes through the system code page, so a single wrong conversion would show
    // up in the name.
    std::string AnsiToUtf8(const std::string& bytes) override { return "ansi:" + bytes; }
  } ansi;
  ansi.programPath = kProgram;
  Config();
  platform::IEnvironment* system = platform::Os().environment;
  // Replaced for this test alone. The old environment has to be put back before the local one goes
  // out of scope, so the loop uses expectations, which do not leave the function early.
  platform::Os().environment = &ansi;
  const std::string name = "主程序 2.1";
  // One type without a charset, one that names the wrong charset and one that names the right one:
  // the name has to come out the same each time.
  for (const char* type : {"application/json", "text/plain; charset=gbk", "application/json; charset=utf-8"}) {
    ServeJson({{"update", {{"name", name}, {"ver", "9.0"}, {"hash", "00"}, {"url", "n.exe"}}}});
    http.responses[kPlainUrl].contentType = type;
    Fresh().CheckUpdate(1, true, 1, 1);
    EXPECT_EQ(Update().ProgramItem.Name, name) << type;
  }
  platform::Os().environment = system;
}

TEST_F(UpdateTest, DownloadsCarryTheSizeOfTheSignedDocument) {
  json sized = Component("Sized.dll", "1");
  sized["size"] = 123456;
  json archive = {{"type", 2}, {"tags", "1"}, {"dir", "Tools"}, {"hash", "AA"}, {"url", "t.7z"},
                  {"size", 777}, {"file", json::array({{{"name", "t.dll"}}})}};
  ServeJson({{"basic", json::array({sized, archive, Component("Unsized.dll", "1")})},
             {"update", {{"ver", "9.0"}, {"hash", "00"}, {"url", "n.exe"}, {"filehash", "AB"},
                         {"filesize", 4242}}}});
  // The local version 1.0 is below the offered 9.0, so the program itself joins the downloads.
  fake.files.versions["c:\\vbx\\veltrobox.exe"] = "1.0";
  ASSERT_TRUE(Update().CheckUpdate(3, false, 0, 1));
  // The check only fills the queue; polling it is what makes the engine and hands the tasks over.
  // The pointer is tested next because it is null before that.
  queue.Poll();
  ASSERT_NE(engine, nullptr);
  std::map<std::string, int64_t> sizes;
  for (const auto& p : engine->created) sizes[p.url] = p.expectedSize;
  // Components and archives give their size as "size", the program gives it as "filesize". An
  // entry without a size is passed on with 0.
  EXPECT_EQ(sizes, (std::map<std::string, int64_t>{{"https://h:9030/vbx1/files/Sized.dll", 123456},
                                                   {"https://h:9030/vbx1/t.7z", 777},
                                                   {"https://h:9030/vbx1/files/Unsized.dll", 0},
                                                   {"https://h:9030/vbx1/n.exe", 4242}}));
}

TEST_F(UpdateTest, AProgramFileOlderThanTheRunningOneIsNotInstalled) {
  TModuleItem item;
  // Kind 0 stands for the program itself, so the target is the running file and its version is
  // compared.
  item.Kind = 0;
  TMyDownTaskInfo task;
  task.Kind = kDownModule;
  task.Item = &item;
  task.Path = "C:\\Temp\\dl\\new.tmp";
  fake.files.AddFile(task.Path, "an old program");
  fake.files.versions["c:\\temp\\dl\\new.tmp"] = "1.9";
  fake.files.versions["c:\\vbx\\veltrobox.exe"] = "2.0";
  // 1.9 is below the running 2.0, so the download is refused before anything is moved: the program
  // is untouched and no parked file is noted.
  EXPECT_FALSE(Update().InstallDownload(task));
  EXPECT_EQ(fake.files.Content(kProgram), "the program itself");
  EXPECT_TRUE(Update().OldProgramFile.empty());
  fake.files.versions["c:\\temp\\dl\\new.tmp"] = "2.0";
  EXPECT_TRUE(Update().InstallDownload(task));
  EXPECT_EQ(fake.files.Content(kProgram), "an old program") << "the same version may repair it";
}

TEST_F(UpdateTest, TagsAgainstMasks) {
  // Each digit in the tags names a bit of the mask: "1" is bit 1, which is mask 2, and "7" is mask
  // 128. So "12" takes part under masks 2 and 4 but not under 1. Letters are skipped, as "a1"
  // shows, and 9 has no bit in an 8-bit mask.
  struct Case {
    std::string tags;
    uint8_t mask;
    bool takesPart;
  } cases[] = {{"12", 1, false}, {"12", 2, true}, {"12", 4, true}, {"", 2, false},
               {"x9", 2, false}, {"a1", 2, true}, {"7", 128, true}, {"0", 1, true}};
  for (const auto& c : cases) {
    ServeJson({{"basic", json::array({Component("Missing.dll", c.tags)})}});
    Fresh().CheckUpdate(3, true, 0, 1);  // holds the document
    EXPECT_EQ(Update().CheckUpdate(c.mask, true, 0, 1), c.takesPart)
        << "tags " << c.tags << " mask " << int(c.mask);
    // An entry that takes no part does not hold up completion, although its file does not exist.
    EXPECT_EQ(Update().BasicComplete, !c.takesPart);
  }
}

TEST_F(UpdateTest, OnlyKindsOneAndTwoAreScanned) {
  // Numbers and numeric texts are accepted, and 1.5 counts as 1. The large values are traps:
  // 4294967297 is 2^32+1 and would turn into 1 if cut to 32 bits, and 2^33 with 2 added would turn
  // into 2. 1e19 does not even fit into a signed 64-bit number.
  struct Case {
    json type;
    bool needed;
  } cases[] = {{1, true}, {"1", true}, {1.5, true}, {3, false}, {-1, false},
               {4294967297ll, false}, {int64_t{1} << 33 | 2, false}, {1e19, false}};
  for (const auto& c : cases) {
    json entry = Component("Missing.dll", "0");
    entry["type"] = c.type;
    ServeJson({{"basic", json::array({entry})}});
    EXPECT_EQ(Fresh().CheckUpdate(1, true, 0, 1), c.needed) << entry.dump();
    EXPECT_EQ(Update().BasicComplete, !c.needed) << entry.dump();
  }
}

TEST_F(UpdateTest, BranchesAndMaskFour) {
  fake.files.AddFile("C:\\VBX\\Have.dll", "have");
  // Listed, so the check finds it present. The entry's made-up hash does not count, because mode 0
  // compares neither digest nor version.
  List("C:\\VBX\\Have.dll");
  json branch = {{"name", "PE"},
                 {"type", "basic"},
                 {"UDSize", 500},
                 {"EFISize", 100},
                 {"history", "new PE"},
                 {"file", json::array({Component("PE\\New.wim", "124")})}};
  ServeJson({{"basic", json::array({Component("Have.dll", "124")})}, {"branch", json::array({branch})}});
  EXPECT_FALSE(Update().CheckUpdate(4, true, 0, 1));
  EXPECT_TRUE(Update().BasicComplete);
  EXPECT_FALSE(Update().BranchComplete) << "mask 4 never looks at the branches";
  EXPECT_TRUE(Update().Branches.empty());

  // The same document under mask 2: now the branch is read, and its absent New.wim is what makes
  // the result true.
  EXPECT_TRUE(Update().CheckUpdate(2, true, 0, 1));
  EXPECT_FALSE(Update().BranchComplete);
  // Sizes in the document are in MiB: 500 becomes 524288000 bytes. The largest allowed value no
  // longer fits into 32 bits as bytes, hence the 64-bit arithmetic.
  EXPECT_EQ(Update().CurrentBranch.UDSizeBytes(), 500ull * 1048576);
  EXPECT_EQ(Update().CurrentBranch.EFISizeBytes(), 100ull * 1048576);
  EXPECT_EQ(Update().HistoryLines, (std::vector<std::string>{"PE", "new PE", ""}));

  // Without an element of the configured type the branch never completes.
  branch["type"] = "Other";
  ServeJson({{"basic", json::array()}, {"branch", json::array({branch})}});
  Fresh().CheckUpdate(3, true, 0, 1);
  EXPECT_FALSE(Update().BranchComplete);
}

TEST_F(UpdateTest, BranchSizesOutsideSixteenBitsAreRefused) {
  // 65535 is the last value that fits. Numeric texts are read, 64.9 is cut to 64 and null gives 0
  // without an error. A size out of range becomes 0 and is not wrapped: 70000 would otherwise come
  // out as 4464. The other size of the same branch is kept.
  struct Case {
    json ud, efi;
    uint16_t udMiB, efiMiB;
    std::string error;  // empty: accepted
  } cases[] = {
      {500, 100, 500, 100, ""},
      {65535, 0, 65535, 0, ""},
      {"700", 64.9, 700, 64, ""},
      {70000, 100, 0, 100, "更新文档中分支“PE”的 UDSize 超出范围（0-65535 MiB）：70000"},
      {500, -1, 500, 0, "更新文档中分支“PE”的 EFISize 超出范围（0-65535 MiB）：-1"},
      {1e300, 100, 0, 100, "更新文档中分支“PE”的 UDSize 超出范围（0-65535 MiB）：1e+300"},
      {500, "99999999999999999999", 500, 0, "更新文档中分支“PE”的 EFISize 超出范围（0-65535 MiB）：99999999999999999999"},
      {500, nullptr, 500, 0, ""},
      {65536.5, 100, 0, 100, "更新文档中分支“PE”的 UDSize 超出范围（0-65535 MiB）：65536.5"},
  };
  for (const auto& c : cases) {
    json branch = {{"name", "PE"}, {"type", "basic"}, {"UDSize", c.ud}, {"EFISize", c.efi}};
    ServeJson({{"branch", json::array({branch})}});
    Fresh().CheckUpdate(2, true, 0, 1);
    // A refused size does not remove the branch; the problem is told through DocumentError, which
    // quotes the value as it was given.
    ASSERT_EQ(Update().Branches.size(), 1u) << branch.dump();
    EXPECT_EQ(Update().CurrentBranch.UDSize, c.udMiB) << branch.dump();
    EXPECT_EQ(Update().CurrentBranch.EFISize, c.efiMiB) << branch.dump();
    EXPECT_EQ(Update().DocumentError, c.error) << branch.dump();
  }
}

TEST_F(UpdateTest, ModesAndVersions) {
  fake.files.AddFile("C:\\VBX\\V.dll", "v");
  List("C:\\VBX\\V.dll");
  // Mode 0 asks whether the file is there, so 1.0 against 9.0 is fine. Mode 1 looks at files that
  // exist and passes over an absent one, while mode 2 asks for the absent one as well. Versions
  // are compared part by part as numbers: 2.9 is older than 2.10, although it sorts after it as
  // text.
  struct Case {
    std::string name, fileVersion, ver;
    uint8_t mode;
    bool needed;
  } cases[] = {
      {"Missing.dll", "", "", 0, true},  {"Missing.dll", "", "", 1, false},
      {"Missing.dll", "", "", 2, true},  {"V.dll", "2.9", "2.10", 1, true},
      {"V.dll", "1.2.1", "1.2", 1, false}, {"V.dll", "1.2", "1.2", 2, false},
      {"V.dll", "3.0", "2.10", 1, false}, {"V.dll", "1.0", "9.0", 0, false},
  };
  for (const auto& c : cases) {
    fake.files.versions["c:\\vbx\\v.dll"] = c.fileVersion;
    // The entry has no hash, so the version alone decides.
    json entry = {{"type", 1}, {"tags", "1"}, {"name", c.name}, {"ver", c.ver}};
    ServeJson({{"basic", json::array({entry})}});
    Fresh().CheckUpdate(3, true, c.mode, 1);
    EXPECT_EQ(Update().CheckUpdate(2, true, c.mode, 1), c.needed)
        << c.name << " " << c.fileVersion << " vs " << c.ver << " mode " << int(c.mode);
  }
  // A verified file whose digest differs from the entry's is outdated.
  json entry = {{"type", 1}, {"tags", "1"}, {"name", "V.dll"}, {"hash", "00FF"}};
  ServeJson({{"basic", json::array({entry})}});
  Fresh().CheckUpdate(3, true, 1, 1);
  // This entry names no version, so the differing digest alone makes the file outdated.
  EXPECT_TRUE(Update().CheckUpdate(2, true, 1, 1));
}

TEST_F(UpdateTest, ProgramUpdateDecision) {
  // Taken from the file as it is, so the rows that use it describe an unchanged program.
  const std::string mine = FileDigest(kProgram);
  // The update is offered when the document's version is higher, or when it is equal and the
  // digest differs. An equal digest does not stop a higher version (2.1 over 2.0), and the digest
  // is compared without regard to case, as the last row shows.
  struct Case {
    std::string hash, ver, local;
    bool update;
  } cases[] = {{mine, "1.0", "2.0", false},
               {"00AA", "1.0", "2.0", false},  // a changed file is never replaced by an older version
               {"00AA", "2.0", "2.0", true},   // but by the same one
               {"00AA", "", "2.0", false},     // nor by one without a version
               {mine, "2.1", "2.0", true},
               {path::LowerAscii(mine), "2.0", "2.0", false}};
  for (const auto& c : cases) {
    fake.files.versions["c:\\vbx\\veltrobox.exe"] = c.local;
    ServeJson({{"update", {{"ver", c.ver}, {"hash", c.hash}, {"url", "new.exe"}, {"filehash", "AB"}}}});
    Fresh().CheckUpdate(1, true, 1, 1);
    EXPECT_EQ(Update().ProgramItem.NeedUpdate, c.update) << c.hash << " " << c.ver;
    EXPECT_EQ(Update().ProgramItem.Url, "https://h:9030/vbx1/new.exe");
  }
  online = false;
  // The held document still offers 2.0 from the last row, so with a local 1.0 the update would be
  // offered if the network were there.
  fake.files.versions["c:\\vbx\\veltrobox.exe"] = "1.0";
  Update().CheckUpdate(1, true, 1, 1);
  EXPECT_FALSE(Update().ProgramItem.NeedUpdate) << "no update offered without the network";
}

TEST_F(UpdateTest, QueuesResolvedDownloadsOnceAndDropsIncompleteOnes) {
  json noHash = Component("NoHash.dll", "1");
  // A download that could not be verified is left out of the queue, and the other two entries are
  // not affected by it.
  noHash.erase("hash");
  json elsewhere = Component("Else.dll", "1");
  // A full address is taken as it stands; the relative one is resolved against the address of the
  // document.
  elsewhere["url"] = "http://mirror/x/Else.dll";
  ServeJson({{"basic", json::array({Component("A.dll", "1"), noHash, elsewhere})}});
  EXPECT_TRUE(Update().CheckUpdate(2, false, 0, 1));
  EXPECT_EQ(QueuedUrls(), (std::vector<std::string>{"https://h:9030/vbx1/files/A.dll",
                                                    "http://mirror/x/Else.dll"}));
  EXPECT_FALSE(Update().DoneEvent().IsSet());
  Update().CheckUpdate(2, false, 0, 1);
  EXPECT_EQ(queue.TaskCount(), 2u) << "an item already queued is not queued again";
  // Called by hand, because no engine delivers anything here. It empties the list of pending items
  // and sets the event that has been clear since they were queued.
  Update().DownloadsDone();
  EXPECT_TRUE(Update().DoneEvent().IsSet());
  EXPECT_EQ(Update().PendingCount(), 0u);
}

TEST_F(UpdateTest, ResolveUrlFallsBackWhenTheCombinerFails) {
  http.combineWorks = false;
  // Without the combiner, the last part of the relative address is put into the folder of the
  // document: "files/b.7z" loses its own folder. Blanks around both arguments are dropped.
  EXPECT_EQ(Update().ResolveUrl(" https://h/a/update.json ", " files/b.7z "), "https://h/a/b.7z");
  EXPECT_EQ(Update().ResolveUrl("https://h/a/update.json", "c.7z"), "https://h/a/c.7z");
}

TEST_F(UpdateTest, BrokenDocumentFallsBackToTheCachedCopyOnce) {
  const json cached = {{"serial", 1}, {"basic", json::array({Component("Missing.dll", "1")})}};
  Config().SetBranch(Cached(cached.dump()));
  // The broken text is properly signed, so it passes the signature check and fails in the JSON
  // parser. That is the step from which the cached copy is tried.
  Serve(kPlainUrl, "{ broken");
  EXPECT_TRUE(Update().CheckUpdate(3, true, 0, 1)) << "the cached copy was read";
  EXPECT_FALSE(Update().BasicComplete);

  // The cached copy is broken too, and nothing further is tried: the check ends with no document.
  Config().SetBranch(Cached("{ also broken"));
  EXPECT_FALSE(Fresh().CheckUpdate(3, true, 0, 1));
  EXPECT_TRUE(Update().Document().empty());
}

TEST_F(UpdateTest, NamesOutsideTheProgramFolderAreRefused) {
  fake.files.AddFile("C:\\Windows\\keep.txt", "k");
  // Four ways out of the program folder: a delete with a relative path, an absolute name, an
  // archive folder and a member inside an archive. The first three entries are dropped whole. The
  // last loses just the bad member, since its folder is fine.
  json del = {{"type", 1}, {"tags", "1"}, {"name", "..\\Windows\\keep.txt"}, {"delete", true}};
  json abs = Component("C:\\Windows\\evil.dll", "1");
  json dir = {{"type", 2}, {"tags", "1"}, {"dir", "..\\..\\Windows"}, {"hash", "AA"}, {"url", "d.7z"},
              {"file", json::array({{{"name", "a.dll"}}})}};
  json member = {{"type", 2}, {"tags", "1"}, {"dir", "Tools"}, {"hash", "AA"}, {"url", "t.7z"},
                 {"file", json::array({{{"name", "..\\..\\x.dll"}}, {{"name", "ok.dll"}}})}};
  ServeJson({{"basic", json::array({del, abs, dir, member})}});
  EXPECT_TRUE(Update().CheckUpdate(2, false, 0, 1));
  EXPECT_TRUE(fake.files.Exists("C:\\Windows\\keep.txt"));
  // The one task left is the Tools archive, so its folder and its remaining member can be checked
  // without searching.
  ASSERT_EQ(queue.TaskCount(), 1u);
  queue.ForEachTask([](TMyDownTaskInfo& t) {
    EXPECT_EQ(t.Module()->LocalDir, "C:\\VBX\\Tools\\");
    EXPECT_EQ(t.Module()->Files, std::vector<std::string>{"ok.dll"});
  });
}

TEST_F(UpdateTest, InstallingAProgramParksTheRunningFileAndRestoresItOnFailure) {
  TModuleItem item;
  item.Kind = 0;
  item.FileTime = 45000.5;
  TMyDownTaskInfo task;
  task.Kind = kDownModule;
  task.Item = &item;
  task.Path = "C:\\Temp\\dl\\new.tmp";
  fake.files.AddFile(task.Path, "new program");
  // The running file can still be moved aside, but the move of the download into its place fails.
  // This is the moment when the program folder has no program, so the parked file has to go back.
  fileOps.refuseMovesFrom = {"c:\\temp\\dl\\new.tmp"};
  EXPECT_FALSE(Update().InstallDownload(task));
  EXPECT_EQ(fake.files.Content(kProgram), "the program itself") << "the parked file went back";
  EXPECT_TRUE(Update().OldProgramFile.empty());

  // The same task is used again, so the failed attempt must have left the download where it was.
  fileOps.refuseMovesFrom.clear();
  ASSERT_TRUE(Update().InstallDownload(task));
  EXPECT_EQ(fake.files.Content(kProgram), "new program");
  const std::string parked = Update().OldProgramFile;
  // The old file is parked in the program's own folder, under the name kept in OldProgramFile.
  EXPECT_EQ(path::ExtractFilePath(parked), kDir);
  EXPECT_EQ(fake.files.Content(parked), "the program itself");
  // The digest of the new file was recorded during the installation; without that, the new program
  // would fail its own file check.
  EXPECT_TRUE(VerifyFile(Config(), kProgram));
  // One entry after two attempts: the file time is set by the attempt that succeeded and not by
  // the failed one.
  ASSERT_EQ(fileOps.times.size(), 1u);
  EXPECT_EQ(fileOps.times[0].second, 45000.5);

  // At exit the new program starts with the parked file as its parameter.
  EXPECT_THROW(Update().RestartAfterUpdate(), fakes::FakeExit);
  ASSERT_EQ(fake.shell.executes.size(), 1u);
  EXPECT_EQ(fake.shell.executes[0].file, kProgram);
  // The path is quoted so that one with blanks still arrives as a single parameter.
  EXPECT_EQ(fake.shell.executes[0].params, "\"" + parked + "\"");
}

TEST_F(UpdateTest, AProgramDeliveredAsAnArchive) {
  fakes::FakeArchives archives(fake.files);
  platform::Os().archives = &archives;
  // The archive library is looked up as a file in the fake file system, so it has to exist there
  // before an archive is opened.
  fake.files.AddFile(ArchiveLibraryPath(Config()), "the archive library");
  TModuleItem item;
  item.Kind = 0;
  TMyDownTaskInfo task;
  task.Kind = kDownModule;
  task.Item = &item;
  // The order of the rows matters: the archive without the program comes first, while the original
  // file is still in place to be compared. The entry's name has to be that of the running program.
  struct Case {
    std::string entry;
    bool installed;
  } cases[] = {{"Other.exe", false}, {"Veltrobox.exe", true}};
  for (const auto& c : cases) {
    task.Path = "C:\\Temp\\dl\\" + c.entry + ".7z";
    archives.Add(task.Path, {Settings().archivePassword, {{c.entry, "packed program", std::nullopt}}});
    EXPECT_EQ(Update().InstallDownload(task), c.installed) << c.entry;
    EXPECT_EQ(fake.files.Content(kProgram), c.installed ? "packed program" : "the program itself")
        << "an archive without the program replaces nothing";
    EXPECT_EQ(Update().OldProgramFile.empty(), !c.installed);
  }
  EXPECT_EQ(archives.opens.back().password, Settings().archivePassword);
}

TEST_F(UpdateTest, InstallingADirectoryArchiveExtractsOnlyTheWantedMembers) {
  fakes::FakeArchives archives(fake.files);
  platform::Os().archives = &archives;
  fake.files.AddFile(ArchiveLibraryPath(Config()), "the archive library");
  TModuleItem item;
  item.Kind = 2;
  item.LocalDir = "C:\\VBX\\Tools\\";
  // The archive holds a.dll and b.dll, but this list decides what is unpacked. An extra member
  // must not reach the disk.
  item.Files = {"a.dll"};
  TMyDownTaskInfo task;
  task.Kind = kDownModule;
  task.Item = &item;
  task.Path = "C:\\Temp\\dl\\tools.7z";
  archives.Add(task.Path, {Settings().archivePassword, {{"a.dll", "A", std::nullopt}, {"b.dll", "B", std::nullopt}}});
  ASSERT_TRUE(Update().InstallDownload(task));
  EXPECT_EQ(fake.files.Content("C:\\VBX\\Tools\\a.dll"), "A");
  EXPECT_FALSE(fake.files.Exists("C:\\VBX\\Tools\\b.dll"));
  // Extracted members are recorded in the hash list as well, so a later check accepts them.
  EXPECT_TRUE(VerifyFile(Config(), "C:\\VBX\\Tools\\a.dll"));
}

TEST_F(UpdateTest, InstallingASingleFileCopiesRecordsAndKeepsIt) {
  TModuleItem item;
  item.Kind = 1;
  item.LocalFile = "C:\\VBX\\Data\\Bin\\New.dll";
  TMyDownTaskInfo task;
  task.Kind = kDownModule;
  task.Item = &item;
  task.Path = "C:\\Temp\\dl\\x.tmp";
  fake.files.AddFile(task.Path, "dll bytes");
  ASSERT_TRUE(Update().InstallDownload(task));
  EXPECT_EQ(fake.files.Content(item.LocalFile), "dll bytes");
  // The temporary file is gone once its content is in place, and Consumed marks the task
  // accordingly.
  EXPECT_FALSE(fake.files.Exists(task.Path));
  EXPECT_TRUE(task.Consumed);
  EXPECT_TRUE(VerifyFile(Config(), item.LocalFile));
}

TEST(UpdateTexts, FoundQuestionAndTaskEnd) {
  TModuleItem program;
  program.NeedUpdate = true;
  program.Version = "2.1";
  program.Time = "2026-12-01";
  program.History = "修正";
  // The program's part comes first, followed by the component history with its outer blanks and
  // line breaks trimmed. The question closes the text, set off by an empty line.
  EXPECT_EQ(UpdateFoundText(program, " PE\r\n新\r\n "),
            "检测到新版本：2.1\r\n\r\n更新时间：2026-12-01\r\n\r\n主程序\r\n修正\r\n\r\nPE\r\n新"
            "\r\n\r\n是否立即更新最新版本？");
  // Without a program update its version, time and history are left out, although they are still
  // set in the item. With no component history either, the question stands alone.
  program.NeedUpdate = false;
  EXPECT_EQ(UpdateFoundText(program, ""), "是否立即更新最新版本？");
  EXPECT_EQ(UpdateFoundText(program, "工具\r\n"), "工具\r\n\r\n是否立即更新最新版本？");
  EXPECT_EQ(UpdateTaskEndText(true, "", false), "程序所有组件已经存在，无需下载。");
  // An error text takes the place of the whole message, even when the last argument asks for the
  // closing notice.
  EXPECT_EQ(UpdateTaskEndText(false, "错误", true), "错误");
  EXPECT_EQ(UpdateTaskEndText(false, "", true), "程序所有组件下载完成，将关闭程序以进行组件更新。");
  EXPECT_EQ(UpdateTaskEndText(false, "", false), "程序所有组件下载完成。");
}

}  // namespace
}  // namespace vbx::testing
