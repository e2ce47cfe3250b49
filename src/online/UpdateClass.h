// The update service: fetches the update document, decides the program update
// and which components are missing, damaged or outdated, queues their
// downloads and installs what the download queue hands back.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Download.h"
#include "online/UpdateItems.h"
#include "platform/Clock.h"

namespace vbx {
class TAppConfig;
}

namespace vbx::online {

class TXunleiClass;
struct TMyDownTaskInfo;

struct TBranchItem {
  uint8_t Id = 0;
  std::string Name, Info;
  uint16_t UDSize = 0, EFISize = 0;  // MiB
  uint64_t UDSizeBytes() const { return uint64_t{UDSize} * 1048576u; }
  uint64_t EFISizeBytes() const { return uint64_t{EFISize} * 1048576u; }
};

// The branch-type names; the configured branch index picks one.
inline constexpr const char* kBranchTypeNames[] = {"Basic"};

// Where the document comes from and how it is checked.
struct UpdateServer {
  std::string httpsRoot;  // "https://<host>:9030/"
  std::string httpRoot;   // "http://<host>:90/"
  std::string publicKey;  // Ed25519, 64 hex digits; empty: no document is accepted
};
UpdateServer DefaultUpdateServer();
// While this variable names a server root ("http://127.0.0.1:8080/"), the
// update document and its files are asked there instead of at the build's
// update host; the document is still checked against the build's key. Tests
// and the demo set it; a real user never does.
inline constexpr const char* kUpdateServerVariable = "VBX_UPDATE_SERVER";

// The hash-list form of a cached document: its signature and the bytes as served.
std::string CacheEntry(const std::string& raw, const std::string& signature);

// What the service asks of its surroundings; every member may stay empty.
struct UpdateHooks {
  std::function<bool()> networkReachable;  // empty: reachable
  std::function<bool()> stopRequested;     // the checking thread was told to stop
  std::function<uint8_t()> titleSelector;  // 1 while the update task runs
  // The OS image catalogue's address, the online-images switch ("enabledos")
  // and the SHA-256 of the catalogue's bytes ("ossha256"; empty when not given).
  std::function<void(const std::string& url, bool enabled, const std::string& sha256)> imageCatalogue;
  // The software catalogue's address and the SHA-256 of its bytes ("softsha256"
  // of the signed document; empty when not given): the catalogue, and with it
  // the SHA-256 of each package, is trusted only when its bytes have it.
  std::function<void(const std::string& url, const std::string& sha256)> softwareCatalogue;
  std::function<void(uint8_t owner)> downloadStarted;  // opens the owner's progress display
};

class TUpdateClass {
 public:
  TUpdateClass(TAppConfig& config, TXunleiClass& downloads, IHttpTransport& http, IFileOps& fileOps);
  ~TUpdateClass();
  TUpdateClass(const TUpdateClass&) = delete;
  TUpdateClass& operator=(const TUpdateClass&) = delete;

  UpdateServer server;
  UpdateHooks hooks;
  std::function<void()> OnUpdateFound;
  std::function<bool(uint8_t& id)> OnSelectBranch;
  // Started again with the parked file at destruction (false in tests).
  bool restartAtExit = true;

  bool CheckUpdate(uint8_t mask, bool checkOnly, uint8_t mode, uint8_t owner);
  bool CheckComponents(uint8_t mask, bool checkOnly, uint8_t mode, uint8_t owner);
  // Installs a finished download whose digests were confirmed; false when it
  // failed, with InstallError() telling why.
  bool InstallDownload(TMyDownTaskInfo& task);
  std::string InstallError() const { return installError_; }
  void DownloadsDone();
  void RemovePending(const TModuleItem* item);
  void AbortRequest();
  void CacheDocument(bool fromTaskThread);
  void LockService() { lock_.lock(); }
  void UnlockService() { lock_.unlock(); }
  std::string ResolveUrl(const std::string& base, const std::string& relative);
  // Starts the updated program with the parked file as its parameter and ends
  // this process; nothing when no program update was installed.
  void RestartAfterUpdate();

  // State read by others.
  std::atomic<bool> ServiceEnabled{true};
  std::atomic<bool> BasicComplete{false}, BranchComplete{false};
  TModuleItem ProgramItem;
  TBranchItem CurrentBranch;
  std::vector<TBranchItem> Branches;
  std::vector<std::string> HistoryLines;
  // Why a value of the last branch list read was refused (a size outside
  // 16 bits); empty when none was.
  std::string DocumentError;
  std::string HistoryText() const;  // the lines joined with CRLF
  std::string OldProgramFile;
  bool UseHttps = true;
  platform::IWaitEvent& DoneEvent() { return *doneEvent_; }
  std::string Document() const;
  std::string DocumentUrl() const { return documentUrl_; }
  size_t PendingCount();
  int LastHttpStatus() const { return lastStatus_; }
  // Why the last document (fetched or cached) was refused; empty when none was.
  std::string LastError() const;
  // The highest document serial this installation has accepted (0: none yet).
  int64_t AcceptedSerial();

 private:
  struct Parsed;
  bool Reachable() const;
  bool StopAsked() const;
  // One GET of a text; the status (0 when no response) and whether it was cut short.
  int GetText(const std::string& url, std::string& body, bool& cutShort);
  bool FetchAttempt(const std::string& url, bool& cutShort);
  // Checks bytes and signature against the build's key and, for a fetched
  // document, its serial against the highest accepted; false with LastError.
  bool Acceptable(const std::string& raw, const std::string& signature, bool fetched,
                  int64_t& serial);
  void SetDocument(const std::string& raw, const std::string& signature, const std::string& url);
  void ClearDocument();
  bool LoadCachedCopy();
  void Refuse(const std::string& why);
  bool FetchDocument(bool& cutShort);
  bool ReadGlobals(const Parsed& doc, uint8_t mask, bool checkOnly);
  void DecideProgram(const Parsed& doc, bool checkOnly, uint8_t owner);
  bool ComponentsOn(const Parsed& doc, uint8_t mask, bool checkOnly, uint8_t mode, uint8_t owner);
  bool Scan(const void* list, uint8_t mask, bool checkOnly, uint8_t mode, uint8_t owner);
  bool Needed(const std::string& file, const void* entry, uint8_t mode);
  void Queue(std::unique_ptr<TModuleItem> item, uint8_t owner);
  void AddHistory(const std::string& name, const std::string& history);
  std::string CachedCopy();  // the cached document's text once its signature holds; else empty

  TAppConfig& config_;
  TXunleiClass& downloads_;
  IHttpTransport& http_;
  IFileOps& fileOps_;
  std::recursive_mutex lock_;
  std::unique_ptr<platform::IWaitEvent> doneEvent_;
  std::unique_ptr<platform::IWaitEvent> abortEvent_;
  std::mutex pendingLock_;
  std::map<std::string, std::unique_ptr<TModuleItem>> pending_;  // key: Url + Hash
  mutable std::mutex docLock_;
  std::string document_;     // the text read (the served bytes, trimmed)
  std::string documentRaw_;  // the bytes as served, which the signature covers
  std::string documentSig_;
  std::string documentUrl_;
  std::string error_;
  std::atomic<int64_t> acceptedSerial_{0};
  int lastStatus_ = 0;
  std::atomic<bool> aborted_{false};
  std::mutex streamLock_;
  IHttpStream* stream_ = nullptr;
  std::string installError_;  // written and read on the polling thread
};

// Why a document was refused (LastError).
inline constexpr const char* kErrNoUpdateKey =
    "This build has no update key: update documents cannot be checked, so none is accepted";
inline constexpr const char* kErrBadSignature = "Update document signature invalid";
inline constexpr const char* kErrNoSerial = "Update document without a serial";
inline constexpr const char* kErrOlderSerial = "Update document older than one already accepted";
inline constexpr const char* kErrBadCache = "Cached update document refused: signature invalid";

// The question the main window asks when an update was found, and its caption.
inline constexpr const char* kUpdateFoundCaption = "亲，有新版或修正版本了！";
std::string UpdateFoundText(const TModuleItem& program, const std::string& historyText);

// What the main window shows at the end of the update or all-components task.
std::string UpdateTaskEndText(bool nothingNeeded, const std::string& errorText, bool programStaged);

}  // namespace vbx::online
