#include "online/StatusCountNewClass.h"

#include <gcrypt.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>

#include "core/AppConfig.h"
#include "core/BuildSettings.h"
#include "core/Digest.h"
#include "core/Path.h"
#include "core/Switches.h"
#include "core/TextHelpers.h"
#include "disk/DiskStructures.h"
#include "platform/Disks.h"
#include "platform/StatsSystem.h"

namespace vbx::online {

namespace {

bool IsAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string AlnumOnly(std::string_view text) {
  std::string out;
  for (unsigned char c : text)
    if (IsAsciiAlnum(c)) out += static_cast<char>(c);
  return out;
}

// The prefix must be given in lower case, because only the text is lowered before the comparison.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && path::LowerAscii(text.substr(0, prefix.size())) == prefix;
}

// The digest length comes from the algorithm, so the same code serves MD5 (32 digits) and SHA-1
// (40 digits). EnsureCrypto has to run before the first libgcrypt call.
std::string DigestHex(int algorithm, std::string_view text) {
  EnsureCrypto();
  const unsigned length = gcry_md_get_algo_dlen(algorithm);
  std::string digest(length, '\0');
  gcry_md_hash_buffer(algorithm, digest.data(), text.data(), text.size());
  return HexUpper(reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
}

// The signed difference keeps the comparison right when the 32-bit tick counter wraps: now 5 and
// due 0xFFFFFFF0 differ by 21, so the time counts as reached. This holds while the two are less
// than 2^31 ms (about 24 days) apart.
bool TickReached(uint32_t now, uint32_t due) { return static_cast<int32_t>(now - due) >= 0; }

// The receiver's status codes: failure is "1", not "0".
const char* StatusText(bool success) { return success ? "2" : "1"; }

}  // namespace

// ---------------------------------------------------------------- settings

std::string StatisticsAddress(const TAppConfig& config, const std::vector<std::string>& args) {
  if (StatisticsSwitchedOff(args) || !config.Statistics) return {};
  std::string base = Trim(config.StatisticsServer);
  if (!base.empty()) {
    // Only a web address; anything else turns reporting off rather than
    // sending reports somewhere unexpected.
    if (!StartsWithNoCase(base, "http://") && !StartsWithNoCase(base, "https://")) return {};
    if (base.back() != '/') base += '/';
    return base + kStatisticsPath;
  }
  const std::string host = Trim(Settings().statisticsHost);
  if (host.empty()) return {};
  return "https://" + host + "/" + kStatisticsPath;
}

StatisticsEndpoint DefaultStatisticsEndpoint(const TAppConfig& config, const std::string& address) {
  const auto& s = Settings();
  StatisticsEndpoint e{address, s.statisticsToken, s.statisticsProbeUrl, s.statisticsFallbackProbeUrl};
  const std::string path = kStatisticsPath;
  if (!Trim(config.StatisticsServer).empty() && address.size() > path.size() &&
      address.compare(address.size() - path.size(), path.size(), path) == 0)
    e.probeUrl = e.fallbackProbeUrl = address.substr(0, address.size() - path.size());
  return e;
}

// ---------------------------------------------------------------- texts

std::string StatsUrlEncode(std::string_view text) {
  static const char* kHex = "0123456789ABCDEF";
  static const std::string_view kKept = "!$'()*-.@_";
  std::string out;
  // The unsigned type matters: bytes from 0x80 up would otherwise give negative indexes into kHex.
  // The two UTF-8 bytes C3 A9 become "%C3%A9".
  for (unsigned char c : text) {
    if (IsAsciiAlnum(c) || kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string ChannelText(std::string_view text) { return AlnumOnly(Trim(text)).substr(0, 12); }

std::string SerialText(std::string_view text) { return AlnumOnly(text); }

std::string CleanFailureText(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != '\r' && c != '\n' && c != '&') out += c;
  return out;
}

// Attempts are counted after a failure, so the first two tries (0 and 1) get 3 seconds, the third
// 10 and the fourth 20. Probe passes 0 for the shortest time.
uint32_t AttemptTimeoutMs(int attempts) {
  if (attempts <= 1) return 3000;
  if (attempts == 2) return 10000;
  return 20000;
}

std::string OsTextOf(const platform::OsVersion& v) {
  if (v.major == 5) return "winxp";
  if (v.major == 6 && v.minor <= 1) return "win7";
  if (v.major == 6 && (v.minor == 2 || v.minor == 3)) return "win8";
  // Windows 10 workstation builds end before 22000, where Windows 11 begins.
  if (v.major == 10) return !v.server && v.build < 22000 ? "win10" : "win11";
  return "other";
}

int64_t SecondsSince1970(const platform::DateTime& t) {
  // Days from the civil date (proleptic Gregorian calendar).
  const int64_t y = t.year - (t.month <= 2 ? 1 : 0);
  // Years are counted from March, which puts the leap day at the end of the year, and grouped in
  // eras of 400 years or 146097 days. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe
  // 135080; 4 * 146097 + 135080 - 719468 is 0. The y - 399 makes the division round down for
  // negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t m = t.month;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + t.day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

std::string Sha1Lower(std::string_view text) { return path::LowerAscii(DigestHex(GCRY_MD_SHA1, text)); }

// The signature covers the token, but the body does not contain it. Lines b=2, token=T and a=1 are
// signed as "a=1&b=2&token=T" and sent as "a=1&b=2&sign=...".
std::string SignedBody(std::vector<std::pair<std::string, std::string>> lines, const std::string& tokenName) {
  auto raw = [](const std::pair<std::string, std::string>& l) { return path::LowerAscii(l.first + "=" + l.second); };
  // The sort key is the raw lower-case "name=value" before trimming and encoding, so encoding
  // cannot change the order. The order is part of the signed text; lines with equal keys stay as
  // they were given.
  std::stable_sort(lines.begin(), lines.end(), [&](const auto& a, const auto& b) { return raw(a) < raw(b); });
  std::string signedText, body;
  for (const auto& [name, value] : lines) {
    const std::string line = StatsUrlEncode(Trim(name)) + "=" + StatsUrlEncode(Trim(value));
    signedText += line + "&";
    if (name != tokenName) body += line + "&";
  }
  signedText = Trim(signedText);
  // The last separator is not part of the signed text. The body keeps its own, as it separates the
  // last line from "sign=".
  if (!signedText.empty() && signedText.back() == '&') signedText.pop_back();
  if (signedText.empty()) return {};
  return body + "sign=" + Sha1Lower(signedText);
}

// The client id is derived from this text, so a change to the blanks, the number format or the
// order gives the same computer a new id. The registers follow each other without a separator, and
// an empty adapter address adds nothing.
std::string MachineFingerprint(const std::string& model, const std::string& serial, const std::string& revision,
                               const std::optional<std::array<uint32_t, 4>>& cpuid,
                               const std::string& adapterAddress) {
  std::string text = Trim(model) + " " + Trim(serial) + " " + Trim(revision);
  if (cpuid)
    for (uint32_t r : *cpuid) text += std::to_string(r);
  for (size_t i = 0; i < adapterAddress.size(); ++i) {
    char pair[4];
    // The cast stops a negative char from being widened to eight hexadecimal digits, which would
    // not fit the buffer.
    std::snprintf(pair, sizeof pair, "%02X", static_cast<unsigned char>(adapterAddress[i]));
    if (i) text += '-';
    text += pair;
  }
  return DigestHex(GCRY_MD_MD5, platform::Env().Utf8ToAnsi(text));
}

std::string ClientIdOf(const std::string& fingerprint) {
  return path::LowerAscii(DigestHex(GCRY_MD_MD5, std::string(kProductName) + fingerprint));
}

// Disk 0 is optional: if disks are not available, or opening, reading or decoding fails, its three
// texts stay empty and the id rests on the processor and the adapter alone.
std::string ComputeClientId() {
  std::string model, serial, revision;
  if (platform::Os().disks) {
    uint32_t error = 0;
    if (auto device = platform::Disks().Open("\\\\.\\PhysicalDrive0", platform::DeviceAccess::Query, error)) {
      auto bytes = device->DeviceDescriptor(disk::kDescriptorBuffer, error);
      if (auto d = bytes ? disk::DeviceDescriptor::Decode(*bytes) : std::nullopt) {
        model = d->product;
        serial = d->serial;
        revision = d->revision;
      }
    }
  }
  auto& system = platform::StatsSystem();
  return ClientIdOf(MachineFingerprint(model, serial, revision, system.CpuidLeaf0(), system.FirstAdapterAddress()));
}

// ---------------------------------------------------------------- the sender

TStatusCountNewClass::TStatusCountNewClass(IHttpTransport& http, NetworkFactory network,
                                           StatisticsEndpoint endpoint)
    : http_(http),
      networkFactory_(std::move(network)),
      endpoint_(std::move(endpoint)),
      online_(platform::Clock().NewEvent(true)),
      settled_(platform::Clock().NewEvent(true)),
      ended_(platform::Clock().NewEvent(true)),
      stop_(platform::Clock().NewEvent(true)) {
  if (Enabled()) clientId_ = ComputeClientId();
  settled_->Set();
}

TStatusCountNewClass::~TStatusCountNewClass() {
  // The flag must be set before the stream is looked at. If Post has not yet published its stream,
  // there is nothing to abort here, but Post reads the flag right after publishing and aborts the
  // stream itself.
  terminated_ = true;
  stop_->Set();
  {
    // Post clears stream_ under this lock before it destroys the stream, so the pointer stays
    // valid during Abort.
    std::lock_guard<std::mutex> guard(streamLock_);
    if (stream_) stream_->Abort();
  }
  if (thread_.joinable()) thread_.join();
}

void TStatusCountNewClass::Start() {
  if (!Enabled() || started_.exchange(true)) return;
  thread_ = std::thread([this] { Body(); });
}

bool TStatusCountNewClass::WaitEnded(uint32_t milliseconds) {
  // Without a thread nothing would ever signal ended_, so a client that was not started counts as
  // ended.
  if (!started_) return true;
  return ended_->Wait(milliseconds);
}

bool TStatusCountNewClass::Flush(uint32_t milliseconds) {
  return !started_ || settled_->Wait(milliseconds);
}

void TStatusCountNewClass::Body() {
  if (threadStarted) threadStarted();
  while (!terminated_) {
    const bool online = RunCycle();
    if (terminated_) break;
    // The pause is 10 ms while online and 100 ms while offline; the destructor cuts it short
    // through stop_.
    stop_->Wait(online ? 10 : 100);
  }
  // The probe was made on this thread and is released on it before threadEnding runs, while
  // whatever threadStarted set up is still in place. ended_ comes last, so a waiter knows that
  // both are over.
  network_.reset();
  if (threadEnding) threadEnding();
  ended_->Set();
}

void TStatusCountNewClass::Queue(TCountTask task) {
  if (!Enabled()) return;
  task.nextAttempt = platform::Clock().Ticks();
  std::lock_guard<std::recursive_mutex> guard(lock_);
  queue_.push_back(std::make_shared<TCountTask>(std::move(task)));
  settled_->Reset();
}

// Returns copies, so the caller can read them while the thread works. Finished reports may still
// be among them, as RunCycle drops them only at its next pass.
std::vector<TCountTask> TStatusCountNewClass::Queue() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::vector<TCountTask> out;
  for (const auto& t : queue_) out.push_back(*t);
  return out;
}

void TStatusCountNewClass::ReportEvent(int code) {
  TCountTask t;
  t.type = kReportEvent;
  t.number1 = code;
  Queue(std::move(t));
}

void TStatusCountNewClass::ReportUSBMake(bool success, int usbMode, const std::string& operationId,
                                         const std::string& failure, int method) {
  TCountTask t;
  t.type = kReportUSBMake;
  t.success = success;
  t.usbMode = static_cast<uint8_t>(usbMode);
  t.text3 = operationId;
  t.text2 = CleanFailureText(failure);
  t.number1 = method;
  Queue(std::move(t));
}

void TStatusCountNewClass::ReportLocalInstall(bool success, int mode, const std::string& failure) {
  TCountTask t;
  t.type = kReportLocalInstall;
  t.success = success;
  t.localMode = static_cast<uint8_t>(mode);
  t.text2 = CleanFailureText(failure);
  Queue(std::move(t));
}

void TStatusCountNewClass::ReportImageDownload(int downloadType, const std::string& systemVersion,
                                               const std::string& failure, bool success, int platform) {
  TCountTask t;
  t.type = kReportImageDownload;
  t.number1 = downloadType;
  t.text2 = systemVersion;
  t.text3 = CleanFailureText(failure);
  t.success = success;
  t.number2 = platform;
  Queue(std::move(t));
}

void TStatusCountNewClass::ReportDeployment(const std::string& windowsFolder, int systemModel, int64_t imageSize,
                                            const std::string& imageName, int installType, int64_t installId,
                                            const std::string& osText) {
  // An incomplete deployment is dropped without a sign to the caller, who can tell only by looking
  // at the queue.
  if (osText.empty() || imageName.empty() || imageSize == 0) return;
  TCountTask t;
  t.type = kReportDeployment;
  t.text1 = windowsFolder;
  t.systemModel = static_cast<uint8_t>(systemModel);
  t.number2 = imageSize;
  t.text3 = imageName;
  t.installType = static_cast<uint8_t>(installType);
  t.number1 = installId;
  t.text2 = osText;
  Queue(std::move(t));
}

void TStatusCountNewClass::ReportExtraProgram(const std::string& name, const std::string& data) {
  TCountTask t;
  t.type = kReportExtraProgram;
  t.text2 = Trim(name);
  t.text3 = Trim(data);
  Queue(std::move(t));
}

// Called for each attempt, so a retry gets a new timestamp and echostr and therefore a new
// signature. The token is listed here only for SignedBody, which leaves it out of the body.
std::vector<std::pair<std::string, std::string>> TStatusCountNewClass::Lines(const TCountTask& t) {
  std::vector<std::pair<std::string, std::string>> l = {
      {"timestamp", std::to_string(SecondsSince1970(platform::LocalNow()))},
      {"echostr", NewGuidHex()},
      {"type", std::to_string(t.type)},
      {"token", endpoint_.token},
      {"uuid", clientId_},
      {"version", version},
  };
  if (!channel_.empty()) l.emplace_back("channel", channel_);
  switch (t.type) {
    case kReportEvent:
      l.emplace_back("usetype", std::to_string(t.number1));
      break;
    case kReportUSBMake:
      // The mode is stored from 0 and sent from 1, so a stored 0 goes out as "1".
      l.emplace_back("usbmode", std::to_string(t.usbMode + 1));
      l.emplace_back("method", std::to_string(t.number1));
      l.emplace_back("make_udisk_code", path::LowerAscii(Trim(t.text3)));
      l.emplace_back("build_udisk_status", StatusText(t.success));
      if (!t.success) l.emplace_back("udisk_faild_msg", t.text2);
      break;
    case kReportLocalInstall:
      l.emplace_back("build_local_model", std::to_string(t.localMode));
      l.emplace_back("build_local_status", StatusText(t.success));
      if (!t.success) l.emplace_back("build_local_fail_msg", t.text2);
      break;
    case kReportImageDownload:
      l.emplace_back("system_download_type", std::to_string(t.number1));
      l.emplace_back("system_version", t.text2);
      l.emplace_back("system_pf", std::to_string(t.number2));
      l.emplace_back("system_download_status", StatusText(t.success));
      if (!t.success) l.emplace_back("system_d_faild_msg", t.text3);
      break;
    case kReportDeployment: {
      std::string image = t.text3;
      image.erase(std::remove(image.begin(), image.end(), '&'), image.end());
      l.emplace_back("install_type", std::to_string(t.installType));
      l.emplace_back("install_system_model", std::to_string(t.systemModel));
      l.emplace_back("system", t.text2);
      // A negative install id means none and the line is left out; 0 is sent.
      if (t.number1 >= 0) l.emplace_back("install_unid", std::to_string(t.number1));
      if (!serial_.empty()) l.emplace_back("udisk_serialnumber", serial_);
      l.emplace_back("imgname", image);
      l.emplace_back("imgsize", std::to_string(t.number2));
      l.emplace_back("myself", deployedByTool ? "1" : "2");
      break;
    }
    case kReportExtraProgram:
      l.emplace_back("sp_soft_name", t.text2 + "_" + t.text3);
      break;
    default:
      break;
  }
  return l;
}

bool TStatusCountNewClass::Post(const std::string& address, const std::string& body, uint32_t timeoutMs,
                                std::string& answer, uint32_t& error) {
  HttpRequest request;
  request.url = address;
  request.timeoutMs = timeoutMs;
  error = 0;
  auto stream = http_.Post(request, "application/x-www-form-urlencoded", body, error);
  if (!stream) return false;
  {
    std::lock_guard<std::mutex> guard(streamLock_);
    stream_ = stream.get();
  }
  // Covers a destructor that ran its abort before the stream was published above.
  if (terminated_) stream->Abort();
  bool ok = stream->Status() >= 200 && stream->Status() < 300;
  char buffer[4096];
  for (int64_t n; ok && (n = stream->Read(buffer, sizeof buffer)) != 0;) {
    // A read error or an answer already above 1 MiB fails the request. The size is tested before
    // appending, so the text can pass that limit by at most one buffer.
    if (n < 0 || answer.size() > (1u << 20)) ok = false;
    else answer.append(buffer, static_cast<size_t>(n));
  }
  // Declared after the stream, this guard is released first; the pointer is therefore cleared
  // before the stream goes.
  std::lock_guard<std::mutex> guard(streamLock_);
  stream_ = nullptr;
  return ok;
}

void TStatusCountNewClass::Send(TCountTask& task) {
  // Each early return below leaves the report unaccepted, which RunCycle counts as a failed
  // attempt.
  task.accepted = false;
  const std::string body = SignedBody(Lines(task), "token");
  if (body.empty()) return;
  const uint32_t timeout = AttemptTimeoutMs(task.attempts);
  std::string address = endpoint_.address;
  const bool secure = StartsWithNoCase(address, "https");
  if (secure && httpOnly_) address = "http" + address.substr(5);
  std::string answer;
  uint32_t error = 0;
  bool done = Post(address, body, timeout, answer, error);
  // The second request belongs to the same attempt and reuses the signed body, since the address
  // is not part of the signature. httpOnly_ stays set for the life of this client.
  if (!done && error == kHttpErrSecureChannel && StartsWithNoCase(address, "https")) {
    httpOnly_ = true;
    answer.clear();
    done = Post("http" + address.substr(5), body, timeout, answer, error);
  }
  if (!done) return;
  // With exceptions off, malformed text yields a discarded value, which fails the object test
  // below.
  const auto json = nlohmann::json::parse(answer, nullptr, false);
  if (!json.is_object() || !json.contains("code") || !json["code"].is_number_integer()) return;
  task.serverCode = json["code"].get<int32_t>();
  if (json.contains("msg") && json["msg"].is_string()) task.serverMessage = json["msg"].get<std::string>();
  if (task.type == kReportDeployment) {
    int64_t data = 0;
    if (json.contains("data")) {
      const auto& d = json["data"];
      if (d.is_number_integer()) {
        data = d.get<int64_t>();
      } else if (d.is_string()) {
        const std::string s = Trim(d.get<std::string>());
        // The whole text must be a number: "12x" is read as 12 with two characters used out of
        // three, and so becomes 0. Empty or too large texts throw and also give 0.
        try {
          size_t used = 0;
          data = std::stoll(s, &used);
          if (used != s.size()) data = 0;
        } catch (...) {
          data = 0;
        }
      }
    }
    // The id from the answer replaces the one that was sent, and RunCycle copies it back, so
    // OnReportFinished sees it.
    task.number1 = data;
  }
  // Only -1 is a refusal; other codes, including 0, end the report as delivered.
  task.accepted = task.serverCode != -1;
}

bool TStatusCountNewClass::Probe() {
  bool reached = false;
  for (const std::string* url : {&endpoint_.probeUrl, &endpoint_.fallbackProbeUrl}) {
    if (url->empty()) continue;
    HttpRequest request;
    request.url = *url;
    request.timeoutMs = AttemptTimeoutMs(0);
    uint32_t error = 0;
    auto stream = http_.Get(request, error);
    // Redirects (3xx) count as reached here, while Post accepts 2xx only.
    reached = stream && stream->Status() >= 200 && stream->Status() < 400;
    if (reached) break;
  }
  return reached;
}

bool TStatusCountNewClass::OnlineTest() {
  // Made on first use so that the probe belongs to the thread that runs the cycles. Without a
  // probe the client stays offline.
  if (!network_ && networkFactory_) network_ = networkFactory_();
  bool answer = false, probe = false;
  if (network_) {
    bool manager = false;
    try {
      manager = network_->HasListManager();
    } catch (...) {
    }
    try {
      if (manager) {
        answer = network_->ConnectedState() && network_->ManagerIsConnected();
        if (answer && !network_->ManagerIsConnectedToInternet()) probe = true;
      } else {
        answer = network_->ConnectedState();
        probe = true;
      }
    } catch (...) {
      answer = network_->ConnectedState();
      probe = true;
    }
  }
  // The web probe runs only on the step from offline to online. After that the connection state
  // alone keeps the client online, which spares a request in every cycle.
  if (answer && probe && !onlineFlag_) answer = Probe();
  onlineFlag_ = answer;
  return answer;
}

bool TStatusCountNewClass::RunCycle() {
  if (!OnlineTest()) {
    online_->Reset();
    return false;
  }
  online_->Set();
  std::shared_ptr<TCountTask> current;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    while (!queue_.empty() && queue_.front()->finished) queue_.pop_front();
    if (!queue_.empty()) current = queue_.front();
  }
  const uint32_t now = platform::Clock().Ticks();
  if (current && TickReached(now, current->nextAttempt)) {
    busy_ = true;
    TCountTask work;
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      work = *current;
    }
    try {
      Send(work);
    } catch (...) {
      work.accepted = false;
    }
    if (work.accepted) {
      work.finished = true;
    } else {
      ++work.attempts;
      if (work.attempts < kReportAttempts) work.nextAttempt = platform::Clock().Ticks() + work.attempts * 1000u;
      else work.finished = true;
    }
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      *current = work;
    }
    if (work.finished && OnReportFinished) OnReportFinished(work);
  }
  bool empty;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    empty = std::all_of(queue_.begin(), queue_.end(), [](const auto& t) { return t->finished; });
    // Under the lock: a report queued meanwhile resets it after this.
    if (empty) settled_->Set();
  }
  if (busy_ && empty) {
    busy_ = false;
    if (OnDrained) OnDrained();
    if (stopWhenDrained) terminated_ = true;
  }
  return true;
}

}  // namespace vbx::online
