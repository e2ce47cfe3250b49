/*
 * Runs driver jobs one at a time on a worker thread: listing devices, asking a web service for
 * their packages, then downloading, unpacking or adding them to an offline image through DISM. The
 * Queue calls append jobs, Loop waits for a connection, and RunCycle runs the front job through
 * RunJob, retrying failures. Device records are shared between the list and the jobs: a lookup
 * fills their Drivers, a download sets LocalFile, and unpacking or adding uses up that file. lock_
 * guards the queue and the records, streamLock_ the open answer stream. Callers that wait must
 * call ResetDrained before queueing and WaitDrained after.
 */
#include "online/DriverOnlineClass.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/AppConfig.h"
#include "core/BuildSettings.h"
#include "core/Digest.h"
#include "core/EnvProbes.h"
#include "core/FileHelpers.h"
#include "core/Path.h"
#include "core/Runner.h"
#include "core/TextHelpers.h"
#include "payload/SevenZip.h"
#include "platform/Platform.h"

namespace vbx::online {

using nlohmann::json;

namespace {

// The most of an answer that is read; the service's answers are small.
constexpr size_t kAnswerLimit = 4u << 20;

// Sent with every POST, so a body given to Send must already be form-encoded, as LookupRequestBody
// makes it.
const char* kFormType = "application/x-www-form-urlencoded";

// A missing key, a null and a value of another type all give an empty text, so callers cannot tell
// these from a text that is really empty.
std::string TextOf(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// "code" as an integer; a number in a text counts too. -1 when missing.
int CodeOf(const json& object) {
  auto it = object.find("code");
  if (it == object.end()) return -1;
  if (it->is_number_integer()) {
    const int64_t value = it->get<int64_t>();
    // Out-of-range numbers become -1 instead of being cut down to 32 bits, where 4294967296 would
    // turn into 0, the success code.
    return value < INT32_MIN || value > INT32_MAX ? -1 : static_cast<int>(value);
  }
  if (it->is_string()) {
    const std::string text = Trim(it->get<std::string>());
    // Nine digits at most keep std::stoi in range: 999999999 fits an int, while ten digits could
    // overflow and throw. A sign is refused too, so the text "-5" gives -1 and " 007 " gives 7.
    if (text.empty() || text.size() > 9) return -1;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return -1;
    return std::stoi(text);
  }
  return -1;
}

// The "r" list of the decrypted object; entries need "hwid" and "package".
std::vector<DriverEntry> EntriesOf(const json& object) {
  // Malformed items are skipped one by one, so a bad entry does not cost the others. An entry
  // whose packages are all unusable is still kept with an empty list, and ApplyDriverEntries then
  // empties the matching device's drivers.
  std::vector<DriverEntry> entries;
  auto r = object.find("r");
  if (r == object.end() || !r->is_array()) return entries;
  for (const json& item : *r) {
    if (!item.is_object()) continue;
    auto hwid = item.find("hwid");
    auto packages = item.find("package");
    if (hwid == item.end() || !hwid->is_string() || packages == item.end() || !packages->is_array()) continue;
    DriverEntry entry;
    entry.hwid = hwid->get<std::string>();
    for (const json& p : *packages) {
      if (!p.is_object()) continue;
      const std::string fn = TextOf(p, "fn");
      if (fn.empty()) continue;
      entry.packages.push_back({fn, TextOf(p, "pswd")});
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Quotes only when there is a space. The path should not end in a backslash, because a backslash
// before the closing quote would escape it on a Windows command line.
std::string Quoted(const std::string& path) {
  return path.find(' ') == std::string::npos ? path : "\"" + path + "\"";
}

}  // namespace

// The values are matched to the fields of DriverServer by position, so the order here must follow
// its declaration.
DriverServer DefaultDriverServer() {
  const BuildSettings& s = Settings();
  return {s.driverServiceUrl, s.driverDownloadBase, s.driverProbeUrl, s.driverAesKey, s.driverAesIv};
}

// ---------------------------------------------------------------- the protocol

std::string LookupRequestBody(const TDeviceList& devices, bool is64Bit) {
  // One inner array per device, in list order: identifiers A and B on one device and C on the next
  // give {"devs":[["A","B"],["C"]]}. A device without identifiers still adds an empty array. The
  // device records are read without locking, so the caller holds the lock, as Lookup does.
  json devs = json::array();
  for (const TDeviceRef& device : devices) {
    json ids = json::array();
    for (const std::string& line : SplitLines(device->HardwareIds))
      if (!line.empty()) ids.push_back(line);
    devs.push_back(std::move(ids));
  }
  // The double braces matter: the JSON library reads a list of pairs that start with a text as an
  // object, here with the single key "devs".
  const json request = {{"devs", std::move(devs)}};
  // With the replace handler, bytes that are not valid UTF-8 become the replacement character; the
  // default handler would throw on them.
  const std::string text = request.dump(-1, ' ', false, json::error_handler_t::replace);
  return "net_hwids=" + UrlEncode(text) + "&pf=" + (is64Bit ? "9" : "0");
}

// Returns false only when the body itself is not a JSON object, which Lookup treats as a failed
// run to be retried. Trouble further in returns true with answer.error set, so the code and
// message are still delivered and the job is not repeated.
bool DecodeDriverAnswer(const std::string& body, const DriverServer& server, DriverAnswer& answer) {
  answer = DriverAnswer{};
  json doc;
  try {
    doc = json::parse(body);
  } catch (const std::exception&) {
    answer.error = "Driver service answer is not JSON";
    return false;
  }
  if (!doc.is_object()) {
    answer.error = "Driver service answer is not a JSON object";
    return false;
  }
  answer.code = CodeOf(doc);
  answer.msg = TextOf(doc, "msg");
  // Any code other than 0 ends here with the code and message alone; the enciphered data is not
  // looked at and the entries stay empty.
  if (answer.code != 0) return true;

  const std::optional<std::string> cipher = Base64Decode(Trim(TextOf(doc, "data")));
  if (!cipher) {
    answer.error = "Driver service data is not Base64";
    return true;
  }
  std::string plain, error;
  if (!Aes128Cbc(CipherDirection::Decrypt, *cipher, server.aesKey, server.aesIv, plain, error)) {
    answer.error = "Driver service data: " + error;
    return true;
  }
  // The filler after the object (padding to whole blocks: bytes below the
  // space character) is ignored.
  while (!plain.empty() && static_cast<unsigned char>(plain.back()) <= 0x20) plain.pop_back();
  json inner;
  try {
    inner = json::parse(plain);
  } catch (const std::exception&) {
    answer.error = "Driver service data is not JSON once deciphered";
    return true;
  }
  if (!inner.is_object()) {
    answer.error = "Driver service data is not a JSON object once deciphered";
    return true;
  }
  answer.entries = EntriesOf(inner);
  return true;
}

// Drops the bus prefix so that identifiers compare from the vendor part on:
// "pci\ven_1234&dev_5678" becomes "VEN_1234&DEV_5678". VEN_ is tried before VID_, and an
// identifier with neither is kept whole, in upper case.
std::string ReduceHardwareId(const std::string& id) {
  const std::string upper = path::UpperAscii(id);
  size_t at = upper.find("VEN_");
  if (at == std::string::npos) at = upper.find("VID_");
  return at == std::string::npos ? upper : upper.substr(at);
}

// A name holding "://" is taken as a complete address. Anything else is appended with nothing in
// between, so the base must bring its own final slash.
std::string PackageUrl(const std::string& fn, const std::string& downloadBase) {
  return fn.find("://") != std::string::npos ? fn : downloadBase + fn;
}

// Each entry goes to the first device that matches and to no other. When two entries match one
// device, the later one replaces the packages of the earlier, and both count in the result, which
// is therefore a number of entries, not of devices. The caller holds the lock.
int ApplyDriverEntries(const TDeviceList& devices, const std::vector<DriverEntry>& entries,
                       const std::string& downloadBase) {
  int matched = 0;
  for (const DriverEntry& entry : entries) {
    const std::string wanted = ReduceHardwareId(entry.hwid);
    // An empty text is found in every string, so without this check an entry with an empty
    // identifier would take over the first device.
    if (wanted.empty()) continue;
    for (const TDeviceRef& device : devices) {
      // A substring match over all the device's identifiers: "VEN_1234&DEV_5678" is found in
      // "PCI\VEN_1234&DEV_5678&SUBSYS_0001".
      if (path::UpperAscii(device->HardwareIds).find(wanted) == std::string::npos) continue;
      device->MatchedId = entry.hwid;
      device->Drivers.clear();
      for (const DriverPackage& p : entry.packages)
        device->Drivers.push_back({PackageUrl(p.fn, downloadBase), p.pswd, {}});
      ++matched;
      break;
    }
  }
  return matched;
}

// Names the folder after the file in the address: "drivers/lan.7z?v=2" loses its query, then its
// path, then its extension, and gives "lan". The index matters only for the fallback: an address
// ending in a slash with index 3 gives "Package3".
std::string PackageFolderName(const std::string& url, size_t index) {
  std::string name = url.substr(0, url.find_first_of("?#"));
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  name = path::ChangeFileExt(name, "");
  const std::optional<std::string> safe = SafeEntryPath(name);
  // The name comes from the service's answer and is joined to the target folder, so one with
  // separators or characters Windows forbids in file names is replaced by the fallback.
  if (!safe || safe->empty() || safe->find_first_of("\\/:*?\"<>|") != std::string::npos)
    return "Package" + std::to_string(index);
  return *safe;
}

// ---------------------------------------------------------------- the service

TDriverOnlineClass::TDriverOnlineClass(IHttpTransport& http, platform::IDeviceSource& devices,
                                       platform::IUiInvoker& ui, NetworkFactory network)
    : server(DefaultDriverServer()),
      http_(http),
      deviceSource_(devices),
      ui_(ui),
      networkFactory_(std::move(network)),
      drained_(platform::Clock().NewEvent(true)),
      wake_(platform::Clock().NewEvent(true)) {
  // Nothing queued yet: drained.
  drained_->Set();
}

// Stop comes before the lock: the worker needs lock_ to finish its cycle, and joining it while
// holding the lock would never end. Setting the event releases anyone still in WaitDrained.
TDriverOnlineClass::~TDriverOnlineClass() {
  Stop();
  drained_->Set();
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Every downloaded package still present goes.
  TDeviceList all = devices_;
  // Queued jobs can hold devices that a newer search has dropped from devices_. A device in both
  // lists is visited twice, and the second visit finds its file gone.
  for (const TTaskRef& job : queue_) all.insert(all.end(), job->Devices.begin(), job->Devices.end());
  auto& fs = platform::Files();
  for (const TDeviceRef& device : all)
    for (TDeviceDriver& driver : device->Drivers)
      if (!driver.LocalFile.empty() && fs.FileExists(driver.LocalFile)) fs.RemoveFile(driver.LocalFile);
  queue_.clear();
  devices_.clear();
}

// The exchange lets only the first call create the thread. Stop does not clear the flag, so
// calling Start after it does nothing.
void TDriverOnlineClass::Start() {
  if (started_.exchange(true)) return;
  stopping_ = false;
  wake_->Reset();
  thread_ = std::thread([this] { Loop(); });
}

// The flag is set first, so whatever the worker wakes from, it sees the stop. Abort breaks off
// only a request made by Send; a download, unpack or DISM run in progress is waited for by the
// join. Must not be called on the worker thread, which cannot join itself.
void TDriverOnlineClass::Stop() {
  stopping_ = true;
  wake_->Set();
  {
    std::lock_guard<std::mutex> guard(streamLock_);
    if (stream_) stream_->Abort();
  }
  if (thread_.joinable()) thread_.join();
}

void TDriverOnlineClass::Loop() {
  if (threadStarted) threadStarted();
  {
    // The probe is created after threadStarted and, through the inner block, destroyed before
    // threadEnding, so it lives entirely within whatever those two set up and take down for the
    // thread.
    std::unique_ptr<platform::INetworkProbe> network = networkFactory_ ? networkFactory_() : nullptr;
    while (!stopping_) {
      // Without a connection no job runs, not even one that needs no network. The wait ends early
      // when Stop sets wake_.
      if (!network || !CheckReachable(*network)) {
        wake_->Wait(100);
        continue;
      }
      RunCycle();
      wake_->Wait(10);
    }
  }
  if (threadEnding) threadEnding();
}

// Prefers the network list manager and falls back to the plain connected state when the manager is
// missing or throws. The probe address is asked only where the local answer leaves doubt: no
// manager, a failing manager, or one that reports a network without internet.
bool TDriverOnlineClass::CheckReachable(platform::INetworkProbe& network) {
  bool answer = false, probe = false;
  bool manager = false;
  try {
    manager = network.HasListManager();
  } catch (...) {
  }
  if (manager) {
    try {
      answer = network.ConnectedState() && network.ManagerIsConnected();
      if (answer && !network.ManagerIsConnectedToInternet()) probe = true;
    } catch (...) {
      answer = network.ConnectedState();
      probe = true;
    }
  } else {
    answer = network.ConnectedState();
    probe = true;
  }
  // The address is asked only until it answered once.
  if (answer && probe && !reachable_) {
    std::string ignored;
    answer = Send(false, server.probeUrl, {}, ignored);
  }
  // A lost connection clears the flag, so the address is asked again once the network is back.
  reachable_ = answer;
  return answer;
}

// Returns true when the answer was read to its end. After false, the text may hold a partial
// answer and must not be used.
bool TDriverOnlineClass::Send(bool post, const std::string& url, const std::string& body, std::string& answer) {
  answer.clear();
  HttpRequest request;
  request.url = url;
  request.timeoutMs = kDriverHttpTimeoutMs;
  uint32_t error = 0;
  std::unique_ptr<IHttpStream> stream =
      post ? http_.Post(request, kFormType, body, error) : http_.Get(request, error);
  if (!stream) return false;
  {
    std::lock_guard<std::mutex> guard(streamLock_);
    // Stop sets stopping_ before it takes streamLock_, so either this check sees the flag or Stop
    // finds the stream and aborts it. Checked outside the lock, a stop could slip in between and
    // leave the read running.
    if (stopping_) return false;
    stream_ = stream.get();
  }
  bool ok = true;
  char buffer[16384];
  for (;;) {
    const int64_t got = stream->Read(buffer, sizeof buffer);
    if (got < 0) {
      ok = false;
      break;
    }
    if (got == 0) break;
    answer.append(buffer, static_cast<size_t>(got));
    // Checked after appending, so the text can pass the limit by less than one buffer before the
    // answer is refused; exactly 4,194,304 bytes are still accepted.
    if (answer.size() > kAnswerLimit) {
      ok = false;
      break;
    }
  }
  std::lock_guard<std::mutex> guard(streamLock_);
  // Cleared under the lock before the stream is destroyed on return, so Stop cannot abort a stream
  // that is gone.
  stream_ = nullptr;
  return ok;
}

// Works on the front job only. Jobs often depend on the one before, such as a download on its
// lookup, so a job waiting for its retry holds back those behind it.
void TDriverOnlineClass::RunCycle() {
  TTaskRef job;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    while (!queue_.empty() && queue_.front()->Done) queue_.pop_front();
    if (queue_.empty()) return;
    job = queue_.front();
    // The signed difference stays right when a 32-bit tick count wraps: a retry set at 0xFFFFFF00
    // for 1,000 ms later has StartTick 0x2E8, and the difference of -1000 still means wait.
    if (job->Attempts > 0 && static_cast<int32_t>(platform::Clock().Ticks() - job->StartTick) < 0) return;
  }
  bool ok = false;
  std::string fault;
  try {
    ok = RunJob(*job);
  } catch (const std::exception& e) {
    // Counted as an unsuccessful run, so a job that keeps failing this way
    // is given up like any other.
    fault = e.what();
  } catch (...) {
    fault = "Driver job failed";
  }
  if (stopping_) return;  // cut short by the stop: neither retried nor done
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!fault.empty()) job->Error = fault;
    if (ok) {
      job->Done = job->Succeeded = true;
    } else if (++job->Attempts < kDriverJobAttempts) {
      // The pause grows with each failure: 1,000 ms after the first, 2,000 ms after the second.
      // The job stays at the front of the queue.
      job->StartTick = platform::Clock().Ticks() + static_cast<uint32_t>(job->Attempts) * 1000u;
      return;
    } else {
      job->Done = true;
    }
    // A job the owner cleared away meanwhile is not reported.
    if (std::find(queue_.begin(), queue_.end(), job) == queue_.end()) job.reset();
  }
  // Called with lock_ released, so the handler on the user interface side can use this class
  // without the worker holding the lock against it.
  if (job && OnJobDone) ui_.Invoke([this, &job] { OnJobDone(*this, *job); });
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Set only after OnJobDone has been handed over, and only if no unfinished job is left,
  // including those queued in the meantime.
  if (std::none_of(queue_.begin(), queue_.end(), [](const TTaskRef& j) { return !j->Done; })) drained_->Set();
}

// Runs without lock_. The handlers take it just around shared data, so callers of Devices or Queue
// are not held up by a transfer, an unpack or DISM. False or an exception counts as one failed
// attempt.
bool TDriverOnlineClass::RunJob(TTask& job) {
  switch (job.Kind) {
    case kJobFindDevices:
      return FindDevices(job);
    case kJobLookup:
      return Lookup(job);
    case kJobAddPackage:
    case kJobAddDownloaded:
      return AddToImage(job);
    case kJobDownload:
      return DownloadAll(job);
    case kJobUnpack:
      return UnpackAll(job);
    default:
      job.Error = "Unknown driver job";
      return false;
  }
}

bool TDriverOnlineClass::FindDevices(TTask& job) {
  std::vector<platform::DeviceProperties> found;
  std::string error;
  const bool listed = deviceSource_.PresentDevices(job.Source, found, error);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Both lists are emptied even when the listing failed, so a retry starts afresh and no devices
  // of an earlier search remain.
  devices_.clear();
  job.Devices.clear();
  if (!listed) {
    job.Error = error.empty() ? "Device list unavailable" : error;
    return false;
  }
  for (const platform::DeviceProperties& p : found) {
    if (!job.Classes.empty()) {
      // The line break keeps a class from matching across the end of one list and the start of the
      // next. Any part of an identifier counts: "cc_02" matches "PCI\CC_0200". An empty class
      // matches nothing, while an empty class list lets every device through.
      const std::string ids = path::UpperAscii(p.hardwareIds + "\n" + p.compatibleIds);
      const bool wanted = std::any_of(job.Classes.begin(), job.Classes.end(), [&](const std::string& c) {
        return !c.empty() && ids.find(path::UpperAscii(c)) != std::string::npos;
      });
      if (!wanted) continue;
    }
    // The list is keyed by the hardware identifiers: a device listed twice is kept once.
    if (std::any_of(devices_.begin(), devices_.end(),
                    [&](const TDeviceRef& d) { return d->HardwareIds == p.hardwareIds; }))
      continue;
    auto device = std::make_shared<TDeviceInfoRec>();
    device->Description = p.description.empty() ? p.friendlyName : p.description;
    device->FriendlyName = p.friendlyName;
    device->HardwareIds = p.hardwareIds;
    device->CompatibleIds = p.compatibleIds;
    // The same record goes into both lists, so what later jobs write into it shows in Devices as
    // well.
    devices_.push_back(device);
    job.Devices.push_back(device);
  }
  if (found.empty()) job.Error = "No present device";
  // Success depends on what was present, not on what was kept: if the classes filter out every
  // device, the job succeeds with an empty list.
  return !found.empty();
}

// The request is built under the lock but sent without it. A refusal by the service, a code other
// than 0, still completes the job; callers must read ResultCode, and Error too, since a succeeded
// job can carry one.
bool TDriverOnlineClass::Lookup(TTask& job) {
  std::string body;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    body = LookupRequestBody(job.Devices, job.Is64Bit);
  }
  std::string text;
  if (!Send(true, server.serviceUrl, body, text)) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    job.Error = "Driver service did not answer";
    return false;
  }
  DriverAnswer answer;
  const bool read = DecodeDriverAnswer(text, server, answer);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  job.Error = answer.error;
  if (!read) return false;
  job.ResultCode = answer.code;
  job.ResultMessage = answer.msg;
  if (answer.code == 0) ApplyDriverEntries(job.Devices, answer.entries, server.downloadBase);
  return true;
}

// On true the caller owns the file and must remove it. On false nothing is left behind, as a
// partial file is deleted here; the name in file then means nothing.
bool TDriverOnlineClass::Download(const std::string& url, std::string& file) {
  file = MakeTempFileName("drv", false);
  if (file.empty() || !OnDownload) return false;
  if (OnDownload(url, file) && platform::Files().FileExists(file)) return true;
  platform::Files().RemoveFile(file);
  return false;
}

// Takes a copy of what is missing, downloads without the lock, and records each file as it
// arrives. If the second of three packages fails, the other two keep their files and a retry
// fetches only the second.
bool TDriverOnlineClass::DownloadAll(TTask& job) {
  struct Wanted {
    TDeviceRef device;
    size_t index;
    std::string url;
  };
  std::vector<Wanted> wanted;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    auto& fs = platform::Files();
    for (const TDeviceRef& device : job.Devices)
      for (size_t i = 0; i < device->Drivers.size(); ++i) {
        const TDeviceDriver& d = device->Drivers[i];
        if (d.LocalFile.empty() || !fs.FileExists(d.LocalFile)) wanted.push_back({device, i, d.Url});
      }
  }
  bool ok = true;
  for (const Wanted& w : wanted) {
    if (stopping_) return false;
    std::string file;
    if (!Download(w.url, file)) {
      ok = false;
      continue;
    }
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // The packages may have been replaced while the lock was free, so the position must still
    // exist and hold the same address before the file is recorded.
    if (w.index < w.device->Drivers.size() && w.device->Drivers[w.index].Url == w.url) {
      w.device->Drivers[w.index].LocalFile = file;
    } else {
      platform::Files().RemoveFile(file);  // the device's packages changed meanwhile
    }
  }
  if (!ok) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    job.Error = "Driver package download failed";
  }
  return ok;
}

// An archive is deleted once unpacked, so a retry handles only those that failed. Packages without
// a local file are passed over and do not fail the job.
bool TDriverOnlineClass::UnpackAll(TTask& job) {
  struct Package {
    std::string file, password, folder;
  };
  std::vector<Package> packages;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    auto& fs = platform::Files();
    size_t index = 0;
    for (const TDeviceRef& device : job.Devices)
      for (const TDeviceDriver& d : device->Drivers) {
        // Counted before the file check, so a package keeps its number, and its fallback folder
        // name, when a retry skips those already unpacked.
        ++index;
        if (d.LocalFile.empty() || !fs.FileExists(d.LocalFile)) continue;
        packages.push_back({d.LocalFile, d.Password, path::Join(job.Target, PackageFolderName(d.Url, index))});
      }
  }
  bool ok = true;
  for (const Package& p : packages) {
    if (stopping_) return false;
    if (OnUnpack && OnUnpack(p.file, p.password, p.folder)) {
      platform::Files().RemoveFile(p.file);
    } else {
      ok = false;
    }
  }
  if (!ok) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    job.Error = "Driver package unpack failed";
  }
  return ok;
}

// Unpacks into a temporary folder, lets DISM add every driver found below it, and deletes the
// folder whatever the result. The archive itself is left to the caller.
bool TDriverOnlineClass::AddPackage(const std::string& archive, const std::string& password,
                                    const std::string& image, std::string& error) {
  const std::string folder = MakeTempFileName("drv", false);
  if (folder.empty() || ForceDirectories(folder) != 0) {
    error = "No temporary folder for the driver package";
    return false;
  }
  bool ok = false;
  if (OnUnpack && OnUnpack(archive, password, folder)) {
    const std::string command = "Dism.exe /Image:" + Quoted(path::ExcludeTrailingDelimiter(image)) +
                                " /Add-Driver /Driver:" + Quoted(folder) + " /Recurse";
    {
      // A 32-bit process on 64-bit Windows is otherwise redirected from System32 to the 32-bit
      // Dism.exe. The block ends right after the command, so the clean-up runs with the usual view
      // of the file system.
      FsRedirectionOff redirection;
      ok = RunAndCheck(command, platform::kSwHide, "", kInfinite);
    }
    if (!ok) error = "DISM could not add the driver package";
  } else {
    error = "Driver package unpack failed";
  }
  DeleteTree(folder);
  return ok;
}

// One package given by address is downloaded, added and removed in one go. Downloaded packages are
// removed only once added, so a retry continues with the rest; of several failures the last one's
// text is reported.
bool TDriverOnlineClass::AddToImage(TTask& job) {
  auto& fs = platform::Files();
  std::string error;
  bool ok = true;
  if (job.Kind == kJobAddPackage) {
    std::string file;
    if (!Download(job.Source, file)) {
      error = "Driver package download failed";
      ok = false;
    } else {
      ok = AddPackage(file, {}, job.Target, error);
      fs.RemoveFile(file);  // a retry downloads it again
    }
  } else {
    std::vector<std::pair<std::string, std::string>> packages;
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      for (const TDeviceRef& device : job.Devices)
        for (const TDeviceDriver& d : device->Drivers)
          if (!d.LocalFile.empty() && fs.FileExists(d.LocalFile)) packages.emplace_back(d.LocalFile, d.Password);
    }
    for (const auto& [file, password] : packages) {
      if (stopping_) return false;
      if (AddPackage(file, password, job.Target, error)) {
        fs.RemoveFile(file);
      } else {
        ok = false;
      }
    }
  }
  std::lock_guard<std::recursive_mutex> guard(lock_);
  job.Error = ok ? std::string() : error;
  return ok;
}

// ---------------------------------------------------------------- the queue

void TDriverOnlineClass::Enqueue(uint8_t kind, const TDeviceList& devices, const std::string& target,
                                 const std::string& source, bool is64Bit, const std::vector<std::string>& classes) {
  // Only appends: the worker finds the job by itself after its 10 ms pause, or 100 ms while
  // offline. The device list is copied, but its records are shared, so results reach the caller's
  // devices.
  auto job = std::make_shared<TTask>();
  job->Kind = kind;
  job->Devices = devices;
  job->Target = target;
  job->Source = source;
  job->Is64Bit = is64Bit;
  job->Classes = classes;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  queue_.push_back(std::move(job));
}

void TDriverOnlineClass::QueueFindDevices(const std::vector<std::string>& classes, bool is64Bit,
                                          const std::string& infFile) {
  // The INF file travels as the job's Source, which FindDevices passes to the device source.
  Enqueue(kJobFindDevices, {}, {}, infFile, is64Bit, classes);
}

void TDriverOnlineClass::QueueLookup(const TDeviceList& devices, const std::string& target, bool is64Bit) {
  Enqueue(kJobLookup, devices, target, {}, is64Bit);
}

void TDriverOnlineClass::QueueDownload(const TDeviceList& devices, const std::string& target, bool is64Bit) {
  Enqueue(kJobDownload, devices, target, {}, is64Bit);
}

void TDriverOnlineClass::QueueUnpack(const TDeviceList& devices, const std::string& folder) {
  Enqueue(kJobUnpack, devices, folder, {}, false);
}

void TDriverOnlineClass::QueueAddPackage(const std::string& url, const std::string& imageFolder, bool is64Bit) {
  Enqueue(kJobAddPackage, {}, imageFolder, url, is64Bit);
}

void TDriverOnlineClass::QueueAddDownloaded(const TDeviceList& devices, const std::string& imageFolder,
                                            bool is64Bit) {
  Enqueue(kJobAddDownloaded, devices, imageFolder, {}, is64Bit);
}

// A job already running is not interrupted: RunCycle holds its own reference, so the job stays
// valid to its end but is no longer reported.
void TDriverOnlineClass::ClearQueue() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  queue_.clear();
}

// Call this before queueing. Enqueue leaves the event alone, and a reset made after it could wipe
// out the signal of a job that has already finished, leaving WaitDrained to run into its timeout.
void TDriverOnlineClass::ResetDrained() { drained_->Reset(); }

bool TDriverOnlineClass::WaitDrained(uint32_t milliseconds) { return drained_->Wait(milliseconds); }

bool TDriverOnlineClass::Drained() { return drained_->IsSet(); }

// The list is a copy, but its records are the ones the worker changes; DriversOf gives a copy of a
// device's packages taken under the lock.
TDeviceList TDriverOnlineClass::Devices() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return devices_;
}

// Copies the jobs themselves, so state and error texts stay as they were at this moment. Finished
// jobs appear until a later cycle takes them off the front.
std::vector<TTask> TDriverOnlineClass::Queue() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::vector<TTask> copy;
  for (const TTaskRef& job : queue_) copy.push_back(*job);
  return copy;
}

// Locks because a lookup on the worker clears and refills Drivers, even for a list that belongs to
// the caller.
bool TDriverOnlineClass::AnyDriver(const TDeviceList& devices) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return std::any_of(devices.begin(), devices.end(), [](const TDeviceRef& d) { return !d->Drivers.empty(); });
}

std::vector<TDeviceDriver> TDriverOnlineClass::DriversOf(const TDeviceRef& device) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return device->Drivers;
}

}  // namespace vbx::online
