// The usage statistics sender: reports of what the program did are queued,
// sent by one background thread while the computer is online, signed with the
// service token, retried a few times and otherwise dropped. Nothing here ever
// blocks or fails the caller: queueing returns at once.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "platform/Download.h"
#include "platform/Network.h"
#include "platform/Platform.h"

namespace vbx {
class TAppConfig;
}

namespace vbx::online {

// Report types.
inline constexpr uint8_t kReportEvent = 2;
inline constexpr uint8_t kReportUSBMake = 3;
inline constexpr uint8_t kReportLocalInstall = 4;
inline constexpr uint8_t kReportDeployment = 5;
inline constexpr uint8_t kReportExtraProgram = 6;
inline constexpr uint8_t kReportImageDownload = 9;

// Event codes of type 2.
inline constexpr int kEventOnline = 0;
inline constexpr int kEventIsoMake = 1;
inline constexpr int kEventPersonalBackup = 2;
inline constexpr int kEventSystemBackup = 3;

// Attempts after which a report is given up.
inline constexpr int kReportAttempts = 4;
// The secure-channel failure after which every report goes over "http".
inline constexpr uint32_t kHttpErrSecureChannel = 12157;
inline constexpr const char* kStatisticsPath = "api/vbx/v1/setData";

// One queued report (zero-filled when queued).
struct TCountTask {
  uint8_t type = 0;
  uint8_t installType = 0;
  std::string text1;  // the Windows folder of a deployment (not sent)
  uint8_t usbMode = 0;
  uint8_t localMode = 0;
  uint8_t systemModel = 0;
  std::string text2;  // failure text (3, 4), system version (9), OS text (5), value name (6)
  std::string text3;  // operation id (3), failure text (9), image name (5), value data (6)
  int64_t number1 = 0;  // method (3), download type (9), event code (2), install id (5)
  int64_t number2 = 0;  // platform (9), image size (5)
  bool success = false;
  bool accepted = false;
  bool finished = false;
  uint8_t attempts = 0;
  uint32_t nextAttempt = 0;
  int32_t serverCode = 0;
  std::string serverMessage;
};

// Where reports go and what signs them. An empty address turns reporting off:
// nothing is queued, probed or sent.
struct StatisticsEndpoint {
  std::string address;         // the full address of the receiver
  std::string token;           // enters the signature only; never sent
  std::string probeUrl;        // the system's connectivity-test file
  std::string fallbackProbeUrl;  // a well-known site's robots file
};

// The receiver's address for this run: empty when the user turned reporting
// off (the switch "/nostats" or "Statistics=0" in the configuration) or when
// the build has no statistics host. "StatisticsServer" in the configuration
// (an http or https base address) replaces the build's host.
std::string StatisticsAddress(const TAppConfig& config, const std::vector<std::string>& args);
// The endpoint with that address: the build's token and probe addresses; a
// receiver named in the configuration also answers the online probe (its
// base address), so that a receiver on the local network needs no internet.
StatisticsEndpoint DefaultStatisticsEndpoint(const TAppConfig& config, const std::string& address);

// ---------------------------------------------------------------- texts

// UTF-8 bytes URL-encoded: letters, digits and !$'()*-.@_ kept, a blank as
// "+", every other byte as "%" and two upper-case hexadecimal digits.
std::string StatsUrlEncode(std::string_view text);
// The ASCII letters and digits of the trimmed text, at most 12.
std::string ChannelText(std::string_view text);
// The ASCII letters and digits of the text.
std::string SerialText(std::string_view text);
// A failure text with line breaks and "&" removed.
std::string CleanFailureText(std::string_view text);
// The connect, send and receive time-out of an attempt (attempts so far).
uint32_t AttemptTimeoutMs(int attempts);
// The OS text of a system version: winxp, win7, win8, win10, win11 or other.
std::string OsTextOf(const platform::OsVersion& version);
// Seconds from 1970-01-01 00:00 to the calendar time (negative before).
int64_t SecondsSince1970(const platform::DateTime& time);

// The signed body of a report: the lines sorted (case-insensitive), each
// encoded as name=value, joined by "&"; "sign" (SHA-1 of that text, lower
// case) appended; the token line left out. Empty when no line is left.
std::string SignedBody(std::vector<std::pair<std::string, std::string>> lines, const std::string& tokenName);
// The SHA-1 of a text, 40 lower-case hexadecimal digits.
std::string Sha1Lower(std::string_view text);

// The machine fingerprint: MD5 (upper case) of the disk's model, serial and
// revision (trimmed, joined by blanks), the CPUID leaf-0 registers as
// decimals, and the adapter address as "XX-XX-...".
std::string MachineFingerprint(const std::string& model, const std::string& serial, const std::string& revision,
                               const std::optional<std::array<uint32_t, 4>>& cpuid,
                               const std::string& adapterAddress);
// The client id: MD5 (lower case) of "Veltrobox" + fingerprint.
std::string ClientIdOf(const std::string& fingerprint);
// The client id of this computer, through the platform.
std::string ComputeClientId();

// ---------------------------------------------------------------- the sender

class TStatusCountNewClass {
 public:
  using NetworkFactory = std::function<std::unique_ptr<platform::INetworkProbe>()>;

  // The network probe is made on the client's thread (COM there on Windows);
  // threadStarted and threadEnding run on it first and last.
  TStatusCountNewClass(IHttpTransport& http, NetworkFactory network, StatisticsEndpoint endpoint);
  // Aborts a request in progress, ends the thread and waits for it; the
  // queued reports are dropped. Not from the client's own thread.
  ~TStatusCountNewClass();
  TStatusCountNewClass(const TStatusCountNewClass&) = delete;
  TStatusCountNewClass& operator=(const TStatusCountNewClass&) = delete;

  // Reporting is on (the endpoint has an address).
  bool Enabled() const { return !endpoint_.address.empty(); }

  // Starts the thread (once; nothing when reporting is off).
  void Start();

  void ReportEvent(int code);
  void ReportUSBMake(bool success, int usbMode, const std::string& operationId, const std::string& failure,
                     int method);
  void ReportLocalInstall(bool success, int mode, const std::string& failure);
  void ReportImageDownload(int downloadType, const std::string& systemVersion, const std::string& failure,
                           bool success, int platform);
  void ReportDeployment(const std::string& windowsFolder, int systemModel, int64_t imageSize,
                        const std::string& imageName, int installType, int64_t installId, const std::string& osText);
  void ReportExtraProgram(const std::string& name, const std::string& data);

  void SetChannel(const std::string& text) { channel_ = ChannelText(text); }
  void SetSerial(const std::string& text) { serial_ = SerialText(text); }
  std::string Channel() const { return channel_; }

  // Queue several reports as one step.
  void Lock() { lock_.lock(); }
  void Unlock() { lock_.unlock(); }

  // Set before Start.
  std::string version;
  bool deployedByTool = false;
  bool stopWhenDrained = false;
  // Called on the client's thread after each report is finished (sent or given up).
  std::function<void(const TCountTask&)> OnReportFinished;
  // Called on the client's thread when the queue ran empty after work.
  std::function<void()> OnDrained;
  std::function<void()> threadStarted;
  std::function<void()> threadEnding;

  // Signalled while the client is online.
  platform::IWaitEvent& OnlineEvent() { return *online_; }
  // Waits until the thread has ended (stop-when-drained); false on time-out.
  bool WaitEnded(uint32_t milliseconds);
  // Waits up to the time until no queued report is left unfinished (each
  // sent or given up); true when none is left. A program about to end calls
  // it so that the reports of its last tasks are not dropped with the queue.
  // At once true when the thread never started or nothing is queued.
  bool Flush(uint32_t milliseconds);

  // One cycle of the thread (exposed for tests): the online test, then the
  // current report when it is due. False while offline.
  bool RunCycle();
  std::vector<TCountTask> Queue();
  bool HttpOnly() const { return httpOnly_; }
  std::string ClientId() const { return clientId_; }
  void SetClientId(const std::string& id) { clientId_ = id; }

 private:
  void Queue(TCountTask task);
  void Body();
  bool OnlineTest();
  bool Probe();
  void Send(TCountTask& task);
  std::vector<std::pair<std::string, std::string>> Lines(const TCountTask& task);
  bool Post(const std::string& address, const std::string& body, uint32_t timeoutMs, std::string& answer,
            uint32_t& error);

  IHttpTransport& http_;
  NetworkFactory networkFactory_;
  std::unique_ptr<platform::INetworkProbe> network_;
  StatisticsEndpoint endpoint_;
  std::string clientId_;
  std::string channel_;
  std::string serial_;
  std::atomic<bool> httpOnly_{false};
  bool onlineFlag_ = false;
  bool busy_ = false;

  std::recursive_mutex lock_;  // the queue
  std::deque<std::shared_ptr<TCountTask>> queue_;

  std::unique_ptr<platform::IWaitEvent> online_;
  std::unique_ptr<platform::IWaitEvent> settled_;  // no unfinished report queued
  std::unique_ptr<platform::IWaitEvent> ended_;
  std::unique_ptr<platform::IWaitEvent> stop_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> started_{false};  // Start runs on the work thread, Flush on the front end's
  std::mutex streamLock_;
  IHttpStream* stream_ = nullptr;
  std::thread thread_;
};

}  // namespace vbx::online
