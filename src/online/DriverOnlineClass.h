// The network driver service: lists the network devices of this computer,
// asks the maker's driver service which packages fit their hardware
// identifiers, downloads the packages and unpacks them into a folder (or adds
// them to an offline image with DISM). A thread of its own works through a
// queue of jobs; the owner chains the jobs in its job-done handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/Devices.h"
#include "platform/Download.h"
#include "platform/Network.h"
#include "platform/UiInvoker.h"

namespace vbx::online {

// One driver package of a device.
struct TDeviceDriver {
  std::string Url;
  std::string Password;   // the package's archive password as the service sent it
  std::string LocalFile;  // set once downloaded
};

// One device.
struct TDeviceInfoRec {
  std::string Description;  // the device description; the friendly name when that is empty
  std::string FriendlyName;
  std::string HardwareIds;    // one identifier per line (CR LF)
  std::string CompatibleIds;  // one identifier per line (CR LF)
  std::string MatchedId;      // the identifier the service returned packages for
  std::vector<TDeviceDriver> Drivers;
};
// Devices are shared between the service's list and the jobs that work on them;
// their fields are read and written under the service's lock.
using TDeviceRef = std::shared_ptr<TDeviceInfoRec>;
using TDeviceList = std::vector<TDeviceRef>;

// Job kinds.
enum TDriverJobKind : uint8_t {
  kJobFindDevices = 0,   // find the network devices of this computer
  kJobLookup = 1,        // look the devices up at the driver service
  kJobAddPackage = 2,    // download one package, unpack it, add it to an offline image
  kJobDownload = 3,      // download every package of every device
  kJobAddDownloaded = 4, // unpack every downloaded package, add it to an offline image
  kJobUnpack = 5,        // unpack every downloaded package into a folder
};

// One job of the queue.
struct TTask {
  uint8_t Kind = 0;
  std::string Target;  // the offline image folder (2, 4) or the unpack folder (5)
  std::string Source;  // a driver-information file (0) or a package address (2)
  bool Is64Bit = false;
  TDeviceList Devices;
  std::vector<std::string> Classes;  // device-class filter (0)
  bool Done = false;
  bool Succeeded = false;  // false for a job that was given up
  int Attempts = 0;        // unsuccessful runs so far
  uint32_t StartTick = 0;  // earliest start, once Attempts > 0
  int ResultCode = -1;     // "code" of the service's answer (1)
  std::string ResultMessage;  // "msg" of the service's answer (1)
  std::string Error;          // why the last run failed, or what the answer lacked
};
using TTaskRef = std::shared_ptr<TTask>;

// Unsuccessful runs after which a job is given up; the retries wait 1, 2 and 3 s.
inline constexpr int kDriverJobAttempts = 4;
// The service's HTTP time-outs (connect, send, receive).
inline constexpr uint32_t kDriverHttpTimeoutMs = 3000;

// Where the service is and how its answers are enciphered; the build's
// settings by default (tests give their own).
struct DriverServer {
  std::string serviceUrl;    // the look-up address
  std::string downloadBase;  // prefix of package names without "://"
  std::string probeUrl;      // asked when the system cannot tell whether the internet is there
  std::string aesKey;        // 16 characters
  std::string aesIv;         // 16 characters
};
DriverServer DefaultDriverServer();

// ---------------------------------------------------------------- the protocol

struct DriverPackage {
  std::string fn;    // address or name below the download base
  std::string pswd;  // archive password
};
struct DriverEntry {
  std::string hwid;
  std::vector<DriverPackage> packages;
};
struct DriverAnswer {
  int code = -1;
  std::string msg;
  std::vector<DriverEntry> entries;  // the "r" list, when code is 0 and "data" decoded
  std::string error;  // why "data" gave no list (empty when it did, or code was not 0)
};

// The form body of the look-up: "net_hwids" = the URL-encoded compact JSON
// {"devs":[[ids of device 1],...]}, "pf" = "9" for a 64-bit image, else "0".
std::string LookupRequestBody(const TDeviceList& devices, bool is64Bit);

// Reads the service's answer. False when the body is no JSON object (the
// look-up failed). With "code" 0, "data" is Base64 of AES-128-CBC cipher text
// holding a JSON object (the padding after it ignored) whose "r" array
// becomes the entries; when that fails, the answer still counts and `error`
// tells why. Never throws.
bool DecodeDriverAnswer(const std::string& body, const DriverServer& server, DriverAnswer& answer);

// The identifier from "VEN_" on (else from "VID_" on), upper-cased; the whole
// identifier upper-cased when it has neither.
std::string ReduceHardwareId(const std::string& id);
// "fn" as it stands when it holds "://", else the base address followed by it.
std::string PackageUrl(const std::string& fn, const std::string& downloadBase);
// Gives each entry's packages to the first device whose upper-cased hardware
// identifiers contain the entry's reduced identifier; the number of entries
// that found a device. Call under the service's lock for shared devices.
int ApplyDriverEntries(const TDeviceList& devices, const std::vector<DriverEntry>& entries,
                       const std::string& downloadBase);
// The folder name a package unpacks into: its file name in the address
// without the extension. A name that could leave the target folder ("..", a
// drive or a delimiter) or is empty gives "Package<index>" instead.
std::string PackageFolderName(const std::string& url, size_t index);

// ---------------------------------------------------------------- the service

class TDriverOnlineClass {
 public:
  // The network probe is made on the service's thread (it may need COM there).
  using NetworkFactory = std::function<std::unique_ptr<platform::INetworkProbe>()>;
  TDriverOnlineClass(IHttpTransport& http, platform::IDeviceSource& devices, platform::IUiInvoker& ui,
                     NetworkFactory network);
  // Stops the thread, empties the queue and deletes every downloaded package still there.
  ~TDriverOnlineClass();
  TDriverOnlineClass(const TDriverOnlineClass&) = delete;
  TDriverOnlineClass& operator=(const TDriverOnlineClass&) = delete;

  DriverServer server;

  // Owner handlers. Job done: on the user-interface thread, for a job that
  // succeeded or was given up. Download and unpack: on the service's thread.
  std::function<void(TDriverOnlineClass&, TTask&)> OnJobDone;
  std::function<bool(const std::string& url, const std::string& file)> OnDownload;
  std::function<bool(const std::string& archive, const std::string& password, const std::string& folder)>
      OnUnpack;
  // Set-up and tear-down on the service's thread (COM on Windows).
  std::function<void()> threadStarted, threadEnding;

  void Start();
  bool Started() const { return started_.load(); }
  // Ends the thread (aborting a request in progress); the queue stays.
  void Stop();
  // Set while the service is being stopped: handlers that wait give up.
  bool Stopping() const { return stopping_.load(); }

  void QueueFindDevices(const std::vector<std::string>& classes, bool is64Bit,
                        const std::string& infFile = {});
  void QueueLookup(const TDeviceList& devices, const std::string& target, bool is64Bit);
  void QueueDownload(const TDeviceList& devices, const std::string& target, bool is64Bit);
  void QueueUnpack(const TDeviceList& devices, const std::string& folder);
  // Offline installation into the image folder: one package by its address, or
  // every downloaded package of the devices.
  void QueueAddPackage(const std::string& url, const std::string& imageFolder, bool is64Bit);
  void QueueAddDownloaded(const TDeviceList& devices, const std::string& imageFolder, bool is64Bit);
  void ClearQueue();
  // Clears the queue-drained event before new work is queued.
  void ResetDrained();
  // True when the queue drained within the time.
  bool WaitDrained(uint32_t milliseconds);
  bool Drained();
  bool IsReachable() const { return reachable_.load(); }

  // One pass of the loop once the service is reachable: drops finished jobs,
  // runs the current one when its time has come, calls the job-done handler
  // and signals the drained event. The thread calls it; tests may too.
  void RunCycle();
  // The reachability test of the loop (remembers its answer).
  bool CheckReachable(platform::INetworkProbe& network);

  // Copies, taken under the lock.
  TDeviceList Devices();
  std::vector<TTask> Queue();
  // True when a device of the list has at least one package.
  bool AnyDriver(const TDeviceList& devices);
  // The drivers of a device, read under the lock.
  std::vector<TDeviceDriver> DriversOf(const TDeviceRef& device);

 private:
  void Loop();
  void Enqueue(uint8_t kind, const TDeviceList& devices, const std::string& target, const std::string& source,
               bool is64Bit, const std::vector<std::string>& classes = {});
  bool RunJob(TTask& job);
  bool FindDevices(TTask& job);
  bool Lookup(TTask& job);
  bool DownloadAll(TTask& job);
  bool UnpackAll(TTask& job);
  bool AddToImage(TTask& job);
  // Unpacks one package into a fresh folder and runs DISM on it; true when DISM exited with 0.
  bool AddPackage(const std::string& archive, const std::string& password, const std::string& image,
                  std::string& error);
  bool Download(const std::string& url, std::string& file);
  // The body of a response; false when no response arrived.
  bool Send(bool post, const std::string& url, const std::string& body, std::string& answer);

  IHttpTransport& http_;
  platform::IDeviceSource& deviceSource_;
  platform::IUiInvoker& ui_;
  NetworkFactory networkFactory_;

  std::recursive_mutex lock_;  // the queue and the device list
  std::deque<TTaskRef> queue_;
  TDeviceList devices_;
  std::unique_ptr<platform::IWaitEvent> drained_;
  std::unique_ptr<platform::IWaitEvent> wake_;
  std::atomic<bool> reachable_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> stopping_{false};
  std::mutex streamLock_;
  IHttpStream* stream_ = nullptr;
  std::thread thread_;
};

}  // namespace vbx::online
