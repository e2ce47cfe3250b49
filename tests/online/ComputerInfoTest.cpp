// The computer information and the OS image catalogue: what the running system
// is, how catalogue entries are read, inherited and classified, the order the
// pages list them in, fetching and its failures, where downloads are kept and
// what happens to partial downloads.
#include "online/ComputerInfo.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>

#include "core/AppConfig.h"
#include "fakes/FakeClock.h"
#include "online/OnlineTestSupport.h"
#include "online/Signature.h"
#include "online/XunleiClass.h"
#include "payload/PayloadMembers.h"

namespace vbx::testing {
namespace {

using namespace online;
using nlohmann::json;

// Ends with a backslash, so expected paths are built by appending a bare file name.
constexpr const char* kIsoDir = "C:\\Veltrobox\\ISO\\";
constexpr const char* kCatalogueUrl = "http://h/os.json";

// ---------------------------------------------------------------- the system

TEST(ComputerInfoSystem, GatheredFromThePlatform) {
  // The first four fields go into the fake platform, the others are what GatherOsInfo must make of
  // them. In these rows firmwareError 998 goes with UEFI, while 1 or no value goes with a system
  // that is not. An architecture number without a match, such as 12, gives archUnknown and does
  // not make the gathering fail.
  struct Case {
    uint16_t arch;
    platform::OsVersion version;
    uint32_t productType;
    std::optional<uint32_t> firmwareError;
    bool ok;
    uint8_t architecture;
    bool uefi;
    std::string product, shortName, edition;
  } cases[] = {
      {9, {10, 0, 19045, 0, false, false, true}, 0x30, 998u, true, archX64, true, "Windows 10", "10", "Professional"},
      {9, {10, 0, 22631, 0, false, false, true}, 0x65, 998u, true, archX64, true, "Windows 11", "11", "Home"},
      {0, {6, 1, 7601, 1, false, false, true}, 0x01, 1u, true, archX86, false, "Windows 7", "7", "Ultimate"},
      {6, {6, 1, 7601, 1, true, false, true}, 0x07, std::nullopt, true, archIA64, false,
       "Windows Server 2008 R2", "2008 R2", "Standard Server"},
      {12, {5, 1, 2600, 3, false, false, true}, 0, std::nullopt, true, archUnknown, false, "Windows XP", "XP", ""},
      {9, {10, 0, 20348, 0, true, false, true}, 0x08, 998u, true, archX64, true, "Windows Server 2022", "2022",
       "Datacenter Server"},
      // A version the table does not know ends the gathering with its message.
      {9, {11, 0, 30000, 0, false, false, true}, 0x30, 998u, false, archX64, true, "", "", ""},
  };
  for (const auto& c : cases) {
    fakes::FakePlatform fake;
    fake.env.processorArchitecture = c.arch;
    fake.env.version = c.version;
    fake.env.productType = c.productType;
    fake.env.firmwareError = c.firmwareError;
    TAppConfig config(std::make_unique<PayloadMembers>());
    // Gathering the system's facts needs neither HTTP nor a download queue, so both pointers may
    // be null here.
    TComputerInfo info(config, nullptr, nullptr);
    const std::string label = c.product.empty() ? "unknown" : c.product;
    EXPECT_EQ(info.GatherOsInfo(), c.ok) << label;
    EXPECT_EQ(info.OsInfoOk, c.ok) << label;
    // Checked for the failing row as well: archX64 and UEFI are expected there although the
    // version is unknown, so a failed gathering still leaves these two filled in.
    EXPECT_EQ(info.Architecture, c.architecture) << label;
    EXPECT_EQ(info.IsUefi, c.uefi) << label;
    if (c.ok) {
      EXPECT_EQ(info.OsProductName, c.product);
      EXPECT_EQ(info.OsShortName, c.shortName) << label;
      EXPECT_EQ(info.OsEdition, c.edition) << label;
      EXPECT_EQ(info.ErrorText, "");
    } else {
      EXPECT_EQ(info.ErrorText, kErrUnknownProduct);
    }
  }
}

TEST(ComputerInfoSystem, ShortNamesAndEditionMatches) {
  EXPECT_EQ(ShortProductName("Windows 7"), "7");
  EXPECT_EQ(ShortProductName("windows server version 2016"), "2016");
  EXPECT_EQ(ShortProductName("Windows Server 2012 R2"), "2012 R2");
  // The match has a direction. The catalogue's edition may be the end of the system's, so
  // "Premium" fits "Home Premium", but "Pro" does not fit "Professional" because it stands at the
  // start. An empty catalogue edition fits any of the systems' editions tried here, while an empty
  // system edition does not fit "Ultimate".
  struct Case {
    const char* catalogue;
    const char* system;
    bool match;
  } cases[] = {
      {"Professional", "Professional", true},
      {"professional", "Professional", true},
      {"Premium", "Home Premium", true},   // at the end of the system's name
      {"Home", "Home Premium", false},     // not at its end
      {"HomePremium", "Home Premium", true},  // equal without spaces
      {"", "Ultimate", true},
      {"Ultimate", "", false},
      {"Pro", "Professional", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EditionMatches(c.catalogue, c.system), c.match) << c.catalogue << " / " << c.system;
}

TEST(ComputerInfoSystem, MemoryFromSmbiosElsePhysicalAndTheBootCheck) {
  fakes::FakePlatform fake;
  TAppConfig config(std::make_unique<PayloadMembers>());
  TComputerInfo info(config, nullptr, nullptr);
  // The first argument is in MiB and the second in bytes. The two values differ on purpose, so
  // 16384 can only have come from the first.
  info.SetMemory(16384, 8ull << 30);
  EXPECT_EQ(info.MemoryMB, 16384);
  // Zero stands for no SMBIOS figure, so the physical size is converted instead: 8 << 30 bytes
  // divided by 1 MiB is 8192.
  info.SetMemory(0, 8ull << 30);
  EXPECT_EQ(info.MemoryMB, 8192);

  EXPECT_FALSE(info.CheckBoot()) << "without a check nothing can be changed";
  info.hooks.bootConfigurationHealthy = [] { return true; };
  EXPECT_TRUE(info.CheckBoot());
  EXPECT_TRUE(info.BootCheckOk);
  // An exception from the hook must not leave CheckBoot: it becomes a false result with the
  // exception's text in ErrorText, and BootCheckOk loses the true of the check before. The return
  // type is spelled out because a lambda that only throws would be deduced as void.
  info.hooks.bootConfigurationHealthy = []() -> bool { throw std::runtime_error("Store export failed"); };
  EXPECT_FALSE(info.CheckBoot());
  EXPECT_FALSE(info.BootCheckOk);
  EXPECT_EQ(info.ErrorText, "Store export failed");
}

// ---------------------------------------------------------------- the catalogue

struct Machine {
  // The defaults describe an x64 computer without UEFI or GPT and with 8192 MiB, on which the x86
  // and x64 entries of these tests are installable. Tests change just the fields they are about,
  // in this order when they use braces.
  uint8_t arch = archX64;
  bool uefi = false;
  bool gpt = false;
  int32_t memoryMB = 8192;
  std::string shortName = "10";
  std::string edition = "Professional";
};

// Fixture for the catalogue tests: it owns the fake platform, HTTP and download queue that every
// TComputerInfo made here shares. Objects from Make hold pointers to these members, so they must
// not outlive the test body. Requests and tasks add up within one test, which is why looping tests
// clear the HTTP fake themselves.
class CatalogueTest : public ::testing::Test {
 protected:
  CatalogueTest()
      : config(std::make_unique<PayloadMembers>()),
        fileOps(fake.files),
        queue([this] {
          // The queue becomes the owner of the engine; the fixture keeps just a raw pointer, valid
          // as long as the queue keeps the engine.
          auto e = std::make_unique<ScriptedEngine>();
          engine = e.get();
          return e;
        }) {
    config.IsoDir = kIsoDir;
  }

  // Sets directly the fields that GatherOsInfo would otherwise fill, so a test can pick a machine
  // without describing a platform. They have to be in place before ParseCatalogue, because support
  // and recommendation are judged against them.
  std::unique_ptr<TComputerInfo> Make(const Machine& m = {}) {
    auto info = std::make_unique<TComputerInfo>(config, &http, &queue);
    info->Architecture = m.arch;
    info->IsUefi = m.uefi;
    info->MemoryMB = m.memoryMB;
    info->OsShortName = m.shortName;
    info->OsEdition = m.edition;
    // Copied out of m because the hook outlives this call, and m may be a temporary such as the
    // default argument.
    const bool gpt = m.gpt;
    info->hooks.systemDiskGpt = [gpt] { return gpt; };
    return info;
  }

  fakes::FakeClock clock;
  // Declared before fileOps and queue because fileOps is built from fake.files. Members are
  // constructed in this order and destroyed in reverse, so the fake outlasts what uses it.
  fakes::FakePlatform fake;
  TAppConfig config;
  FakeHttp http;
  FakeFileOps fileOps;
  // Has to stay above queue: the factory given to the queue writes this pointer, and an
  // initializer running after the queue's constructor could set it back to null.
  ScriptedEngine* engine = nullptr;
  TXunleiClass queue;
};

// The edge cases: one catalogue, one machine, one entry looked at.
TEST_F(CatalogueTest, EdgeCases) {
  // The parent in each edge case. Whatever the child leaves out comes from here: 2048 MiB, UEFI,
  // x64, and the address and hash as a pair.
  const json family = {{"name", "Windows 10"}, {"os", "10"}, {"url", "http://h/w10.iso"}, {"hash", "PARENTHASH"},
                       {"memory", 2048}, {"uefi", true}, {"bit", "x64"}};
  // Works on a copy of the family, so no case sees another's child. The single child is the first
  // element of the first root's list, hence the key "0:0" used throughout.
  auto withChild = [&](json child) {
    json f = family;
    f["list"] = json::array({child});
    return json::array({f});
  };
  struct Case {
    const char* what;
    json doc;
    Machine machine;
    std::string key;
    // An expectation without a value is not checked, so each case states just what it is about.
    std::optional<std::string> url, hash, file;
    std::optional<int32_t> memory;
    std::optional<uint8_t> support;
  } cases[] = {
      {"a child without url takes url and hash even with its own hash",
       withChild({{"name", "Pro"}, {"hash", "OWNHASH"}}), {}, "0:0", "http://h/w10.iso", "PARENTHASH",
       std::string(kIsoDir) + "w10.iso", {}, {}},
      {"a child with url but without hash takes both", withChild({{"name", "Pro"}, {"url", "http://h/pro.iso"}}),
       {}, "0:0", "http://h/w10.iso", "PARENTHASH", {}, {}, {}},
      {"a child with both keeps its own",
       withChild({{"name", "Pro"}, {"url", "http://h/pro.iso"}, {"hash", "OWNHASH"}}), {}, "0:0",
       "http://h/pro.iso", "OWNHASH", std::string(kIsoDir) + "pro.iso", {}, {}},
      {"memory abc is the parent's", withChild({{"name", "Pro"}, {"memory", "abc"}}), {}, "0:0", {}, {}, {}, 2048,
       {}},
      {"memory as text is read", withChild({{"name", "Pro"}, {"memory", "4096"}}), {}, "0:0", {}, {}, {}, 4096, {}},
      {"x86 entry on an x64 UEFI machine with a GPT system disk is not supported",
       withChild({{"name", "Pro 32"}, {"bit", "x86"}}), {archX64, true, true}, "0:0", {}, {}, {}, {},
       kSupportNone},
      {"the same on a BIOS computer is installable", withChild({{"name", "Pro 32"}, {"bit", "x86"}}),
       {archX64, false, true}, "0:0", {}, {}, {}, {}, kSupportInstallable},
      {"the same on a UEFI computer with an MBR system disk is installable",
       withChild({{"name", "Pro 32"}, {"bit", "x86"}}), {archX64, true, false}, "0:0", {}, {}, {}, {},
       kSupportInstallable},
      {"an image that cannot boot through UEFI there is not supported",
       withChild({{"name", "Pro"}, {"uefi", "false"}}), {archX64, true, true}, "0:0", {}, {}, {}, {},
       kSupportNone},
      {"3840 MiB installed, 4096 asked: installable", withChild({{"name", "Pro"}, {"memory", "4096"}}),
       {archX64, false, false, 3840}, "0:0", {}, {}, {}, {}, kSupportInstallable},
      {"3840 MiB installed, 4097 asked: too little memory", withChild({{"name", "Pro"}, {"memory", "4097"}}),
       {archX64, false, false, 3840}, "0:0", {}, {}, {}, {}, kSupportLowMemory},
      {"a file in a sub-folder is kept under its bare name",
       withChild({{"name", "Pro"}, {"file", "images\\win10\\pro.iso"}}), {}, "0:0", {}, {},
       std::string(kIsoDir) + "pro.iso", {}, {}},
  };
  for (const auto& c : cases) {
    // A new object per case, since the machine's facts are fixed when it is made and must precede
    // the parsing.
    auto info = Make(c.machine);
    info->ParseCatalogue(c.doc.dump());
    const TOnlineOSItem* item = info->Find(c.key);
    // Stops the test if the key is unknown, as the checks below dereference the item.
    ASSERT_NE(item, nullptr) << c.what;
    if (c.url) {
      EXPECT_EQ(item->Url, *c.url) << c.what;
    }
    if (c.hash) {
      EXPECT_EQ(item->Hash, *c.hash) << c.what;
    }
    if (c.file) {
      EXPECT_EQ(item->File, *c.file) << c.what;
    }
    // Text is accepted if it is a number: "4096" gives 4096, while "abc" falls back to the
    // parent's 2048 instead of becoming 0.
    if (c.memory) {
      EXPECT_EQ(item->Memory, *c.memory) << c.what;
    }
    // The two memory cases fix the limit for a machine reporting 3840 MiB. An image asking for
    // 4096 is 256 MiB above that and still installable; one asking for 4097 is 257 above and is
    // kSupportLowMemory. The x86 cases show that UEFI and a GPT system disk must both be present
    // before the entry is refused.
    if (c.support) {
      EXPECT_EQ(item->Support, *c.support) << c.what;
    }
  }
}

TEST_F(CatalogueTest, EntriesKeysAndInheritance) {
  // Valid entries are mixed with elements that are not objects: a string at position 1 of the
  // first list and the number 42 at position 1 of the root array. They produce no item but keep
  // their position, so the following entries are "0:2" and "2". A "list" that is not an array
  // gives no children and does not spoil its entry.
  const json doc = json::array({
      {{"name", "Windows 7"}, {"info", "family"}, {"time", "2024-01-02"}, {"os", "7"}, {"bit", "X86"},
       {"uefi", false}, {"memory", 1024}, {"size", 3000000000LL}, {"totalbytes", 9000000000LL},
       {"url", "http://h/dl/w7.iso?token=1#top"}, {"hash", "H7"}, {"index", 3},
       {"list", json::array({
                    {{"name", "Ultimate"}, {"edition", "Ultimate"}, {"size", "123"}, {"uefi", "true"}},
                    "not an entry",
                    {{"name", "Home"}, {"os", "7sp1"}, {"bit", "x64"}, {"size", "big"}, {"uefi", "maybe"},
                     {"index", "2"}, {"list", json::array({{{"name", "Deep"}}})}},
                })}},
      42,
      {{"name", "Windows 10"}, {"os", "10"}, {"bit", "arm"}, {"list", "not a list"}},
  });
  auto info = Make();
  info->ParseCatalogue(doc.dump());
  EXPECT_TRUE(info->CatalogueLoaded);
  std::vector<std::string> keys;
  for (size_t i = 0; i < info->Count(); ++i) keys.push_back(info->Item(i)->Key);
  // A key is the path of array positions joined by colons. The order is depth first: "0:2:0" comes
  // directly after "0:2" and before the next root "2".
  EXPECT_EQ(keys, (std::vector<std::string>{"0", "0:0", "0:2", "0:2:0", "2"})) << "parents before children";

  const TOnlineOSItem& root = *info->Find("0");
  EXPECT_EQ(root.Parent, nullptr);
  EXPECT_EQ(root.Name, "Windows 7");
  EXPECT_EQ(root.Info, "family");
  EXPECT_EQ(root.Time, "2024-01-02");
  EXPECT_EQ(root.Bit, archX86) << "compared without case";
  // Above 2147483647, so the size would not survive in a signed 32-bit field.
  EXPECT_EQ(root.Size, 3000000000LL);
  EXPECT_EQ(root.TotalBytes, 9000000000LL);
  EXPECT_EQ(root.ImageIndex, 3);
  EXPECT_EQ(root.File, std::string(kIsoDir) + "w7.iso") << "the document name of the address";
  EXPECT_EQ(root.LocalFile, root.File) << "where the download queue puts it";
  EXPECT_EQ(root.Digest, "H7");

  const TOnlineOSItem& ultimate = *info->Find("0:0");
  EXPECT_EQ(ultimate.Parent, &root);
  EXPECT_EQ(ultimate.Position, 0);
  EXPECT_EQ(ultimate.Os, "7") << "inherited";
  EXPECT_EQ(ultimate.Bit, archX86) << "inherited";
  // Numbers and booleans may be written as text: "123" is read as 123, and "true" overrides the
  // parent's false.
  EXPECT_EQ(ultimate.Size, 123);
  EXPECT_TRUE(ultimate.Uefi);
  EXPECT_EQ(ultimate.Memory, 1024) << "missing: the parent's";
  EXPECT_EQ(ultimate.Url, root.Url);

  const TOnlineOSItem& home = *info->Find("0:2");
  EXPECT_EQ(home.Position, 2) << "positions count every element of the array";
  EXPECT_EQ(home.Os, "7sp1");
  EXPECT_EQ(home.Bit, archX64);
  // A value that cannot be read counts as missing: "big" takes the parent's size and "maybe" the
  // parent's false, and neither makes the catalogue fail.
  EXPECT_EQ(home.Size, 3000000000LL) << "malformed: the parent's";
  EXPECT_FALSE(home.Uefi) << "malformed: the parent's";
  EXPECT_EQ(home.ImageIndex, 2);
  EXPECT_EQ(info->Find("0:2:0")->Parent, &home);
  // Inherited from the nearest parent: the entry in between says x64 while the root says x86, so
  // copying from the root would give the wrong architecture.
  EXPECT_EQ(info->Find("0:2:0")->Bit, archX64);

  const TOnlineOSItem& w10 = *info->Find("2");
  EXPECT_EQ(w10.Bit, archUnknown) << "no match leaves a root at 0";
  EXPECT_EQ(w10.File, "") << "no address, no file";
  // Position 1 holds the number 42, which is not an entry, so its key finds nothing.
  EXPECT_EQ(info->Find("1"), nullptr);
}

TEST_F(CatalogueTest, FileNamesStayInTheImageFolder) {
  const std::string dir = kIsoDir;
  // The text after the last backslash, slash or colon is kept, so "..\\..\\Windows\\win.iso" gives
  // "win.iso" and "win.iso:stream" gives "stream". A name made of just dots and spaces, or a
  // device name such as "CON" or "nul.iso", leaves File empty. Without a file field the name comes
  // from the address, and a ".." there is refused too.
  struct Case {
    std::string file, url, expected;
  } cases[] = {
      {"win.iso", "", dir + "win.iso"},
      {"sub\\folder\\win.iso", "", dir + "win.iso"},
      {"sub/folder/win.iso", "", dir + "win.iso"},
      {"..\\..\\Windows\\win.iso", "", dir + "win.iso"},
      {"C:\\Windows\\System32\\kernel32.dll", "", dir + "kernel32.dll"},
      {"\\\\server\\share\\win.iso", "", dir + "win.iso"},
      {"C:win.iso", "", dir + "win.iso"},
      {"win.iso:stream", "", dir + "stream"},
      {"..", "", ""},
      {"sub\\..", "", ""},
      {". .", "", ""},
      {"CON", "", ""},
      {"nul.iso", "", ""},
      {"", "http://h/a/b/w11.iso?x=..\\..\\evil", dir + "w11.iso"},
      {"", "http://h/", ""},
      {"", "http://h", ""},
      {"", "http://h/a/..", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto info = Make();
    // Rows without an address get one that ends in a good name. A refused file field must still
    // give an empty File: for ".." the expected value is "", not the "x.iso" of this address.
    json entry = {{"name", "x"}, {"hash", "H"}, {"url", c.url.empty() ? "http://h/x.iso" : c.url}};
    if (!c.file.empty()) entry["file"] = c.file;
    // The last row has neither source of a name, so the filler address is removed again.
    if (c.url.empty() && c.file.empty()) entry.erase("url");
    info->ParseCatalogue(json::array({entry}).dump());
    EXPECT_EQ(info->Find("0")->File, c.expected) << "file \"" << c.file << "\" url \"" << c.url << "\"";
  }
}

TEST_F(CatalogueTest, RecommendationAndSupport) {
  // The first family's own edition matches nothing, so a mark on it can only come from a child.
  // The second family has a matching edition under a different system, which must not count.
  const json doc = json::array({
      {{"name", "Windows 10"}, {"os", "10"}, {"edition", "Family"}, {"bit", "x64"}, {"uefi", true},
       {"list", json::array({
                    {{"name", "Pro x86"}, {"edition", "professional"}, {"bit", "x86"}},
                    {{"name", "Pro x64"}, {"edition", "Pro fessional"}},
                    {{"name", "Home"}, {"edition", "Home"}},
                })}},
      {{"name", "Windows 7"}, {"os", "7"}, {"bit", "x64"}, {"uefi", true},
       {"list", json::array({{{"name", "Pro"}, {"edition", "Professional"}}})}},
  });
  {
    auto info = Make();
    info->ParseCatalogue(doc.dump());
    EXPECT_TRUE(info->Find("0")->Recommended) << "a matching child marks its family, whatever its bit";
    EXPECT_FALSE(info->Find("0:0")->Recommended) << "another architecture";
    EXPECT_TRUE(info->Find("0:1")->Recommended) << "equal without spaces";
    EXPECT_FALSE(info->Find("0:2")->Recommended);
    EXPECT_FALSE(info->Find("1")->Recommended) << "another system";
    EXPECT_FALSE(info->Find("1:0")->Recommended);
    // Without UEFI on the machine even the x86 entry is installable on x64; it merely goes without
    // a recommendation.
    for (size_t i = 0; i < info->Count(); ++i) EXPECT_EQ(info->Item(i)->Support, kSupportInstallable);
  }
  {
    // UEFI with a GPT system disk: the x86 child is not supported and its
    // family loses the mark the x64 child gave it before.
    json reordered = doc;
    // After the swap the x64 child is "0:0" and the x86 child "0:1". The order matters because
    // children act on the family's mark one after another, and the unsupported one has to come
    // last to take it away.
    std::swap(reordered[0]["list"][0], reordered[0]["list"][1]);
    auto info = Make({archX64, true, true});
    info->ParseCatalogue(reordered.dump());
    EXPECT_TRUE(info->Find("0:0")->Recommended);
    EXPECT_EQ(info->Find("0:1")->Support, kSupportNone);
    EXPECT_FALSE(info->Find("0:1")->Recommended);
    EXPECT_FALSE(info->Find("0")->Recommended);
  }
}

TEST_F(CatalogueTest, DisplayOrderRecommendedFirstThenBySupport) {
  // The roots stand in the document almost in reverse of the expected order, so keeping the
  // document's order would fail. 99999 MiB exceeds the machine's default of 8192 and makes an
  // entry low on memory without touching its other properties.
  const json doc = json::array({
      {{"name", "A"}, {"os", "7"}, {"bit", "x64"}, {"uefi", true}, {"memory", 99999}},  // low memory
      {{"name", "B"}, {"os", "10"}, {"bit", "x86"}, {"uefi", false}},   // not supported
      {{"name", "C"}, {"os", "8"}, {"bit", "x64"}, {"uefi", true}},     // installable
      {{"name", "D"}, {"os", "10"}, {"bit", "x64"}, {"uefi", true},
       {"list", json::array({
                    {{"name", "D1"}, {"edition", "Home"}, {"memory", "99999"}},
                    {{"name", "D2"}, {"bit", "x86"}},  // unsupported: takes the family's mark
                    {{"name", "D3"}, {"edition", "Home"}},
                    {{"name", "D4"}, {"edition", "Professional"},
                     {"list", json::array({{{"name", "D4b"}, {"memory", "99999"}}, {{"name", "D4a"}}})}},
                })}},
  });
  auto info = Make({archX64, true, true});
  info->ParseCatalogue(doc.dump());
  std::vector<std::string> names;
  for (const TOnlineOSItem* item : info->DisplayOrder()) names.push_back(item->Name);
  // Sorting happens among siblings and each entry is followed by its own children. Under D the
  // recommended D4 leads with its variants, D4a before the low-memory D4b; then come D3
  // (installable), D1 (low memory) and D2 (not supported). The roots follow the same rule: D, C,
  // A, B.
  EXPECT_EQ(names, (std::vector<std::string>{"D", "D4", "D4a", "D4b", "D3", "D1", "D2", "C", "A", "B"}))
      << "variants under their edition";
}

TEST_F(CatalogueTest, FetchAndItsFailures) {
  struct Case {
    const char* what;
    FakeResponse response;
    bool loaded;
    bool textHeld;  // the document is kept for the next check
  } cases[] = {
      {"a list of entries", {200, R"([{"name":"W10","url":"http://h/a.iso","hash":"H"}])"}, true, true},
      {"an empty list", {200, "[]"}, false, true},
      {"not a list", {200, R"({"name":"W10"})"}, false, false},
      {"malformed", {200, R"([{"name":"W10")"}, false, false},
      {"not found", {404, R"([{"name":"W10"}])"}, false, false},
  };
  for (const auto& c : cases) {
    http.responses.clear();
    http.calls.clear();
    http.responses[kCatalogueUrl] = c.response;
    auto info = Make();
    info->SetCatalogue(kCatalogueUrl, true, "");
    info->FetchCatalogue();
    EXPECT_EQ(info->CatalogueLoaded, c.loaded) << c.what;
    EXPECT_EQ(info->Count(), c.loaded ? 1u : 0u) << c.what;
    EXPECT_EQ(info->ErrorText, c.loaded ? "" : kTextCatalogueFailed) << c.what;
    EXPECT_EQ(info->CatalogueText(), c.textHeld ? c.response.body : "") << c.what;
    EXPECT_EQ(http.calls.size(), 1u) << c.what;
  }
}

// The online switch, the hooks and the digest switch as the fetch sees them.
TEST_F(CatalogueTest, TheSwitchAndTheHooksReachTheFetch) {
  const std::string body = R"([{"name":"W10"}])";
  struct Case {
    const char* what;
    bool enabled;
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
      {"online images switched off: nothing happens", false, kCatalogueUrl, false, false, false, "", false, false, 0,
       0},
      {"switched off without an address: nothing asked", false, "", true, false, false, "", false, false, 0, 0},
      {"no address, none supplied", true, "", false, false, false, "", false, true, 0, 1},
      {"the handler supplies the address", true, "", true, false, false, "", true, false, 1, 1},
      {"a stop is no failure", true, kCatalogueUrl, false, true, false, "", false, false, 0, 0},
      {"a digest required, none given", true, kCatalogueUrl, false, false, true, "", false, true, 1, 0},
      {"a digest required and given", true, kCatalogueUrl, false, false, true, Sha256Hex(body), true, false, 1, 0},
  };
  for (const auto& c : cases) {
    http.responses.clear();
    http.calls.clear();
    http.responses[kCatalogueUrl] = {200, body};
    auto info = Make();
    TComputerInfo* raw = info.get();
    int asked = 0;
    info->hooks.addressNeeded = [&, raw] {
      ++asked;
      if (c.supplies) raw->SetCatalogue(kCatalogueUrl, true, "");
    };
    info->hooks.stopRequested = [&] { return c.stop; };
    info->RequireDigest = c.require;
    info->SetCatalogue(c.url, c.enabled, c.sha256);
    info->FetchCatalogue();
    EXPECT_EQ(info->CatalogueLoaded, c.loaded) << c.what;
    EXPECT_EQ(info->Count(), c.loaded ? 1u : 0u) << c.what;
    EXPECT_EQ(info->ErrorText, c.failed ? kTextCatalogueFailed : "") << c.what;
    EXPECT_EQ(http.calls.size(), c.calls) << c.what;
    EXPECT_EQ(asked, c.asked) << c.what;
  }
}

TEST_F(CatalogueTest, DownloadsOfEntries) {
  auto info = Make();
  // A has all that a download needs; B, C and D each lack one thing. D's address ends in a slash,
  // so no file name can be taken from it and File stays empty.
  info->ParseCatalogue(json::array({
                                       {{"name", "A"}, {"url", "http://h/a.iso"}, {"hash", "HA"}, {"size", 10}},
                                       {{"name", "B"}, {"url", "http://h/b.iso"}},
                                       {{"name", "C"}, {"hash", "HC"}},
                                       {{"name", "D"}, {"url", "http://h/"}, {"hash", "HD"}},
                                   })
                           .dump());
  EXPECT_FALSE(info->StartDownload(*info->Find("1"))) << "no hash";
  EXPECT_FALSE(info->StartDownload(*info->Find("2"))) << "no address";
  EXPECT_FALSE(info->StartDownload(*info->Find("3"))) << "no file to keep it in";
  // A refused entry leaves no trace: no task is queued and the image folder is not created.
  EXPECT_EQ(queue.TaskCount(), 0u);
  EXPECT_FALSE(fake.files.DirExists(kIsoDir));

  // Set by hand to show that starting a download clears the result of an earlier one.
  info->Downloaded = true;
  ASSERT_TRUE(info->StartDownload(*info->Find("0")));
  EXPECT_TRUE(fake.files.DirExists(kIsoDir)) << "the image folder is made";
  EXPECT_FALSE(info->Downloaded);
  ASSERT_NE(info->CurrentItem(), nullptr);
  EXPECT_EQ(info->CurrentItem()->Name, "A");
  std::vector<std::pair<std::string, std::string>> tasks;
  queue.ForEachTask([&](TMyDownTaskInfo& t) {
    EXPECT_EQ(t.Kind, kDownImage);
    EXPECT_EQ(t.Owner, 2);
    EXPECT_EQ(t.FileItem()->Digest, "HA") << "the entry's hash is the expected digest";
    // The task and CurrentItem refer to the same object, which is how a finished task can later be
    // recognised as the current download.
    EXPECT_EQ(t.FileItem(), info->CurrentItem());
    tasks.emplace_back(t.Url, t.Path);
  });
  EXPECT_EQ(tasks, (std::vector<std::pair<std::string, std::string>>{{"http://h/a.iso", std::string(kIsoDir) + "a.iso"}}));

  // A list read again while the image downloads leaves the download's entry alone.
  info->ParseCatalogue(json::array({{{"name", "Z"}}}).dump());
  // After the new parse, Item(0) is the entry Z from the new list, while CurrentItem is still the
  // A being downloaded. Reporting Z as finished must not set Downloaded.
  info->ImageDownloaded(*info->Item(0));
  EXPECT_FALSE(info->Downloaded) << "not the current entry";
  info->ImageDownloaded(*info->CurrentItem());
  EXPECT_TRUE(info->Downloaded);
}

TEST_F(CatalogueTest, DestructionDeletesOtherEntriesPartialFiles) {
  const std::string a = std::string(kIsoDir) + "a.iso", b = std::string(kIsoDir) + "b.iso";
  // Both images get the pair of files an unfinished download leaves: the data in ".td" and its
  // state in ".td.cfg".
  for (const std::string& f : {a, b}) {
    fake.files.AddFile(f + ".td", "part");
    fake.files.AddFile(f + ".td.cfg", "state");
  }
  // B has a finished image beside its partial files, so the test can tell deleting the partial
  // data from deleting the target.
  fake.files.AddFile(b, "a finished image");
  {
    auto info = Make();
    info->ParseCatalogue(json::array({{{"name", "A"}, {"url", "http://h/a.iso"}, {"hash", "HA"}},
                                      {{"name", "B"}, {"url", "http://h/b.iso"}, {"hash", "HB"}}})
                             .dump());
    ASSERT_TRUE(info->StartDownload(*info->Find("0")));
    // The queued task refers to info's current entry, so it is cancelled while info still exists.
    // The closing brace then runs the destructor, before the checks below.
    queue.CancelAll();
  }
  EXPECT_TRUE(fake.files.FileExists(a + ".td")) << "the current download resumes later";
  EXPECT_TRUE(fake.files.FileExists(a + ".td.cfg"));
  EXPECT_FALSE(fake.files.FileExists(b + ".td"));
  EXPECT_FALSE(fake.files.FileExists(b + ".td.cfg"));
  EXPECT_TRUE(fake.files.FileExists(b)) << "finished files stay";
}

}  // namespace
}  // namespace vbx::testing
