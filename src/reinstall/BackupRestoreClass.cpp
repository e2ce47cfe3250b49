/*
 * Copies personal data by category into the backup folder and back, and moves profile folders to a
 * new place. BackupFiles and RestoreFiles walk the categories in order and turn all but the
 * drivers into source and target jobs for TransferCategory, which runs CountOrCopy over them
 * twice, first to total the bytes and then to copy. Drivers are exported through DISM instead.
 * RelocateProfiles works on the Items that DiscoverProfiles fills, so discovery has to come first.
 * The passes share the byte counters, Failures and categoryFailures_, and a failed file keeps a
 * backup time or a registry path from being updated.
 */
#include "reinstall/BackupRestoreClass.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>

#include "core/AppConfig.h"
#include "core/EnvProbes.h"
#include "core/FileHelpers.h"
#include "core/Path.h"
#include "core/TextHelpers.h"
#include "platform/Platform.h"
#include "reinstall/BackupRestoreOSClass.h"

namespace vbx {

using json = nlohmann::ordered_json;

// Indexed by TBackupRestoreTag, so the order must follow the enum. The names are also folders on
// disk: after a rename, RestoreFiles would no longer find the backups made under the old name.
const char* const kBackupCategoryFolders[kBackupCategoryCount] = {
    "Profiles", "Files", "Browsers", "Driver", "QQChat", "WangwangChat", "System"};

namespace {

// Shortest gap between two OnFile or OnProgress events inside the tree copy, so that many small
// files do not flood the listener.
constexpr uint32_t kProgressIntervalMs = 250;
// Deep enough for any real tree; stops a loop of links the system reports
// as plain folders.
constexpr int kMaxDepth = 128;
// How many failed files the summary names.
constexpr size_t kFailuresNamed = 5;

// Values here may hold variables such as %USERPROFILE%, while the key below holds expanded paths.
// RelocateProfiles writes both.
constexpr const char* kUserShellFolders = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr const char* kShellFolders = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

// Brings registry and environment paths to one form, so that they compare equal and their last
// part can be taken as the folder name.
std::string NoTrailingDelimiter(const std::string& text) {
  return path::ExcludeTrailingDelimiter(Trim(text));
}

// Checks the shape only: 32 digits, 4 hyphens and 2 braces make 38 characters. The digits
// themselves are not looked at.
bool IsGuidName(const std::string& name) {
  return name.size() == 38 && name.front() == '{' && name.back() == '}';
}

// "%NAME%\rest" with NAME's value put in; nullopt when NAME is empty or unset.
std::optional<std::string> ExpandLeadingVariable(const std::string& text) {
  if (text.size() < 2 || text[0] != '%') return text;
  // With "%USERPROFILE%\Music" and USERPROFILE set to "D:\Home", end is 12, the name is the 11
  // characters between the signs, and the result is "D:\Home\Music". Text without a leading
  // variable or without a closing sign comes back unchanged.
  const size_t end = text.find('%', 1);
  if (end == std::string::npos) return text;
  const auto value = platform::Env().Variable(text.substr(1, end - 1));
  if (!value || value->empty()) return std::nullopt;
  return *value + text.substr(end + 1);
}

// An empty list lets every file through. Otherwise the extension has to equal a mask exactly, so
// the masks must already be lower-case, as MaskExtensions returns them, and a file without an
// extension never matches.
bool MatchesMasks(const std::string& name, const std::vector<std::string>& masks) {
  if (masks.empty()) return true;
  const std::string ext = path::LowerAscii(path::ExtractFileExt(name));
  return !ext.empty() && std::find(masks.begin(), masks.end(), ext) != masks.end();
}

std::vector<std::string> SplitBlanks(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t end = i;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    // Trailing blanks leave end equal to i, and the test then keeps an empty word out of the
    // result.
    if (end > i) words.push_back(line.substr(i, end - i));
    i = end;
  }
  return words;
}

// At most 18 digits are accepted, so the value always fits a signed 64-bit integer when takeLine
// converts it.
bool IsDecimal(const std::string& word) {
  return !word.empty() && word.size() < 19 &&
         std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A subfolder counts as an entry even when it is empty itself.
bool FolderHasEntries(const std::string& folder) {
  for (const auto& e : platform::Files().List(folder, "*"))
    if (!IsDotEntry(e.name)) return true;
  return false;
}

// Below (or equal to) a folder, by text.
bool IsInside(const std::string& file, const std::string& folder) {
  // No folder means that nothing is inside it. CountOrCopy relies on this when there is no store
  // to leave out.
  if (folder.empty()) return false;
  // Both sides end in a delimiter, so "C:\Data2" is not taken to be inside "C:\Data": "c:\data2\"
  // does not begin with "c:\data\".
  const std::string f = path::LowerAscii(path::IncludeTrailingDelimiter(file));
  const std::string d = path::LowerAscii(path::IncludeTrailingDelimiter(folder));
  return f.compare(0, d.size(), d) == 0;
}

}  // namespace

std::vector<std::string> MaskExtensions(const std::string& masks) {
  std::vector<std::string> out;
  for (std::string mask : SplitTrimmed(masks, '|')) {
    // Only the star goes and the dot stays, so "*.JPG" becomes ".jpg". A lone "*" ends up empty
    // and is dropped; if nothing else is listed, the empty result means no filter at all.
    if (mask[0] == '*') mask.erase(0, 1);
    if (!mask.empty()) out.push_back(path::LowerAscii(mask));
  }
  return out;
}

// Only a reference to the configuration is kept, so it must outlive this object.
TBackupRestore::TBackupRestore(TAppConfig& config) : config_(config) {
  hooks.windowsRoot = [] { return path::DriveRoot(GetWindowsDir()); };
}

// Read from the configuration on each call, so a changed store takes effect at once. The empty
// text is passed on without a delimiter because callers test it to learn that there is no store.
std::string TBackupRestore::BackupDir() const {
  return config_.BackupDir.empty() ? std::string() : path::IncludeTrailingDelimiter(config_.BackupDir);
}

std::string TBackupRestore::CategoryFolder(TBackupRestoreTag tag) const {
  const std::string root = BackupDir();
  if (root.empty()) return {};
  const std::string name = kBackupCategoryFolders[tag];
  // Drivers and system data sit directly in the backup folder, the other categories one level
  // lower: "Driver\" but "File\QQChat\". The trailing delimiter matters, because callers append
  // names directly.
  if (tag == brtDriver || tag == brtSystem) return root + name + "\\";
  return root + "File\\" + name + "\\";
}

// ---------------------------------------------------------------- times

void TBackupRestore::LoadTimes() {
  const std::string file = BackupDir().empty() ? std::string() : BackupDir() + kBackupTimesFile;
  // The times are read again only when the store's path changes. Until then the text in memory is
  // used, and later changes to the file from elsewhere go unseen.
  if (file == timesFile_) return;
  timesFile_ = file;
  // Reset before reading, so that a missing or broken file in a new store does not leave the
  // previous store's times in place.
  timesJson_ = "{}";
  if (file.empty()) return;
  const auto bytes = ReadWholeFile(file);
  if (!bytes) return;
  try {
    const json document = json::parse(*bytes);
    // Only an object is accepted, since the times are looked up and set by key.
    if (document.is_object()) timesJson_ = document.dump();
  } catch (const std::exception&) {
    // An unreadable file counts as no times at all.
  }
}

std::optional<platform::DateTime> TBackupRestore::GetTimestamp(TBackupRestoreTag tag) {
  LoadTimes();
  const json document = json::parse(timesJson_);
  // The key is the category's number as text, "3" for brtDriver, so renumbering the enum would
  // attach saved times to other categories. The time is stored in UTC and turned into local time
  // here.
  const auto it = document.find(std::to_string(static_cast<int>(tag)));
  if (it == document.end() || !it->is_string()) return std::nullopt;
  const auto utc = ParseListTime(it->get<std::string>());
  if (!utc) return std::nullopt;
  return platform::UtcToLocalTime(*utc);
}

bool TBackupRestore::SetTimestamp(TBackupRestoreTag tag, const platform::DateTime& value) {
  // Loading first brings in the other categories' times. The whole document is written below, and
  // they would otherwise be lost.
  LoadTimes();
  if (timesFile_.empty()) return false;
  json document = json::parse(timesJson_);
  const auto utc = platform::LocalToUtcTime(value);
  document[std::to_string(static_cast<int>(tag))] = FormatListTime(utc ? *utc : value);
  timesJson_ = document.dump();
  if (ForceDirectories(BackupDir()) != 0) return false;
  return WriteFileSafely(timesFile_, document.dump(2, ' ', false, json::error_handler_t::replace));
}

// ---------------------------------------------------------------- the tree copy

bool TBackupRestore::CountOrCopy(const std::string& source, const std::string& dest,
                                 const std::vector<std::string>& masks, bool copying, int depth) {
  // One walk serves both passes, so the total and the copy obey the same filters, link rule and
  // depth limit. Counting adds to TotalBytes, copying adds to CopiedBytes.
  auto& fs = platform::Files();
  const std::string from = path::IncludeTrailingDelimiter(source);
  const std::string to = path::IncludeTrailingDelimiter(dest);
  // A tree outside the store never takes the store along (a restore reads
  // from inside it).
  if (depth == 0) skippedStore_ = IsInside(source, BackupDir()) ? std::string() : BackupDir();
  // Set at depth 0 and reused by the nested calls. It is empty when the source lies in the store
  // itself, since a restore would otherwise skip everything it reads.
  const std::string store = skippedStore_;
  // The target folder is checked (and made) once, before its first file.
  bool destReady = false;
  for (const auto& entry : fs.List(from, "*")) {
    if (Stopped()) return false;
    if (IsDotEntry(entry.name)) continue;
    const std::string item = from + entry.name;
    if (entry.IsDir()) {
      // The store itself is never copied into itself; links are not followed
      // (a profile's compatibility links point back into it).
      if ((entry.attributes & platform::kAttrReparsePoint) || depth >= kMaxDepth || IsInside(item, store)) continue;
      // Without masks each subfolder is made at once, so empty folders are kept. With masks a
      // folder appears only with its first matching file, which keeps a search of the whole drive
      // from recreating every folder in the store.
      if (copying && masks.empty()) {
        const uint32_t made = fs.MakeDir(to + entry.name);
        // An error is ignored when the folder is there anyway, as it is on a repeated backup.
        if (made != 0 && !fs.DirExists(to + entry.name))
          Failures.push_back({item, made, platform::Processes().ErrorText(made)}), ++categoryFailures_;
      }
      // The result is not needed: after a stop, the check at the top of the loop or the final
      // return reports it.
      CountOrCopy(item, to + entry.name, masks, copying, depth + 1);
      continue;
    }
    if (!MatchesMasks(entry.name, masks)) continue;
    bool due = false;
    const uint32_t now = platform::Clock().Ticks();
    // Unsigned subtraction stays right when the tick counter wraps: from 4294967290 to 250 the
    // difference is 256, which is still due.
    if (now - lastTick_ >= kProgressIntervalMs) {
      if (OnFile) OnFile(*this, Owner, item);
      // While counting only the total is known (nothing counted yet: no event,
      // so that 0 of 0 never reads as done).
      if (CopiedBytes == 0 && TotalBytes > 0 && OnProgress) OnProgress(*this, Owner, TotalBytes, 0);
      lastTick_ = now;
      due = true;
    }
    if (!copying) {
      TotalBytes += static_cast<int64_t>(entry.size);
      continue;
    }
    // If the folder cannot be made, destReady stays false and the next file tries again. The copy
    // into the missing folder then fails and is recorded for each file.
    if (!destReady) destReady = fs.DirExists(dest) || ForceDirectories(dest) == 0;
    const std::string target = to + entry.name;
    // A read-only file in the way is made writable and the copy tried again;
    // only a failed copy costs the look at the target.
    uint32_t error = fs.CopyOver(item, target);
    if (error != 0) {
      if (auto attributes = fs.Attributes(target); attributes && (*attributes & platform::kAttrReadOnly)) {
        fs.SetAttributes(target, *attributes & ~platform::kAttrReadOnly);
        error = fs.CopyOver(item, target);
      }
    }
    if (error != 0) {
      Failures.push_back({item, error, platform::Processes().ErrorText(error)});
      ++categoryFailures_;
    } else {
      // Uses the size from the listing, as the counting pass did, so both figures are measured the
      // same way.
      CopiedBytes += static_cast<int64_t>(entry.size);
    }
    // A relocated folder counts as complete only after its check, below.
    if (due && OnProgress && (CurrentItem.empty() || CopiedBytes < TotalBytes))
      OnProgress(*this, Owner, TotalBytes, CopiedBytes);
  }
  // False means only that a stop was asked for. Files that failed are found in Failures and
  // categoryFailures_.
  return !Stopped();
}

// All jobs are counted before the first one is copied, so progress runs once over the whole
// category. Failed files do not make the result false, so callers also have to check
// categoryFailures_.
bool TBackupRestore::TransferCategory(const std::vector<TransferJob>& jobs, const std::string& categoryFolder) {
  TotalBytes = 0;
  CopiedBytes = 0;
  Copying = false;
  for (const auto& job : jobs)
    if (!Stopped()) CountOrCopy(job.source, job.dest, job.masks, false, 0);
  // A total of zero ends the category here as a success, before its folder is made. BackupFiles
  // sees the zero and saves no backup time.
  if (Stopped() || TotalBytes <= 0) return !Stopped();
  // A restore passes no category folder; its target folders are made as the files arrive.
  if (!categoryFolder.empty() && !platform::Files().DirExists(categoryFolder)) {
    if (const uint32_t error = ForceDirectories(categoryFolder); error != 0) {
      LastError = platform::Processes().ErrorText(error);
      return false;
    }
  }
  Copying = true;
  for (const auto& job : jobs)
    if (!Stopped()) CountOrCopy(job.source, job.dest, job.masks, true, 0);
  if (Stopped()) return false;
  // The files that could not be copied are not counted as done.
  if (categoryFailures_ == 0) CopiedBytes = TotalBytes;
  // Sent regardless of the interval, since the last file may have fallen between two events and
  // the listener would miss the final figures.
  if (OnProgress) OnProgress(*this, Owner, TotalBytes, CopiedBytes);
  return true;
}

bool TBackupRestore::TransferTree(const std::string& source, const std::string& dest,
                                  const std::vector<std::string>& masks) {
  return TransferCategory({{source, dest, masks}}, dest);
}

int64_t TBackupRestore::FolderSize(const std::string& folder, const std::atomic<bool>* stop) const {
  return TreeTotals(folder, stop).bytes;
}

// Walks with its own list of pending folders and is static, so it can run beside a copy on another
// thread. Links and depth are treated as in CountOrCopy. A stop returns the sum reached so far.
TBackupRestore::Totals TBackupRestore::TreeTotals(const std::string& folder, const std::atomic<bool>* stop) {
  Totals totals;
  std::vector<std::pair<std::string, int>> pending{{path::IncludeTrailingDelimiter(folder), 0}};
  auto& fs = platform::Files();
  while (!pending.empty()) {
    if (stop && stop->load()) break;
    // The pair is copied out before pop_back; a reference to it would be left dangling.
    auto [current, depth] = pending.back();
    pending.pop_back();
    for (const auto& entry : fs.List(current, "*")) {
      if (IsDotEntry(entry.name)) continue;
      if (!entry.IsDir()) {
        totals.bytes += static_cast<int64_t>(entry.size);
        ++totals.files;
      } else if (!(entry.attributes & platform::kAttrReparsePoint) && depth < kMaxDepth) {
        pending.push_back({current + entry.name + "\\", depth + 1});
      }
    }
  }
  return totals;
}

std::string TBackupRestore::FailureText() const {
  if (Failures.empty()) return {};
  // The count covers all failures while the list stops at kFailuresNamed: with 8 failures the text
  // says 8, names 5 and ends with a line of dots.
  std::string text = "有 " + std::to_string(Failures.size()) + " 个文件未能复制：";
  for (size_t i = 0; i < Failures.size() && i < kFailuresNamed; ++i)
    text += "\r\n" + Failures[i].path + "（" + Failures[i].reason + "）";
  if (Failures.size() > kFailuresNamed) text += "\r\n……";
  return text;
}

// ---------------------------------------------------------------- categories

std::vector<std::string> TBackupRestore::BrowserFolders() {
  // A data folder is recognised by the "Local State" file in it, not by a list of browser names.
  // Any other program that keeps such a file is found as well.
  std::vector<std::string> found;
  auto& fs = platform::Files();
  for (int csidl : {kCsidlAppData, kCsidlLocalAppData, kCsidlCommonAppData}) {
    const std::string root = GetSpecialFolder(csidl);
    if (root.empty()) continue;
    std::vector<std::pair<std::string, int>> pending{{path::IncludeTrailingDelimiter(root), 0}};
    while (!pending.empty() && !Stopped()) {
      auto [folder, depth] = pending.back();
      pending.pop_back();
      if (fs.FileExists(folder + "Local State")) {
        found.push_back(path::ExcludeTrailingDelimiter(folder));
        // The search does not go deeper here. The whole folder becomes one job, and a match
        // further down would be copied a second time.
        continue;
      }
      for (const auto& entry : fs.List(folder, "*"))
        if (entry.IsDir() && !IsDotEntry(entry.name) && !(entry.attributes & platform::kAttrReparsePoint) && depth < kMaxDepth)
          pending.push_back({folder + entry.name + "\\", depth + 1});
    }
  }
  return found;
}

std::string TBackupRestore::QQChatFolder() {
  auto& fs = platform::Files();
  const std::string documents = GetSpecialFolder(kCsidlCommonDocuments);
  if (documents.empty()) return {};
  const std::string ini = path::ExcludeTrailingDelimiter(documents) + "\\Tencent\\QQ\\UserDataInfo.ini";
  if (!fs.FileExists(ini)) return {};
  // A missing value becomes "-1" and reaches the default case. Empty text would turn into 0, which
  // is a valid type.
  const int type = std::atoi(fs.IniRead(ini, "UserDataSet", "UserDataSavePathType").value_or("-1").c_str());
  switch (type) {
    case 1: {
      const std::string personal = GetSpecialFolder(kCsidlPersonal);
      return personal.empty() ? std::string() : path::ExcludeTrailingDelimiter(personal) + "\\Tencent Files";
    }
    case 2:
      return Trim(fs.IniRead(ini, "UserDataSet", "UserDataSavePath").value_or(""));
    case 0: {
      auto& reg = platform::Registry();
      // True on 64-bit Windows, whether this process is 64-bit itself or a 32-bit one under WOW64.
      // The install path is read with this flag first and, if it is missing or blank, once more
      // without it.
      const bool is64 = (sizeof(void*) == 8 || IsWow64());
      auto install = reg.ReadString(platform::RegRoot::LocalMachine, "SOFTWARE\\Tencent\\QQ2009", "Install", is64);
      if (!install || Trim(*install).empty())
        install = reg.ReadString(platform::RegRoot::LocalMachine, "SOFTWARE\\Tencent\\QQ2009", "Install", false);
      if (!install || Trim(*install).empty()) return {};
      return path::IncludeTrailingDelimiter(Trim(*install)) + "Users";
    }
    default:
      return {};
  }
}

std::string TBackupRestore::WangwangChatFolder() {
  const bool is64 = (sizeof(void*) == 8 || IsWow64());
  const auto command = platform::Registry().ReadString(platform::RegRoot::ClassesRoot,
                                                       "aliim\\Shell\\Open\\Command", "", is64);
  if (!command || Trim(*command).empty()) return {};
  std::string text = *command;
  // The command '"C:\Aliim\9.0\run.exe" %1' loses its quotes; the first ExtractFileDir then cuts
  // the program and its argument, the second the "9.0", which leaves "C:\Aliim" and a result of
  // "C:\Aliim\profiles".
  text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
  text = Trim(text);
  // Two levels above the program: the client's folder.
  const std::string folder = path::ExtractFileDir(path::ExtractFileDir(text));
  if (folder.empty()) return {};
  const std::string profiles = path::IncludeTrailingDelimiter(folder) + "profiles";
  // A path is returned only when the folder exists, so neither backup nor restore checks again. A
  // restore therefore needs the client to be present with its profiles folder.
  return platform::Files().DirExists(profiles) ? profiles : std::string();
}

// Fills the counters and events itself instead of going through TransferCategory. While DISM runs,
// TotalBytes and CopiedBytes count drivers, not bytes.
bool TBackupRestore::BackupDriver() {
  auto& fs = platform::Files();
  const std::string folder = CategoryFolder(brtDriver);
  TotalBytes = 0;
  CopiedBytes = 0;
  if (!fs.DirExists(folder)) {
    if (const uint32_t error = ForceDirectories(folder); error != 0) {
      LastError = platform::Processes().ErrorText(error);
      return false;
    }
  }
  ToolOutput.clear();
  if (!hooks.runDism) {
    LastError = "DISM is not available";
    return false;
  }
  std::string output, pending;
  // The destination is quoted (a store folder may hold blanks) and without
  // its trailing delimiter, which would escape the closing quote.
  const std::string arguments =
      "/online /Export-Driver /Destination:\"" + path::ExcludeTrailingDelimiter(folder) + "\"";
  auto takeLine = [this](const std::string& line) {
    const std::string trimmed = Trim(line);
    if (trimmed.empty()) return;
    ToolOutput.push_back(trimmed);
    const auto words = SplitBlanks(trimmed);
    // A line such as "Exporting 3 of 12 - oem3.inf" splits into "Exporting", "3", "of", "12" and
    // so on, which reports 3 done out of 12. Other lines are only kept in ToolOutput.
    if (words.size() > 3 && words[2] == "of" && IsDecimal(words[1]) && IsDecimal(words[3])) {
      CopiedBytes = std::atoll(words[1].c_str());
      TotalBytes = std::atoll(words[3].c_str());
      if (OnProgress) OnProgress(*this, Owner, TotalBytes, CopiedBytes);
    }
  };
  // Output arrives in pieces that may end in the middle of a line, so text waits in pending until
  // a line end comes. "\r\n" yields an extra empty line, which takeLine drops.
  const bool ran = hooks.runDism(arguments, output, [&](const std::string& piece) {
    pending += piece;
    size_t end;
    while ((end = pending.find_first_of("\r\n")) != std::string::npos) {
      takeLine(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
    if (!Stopped() && !ToolOutput.empty() && OnFile) OnFile(*this, Owner, ToolOutput.back());
  });
  // The last line may have no line end and would otherwise be lost, together with any error it
  // reports.
  takeLine(pending);
  // Tested before the errors, so a stopped export does not also report a DISM error.
  if (Stopped()) return false;
  // DISM's own error lines come before the plain failure below because they say more, and one such
  // line fails the category even when the run reported success.
  for (const auto& line : ToolOutput) {
    if (line.rfind("Error", 0) == 0) {
      LastError = "DISM: " + line;
      return false;
    }
  }
  if (!ran) {
    LastError = "DISM: " + (ToolOutput.empty() ? std::string("the driver export did not finish") : ToolOutput.back());
    return false;
  }
  // The drivers exported count as the category's size.
  if (TotalBytes == 0) TotalBytes = FolderSize(folder);
  // A total above zero is also what lets BackupFiles save the time for this category.
  CopiedBytes = TotalBytes;
  if (OnProgress) OnProgress(*this, Owner, TotalBytes, TotalBytes);
  return true;
}

bool TBackupRestore::BeginRun() {
  LastError.clear();
  Failures.clear();
  if (!BackupDir().empty()) return true;
  LastError = kTextNoBackupFolder;
  return false;
}

bool TBackupRestore::EndRun(bool ok) {
  Category = -1;
  // A more specific error set during the run is kept; the summary of failed files is used only
  // when there is none.
  if (!Failures.empty() && LastError.empty()) LastError = FailureText();
  return ok && !Stopped();
}

// A browser's profile folder in the store: its parent's name and its own.
std::string TBackupRestore::SavedBrowserFolder(const std::string& categoryFolder, const std::string& found) {
  // For "...\BrowserA\User Data" the result ends in "BrowserA\User Data". The parent's name keeps
  // browsers apart whose data folders share one name. Backup and restore both use this mapping, so
  // a change here would cut restores off from existing backups.
  return categoryFolder + path::ExtractFileName(path::ExtractFileDir(found)) + "\\" + path::ExtractFileName(found);
}

// A category that fails turns the result false but does not keep the following ones from running.
// Only a stop ends the loop early.
bool TBackupRestore::BackupFiles(uint32_t mask) {
  if (!BeginRun()) return false;
  bool ok = true;
  for (int tag = brtUserProfile; tag <= brtWangwangChat && !Stopped(); ++tag) {
    // Bit n selects category n: a mask of 5 has bits 0 and 2 set and takes the profiles and the
    // browsers.
    if (!(mask & (1u << tag))) continue;
    Category = tag;
    // Counted per category, so a failure in one does not cost the next its backup time. Failures
    // itself runs on over all categories.
    categoryFailures_ = 0;
    TotalBytes = CopiedBytes = 0;
    const std::string folder = CategoryFolder(static_cast<TBackupRestoreTag>(tag));
    bool done = true;
    std::vector<TransferJob> jobs;
    switch (tag) {
      case brtUserProfile:
        // The key names the folder in the store, and RestoreFiles looks for the same key to find
        // the way back.
        if (DiscoverProfiles())
          for (const auto& [key, current] : ProfileFolders) jobs.push_back({current, folder + key, {}});
        break;
      case brtFiles: {
        std::vector<std::string> masks;
        for (const char* group : {kMasksPictures, kMasksMusic, kMasksDocuments, kMasksVideos, kMasksArchives, kMasksMail})
          for (auto& ext : MaskExtensions(group)) masks.push_back(ext);
        const std::string root = hooks.windowsRoot ? hooks.windowsRoot() : std::string();
        // Paths are kept relative to the drive: "C:\Photos\a.jpg" ends up as "Photos\a.jpg" in the
        // category's folder, so a restore can copy the tree straight back onto the root.
        if (!root.empty()) jobs.push_back({root, folder, masks});
        break;
      }
      case brtBrowsers:
        for (const auto& found : BrowserFolders()) jobs.push_back({found, SavedBrowserFolder(folder, found), {}});
        break;
      case brtDriver:
        done = BackupDriver();
        break;
      case brtQQChat:
        // The path comes from settings and may name a folder that does not exist, so it is checked
        // before a job is made.
        if (const std::string chat = QQChatFolder(); !chat.empty() && platform::Files().DirExists(chat))
          jobs.push_back({chat, folder, {}});
        break;
      case brtWangwangChat:
        if (const std::string chat = WangwangChatFolder(); !chat.empty()) jobs.push_back({chat, folder, {}});
        break;
    }
    if (tag != brtDriver) done = TransferCategory(jobs, folder);
    if (!done) ok = false;
    if (categoryFailures_ > 0) ok = false;
    // A category with a file that failed keeps its previous time.
    if (done && categoryFailures_ == 0 && !Stopped() && TotalBytes > 0)
      SetTimestamp(static_cast<TBackupRestoreTag>(tag), platform::LocalNow());
    // Category and the counters still describe this category here, and the call comes after
    // failures too. Categories that were not selected are passed over without one.
    if (OnCategoryDone) OnCategoryDone(*this);
  }
  return EndRun(ok);
}

// Runs the mapping of BackupFiles backwards. The targets are looked up on the running system, so
// data goes to where a folder is now, not to where it was when it was saved.
bool TBackupRestore::RestoreFiles(uint32_t mask) {
  if (!BeginRun()) return false;
  bool ok = true;
  for (int tag = brtUserProfile; tag <= brtWangwangChat && !Stopped(); ++tag) {
    Category = tag;
    categoryFailures_ = 0;
    const std::string folder = CategoryFolder(static_cast<TBackupRestoreTag>(tag));
    if ((mask & (1u << tag)) && FolderHasEntries(folder)) {
      std::vector<TransferJob> jobs;
      switch (tag) {
        case brtUserProfile:
          if (DiscoverProfiles())
            for (const auto& [key, current] : ProfileFolders)
              if (platform::Files().DirExists(folder + key)) jobs.push_back({folder + key, current, {}});
          break;
        case brtFiles:
          // No masks are needed, as the backup stored only files of the wanted types.
          if (hooks.windowsRoot) jobs.push_back({folder, hooks.windowsRoot(), {}});
          break;
        case brtBrowsers:
          // Only browsers that already have their data folder on this system are found, so a saved
          // browser without one is left in the store.
          for (const auto& found : BrowserFolders()) {
            const std::string saved = SavedBrowserFolder(folder, found);
            if (FolderHasEntries(saved)) jobs.push_back({saved, found, {}});
          }
          break;
        case brtQQChat:
          if (const std::string chat = QQChatFolder(); !chat.empty()) jobs.push_back({folder, chat, {}});
          break;
        case brtWangwangChat:
          if (const std::string chat = WangwangChatFolder(); !chat.empty()) jobs.push_back({folder, chat, {}});
          break;
        default:
          break;  // drivers are installed by Windows' own means
      }
      if (!TransferCategory(jobs, {}) || categoryFailures_ > 0) ok = false;
    }
    // Unlike in BackupFiles, this is also called for categories that were not selected or have
    // nothing saved.
    if (OnCategoryDone) OnCategoryDone(*this);
  }
  return EndRun(ok);
}

// ---------------------------------------------------------------- profile folders

std::string TBackupRestore::LocalizedName(const std::string& folder) {
  // The name in desktop.ini is either plain text, returned as it is, or a reference to a string in
  // a module, such as "@%SystemRoot%\system32\shell32.dll,-21770".
  auto& fs = platform::Files();
  const std::string ini = path::IncludeTrailingDelimiter(folder) + "desktop.ini";
  if (!fs.FileExists(ini)) return {};
  std::string value = Trim(fs.IniRead(ini, ".ShellClassInfo", "LocalizedResourceName").value_or(""));
  if (value.empty() || value[0] != '@') return value;
  // The last comma is taken because the module's path may hold commas itself.
  const size_t comma = value.rfind(',');
  if (comma == std::string::npos) return {};
  std::string module = Trim(value.substr(1, comma - 1));
  const long id = std::strtol(Trim(value.substr(comma + 1)).c_str(), nullptr, 10);
  // A string resource is given as a negative number. Text that is no number reads as 0 and is
  // turned away here too.
  if (id >= 0) return {};
  module = ExpandLeadingVariable(module).value_or(module);
  if (!fs.FileExists(module)) {
    // A bare module name: the folders of the search path on the Windows drive.
    const std::string windowsDrive = path::LowerAscii(path::ExtractFileDrive(GetWindowsDir()));
    std::string found;
    for (const auto& dir : SplitTrimmed(platform::Env().Variable("Path").value_or(""), ';')) {
      const std::string candidate = path::IncludeTrailingDelimiter(dir) + path::ExtractFileName(module);
      if (path::LowerAscii(path::ExtractFileDrive(dir)) == windowsDrive && fs.FileExists(candidate)) {
        found = candidate;
        break;
      }
    }
    if (found.empty()) return {};
    module = found;
  }
  // The sign is dropped again, so "-21770" asks for string 21770.
  return Trim(platform::Env().ModuleString(module, static_cast<uint32_t>(-id)));
}

// Collects folders by template path, first from the defaults and then from the user and public
// keys, adds their current paths and builds ProfileFolders and Items from them. Both lists are
// rebuilt on each call, so Selected marks set earlier are lost, also when a backup or restore
// calls this.
bool TBackupRestore::DiscoverProfiles() {
  auto& reg = platform::Registry();
  struct Entry {
    std::string templatePath, valueName, current;
    bool hasCurrent = false;
  };
  std::vector<Entry> entries;
  // The pointer is only tested for null by the callers; it would not stay valid once push_back
  // moves the entries.
  auto find = [&](const std::string& templatePath) -> Entry* {
    for (auto& e : entries)
      if (path::SameText(e.templatePath, templatePath)) return &e;
    return nullptr;
  };
  // Windows' defaults for a new user.
  const std::string defaultKey = std::string(".DEFAULT\\") + kUserShellFolders;
  for (const auto& name : reg.ValueNames(platform::RegRoot::Users, defaultKey, false)) {
    const auto value = reg.ReadString(platform::RegRoot::Users, defaultKey, name, false);
    if (!value) continue;
    const std::string templatePath = NoTrailingDelimiter(*value);
    if (!templatePath.empty() && !find(templatePath)) entries.push_back({templatePath, name, {}, false});
  }
  // The user's folders, then the public ones.
  struct Source {
    platform::RegRoot root;
    std::string key, variable, reference;
  };
  const Source sources[2] = {
      {platform::RegRoot::CurrentUser, kUserShellFolders, "USERPROFILE", "%USERPROFILE%"},
      {platform::RegRoot::LocalMachine, std::string("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders"),
       "PUBLIC", "%PUBLIC%"}};
  for (const auto& source : sources) {
    const std::string home = NoTrailingDelimiter(platform::Env().Variable(source.variable).value_or(""));
    const auto names = reg.ValueNames(source.root, source.key, false);
    for (const auto& name : names) {
      std::string pathText;
      // A GUID-named value takes its template from the known folder's default path, since the
      // value itself may already point to a relocated folder.
      if (IsGuidName(name)) {
        pathText = NoTrailingDelimiter(platform::Env().KnownFolderDefaultPath(name));
      } else {
        pathText = NoTrailingDelimiter(reg.ReadString(source.root, source.key, name, false).value_or(""));
      }
      if (pathText.empty()) continue;
      const std::string parent = path::ExtractFileDir(pathText);
      // Only folders directly below the home folder are taken. With a home of "D:\Home",
      // "D:\Home\Saved Games" is rewritten to "%USERPROFILE%\Saved Games", the same form as the
      // defaults, so that find recognises duplicates.
      if (parent != source.reference) {
        if (home.empty() || !path::SameText(parent, home)) continue;
        pathText = source.reference + "\\" + path::ExtractFileName(pathText);
      }
      if (!find(pathText)) entries.push_back({pathText, name, {}, false});
    }
    for (auto& e : entries) {
      if (std::find_if(names.begin(), names.end(), [&](const std::string& n) { return path::SameText(n, e.valueName); }) ==
          names.end())
        continue;
      const auto value = reg.ReadString(source.root, source.key, e.valueName, false);
      if (!value) continue;
      // Kept with its variable for now. A blank value leaves hasCurrent false, and the entry is
      // dropped below.
      e.current = NoTrailingDelimiter(*value);
      e.hasCurrent = !e.current.empty();
    }
  }
  ProfileFolders.clear();
  Items.clear();
  for (const auto& e : entries) {
    // One backslash means directly below the home folder: "%USERPROFILE%\Music" stays,
    // "%USERPROFILE%\AppData\Roaming" has two and is left out.
    if (std::count(e.templatePath.begin(), e.templatePath.end(), '\\') != 1 || !e.hasCurrent) continue;
    const auto current = ExpandLeadingVariable(e.current);
    if (!current) continue;
    const std::string key = IsGuidName(e.valueName) ? path::ExtractFileName(e.templatePath) : e.valueName;
    ProfileFolders.push_back({key, *current});
    const std::string lowerTemplate = path::LowerAscii(e.templatePath);
    TUserProfileItem* match = nullptr;
    for (auto& item : Items) {
      // "My Music" becomes "music", which is found in "%public%\music", so the user's and the
      // public folder share one item. An empty stem is excluded because it would be found in every
      // template.
      std::string stem = ReplaceNoCase(item.Key, "My", "");
      stem = path::LowerAscii(Trim(stem));
      if ((!stem.empty() && lowerTemplate.find(stem) != std::string::npos) ||
          path::SameText(path::ExtractFileName(item.CurrentPath), path::ExtractFileName(*current))) {
        match = &item;
        break;
      }
    }
    // Only the item is shared; ProfileFolders already has an entry for each of the two folders, so
    // a backup still copies both.
    if (match) {
      match->Key2 = key;
      match->CurrentPath2 = *current;
      match->TemplatePath2 = e.templatePath;
      if (match->DisplayName.empty()) match->DisplayName = LocalizedName(*current);
      continue;
    }
    TUserProfileItem item;
    item.Key = key;
    item.ValueName = e.valueName;
    item.CurrentPath = *current;
    item.TemplatePath = e.templatePath;
    item.DisplayName = LocalizedName(*current);
    if (item.DisplayName.empty()) item.DisplayName = path::ExtractFileName(e.templatePath);
    Items.push_back(std::move(item));
  }
  return !ProfileFolders.empty();
}

// Needs the Items of an earlier DiscoverProfiles. A folder that cannot be moved is noted in failed
// and the next one is tried, but a target folder that cannot be made ends the loop.
bool TBackupRestore::RelocateProfiles(const std::string& targetRoot, bool toDefault) {
  LastError.clear();
  Failures.clear();
  auto& reg = platform::Registry();
  auto& fs = platform::Files();
  std::vector<std::string> failed;
  for (auto& item : Items) {
    if (Stopped()) break;
    if (!item.Selected) continue;
    // While this is set, CountOrCopy holds back the event that would show the folder as complete,
    // because the copy has yet to be checked.
    CurrentItem = item.Key;
    categoryFailures_ = 0;
    std::string target;
    if (toDefault) {
      const auto expanded = ExpandLeadingVariable(item.TemplatePath);
      if (!expanded) {
        failed.push_back(item.DisplayName);
        continue;
      }
      target = *expanded;
    } else {
      // A root of "E:\" and the template "%USERPROFILE%\Music" give "E:\Music".
      target = path::IncludeTrailingDelimiter(targetRoot) + path::ExtractFileName(item.TemplatePath);
    }
    // A folder that is already in place counts neither as a failure nor as work to do.
    if (path::SameText(path::ExcludeTrailingDelimiter(target), path::ExcludeTrailingDelimiter(item.CurrentPath))) continue;
    // A folder must not be copied into itself.
    if (IsInside(target, item.CurrentPath)) {
      failed.push_back(item.DisplayName);
      continue;
    }
    TotalBytes = CopiedBytes = 0;
    Copying = false;
    // The passes are called directly because TransferCategory returns early for an empty folder
    // and reports completion before the check below.
    CountOrCopy(item.CurrentPath, target, {}, false, 0);
    if (Stopped()) break;
    // Made even when there is nothing to copy, since the registry is about to point to it.
    if (!fs.DirExists(target)) {
      if (const uint32_t error = ForceDirectories(target); error != 0) {
        LastError = platform::Processes().ErrorText(error);
        break;
      }
    }
    Copying = true;
    CountOrCopy(item.CurrentPath, target, {}, true, 0);
    if (Stopped()) break;
    // The folder's location changes only once every file arrived.
    const Totals copied = TreeTotals(target, nullptr), original = TreeTotals(item.CurrentPath, nullptr);
    // Only a shortfall fails, because the target may have held other files before the copy.
    if (categoryFailures_ > 0 || copied.bytes < original.bytes || copied.files < original.files) {
      failed.push_back(item.DisplayName);
      continue;
    }
    // The folder's own value first; when the shell's cached path cannot
    // follow, the old value is put back.
    const std::string value = toDefault ? item.TemplatePath : path::ExcludeTrailingDelimiter(target);
    const auto previous = reg.ReadString(platform::RegRoot::CurrentUser, kUserShellFolders, item.ValueName, false);
    // For the default place the template is written with its variable, such as
    // "%USERPROFILE%\Music", so the value follows the user's home folder. Otherwise it is the
    // plain target path.
    bool written = reg.WriteExpandString(platform::RegRoot::CurrentUser, kUserShellFolders, item.ValueName, value, false);
    if (written && !IsGuidName(item.ValueName) &&
        !reg.WriteString(platform::RegRoot::CurrentUser, kShellFolders, item.ValueName,
                         ExpandLeadingVariable(value).value_or(value), false)) {
      if (previous)
        reg.WriteExpandString(platform::RegRoot::CurrentUser, kUserShellFolders, item.ValueName, *previous, false);
      written = false;
    }
    if (!written) {
      failed.push_back(item.DisplayName);
      continue;
    }
    // Updated only after the registry, so a later run starts from the new place and skips the
    // folder if it is asked for the same target again.
    item.CurrentPath = path::ExcludeTrailingDelimiter(target);
    CopiedBytes = TotalBytes;
    if (OnProgress) OnProgress(*this, Owner, TotalBytes, TotalBytes);
  }
  CurrentItem.clear();
  // An error that ended the loop is kept; the list of folders is built only when there is none.
  if (!failed.empty() && LastError.empty()) {
    LastError = "以下文件夹未能转移，原位置保持不变：";
    for (const auto& name : failed) LastError += "\r\n" + name;
    if (!Failures.empty()) LastError += "\r\n" + FailureText();
  }
  return LastError.empty() && !Stopped();
}

}  // namespace vbx
