// What the reinstall pages need to know of the running computer (operating
// system, processor architecture, firmware, memory, whether its boot
// configuration can be changed) and the catalogue of Windows images that can
// be downloaded, each entry classified against this computer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "online/CatalogueFetch.h"
#include "online/UpdateItems.h"
#include "platform/Platform.h"

namespace vbx {
class TAppConfig;
}

namespace vbx::online {

class IHttpTransport;
class IHttpStream;
class TXunleiClass;

// Processor architecture index (of the machine and of the catalogue's "bit").
enum TArchitecture : uint8_t { archUnknown = 0, archX64 = 1, archIA64 = 2, archX86 = 3 };
inline constexpr const char* kArchitectureNames[4] = {"Unknown", "x64", "ia64", "x86"};

// Support classes of a catalogue entry.
inline constexpr uint8_t kSupportInstallable = 0;
inline constexpr uint8_t kSupportLowMemory = 1;
inline constexpr uint8_t kSupportNone = 2;

inline constexpr const char* kTextCatalogueFailed = "信息获取失败";
inline constexpr const char* kErrUnknownProduct = "Unrecognised operating system product";
// Lists nested deeper than this inside an entry are not read.
inline constexpr int kCatalogueMaxDepth = 8;

// One catalogue entry: a product family (root) or an edition or variant of it
// (child). As a download item its Url, LocalFile (= File) and Digest (= Hash)
// are what the download queue uses.
struct TOnlineOSItem : TDownloadFileItem {
  TOnlineOSItem* Parent = nullptr;  // none for a root, and in CurrentItem
  int32_t Position = 0;             // index inside its JSON array
  std::string Key;                  // "3" for a root, "3:1" for its second child
  std::string Info, Time, Os, Edition;
  bool Uefi = false;
  uint8_t Bit = archUnknown;
  int32_t Memory = 0;  // MiB the image needs
  int64_t TotalBytes = 0;
  std::string Hash;
  int32_t ImageIndex = 0;
  std::string File;  // in the image download directory; empty when "file" named no usable file
  bool Recommended = false;
  uint8_t Support = kSupportLowMemory;

  TOnlineOSItem() = default;
  TOnlineOSItem(const TOnlineOSItem& other);
};

// The machine's index for a system processor architecture value.
uint8_t ArchitectureIndex(uint16_t processorArchitecture);
// The product name of a Windows version ("Windows 7", "Windows Server 2019");
// throws std::runtime_error(kErrUnknownProduct) for one it does not know.
std::string ProductNameOf(const platform::OsVersion& version);
// The product name without the words "Windows", "Server" and "Version", trimmed.
std::string ShortProductName(const std::string& productName);
// The edition name of a product type number; empty for one not in the table.
std::string EditionNameOf(uint32_t productType);
// Whether a catalogue "edition" names the running system's edition.
bool EditionMatches(const std::string& catalogueEdition, const std::string& systemEdition);
// The file name a catalogue entry's download is kept under: the last part of
// "file" (or of the address' path when "file" is empty); empty when that is
// not a plain file name that stays inside a folder.
std::string CatalogueFileName(const std::string& file, const std::string& url);

// What the owner gives; every member may stay empty.
struct ComputerInfoHooks : CatalogueHooks {
  // The boot check of the running system (BCD export or the boot.ini files).
  std::function<bool()> bootConfigurationHealthy;
  // The system disk uses the GPT partition style.
  std::function<bool()> systemDiskGpt;
};

class TComputerInfo {
 public:
  // http and downloads may be null: then nothing is fetched or downloaded.
  TComputerInfo(TAppConfig& config, IHttpTransport* http, TXunleiClass* downloads);
  // The transport and the download queue once the update service exists.
  void Attach(IHttpTransport* http, TXunleiClass* downloads);
  // Deletes the partial download files of every entry but the current one.
  ~TComputerInfo();
  TComputerInfo(const TComputerInfo&) = delete;
  TComputerInfo& operator=(const TComputerInfo&) = delete;

  ComputerInfoHooks hooks;

  bool GatherOsInfo();
  bool CheckBoot();
  void FetchCatalogue();
  bool StartDownload(const TOnlineOSItem& item);
  // Aborts the request in progress (from any thread).
  void Cancel();
  // Sets MemoryMB: the SMBIOS total when not 0, else the physical memory.
  void SetMemory(uint64_t smbiosMB, uint64_t physicalBytes);
  // The download queue's verified image: the current entry is downloaded.
  void ImageDownloaded(const TDownloadFileItem& item);

  // The catalogue address and the online switch of the update document, and
  // the SHA-256 the signed document gives for the catalogue's bytes (empty:
  // none). With RequireDigest a catalogue is accepted only with that digest.
  void SetCatalogue(const std::string& url, bool enabled, const std::string& sha256);
  bool RequireDigest = false;

  // Parses a catalogue document into Items (exposed for tests and fuzzing);
  // throws on a document that is not a JSON array.
  void ParseCatalogue(const std::string& text);

  // Entries, parents before their children.
  size_t Count() const { return items_.size(); }
  TOnlineOSItem* Item(size_t index) const { return index < items_.size() ? items_[index].get() : nullptr; }
  TOnlineOSItem* Find(const std::string& key) const;
  // The entries in the order the pages list them: recommended first, then by
  // support class 0, 1, 2; a child follows its parent.
  std::vector<TOnlineOSItem*> DisplayOrder() const;
  // The entry whose download was started last (null when none was).
  const TOnlineOSItem* CurrentItem() const { return current_.get(); }

  bool OsInfoOk = false;
  bool BootCheckOk = false;
  uint8_t Architecture = archUnknown;
  bool IsUefi = false;
  int32_t MemoryMB = 0;
  std::string OsProductName;
  std::string OsShortName;
  std::string OsEdition;  // the edition name of the stored product type
  std::string ErrorText;
  std::string CatalogueUrl() const { return source_.Url(); }
  std::string CatalogueSha256() const { return source_.Sha256(); }
  // The catalogue document held from the last fetch (the fetching thread's).
  const std::string& CatalogueText() const { return source_.Text(); }
  bool CatalogueLoaded = false;
  bool OnlineOsEnabled = false;
  std::atomic<bool> Downloaded{false};

 private:
  void ParseList(const void* list, TOnlineOSItem* parent, int depth);
  void Classify(TOnlineOSItem& item);

  TAppConfig& config_;
  IHttpTransport* http_;
  TXunleiClass* downloads_;
  uint32_t productType_ = 0;
  bool uefiGpt_ = false;  // evaluated once per parse
  std::vector<std::unique_ptr<TOnlineOSItem>> items_;
  std::map<std::string, TOnlineOSItem*> byKey_;
  std::mutex currentLock_;
  std::unique_ptr<TOnlineOSItem> current_;
  std::mutex settingsLock_;  // OnlineOsEnabled, set from other threads
  TCatalogueSource source_;  // the catalogue's address, digest, text and request
};

}  // namespace vbx::online
