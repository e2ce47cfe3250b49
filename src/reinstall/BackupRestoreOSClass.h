// The restore points of the store: saved copies of the Windows partition,
// either one image inside a WIM file (all WIM points of one Windows version
// share the file) or one Ghost image file each. The list is kept in the
// store's "System\List.dat" (a JSON array) and reconciled with the image
// files that really exist.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Platform.h"

namespace vbx {

class TAppConfig;
namespace disk {
class TPartitionManager;
}

inline constexpr const char* kRestorePointListFile = "List.dat";
// A backup's default description: the date and time, then this.
inline constexpr const char* kTextBackupSuffix = " 系统备份";
// The format names by image type (0 WIM, 1 Ghost).
inline constexpr const char* kRestorePointFormatNames[2] = {"增量备份", "Ghost备份"};
// The compression levels of the backup dialog, by position.
inline constexpr const char* kRestorePointCompressions[3] = {"快速压缩", "高压缩", "最高压缩"};
// Files in the root of the Windows drive that do not count as saved data.
extern const char* const kNonDataFiles[18];

enum RestorePointType : uint8_t { kPointWim = 0, kPointGhost = 1 };

// One restore point; its Time (local) identifies it.
struct TLocalOSItem {
  std::string Name;  // the description (a WIM image's name)
  std::string OS;    // the Windows version name
  platform::DateTime Time;
  int64_t Size = 0;  // bytes of system data saved
  uint8_t ImageType = kPointWim;
  std::string FileName;  // full path of the image file
  int32_t Index = 0;     // 1-based image index in a WIM file; 0 for Ghost
};
using PLocalOSItem = TLocalOSItem*;

// The list's time text: UTC as "yyyy-mm-ddThh:nn:ss.<ms>Z" with the
// milliseconds without leading zeros ("…:05.5Z" for 5 ms).
std::string FormatListTime(const platform::DateTime& utc);
// Reads such a text back (also with 1-3 padded millisecond digits); nullopt
// when it is not one.
std::optional<platform::DateTime> ParseListTime(const std::string& text);
// "yyyy-mm-dd hh:nn" as the pages show times.
std::string FormatMinuteTime(const platform::DateTime& time);
platform::DateTime ToDateTime(const platform::LocalTime& time);

class TBackupRestoreOSClass {
 public:
  // isPendingTaskFile: whether a file is the pending PE task's (that entry is
  // kept unchecked by Refresh, its image does not exist yet).
  TBackupRestoreOSClass(TAppConfig& config, std::function<bool(const std::string&)> isPendingTaskFile);

  // The store's "System\" folder (with the trailing backslash) and its list
  // file; empty while no store folder is chosen.
  std::string ListFolder() const;
  std::string ListFile() const;

  // Reads the list, reconciles it with the image files and saves it when it
  // changed; raises OnChange. False (the list emptied, OnChange not raised)
  // when the list file cannot be parsed or saved.
  bool Refresh();
  // Appends a restore point unless one of that type has the name; false when
  // nothing was added or the list could not be saved (LastError).
  bool AddRestorePoint(const std::string& name, const std::string& os, int32_t index,
                       const std::string& fileName, uint8_t imageType, int64_t size,
                       const platform::DateTime& time);
  // Removes the entry with the record's Time; false when the save failed.
  bool DeleteRestorePoint(const TLocalOSItem& record);
  // The entry with the record's Time gets the name (and so does the record).
  bool RenameRestorePoint(TLocalOSItem& record, const std::string& name);
  bool NameExists(const std::string& name, uint8_t imageType) const;
  // The file of a new restore point: "<short OS name>.wim" for WIM images,
  // "<short OS name>_yyyy-mm-dd_hh-nn.gho" for Ghost images.
  std::string NewImagePath(uint8_t imageType) const;
  int Count() const;
  // Null outside 0 … Count − 1; valid until the list changes.
  PLocalOSItem GetItems(int index);
  // A copy of the list, in list order.
  std::vector<TLocalOSItem> Items() const;

  // Raised by Refresh.
  std::function<void()> OnChange;
  std::string LastError;

 private:
  // Refresh's work under the lock; true when OnChange is due.
  bool Reload();
  struct Element;
  std::string Resolve(const std::string& stored) const;
  std::string StoredForm(const std::string& fileName) const;
  bool StoreInsideAppDir() const;
  bool Save();
  void Put(std::unique_ptr<TLocalOSItem> item, bool front);

  TAppConfig& config_;
  std::function<bool(const std::string&)> isPendingTaskFile_;
  mutable std::recursive_mutex lock_;
  std::vector<std::unique_ptr<TLocalOSItem>> items_;
};

// The bytes of system data a restore point of the running Windows saves: the
// used bytes of the Windows partition less the files that are not data
// (page file, hibernation file …) in its root; 0 without that partition.
int64_t SystemDataSize(const disk::TPartitionManager& partitions);

}  // namespace vbx
