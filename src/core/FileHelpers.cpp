/*
 * Gathers the file and drive work of the program: listing trees, choosing a data drive, copying,
 * replacing text and whole-file reads and writes. Nearly everything goes through the platform's
 * Files and Drives objects, and failures come back as false, an empty string or an empty optional.
 * The two tree walks differ in order: ListFiles puts a folder's own entries after those of its
 * subfolders, while FindFiles reports each folder before its contents.
 */
#include "core/FileHelpers.h"

#include <algorithm>

#include "core/AppConfig.h"
#include "core/EnvProbes.h"
#include "core/Path.h"
#include "core/Switches.h"
#include "core/TextHelpers.h"

namespace vbx {
namespace {

using platform::Drives;
using platform::Files;

// "c", "c:" or "c:\..." -> "C:\"; empty when the text names no drive.
std::string RootOf(const std::string& drive) {
  int index = DriveIndex(drive);
  if (index < 0) return {};
  return std::string(1, static_cast<char>('A' + index)) + ":\\";
}


void ListFilesInto(const std::string& folder, const std::string& mask, bool includeFolders,
                   std::vector<std::string>& list) {
  // Own entries are held back until the subfolders have added theirs. With a.txt and sub\b.txt in
  // the folder, sub\b.txt comes first. With includeFolders a folder's path stands directly before
  // its own files, and a start folder given with a trailing delimiter is left out.
  std::vector<std::string> own;
  if (includeFolders && !path::EndsWithDelimiter(folder)) own.push_back(folder);
  const std::string base = path::IncludeTrailingDelimiter(folder);
  for (const auto& entry : Files().List(base, mask)) {
    if (entry.IsDir()) {
      if (!IsDotEntry(entry.name)) ListFilesInto(base + entry.name, mask, includeFolders, list);
    } else {
      own.push_back(base + entry.name);
    }
  }
  list.insert(list.end(), own.begin(), own.end());
}

bool MaskMatches(const std::string& mask, const std::string& name) {
  // Masks are not wildcards. ".txt" is compared with the extension, ".*" accepts every name, and a
  // mask without a leading dot, such as "setup.exe", must equal the whole name.
  if (mask.empty() || mask[0] != '.') return path::SameText(mask, name);
  if (mask == ".*") return true;
  return path::SameText(mask, path::ExtractFileExt(name));
}

void FindFilesInto(const std::atomic<bool>* cancel, const std::string& folder,
                   const std::vector<std::string>& masks, bool dirsOnly, bool includeFolders,
                   const std::function<void(const std::string&)>& found, int depthLimit, bool oldWindows) {
  const std::string base = path::IncludeTrailingDelimiter(folder);
  for (const auto& entry : Files().List(base, "*")) {
    // The flag is read before each entry, so a cancelled search keeps what it has already
    // reported.
    if (cancel && cancel->load()) return;
    if (!entry.IsDir()) {
      if (dirsOnly) continue;
      bool match = masks.empty() ||
                   std::any_of(masks.begin(), masks.end(),
                               [&](const std::string& m) { return MaskMatches(m, entry.name); });
      if (match) found(base + entry.name);
      continue;
    }
    if (IsDotEntry(entry.name)) continue;
    std::string sub = base + entry.name;
    if (includeFolders) found(sub);
    // A folder at the limit has been reported already but is not entered; 0 means no limit. The
    // depth is taken from the full path, not counted from the folder where the search began.
    if (depthLimit != 0 && PathDepth(sub) >= depthLimit) continue;
    // Before Windows 7 a folder name ending in "." is only reachable with one more dot.
    if (oldWindows && entry.name.back() == '.') sub += '.';
    FindFilesInto(cancel, sub, masks, dirsOnly, includeFolders, found, depthLimit, oldWindows);
    if (cancel && cancel->load()) return;
  }
}

}  // namespace

bool IsDotEntry(const std::string& name) { return name == "." || name == ".."; }

std::vector<std::string> ListLogicalDrives() { return Drives().LogicalDriveRoots(210); }

bool IsDriveReady(const std::string& drive) {
  std::string root = RootOf(drive);
  // A drive counts as ready when it answers the free-space query, so an empty card reader does
  // not.
  return !root.empty() && Drives().FreeSpace(root).has_value();
}

bool GetDiskFree(const std::string& drive, int64_t& freeForCaller, int64_t& total,
                 int64_t& totalFree) {
  // The results are zeroed first, so a caller that ignores a false return still reads defined
  // values.
  freeForCaller = total = totalFree = 0;
  std::string root = RootOf(drive);
  if (root.empty()) return false;
  auto space = Drives().FreeSpace(root);
  if (!space) return false;
  freeForCaller = static_cast<int64_t>(space->freeForCaller);
  total = static_cast<int64_t>(space->total);
  totalFree = static_cast<int64_t>(space->totalFree);
  return true;
}

std::string FirstFreeDriveLetter() {
  const auto roots = ListLogicalDrives();
  // The search starts at C, so A and B are never offered. The result has no backslash, as in "E:",
  // and is empty when no letter is left.
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    std::string root = std::string(1, letter) + ":\\";
    bool listed = std::any_of(roots.begin(), roots.end(),
                              [&](const std::string& r) { return path::SameText(r, root); });
    if (!listed || !IsDriveReady(root)) return root.substr(0, 2);
  }
  return {};
}

std::string PickDataDrive() {
  std::string instList;
  bool haveInst = false;
  // Only a value appended to "inst" is a drive list (inside PE the next
  // parameter is the Windows folder); an empty one counts as no list at all.
  if (auto value = FindSwitchValue(platform::Env().Arguments(), "inst", false);
      value && !value->empty()) {
    instList = path::UpperAscii(*value);
    haveInst = true;
  }
  // Splits the list at commas and trims each item. "D, E" names both drives, while an item longer
  // than one character, such as "EF", matches nothing. The letter must be upper case, as the list
  // was converted above.
  auto listedInInst = [&](char letter) {
    size_t start = 0;
    while (start <= instList.size()) {
      size_t comma = instList.find(',', start);
      std::string item = Trim(instList.substr(start, comma - start));
      if (item.size() == 1 && item[0] == letter) return true;
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return false;
  };

  const std::string windowsRoot = RootOf(GetWindowsDir());
  const auto roots = ListLogicalDrives();
  for (int pass = 0; pass < 2; ++pass) {
    std::string best;
    uint64_t bestFree = 0;
    for (const auto& root : roots) {
      // The first pass leaves out the Windows drive and the second admits it, so that drive is
      // chosen only when no other one qualifies. With "C" as the list and Windows on C, the second
      // pass finds it.
      if (pass == 0 && path::SameText(root, windowsRoot)) continue;
      auto space = Drives().FreeSpace(root);
      if (!space) continue;
      const int index = DriveIndex(root);
      if (index < 0) continue;
      const char letter = static_cast<char>('A' + index);
      bool candidate = haveInst ? listedInInst(letter)
                                : Drives().TypeOf(root) == platform::DriveType::Fixed;
      if (!candidate) continue;
      // The write test comes last because it creates a file on the drive; drives that could not
      // win are not touched. On equal free space the earlier drive stays.
      if ((best.empty() || space->freeForCaller > bestFree) && IsDirWritable(root)) {
        best = root;
        bestFree = space->freeForCaller;
      }
    }
    if (!best.empty()) return best;
  }
  return {};
}

bool IsDirWritable(const std::string& folder) {
  // Tests by really creating a file, which covers permissions and write protection alike. The
  // folder also counts as not writable when the test file cannot be removed again.
  std::string name = Files().CreateTempFile(folder, "");
  if (name.empty()) return false;
  return Files().RemoveFile(name);
}

std::string MakeTempFileName(const std::string& prefix, bool keep) {
  std::string name = Files().CreateTempFile(GetTempDir(), prefix);
  // Without keep the file is deleted and only its name is returned, for callers that create the
  // file themselves.
  if (!name.empty() && !keep) Files().RemoveFile(name);
  return name;
}

int64_t GetFileSize64(const std::string& file) {
  // The size comes from the directory entry without opening the file. A missing file gives 0, just
  // as an empty one does.
  auto entry = Files().FirstMatch(file);
  return entry ? static_cast<int64_t>(entry->size) : 0;
}

bool ToDosDateTime(const platform::LocalTime& in, platform::LocalTime& out) {
  // DOS dates hold the years 1980 to 2107 and seconds in steps of two, so 59 seconds become 58. On
  // false the output is left unchanged.
  if (in.year < 1980 || in.year > 2107) return false;
  out = in;
  out.second = in.second / 2 * 2;
  return true;
}

bool GetFileModified(const std::string& file, platform::LocalTime& modified) {
  auto entry = Files().FirstMatch(file);
  if (!entry) return false;
  auto local = Files().UtcToLocal(entry->lastWriteUtc);
  if (!local) return false;
  return ToDosDateTime(*local, modified);
}

bool ListFiles(const std::string& folder, std::vector<std::string>& list, const std::string& mask,
               bool includeFolders) {
  ListFilesInto(folder, mask.empty() ? "*.*" : mask, includeFolders, list);
  // Results are appended to the caller's list, so entries it already held also make this true.
  return !list.empty();
}

bool FindFiles(const std::atomic<bool>* cancel, const std::string& folder,
               const std::vector<std::string>& masks, bool dirsOnly, bool includeFolders,
               std::vector<std::string>& list, int depthLimit) {
  FindFilesEach(cancel, folder, masks, dirsOnly, includeFolders,
                [&list](const std::string& entry) { list.push_back(entry); }, depthLimit);
  return !list.empty();
}

void FindFilesEach(const std::atomic<bool>* cancel, const std::string& folder,
                   const std::vector<std::string>& masks, bool dirsOnly, bool includeFolders,
                   const std::function<void(const std::string&)>& found, int depthLimit) {
  const auto v = platform::Env().Version();
  // Windows 7 is version 6.1. The test is made once here and handed down through the recursion.
  const bool oldWindows = v.major < 6 || (v.major == 6 && v.minor < 1);
  FindFilesInto(cancel, folder, masks, dirsOnly, includeFolders, found, depthLimit, oldWindows);
}

bool CopyTree(const std::string& source, const std::string& destination) {
  return platform::Shell().CopyTree(source, destination);
}

bool DeleteTree(const std::string& folder) {
  return platform::Shell().DeleteTree(path::ExcludeTrailingDelimiter(folder));
}

bool ReplaceInFile(const std::string& file, const std::string& oldText,
                   const std::string& newText) {
  auto& fs = Files();
  if (!fs.FileExists(file)) return false;
  // Equal texts or an empty search text need no change, so this succeeds without touching the file
  // or its attributes.
  if (oldText == newText || oldText.empty()) return true;
  fs.SetAttributes(file, platform::kAttrNormal);
  auto handle = fs.Open(file, platform::OpenMode::ReadWriteExisting);
  if (!handle) return false;
  auto size = handle->Size();
  if (!size) return false;
  std::string content(static_cast<size_t>(*size), '\0');
  size_t got = 0;
  // A read may return fewer bytes than asked for, so it is repeated until the buffer is full. An
  // early end of file counts as failure, and nothing has been written by then.
  while (got < content.size()) {
    int64_t n = handle->Read(content.data() + got, content.size() - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  // The file is searched as ANSI bytes, so both UTF-8 texts are converted to the system code page
  // first.
  const std::string from = platform::Env().Utf8ToAnsi(oldText);
  const std::string to = platform::Env().Utf8ToAnsi(newText);
  if (from.empty()) return false;
  std::string result;
  result.reserve(content.size());
  size_t pos = 0;
  bool changed = false;
  // The search goes on behind each hit and never looks at inserted text, so a new text that
  // contains the old one cannot loop. Replacing "aa" by "b" in "aaa" gives "ba".
  for (size_t hit; (hit = content.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    result.append(content, pos, hit - pos).append(to);
    changed = true;
  }
  if (!changed) return true;
  result.append(content, pos, std::string::npos);
  // Reading left the position at the end, hence the seek. Truncating removes the old tail when the
  // result is shorter than before.
  return handle->Seek(0) && handle->Write(result.data(), result.size()) && handle->Truncate();
}

std::string FileDigestHex(const std::string& file, const DigestProgress& progress) {
  auto handle = Files().Open(file, platform::OpenMode::ReadShared);
  if (!handle) return {};
  return Sha1FileHex(*handle, progress);
}

// Copies a file through the file-system seam, replacing the target and making
// its folder when missing; a failed copy leaves no partial target.
bool CopyFileOver(const std::string& source, const std::string& target) {
  auto& fs = platform::Files();
  if (!fs.FileExists(source)) return false;
  // The result is not needed here: if the folder cannot be made, opening the target below fails.
  ForceDirectories(path::ExtractFileDir(target));
  // Windows refuses to recreate a file that is read-only or hidden, so the attributes are cleared
  // first.
  if (fs.FileExists(target)) fs.SetAttributes(target, platform::kAttrNormal);
  auto in = fs.Open(source, platform::OpenMode::ReadShared);
  if (!in) return false;
  bool ok = false;
  {
    // The inner scope closes the target before the removal below, because an open file could not
    // be deleted.
    auto out = fs.Open(target, platform::OpenMode::CreateAlways);
    if (!out) return false;
    std::vector<char> buffer(65536);
    for (;;) {
      const int64_t got = in->Read(buffer.data(), buffer.size());
      if (got < 0) break;
      if (got == 0) {
        // Only a read that reports the end of the file marks success; a read or write error leaves
        // ok false.
        ok = true;
        break;
      }
      if (!out->Write(buffer.data(), static_cast<size_t>(got))) break;
    }
  }
  if (!ok) fs.RemoveFile(target);
  return ok;
}

// Moves a file into an existing folder (copy, then delete of the source).
bool MoveFileInto(const std::string& source, const std::string& target) {
  auto& fs = platform::Files();
  // The folder is checked here because CopyFileOver would create a missing one, while a move must
  // only go into an existing folder.
  if (!fs.FileExists(source) || !fs.DirExists(path::ExtractFileDir(target))) return false;
  if (!CopyFileOver(source, target)) return false;
  // A read-only source could not be deleted, so its attributes are cleared once the copy is
  // complete.
  fs.SetAttributes(source, platform::kAttrNormal);
  fs.RemoveFile(source);
  return true;
}

std::optional<std::string> ReadWholeFile(const std::string& file) {
  auto in = platform::Files().Open(file, platform::OpenMode::ReadShared);
  if (!in) return std::nullopt;
  std::string bytes;
  std::vector<char> buffer(65536);
  for (;;) {
    const int64_t n = in->Read(buffer.data(), buffer.size());
    // A read error discards the bytes gathered so far. An empty file returns an empty string,
    // which callers can tell from the nullopt of a failure.
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    bytes.append(buffer.data(), static_cast<size_t>(n));
  }
}

bool WriteFileSafely(const std::string& file, const std::string& bytes) {
  auto& fs = platform::Files();
  if (fs.FileExists(file)) fs.SetAttributes(file, platform::kAttrNormal);
  // The content is first written in full beside the file, as "Config.new" for "Config", and then
  // renamed over it. A failed write therefore leaves the old content in place.
  const std::string temporary = file + ".new";
  auto out = fs.Open(temporary, platform::OpenMode::CreateAlways);
  const bool written = out && out->Write(bytes.data(), bytes.size());
  // Closes the handle before the rename, which an open handle can block on Windows.
  out.reset();
  if (!written || !fs.RenameFile(temporary, file)) {
    fs.RemoveFile(temporary);
    return false;
  }
  return true;
}

}  // namespace vbx
