// The network driver service on Windows: the device list through SetupAPI,
// and the whole chain against the tests' own loopback server: the look-up
// POSTed through WinINet, an enciphered answer, the package downloaded through
// the download queue and unpacked with the 7-Zip library into the Net folder.
#include <chrono>
#include <thread>

#include "core/Digest.h"
#include "core/TextHelpers.h"
#include "fakes/FakeDevices.h"
#include "fakes/FakeEngine.h"
#include "online/DownloadEngine.h"
#include "online/DriverOnlineClass.h"
#include "online/XunleiClass.h"
#include "payload/SevenZip.h"
#include "platform/win32/LoopbackServer.h"
#include "platform/win32/Win32Devices.h"
#include "platform/win32/Win32Download.h"
#include "platform/win32/Win32TestSupport.h"
#include "tasks/DriverWiring.h"

namespace vbx::testing {
namespace {

using namespace online;

// Sixteen characters each, the key and block size of AES-128. The test enciphers the answer with
// them and hands the same pair to the service, so both sides have to agree.
constexpr const char* kKey = "0123456789abcdef";
constexpr const char* kIv = "fedcba9876543210";

std::string Library() { return path::Join(ExeDir(), "payload") + "\\program\\Data\\Bin\\7za.dll"; }

// True for folders as well as files, since only the attributes are asked for.
bool Exists(const std::string& p) { return GetFileAttributesW(win32::Widen(p).c_str()) != INVALID_FILE_ATTRIBUTES; }

// Runs a program hidden and waits; its exit code (or -1 when it did not start).
int RunWait(const std::string& commandLine) {
  // CreateProcessW may write into the command line it is given, so it needs a buffer of its own
  // that can be changed.
  std::wstring line = win32::Widen(commandLine);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
    return -1;
  // Waits two minutes at most. A program still running then reports STILL_ACTIVE (259) as its exit
  // code, so a caller that expects 0 still sees a failure.
  WaitForSingleObject(pi.hProcess, 120000);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  // The thread and the process handle both belong to the caller after a successful start, and each
  // has to be closed.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

TEST(DriverDevicesWin32, TheSystemDeviceListIsRead) {
  // This test has no fixture to set up the platform, so it does so itself before asking for
  // devices.
  win32::InstallWin32Platform();
  auto source = win32::NewSetupApiDevices();
  std::vector<platform::DeviceProperties> devices;
  std::string error;
  ASSERT_TRUE(source->PresentDevices("", devices, error)) << error;
  // Every property became text: identifiers, or the reason they could not be read.
  for (const auto& d : devices) {
    EXPECT_FALSE(d.hardwareIds.empty());
    EXPECT_FALSE(d.compatibleIds.empty());
    // Windows keeps these identifiers as a list separated by NUL characters; none may be left in
    // the text.
    EXPECT_EQ(d.hardwareIds.find('\0'), std::string::npos);
  }
}

class DriverServiceWin32 : public Win32Test {};

TEST_F(DriverServiceWin32, AnInformationFileNamesTheClassListed) {
  const std::string inf = In("net.inf");
  WriteFileBytes(inf,
                 "[Version]\r\nSignature=\"$Windows NT$\"\r\nClass=Net\r\n"
                 "ClassGuid={4d36e972-e325-11ce-bfc1-08002be10318}\r\n");
  auto source = win32::NewSetupApiDevices();
  std::vector<platform::DeviceProperties> devices;
  std::string error;
  EXPECT_TRUE(source->PresentDevices(inf, devices, error)) << error;
  // A missing file must fail with a message, not fall back to listing every device as the empty
  // name does above.
  EXPECT_FALSE(source->PresentDevices(In("missing.inf"), devices, error));
  EXPECT_NE(error.find("Driver information file has no class"), std::string::npos);
}

TEST_F(DriverServiceWin32, TheChainEndsInAnUnpackedPackageInTheNetFolder) {
  // The package: an AES-protected 7z archive made now by 7-Zip's own program.
  MakeDir("content");
  WriteFileBytes(In("content\\e1d.inf"), "[Version]\r\nClass=Net\r\n");
  WriteFileBytes(In("content\\e1d.sys"), std::string(3000, 'S'));
  const std::string archive = In("e1d.7z");
  // With -mhe=on the file names are enciphered too, so even listing the archive needs the
  // password. The closing \* packs the contents without the folder "content", which puts e1d.inf
  // directly under Net\e1d later.
  ASSERT_EQ(RunWait("\"" VBX_SEVENZIP_EXE "\" a -t7z -pPk9-pass -mhe=on \"" + archive + "\" \"" + In("content") +
                    "\\*\""),
            0);
  ASSERT_TRUE(Exists(archive));

  LoopbackServer server;
  // The doubled backslash is JSON's escape for one. The identifier is the shorter of the network
  // card's two hardware identifiers, without the SUBSYS part.
  std::string plain = R"({"r":[{"hwid":"PCI\\VEN_8086&DEV_15B8","package":[{"fn":"pkg/e1d.7z","pswd":"Pk9-pass"}]}]})";
  // PKCS#7 padding to whole 16-byte blocks: 90 bytes would get 6 bytes of value 6, and 96 bytes a
  // full block of value 16. Both arguments are worked out before append changes the size.
  plain.append(16 - plain.size() % 16, static_cast<char>(16 - plain.size() % 16));
  std::string cipher, error;
  ASSERT_TRUE(Aes128Cbc(CipherDirection::Encrypt, plain, kKey, kIv, cipher, error)) << error;
  Route answer;
  answer.contentType = "application/json";
  answer.body = "{\"code\":0,\"msg\":\"ok\",\"data\":\"" + Base64Encode(cipher) + "\"}";
  server.Set("/lookup", answer);
  server.Set("/", Route{});
  server.Set("/pkg/e1d.7z", Route{200, ReadFileBytes(archive)});

  fakes::FakeDevices devices;
  // The network card has two hardware identifiers, one to a line. The disk is there to be left
  // out: the POST checked below names only the card.
  devices.devices = {{"Intel NIC", "", "PCI\\VEN_8086&DEV_15B8&SUBSYS_00008086\r\nPCI\\VEN_8086&DEV_15B8",
                      "PCI\\VEN_8086&CC_020000\r\nPCI\\CC_0200"},
                     {"Disk", "", "SCSI\\DiskVBOX", "GenDisk"}};
  auto http = win32::NewWinInetTransport();
  auto ops = win32::NewWin32FileOps();
  // Declared outside the inner block, so the queue and the links outlive the service whose
  // callbacks use them.
  TXunleiClass queue([&] { return std::make_unique<TDownloadEngine>(*http, *ops); });
  DriverServiceLinks links;
  fakes::InlineUiInvoker ui;
  const std::string driverFolder = In("Driver");
  std::vector<uint8_t> kinds;
  {
    TDriverOnlineClass service(*http, devices, ui, [] {
      // Connected without the list manager: the probe address (the loopback server) is asked once.
      return std::make_unique<fakes::ScriptedNetwork>();
    });
    service.server = {server.Root() + "lookup", server.Root(), server.Root(), kKey, kIv};
    // Notes each finished job and lets ChainDriverJobs queue the next one, so the single job
    // queued below grows into the whole chain.
    service.OnJobDone = [&](TDriverOnlineClass& s, TTask& job) {
      kinds.push_back(job.Kind);
      ChainDriverJobs(s, job, driverFolder);
    };
    // The download has a time limit and also asks whether the service is stopping, so that Stop
    // does not have to wait for a slow package.
    service.OnDownload = [&](const std::string& url, const std::string& file) {
      return DownloadDriverPackage(queue, links, url, file, kDriverDownloadLimitMs, [&] { return service.Stopping(); });
    };
    service.OnUnpack = [](const std::string& file, const std::string& password, const std::string& folder) {
      std::string why;
      return TSevenZipClass::ExtractArchive(Library(), file, folder, {}, &why, password);
    };
    // The work thread's part: polling the download queue.
    std::atomic<bool> stop{false};
    // Polling needs a thread of its own: the service's download callback waits for the queue, and
    // this test thread waits for the service.
    std::thread poller([&] {
      while (!stop) {
        queue.Poll();
        Sleep(20);
      }
    });
    // The drained state is cleared and the first job queued before Start, so WaitDrained cannot
    // take the empty beginning for the end.
    service.ResetDrained();
    service.QueueFindDevices(kNetworkDeviceClasses, true);
    service.Start();
    // The result is kept and asserted only after the join. An ASSERT that left the block earlier
    // would destroy a running std::thread, which ends the whole process.
    const bool drained = service.WaitDrained(120000);
    // The service stops before the poller, so a download still under way keeps a polled queue
    // until it has ended.
    service.Stop();
    stop = true;
    poller.join();
    ASSERT_TRUE(drained);
  }
  // Read after Stop, when the service no longer adds to the list. The order shows that every step
  // followed the one before it.
  EXPECT_EQ(kinds, (std::vector<uint8_t>{kJobFindDevices, kJobLookup, kJobDownload, kJobUnpack}));
  EXPECT_EQ(server.RequestsOf("/").size(), 1u);  // the probe, once
  const auto posts = [&] {
    std::vector<LoopbackServer::Request> out;
    for (const auto& r : server.RequestsOf("/lookup")) out.push_back(r);
    return out;
  }();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  // Decoded, this is
  // net_hwids={"devs":[["PCI\\VEN_8086&DEV_15B8&SUBSYS_00008086","PCI\\VEN_8086&DEV_15B8"]]}&pf=9.
  // There is one inner list per device, and the compatible identifiers are not sent.
  EXPECT_EQ(posts[0].body,
            "net_hwids=%7B%22devs%22%3A%5B%5B%22PCI%5C%5CVEN_8086%26DEV_15B8%26SUBSYS_00008086%22%2C"
            "%22PCI%5C%5CVEN_8086%26DEV_15B8%22%5D%5D%7D&pf=9");
  // The package's name without its extension becomes the folder under Net.
  EXPECT_EQ(ReadFileBytes(driverFolder + "\\Net\\e1d\\e1d.inf"), "[Version]\r\nClass=Net\r\n");
  EXPECT_EQ(ReadFileBytes(driverFolder + "\\Net\\e1d\\e1d.sys"), std::string(3000, 'S'));
}

}  // namespace
}  // namespace vbx::testing
