#include "online/SoftwareClass.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "core/AppConfig.h"
#include "core/FileHelpers.h"
#include "core/Path.h"
#include "core/TextHelpers.h"
#include "disk/DiskManager.h"
#include "disk/PartitionManager.h"
#include "online/CatalogueFetch.h"
#include "online/XunleiClass.h"
#include "payload/PayloadDigest.h"
#include "platform/Download.h"
#include "platform/Platform.h"

namespace vbx::online {

namespace {

using json = nlohmann::json;

// A member as text: strings as they are, numbers as written; nothing for a
// missing member or another kind of value.
std::optional<std::string> TextOf(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return it->dump();
  return std::nullopt;
}

// A missing member and an empty one look the same here, so ParseList tests for both with empty().
std::string Text(const json& o, const char* key) { return TextOf(o, key).value_or(""); }

// A byte count: a whole number from 0 up, as a number or as text.
std::optional<int64_t> SizeOf(const json& o) {
  // No value differs from 0: ParseList lets a child inherit its parent's size only when there is
  // no usable one of its own.
  auto it = o.find("size");
  if (it == o.end()) return std::nullopt;
  // Must come before the signed test, which is also true for unsigned numbers; a value above the
  // int64 range would turn negative there.
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (it->is_number_integer()) {
    const int64_t v = it->get<int64_t>();
    return v >= 0 ? std::optional<int64_t>(v) : std::nullopt;
  }
  if (!it->is_string()) return std::nullopt;
  const std::string t = Trim(it->get<std::string>());
  // Eighteen digits fit an int64, so stoll cannot overflow below. Signs, units and fractions are
  // refused: "12 MB" gives no value.
  if (t.empty() || t.size() > 18 || t.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return static_cast<int64_t>(std::stoll(t));
}

// The top list has depth 0 and lists at depth 8 are still read, so nine levels at most. This
// bounds the recursion whatever the document holds.
constexpr int kMaxDepth = 8;

}  // namespace

std::string SoftwareFileName(const std::string& file, const std::string& url) {
  const std::string name = CatalogueFileName(file, url);
  if (name.empty()) return {};
  // Characters no Windows file name may hold, and a trailing dot or blank
  // that Windows drops (two entries could then name one file).
  if (name.find_first_of("<>\"|?*/") != std::string::npos) return {};
  // back() needs a non-empty text, which the first return guarantees.
  if (name.back() == '.' || name.back() == ' ') return {};
  return name;
}

std::string IconExtension(const std::string& url) {
  std::string name = CatalogueFileName({}, url);
  const std::string ext = path::ExtractFileExt(name);
  // The limits include the dot, leaving one to five characters: ".jpeg" passes, a lone "." does
  // not.
  if (ext.size() < 2 || ext.size() > 6) return {};
  for (size_t i = 1; i < ext.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(ext[i]))) return {};
  return ext;
}

TSoftwareClass::TSoftwareClass(TAppConfig& config, disk::TDiskManager& disks, disk::TPartitionManager& partitions,
                               IHttpTransport* http, TXunleiClass* downloads)
    : config_(config), disks_(disks), partitions_(partitions), http_(http), downloads_(downloads) {}

TSoftwareClass::~TSoftwareClass() {
  // The download engine's partial files are not resumed in a later run.
  auto& fs = platform::Files();
  // Both lists are needed: a new parse empties items_, while entries started earlier remain in
  // started_. The set keeps a file named by both from being handled twice.
  std::set<std::string> files;
  for (const auto& item : items_)
    if (!item->File.empty()) files.insert(item->File);
  for (const auto& item : started_)
    if (!item->File.empty()) files.insert(item->File);
  for (const std::string& file : files) {
    fs.RemoveFile(file + ".td");
    fs.RemoveFile(file + ".td.cfg");
  }
}

void TSoftwareClass::Attach(IHttpTransport* http, TXunleiClass* downloads) {
  http_ = http;
  downloads_ = downloads;
}

void TSoftwareClass::SetCatalogue(const std::string& url, const std::string& sha256) { source_.Set(url, sha256); }

void TSoftwareClass::FetchCatalogue() {
  CatalogueLoaded = false;
  ErrorText.clear();
  // The signed update document vouches for the catalogue, and with it for
  // the SHA-256 of every program, by the SHA-256 of its bytes.
  const TCatalogueEnd end = source_.Open(http_, RequireDigest, hooks, [this](const std::string& text) {
    ParseCatalogue(text);
    return CatalogueLoaded.load();
  });
  if (end == TCatalogueEnd::Unreadable) {
    {
      std::lock_guard<std::mutex> guard(itemsLock_);
      items_.clear();
      byKey_.clear();
    }
    CatalogueLoaded = false;
  }
  if (CatalogueFailed(end)) ErrorText = kTextCatalogueFailed;
}

void TSoftwareClass::Cancel() { source_.Abort(); }

// The old entries go first, so a document that fails to parse leaves an empty list rather than the
// previous catalogue.
void TSoftwareClass::ParseCatalogue(const std::string& text) {
  {
    std::lock_guard<std::mutex> guard(itemsLock_);
    items_.clear();
    byKey_.clear();
  }
  CatalogueLoaded = false;
  const json doc = json::parse(text);
  if (!doc.is_array()) throw std::runtime_error("The catalogue is not a list");
  ParseList(&doc, nullptr, 0);
  std::lock_guard<std::mutex> guard(itemsLock_);
  CatalogueLoaded = !items_.empty();
}

void TSoftwareClass::ParseList(const void* listPtr, const TSoftItem* parent, int depth) {
  // The header does not include the JSON library, hence the untyped pointer. It must point to a
  // json array, as both calls ensure.
  const json& list = *static_cast<const json*>(listPtr);
  // Skipped elements still count, so keys follow the place in the document: for an object, a
  // number and an object the keys are "0" and "2".
  for (size_t position = 0; position < list.size(); ++position) {
    const json& e = list[position];
    if (e.is_boolean() && !e.get<bool>()) break;  // false ends the list
    if (!e.is_object()) continue;
    auto item = std::make_shared<TSoftItem>();
    TSoftItem& it = *item;
    it.Position = static_cast<int32_t>(std::min<size_t>(position, std::numeric_limits<int32_t>::max()));
    // The third child of the second entry gets the key "1:2".
    it.Key = parent ? parent->Key + ":" + std::to_string(position) : std::to_string(position);
    it.Name = Text(e, "name");
    it.Info = Text(e, "info");
    it.Time = Text(e, "time");
    it.Url = Text(e, "url");
    it.Hash = Text(e, "hash");
    it.FullDigest = Trim(Text(e, "sha256"));
    it.File = Text(e, "file");
    it.IconUrl = Text(e, "icon");
    it.Size = SizeOf(e).value_or(0);
    // The parent has already been completed from its own parent, so values pass down through
    // several levels. Name, info, time, icon and file name are not taken over as such.
    if (parent) {
      // Address and digests belong together: a child missing either takes all.
      if (it.Url.empty() || it.Hash.empty()) {
        it.Url = parent->Url;
        it.Hash = parent->Hash;
        it.FullDigest = parent->FullDigest;
      }
      // A child that states 0 keeps it; a missing or unusable size takes the parent's.
      if (!SizeOf(e)) it.Size = parent->Size;
      it.Bit = parent->Bit;
    }
    // A text that matches none of the four names changes nothing: a child then keeps its parent's
    // value.
    const std::string bit = Text(e, "bit");
    for (uint8_t i = 0; i < 4; ++i) {
      if (path::SameText(bit, kArchitectureNames[i])) {
        it.Bit = i;
        break;
      }
    }
    const std::string name = SoftwareFileName(it.File, it.Url);
    // Has to follow the inheritance above, as the name may come from the address. Without a usable
    // name File stays empty, and the download, check and copy methods refuse the entry.
    it.File = name.empty() ? std::string() : path::IncludeTrailingDelimiter(config_.SoftDir) + name;
    it.LocalFile = it.File;
    it.Digest = it.Hash;
    {
      // The entry is published only when all its fields are set, since Items and Find may run on
      // other threads. The lock ends with this block because the recursion below takes it again.
      std::lock_guard<std::mutex> guard(itemsLock_);
      byKey_[it.Key] = item;
      items_.push_back(item);
    }
    auto children = e.find("list");
    if (children != e.end() && children->is_array() && depth < kMaxDepth) ParseList(&*children, &it, depth + 1);
  }
}

std::vector<PSoftItem> TSoftwareClass::Items() const {
  // The copy of the list lets callers walk it without the lock while a new parse replaces the
  // entries.
  std::lock_guard<std::mutex> guard(itemsLock_);
  return items_;
}

PSoftItem TSoftwareClass::Find(const std::string& key) const {
  std::lock_guard<std::mutex> guard(itemsLock_);
  auto it = byKey_.find(key);
  return it == byKey_.end() ? nullptr : it->second;
}

PSoftItem TSoftwareClass::ItemOfDownload(const void* queueItem) const {
  std::lock_guard<std::mutex> guard(itemsLock_);
  // Only started entries are searched, so a download is still found after a new parse has replaced
  // items_. The cast matters: the queue was given the base class address, which need not equal
  // that of the whole object.
  for (const auto& item : started_)
    if (static_cast<const TDownloadFileItem*>(item.get()) == queueItem) return item;
  return nullptr;
}

bool TSoftwareClass::StartDownload(const PSoftItem& item) {
  // Without a hash there would be nothing to check the file against, so such an entry is refused.
  if (!item || item->Url.empty() || item->Hash.empty() || item->File.empty() || !downloads_) return false;
  const std::string folder = path::ExtractFileDir(item->File);
  if (!platform::Files().DirExists(folder)) ForceDirectories(folder);
  item->LocalFile = item->File;
  item->Digest = item->Hash;
  item->Done = false;
  {
    // Recorded before AddTask, so ItemOfDownload can find the entry as soon as the queue has it.
    // The lock is released first, which lets that lookup run during the call. Starting again adds
    // no second record.
    std::lock_guard<std::mutex> guard(itemsLock_);
    if (std::find(started_.begin(), started_.end(), item) == started_.end()) started_.push_back(item);
  }
  return downloads_->AddTask(static_cast<TDownloadFileItem*>(item.get()), kDownSoftware, 0, kSoftwareDownloadOwner);
}

bool TSoftwareClass::StopDownload(const PSoftItem& item) {
  if (!item || !downloads_) return false;
  return downloads_->CancelItem(static_cast<TDownloadFileItem*>(item.get()), false);
}

bool TSoftwareClass::IsDownloaded(const TSoftItem& item) const {
  if (item.File.empty() || item.Hash.empty() || !platform::Files().FileExists(item.File)) return false;
  return path::SameText(FileDigest(item.File), Trim(item.Hash));
}

std::vector<std::string> TSoftwareClass::CopyToBootDrives(const TSoftItem& item) {
  std::vector<std::string> copied;
  auto& fs = platform::Files();
  if (item.File.empty() || !fs.FileExists(item.File)) return copied;
  const std::string name = path::ExtractFileName(item.File);
  for (const disk::PDiskInfo& d : disks_.Items()) {
    // A size of 0 means a drive without a medium.
    if (!d || d->size == 0) continue;
    for (const disk::PPartitionInfo& p : partitions_.PartitionsOf(d->diskNumber)) {
      if (!p) continue;
      // A formatted partition without a letter (a stick just made) is
      // given one for the copy.
      std::string letter = p->letter;
      // MountPartition runs only when the tests before it hold, and mounted is true only when this
      // call supplied the letter.
      const bool mounted = letter.empty() && p->canCarryVolume && !p->fileSystem.empty() &&
                           partitions_.MountPartition(*p, true, letter);
      // Accepts just the form "E:". A partition that is still without a letter is passed over.
      if (letter.size() == 2 && letter[1] == ':') {
        const std::string root = path::IncludeTrailingDelimiter(letter);
        // The tool folder marks a boot drive. Only its Soft subfolder is ever created here, so
        // other drives are left unchanged.
        if (fs.DirExists(root + kBootToolFolder)) {
          const std::string folder = root + kBootSoftFolder;
          if (!fs.DirExists(folder)) ForceDirectories(folder);
          // A failed copy does not end the round; that folder is merely absent from the result.
          if (CopyFileOver(item.File, folder + "\\" + name)) copied.push_back(folder);
        }
      }
      std::string released;
      // Takes back only a letter given above, and does so whether or not a copy was made; letters
      // that existed before stay.
      if (mounted) partitions_.MountPartition(*p, false, released);
    }
  }
  return copied;
}

bool TSoftwareClass::FetchIcon(TSoftItem& item, const std::function<bool()>& stop) {
  if (item.IconUrl.empty()) return false;
  auto& fs = platform::Files();
  // A fresh name in the temporary folder that carries the icon's extension.
  const std::string temp = fs.CreateTempFile(platform::Env().TempDir(), "vbx");
  if (temp.empty()) return false;
  const std::string file = path::ChangeFileExt(temp, IconExtension(item.IconUrl));
  std::string body;
  HttpRequest request;
  request.url = item.IconUrl;
  request.timeoutMs = kCatalogueTimeoutMs;
  // Icons are fetched beside the catalogue, each with a request of its own.
  TAbortableGet get;
  // Calling an empty std::function throws, so stop is tested before each call. The second check
  // discards an icon that arrived after the stop.
  bool ok = http_ && !(stop && stop()) && get.Get(*http_, request, kIconMaxBytes, body) && !(stop && stop());
  if (ok && file != temp) {
    fs.RemoveFile(temp);
    ok = !fs.FileExists(file);  // never write over a file that is not ours
  }
  ok = ok && WriteFileSafely(file, body);
  if (ok) {
    // A file that holds no picture leaves the row without an icon (the page
    // decodes it); what was read is kept.
    if (auto bytes = ReadWholeFile(file)) item.SetIcon(std::move(*bytes));
    else ok = false;
  }
  fs.RemoveFile(file);
  fs.RemoveFile(temp);
  // An icon that arrived with no bytes counts as not received.
  return ok && !item.Icon().empty();
}

}  // namespace vbx::online
