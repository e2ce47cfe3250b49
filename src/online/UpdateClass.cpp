/*
 * Decides which program and component files differ from a signed JSON update document, queues
 * their downloads and puts the finished downloads in place. CheckUpdate drives this: it gets the
 * document through FetchDocument or from the cached copy, applies ReadGlobals, then passes the
 * parsed JSON to DecideProgram and ComponentsOn, whose Scan hands what is needed to Queue. Items
 * queued there are owned by the pending list while the downloader works with raw pointers to them,
 * and InstallDownload later takes an item from its finished task. The document, the pending list
 * and the running HTTP stream each have a lock of their own, while a recursive lock covers a whole
 * check. A replaced program file stays parked beside the new one until the restart, which passes
 * its path on.
 */
#include "online/UpdateClass.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>

#include "payload/PayloadDigest.h"
#include "payload/SevenZip.h"
#include "core/AppConfig.h"
#include "core/BuildSettings.h"
#include "core/FileHelpers.h"
#include "core/Path.h"
#include "core/ShellHelpers.h"
#include "core/TextHelpers.h"
#include "online/Signature.h"
#include "online/XunleiClass.h"
#include "platform/Platform.h"

namespace vbx::online {

using nlohmann::json;

// The private methods take this wrapper, or a const void pointer that is cast back to json, so
// their signatures name no JSON type.
struct TUpdateClass::Parsed {
  json doc;
};

namespace {

std::string Upper(const std::string& s) { return path::UpperAscii(s); }

// Missing keys, null, arrays and objects all read as empty text. Numbers are accepted where text
// is expected: 12 gives "12", but a fraction comes out with six decimals, so 1.5 gives "1.500000".
std::string Text(const json& o, const char* key) {
  if (!o.is_object()) return {};
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  if (it->is_number()) return std::to_string(it->get<double>());
  return {};
}

// Strings count as true just for the word itself: "True" is true and "1" is false, although the
// number 1 is true. Missing and null read as false.
bool Flag(const json& o, const char* key) {
  if (!o.is_object()) return false;
  auto it = o.find(key);
  if (it == o.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) return path::SameText(Trim(it->get<std::string>()), "true");
  return false;
}

// Null, booleans and unreadable strings give the fallback, so a caller that must tell "unreadable"
// from 0 passes -1.
int64_t Integer(const json& o, const char* key, int64_t fallback = 0) {
  if (!o.is_object()) return fallback;
  auto it = o.find(key);
  if (it == o.end()) return fallback;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number()) {
    // Only a value the 64-bit range holds converts; NaN fails both tests.
    const double value = it->get<double>();
    // The upper bound is exclusive because 2^63 is exact as a double yet one more than int64_t
    // holds, and casting a value outside the range is undefined behaviour.
    if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) return fallback;
    return static_cast<int64_t>(value);
  }
  if (it->is_string()) {
    try {
      // Leading digits are enough: "12 MB" gives 12. Text without a number, or one too large for
      // the type, throws and ends at the fallback.
      return std::stoll(it->get<std::string>());
    } catch (...) {
    }
  }
  return fallback;
}

// A branch size in MiB (unsigned 16-bit); 0 when missing. A value that is no
// whole number of 0-65535 is refused: 0, with `error` saying which.
uint16_t SizeMiB(const json& branch, const char* key, std::string& error) {
  if (!branch.is_object()) return 0;
  auto it = branch.find(key);
  if (it == branch.end() || it->is_null()) return 0;
  // The fallback of -1 puts an unreadable value outside the range, so it is reported instead of
  // passing as a size of 0.
  const int64_t value = Integer(branch, key, -1);
  // The integer test alone covers 65536 or -1. A float is tested again on its own value: 300.7
  // passes as 300, while 65536.5 is refused.
  bool outside = value < 0 || value > 65535;
  // A fraction counts by its whole part; past the 64-bit range, or NaN, is outside too.
  if (it->is_number_float() && !(it->get<double>() > -1.0 && it->get<double>() < 65536.0)) outside = true;
  if (!outside) return static_cast<uint16_t>(value);
  // The first refused value keeps its message; later ones still give 0 but do not overwrite it.
  if (error.empty())
    error = "更新文档中分支“" + Text(branch, "name") + "”的 " + key + " 超出范围（0-65535 MiB）：" +
            (it->is_string() ? it->get<std::string>() : it->dump());
  return 0;
}

// Numbers in quotes are not converted. The result 0 also stands for "no time given", and
// InstallDownload leaves the file time alone in that case.
double Number(const json& o, const char* key) {
  if (!o.is_object()) return 0;
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return 0;
  return it->get<double>();
}

// "enable": the words true/false in any case or a number (0 = false); missing
// or unreadable counts as true.
bool EnableValue(const json& doc) {
  auto it = doc.find("enable");
  if (it == doc.end()) return true;
  std::string text = Text(doc, "enable");
  text = Trim(text);
  if (path::SameText(text, "false")) return false;
  if (path::SameText(text, "true")) return true;
  try {
    size_t used = 0;
    const double value = std::stod(text, &used);
    // The number must use up the whole text: "0" disables, while "0 days" stops after one
    // character and counts as unreadable, hence true.
    if (used == text.size()) return value != 0;
  } catch (...) {
  }
  return true;
}

// Each digit 0-7 sets the bit of that number and other characters are ignored: "02" gives 1 + 4 =
// 5. Text without such a digit gives 0, which matches no mask in Scan.
uint8_t TagsOf(const std::string& tags) {
  uint8_t set = 0;
  for (char c : tags)
    if (c >= '0' && c <= '7') set |= static_cast<uint8_t>(1u << (c - '0'));
  return set;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Running up to and including text.size() keeps the last line even when it is empty: "a\r\nb"
  // gives two lines, "a\n" gives "a" and an empty one, and empty text gives one empty line.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The cached copy in the hash list: one line with the signature and the bytes
// as served, so it is checked again every time it is used.
constexpr const char* kCacheTag = "ed25519:";
// The configuration key of the highest document serial accepted.
constexpr const char* kSerialKey = "UpdateSerial";

// "serial": a positive integer inside the signed bytes; 0 when there is none.
int64_t SerialOf(const std::string& raw) {
  // Text that does not parse, a root that is no object and a fraction all end at 0, which
  // Acceptable refuses.
  try {
    const json doc = json::parse(raw);
    if (!doc.is_object()) return 0;
    auto it = doc.find("serial");
    if (it == doc.end() || !it->is_number_integer()) return 0;
    // The library stores non-negative integers as unsigned, so a value above INT64_MAX has to be
    // caught here before it could turn negative in the cast.
    if (it->is_number_unsigned())
      return it->get<uint64_t>() > uint64_t(INT64_MAX) ? 0 : static_cast<int64_t>(it->get<uint64_t>());
    return std::max<int64_t>(0, it->get<int64_t>());
  } catch (...) {
    return 0;
  }
}

// A relative path that stays inside the program folder; nothing otherwise.
std::optional<std::string> InsideProgramDir(const std::string& relative) {
  return SafeEntryPath(relative);
}

}  // namespace

// CachedCopy takes this apart again by cutting at the first colon after the tag, so the signature
// text must not contain a colon itself.
std::string CacheEntry(const std::string& raw, const std::string& signature) {
  return kCacheTag + signature + ":" + Base64Encode(raw);
}

UpdateServer DefaultUpdateServer() {
  const BuildSettings& s = Settings();
  // The variable replaces both roots but not the key, so documents from that server must still
  // verify against the build's key. FetchDocument appends the folder name directly, so the value
  // has to end with a slash.
  if (const auto root = platform::Env().Variable(kUpdateServerVariable); root && !Trim(*root).empty())
    return {Trim(*root), Trim(*root), s.updatePublicKey};
  return {"https://" + s.updateHost + ":9030/", "http://" + s.updateHost + ":90/",
          s.updatePublicKey};
}

TUpdateClass::TUpdateClass(TAppConfig& config, TXunleiClass& downloads, IHttpTransport& http,
                           IFileOps& fileOps)
    : server(DefaultUpdateServer()),
      config_(config),
      downloads_(downloads),
      http_(http),
      fileOps_(fileOps),
      doneEvent_(platform::Clock().NewEvent(true)),
      abortEvent_(platform::Clock().NewEvent(true)) {
  // Nothing is being downloaded yet, so a wait for completion must not block. CheckUpdate resets
  // the event when downloads start and DownloadsDone sets it again.
  doneEvent_->Set();
}

// Setting the event first releases a thread that waits for the downloads. Clearing the list frees
// the items whose raw pointers went to downloads_, so no task may still be using them. The restart
// comes last and still reads config_, which therefore has to outlive this object.
TUpdateClass::~TUpdateClass() {
  doneEvent_->Set();
  {
    std::lock_guard<std::mutex> guard(pendingLock_);
    pending_.clear();
  }
  if (restartAtExit) RestartAfterUpdate();
}

std::string TUpdateClass::Document() const {
  std::lock_guard<std::mutex> guard(docLock_);
  return document_;
}

size_t TUpdateClass::PendingCount() {
  std::lock_guard<std::mutex> guard(pendingLock_);
  return pending_.size();
}

std::string TUpdateClass::HistoryText() const {
  std::string text;
  for (size_t i = 0; i < HistoryLines.size(); ++i) {
    if (i) text += "\r\n";
    text += HistoryLines[i];
  }
  return text;
}

// Without a hook the network counts as reachable.
bool TUpdateClass::Reachable() const { return !hooks.networkReachable || hooks.networkReachable(); }
bool TUpdateClass::StopAsked() const {
  return aborted_ || (hooks.stopRequested && hooks.stopRequested());
}

std::string TUpdateClass::LastError() const {
  std::lock_guard<std::mutex> guard(docLock_);
  return error_;
}

// Keeps the latest reason, and an empty text clears it. It takes docLock_, which is not recursive,
// so it must not be called with that lock held.
void TUpdateClass::Refuse(const std::string& why) {
  std::lock_guard<std::mutex> guard(docLock_);
  error_ = why;
}

// The higher of the stored and the in-memory serial counts: with 41 in the configuration and 43
// accepted in this run the result is 43. The in-memory value matters when there is no
// configuration file or writing to it failed. Unreadable stored text counts as 0.
int64_t TUpdateClass::AcceptedSerial() {
  int64_t stored = 0;
  if (!config_.ConfigFile.empty()) {
    const std::string text = Trim(config_.ReadConfig(kSerialKey).value_or(""));
    stored = std::max<int64_t>(0, std::strtoll(text.c_str(), nullptr, 10));
  }
  return std::max(stored, acceptedSerial_.load());
}

bool TUpdateClass::Acceptable(const std::string& raw, const std::string& signature, bool fetched,
                              int64_t& serial) {
  // The output stays 0 until the signature has been verified, so a serial is never taken from
  // unsigned bytes.
  serial = 0;
  if (server.publicKey.empty()) {
    Refuse(kErrNoUpdateKey);
    return false;
  }
  if (!VerifyEd25519(server.publicKey, raw, signature)) {
    Refuse(fetched ? kErrBadSignature : kErrBadCache);
    return false;
  }
  // An equal serial passes the comparison below: after 12 was accepted, 12 may be fetched again
  // while 11 is refused. A cached copy is not compared at all, it just needs a positive serial.
  serial = SerialOf(raw);
  if (serial <= 0) {
    Refuse(kErrNoSerial);
    return false;
  }
  // An older document, even one the maker signed, is a replay: its program and
  // components would take this installation back.
  if (fetched && serial < AcceptedSerial()) {
    Refuse(kErrOlderSerial);
    return false;
  }
  return true;
}

// Two forms are kept: the trimmed text is what gets parsed, the untouched bytes are what the
// signature covers. Caching the trimmed form instead could make the signature fail on the next
// load.
void TUpdateClass::SetDocument(const std::string& raw, const std::string& signature,
                               const std::string& url) {
  std::lock_guard<std::mutex> guard(docLock_);
  document_ = Trim(raw);
  documentRaw_ = raw;
  documentSig_ = signature;
  // The cached copy arrives without an address, so relative links in it resolve against the last
  // address a document was fetched from, if there is one.
  if (!url.empty()) documentUrl_ = url;
}

// The address is kept on purpose of reuse: CheckComponents fetches from it again when the text is
// gone.
void TUpdateClass::ClearDocument() {
  std::lock_guard<std::mutex> guard(docLock_);
  document_.clear();
  documentRaw_.clear();
  documentSig_.clear();
}

std::string TUpdateClass::CachedCopy() {
  const std::string entry = config_.Branch;
  if (entry.empty()) return {};
  std::string raw, signature;
  // The search starts behind the tag because the tag ends in a colon itself. In "ed25519:SIG:QUJD"
  // it finds the second colon, giving the signature "SIG" and the bytes "ABC". An entry shorter
  // than the tag simply yields npos.
  const size_t colon = entry.find(':', std::strlen(kCacheTag));
  if (entry.rfind(kCacheTag, 0) == 0 && colon != std::string::npos) {
    signature = entry.substr(std::strlen(kCacheTag), colon - std::strlen(kCacheTag));
    if (auto bytes = Base64Decode(entry.substr(colon + 1))) raw = *bytes;
  }
  int64_t serial = 0;
  if (raw.empty() || !Acceptable(raw, signature, false, serial)) {
    // With a key in the build, an undecodable entry and one that Acceptable refused are both
    // reported as a bad cache, replacing the narrower reason.
    if (!server.publicKey.empty()) Refuse(kErrBadCache);
    return {};
  }
  return raw;
}

bool TUpdateClass::LoadCachedCopy() {
  const std::string raw = CachedCopy();
  if (raw.empty()) return false;
  const std::string entry = config_.Branch;
  // No npos check is needed: CachedCopy returned bytes, so the entry has the tag and this colon.
  // That holds as long as config_.Branch does not change between the two reads.
  const size_t colon = entry.find(':', std::strlen(kCacheTag));
  SetDocument(raw, entry.substr(std::strlen(kCacheTag), colon - std::strlen(kCacheTag)), "");
  return true;
}

std::string TUpdateClass::ResolveUrl(const std::string& base, const std::string& relative) {
  const std::string b = Trim(base), r = Trim(relative);
  if (auto combined = http_.CombineUrl(b, r)) return *combined;
  // When the transport cannot combine the two, the base is cut after its last slash and just the
  // last segment of the relative part is added: "root/vbx1/update.json" with "soft/list.json"
  // becomes "root/vbx1/list.json".
  const size_t slash = b.rfind('/');
  const std::string head = slash == std::string::npos ? std::string() : Trim(b.substr(0, slash + 1));
  const size_t rs = r.rfind('/');
  return head + Trim(rs == std::string::npos ? r : r.substr(rs + 1));
}

// The bytes of one GET as served (the document is UTF-8 whatever the headers say).
int TUpdateClass::GetText(const std::string& url, std::string& body, bool& cutShort) {
  // The body is filled after a complete read and stays empty otherwise. A return of 0 means no
  // usable answer, and cutShort tells a requested stop from a plain failure, since callers go on
  // to another attempt after the latter.
  body.clear();
  if (StopAsked()) {
    cutShort = true;
    return 0;
  }
  HttpRequest request;
  request.url = url;
  request.timeoutMs = 10000;
  uint32_t error = 0;
  std::unique_ptr<IHttpStream> stream = http_.Get(request, error);
  if (!stream) {
    cutShort = StopAsked();
    return 0;
  }
  {
    // Publishing the pointer lets AbortRequest interrupt a blocking Read from another thread.
    std::lock_guard<std::mutex> guard(streamLock_);
    stream_ = stream.get();
  }
  std::string bytes;
  char buffer[16384];
  bool broken = false;
  for (;;) {
    const int64_t got = stream->Read(buffer, sizeof buffer);
    if (got < 0) {
      broken = true;
      break;
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
    // The limit is 16 x 2^20 = 16777216 bytes. It is tested after the append, so memory use can
    // pass it by at most one buffer.
    if (bytes.size() > (16u << 20)) {  // no document is this large
      broken = true;
      break;
    }
  }
  {
    // The pointer is withdrawn under the lock before the stream is destroyed on return, otherwise
    // AbortRequest could call into a freed object.
    std::lock_guard<std::mutex> guard(streamLock_);
    stream_ = nullptr;
  }
  // Tested before the broken flag, because an aborted stream may also end with a read error and
  // would then be taken for an ordinary failure.
  if (StopAsked()) {
    cutShort = true;
    return 0;
  }
  if (broken) return 0;
  body = std::move(bytes);
  // The body is filled for other statuses too, such as an error page, so callers have to compare
  // the status with 200 before using it.
  return stream->Status();
}

// One attempt: the document and its signature. The signature covers the bytes
// exactly as served; an unsigned, wrongly signed or older document is treated
// as not received, and without a key in the build nothing is accepted.
bool TUpdateClass::FetchAttempt(const std::string& url, bool& cutShort) {
  std::string raw;
  // Just the document's own status is remembered, not that of the signature request; CheckUpdate
  // consults it before it falls back to the cached copy.
  lastStatus_ = GetText(url, raw, cutShort);
  if (cutShort || lastStatus_ != 200) return false;
  if (server.publicKey.empty()) {
    Refuse(kErrNoUpdateKey);
    return false;
  }
  std::string signature;
  const int status = GetText(url + ".sig", signature, cutShort);
  if (cutShort) return false;
  signature = Trim(signature);
  int64_t serial = 0;
  if (status != 200) {
    Refuse(kErrBadSignature);
    return false;
  }
  if (!Acceptable(raw, signature, true, serial)) return false;
  if (serial > AcceptedSerial()) {
    // Set before the write, so that the serial counts for this run even if the configuration
    // cannot be written.
    acceptedSerial_ = serial;
    try {
      if (!config_.ConfigFile.empty()) config_.WriteConfig(kSerialKey, std::to_string(serial));
    } catch (...) {
      // Kept for this run at least.
    }
  }
  SetDocument(raw, signature, url);
  return true;
}

bool TUpdateClass::FetchDocument(bool& cutShort) {
  // With the channel "beta" the attempts are: HTTPS with "vbx1_beta", HTTPS with "vbx1", then HTTP
  // with "vbx1". Without a channel the first two are the same address. The signature and serial
  // checks are identical for each attempt, whatever the protocol.
  UseHttps = true;
  const std::string channel = config_.Channel;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (StopAsked()) {
      cutShort = true;
      return false;
    }
    if (attempt == 3) UseHttps = false;
    const std::string root = UseHttps ? server.httpsRoot : server.httpRoot;
    const std::string folder = attempt == 1 && !channel.empty() ? "vbx1_" + channel : "vbx1";
    if (FetchAttempt(root + folder + "/update.json", cutShort)) return true;
    if (cutShort) return false;
    // A failed attempt leaves the held document untouched, so it is dropped here; a document left
    // in memory would look like the result of this fetch.
    ClearDocument();
  }
  return false;
}

void TUpdateClass::AbortRequest() {
  // The flag is set before the stream is aborted, so GetText finds it when its Read returns. The
  // event ends the pause between two retries in CheckUpdate. Holding streamLock_ during Abort
  // keeps the stream alive, since GetText needs that lock before it can release it.
  aborted_ = true;
  abortEvent_->Set();
  std::lock_guard<std::mutex> guard(streamLock_);
  if (stream_) stream_->Abort();
}

void TUpdateClass::CacheDocument(bool fromTaskThread) {
  if (!fromTaskThread) return;
  std::string raw, signature;
  {
    std::lock_guard<std::mutex> guard(docLock_);
    // After ClearDocument there is nothing to store, and the copy already in the configuration
    // must stay as the fallback.
    if (document_.empty()) return;
    raw = documentRaw_;
    signature = documentSig_;
  }
  if (raw.empty() || signature.empty()) return;
  // The original bytes and signature are written, so CachedCopy can verify them again. docLock_ is
  // already released here.
  config_.SetBranch(CacheEntry(raw, signature));
}

void TUpdateClass::DownloadsDone() {
  {
    std::lock_guard<std::mutex> guard(pendingLock_);
    // The list is emptied before the event is set, so a thread woken by it finds PendingCount at
    // 0. This also frees the items, and pointers to them from Queue are invalid afterwards.
    pending_.clear();
  }
  doneEvent_->Set();
}

// Finds the item by address, not by key, and erasing it destroys it, so the caller must not use
// the pointer again.
void TUpdateClass::RemovePending(const TModuleItem* item) {
  std::lock_guard<std::mutex> guard(pendingLock_);
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->second.get() == item) {
      pending_.erase(it);
      return;
    }
  }
}

bool TUpdateClass::ReadGlobals(const Parsed& parsed, uint8_t mask, bool) {
  const json& doc = parsed.doc;
  ServiceEnabled = EnableValue(doc);
  if (!ServiceEnabled) {
    // Dropping the document of a disabled service makes the next check fetch afresh, so it notices
    // when the service is enabled again.
    ClearDocument();
    return false;
  }
  if (doc.contains("DefaultMode")) config_.DefaultMode = static_cast<int>(Integer(doc, "DefaultMode"));
  const std::string base = DocumentUrl();
  if (hooks.imageCatalogue) {
    const std::string os = Trim(Text(doc, "os"));
    // The hooks are called even when the document names no catalogue; the address is then empty.
    hooks.imageCatalogue(os.empty() ? std::string() : ResolveUrl(base, os), Flag(doc, "enabledos"),
                         Trim(Text(doc, "ossha256")));
  }
  if (hooks.softwareCatalogue) {
    const std::string soft = Trim(Text(doc, "soft"));
    hooks.softwareCatalogue(soft.empty() ? std::string() : ResolveUrl(base, soft),
                            Trim(Text(doc, "softsha256")));
  }
  // With mask 0 the global settings are applied, and false tells CheckUpdate to leave program and
  // components alone.
  return mask != 0;
}

void TUpdateClass::Queue(std::unique_ptr<TModuleItem> item, uint8_t owner) {
  // Address and hash together identify a download, so the same address with another hash is queued
  // as a new item.
  const std::string key = item->Url + item->Hash;
  // The pointer is taken before the move, because pending_ becomes the owner. It stays valid until
  // RemovePending, DownloadsDone or the destructor drops the item.
  TModuleItem* raw = item.get();
  {
    std::lock_guard<std::mutex> guard(pendingLock_);
    // An item already queued is not downloaded twice.
    if (pending_.count(key)) return;
    pending_[key] = std::move(item);
  }
  const uint8_t title = hooks.titleSelector ? hooks.titleSelector() : 0;
  // Called after pendingLock_ is released; that lock is not recursive, so a call back into
  // RemovePending from the same thread would deadlock if it were still held.
  downloads_.AddTask(raw, kDownModule, title, owner);
}

void TUpdateClass::DecideProgram(const Parsed& parsed, bool checkOnly, uint8_t owner) {
  // The caller must have checked that "update" exists and is an object: on a const json,
  // operator[] with a missing key is undefined.
  const json& u = parsed.doc["update"];
  auto& fs = platform::Files();
  const std::string program = config_.ProgramPath;
  const std::string local = fs.FileVersion(program);
  TModuleItem item;
  item.Kind = 0;
  item.Name = Trim(Text(u, "name"));
  item.Time = Text(u, "time");
  item.Version = Trim(Text(u, "ver"));
  const std::string url = Trim(Text(u, "url"));
  item.Url = url.empty() ? std::string() : ResolveUrl(DocumentUrl(), url);
  item.History = Text(u, "history");
  item.Silent = Flag(u, "silent");
  item.Hash = Trim(Text(u, "filehash"));
  item.FullDigest = Trim(Text(u, "filesha256"));
  item.Size = std::max<int64_t>(0, Integer(u, "filesize"));
  item.FileTime = Number(u, "filetime");
  const std::string published = Trim(Text(u, "hash"));
  const std::string digest = FileDigest(program);
  // Never to a lower version, and never without a version to compare: a
  // changed file is replaced by the published one of the same or a newer version.
  const int order = CompareVersion(item.Version, local);
  // Comparing the version with itself shows whether it can be read at all; a result other than 0
  // means it cannot be compared. For the order, 1 means the published version is newer and 2 that
  // it is older. Published 2.1 over local 2.0 updates even with equal digests, 2.0 over 2.1 never
  // does, and equal versions update just when the digests differ.
  const bool versioned = CompareVersion(item.Version, item.Version) == 0;
  if (!versioned || order == 2) {
    item.NeedUpdate = false;
  } else if (Upper(digest) != Upper(published)) {
    item.NeedUpdate = true;
  } else {
    item.NeedUpdate = order == 1;
  }
  if (item.NeedUpdate) {
    // An update that cannot be fetched is not reported as needed. With checkOnly the flag is still
    // set, but nothing is queued.
    item.NeedUpdate = Reachable() && !item.Url.empty();
    if (item.NeedUpdate && !checkOnly) Queue(std::make_unique<TModuleItem>(item), owner);
  } else if (platform::Env().Arguments().empty()) {
    // The digest goes on record just when the file matches the published hash, so a changed
    // program is not recorded as the expected one. An empty digest is excluded because it would
    // equal a missing "hash".
    if (!VerifyFile(config_, program) && !digest.empty() && Upper(digest) == Upper(published))
      RecordDigest(config_, program);
  }
  // Stored even when no update is needed, so the published name, version and history can still be
  // read.
  ProgramItem = item;
}

// Rule R for one file.
bool TUpdateClass::Needed(const std::string& file, const void* entryPtr, uint8_t mode) {
  const json& entry = *static_cast<const json*>(entryPtr);
  // Verification and mode decide together. Mode 0 takes files that fail it, mode 1 takes verified
  // files that differ from the entry, and mode 2 takes both. Any other mode takes nothing.
  const bool verified = VerifyFile(config_, file);
  if (mode == 0) return !verified;
  if (mode != 1 && mode != 2) return false;
  if (!verified) return mode == 2;
  const std::string hash = Trim(Text(entry, "hash"));
  if (!hash.empty() && Upper(hash) != Upper(FileDigest(file))) return true;
  // A size is compared only when the entry gives one.
  if (entry.contains("size") && Integer(entry, "size", -1) != GetFileSize64(file)) return true;
  // The version counts when both sides have one and the entry's is newer: 1.3 over 1.2 makes the
  // file needed, 1.2 over 1.3 does not.
  const std::string ver = Trim(Text(entry, "ver"));
  if (!ver.empty()) {
    const std::string have = platform::Files().FileVersion(file);
    if (!have.empty() && CompareVersion(ver, have) == 1) return true;
  }
  return false;
}

// Without history text the name is left out too. Otherwise a section is the name, its lines and an
// empty line that separates it from the next.
void TUpdateClass::AddHistory(const std::string& name, const std::string& history) {
  if (history.empty()) return;
  if (!name.empty()) HistoryLines.push_back(name);
  for (const auto& line : Lines(history)) HistoryLines.push_back(line);
  HistoryLines.emplace_back();
}

// The result says whether something is needed, not whether it was queued: with checkOnly, without
// a network, or for an entry lacking hash or address it is true although nothing is downloaded.
bool TUpdateClass::Scan(const void* listPtr, uint8_t mask, bool checkOnly, uint8_t mode,
                        uint8_t owner) {
  const json& list = *static_cast<const json*>(listPtr);
  const std::string programDir = path::IncludeTrailingDelimiter(config_.ProgramDir);
  auto& fs = platform::Files();
  bool result = false;
  for (const json& entry : list) {
    if (!entry.is_object()) continue;
    // Only kinds 1 and 2 exist; a larger number is not cut down to one of them.
    const int64_t type = Integer(entry, "type", -1);
    const int kind = type == 1 || type == 2 ? static_cast<int>(type) : -1;
    const uint8_t tags = TagsOf(Text(entry, "tags"));
    // One shared bit is enough: tags "02" give 5, which passes mask 1 or 4 but not 2. An entry
    // without tags is skipped under any mask.
    if ((tags & mask) == 0) continue;
    const std::string name = Trim(Text(entry, "name"));
    bool needed = false;
    std::vector<std::string> files;
    std::string dir;
    if (kind == 1) {
      auto safe = InsideProgramDir(name);
      if (name.empty() || !safe) continue;  // nothing outside the program folder
      const std::string file = programDir + *safe;
      // The scan removes such a file itself; the entry then neither counts as needed nor adds
      // history.
      if (Flag(entry, "delete")) {
        fs.RemoveFile(file);
        continue;
      }
      needed = Needed(file, &entry, mode);
    } else if (kind == 2) {
      dir = Trim(Text(entry, "dir"));
      std::string safeDir;
      // An empty "dir" stands for the program folder itself, whereas one that leads outside it
      // drops the whole package.
      if (!dir.empty()) {
        auto safe = InsideProgramDir(dir);
        if (!safe) continue;
        safeDir = *safe;
      }
      auto it = entry.find("file");
      if (it == entry.end() || !it->is_array()) continue;
      for (const json& member : *it) {
        const std::string memberName = Trim(Text(member, "name"));
        // Members are checked on their own as well, because a checked directory does not stop a
        // member name from climbing out of it.
        auto safeMember = InsideProgramDir(memberName);
        if (memberName.empty() || !safeMember) continue;
        const std::string file =
            safeDir.empty() ? programDir + *safeMember : programDir + safeDir + "\\" + *safeMember;
        if (Flag(member, "delete")) {
          fs.RemoveFile(file);
          continue;
        }
        if (Needed(file, &member, mode)) {
          // Just the members that need it are listed, and InstallDownload passes this list to the
          // extraction, which leaves the others in the package as they are.
          files.push_back(*safeMember);
          needed = true;
        }
      }
      // From here on the checked path is used, not the text from the document, since LocalDir
      // below is built from it.
      dir = safeDir;
    } else {
      continue;
    }
    if (!needed) continue;
    result = true;
    AddHistory(name, Trim(Text(entry, "history")));
    if (checkOnly || !Reachable()) continue;
    auto item = std::make_unique<TModuleItem>();
    item->Kind = static_cast<uint8_t>(kind);
    item->Name = name;
    // Dereferencing is fine without a test: an entry of kind 1 whose name fails this check was
    // skipped above.
    if (kind == 1) item->LocalFile = programDir + *InsideProgramDir(name);
    if (kind == 2) item->LocalDir = path::IncludeTrailingDelimiter(programDir + dir);
    item->Files = files;
    item->Hash = Trim(Text(entry, "hash"));
    item->FullDigest = Trim(Text(entry, "sha256"));
    // The size of the download: a single file's own size, a directory
    // package's archive size.
    item->Size = std::max<int64_t>(0, Integer(entry, "size"));
    const std::string url = Trim(Text(entry, "url"));
    item->Url = url.empty() ? std::string() : ResolveUrl(DocumentUrl(), url);
    item->FileTime = Number(entry, "time");
    item->Tags = tags;
    item->History = Trim(Text(entry, "history"));
    // Both parts are required because they form the key in Queue.
    if (!item->Hash.empty() && !item->Url.empty()) Queue(std::move(item), owner);
  }
  return result;
}

bool TUpdateClass::ComponentsOn(const Parsed& parsed, uint8_t mask, bool checkOnly, uint8_t mode,
                                uint8_t owner) {
  const json& doc = parsed.doc;
  // CheckUpdate already holds the queue lock when it calls this, so the lock has to nest, and each
  // LockQueue needs its own UnlockQueue on the normal and the exception path.
  downloads_.LockQueue();
  bool result = false;
  try {
    auto basic = doc.find("basic");
    if (basic != doc.end() && basic->is_array()) {
      const bool f = Scan(&*basic, mask, checkOnly, mode, owner);
      // Complete means the scan found nothing needed. If the document has no "basic" array, the
      // flag keeps its earlier value.
      BasicComplete = !f;
      result = f;
    }
    auto branch = doc.find("branch");
    // Just the exact mask 4 leaves the branches out; a combination such as 5 still includes them.
    if (mask != 4 && branch != doc.end() && branch->is_array()) {
      Branches.clear();
      // Cleared before the loop because SizeMiB keeps an earlier message and would otherwise hold
      // on to one from the previous document.
      DocumentError.clear();
      for (const json& b : *branch) {
        TBranchItem item;
        item.Id = 0;
        item.Name = Text(b, "name");
        item.Info = Text(b, "Info");
        item.UDSize = SizeMiB(b, "UDSize", DocumentError);
        item.EFISize = SizeMiB(b, "EFISize", DocumentError);
        Branches.push_back(item);
      }
      if (!Branches.empty()) {
        // The first branch is the default, also when there is a single one or no selection
        // handler.
        CurrentBranch = Branches.front();
        uint8_t chosen = 0;
        if (Branches.size() >= 2 && OnSelectBranch && OnSelectBranch(chosen)) {
          for (const auto& b : Branches)
            if (b.Id == chosen) {
              CurrentBranch = b;
              break;
            }
        }
      }
      const char* typeName = kBranchTypeNames[0];
      for (const json& b : *branch) {
        if (!path::SameText(Trim(Text(b, "type")), typeName)) continue;
        auto files = b.find("file");
        if (b.is_object() && files != b.end() && files->is_array()) {
          const bool o = Scan(&*files, mask, checkOnly, mode, owner);
          BranchComplete = !o;
          if (o) {
            AddHistory(Trim(Text(b, "name")), Trim(Text(b, "history")));
            result = true;
          }
        }
        // The first branch of the wanted type ends the search, even if it has no file list.
        break;
      }
    }
  } catch (...) {
    downloads_.UnlockQueue();
    throw;
  }
  downloads_.UnlockQueue();
  return result;
}

bool TUpdateClass::CheckComponents(uint8_t mask, bool checkOnly, uint8_t mode, uint8_t owner) {
  // CheckUpdate calls this while holding the same lock, so it must be recursive.
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (Document().empty()) {
    if (Reachable() && !DocumentUrl().empty()) {
      bool cut = false;
      // A fetch that was stopped ends the check, while one that merely failed goes on to the
      // cached copy.
      if (!FetchAttempt(DocumentUrl(), cut) && cut) return false;
    }
    if (Document().empty()) LoadCachedCopy();
    if (Document().empty()) return false;
  }
  Parsed parsed;
  try {
    parsed.doc = json::parse(Document());
    if (!parsed.doc.is_object()) throw std::runtime_error("not an object");
  } catch (...) {
    // Unusable text is dropped, otherwise each later call would find it and fail again without
    // fetching.
    ClearDocument();
    return false;
  }
  return ComponentsOn(parsed, mask, checkOnly, mode, owner);
}

bool TUpdateClass::CheckUpdate(uint8_t mask, bool checkOnly, uint8_t mode, uint8_t owner) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Results of the previous check are reset first. The return value covers the components alone;
  // whether the program needs an update is in ProgramItem.NeedUpdate.
  ServiceEnabled = true;
  BasicComplete = false;
  BranchComplete = false;
  HistoryLines.clear();
  // An earlier AbortRequest would otherwise end this check before its first request.
  aborted_ = false;
  abortEvent_->Reset();
  Refuse("");
  bool result = false;
  // Without a fixed installation nothing is fetched or compared, and both parts are reported as
  // complete.
  if (!config_.FixedInstall) {
    BasicComplete = true;
    BranchComplete = true;
    return false;
  }
  bool triedCache = false;
  for (int retry = 0;; ++retry) {
    bool cut = false;
    bool skipStart = false;
    // Bit 0 of the mask stands for the program itself. Without it, and with a document already in
    // memory, checking the components is enough.
    if ((mask & 1) || Document().empty()) {
      if (Document().empty()) FetchDocument(cut);
      if (!cut) {
        if (Document().empty()) triedCache = LoadCachedCopy();
        if (!Document().empty()) {
          Parsed parsed;
          bool ok = false;
          try {
            parsed.doc = json::parse(Document());
            ok = parsed.doc.is_object();
          } catch (...) {
          }
          // The cached copy gets one chance to replace a document that does not parse. If it
          // cannot be loaded either, parsing the cleared text throws and ok stays false.
          if (!ok && lastStatus_ == 200 && !config_.Branch.empty() && !triedCache) {
            triedCache = true;
            if (!LoadCachedCopy()) ClearDocument();
            try {
              parsed.doc = json::parse(Document());
              ok = parsed.doc.is_object();
            } catch (...) {
            }
          }
          if (!ok) {
            ClearDocument();
          } else if (!ReadGlobals(parsed, mask, checkOnly)) {
            if (!ServiceEnabled && checkOnly) skipStart = true;
          } else {
            // Reset here because a document without an "update" object never reaches DecideProgram
            // and would leave the old answer standing.
            ProgramItem.NeedUpdate = false;
            downloads_.LockQueue();
            try {
              auto u = parsed.doc.find("update");
              if ((mask & 1) && u != parsed.doc.end() && u->is_object())
                DecideProgram(parsed, checkOnly, owner);
              result = ComponentsOn(parsed, mask, checkOnly, mode, owner);
            } catch (...) {
              downloads_.UnlockQueue();
              throw;
            }
            downloads_.UnlockQueue();
            // The handler runs after the queue is unlocked, but lock_ is still held; since that is
            // recursive, the handler may start another check on the same thread.
            if (checkOnly && Reachable() &&
                (ProgramItem.NeedUpdate || !BasicComplete || !BranchComplete) && OnUpdateFound)
              OnUpdateFound();
          }
        }
      }
    } else {
      result = CheckComponents(mask, checkOnly, mode, owner);
    }
    // The download start.
    if (!checkOnly && mask != 0 && !skipStart && PendingCount() > 0) {
      // Reset before the hook runs: DownloadsDone may set the event as soon as downloads begin,
      // and a reset after that would lose the signal.
      doneEvent_->Reset();
      if (hooks.downloadStarted) hooks.downloadStarted(owner);
    }
    // Another round makes sense just when no document was obtained although the service is
    // enabled, the network is there and nobody asked to stop.
    if (cut || !Document().empty() || !ServiceEnabled || !Reachable() || retry >= 3) break;
    // The pauses are 500, 1000 and 1500 ms, so a check makes at most four rounds. Waiting on the
    // abort event lets AbortRequest end a pause early.
    if (abortEvent_->Wait(500u * static_cast<uint32_t>(retry + 1)) || StopAsked()) break;
  }
  return result;
}

bool TUpdateClass::InstallDownload(TMyDownTaskInfo& task) {
  // A false result normally comes with a text in installError_. The exception is a program file
  // older than the installed one, which returns false with the text left empty.
  installError_.clear();
  auto fail = [this](const char* text) {
    installError_ = text;
    return false;
  };
  TModuleItem* item = task.Module();
  if (!item) return fail("No module item");
  auto& fs = platform::Files();
  const std::string library = ArchiveLibraryPath(config_);
  const std::string& password = Settings().archivePassword;
  switch (item->Kind) {
    case 0: {
      std::string fresh = task.Path;
      if (TSevenZipClass::IsSevenZipFile(task.Path)) {
        std::string error;
        const std::string work = path::IncludeTrailingDelimiter(config_.WorkDir);
        fresh = work + kProgramFile;
        // A leftover from an earlier run is removed first, so that finding the file after
        // extraction shows it came from this archive.
        fs.RemoveFile(fresh);
        if (!TSevenZipClass::ExtractArchive(library, task.Path, work, {}, &error, password))
          return fail("File extract error");
        if (!fs.FileExists(fresh)) return fail("Program file not in archive");
      }
      const std::string program = config_.ProgramPath;
      // The file itself must not be older than the running program either.
      if (CompareVersion(fs.FileVersion(fresh), fs.FileVersion(program)) == 2) return false;
      const std::string temp = MakeTempFileName("vbx", false);
      if (temp.empty()) return fail("Temporary file error");
      // The temporary name serves as a unique extension: for "vbx1.tmp" the program "prog.exe" is
      // parked as "prog.vbx1.tmp" in its own folder. Windows lets a running program file be
      // renamed but not overwritten, hence the detour.
      const std::string parked = path::ChangeFileExt(program, "." + path::ExtractFileName(temp));
      if (!fileOps_.Move(program, parked, false)) return fail("Program file rename error");
      if (!fileOps_.Move(fresh, program, false)) {
        // The program file must not go missing: the parked one goes back.
        fileOps_.Move(parked, program, false);
        return fail("Program file move error");
      }
      if (item->FileTime > 0) fileOps_.SetLastWriteLocal(program, item->FileTime);
      // Must follow the move, because the digest is taken for whatever file lies at the program
      // path at that moment.
      RecordDigest(config_, program);
      // The parked file is not deleted here, as the running process may still be using it.
      // RestartAfterUpdate needs this path and does nothing without it.
      OldProgramFile = parked;
      ProgramItem.NeedUpdate = false;
      return true;
    }
    case 1: {
      const std::string folder = path::ExtractFileDir(item->LocalFile);
      if (!fs.DirExists(folder)) ForceDirectories(folder);
      // If the download went straight to its final place, copying is pointless and the removal
      // below would delete the installed file.
      if (!path::SameText(task.Path, item->LocalFile)) {
        if (!fileOps_.Copy(task.Path, item->LocalFile)) return fail("File copy error");
        fs.RemoveFile(task.Path);
      }
      task.Consumed = true;
      if (item->FileTime > 0) fileOps_.SetLastWriteLocal(item->LocalFile, item->FileTime);
      RecordDigest(config_, item->LocalFile);
      return true;
    }
    case 2: {
      std::string error;
      if (!TSevenZipClass::ExtractArchive(library, task.Path, item->LocalDir, item->Files, &error,
                                          password))
        return fail("File extract error");
      // Digests are recorded for the listed members alone, since those are the ones requested from
      // the archive.
      for (const auto& name : item->Files)
        RecordDigest(config_, path::IncludeTrailingDelimiter(item->LocalDir) + name);
      return true;
    }
  }
  return fail("Unknown module kind");
}

void TUpdateClass::RestartAfterUpdate() {
  // Nothing happens unless InstallDownload replaced the program in this run and the parked file
  // still exists.
  if (OldProgramFile.empty() || !platform::Files().FileExists(OldProgramFile)) return;
  // The quotes keep a path with spaces together as one argument for the new program.
  LaunchAndExit(config_.ProgramPath, "\"" + OldProgramFile + "\"");
}

std::string UpdateFoundText(const TModuleItem& program, const std::string& historyText) {
  std::string text;
  if (program.NeedUpdate) {
    text = "检测到新版本：" + program.Version;
    if (!program.Time.empty()) text += "\r\n\r\n更新时间：" + program.Time;
    if (!program.History.empty()) text += "\r\n\r\n主程序\r\n" + program.History;
  }
  text = Trim(text);
  if (!text.empty()) text += "\r\n\r\n";
  text += Trim(historyText);
  // Ensures a blank line before the question. Without history the text already ends in one, so it
  // is not doubled, and when there is neither a program update nor history the question stands
  // alone.
  if (!text.empty() && text.size() >= 4 && text.compare(text.size() - 4, 4, "\r\n\r\n") != 0)
    text += "\r\n\r\n";
  return text + "是否立即更新最新版本？";
}

std::string UpdateTaskEndText(bool nothingNeeded, const std::string& errorText, bool programStaged) {
  // The order sets the priority: an error text wins over a staged program, so a partly failed run
  // does not announce that the program will close.
  if (nothingNeeded) return "程序所有组件已经存在，无需下载。";
  if (!errorText.empty()) return errorText;
  if (programStaged) return "程序所有组件下载完成，将关闭程序以进行组件更新。";
  return "程序所有组件下载完成。";
}

}  // namespace vbx::online
