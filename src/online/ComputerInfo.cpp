#include "online/ComputerInfo.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "core/AppConfig.h"
#include "core/EnvProbes.h"
#include "core/Path.h"
#include "core/TextHelpers.h"
#include "online/CatalogueFetch.h"
#include "online/XunleiClass.h"
#include "payload/SevenZip.h"
#include "platform/Download.h"

namespace vbx::online {

namespace {

using json = nlohmann::json;

// Who shows an image download's progress: the reinstall pages.
constexpr uint8_t kImageDownloadOwner = 2;

std::string Lower(const std::string& s) { return path::LowerAscii(s); }

std::string WithoutSpaces(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  return s;
}

// A member as text: strings as they are, numbers and booleans as written;
// nothing for a missing member or another kind of value.
std::optional<std::string> TextOf(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_boolean()) return std::string(it->get<bool>() ? "true" : "false");
  if (it->is_number()) return it->dump();
  return std::nullopt;
}

std::string Text(const json& o, const char* key) { return TextOf(o, key).value_or(""); }

// A whole decimal number in range; nothing when the text is not one.
std::optional<int64_t> ParseWhole(const std::string& raw, int64_t low, int64_t high) {
  const std::string t = Trim(raw);
  // The longest value needed, -9223372036854775808, has 20 characters with its sign.
  if (t.empty() || t.size() > 20) return std::nullopt;
  size_t i = 0;
  const bool negative = t[0] == '-';
  if (negative || t[0] == '+') i = 1;
  if (i == t.size()) return std::nullopt;
  // The magnitude is collected unsigned, because that of the lowest 64-bit number is one more than
  // the signed type holds.
  uint64_t value = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(t[i] - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (!negative) {
    // The bound is compared as unsigned, so high must not be negative.
    if (value > static_cast<uint64_t>(high)) return std::nullopt;
    return static_cast<int64_t>(value);
  }
  // Stands before the test of low, so "-0" is accepted as 0 even where negative numbers are not
  // allowed.
  if (value == 0) return 0;
  if (low >= 0) return std::nullopt;
  // Negating low itself would overflow for the lowest 64-bit number, so one is added before and
  // after: -2147483648 gives 2147483647 + 1. For the same reason a value equal to the limit
  // returns low and is not negated.
  const uint64_t limit = static_cast<uint64_t>(-(low + 1)) + 1;  // the magnitude of low
  if (value > limit) return std::nullopt;
  return value == limit ? low : -static_cast<int64_t>(value);
}

// Other text gives nothing, not false, so that ParseList can tell an unusable flag from a clear
// one and take the parent's.
std::optional<bool> ParseFlag(const std::string& raw) {
  const std::string t = Lower(Trim(raw));
  if (t == "true" || t == "1") return true;
  if (t == "false" || t == "0") return false;
  return std::nullopt;
}

// A number member of a root entry: 0 when missing or not a number in range.
int64_t WholeOf(const json& o, const char* key, int64_t low, int64_t high) {
  auto it = o.find(key);
  if (it == o.end()) return 0;
  if (it->is_number_integer()) {
    // The JSON library keeps non-negative integers as unsigned; one above the signed maximum would
    // turn negative if it were read as signed.
    if (it->is_number_unsigned()) {
      const uint64_t v = it->get<uint64_t>();
      return v <= static_cast<uint64_t>(high) ? static_cast<int64_t>(v) : 0;
    }
    const int64_t v = it->get<int64_t>();
    return v >= low && v <= high ? v : 0;
  }
  if (it->is_number_float()) {
    const double v = it->get<double>();
    return v >= static_cast<double>(low) && v <= static_cast<double>(high) ? static_cast<int64_t>(v) : 0;
  }
  if (it->is_string()) return ParseWhole(it->get<std::string>(), low, high).value_or(0);
  return 0;
}

bool FlagOf(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) return ParseFlag(it->get<std::string>()).value_or(false);
  return false;
}

// Held in 64 bits so that a number is checked against the 32-bit range before it is narrowed.
constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// Product type numbers of the system and the names of their editions.
struct EditionRow {
  uint32_t type;
  const char* name;
};
constexpr EditionRow kEditions[] = {
    {0x01, "Ultimate"},
    {0x02, "Home Basic"},
    {0x03, "Home Premium"},
    {0x04, "Enterprise"},
    {0x05, "Home Basic N"},
    {0x06, "Business"},
    {0x07, "Standard Server"},
    {0x08, "Datacenter Server"},
    {0x0A, "Enterprise Server"},
    {0x0B, "Starter"},
    {0x10, "Business N"},
    {0x11, "Web Server"},
    {0x1A, "Home Premium N"},
    {0x1B, "Enterprise N"},
    {0x1C, "Ultimate N"},
    {0x2F, "Starter N"},
    {0x30, "Professional"},
    {0x31, "Professional N"},
    {0x46, "Enterprise E"},
    {0x48, "Enterprise Evaluation"},
    {0x62, "Home N"},
    {0x63, "Home China"},
    {0x64, "Home Single Language"},
    {0x65, "Home"},
    {0x67, "Professional with Media Center"},
    {0x79, "Education"},
    {0x7A, "Education N"},
    {0x7D, "Enterprise LTSB"},
    {0x7E, "Enterprise LTSB N"},
    {0xA1, "Pro for Workstations"},
    {0xA2, "Pro for Workstations N"},
    {0xA4, "Pro Education"},
    {0xA5, "Pro Education N"},
};

}  // namespace

// The base is default-constructed and its fields are copied by hand in the body. A field added to
// either class has to be added here too, or the copy StartDownload makes will lack it.
TOnlineOSItem::TOnlineOSItem(const TOnlineOSItem& o)
    : TDownloadFileItem(),
      Parent(o.Parent),
      Position(o.Position),
      Key(o.Key),
      Info(o.Info),
      Time(o.Time),
      Os(o.Os),
      Edition(o.Edition),
      Uefi(o.Uefi),
      Bit(o.Bit),
      Memory(o.Memory),
      TotalBytes(o.TotalBytes),
      Hash(o.Hash),
      ImageIndex(o.ImageIndex),
      File(o.File),
      Recommended(o.Recommended),
      Support(o.Support) {
  Name = o.Name;
  Url = o.Url;
  LocalFile = o.LocalFile;
  Digest = o.Digest;
  FullDigest = o.FullDigest;
  Size = o.Size;
  Done = o.Done.load();
}

// The cases are the processor architecture numbers of the Windows API. Others, such as 12 for
// ARM64, count as unknown.
uint8_t ArchitectureIndex(uint16_t processorArchitecture) {
  switch (processorArchitecture) {
    case 9: return archX64;
    case 6: return archIA64;
    case 0: return archX86;
    default: return archUnknown;
  }
}

std::string ProductNameOf(const platform::OsVersion& v) {
  // Reported by exception; GatherOsInfo catches it and puts the text into ErrorText.
  if (!v.nt) throw std::runtime_error(kErrUnknownProduct);
  // Windows 10 and later keep the version 10.0; the build tells them apart.
  if (v.major == 10 && v.minor == 0) {
    if (!v.server) return v.build >= 22000 ? "Windows 11" : "Windows 10";
    // Tested from the newest down, so a build between two thresholds takes the older name: server
    // build 19042 is a Windows Server 2019.
    if (v.build >= 26100) return "Windows Server 2025";
    if (v.build >= 20348) return "Windows Server 2022";
    if (v.build >= 17763) return "Windows Server 2019";
    return "Windows Server 2016";
  }
  const std::string name = OsNameFromVersion(v);
  if (name == "Unknown") throw std::runtime_error(kErrUnknownProduct);
  return name;
}

// Leaves the part that catalogue entries use as their os: "Windows Server 2008 R2" becomes "2008
// R2", "Windows 10" becomes "10". Classify compares the two.
std::string ShortProductName(const std::string& productName) {
  std::string s = productName;
  for (const char* word : {"Windows", "Server", "Version"}) s = ReplaceNoCase(s, word, "");
  // Words removed from the middle leave their blanks behind.
  std::string out;
  for (char c : Trim(s)) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  return out;
}

// A type that is not in the table gives an empty name and no error, so GatherOsInfo still
// succeeds.
std::string EditionNameOf(uint32_t productType) {
  for (const EditionRow& e : kEditions)
    if (e.type == productType) return e.name;
  return {};
}

// The catalogue's text may be just the end of the system's: "Premium" fits "Home Premium", but
// "Home" does not. The second comparison lets "HomePremium" fit as well. An empty catalogue
// edition fits every system.
bool EditionMatches(const std::string& catalogueEdition, const std::string& systemEdition) {
  const std::string want = Lower(catalogueEdition), have = Lower(systemEdition);
  if (have.size() >= want.size() && have.compare(have.size() - want.size(), want.size(), want) == 0)
    return true;
  return WithoutSpaces(want) == WithoutSpaces(have);
}

std::string CatalogueFileName(const std::string& file, const std::string& url) {
  std::string source = file;
  if (source.empty()) {
    // The document name at the end of the address' path.
    source = url;
    // The query goes first, so that a slash inside it cannot be taken for the last separator: a
    // path /iso/win10.iso?id=a/b still gives win10.iso.
    if (const size_t cut = source.find_first_of("?#"); cut != std::string::npos) source.erase(cut);
    if (const size_t scheme = source.find("://"); scheme != std::string::npos) {
      const size_t pathStart = source.find('/', scheme + 3);
      // An address without a path gives no name; otherwise the host would be taken for the file.
      source = pathStart == std::string::npos ? std::string() : source.substr(pathStart);
    }
  }
  std::replace(source.begin(), source.end(), '/', '\\');
  const std::string name = path::ExtractFileName(source);
  // One plain name: no drive, no parent folder, no device.
  auto safe = SafeEntryPath(name);
  // An empty name leaves the entry's File empty, and StartDownload refuses such an entry.
  if (!safe || safe->find('\\') != std::string::npos) return {};
  return *safe;
}

TComputerInfo::TComputerInfo(TAppConfig& config, IHttpTransport* http, TXunleiClass* downloads)
    : config_(config), http_(http), downloads_(downloads) {}

TComputerInfo::~TComputerInfo() {
  // Partial downloads of entries other than the current one are not resumed.
  auto& fs = platform::Files();
  const std::string currentUrl = current_ ? current_->Url : std::string();
  for (const auto& item : items_) {
    // The current download is a separate copy of a list entry, so it is recognised by its address
    // and not by its pointer. Entries without a file are passed over, as the suffix alone would
    // name some other file.
    if (item->File.empty() || (current_ && path::SameText(item->Url, currentUrl))) continue;
    fs.RemoveFile(item->File + ".td");
    fs.RemoveFile(item->File + ".td.cfg");
  }
}

void TComputerInfo::Attach(IHttpTransport* http, TXunleiClass* downloads) {
  http_ = http;
  downloads_ = downloads;
}

bool TComputerInfo::GatherOsInfo() {
  ErrorText.clear();
  // Cleared first, so an exception halfway leaves it false even though some of the fields are
  // already new.
  OsInfoOk = false;
  try {
    auto& env = platform::Env();
    Architecture = ArchitectureIndex(env.ProcessorArchitecture());
    IsUefi = IsUEFIFirmware();
    OsProductName = ProductNameOf(env.Version());
    productType_ = env.ProductType();
    OsEdition = EditionNameOf(productType_);
    OsShortName = ShortProductName(OsProductName);
  } catch (const std::exception& e) {
    ErrorText = e.what();
    return false;
  }
  OsInfoOk = true;
  return true;
}

bool TComputerInfo::CheckBoot() {
  ErrorText.clear();
  BootCheckOk = false;
  try {
    // A hook that is not set counts as a failed check.
    BootCheckOk = hooks.bootConfigurationHealthy && hooks.bootConfigurationHealthy();
  } catch (const std::exception& e) {
    ErrorText = e.what();
  }
  return BootCheckOk;
}

void TComputerInfo::SetMemory(uint64_t smbiosMB, uint64_t physicalBytes) {
  // The SMBIOS figure wins when there is one. Without it, 8589934592 physical bytes give 8192 MB.
  const uint64_t mb = smbiosMB != 0 ? smbiosMB : physicalBytes / 1048576u;
  MemoryMB = static_cast<int32_t>(std::min<uint64_t>(mb, static_cast<uint64_t>(kInt32Max)));
}

void TComputerInfo::SetCatalogue(const std::string& url, bool enabled, const std::string& sha256) {
  {
    std::lock_guard<std::mutex> guard(settingsLock_);
    OnlineOsEnabled = enabled;
  }
  source_.Set(url, sha256);
}

void TComputerInfo::FetchCatalogue() {
  CatalogueLoaded = false;
  {
    std::lock_guard<std::mutex> guard(settingsLock_);
    if (!OnlineOsEnabled) return;
  }
  // The signed update document vouches for the catalogue, and with it for the
  // digest of every image, by the SHA-256 of its bytes.
  const TCatalogueEnd end = source_.Open(http_, RequireDigest, hooks, [this](const std::string& text) {
    ParseCatalogue(text);
    return CatalogueLoaded;
  });
  if (end == TCatalogueEnd::Unreadable) {
    items_.clear();
    byKey_.clear();
    CatalogueLoaded = false;
  }
  if (CatalogueFailed(end)) ErrorText = kTextCatalogueFailed;
}

void TComputerInfo::Cancel() { source_.Abort(); }

void TComputerInfo::ParseCatalogue(const std::string& text) {
  // Ends the life of the earlier entries: pointers obtained from Find or DisplayOrder must not be
  // used after this.
  items_.clear();
  byKey_.clear();
  CatalogueLoaded = false;
  const json doc = json::parse(text);
  if (!doc.is_array()) throw std::runtime_error("The catalogue is not a list");
  // Settled before the list is read, because Classify needs it for each entry. The disk is asked
  // about only on UEFI firmware.
  uefiGpt_ = IsUefi && hooks.systemDiskGpt && hooks.systemDiskGpt();
  ParseList(&doc, nullptr, 0);
  CatalogueLoaded = !items_.empty();
}

// Completes an entry before its children, so that they can inherit from it. Keys are paths of
// positions: the third child of the first entry is "0:2".
void TComputerInfo::ParseList(const void* listPtr, TOnlineOSItem* parent, int depth) {
  const json& list = *static_cast<const json*>(listPtr);
  // Elements that are not objects are skipped but still counted, so a key matches the place in the
  // document.
  for (size_t position = 0; position < list.size(); ++position) {
    const json& e = list[position];
    if (!e.is_object()) continue;
    auto item = std::make_unique<TOnlineOSItem>();
    TOnlineOSItem& it = *item;
    it.Parent = parent;
    it.Position = static_cast<int32_t>(std::min<size_t>(position, static_cast<size_t>(kInt32Max)));
    it.Key = parent ? parent->Key + ":" + std::to_string(position) : std::to_string(position);
    it.Name = Text(e, "name");
    it.Info = Text(e, "info");
    it.Time = Text(e, "time");
    it.Os = Text(e, "os");
    it.Edition = Text(e, "edition");
    it.Url = Text(e, "url");
    it.Hash = Text(e, "hash");
    it.File = Text(e, "file");
    it.ImageIndex = static_cast<int32_t>(WholeOf(e, "index", kInt32Min, kInt32Max));
    it.TotalBytes = WholeOf(e, "totalbytes", 0, kInt64Max);
    if (!parent) {
      it.Uefi = FlagOf(e, "uefi");
      it.Memory = static_cast<int32_t>(WholeOf(e, "memory", kInt32Min, kInt32Max));
      it.Size = WholeOf(e, "size", 0, kInt64Max);
    } else {
      // A child's values are texts; one that is missing or not a value of its
      // kind is the parent's.
      const auto uefi = TextOf(e, "uefi");
      const auto flag = uefi ? ParseFlag(*uefi) : std::nullopt;
      it.Uefi = flag.value_or(parent->Uefi);
      const auto memory = TextOf(e, "memory");
      it.Memory = static_cast<int32_t>(
          (memory ? ParseWhole(*memory, kInt32Min, kInt32Max) : std::nullopt).value_or(parent->Memory));
      const auto size = TextOf(e, "size");
      it.Size = (size ? ParseWhole(*size, 0, kInt64Max) : std::nullopt).value_or(parent->Size);
      if (it.Os.empty()) it.Os = parent->Os;
      // Address and digest belong together: a child missing either takes both.
      if (it.Url.empty() || it.Hash.empty()) {
        it.Url = parent->Url;
        it.Hash = parent->Hash;
      }
      it.Bit = parent->Bit;
    }
    const std::string bit = Text(e, "bit");
    // A missing or unknown name changes nothing: a child keeps its parent's architecture and a
    // root entry its default.
    for (uint8_t i = 0; i < 4; ++i) {
      if (path::SameText(bit, kArchitectureNames[i])) {
        it.Bit = i;
        break;
      }
    }
    const std::string name = CatalogueFileName(it.File, it.Url);
    // The folder is added only to a real name, or the bare folder would pass for a file.
    it.File = name.empty() ? std::string() : path::IncludeTrailingDelimiter(config_.IsoDir) + name;
    it.LocalFile = it.File;
    it.Digest = it.Hash;
    // Needs the final system, edition, architecture and memory of the entry, so it comes after the
    // inheritance above.
    Classify(it);
    // Taken before the move empties item. The entry itself stays where it is when items_ grows, so
    // this pointer remains valid for the key lookup and for the children's Parent.
    TOnlineOSItem* added = item.get();
    byKey_[it.Key] = added;
    items_.push_back(std::move(item));
    auto children = e.find("list");
    // Families hold editions, editions variants; nothing real nests deeper.
    if (children != e.end() && children->is_array() && depth < kCatalogueMaxDepth)
      ParseList(&*children, added, depth + 1);
  }
}

void TComputerInfo::Classify(TOnlineOSItem& it) {
  if (path::SameText(it.Os, OsShortName) && EditionMatches(it.Edition, OsEdition)) {
    if (it.Bit == Architecture) it.Recommended = true;
    if (it.Parent) it.Parent->Recommended = true;
  }
  it.Support = kSupportLowMemory;
  // With UEFI firmware and a GPT system disk, an entry has to support UEFI and match the
  // architecture exactly; the memory test below cannot raise it again.
  if (uefiGpt_ && (!it.Uefi || it.Bit != Architecture)) {
    it.Support = kSupportNone;
    it.Recommended = false;
    if (it.Parent) it.Parent->Recommended = false;
  }
  // Allows 256 MB less than the entry asks for: 3840 MB still meets a demand of 4096, 3839 does
  // not. The sum is formed in 64 bits so that it cannot overflow.
  if (it.Support != kSupportNone && int64_t{MemoryMB} + 256 >= int64_t{it.Memory}) it.Support = kSupportInstallable;
}

TOnlineOSItem* TComputerInfo::Find(const std::string& key) const {
  auto it = byKey_.find(key);
  return it == byKey_.end() ? nullptr : it->second;
}

std::vector<TOnlineOSItem*> TComputerInfo::DisplayOrder() const {
  // Two passes (recommended, then the others), each by support class; a child
  // goes under its parent wherever that was placed.
  auto ordered = [this](const TOnlineOSItem* parent) {
    std::vector<TOnlineOSItem*> out;
    // The entries are the innermost loop, so those of equal rank keep the catalogue's order. The
    // support loop ends at kSupportNone, so a class numbered above it would not be shown.
    for (int pass = 0; pass < 2; ++pass)
      for (uint8_t support = 0; support <= kSupportNone; ++support)
        for (const auto& item : items_)
          if (item->Parent == parent && item->Recommended == (pass == 0) && item->Support == support)
            out.push_back(item.get());
    return out;
  };
  std::vector<TOnlineOSItem*> out;
  // A std::function, because a lambda held in an auto variable cannot call itself by name.
  std::function<void(const TOnlineOSItem*)> place = [&](const TOnlineOSItem* parent) {
    for (TOnlineOSItem* item : ordered(parent)) {
      out.push_back(item);
      place(item);  // variants of an edition follow it the same way
    }
  };
  place(nullptr);
  return out;
}

bool TComputerInfo::StartDownload(const TOnlineOSItem& item) {
  // An entry without a digest is refused like one without an address or a file name, so no image
  // is downloaded that could not be checked.
  if (item.Url.empty() || item.Hash.empty() || item.File.empty() || !downloads_) return false;
  const std::string folder = path::ExtractFileDir(item.File);
  if (!platform::Files().DirExists(folder)) ForceDirectories(folder);
  auto fresh = std::make_unique<TOnlineOSItem>(item);
  fresh->Parent = nullptr;  // the list may be read again while it downloads
  fresh->LocalFile = fresh->File;
  fresh->Digest = fresh->Hash;
  fresh->Done = false;
  std::unique_ptr<TOnlineOSItem> previous;
  TOnlineOSItem* raw = fresh.get();
  {
    std::lock_guard<std::mutex> guard(currentLock_);
    // The old entry is moved out and not destroyed here, since its task may still use it until
    // AddTask returns.
    previous = std::move(current_);
    current_ = std::move(fresh);
  }
  // Cleared before the task is added; done afterwards, it could wipe out the report of a download
  // that had already finished.
  Downloaded = false;
  // Adding an image stops and drops the earlier image's task first, so no
  // task refers to the previous entry afterwards.
  const bool added = downloads_->AddTask(static_cast<TDownloadFileItem*>(raw), kDownImage, 0, kImageDownloadOwner);
  previous.reset();
  return added;
}

void TComputerInfo::ImageDownloaded(const TDownloadFileItem& item) {
  std::lock_guard<std::mutex> guard(currentLock_);
  // Compared by object and not by address text, so a late report for a replaced entry does not
  // mark the new one as downloaded.
  if (current_ && &item == current_.get()) Downloaded = true;
}

}  // namespace vbx::online
