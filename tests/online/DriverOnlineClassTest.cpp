/*
 * Checks the driver lookup chain against fakes, from the bytes of the service's answer to packages
 * added to an offline image. Free functions come first, run over tables of cases: cipher, text
 * encodings, answer decoding, device matching and folder names. A service fixture then queues jobs
 * and steps them with a fake clock, and its job-done hook queues the next stage, so a device
 * search leads to a lookup, a download and an unpack. A second fixture drives the engine-backed
 * download queue from the stop callback of the waiting call. Answers are enciphered with the same
 * key and IV that the tested server settings hold, so both sides must change together.
 */
#include "online/DriverOnlineClass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/Digest.h"
#include "core/Path.h"
#include "core/TextHelpers.h"
#include "fakes/FakeClock.h"
#include "fakes/FakeDevices.h"
#include "fakes/FakeEngine.h"
#include "fakes/FakePlatform.h"
#include "online/OnlineTestSupport.h"
#include "online/XunleiClass.h"
#include "tasks/DriverWiring.h"

namespace vbx::online {
namespace {

using platform::DeviceProperty;

// The key and IV are 16 characters each because the cipher refuses other lengths. Encrypt uses
// them directly and TestServer hands them to the code under test.
constexpr const char* kServiceUrl = "http://drivers.test/lookup";
constexpr const char* kBase = "http://files.test/pkg/";
constexpr const char* kProbe = "http://drivers.test/";
constexpr const char* kKey = "0123456789abcdef";
constexpr const char* kIv = "fedcba9876543210";
constexpr const char* kDriverFolder = "D:\\Backup\\Driver\\";

DriverServer TestServer() { return {kServiceUrl, kBase, kProbe, kKey, kIv}; }

std::string Hex(const std::string& bytes) { return HexUpper(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()); }

// Reads two digits per byte, so "6bc1" gives the bytes 0x6B and 0xC1. An odd last digit is dropped
// without notice, and std::stoi throws if a pair does not start with a hex digit.
std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The plain text padded to whole blocks with PKCS#7 (or with `filler` bytes).
std::string Padded(std::string plain, int filler = -1) {
  // The result is 1 to 16 and never 0: a 20-byte text gets 12 bytes of value 12, and a text of
  // exactly 16 bytes gets a whole extra block. The filler default is -1 because 0 is itself a
  // filler that the tests use.
  const size_t n = 16 - plain.size() % 16;
  plain.append(n, static_cast<char>(filler < 0 ? static_cast<int>(n) : filler));
  return plain;
}

// Expects text that is already whole blocks, so callers go through Padded first. The key can be
// replaced to build data the server settings cannot decipher; the IV stays the same. A failure is
// reported with EXPECT because ASSERT needs a function returning void.
std::string Encrypt(const std::string& padded, const std::string& key = kKey) {
  std::string cipher, error;
  EXPECT_TRUE(Aes128Cbc(CipherDirection::Encrypt, padded, key, kIv, cipher, error)) << error;
  return cipher;
}

// Both texts are spliced in without JSON escaping, so they must hold no quotes or backslashes.
// Base64 data meets that, which is why it can be passed straight in.
std::string Answer(int code, const std::string& data, const std::string& msg = "ok") {
  return "{\"code\":" + std::to_string(code) + ",\"msg\":\"" + msg + "\",\"data\":\"" + data + "\"}";
}

// An answer whose data holds the entries.
std::string GoodAnswer(const std::string& r) { return Answer(0, Base64Encode(Encrypt(Padded("{\"r\":" + r + "}")))); }

// Several identifiers go into one string separated by "\r\n", the form in which a multi-text
// property is rendered.
TDeviceRef Device(const std::string& hardwareIds) {
  auto d = std::make_shared<TDeviceInfoRec>();
  d->HardwareIds = hardwareIds;
  return d;
}

platform::DeviceProperties Present(const std::string& description, const std::string& hardwareIds,
                                   const std::string& compatibleIds) {
  return {description, "", hardwareIds, compatibleIds};
}

// ---------------------------------------------------------------- pieces

TEST(DriverCipher, AesCbcKnownAnswerAndBadInputs) {
  // The first block of the CBC-AES128 example of NIST SP 800-38A.
  std::string out, error;
  // One 16-byte block goes in and exactly one comes out, so the function adds no padding of its
  // own. Padding is the caller's work, which is why Padded exists.
  ASSERT_TRUE(Aes128Cbc(CipherDirection::Encrypt, FromHex("6bc1bee22e409f96e93d7e117393172a"),
                        FromHex("2b7e151628aed2a6abf7158809cf4f3c"), FromHex("000102030405060708090a0b0c0d0e0f"),
                        out, error));
  EXPECT_EQ(Hex(out), "7649ABAC8119B246CEE98E9B12E9197D");
  // The same string is input and output here. If the input is taken by reference, it has to be
  // read before the output is cleared, or the round trip breaks.
  ASSERT_TRUE(Aes128Cbc(CipherDirection::Decrypt, out, FromHex("2b7e151628aed2a6abf7158809cf4f3c"),
                        FromHex("000102030405060708090a0b0c0d0e0f"), out, error));
  EXPECT_EQ(Hex(out), "6BC1BEE22E409F96E93D7E117393172A");

  struct Case {
    std::string input, key, iv, error;
  } cases[] = {
      {std::string(16, 'x'), "short", kIv, "Cipher key is not 16 bytes"},
      {std::string(16, 'x'), kKey, "short", "Cipher IV is not 16 bytes"},
      {std::string(15, 'x'), kKey, kIv, "Cipher text is not whole 16-byte blocks"},
      {"", kKey, kIv, "Cipher text is not whole 16-byte blocks"},
  };
  // On the first pass out still holds the 16 bytes deciphered above, so finding it empty shows
  // that a refused call clears its output instead of leaving old text behind.
  for (const Case& c : cases) {
    error.clear();
    EXPECT_FALSE(Aes128Cbc(CipherDirection::Decrypt, c.input, c.key, c.iv, out, error));
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(out.empty());
  }
}

TEST(DriverText, Base64AndUrlEncoding) {
  EXPECT_EQ(Base64Encode("any carnal pleas"), "YW55IGNhcm5hbCBwbGVhcw==");
  EXPECT_EQ(Base64Decode("YW55IGNhcm5hbCBwbGVhcw==").value_or("?"), "any carnal pleas");
  // In order: a length that is not a multiple of four, padding followed by a digit, a character
  // outside the alphabet, three padding signs, and nothing but padding. A decoder that skips what
  // it does not know would accept some of these.
  for (const char* bad : {"YW55=", "YW=5", "YW5!", "Y===", "===="}) EXPECT_FALSE(Base64Decode(bad)) << bad;
  // A space becomes %20 and not a plus sign, and the byte 0xE4 becomes one %E4, so bytes are
  // encoded as they stand with no conversion to UTF-8.
  EXPECT_EQ(UrlEncode("a-Z_0.~ {\"&\\}\xE4"), "a-Z_0.~%20%7B%22%26%5C%7D%E4");
}

TEST(DriverDevices, PropertiesAsText) {
  using K = DeviceProperty::Kind;
  // The number of a property changes meaning with its kind: a value, the type that could not be
  // rendered, or a Win32 error. 0xDEADBEEF exceeds a signed 32-bit range, so printing it as signed
  // would give a negative number instead of 3735928559. An empty multi-text gives empty text, not
  // an error.
  struct Case {
    DeviceProperty property;
    std::string text;
  } cases[] = {
      {{K::Text, {"Intel(R) Ethernet"}, 0}, "Intel(R) Ethernet"},
      {{K::MultiText, {"PCI\\VEN_8086&DEV_15B8", "PCI\\VEN_8086"}, 0}, "PCI\\VEN_8086&DEV_15B8\r\nPCI\\VEN_8086"},
      {{K::MultiText, {}, 0}, ""},
      {{K::Number, {}, 5}, "5 (0x00000005)"},
      {{K::Number, {}, 0xDEADBEEF}, "3735928559 (0xDEADBEEF)"},
      {{K::Unsupported, {}, 3}, "<unsupported property 3>"},
      {{K::Failed, {}, 13}, "<Win32 error: 13>"},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::DevicePropertyText(c.property), c.text);
}

TEST(DriverProtocol, LookupBodyIsTheUrlEncodedCompactListWithThePlatform) {
  // The first device's two lines become two strings in one inner list, and the second device gets
  // a list of its own. A backslash is escaped twice over: JSON doubles it, then URL encoding turns
  // the pair into %5C%5C. The flag selects pf=9 or pf=0.
  const TDeviceList devices = {Device("PCI\\VEN_8086&DEV_15B8\r\nPCI\\VEN_8086"), Device("USB\\VID_0BDA")};
  EXPECT_EQ(LookupRequestBody(devices, true),
            "net_hwids=%7B%22devs%22%3A%5B%5B%22PCI%5C%5CVEN_8086%26DEV_15B8%22%2C%22PCI%5C%5CVEN_8086%22%5D%2C"
            "%5B%22USB%5C%5CVID_0BDA%22%5D%5D%7D&pf=9");
  EXPECT_EQ(LookupRequestBody({Device("A")}, false), "net_hwids=%7B%22devs%22%3A%5B%5B%22A%22%5D%5D%7D&pf=0");
}

TEST(DriverProtocol, AnswerDecoding) {
  // In a raw literal the doubled backslash reaches the JSON parser as an escape, so the decoded
  // hwid has one backslash.
  const std::string r = R"([{"hwid":"PCI\\VEN_8086&DEV_15B8","package":[{"fn":"intel.7z","pswd":"p1"}]}])";
  const std::string plain = "{\"r\":" + r + "}";
  const std::string good = Base64Encode(Encrypt(Padded(plain)));
  std::string brokenPadding = Padded(plain);
  // The text is 83 bytes, so Padded adds 13 bytes of value 13. Changing the last one makes the
  // count disagree with the bytes before it, and the entries must still be read.
  brokenPadding.back() = '\x07';  // no longer PKCS#7, but padding after the object
  std::string textAfter = plain + "garbage";
  // The extra text is padded correctly, so the case fails on the text itself and not on its
  // padding.
  textAfter = Padded(textAfter);
  // Removing three characters takes away the closing signs of the entry, the list and the outer
  // object, so no complete object is left to read.
  std::string cut = Padded(plain.substr(0, plain.size() - 3));

  // The return value covers the outer answer alone: it is false when the body is not a JSON
  // object. Trouble inside data still returns true, with the reason in error and no entries. A
  // code other than 0 gives no entries and no error even though its data is good, and an absent
  // code reads as -1.
  struct Case {
    const char* name;
    std::string body;
    bool read;
    int code;
    size_t entries;
    std::string error;
  } cases[] = {
      {"good", Answer(0, good), true, 0, 1, ""},
      {"zero filler", Answer(0, Base64Encode(Encrypt(Padded(plain, 0)))), true, 0, 1, ""},
      {"broken padding", Answer(0, Base64Encode(Encrypt(brokenPadding))), true, 0, 1, ""},
      {"text after the object", Answer(0, Base64Encode(Encrypt(textAfter))), true, 0, 0,
       "Driver service data is not JSON once deciphered"},
      {"code as text", "{\"code\":\"0\",\"data\":\"" + good + "\"}", true, 0, 1, ""},
      {"code not 0", Answer(3, good, "no driver"), true, 3, 0, ""},
      {"no code", "{\"msg\":\"x\"}", true, -1, 0, ""},
      {"not JSON", "<html>busy</html>", false, -1, 0, "Driver service answer is not JSON"},
      {"empty", "", false, -1, 0, "Driver service answer is not JSON"},
      {"not an object", "[1,2]", false, -1, 0, "Driver service answer is not a JSON object"},
      {"bad Base64", Answer(0, "abc$"), true, 0, 0, "Driver service data is not Base64"},
      {"bad length", Answer(0, Base64Encode(std::string(20, 'x'))), true, 0, 0,
       "Driver service data: Cipher text is not whole 16-byte blocks"},
      {"no data", Answer(0, ""), true, 0, 0, "Driver service data: Cipher text is not whole 16-byte blocks"},
      {"wrong key", Answer(0, Base64Encode(Encrypt(Padded(plain), "ffffffffffffffff"))), true, 0, 0,
       "Driver service data is not JSON once deciphered"},
      {"object cut short", Answer(0, Base64Encode(Encrypt(cut))), true, 0, 0,
       "Driver service data is not JSON once deciphered"},
      {"not an object inside", Answer(0, Base64Encode(Encrypt(Padded("[1]")))), true, 0, 0,
       "Driver service data is not a JSON object once deciphered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriverAnswer answer;
    EXPECT_EQ(DecodeDriverAnswer(c.body, TestServer(), answer), c.read);
    EXPECT_EQ(answer.code, c.code);
    EXPECT_EQ(answer.entries.size(), c.entries);
    EXPECT_EQ(answer.error, c.error);
  }
  DriverAnswer answer;
  ASSERT_TRUE(DecodeDriverAnswer(Answer(0, good, "fine"), TestServer(), answer));
  EXPECT_EQ(answer.msg, "fine");
  // The sizes are asserted before indexing, so a wrong count ends the test here instead of reading
  // past the end of the vector.
  ASSERT_EQ(answer.entries.size(), 1u);
  EXPECT_EQ(answer.entries[0].hwid, "PCI\\VEN_8086&DEV_15B8");
  ASSERT_EQ(answer.entries[0].packages.size(), 1u);
  EXPECT_EQ(answer.entries[0].packages[0].fn, "intel.7z");
  EXPECT_EQ(answer.entries[0].packages[0].pswd, "p1");
}

TEST(DriverProtocol, EntriesWithoutTheirPartsAreSkipped) {
  // Of the entries, "A" has no package list, the second has no hwid, the third has a number as
  // hwid and "x" is not an object, so "B" alone stays. Of its packages, an empty fn, a missing fn
  // and the number 7 are dropped. A missing pswd is no reason to drop a package; it reads as an
  // empty password.
  const std::string r = R"([{"hwid":"A"},{"package":[]},{"hwid":5,"package":[]},"x",
     {"hwid":"B","package":[{"fn":""},{"pswd":"p"},7,{"fn":"b.7z"}]}])";
  DriverAnswer answer;
  ASSERT_TRUE(DecodeDriverAnswer(GoodAnswer(r), TestServer(), answer));
  ASSERT_EQ(answer.entries.size(), 1u);
  EXPECT_EQ(answer.entries[0].hwid, "B");
  ASSERT_EQ(answer.entries[0].packages.size(), 1u);
  EXPECT_EQ(answer.entries[0].packages[0].fn, "b.7z");
  EXPECT_EQ(answer.entries[0].packages[0].pswd, "");
}

TEST(DriverProtocol, MatchingEdgeCases) {
  // Identifiers are compared from VEN_ on, or from VID_ when there is no VEN_, without regard to
  // case; with neither, the whole text counts. "X\VID_1\VEN_2" is thus cut down to "VEN_2" and
  // fits "Y\VEN_2". The device's identifier may go on after the matched part, as with &SUBSYS_1.
  struct Case {
    const char* name;
    std::string entryId;
    std::vector<std::string> devices;  // hardware identifiers of each device
    int matchedDevice;                 // -1: none
  } cases[] = {
      {"bus prefix before VEN_", "PCI\\VEN_8086&DEV_15B8", {"XYZ\\VEN_8086&DEV_15B8&SUBSYS_1\r\nXYZ\\VEN_8086"}, 0},
      {"lower case entry", "pci\\ven_8086&dev_15b8", {"PCI\\VEN_8086&DEV_15B8&REV_10"}, 0},
      {"lower case device", "PCI\\VEN_10EC&DEV_8168", {"pci\\ven_10ec&dev_8168&rev_15"}, 0},
      {"VID_ without VEN_", "USB\\VID_0BDA&PID_8153", {"USB\\VID_0BDA&PID_8153&REV_3000"}, 0},
      {"VEN_ before VID_", "X\\VID_1\\VEN_2", {"Y\\VEN_2"}, 0},
      {"neither, compared whole", "ROOT\\NET0001", {"ROOT\\NET0001"}, 0},
      {"neither, other prefix", "XYZ\\FOO", {"ABC\\FOO"}, -1},
      {"no such device", "PCI\\VEN_1234", {"PCI\\VEN_8086"}, -1},
      {"the first device that fits", "PCI\\VEN_8086", {"USB\\VID_1", "PCI\\VEN_8086&DEV_1", "PCI\\VEN_8086&DEV_2"}, 1},
      {"an identifier on a later line", "PCI\\VEN_8086&DEV_2", {"ACPI\\X\r\nPCI\\VEN_8086&DEV_2"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TDeviceList devices;
    for (const auto& ids : c.devices) devices.push_back(Device(ids));
    // One package is a bare name and the other a full address, so every matching case also checks
    // that the base is put before the first and left off the second.
    const std::vector<DriverEntry> entries = {{c.entryId, {{"n.7z", "pw"}, {"https://cdn.test/a/m.7z", ""}}}};
    EXPECT_EQ(ApplyDriverEntries(devices, entries, kBase), c.matchedDevice >= 0 ? 1 : 0);
    for (size_t i = 0; i < devices.size(); ++i) {
      // A device that was not chosen must stay untouched, even one that would fit as well, such as
      // the third in "the first device that fits".
      if (static_cast<int>(i) != c.matchedDevice) {
        EXPECT_TRUE(devices[i]->Drivers.empty());
        EXPECT_EQ(devices[i]->MatchedId, "");
        continue;
      }
      EXPECT_EQ(devices[i]->MatchedId, c.entryId);
      ASSERT_EQ(devices[i]->Drivers.size(), 2u);
      EXPECT_EQ(devices[i]->Drivers[0].Url, std::string(kBase) + "n.7z");
      EXPECT_EQ(devices[i]->Drivers[0].Password, "pw");
      EXPECT_EQ(devices[i]->Drivers[1].Url, "https://cdn.test/a/m.7z");
    }
  }
}

TEST(DriverProtocol, ALaterEntryReplacesTheDriversOfTheSameDevice) {
  TDeviceList devices = {Device("PCI\\VEN_8086&DEV_1")};
  // The two identifiers differ as text, one lacking the bus prefix, yet both fit the device. The
  // later one wins outright: a.7z and b.7z are dropped rather than extended, and MatchedId follows
  // the new entry.
  ApplyDriverEntries(devices, {{"PCI\\VEN_8086", {{"a.7z", ""}, {"b.7z", ""}}}, {"VEN_8086&DEV_1", {{"c.7z", "x"}}}},
                     kBase);
  ASSERT_EQ(devices[0]->Drivers.size(), 1u);
  EXPECT_EQ(devices[0]->Drivers[0].Url, std::string(kBase) + "c.7z");
  EXPECT_EQ(devices[0]->MatchedId, "VEN_8086&DEV_1");
}

TEST(DriverProtocol, PackageAddressesAndFolderNames) {
  EXPECT_EQ(PackageUrl("http://x.test/a.7z", kBase), "http://x.test/a.7z");
  EXPECT_EQ(PackageUrl("ftp://x.test/a.7z", kBase), "ftp://x.test/a.7z");
  EXPECT_EQ(PackageUrl("net/a.7z", kBase), std::string(kBase) + "net/a.7z");
  // The query has to go before the last slash is looked for: "rtl.v2.zip?sig=1/2" would otherwise
  // give "2". One extension is removed, leaving "rtl.v2". Names that are empty, "..", or contain a
  // backslash or colon could lead outside the intended folder once joined to it, so they become
  // "Package" plus the given number.
  struct Case {
    std::string url, folder;
  } cases[] = {
      {"http://h/p/Intel_LAN.7z", "Intel_LAN"},
      {"http://h/p/rtl.v2.zip?sig=1/2", "rtl.v2"},
      {"http://h/p/noext", "noext"},
      {"http://h/p/", "Package4"},
      {"http://h/p/..", "Package4"},
      {"http://h/p/..\\..\\evil.7z", "Package4"},
      {"http://h/p/a\\b.7z", "Package4"},
      {"http://h/p/C:evil.7z", "Package4"},
  };
  for (const Case& c : cases) EXPECT_EQ(PackageFolderName(c.url, 4), c.folder) << c.url;
}

// ---------------------------------------------------------------- the service

class DriverServiceTest : public ::testing::Test {
 protected:
  // Links the service to the fakes and gives it hooks that record their calls. Tests replace a
  // hook or change a flag before running cycles.
  DriverServiceTest() : service(http, devices, ui, [] { return std::make_unique<fakes::ScriptedNetwork>(); }) {
    service.server = TestServer();
    fake.files.AddDir("C:\\Temp");
    // A default response is enough to count as an answer. An address without an entry stays
    // silent, and the retry test relies on that for the lookup address.
    http.responses[kProbe] = {};
    // Records the outcome before chaining, then lets ChainDriverJobs queue the next stage. Tests
    // that want a single job put in a hook without that call.
    service.OnJobDone = [this](TDriverOnlineClass& s, TTask& job) {
      kindsDone.push_back(job.Kind);
      succeeded.push_back(job.Succeeded);
      ChainDriverJobs(s, job, kDriverFolder);
    };
    // The set is consulted on each call, so a test can make an address fail on one attempt and
    // succeed on the next. The address is written into the file, which lets the unpack records
    // show which download they came from.
    service.OnDownload = [this](const std::string& url, const std::string& file) {
      downloads.push_back(url);
      if (failDownloadsOf.count(url)) return false;
      fake.files.AddFile(file, "package " + url);
      return true;
    };
    // The archive's content is copied now because the service deletes the package after a
    // successful unpack, when a test could no longer read it.
    service.OnUnpack = [this](const std::string& archive, const std::string& password, const std::string& folder) {
      unpacked.push_back({fake.files.Content(archive), password, folder});
      if (failUnpacks) return false;
      fake.files.AddFile(path::Join(folder, "driver.inf"), "[Version]");
      return true;
    };
    // The first and fourth entries share their hardware identifiers and must count as one device.
    // The third has its class in lower case, and the USB stick is the one the network filter
    // drops.
    devices.devices = {Present("Intel NIC", "PCI\\VEN_8086&DEV_15B8&SUBSYS_1\r\nPCI\\VEN_8086&DEV_15B8",
                               "PCI\\VEN_8086&CC_020000\r\nPCI\\CC_0200"),
                       Present("USB stick", "USBSTOR\\DISK", "USBSTOR\\RAW"),
                       Present("Realtek WLAN", "USB\\VID_0BDA&PID_8179", "USB\\Class_FF&SubClass_FF\r\nPCI\\cc_0280"),
                       Present("Intel NIC again", "PCI\\VEN_8086&DEV_15B8&SUBSYS_1\r\nPCI\\VEN_8086&DEV_15B8",
                               "PCI\\CC_0200")};
  }

  // Runs cycles (time moving 10 ms each, as the loop waits) until the queue drained.
  int RunUntilDrained(int limit = 2000) {
    int cycles = 0;
    // Clears the mark a previous run may have left, so the loop ends on the work of this run.
    service.ResetDrained();
    while (cycles < limit) {
      service.RunCycle();
      ++cycles;
      // Checked before the clock moves, so work finished in the first cycle returns 1 with no time
      // passed. The default limit of 2000 cycles covers 20 seconds, well beyond the 6 seconds of
      // retry waits. A result equal to the limit can mean the queue did not drain.
      if (service.Drained()) break;
      clock.Advance(10);
    }
    return cycles;
  }

  struct Unpack {
    std::string content, password, folder;
  };
  fakes::FakeClock clock;
  fakes::FakePlatform fake;
  fakes::FakeDevices devices;
  fakes::InlineUiInvoker ui;
  testing::FakeHttp http;
  // Declared after the fakes it refers to, so they exist before it and outlive it. That matters at
  // the end too, since its destructor deletes package files through the fake platform.
  TDriverOnlineClass service;
  std::vector<uint8_t> kindsDone;
  std::vector<bool> succeeded;
  std::vector<std::string> downloads;
  std::set<std::string> failDownloadsOf;
  bool failUnpacks = false;
  std::vector<Unpack> unpacked;
};

TEST_F(DriverServiceTest, FindLookUpDownloadAndUnpackChainIntoTheNetFolder) {
  http.responses[kServiceUrl].body = GoodAnswer(
      R"([{"hwid":"PCI\\VEN_8086&DEV_15B8","package":[{"fn":"intel/e1d.7z","pswd":"s3cret"},
                                                         {"fn":"https://cdn.test/x/e1d-extra.7z","pswd":"two"}]},
          {"hwid":"USB\\VID_0BDA&PID_8179","package":[{"fn":"rtl.7z","pswd":""}]}])");
  fake.files.AddFile("D:\\Backup\\Driver\\Net\\old\\stale.inf", "old");

  // The flag travels with the jobs down the chain and appears in the lookup body as pf=9.
  service.QueueFindDevices(kNetworkDeviceClasses, true);
  RunUntilDrained();

  // Three packages still give one download job and one unpack job, because a job carries the whole
  // device list.
  EXPECT_EQ(kindsDone, (std::vector<uint8_t>{kJobFindDevices, kJobLookup, kJobDownload, kJobUnpack}));
  EXPECT_EQ(succeeded, (std::vector<bool>{true, true, true, true}));
  // The filter keeps the two adapters; the second listing of the first is the same device.
  const TDeviceList found = service.Devices();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0]->Description, "Intel NIC");
  EXPECT_EQ(found[1]->Description, "Realtek WLAN");
  EXPECT_EQ(found[0]->MatchedId, "PCI\\VEN_8086&DEV_15B8");

  const auto posts = http.Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].url, kServiceUrl);
  EXPECT_EQ(posts[0].contentType, "application/x-www-form-urlencoded");
  EXPECT_EQ(posts[0].timeoutMs, kDriverHttpTimeoutMs);
  EXPECT_EQ(posts[0].body, LookupRequestBody(found, true));
  EXPECT_NE(posts[0].body.find("&pf=9"), std::string::npos);

  // Packages are fetched device by device, in the order the entries list them.
  EXPECT_EQ(downloads, (std::vector<std::string>{std::string(kBase) + "intel/e1d.7z", "https://cdn.test/x/e1d-extra.7z",
                                                 std::string(kBase) + "rtl.7z"}));
  ASSERT_EQ(unpacked.size(), 3u);
  EXPECT_EQ(unpacked[0].content, std::string("package ") + kBase + "intel/e1d.7z");
  EXPECT_EQ(unpacked[0].password, "s3cret");
  EXPECT_EQ(unpacked[0].folder, "D:\\Backup\\Driver\\Net\\e1d");
  EXPECT_EQ(unpacked[1].folder, "D:\\Backup\\Driver\\Net\\e1d-extra");
  EXPECT_EQ(unpacked[2].folder, "D:\\Backup\\Driver\\Net\\rtl");
  // The old folder was deleted first; the downloaded files are gone once unpacked.
  EXPECT_EQ(fake.shell.deletes, (std::vector<std::string>{"D:\\Backup\\Driver\\Net"}));
  EXPECT_TRUE(fake.files.FileExists("D:\\Backup\\Driver\\Net\\rtl\\driver.inf"));
  for (const TDeviceRef& d : found)
    for (const TDeviceDriver& driver : service.DriversOf(d)) {
      // LocalFile keeps its path after the file is deleted, so a filled path does not prove that
      // the package is still on disk.
      EXPECT_FALSE(driver.LocalFile.empty());
      EXPECT_FALSE(fake.files.Exists(driver.LocalFile));
    }
  EXPECT_TRUE(service.Drained());
}

TEST_F(DriverServiceTest, NoAdapterMatchingTheFilterMeansNoLookUpAndDrainedAtOnce) {
  devices.devices = {Present("USB stick", "USBSTOR\\DISK", "USBSTOR\\RAW")};
  service.QueueFindDevices(kNetworkDeviceClasses, false);
  // The search finishes and chains nothing, so the queue drains within the same cycle.
  EXPECT_EQ(RunUntilDrained(), 1);
  EXPECT_EQ(kindsDone, (std::vector<uint8_t>{kJobFindDevices}));
  EXPECT_EQ(succeeded, (std::vector<bool>{true}));  // a present device was enumerated
  EXPECT_TRUE(http.Posts().empty());
  EXPECT_TRUE(service.Devices().empty());
}

TEST_F(DriverServiceTest, AnswerWithACodeLeavesDevicesWithoutDriversAndTheChainStops) {
  // The data is well formed and its entry would fit the Intel adapter, so the code 5 is the one
  // thing that keeps drivers away.
  http.responses[kServiceUrl].body = Answer(
      5, Base64Encode(Encrypt(Padded(R"({"r":[{"hwid":"PCI\\VEN_8086","package":[{"fn":"a.7z"}]}]})"))), "busy");
  service.QueueFindDevices(kNetworkDeviceClasses, false);
  RunUntilDrained();
  EXPECT_EQ(kindsDone, (std::vector<uint8_t>{kJobFindDevices, kJobLookup}));
  for (const TDeviceRef& d : service.Devices()) EXPECT_TRUE(service.DriversOf(d).empty());
  EXPECT_TRUE(downloads.empty());
  EXPECT_NE(http.Posts().at(0).body.find("&pf=0"), std::string::npos);
}

TEST_F(DriverServiceTest, AFailingJobIsRetriedAfterOneTwoAndThreeSecondsThenGivenUp) {
  // The service never answers.
  service.QueueLookup({Device("PCI\\VEN_8086")}, "", false);
  service.ResetDrained();
  const uint32_t begin = clock.now;
  std::vector<uint32_t> postedAt;
  // 1000 steps of 10 ms make 10 seconds, enough for all the waits. The waits are multiples of 10
  // ms, so the retries fall on exact times.
  for (int i = 0; i < 1000 && !service.Drained(); ++i) {
    const size_t before = http.Posts().size();
    service.RunCycle();
    if (http.Posts().size() > before) postedAt.push_back(clock.now - begin);
    clock.Advance(10);
  }
  // The waits add up: 0, then 0 + 1000, then 1000 + 2000 = 3000, then 3000 + 3000 = 6000. After
  // the fourth failure the job is reported once, as unsuccessful.
  EXPECT_EQ(postedAt, (std::vector<uint32_t>{0, 1000, 3000, 6000}));
  EXPECT_EQ(kindsDone, (std::vector<uint8_t>{kJobLookup}));
  EXPECT_EQ(succeeded, (std::vector<bool>{false}));
  EXPECT_TRUE(service.Drained());
  const auto queue = service.Queue();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].Attempts, kDriverJobAttempts);
  EXPECT_EQ(queue[0].Error, "Driver service did not answer");
  // The finished job leaves the queue on the next cycle.
  service.RunCycle();
  EXPECT_TRUE(service.Queue().empty());
}

TEST_F(DriverServiceTest, AJobThatThrowsIsCountedAndGivenUp) {
  service.OnJobDone = [this](TDriverOnlineClass&, TTask& job) { succeeded.push_back(job.Succeeded); };
  int calls = 0;
  // The return type is spelled out because the body never returns a value; the lambda would
  // otherwise be deduced as returning void and would not fit the hook.
  service.OnDownload = [&calls](const std::string&, const std::string&) -> bool {
    ++calls;
    throw std::runtime_error("handler broke");
  };
  TDeviceRef d = Device("PCI\\VEN_1");
  d->Drivers = {{"http://x.test/a.7z", "", ""}};
  service.QueueDownload({d}, "", false);
  // A count below the limit shows that the queue drained, so an exception in a handler uses up
  // attempts like an ordinary failure and does not block the queue. Its text becomes the job's
  // Error.
  EXPECT_LT(RunUntilDrained(), 2000);
  EXPECT_EQ(calls, kDriverJobAttempts);
  EXPECT_EQ(succeeded, (std::vector<bool>{false}));
  EXPECT_EQ(service.Queue().at(0).Error, "handler broke");
}

TEST_F(DriverServiceTest, ARetriedDownloadFetchesOnlyWhatIsMissing) {
  TDeviceRef d = Device("PCI\\VEN_1");
  d->Drivers = {{"http://x.test/a.7z", "", ""}, {"http://x.test/b.7z", "", ""}};
  failDownloadsOf = {"http://x.test/b.7z"};
  service.OnJobDone = [this](TDriverOnlineClass&, TTask& job) { kindsDone.push_back(job.Kind); };
  service.QueueDownload({d}, "", false);
  service.ResetDrained();
  service.RunCycle();
  // The failure of one package does not stop the pass; the attempt goes through the whole list,
  // and the job counts as failed afterwards.
  EXPECT_EQ(downloads, (std::vector<std::string>{"http://x.test/a.7z", "http://x.test/b.7z"}));
  failDownloadsOf.clear();
  // One second is the wait before the second attempt. With less, the next cycle would leave the
  // job alone.
  clock.Advance(1000);
  service.RunCycle();
  EXPECT_EQ(downloads.size(), 3u);
  EXPECT_EQ(downloads.back(), "http://x.test/b.7z");
  // One entry for two attempts: an attempt that will be repeated is not reported, so the chain
  // does not start on an incomplete set.
  EXPECT_EQ(kindsDone, (std::vector<uint8_t>{kJobDownload}));
  const auto drivers = service.DriversOf(d);
  EXPECT_TRUE(fake.files.FileExists(drivers[0].LocalFile));
  EXPECT_TRUE(fake.files.FileExists(drivers[1].LocalFile));
  EXPECT_NE(drivers[0].LocalFile, drivers[1].LocalFile);
}

TEST_F(DriverServiceTest, AFailedUnpackKeepsThePackageAndFailsTheJob) {
  TDeviceRef d = Device("PCI\\VEN_1");
  fake.files.AddFile("C:\\Temp\\drv1.tmp", "pkg");
  // The second package names a local file that does not exist, which stands for a download that
  // did not arrive.
  d->Drivers = {{"http://x.test/a.7z", "pw", "C:\\Temp\\drv1.tmp"}, {"http://x.test/gone.7z", "", "C:\\Temp\\gone.tmp"}};
  failUnpacks = true;
  service.QueueUnpack({d}, "E:\\Net");
  service.ResetDrained();
  service.RunCycle();
  ASSERT_EQ(unpacked.size(), 1u);  // a package not downloaded is skipped
  EXPECT_EQ(unpacked[0].folder, "E:\\Net\\a");
  // The package has to survive a failed unpack, since the next attempt needs it. After one cycle a
  // retry is still pending, hence one attempt counted and a queue that is not drained.
  EXPECT_TRUE(fake.files.FileExists("C:\\Temp\\drv1.tmp"));
  EXPECT_EQ(service.Queue().at(0).Attempts, 1);
  EXPECT_FALSE(service.Drained());
}

TEST_F(DriverServiceTest, OfflineAddingRunsDismOnEachUnpackedPackage) {
  fake.files.AddFile("C:\\Temp\\drv7.tmp", "pkg");
  TDeviceRef d = Device("PCI\\VEN_1");
  d->Drivers = {{"http://x.test/a.7z", "pw", "C:\\Temp\\drv7.tmp"}};
  // The trailing backslash of this image path must be gone in the command line, while the path
  // with a space in the next job must be quoted.
  service.QueueAddDownloaded({d}, "C:\\Mount\\", true);
  service.QueueAddPackage("http://x.test/one.7z", "C:\\My Image", false);
  RunUntilDrained();
  // One Dism run per package. The second job starts from an address alone and does the download,
  // the unpacking and the adding itself.
  ASSERT_EQ(fake.processes.started.size(), 2u);
  ASSERT_EQ(unpacked.size(), 2u);
  EXPECT_EQ(unpacked[0].password, "pw");
  const std::string first = unpacked[0].folder, second = unpacked[1].folder;
  EXPECT_EQ(fake.processes.started[0].commandLine,
            "Dism.exe /Image:C:\\Mount /Add-Driver /Driver:" + first + " /Recurse");
  EXPECT_EQ(fake.processes.started[1].commandLine,
            "Dism.exe /Image:\"C:\\My Image\" /Add-Driver /Driver:" + second + " /Recurse");
  // The packages and the unpacked folders are gone.
  EXPECT_FALSE(fake.files.Exists("C:\\Temp\\drv7.tmp"));
  EXPECT_EQ(fake.shell.deletes, (std::vector<std::string>{first, second}));
  EXPECT_EQ(succeeded, (std::vector<bool>{true, true}));
}

TEST_F(DriverServiceTest, DismFailingMakesTheJobUnsuccessfulAndKeepsThePackage) {
  fake.files.AddFile("C:\\Temp\\drv7.tmp", "pkg");
  // The process starts and ends normally but with a nonzero exit code, which has to count as a
  // failure. Every attempt runs Dism again.
  fake.processes.behaviour = [](const platform::ProcessStart&) {
    fakes::FakeRun run;
    run.exitCode = 2;
    return run;
  };
  TDeviceRef d = Device("PCI\\VEN_1");
  d->Drivers = {{"http://x.test/a.7z", "pw", "C:\\Temp\\drv7.tmp"}};
  service.QueueAddDownloaded({d}, "C:\\Mount", true);
  RunUntilDrained();
  EXPECT_EQ(fake.processes.started.size(), static_cast<size_t>(kDriverJobAttempts));
  EXPECT_TRUE(fake.files.FileExists("C:\\Temp\\drv7.tmp"));
  EXPECT_EQ(succeeded, (std::vector<bool>{false}));
  EXPECT_EQ(service.Queue().at(0).Error, "DISM could not add the driver package");
}

TEST_F(DriverServiceTest, ADeviceListThatCannotBeMadeFailsTheSearch) {
  devices.fails = true;
  service.QueueFindDevices({}, false, "C:\\drv\\net.inf");
  RunUntilDrained();
  // This constructor repeats the path once per attempt, so the check covers both the number of
  // tries and that the same path is asked for each time.
  EXPECT_EQ(devices.asked, std::vector<std::string>(kDriverJobAttempts, "C:\\drv\\net.inf"));
  EXPECT_EQ(succeeded, (std::vector<bool>{false}));
  EXPECT_EQ(kindsDone, (std::vector<uint8_t>{kJobFindDevices}));  // given up: nothing chained
}

TEST_F(DriverServiceTest, WithoutAFilterEveryPresentDeviceIsKept) {
  // An empty hook is allowed and ends the chain, so the search can be looked at without a lookup
  // following it.
  service.OnJobDone = {};
  service.QueueFindDevices({}, false);
  RunUntilDrained();
  EXPECT_EQ(service.Devices().size(), 3u);  // four listed, one of them twice
}

TEST_F(DriverServiceTest, WithoutADriverFolderNothingIsUnpackedOrDeleted) {
  // Built by hand instead of run through the queue, so ChainDriverJobs is examined alone. The same
  // task is passed twice, and the driver folder is what decides whether an unpack job is queued.
  TTask download;
  download.Kind = kJobDownload;
  download.Devices = {Device("PCI\\VEN_1")};
  ChainDriverJobs(service, download, "");
  EXPECT_TRUE(service.Queue().empty());
  EXPECT_TRUE(fake.shell.deletes.empty());
  ChainDriverJobs(service, download, kDriverFolder);
  ASSERT_EQ(service.Queue().size(), 1u);
  EXPECT_EQ(service.Queue()[0].Kind, kJobUnpack);
  EXPECT_EQ(service.Queue()[0].Target, "D:\\Backup\\Driver\\Net");
}

TEST_F(DriverServiceTest, AClearedJobIsNotReported) {
  service.QueueLookup({Device("PCI\\VEN_1")}, "", false);
  // The lookup is cleared before a cycle could start it, so neither a request nor a report may
  // follow.
  service.ClearQueue();
  service.RunCycle();
  EXPECT_TRUE(kindsDone.empty());
  EXPECT_TRUE(http.Posts().empty());
}

TEST_F(DriverServiceTest, Reachability) {
  // The rows give an order of decisions. A system that is offline, or a manager that is not
  // connected, means unreachable without a probe. A manager reporting internet means reachable
  // without one. Otherwise an earlier reachable result stands, and the probe is sent only if there
  // was none. A manager that raises is treated as if there were no manager.
  struct Case {
    const char* name;
    bool manager, connected, managerConnected, internet, throws, probeAnswers, wasReachable;
    bool reachable;
    size_t probes;
  } cases[] = {
      {"manager: connected with internet", true, true, true, true, false, false, false, true, 0},
      {"manager: not connected", true, true, false, true, false, true, false, false, 0},
      {"manager: system says offline", true, false, true, true, false, true, false, false, 0},
      {"manager: no internet, probe answers", true, true, true, false, false, true, false, true, 1},
      {"manager: no internet, probe silent", true, true, true, false, false, false, false, false, 1},
      {"manager: no internet, was reachable", true, true, true, false, false, false, true, true, 0},
      {"manager raises: probe answers", true, true, true, true, true, true, false, true, 1},
      {"manager raises: offline", true, false, true, true, true, true, false, false, 0},
      {"no manager: probe answers", false, true, true, true, false, true, false, true, 1},
      {"no manager: probe silent", false, true, true, true, false, false, false, false, 1},
      {"no manager: was reachable", false, true, true, true, false, false, true, true, 0},
      {"no manager: offline", false, false, true, true, false, true, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeHttp probeHttp;
    if (c.probeAnswers) probeHttp.responses[kProbe] = {};
    // A new service for each row, because the last result is remembered and would change the
    // decision in the next one.
    TDriverOnlineClass s(probeHttp, devices, ui, nullptr);
    s.server = TestServer();
    fakes::ScriptedNetwork net;
    net.manager = c.manager;
    net.connected = c.connected;
    net.managerConnected = c.managerConnected;
    net.internet = c.internet;
    net.managerThrows = c.throws;
    // Sets up the remembered result through a real check. It sends no probe, so the count compared
    // below belongs to the second check.
    if (c.wasReachable) {
      fakes::ScriptedNetwork up;  // connected with the manager's internet: reachable without a probe
      up.manager = true;
      ASSERT_TRUE(s.CheckReachable(up));
    }
    EXPECT_EQ(s.CheckReachable(net), c.reachable);
    EXPECT_EQ(s.IsReachable(), c.reachable);
    EXPECT_EQ(probeHttp.Urls().size(), c.probes);
  }
}

TEST_F(DriverServiceTest, TheThreadWorksTheQueueOnceReachable) {
  http.responses[kServiceUrl].body = GoodAnswer(R"([{"hwid":"VEN_8086&DEV_15B8","package":[{"fn":"e.7z"}]}])");
  // Atomic because the hooks count on the service's thread while the test runs on its own.
  std::atomic<int> started{0}, ended{0};
  service.threadStarted = [&] { ++started; };
  service.threadEnding = [&] { ++ended; };
  // Reset and queueing come before Start, so the wait below cannot end on a drained state from
  // before the work.
  service.ResetDrained();
  service.QueueFindDevices(kNetworkDeviceClasses, false);
  service.Start();
  EXPECT_TRUE(service.Started());
  // Bounded only against a hang: the fake clock makes the service's waits instant.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!service.Drained() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The thread must have ended before kindsDone is read, since that is a plain vector filled while
  // the service works.
  service.Stop();
  EXPECT_TRUE(service.Drained());
  EXPECT_TRUE(service.IsReachable());
  EXPECT_EQ(kindsDone, (std::vector<uint8_t>{kJobFindDevices, kJobLookup, kJobDownload, kJobUnpack}));
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(ended.load(), 1);
}

TEST_F(DriverServiceTest, DestructionDeletesDownloadedPackages) {
  fake.files.AddFile("C:\\Temp\\drv9.tmp", "pkg");
  {
    // The unpack job is queued but no cycle runs, so the package is still waiting when the inner
    // scope ends. Its deletion can then come from nothing but the destructor.
    TDriverOnlineClass s(http, devices, ui, nullptr);
    TDeviceRef d = Device("PCI\\VEN_1");
    d->Drivers = {{"http://x.test/a.7z", "", "C:\\Temp\\drv9.tmp"}};
    s.QueueUnpack({d}, "E:\\Net");
  }
  EXPECT_FALSE(fake.files.Exists("C:\\Temp\\drv9.tmp"));
}

// ---------------------------------------------------------------- the download queue

class DriverDownloadTest : public ::testing::Test {
 protected:
  DriverDownloadTest()
      : queue([this] {
          auto e = std::make_unique<testing::ScriptedEngine>();
          engine = e.get();
          return e;
        }) {}

  // Called between the waits of the download: the work thread's poll of the
  // queue, here on the waiting thread so the test runs in one thread.
  std::function<bool()> PollingStop(bool stop = false) {
    // The queue is polled before the answer is given, so even with stop set it gets one poll.
    // Without the poll nothing would move the download forward in a single-threaded test.
    return [this, stop] {
      queue.Poll();
      return stop;
    };
  }

  fakes::FakeClock clock;
  fakes::FakePlatform fake;
  // The comma expression creates the folder during member initialisation, after the fake platform
  // exists and before the queue is built. The bool is there to carry that step.
  bool tempMade = (fake.files.AddDir("C:\\Temp"), true);
  // Borrowed: the unique_ptr goes to the queue and this points at the same object. It is null
  // until the factory has run, so the tests call StartEngine first.
  testing::ScriptedEngine* engine = nullptr;
  TXunleiClass queue;
  DriverServiceLinks links;
};

TEST_F(DriverDownloadTest, APackageArrivesThroughTheQueue) {
  ASSERT_TRUE(queue.StartEngine());
  // An address with a payload completes with those bytes. The slow addresses below have none and
  // stay running.
  engine->payloads["http://x.test/a.7z"] = "7z bytes";
  EXPECT_TRUE(DownloadDriverPackage(queue, links, "http://x.test/a.7z", "C:\\Temp\\drv1.tmp", kDriverDownloadLimitMs,
                                    PollingStop()));
  EXPECT_EQ(fake.files.Content("C:\\Temp\\drv1.tmp"), "7z bytes");
  EXPECT_EQ(queue.TaskCount(), 0u);  // the one-off task left the queue
}

TEST_F(DriverDownloadTest, ADownloadThatNeverEndsIsStoppedAtTheLimit) {
  ASSERT_TRUE(queue.StartEngine());
  const uint32_t begin = clock.now;
  // The 5000 ms pass on the fake clock. Reaching the limit must also remove the task and leave no
  // file at the target.
  EXPECT_FALSE(DownloadDriverPackage(queue, links, "http://x.test/slow.7z", "C:\\Temp\\drv2.tmp", 5000, PollingStop()));
  EXPECT_GE(clock.now - begin, 5000u);
  EXPECT_EQ(queue.TaskCount(), 0u);
  EXPECT_FALSE(fake.files.Exists("C:\\Temp\\drv2.tmp"));
}

TEST_F(DriverDownloadTest, AFailedDownloadEndsTheWaitAtOnce) {
  ASSERT_TRUE(queue.StartEngine());
  // Fails the transfer from inside the progress callback, so the error arrives while the caller is
  // still waiting. The kind is checked so that the failure hits driver downloads alone.
  queue.OnProgress = [this](TMyDownTaskInfo& task) {
    if (task.Kind == kDownDriver) engine->Fail(task.Handle, 9);
  };
  const uint32_t begin = clock.now;
  EXPECT_FALSE(DownloadDriverPackage(queue, links, "http://x.test/bad.7z", "C:\\Temp\\drv3.tmp", kDriverDownloadLimitMs,
                                     PollingStop()));
  EXPECT_LT(clock.now - begin, kDriverDownloadLimitMs);
  EXPECT_EQ(queue.TaskCount(), 0u);
}

TEST_F(DriverDownloadTest, AStopEndsTheWait) {
  ASSERT_TRUE(queue.StartEngine());
  const uint32_t begin = clock.now;
  EXPECT_FALSE(DownloadDriverPackage(queue, links, "http://x.test/slow.7z", "C:\\Temp\\drv4.tmp", kDriverDownloadLimitMs,
                                     PollingStop(true)));
  // The stop is already set at the first poll, so the wait may last a step or so but nowhere near
  // the limit. The task must leave the queue here as well.
  EXPECT_LT(clock.now - begin, 1000u);
  EXPECT_EQ(queue.TaskCount(), 0u);
}

}  // namespace
}  // namespace vbx::online
