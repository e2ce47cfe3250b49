/*
 * Keeps an ordered, mutex-guarded list of backup images in step with a JSON list file and with the
 * image files on disk. A refresh parses the JSON into temporary elements, checks them against the
 * WIM and Ghost files, adds WIM images that no element names, folds duplicates and swaps the
 * result into items_, writing it back when something differed. Adding, deleting and renaming
 * change items_ first and then save, so after a failed save memory is ahead of the file. Times are
 * local in memory and UTC in the file. Reload, Save and Put take no lock themselves and rely on
 * their caller holding it.
 */
#include "reinstall/BackupRestoreOSClass.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>
#include <nlohmann/json.hpp>

#include "core/AppConfig.h"
#include "core/EnvProbes.h"
#include "core/FileHelpers.h"
#include "core/Path.h"
#include "core/TextHelpers.h"
#include "disk/PartitionManager.h"
#include "images/GhostClass.h"
#include "images/WinImagingClass.h"
#include "platform/Platform.h"

namespace vbx {

using nlohmann::json;

const char* const kNonDataFiles[18] = {
    "386Spart.par", "Amizvsus.pmf", "Dos data.sf", "Ghost.dta",    "Hiberfil.sys", "Hibrn8.dat",
    "Hybern8",      "Navsysl.dat",  "Navsysr.dat", "Pagefile.sys", "Pm_hiber.bin", "Save2dsk.bin",
    "Saveto.dsk",   "Spart.par",    "Swapper.dat", "Toshiber.dat", "Virtpart.dat", "Win386.swp"};

namespace {

bool SameName(const std::string& a, const std::string& b) { return path::SameText(a, b); }

// Identity of an entry for Put and Reload: index 2, name "Daily" and file "D:\B\W.wim" give
// "2dailyd:\b\w.wim". Time and size are left out, so a record with newer values replaces the old
// one instead of standing beside it.
std::string Key(const TLocalOSItem& item) {
  return path::LowerAscii(std::to_string(item.Index) + item.Name + item.FileName);
}

}  // namespace

std::string FormatListTime(const platform::DateTime& t) {
  char text[64];
  std::snprintf(text, sizeof text, "%.4d-%.2d-%.2dT%.2d:%.2d:%.2d.%dZ", t.year, t.month, t.day, t.hour, t.minute,
                t.second, t.millisecond);
  return text;
}

std::optional<platform::DateTime> ParseListTime(const std::string& text) {
  platform::DateTime t;
  int used = 0;
  // The widths are upper limits, so sscanf alone would accept "2024-1-2T3:4:5". That text uses 14
  // characters, and requiring %n to be 19 rejects it.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &t.year, &t.month, &t.day, &t.hour, &t.minute,
                  &t.second, &used) != 6 ||
      used != 19)
    return std::nullopt;
  size_t pos = 19;
  if (pos < text.size() && text[pos] == '.') {
    size_t digits = 0;
    int ms = 0;
    // The digits are a count of milliseconds, not a decimal fraction: "5" and "005" both give 5,
    // and "50" gives 50 rather than 500. A fourth digit ends the loop and then fails the test for
    // Z.
    for (++pos; pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 3; ++pos, ++digits)
      ms = ms * 10 + (text[pos] - '0');
    if (digits == 0) return std::nullopt;
    t.millisecond = ms;
  }
  // Exactly one character, the Z, may remain. A text that ends right after the seconds has pos 19
  // against size − 1 = 18 and is refused before text[pos] is looked at.
  if (pos != text.size() - 1 || text[pos] != 'Z') return std::nullopt;
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 || t.minute > 59 || t.second > 59)
    return std::nullopt;
  return t;
}

std::string FormatMinuteTime(const platform::DateTime& t) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4d-%.2d-%.2d %.2d:%.2d", t.year, t.month, t.day, t.hour, t.minute);
  return text;
}

// Milliseconds are fixed at 0, so the times Reload takes from image files are whole seconds.
platform::DateTime ToDateTime(const platform::LocalTime& t) {
  return {t.year, t.month, t.day, t.hour, t.minute, t.second, 0};
}

// An element of the list file while the list is reconciled.
struct TBackupRestoreOSClass::Element {
  TLocalOSItem item;     // FileName resolved
  std::string stored;    // "filename" as the file keeps it
};

TBackupRestoreOSClass::TBackupRestoreOSClass(TAppConfig& config,
                                             std::function<bool(const std::string&)> isPendingTaskFile)
    : config_(config), isPendingTaskFile_(std::move(isPendingTaskFile)) {}

std::string TBackupRestoreOSClass::ListFolder() const {
  if (config_.BackupDir.empty()) return {};
  return path::IncludeTrailingDelimiter(config_.BackupDir) + "System\\";
}

std::string TBackupRestoreOSClass::ListFile() const {
  const std::string folder = ListFolder();
  return folder.empty() ? std::string() : folder + kRestorePointListFile;
}

// An empty AppDir is ruled out first because an empty text is found in every string. Both sides
// are lowered so that letter case does not matter.
bool TBackupRestoreOSClass::StoreInsideAppDir() const {
  return !config_.AppDir.empty() &&
         path::LowerAscii(ListFolder()).find(path::LowerAscii(config_.AppDir)) != std::string::npos;
}

// A store inside the program's folder keeps its paths relative to it, so
// that moving the folder keeps the restore points valid.
std::string TBackupRestoreOSClass::Resolve(const std::string& stored) const {
  if (!StoreInsideAppDir()) return stored;
  // Removing AppDir before putting it in front covers both stored forms: with AppDir "D:\Tool\",
  // "Store\a.wim" and "D:\Tool\Store\a.wim" both become "D:\Tool\Store\a.wim".
  return config_.AppDir + ReplaceNoCase(stored, config_.AppDir, "");
}

std::string TBackupRestoreOSClass::StoredForm(const std::string& fileName) const {
  return config_.AppDir.empty() ? fileName : ReplaceNoCase(fileName, config_.AppDir, "");
}

// Takes ownership of the item. When the key is already present the old record is destroyed and the
// new one takes its position, so a pointer GetItems gave out for it becomes invalid and front has
// no effect.
void TBackupRestoreOSClass::Put(std::unique_ptr<TLocalOSItem> item, bool front) {
  const std::string key = Key(*item);
  for (auto& existing : items_) {
    if (Key(*existing) == key) {
      existing = std::move(item);  // the same key: replaced in place
      return;
    }
  }
  if (front) items_.insert(items_.begin(), std::move(item));
  else items_.push_back(std::move(item));
}

// Also true, with OnChange raised, when there is no list file and the list was left untouched.
bool TBackupRestoreOSClass::Refresh() {
  bool ok = false;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    ok = Reload();
  }
  // Raised without the lock: its handler runs on the user-interface thread,
  // which reads the list in turn while this thread waits for it.
  if (ok && OnChange) OnChange();
  return ok;
}

// The order of the stages matters: parse, correct or drop elements by their image files, add
// unlisted WIM images, then fold equal keys. Adding must follow correcting because it compares
// against the corrected names.
bool TBackupRestoreOSClass::Reload() {
  auto& fs = platform::Files();
  const std::string listFile = ListFile();
  if (listFile.empty() || !fs.FileExists(listFile)) return true;
  // Cleared before parsing, so a list file that cannot be read leaves no stale points behind.
  // Pointers from GetItems are invalid from here on.
  items_.clear();
  std::vector<Element> array;
  bool changed = false;
  try {
    const auto bytes = ReadWholeFile(listFile);
    if (!bytes) throw std::runtime_error("cannot open " + listFile);
    const json document = json::parse(*bytes);
    if (!document.is_array()) throw std::runtime_error("not a list");
    for (const auto& e : document) {
      if (!e.is_object()) throw std::runtime_error("not a list element");
      Element element;
      // A missing field takes its default, but one of the wrong JSON type throws, and a single bad
      // element gives up the whole reading.
      element.item.Name = e.value("name", "");
      element.item.OS = e.value("os", "");
      // A time that does not parse does not reject the element: Time keeps its default, and the
      // image file's own time can replace it below.
      if (auto utc = ParseListTime(e.value("time", ""))) {
        if (auto local = platform::UtcToLocalTime(*utc)) element.item.Time = *local;
      }
      element.item.Size = e.value("size", int64_t{0});
      element.stored = e.value("filename", "");
      element.item.ImageType = static_cast<uint8_t>(e.value("type", 0));
      element.item.Index = element.item.ImageType == kPointWim ? e.value("index", 0) : 0;
      array.push_back(std::move(element));
    }
  } catch (const std::exception& error) {
    LastError = std::string("List.dat: ") + error.what();
    return false;
  }

  // The elements against their image files, from the last to the first.
  std::vector<std::string> scan;
  auto addScan = [&](const std::string& file) {
    if (std::none_of(scan.begin(), scan.end(), [&](const std::string& s) { return SameName(s, file); }))
      scan.push_back(file);
  };
  // Each image file is listed once per reading, however many points it holds.
  struct Listing {
    bool readable = false;
    uint32_t count = 0;
    std::vector<TWimImageInfo> images;
  };
  std::unordered_map<std::string, Listing> listings;
  auto listing = [&listings](const std::string& file) -> const Listing& {
    // try_emplace tells whether the path is new, so a file is opened at its first request only,
    // and a failed reading is remembered too. References returned earlier stay valid as the map
    // grows, because unordered_map does not move its elements when it rehashes.
    auto [it, fresh] = listings.try_emplace(path::LowerAscii(file));
    if (fresh) {
      TWinImagingClass reader;
      it->second.readable = reader.ReadImageList(file);
      it->second.count = reader.ImageCount();
      for (size_t k = 0; k < reader.Count(); ++k) it->second.images.push_back(*reader.Get(k));
    }
    return it->second;
  };
  const bool relative = StoreInsideAppDir();
  // Runs backwards so that erasing element n shifts only elements already handled.
  for (size_t n = array.size(); n-- > 0;) {
    Element& element = array[n];
    TLocalOSItem& item = element.item;
    item.FileName = Resolve(element.stored);
    if (relative) {
      const std::string stored = StoredForm(item.FileName);
      // A full path below the program's folder is turned into the relative form here, which counts
      // as a change and gets the list rewritten.
      if (stored != element.stored) {
        element.stored = stored;
        changed = true;
      }
    }
    // Must come before the image checks, which would drop the entry. The path correction above
    // still applies to it.
    if (isPendingTaskFile_ && isPendingTaskFile_(item.FileName)) continue;
    bool drop = false;
    // An element whose type is neither Ghost nor WIM meets neither branch and stays listed
    // unchecked.
    if (item.ImageType == kPointGhost) {
      platform::LocalTime modified;
      if (!TGhostClass::IsGhostFile(item.FileName)) {
        drop = true;
      } else if (GetFileModified(item.FileName, modified) && ToDateTime(modified) != item.Time) {
        item.Time = ToDateTime(modified);
        changed = true;
      }
    } else if (item.ImageType == kPointWim) {
      const Listing& list = listing(item.FileName);
      const bool readable = list.readable;
      // In a file of 2 images, index 0 and index 3 are dropped, while index 2 reads images[1]. The
      // vector's size is tested beside the reported count because the lookup below uses the
      // vector.
      if (!readable || item.Index < 1 || static_cast<uint32_t>(item.Index) > list.count ||
          static_cast<size_t>(item.Index) > list.images.size()) {
        drop = true;
      } else {
        const TWimImageInfo& image = list.images[static_cast<size_t>(item.Index - 1)];
        // The image's own name wins over the listed one, so a name changed only in the list is put
        // back here. A difference in letter case alone is left as it is.
        if (!SameName(item.Name, image.Name)) {
          item.Name = image.Name;
          changed = true;
        }
        if (ToDateTime(image.Modified) != item.Time) {
          item.Time = ToDateTime(image.Modified);
          changed = true;
        }
        if (static_cast<int64_t>(image.TotalBytes) != item.Size) {
          item.Size = static_cast<int64_t>(image.TotalBytes);
          changed = true;
        }
      }
      // Done even when this element is about to be dropped for its index, so that the file's other
      // images can still be picked up below.
      if (readable) addScan(item.FileName);
    }
    if (drop) {
      array.erase(array.begin() + static_cast<std::ptrdiff_t>(n));
      changed = true;
    }
  }
  // Added whether or not an element names it, so even an empty list finds the images in this
  // Windows version's shared WIM file.
  addScan(NewImagePath(kPointWim));

  // Images of the scanned files that no element names (by index and name,
  // whatever its file) become restore points.
  auto imageKey = [](int index, const std::string& name) { return std::to_string(index) + "|" + path::LowerAscii(name); };
  std::unordered_set<std::string> named;
  for (const auto& e : array)
    if (e.item.ImageType == kPointWim) named.insert(imageKey(e.item.Index, e.item.Name));
  for (const auto& file : scan) {
    const Listing& list = listing(file);
    if (!list.readable) continue;
    // Each find goes to the front of the array, so walking down from the last image keeps the
    // file's order: images 3, 2, 1 are inserted and end up as 1, 2, 3.
    for (size_t k = list.images.size(); k-- > 0;) {
      const TWimImageInfo& image = list.images[k];
      // insert both tests and records the key, so an image met in two scanned files under the same
      // index and name is added once, from the file scanned first.
      if (!named.insert(imageKey(image.Index, image.Name)).second) continue;
      Element element;
      element.item.Name = image.Name;
      platform::OsVersion version;
      version.major = image.VersionMajor;
      version.minor = image.VersionMinor;
      version.server = image.IsServer;
      element.item.OS = OsNameFromVersion(version);
      element.item.Time = ToDateTime(image.Modified);
      element.item.Size = static_cast<int64_t>(image.TotalBytes);
      element.item.FileName = Resolve(StoredForm(file));
      element.stored = StoredForm(file);
      element.item.ImageType = kPointWim;
      element.item.Index = image.Index;
      array.insert(array.begin(), std::move(element));
      changed = true;
    }
  }

  // The keyed list in the array's order; an element whose key a later one
  // has already taken replaces that entry's record in place.
  std::vector<std::unique_ptr<TLocalOSItem>> built;
  std::unordered_map<std::string, size_t> at;
  // For elements X1, Y, X2 where X1 and X2 share a key, the backward walk builds X2, Y, then X1
  // overwrites slot 0, and reversing gives Y, X1. The last duplicate sets the position and the
  // first supplies the data.
  for (size_t n = array.size(); n-- > 0;) {
    auto item = std::make_unique<TLocalOSItem>(array[n].item);
    const std::string key = Key(*item);
    if (auto found = at.find(key); found != at.end()) {
      built[found->second] = std::move(item);
    } else {
      at.emplace(key, built.size());
      built.push_back(std::move(item));
    }
  }
  std::reverse(built.begin(), built.end());
  items_ = std::move(built);
  // A list that cannot be saved stays as reconciled in memory.
  return !changed || Save();
}

bool TBackupRestoreOSClass::Save() {
  auto& fs = platform::Files();
  const std::string folder = ListFolder();
  if (folder.empty()) {
    LastError = "No store folder";
    return false;
  }
  json document = json::array();
  for (const auto& item : items_) {
    json e = json::object();
    e["name"] = item->Name;
    e["os"] = item->OS;
    const auto utc = platform::LocalToUtcTime(item->Time);
    e["time"] = FormatListTime(utc ? *utc : item->Time);
    e["size"] = item->Size;
    e["filename"] = StoredForm(item->FileName);
    e["type"] = item->ImageType;
    e["index"] = item->Index;
    document.push_back(std::move(e));
  }
  std::string text;
  try {
    // Non-ASCII text is written unescaped, and the replace handler turns invalid UTF-8 into the
    // replacement character. The default handler would throw, and one bad name would make the
    // whole save fail.
    text = document.dump(2, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception& error) {
    LastError = error.what();
    return false;
  }
  // ForceDirectories returns an error code, with 0 for success.
  if (!fs.DirExists(folder) && ForceDirectories(folder) != 0) {
    LastError = "Cannot create " + folder;
    return false;
  }
  const std::string file = folder + kRestorePointListFile;
  if (!WriteFileSafely(file, text)) {
    LastError = "Cannot write " + file;
    return false;
  }
  return true;
}

bool TBackupRestoreOSClass::AddRestorePoint(const std::string& name, const std::string& os, int32_t index,
                                            const std::string& fileName, uint8_t imageType, int64_t size,
                                            const platform::DateTime& time) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // NameExists locks the same mutex again, which works because it is recursive. Holding it across
  // both steps keeps another thread from adding the same name between this check and Put. A
  // duplicate returns false without setting LastError.
  if (NameExists(name, imageType)) return false;
  auto item = std::make_unique<TLocalOSItem>();
  item->Name = Trim(name);
  item->OS = Trim(os);
  // Expected as local time, since Save converts it to UTC.
  item->Time = time;
  item->Size = size;
  item->ImageType = imageType;
  item->FileName = Trim(fileName);
  item->Index = index;
  Put(std::move(item), false);
  return Save();
}

// The record may be the list's own object from GetItems or a copy from Items, so either its
// address or its Time matches. In the first case erase destroys the record itself, and the caller
// must not use it afterwards. The file is rewritten even when nothing matched.
bool TBackupRestoreOSClass::DeleteRestorePoint(const TLocalOSItem& record) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto it = std::find_if(items_.begin(), items_.end(), [&](const std::unique_ptr<TLocalOSItem>& item) {
    return item.get() == &record || item->Time == record.Time;
  });
  if (it != items_.end()) items_.erase(it);
  return Save();
}

bool TBackupRestoreOSClass::RenameRestorePoint(TLocalOSItem& record, const std::string& name) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto it = std::find_if(items_.begin(), items_.end(), [&](const std::unique_ptr<TLocalOSItem>& item) {
    return item.get() == &record || item->Time == record.Time;
  });
  // No match counts as success and writes nothing, and the record keeps its old name.
  if (it == items_.end()) return true;
  record.Name = name;
  (*it)->Name = name;
  return Save();
}

// Names have to differ only within one type, so a WIM point and a Ghost point may share a name.
bool TBackupRestoreOSClass::NameExists(const std::string& name, uint8_t imageType) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const std::string wanted = Trim(name);
  return std::any_of(items_.begin(), items_.end(), [&](const std::unique_ptr<TLocalOSItem>& item) {
    return item->ImageType == imageType && SameName(item->Name, wanted);
  });
}

std::string TBackupRestoreOSClass::NewImagePath(uint8_t imageType) const {
  const std::string folder = ListFolder();
  if (imageType == kPointWim) return folder + GetOSShortName() + ".wim";
  const platform::DateTime now = platform::LocalNow();
  char stamp[32];
  // Hyphens stand between hour and minute because Windows file names cannot hold a colon. The
  // stamp ends at the minute, so two calls within the same minute give the same path.
  std::snprintf(stamp, sizeof stamp, "_%.4d-%.2d-%.2d_%.2d-%.2d", now.year, now.month, now.day, now.hour, now.minute);
  return folder + GetOSShortName() + stamp + ".gho";
}

int TBackupRestoreOSClass::Count() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return static_cast<int>(items_.size());
}

// The list keeps ownership and the lock ends with the call. Code that needs the data beyond a
// change by another thread takes the copy from Items instead.
PLocalOSItem TBackupRestoreOSClass::GetItems(int index) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (index < 0 || index >= static_cast<int>(items_.size())) return nullptr;
  return items_[static_cast<size_t>(index)].get();
}

std::vector<TLocalOSItem> TBackupRestoreOSClass::Items() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::vector<TLocalOSItem> copy;
  copy.reserve(items_.size());
  for (const auto& item : items_) copy.push_back(*item);
  return copy;
}

int64_t SystemDataSize(const disk::TPartitionManager& partitions) {
  const std::string drive = path::ExtractFileDrive(GetWindowsDir());
  if (drive.empty()) return 0;
  auto partition = partitions.PartitionByLetter(drive);
  if (!partition) return 0;
  int64_t excluded = 0;
  const std::string root = path::IncludeTrailingDelimiter(drive);
  // When the drive is not ready nothing is subtracted and the used bytes are returned whole.
  if (IsDriveReady(root)) {
    for (const char* name : kNonDataFiles) {
      const int64_t size = GetFileSize64(root + name);
      // A size of 0 or below leaves the sum alone. With 40 GB used, an 8 GB Pagefile.sys and a 3
      // GB Hiberfil.sys, the result is 29 GB.
      if (size > 0) excluded += size;
    }
  }
  return static_cast<int64_t>(partition->usedBytes) - excluded;
}

}  // namespace vbx
