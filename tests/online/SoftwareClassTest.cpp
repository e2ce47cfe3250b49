// The software catalogue: how entries are read and inherited, which file
// names are kept, fetching and its failures, downloads, icons, and the copy
// onto the boot drives of the disk inventory.
#include "online/SoftwareClass.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>

#include "core/AppConfig.h"
#include "core/Path.h"
#include "disk/DiskFixtures.h"
#include "disk/DiskManager.h"
#include "disk/PartitionManager.h"
#include "fakes/FakeClock.h"
#include "online/OnlineTestSupport.h"
#include "online/Signature.h"
#include "online/XunleiClass.h"
#include "payload/PayloadDigest.h"
#include "payload/PayloadMembers.h"

namespace vbx::testing {
namespace {

using namespace online;
using nlohmann::json;

// Runs TSoftwareClass against fake files, disks, HTTP and a scripted download engine. A catalogue
// arrives as JSON text, directly or through FetchCatalogue, and becomes a flat list of entries
// found by their position key. An entry then goes on to the download queue, the icon fetch or the
// copy onto boot drives, all of which use the addresses, digests and file path settled when it was
// read. The tests mostly change the catalogue or the fakes and check what the entry, the queue and
// the fake folders hold afterwards.
constexpr const char* kSoftDir = "C:\\Veltrobox\\Soft\\";
constexpr const char* kCatalogueUrl = "http://h/soft.json";

// The members are built in the order they are declared, and that order matters: disks takes
// fake.drives, manager takes partitions, and the queue's factory writes to engine. Destruction
// runs the other way, so the queue goes first, while the fakes it may still use exist.
class SoftwareTest : public ::testing::Test {
 protected:
  SoftwareTest()
      : config(std::make_unique<PayloadMembers>()),
        disks{&fake.drives},
        manager{partitions},
        queue([this] {
          // The queue owns the engine; the fixture keeps a plain pointer, good as long as the
          // queue keeps that engine.
          auto e = std::make_unique<ScriptedEngine>();
          engine = e.get();
          return e;
        }) {
    config.SoftDir = kSoftDir;
    // Code that reaches the disks through the platform table gets the fake ones from here on.
    platform::Os().disks = &disks;
  }

  // Gives a fresh object with no entries, but on the shared queue, HTTP fake and files. Requests
  // and tasks of an earlier object in the same test therefore remain unless the test clears them.
  std::unique_ptr<TSoftwareClass> Make() {
    return std::make_unique<TSoftwareClass>(config, manager, partitions, &http, &queue);
  }

  fakes::FakeClock clock;
  fakes::FakePlatform fake;
  TAppConfig config;
  fakes::FakeDisks disks;
  disk::TPartitionManager partitions;
  disk::TDiskManager manager;
  FakeHttp http;
  // Declared before the queue so that its nullptr is set first; the other way round, the
  // initialiser would wipe a pointer stored while the queue was being built.
  ScriptedEngine* engine = nullptr;
  TXunleiClass queue;
};

// One table of catalogues and what one entry of each becomes.
TEST_F(SoftwareTest, EntriesAsRead) {
  // Each inheritable field has a value of its own here, so a result shows whether it came from the
  // parent or from the child.
  const json parent = {{"name", "Tools"},     {"url", "http://h/tools.zip"}, {"hash", "PARENTHASH"},
                       {"sha256", "PSHA"},    {"size", 5000},               {"bit", "x64"},
                       {"time", "2024-01-02"}};
  // The child becomes entry "0:0" under the parent "0", which is why these cases expect two
  // entries.
  auto withChild = [&](json child) {
    json p = parent;
    p["list"] = json::array({child});
    return json::array({p});
  };
  struct Case {
    const char* what;
    json doc;
    // Positions in the JSON arrays joined by ":". Skipped elements use up a position: after four
    // non-objects the first entry has key "4".
    std::string key;
    // Without a value the field is not checked; an empty string demands that it is empty. Address
    // and digests are inherited as a set: if either url or hash is absent, the child takes both,
    // and sha256, from its parent, so own.exe gives way to tools.zip. With both present it keeps
    // them, and its sha256 stays empty because the parent's belongs to another file.
    std::optional<std::string> url, hash, sha256, file;
    // Sizes may be numbers or text. A child's "big" cannot be read and gives way to the parent's
    // 5000; a root has nothing to fall back on, so its -5 becomes 0, which stands for unknown.
    std::optional<int64_t> size;
    std::optional<uint8_t> bit;
    // Parents and children together. A false ends just the list it stands in: with P, C1, false,
    // C2 and then Q, the entries are P, C1 and Q, which makes three.
    size_t count;
  } cases[] = {
      {"a child without a hash takes its parent's address and digests",
       withChild({{"name", "C"}, {"url", "http://h/own.exe"}}), "0:0", "http://h/tools.zip", "PARENTHASH", "PSHA",
       std::string(kSoftDir) + "tools.zip", std::nullopt, std::nullopt, 2},
      {"a child without an address takes both too", withChild({{"name", "C"}, {"hash", "OWN"}}), "0:0",
       "http://h/tools.zip", "PARENTHASH", "PSHA", std::nullopt, std::nullopt, std::nullopt, 2},
      {"a child with address and hash keeps its own (and no parent sha256)",
       withChild({{"name", "C"}, {"url", "http://h/c.exe"}, {"hash", "OWN"}}), "0:0", "http://h/c.exe", "OWN", "",
       std::string(kSoftDir) + "c.exe", std::nullopt, std::nullopt, 2},
      {"a child's size as text", withChild({{"name", "C"}, {"size", "1234"}}), "0:0", std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, 1234, std::nullopt, 2},
      {"a child's size that is no number falls back to the parent's", withChild({{"name", "C"}, {"size", "big"}}),
       "0:0", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 5000, std::nullopt, 2},
      {"a child without a size has the parent's", withChild({{"name", "C"}}), "0:0", std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, 5000, std::nullopt, 2},
      {"a child without an architecture has the parent's", withChild({{"name", "C"}}), "0:0", std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, std::nullopt, archX64, 2},
      {"bit matched without letter case", withChild({{"name", "C"}, {"bit", "X86"}}), "0:0", std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, std::nullopt, archX86, 2},
      {"bit IA64", json::array({{{"name", "A"}, {"bit", "Ia64"}}}), "0", std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, archIA64, 1},
      {"an unknown bit leaves a root unknown", json::array({{{"name", "A"}, {"bit", "arm"}}}), "0", std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, std::nullopt, archUnknown, 1},
      {"a root's negative size is unknown", json::array({{{"name", "A"}, {"size", -5}}}), "0", std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt, 1},
      {"false ends the list", json::array({{{"name", "A"}}, false, {{"name", "B"}}}), "0", std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1},
      {"true does not end it", json::array({true, {{"name", "B"}}}), "1", std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, 1},
      {"non-objects are skipped, positions still count", json::array({1, "x", nullptr, json::array(), {{"name", "E"}}}),
       "4", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1},
      {"false ends a child list too",
       json::array({{{"name", "P"}, {"list", json::array({{{"name", "C1"}}, false, {{"name", "C2"}}})}},
                    {{"name", "Q"}}}),
       "1", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 3},
      {"the file name comes from the address", json::array({{{"url", "http://h/dl/tool.exe?x=1#f"}, {"hash", "H"}}}),
       "0", std::nullopt, std::nullopt, std::nullopt, std::string(kSoftDir) + "tool.exe", std::nullopt,
       std::nullopt, 1},
      {"a named file wins over the address",
       json::array({{{"url", "http://h/dl/tool.exe"}, {"file", "Better.exe"}, {"hash", "H"}}}), "0", std::nullopt,
       std::nullopt, std::nullopt, std::string(kSoftDir) + "Better.exe", std::nullopt, std::nullopt, 1},
      {"a file with folders is reduced to its name",
       json::array({{{"url", "http://h/a.exe"}, {"file", "..\\..\\Windows\\evil.exe"}}}), "0", std::nullopt,
       std::nullopt, std::nullopt, std::string(kSoftDir) + "evil.exe", std::nullopt, std::nullopt, 1},
      {"a file of slashes is reduced too", json::array({{{"url", "http://h/a.exe"}, {"file", "C:/x/y/z.exe"}}}),
       "0", std::nullopt, std::nullopt, std::nullopt, std::string(kSoftDir) + "z.exe", std::nullopt, std::nullopt,
       1},
      {"\"..\" is refused", json::array({{{"url", "http://h/a.exe"}, {"file", ".."}}}), "0", std::nullopt,
       std::nullopt, std::nullopt, "", std::nullopt, std::nullopt, 1},
      {"a device name is refused", json::array({{{"url", "http://h/a.exe"}, {"file", "CON.exe"}}}), "0",
       std::nullopt, std::nullopt, std::nullopt, "", std::nullopt, std::nullopt, 1},
      {"invalid characters are refused", json::array({{{"url", "http://h/a.exe"}, {"file", "a?b.exe"}}}), "0",
       std::nullopt, std::nullopt, std::nullopt, "", std::nullopt, std::nullopt, 1},
      {"a trailing dot is refused", json::array({{{"url", "http://h/a.exe"}, {"file", "a.exe."}}}), "0",
       std::nullopt, std::nullopt, std::nullopt, "", std::nullopt, std::nullopt, 1},
      {"an address without a document name gives no file", json::array({{{"url", "http://h/"}}}), "0",
       std::nullopt, std::nullopt, std::nullopt, "", std::nullopt, std::nullopt, 1},
      {"an address of \"..\" gives no file", json::array({{{"url", "http://h/a/.."}}}), "0", std::nullopt,
       std::nullopt, std::nullopt, "", std::nullopt, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    auto soft = Make();
    // The reader takes text, so the case goes through the same JSON parsing as a downloaded
    // catalogue.
    soft->ParseCatalogue(c.doc.dump());
    EXPECT_EQ(soft->Items().size(), c.count) << c.what;
    EXPECT_TRUE(soft->CatalogueLoaded) << c.what;
    const PSoftItem item = soft->Find(c.key);
    ASSERT_NE(item, nullptr) << c.what;
    if (c.url) {
      EXPECT_EQ(item->Url, *c.url) << c.what;
    }
    if (c.hash) {
      EXPECT_EQ(item->Hash, *c.hash) << c.what;
    }
    // An entry is also the queue's file item. Digest and FullDigest are what the queue reads, so
    // they have to be filled along with the entry's own Hash.
    if (c.hash) {
      EXPECT_EQ(item->Digest, *c.hash) << c.what << ": the queue's digest";
    }
    if (c.sha256) {
      EXPECT_EQ(item->FullDigest, *c.sha256) << c.what;
    }
    if (c.file) {
      EXPECT_EQ(item->File, *c.file) << c.what;
    }
    // The entry's path and the queue's target have to agree, or a finished download would not be
    // found under File. Both are empty when the name was refused.
    if (c.file) {
      EXPECT_EQ(item->LocalFile, *c.file) << c.what;
    }
    if (c.size) {
      EXPECT_EQ(item->Size, *c.size) << c.what;
    }
    if (c.bit) {
      EXPECT_EQ(item->Bit, *c.bit) << c.what;
    }
  }
}

TEST_F(SoftwareTest, TheOtherFieldsAndTheOrder) {
  auto soft = Make();
  soft->ParseCatalogue(R"([{"name":"DiskGenius","info":"分区工具","time":"2024-05-01","size":"77",
                            "icon":"http://h/i/dg.png","url":"http://h/dg.exe","hash":"AA",
                            "list":[{"name":"Portable","icon":"http://h/i/p.ico"}]},
                           {"name":"7-Zip","size":10}])");
  // The list is flat and each child follows its parent, before the next root. Key and name are
  // compared together, so a wrong order and a wrong key both show.
  std::vector<std::string> keys;
  for (const auto& item : soft->Items()) keys.push_back(item->Key + " " + item->Name);
  EXPECT_EQ(keys, (std::vector<std::string>{"0 DiskGenius", "0:0 Portable", "1 7-Zip"}));
  const PSoftItem dg = soft->Find("0");
  EXPECT_EQ(dg->Info, "分区工具");
  EXPECT_EQ(dg->Time, "2024-05-01");
  EXPECT_EQ(dg->Size, 77) << "a root's size as text";
  EXPECT_EQ(dg->IconUrl, "http://h/i/dg.png");
  EXPECT_EQ(soft->Find("0:0")->IconUrl, "http://h/i/p.ico") << "the icon is not inherited";
  EXPECT_EQ(soft->Find("1")->Size, 10);
}

TEST_F(SoftwareTest, DocumentsThatAreNoCatalogue) {
  // Text that is no JSON, or whose top level is no array, throws. Callers of ParseCatalogue have
  // to be ready for that.
  for (const char* text : {"{}", "\"x\"", "not json", ""}) {
    auto soft = Make();
    EXPECT_ANY_THROW(soft->ParseCatalogue(text)) << text;
  }
  // An array is accepted even if it yields nothing, but the catalogue does not count as loaded. In
  // the second text the leading false ends the list before A is reached.
  for (const char* text : {"[]", "[false,{\"name\":\"A\"}]", "[1,2,\"x\"]"}) {
    auto soft = Make();
    soft->ParseCatalogue(text);
    EXPECT_FALSE(soft->CatalogueLoaded) << text;
    EXPECT_TRUE(soft->Items().empty()) << text;
  }
}

TEST_F(SoftwareTest, FetchingAndItsFailures) {
  struct Case {
    const char* what;
    FakeResponse response;
    bool loaded;
  } cases[] = {
      {"a list", {200, R"([{"name":"A"}])"}, true},
      {"an empty list", {200, "[]"}, false},
      {"not JSON", {200, "<html>"}, false},
      {"not found", {404, R"([{"name":"A"}])"}, false},
  };
  for (const auto& c : cases) {
    http.responses.clear();
    http.calls.clear();
    http.responses[kCatalogueUrl] = c.response;
    auto soft = Make();
    soft->SetCatalogue(kCatalogueUrl, "");
    soft->FetchCatalogue();
    EXPECT_EQ(soft->CatalogueLoaded, c.loaded) << c.what;
    EXPECT_EQ(soft->Items().size(), c.loaded ? 1u : 0u) << c.what;
    EXPECT_EQ(soft->ErrorText, c.loaded ? "" : kTextCatalogueFailed) << c.what;
    EXPECT_EQ(http.calls.size(), 1u) << c.what;
  }
}

// The hooks and the digest switch as the fetch sees them; every fetch starts
// without the error text of the one before.
TEST_F(SoftwareTest, TheHooksReachTheFetch) {
  const std::string body = R"([{"name":"A"}])";
  struct Case {
    const char* what;
    std::string url;
    bool supplies;  // the address handler sets kCatalogueUrl
    bool stop;
    bool require;
    std::string sha256;
    bool loaded;
    bool failed;
    size_t calls;
    int asked;
  } cases[] = {
      {"no address, none supplied", "", false, false, false, "", false, true, 0, 1},
      {"the handler supplies the address", "", true, false, false, "", true, false, 1, 1},
      {"a stop is no failure", kCatalogueUrl, false, true, false, "", false, false, 0, 0},
      {"a digest required, none given", kCatalogueUrl, false, false, true, "", false, true, 1, 0},
      {"a digest required and given", kCatalogueUrl, false, false, true, Sha256Hex(body), true, false, 1, 0},
  };
  for (const auto& c : cases) {
    http.responses.clear();
    http.calls.clear();
    http.responses[kCatalogueUrl] = {200, body};
    auto soft = Make();
    TSoftwareClass* raw = soft.get();
    int asked = 0;
    soft->hooks.addressNeeded = [&, raw] {
      ++asked;
      if (c.supplies) raw->SetCatalogue(kCatalogueUrl, "");
    };
    soft->hooks.stopRequested = [&] { return c.stop; };
    soft->RequireDigest = c.require;
    soft->ErrorText = "an earlier failure";
    soft->SetCatalogue(c.url, c.sha256);
    soft->FetchCatalogue();
    EXPECT_EQ(soft->CatalogueLoaded, c.loaded) << c.what;
    EXPECT_EQ(soft->Items().size(), c.loaded ? 1u : 0u) << c.what;
    EXPECT_EQ(soft->ErrorText, c.failed ? kTextCatalogueFailed : "") << c.what;
    EXPECT_EQ(http.calls.size(), c.calls) << c.what;
    EXPECT_EQ(asked, c.asked) << c.what;
  }
}

TEST_F(SoftwareTest, DownloadsOfEntries) {
  auto soft = Make();
  soft->ParseCatalogue(json::array({
                                       {{"name", "A"}, {"url", "http://h/a.exe"}, {"hash", "HA"}, {"sha256", "SA"}},
                                       {{"name", "B"}, {"url", "http://h/b.exe"}},
                                       {{"name", "C"}, {"hash", "HC"}},
                                       {{"name", "D"}, {"url", "http://h/d.exe"}, {"hash", "HD"}, {"file", ".."}},
                                   })
                           .dump());
  // Entries B, C and D each lack one thing a download needs. They are turned away before the queue
  // or the disk is touched, as the empty queue and the missing folder show.
  EXPECT_FALSE(soft->StartDownload(soft->Find("1"))) << "no hash";
  EXPECT_FALSE(soft->StartDownload(soft->Find("2"))) << "no address";
  EXPECT_FALSE(soft->StartDownload(soft->Find("3"))) << "a refused file name";
  EXPECT_FALSE(soft->StartDownload(nullptr));
  EXPECT_EQ(queue.TaskCount(), 0u);
  EXPECT_FALSE(fake.files.DirExists(kSoftDir));

  const PSoftItem a = soft->Find("0");
  ASSERT_TRUE(soft->StartDownload(a));
  EXPECT_TRUE(fake.files.DirExists(kSoftDir)) << "the software folder is made";
  int tasks = 0;
  // Looks at the task from the queue's side: the address, target and digests are those of the
  // entry, and the queue's file item leads back to the entry it came from.
  queue.ForEachTask([&](TMyDownTaskInfo& t) {
    ++tasks;
    EXPECT_EQ(t.Kind, kDownSoftware);
    EXPECT_EQ(t.Owner, 5);
    EXPECT_EQ(t.Url, "http://h/a.exe");
    EXPECT_EQ(t.Path, std::string(kSoftDir) + "a.exe");
    EXPECT_EQ(t.FileItem()->Digest, "HA");
    EXPECT_EQ(t.FileItem()->FullDigest, "SA");
    EXPECT_EQ(soft->ItemOfDownload(t.FileItem()), a);
  });
  EXPECT_EQ(tasks, 1);

  // The catalogue read again: the queue's entry stays alive and known.
  const void* queued = static_cast<TDownloadFileItem*>(a.get());
  soft->ParseCatalogue(R"([{"name":"Z"}])");
  EXPECT_EQ(soft->ItemOfDownload(queued), a);
  EXPECT_EQ(soft->ItemOfDownload(nullptr), nullptr);

  // Stopping works although the entry is no longer in the catalogue: its task is still in the
  // queue and is removed.
  EXPECT_TRUE(soft->StopDownload(a));
  EXPECT_EQ(queue.TaskCount(), 0u);
}

TEST_F(SoftwareTest, DownloadedMeansTheDigestMatches) {
  auto soft = Make();
  // The hash only has to be present; the real one is computed once the file exists.
  soft->ParseCatalogue(json::array({{{"name", "A"}, {"url", "http://h/a.exe"}, {"hash", "placeholder"}}}).dump());
  const PSoftItem a = soft->Find("0");
  EXPECT_FALSE(soft->IsDownloaded(*a)) << "no file";
  fake.files.AddFile(a->File, "program bytes");
  EXPECT_FALSE(soft->IsDownloaded(*a)) << "another digest";
  // Only Hash is changed, while Digest still has the text read from the catalogue. The check below
  // therefore shows that IsDownloaded goes by Hash.
  a->Hash = path::LowerAscii(FileDigest(a->File));
  EXPECT_TRUE(soft->IsDownloaded(*a)) << "letter case aside";
}

TEST_F(SoftwareTest, DestructionDeletesPartialFiles) {
  // The partial download and its state file lie beside the target, named after it with ".td" and
  // ".td.cfg" added.
  const std::string a = std::string(kSoftDir) + "a.exe";
  fake.files.AddFile(a, "done");
  fake.files.AddFile(a + ".td", "part");
  fake.files.AddFile(a + ".td.cfg", "state");
  {
    // The object lives in a block of its own, so its destructor has run before the checks. It
    // needs the entry to know which names to delete; nothing was downloaded through this object.
    auto soft = Make();
    soft->ParseCatalogue(json::array({{{"name", "A"}, {"url", "http://h/a.exe"}, {"hash", "H"}}}).dump());
  }
  EXPECT_FALSE(fake.files.FileExists(a + ".td"));
  EXPECT_FALSE(fake.files.FileExists(a + ".td.cfg"));
  EXPECT_TRUE(fake.files.FileExists(a)) << "the program stays";
}

TEST_F(SoftwareTest, Icons) {
  fake.env.tempDir = "C:\\Temp\\";
  fake.files.AddDir("C:\\Temp");
  http.responses["http://h/i/a.png?v=2"] = {200, "PNGBYTES", "image/png"};
  http.responses["http://h/i/gone.png"] = {404, "nope", "text/html"};
  auto soft = Make();
  soft->ParseCatalogue(R"([{"name":"A","icon":"http://h/i/a.png?v=2"},{"name":"B","icon":"http://h/i/gone.png"},
                           {"name":"C"}])");
  auto TempFiles = [&] {
    std::vector<std::string> names;
    for (const auto& e : fake.files.List("C:\\Temp\\", "*")) names.push_back(e.name);
    return names;
  };
  // Taken before the first icon is fetched, to be compared with the folder's contents at the end.
  const std::vector<std::string> before = TempFiles();
  std::vector<std::string> written;
  // The temporary file is gone again by the time FetchIcon returns, so its name can be seen only
  // by recording each access to the folder.
  fake.files.onAccess = [&](const std::string& p) {
    if (path::ExtractFilePath(p) == "C:\\Temp\\") written.push_back(p);
  };
  EXPECT_TRUE(soft->FetchIcon(*soft->Find("0")));
  EXPECT_EQ(soft->Find("0")->Icon(), "PNGBYTES");
  // The address ends in "a.png?v=2"; the query must not become part of the extension.
  EXPECT_TRUE(std::any_of(written.begin(), written.end(),
                          [](const std::string& p) { return path::SameText(path::ExtractFileExt(p), ".png"); }))
      << "the temporary file has the icon's extension";
  // The 404 answer has a body too, "nope", and that must not end up as the icon.
  EXPECT_FALSE(soft->FetchIcon(*soft->Find("1")));
  EXPECT_EQ(soft->Find("1")->Icon(), "");
  EXPECT_FALSE(soft->FetchIcon(*soft->Find("2"))) << "no icon address";
  bool stop = true;
  // Forgets the earlier requests, so that an empty list proves the stopped call sent none. Entry 0
  // is used because its address works: just the stop callback can make it fail.
  http.calls.clear();
  EXPECT_FALSE(soft->FetchIcon(*soft->Find("0"), [&] { return stop; }));
  EXPECT_TRUE(http.calls.empty()) << "a stopped task asks nothing";
  // No file is left in the temporary folder.
  EXPECT_EQ(TempFiles(), before);
}

// The query is cut off and the letter case is kept, so "a.ICO?x=1" gives ".ICO". An extension with
// a character such as "%", or one as long as "toolongext", is dropped whole rather than trimmed,
// and the result is empty.
TEST(SoftwareNames, IconExtensions) {
  struct Case {
    const char* url;
    const char* ext;
  } cases[] = {
      {"http://h/i/a.png", ".png"}, {"http://h/i/a.ICO?x=1", ".ICO"}, {"http://h/i/a", ""},
      {"http://h/i/a.p%g", ""},     {"http://h/", ""},                 {"http://h/i/a.toolongext", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(IconExtension(c.url), c.ext) << c.url;
}

// A stick and fixed disks with and without the tool folder; partitions without
// a letter and disks without a medium get nothing.
TEST_F(SoftwareTest, CopiedToEveryBootDrive) {
  using disk::testing::kGiB;
  // Three fixed disks that differ in their folders: C: gets no VBX at all, D: has it in the root
  // with an older copy of the program, and E: has it one level down.
  disk::testing::AddSystemDisk(disks, 0, "C:", 64 * kGiB);
  disk::testing::AddSystemDisk(disks, 1, "D:", 32 * kGiB, false);
  disk::testing::AddSystemDisk(disks, 2, "E:", 16 * kGiB, false);
  // The USB stick a make left behind: its data partition holds "VBX".
  disk::testing::SparseImage stick{8 * kGiB, {}};
  // The partition starts at sector 2048 and takes the rest of the stick: 8 GiB are 16777216
  // sectors of 512 bytes, which leaves 16775168.
  stick.Write(disk::BuildMbrTable(7, {{2048, 8 * kGiB / 512 - 2048, 0x0C}}, {}));
  disks.AddDisk(3, disk::testing::Descriptor("Kingston", "DataTraveler", disk::kBusUsb, true),
                disk::testing::Geometry(8 * kGiB, disk::kMediaRemovable), stick.LayoutBytes());
  fakes::FakeDisks::Volume v;
  v.disk = 3;
  // The same range as in the partition table, now in bytes: 2048 * 512 is 1048576, or 1 MiB. Start
  // and length have to agree with the table for F: to belong to that partition.
  v.start = 2048 * 512;
  v.length = 8 * kGiB - 2048 * 512;
  v.info = {"VBX", 1, "FAT32"};
  v.space = platform::DiskFreeSpace{kGiB, 8 * kGiB, kGiB};
  disks.AddLetter("F:", v);
  fake.files.AddDir("C:\\Windows");
  fake.files.AddDir("D:\\VBX\\Soft");
  fake.files.AddFile("D:\\VBX\\Soft\\a.exe", "old version");
  fake.files.AddDir("E:\\Data\\VBX");  // not in the root
  fake.files.AddDir("F:\\VBX");
  // The scan has to follow the set-up of disks and letters, since the copy works on the inventory
  // taken here.
  ASSERT_TRUE(manager.RefreshAndScan());

  auto soft = Make();
  soft->ParseCatalogue(json::array({{{"name", "A"}, {"url", "http://h/a.exe"}, {"hash", "H"}},
                                    {{"name", "B"}, {"url", "http://h/b.exe"}, {"hash", "H"}}})
                           .dump());
  EXPECT_TRUE(soft->CopyToBootDrives(*soft->Find("1")).empty()) << "nothing downloaded: nothing copied";
  fake.files.AddFile(std::string(kSoftDir) + "a.exe", "new version");
  const std::vector<std::string> copied = soft->CopyToBootDrives(*soft->Find("0"));
  // The result names the folders written to, in the order of the disks: D: is on disk 1 and F: on
  // disk 3.
  EXPECT_EQ(copied, (std::vector<std::string>{"D:\\VBX\\Soft", "F:\\VBX\\Soft"}));
  EXPECT_EQ(fake.files.Content("D:\\VBX\\Soft\\a.exe"), "new version") << "overwritten";
  EXPECT_EQ(fake.files.Content("F:\\VBX\\Soft\\a.exe"), "new version") << "the folder is made";
  // A missing Soft folder is made, as on F:, but a missing VBX is not: its presence in the root is
  // what marks a drive as a target.
  EXPECT_FALSE(fake.files.FileExists("C:\\VBX\\Soft\\a.exe"));
  EXPECT_FALSE(fake.files.FileExists("E:\\VBX\\Soft\\a.exe"));
  EXPECT_FALSE(fake.files.FileExists("E:\\Data\\VBX\\Soft\\a.exe"));
}

}  // namespace
}  // namespace vbx::testing
