// The software catalogue: a JSON list of programs the maker publishes, read
// from the address the update document names. Entries download through the
// download queue; a verified program is also copied into the tool folder of
// every plugged-in boot drive.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "online/CatalogueFetch.h"
#include "online/ComputerInfo.h"

namespace vbx {
class TAppConfig;
namespace disk {
class TDiskManager;
class TPartitionManager;
}  // namespace disk
}  // namespace vbx

namespace vbx::online {

class TXunleiClass;

// Who shows a software download's progress: the software page.
inline constexpr uint8_t kSoftwareDownloadOwner = 5;
// The tool folder below a boot drive's root that receives the programs.
inline constexpr const char* kBootToolFolder = "VBX";
inline constexpr const char* kBootSoftFolder = "VBX\\Soft";
// An icon is a small picture; a body beyond this is not one.
inline constexpr size_t kIconMaxBytes = 1u << 20;

// One catalogue entry. Url/Hash/File are mirrored into the download item's
// Url/Digest/LocalFile; FullDigest is the SHA-256 ("sha256") the catalogue
// gives for the whole file.
struct TSoftItem : TOnlineOSItem {
  std::string IconUrl;
  // The boot drives' folders the last verified download was copied to (set
  // on the work thread before the finished notification).
  std::vector<std::string> CopiedTo;

  // The icon's picture bytes as downloaded (empty: none). Set by the icon
  // task's thread, read by the page.
  std::string Icon() const {
    std::lock_guard<std::mutex> guard(iconLock_);
    return icon_;
  }
  void SetIcon(std::string bytes) {
    std::lock_guard<std::mutex> guard(iconLock_);
    icon_ = std::move(bytes);
  }

 private:
  mutable std::mutex iconLock_;
  std::string icon_;
};
using PSoftItem = std::shared_ptr<TSoftItem>;

// The name a catalogue entry's program is kept under: "file" (or the
// document name of the address) reduced to its file name; empty when that is
// no usable Windows file name (empty, dots only, a device name, characters
// Windows refuses, a trailing dot or blank).
std::string SoftwareFileName(const std::string& file, const std::string& url);
// The extension (with its dot) an icon address' document name has; empty when
// it has none or not a plain one.
std::string IconExtension(const std::string& url);

using SoftwareHooks = CatalogueHooks;

class TSoftwareClass {
 public:
  // http and downloads may be null: then nothing is fetched or downloaded.
  TSoftwareClass(TAppConfig& config, disk::TDiskManager& disks, disk::TPartitionManager& partitions,
                 IHttpTransport* http, TXunleiClass* downloads);
  // Deletes the partial download files of every entry.
  ~TSoftwareClass();
  TSoftwareClass(const TSoftwareClass&) = delete;
  TSoftwareClass& operator=(const TSoftwareClass&) = delete;

  SoftwareHooks hooks;

  void Attach(IHttpTransport* http, TXunleiClass* downloads);
  // The catalogue address and the SHA-256 the signed update document gives
  // for its bytes (empty: none). With RequireDigest a catalogue is accepted
  // only with that digest.
  void SetCatalogue(const std::string& url, const std::string& sha256);
  bool RequireDigest = false;

  void FetchCatalogue();
  // Parses a catalogue document (exposed for tests and fuzzing); throws on a
  // document that is not a JSON array.
  void ParseCatalogue(const std::string& text);
  // Aborts the request in progress (from any thread).
  void Cancel();

  bool StartDownload(const PSoftItem& item);
  // Stops the entry's download in the queue (its partial file is kept).
  bool StopDownload(const PSoftItem& item);
  // Whether the entry's local file has the catalogue's digest.
  bool IsDownloaded(const TSoftItem& item) const;
  // Copies the entry's file into "VBX\Soft" of every partition whose root
  // holds "VBX", on every disk with a medium; the folders it was copied to.
  std::vector<std::string> CopyToBootDrives(const TSoftItem& item);
  // Downloads the entry's icon into a temporary file, keeps its bytes and
  // deletes the file; false when there is no icon or it did not arrive.
  // stop: the icon's task was told to stop (may be empty).
  bool FetchIcon(TSoftItem& item, const std::function<bool()>& stop = {});

  // Entries in catalogue order, parents before their children.
  std::vector<PSoftItem> Items() const;
  PSoftItem Find(const std::string& key) const;
  // The started entry the queue's item is (null when none).
  PSoftItem ItemOfDownload(const void* queueItem) const;

  std::string CatalogueUrl() const { return source_.Url(); }
  // The catalogue document held from the last fetch (the fetching thread's).
  const std::string& CatalogueText() const { return source_.Text(); }
  std::atomic<bool> CatalogueLoaded{false};
  std::string ErrorText;

 private:
  void ParseList(const void* list, const TSoftItem* parent, int depth);

  TAppConfig& config_;
  disk::TDiskManager& disks_;
  disk::TPartitionManager& partitions_;
  IHttpTransport* http_;
  TXunleiClass* downloads_;
  mutable std::mutex itemsLock_;
  std::vector<PSoftItem> items_;
  std::map<std::string, PSoftItem> byKey_;
  // Entries handed to the queue stay alive while the queue may point at them.
  std::vector<PSoftItem> started_;
  TCatalogueSource source_;  // the catalogue's address, digest, text and request
};

}  // namespace vbx::online
