/*
 * Works out and holds the state of one run: where the program is installed, where its data lives,
 * which PE edition is used and which file digests are expected. The constructor fills it from the
 * Config and Hash files below AppDir, so SetAppDir must come before the first ReadConfig.
 * ChooseAppDir and ChooseStoreRoot then move the folders, and PrepareAppDir either copies the
 * program to AppDir or checks and repairs the installed one. Setters change the member and write
 * through to Config or, for the branch, to the hash list and its file. The destructor removes the
 * work folder and puts the command-prompt policy back.
 */
#include "core/AppConfig.h"

#include <algorithm>
#include <vector>

#include "core/BuildSettings.h"
#include "core/EnvProbes.h"
#include "core/FileHelpers.h"
#include "core/Path.h"
#include "core/ShellHelpers.h"
#include "core/Switches.h"
#include "core/TextHelpers.h"
#include "platform/Platform.h"

namespace vbx {
namespace {

using platform::RegRoot;

constexpr const char* kSection = "Config";
constexpr const char* kPolicyKey = "Software\\Policies\\Microsoft\\Windows\\System";
constexpr const char* kLinkName = "青柚子U盘启动装机工具.lnk";
constexpr uint32_t kErrorAlreadyExists = 183;

std::string Dir(const std::string& p) { return path::IncludeTrailingDelimiter(p); }

// Reads a leading number, so "1x" is true while "yes", an empty text and a missing value are
// false.
bool ToBool(const std::optional<std::string>& v) {
  if (!v) return false;
  try {
    return std::stoi(Trim(*v)) != 0;
  } catch (...) {
    return false;
  }
}

// Stricter than ToBool: the whole trimmed text must be a number. " 2 " gives 2, while "2x" stops
// after one of two characters and gives the fallback.
int ToInt(const std::optional<std::string>& v, int fallback) {
  if (!v) return fallback;
  std::string t = Trim(*v);
  if (t.empty()) return fallback;
  size_t used = 0;
  try {
    int n = std::stoi(t, &used);
    return used == t.size() ? n : fallback;
  } catch (...) {
    return fallback;
  }
}

// "C:" of a path with a drive letter, else empty.
std::string DriveOf(const std::string& p) {
  // A network path has a backslash as its second character and therefore gives an empty text.
  return p.size() >= 2 && p[1] == ':' ? p.substr(0, 2) : std::string();
}

// Copies a file in full. The bytes go into a new file beside the target,
// which replaces the target only when every byte arrived: a failed or short
// copy leaves the target as it was.
bool CopyWhole(const std::string& from, const std::string& to) {
  auto& fs = platform::Files();
  auto in = fs.Open(from, platform::OpenMode::ReadShared);
  if (!in) return false;
  auto size = in->Size();
  if (!size) return false;
  // The temporary file is made in the target's own folder so that the final rename stays on one
  // volume and need not copy the data again.
  const std::string part = fs.CreateTempFile(path::ExtractFileDir(to), "vbx");
  if (part.empty()) return false;
  bool whole = false;
  // The output object lives only inside this block, so it is gone before the rename below touches
  // the same file.
  if (auto out = fs.Open(part, platform::OpenMode::CreateAlways)) {
    std::vector<char> buffer(1 << 20);
    uint64_t copied = 0;
    bool failed = false;
    for (;;) {
      // A negative count is a read error and zero is the end of the file; the two must stay apart,
      // or a broken read would pass for a finished copy.
      int64_t got = in->Read(buffer.data(), buffer.size());
      if (got < 0 || (got > 0 && !out->Write(buffer.data(), static_cast<size_t>(got)))) {
        failed = true;
        break;
      }
      if (got == 0) break;
      copied += static_cast<uint64_t>(got);
    }
    // Comparing with the size taken at the start also rejects a source that ended early without a
    // read error.
    whole = !failed && copied == *size;
  }
  if (whole) {
    // A read-only target would refuse to be replaced, so the attribute is cleared first, and not
    // before the new file is complete.
    if (auto attributes = fs.Attributes(to); attributes && (*attributes & platform::kAttrReadOnly))
      fs.SetAttributes(to, *attributes & ~platform::kAttrReadOnly);
    whole = fs.RenameFile(part, to);
  }
  if (!whole) fs.RemoveFile(part);
  return whole;
}

}  // namespace

// ---------------------------------------------------------------- hash list

HashList::HashList(const HashList& other) {
  // The mutex itself cannot be copied. The source is locked so that its lines are not changed
  // halfway through the copy.
  std::lock_guard<std::mutex> guard(other.lock_);
  lines_ = other.lines_;
}

HashList& HashList::operator=(const HashList& other) {
  if (this == &other) return *this;
  // The lines go through a local copy so that the two locks are not held together. Otherwise a = b
  // and b = a on two threads could each wait for the other's lock.
  std::vector<std::string> copy;
  {
    std::lock_guard<std::mutex> guard(other.lock_);
    copy = other.lines_;
  }
  std::lock_guard<std::mutex> guard(lock_);
  lines_ = std::move(copy);
  return *this;
}

void HashList::LoadText(const std::string& text) {
  std::lock_guard<std::mutex> guard(lock_);
  LoadTextLocked(text);
}

// The caller must hold lock_, which is not recursive; LoadText and Rewrite take it. Old lines are
// replaced, not merged. "A=1\r\nB=2\r\n" gives two lines, since a final line break adds no empty
// third one.
void HashList::LoadTextLocked(const std::string& text) {
  lines_.clear();
  // One leading UTF-8 byte-order mark is skipped, or it would become part of the first name and
  // Get would not find that entry.
  size_t pos = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines_.push_back(line);
    if (end == std::string::npos) break;
    pos = end + 1;
  }
}

std::string HashList::SaveText() const {
  std::lock_guard<std::mutex> guard(lock_);
  return SaveTextLocked();
}

// The caller must hold lock_. Blank lines at both ends are dropped, those in between stay, and
// each written line ends in CR LF whatever the loaded text used.
std::string HashList::SaveTextLocked() const {
  size_t first = 0, last = lines_.size();
  while (first < last && Trim(lines_[first]).empty()) ++first;
  while (last > first && Trim(lines_[last - 1]).empty()) --last;
  std::string text;
  for (size_t i = first; i < last; ++i) text += lines_[i] + "\r\n";
  // A first line that starts with the byte-order mark's bytes would lose them
  // to the reader, which skips one mark: such a text gets a mark of its own.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.insert(0, "\xEF\xBB\xBF");
  return text;
}

// Saving, changing and loading happen under one lock, so no other thread's Set is lost in between.
// The callback must work on the text alone: calling a method of this same list from it would lock
// the mutex a second time.
void HashList::Rewrite(const std::function<std::string(const std::string& saved)>& change) {
  std::lock_guard<std::mutex> guard(lock_);
  LoadTextLocked(change(SaveTextLocked()));
}

size_t HashList::Count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return lines_.size();
}

// The first matching line wins and the value starts after the first "=": "a=b=c" gives "b=c" for
// "a". Lines without "=" are passed over. An entry with an empty value is returned as empty text,
// not as nullopt.
std::optional<std::string> HashList::Get(const std::string& name) const {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& line : lines_) {
    size_t eq = line.find('=');
    if (eq != std::string::npos && path::SameText(line.substr(0, eq), name))
      return line.substr(eq + 1);
  }
  return std::nullopt;
}

// Replaces the first match in place, so the order of the lines is kept; a new name goes to the
// end.
void HashList::Set(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& line : lines_) {
    size_t eq = line.find('=');
    if (eq != std::string::npos && path::SameText(line.substr(0, eq), name)) {
      line = name + "=" + value;
      return;
    }
  }
  lines_.push_back(name + "=" + value);
}

// Takes out one line. With a duplicate name, the next line of that name is then the one Get finds.
bool HashList::Remove(const std::string& name) {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto it = lines_.begin(); it != lines_.end(); ++it) {
    size_t eq = it->find('=');
    if (eq != std::string::npos && path::SameText(it->substr(0, eq), name)) {
      lines_.erase(it);
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------- plain payload members

std::string PlainPayloadMembers::CreateWorkDir() {
  auto& fs = platform::Files();
  const std::string base = GetTempDir();
  // A name is reserved, stripped of its extension and tried as a folder. MakeDir returns nonzero
  // when that fails, for example because the folder exists, and another name is tried, up to 100
  // times.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = MakeTempFileName("vbx", false);
    if (name.empty()) break;
    std::string dir = path::ChangeFileExt(name, "");
    if (fs.MakeDir(dir) == 0) return Dir(dir);
  }
  // The last resort is the shared temporary folder itself, which ClearWorkDir recognises and
  // leaves alone.
  return Dir(base);
}

void PlainPayloadMembers::ClearWorkDir(const std::string& dir) {
  // Never remove the temporary folder itself, only a folder made for this run.
  if (!dir.empty() && !path::SameText(dir, Dir(GetTempDir()))) DeleteTree(dir);
}

std::string PlainPayloadMembers::FileDigest(const std::string& file) { return FileDigestHex(file); }

// The list is keyed by file name without the folder. A missing or empty entry fails; without the
// emptiness test it would equal the empty digest of a file that cannot be read.
bool PlainPayloadMembers::VerifyFile(TAppConfig& config, const std::string& file) {
  auto expected = config.Hashes.Get(path::ExtractFileName(file));
  return expected && !expected->empty() && path::SameText(*expected, FileDigest(file));
}

void PlainPayloadMembers::SetDigest(TAppConfig& config, const std::string& file,
                                    const std::string& digest) {
  config.Hashes.Set(path::ExtractFileName(file), digest);
}

void PlainPayloadMembers::RecordDigest(TAppConfig& config, const std::string& file) {
  std::string digest = FileDigest(file);
  // No digest means the file could not be hashed, so the entry already in the list is kept.
  if (digest.empty()) return;
  SetDigest(config, file, digest);
  config.SaveHashList();
}

// ---------------------------------------------------------------- free helpers

const char* PEEditionName(int version) {
  switch (version) {
    case 1: return "03PE";
    case 2: return "8PE32";
    case 3: return "10PE64";
  }
  return "";
}

const char* PEImageFile(int version) {
  switch (version) {
    case 1: return "03PE.wim";
    case 2: return "8PE32.wim";
    case 3: return "10PE64.wim";
  }
  return "";
}

// Takes the letters and digits after the first "_l". In "tool_labc1.exe" it is found at 4, reading
// starts at 6 and stops at the dot, which gives "abc1". Without "_l" the result is empty.
std::string ChannelFromFileName(const std::string& fileName) {
  size_t at = fileName.find("_l");
  if (at == std::string::npos) return {};
  std::string channel;
  for (size_t i = at + 2; i < fileName.size(); ++i) {
    char c = fileName[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) break;
    channel += c;
  }
  return channel;
}

// Returns the highest edition allowed and the one to use. With 1,024 MB and BIOS firmware the
// highest is 1, so a stored 2 becomes 1. With UEFI the highest stays 3 and a stored 1 becomes 3.
// With 4,096 MB and BIOS a stored 2 is kept, and a stored 0 becomes 3.
std::pair<int, int> ChoosePEVersions(uint64_t totalMemoryBytes, bool uefi, int stored) {
  int maxVersion = 3;
  if (totalMemoryBytes / 1048576 <= 1024 && !uefi) maxVersion = 1;
  int version = stored;
  if ((stored != 1 && stored != 2 && stored != 3) || stored > maxVersion || (stored == 1 && uefi))
    version = maxVersion;
  return {maxVersion, version};
}

// Creates the missing parents first, by recursion, and returns 0 or the first error code.
// SetAppDir relies on that code to notice a file that stands in the way.
uint32_t ForceDirectories(const std::string& folder) {
  auto& fs = platform::Files();
  std::string target = path::ExcludeTrailingDelimiter(folder);
  if (target.empty() || fs.DirExists(target)) return 0;
  std::string parent = path::ExtractFileDir(target);
  // At a root the parent is the path itself; the comparison ends the recursion there.
  if (!parent.empty() && path::ExcludeTrailingDelimiter(parent) != target) {
    if (uint32_t error = ForceDirectories(parent); error != 0) return error;
  }
  return fs.MakeDir(target);
}

std::optional<std::string> ReadIniValue(const std::string& file, const std::string& section,
                                        const std::string& key) {
  auto& fs = platform::Files();
  if (file.find("..") == std::string::npos) return fs.IniRead(file, section, key);
  // The profile calls mishandle ".." in a path: read a copy instead.
  if (!fs.FileExists(file)) return std::nullopt;
  // The copy is removed whether or not it could be filled. A failed copy reads as a missing value.
  std::string copy = MakeTempFileName("ini", true);
  if (copy.empty()) return std::nullopt;
  std::optional<std::string> value;
  if (CopyWhole(file, copy)) value = fs.IniRead(copy, section, key);
  fs.RemoveFile(copy);
  return value;
}

// Failures come out in two ways: a folder that cannot be made throws ConfigError, while a failed
// write returns false.
bool WriteIniValue(const std::string& file, const std::string& section, const std::string& key,
                   const std::string& value) {
  auto& fs = platform::Files();
  std::string dir = path::ExtractFileDir(file);
  if (uint32_t error = ForceDirectories(dir); error != 0)
    throw ConfigError("Cannot create " + dir + " (error " + std::to_string(error) + ")");
  if (auto attributes = fs.Attributes(file); attributes && (*attributes & platform::kAttrReadOnly))
    fs.SetAttributes(file, *attributes & ~platform::kAttrReadOnly);
  return fs.IniWrite(file, section, key, value);
}

// ---------------------------------------------------------------- TAppConfig

TAppConfig::TAppConfig(std::unique_ptr<IPayloadMembers> payload)
    : payload_(payload ? std::move(payload) : std::make_unique<PlainPayloadMembers>()) {
  auto& env = platform::Env();
  auto& fs = platform::Files();
  ProgramPath = env.ProgramPath();
  ProgramDir = Dir(path::ExtractFileDir(ProgramPath));
  version_ = fs.FileVersion(ProgramPath);

  // 1. The installation directory starts as the program directory.
  SetAppDir(ProgramDir);

  // 2. Work folder and the folder values.
  WorkDir = payload_->CreateWorkDir();
  // The folders below are built from WorkDir and UserDataDir, so these must be set first.
  std::string appData = GetSpecialFolder(kCsidlAppData);
  UserDataDir = Dir(appData) + kProductName + "\\";
  CustomDir = UserDataDir + "Custom\\";
  ToolDir = ProgramDir + "Data\\Bin\\";
  PayloadDir = ProgramDir + "Data\\File\\";
  ExToolsImage = PayloadDir + "ExTools.wim";
  DriverArchive = PayloadDir + "Driver.7z";
  PEToolsDir = WorkDir + "PETools\\";
  OtherDir = WorkDir + "Other\\";

  // 3. The hash list with the built-in entries, and the branch it caches.
  if (auto in = fs.Open(HashFile, platform::OpenMode::ReadShared)) {
    // An unknown size gives an empty buffer, and the text is cut to the bytes really read, so no
    // zero bytes reach the list.
    std::string text(static_cast<size_t>(in->Size().value_or(0)), '\0');
    int64_t got = in->Read(text.data(), text.size());
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    Hashes.LoadText(text);
  }
  payload_->MergeBuiltIns(Hashes);
  // Read after the merge, so the cached branch agrees with the final list. A branch of one or two
  // characters does not turn BranchMode on here. Once on, SetAppDir no longer moves the paths.
  Branch = Trim(Hashes.Get("Branch").value_or(""));
  BranchMode = Branch.size() > 2;

  // 4. Fixed installation and version change.
  FixedInstall = ToBool(ReadConfig("General"));
  // A Config without a Version, as on a first start, counts as a change.
  VersionChanged = !path::SameText(ReadConfig("Version").value_or(""), version_);

  // 5. Channel: from the program's file name, else from the configuration.
  Channel = Trim(ChannelFromFileName(path::ExtractFileName(ProgramPath)));
  // The file name takes precedence; Config keeps the channel for an installed copy, whose own name
  // no longer carries it.
  if (Channel.empty()) Channel = Trim(ReadConfig("Channel").value_or(""));
  // On unless the value is exactly "0", so a missing key means on.
  Statistics = Trim(ReadConfig("Statistics").value_or("")) != "0";
  StatisticsServer = Trim(ReadConfig("StatisticsServer").value_or(""));

  // 6. PE editions.
  auto [maxVersion, version] = ChoosePEVersions(TotalPhysicalMemory(), IsUEFIFirmware(),
                                                ToInt(ReadConfig("WinPEVer"), 0));
  MaxPEVersion = maxVersion;
  PEVersion = version;

  // 7. Shortcuts.
  ShortcutsCurrent = true;
  DesktopShortcut = GetSpecialFolder(kCsidlCommonDesktop) + "\\" + kLinkName;
  ProgramsShortcut = GetSpecialFolder(kCsidlCommonPrograms) + "\\" + kLinkName;
  DefaultMode = 0;
  Silent = false;

  // 8. The command-prompt policy is lifted for the run: the tools need it.
  // It is put back on every way out, also when the process ends at once.
  auto& reg = platform::Registry();
  // Only the value 1 is lifted, since RestoreCmdPolicy writes 1 back; another setting would not
  // survive the round trip.
  if (reg.ReadDword(RegRoot::CurrentUser, kPolicyKey, "DisableCMD", false).value_or(0) == 1) {
    CmdPolicyLifted = true;
    reg.WriteDword(RegRoot::CurrentUser, kPolicyKey, "DisableCMD", 0, false);
    policyHook_ = AddExitHook([this] { RestoreCmdPolicy(); });
  }
}

// The exit hook holds a pointer to this object and must be removed before the object goes away.
TAppConfig::~TAppConfig() {
  if (policyHook_) RemoveExitHook(policyHook_);
  payload_->ClearWorkDir(WorkDir);
  RestoreCmdPolicy();
}

// The flag lets the exit hook and the destructor both call this: the second call does nothing.
void TAppConfig::RestoreCmdPolicy() {
  if (!CmdPolicyLifted) return;
  CmdPolicyLifted = false;
  platform::Registry().WriteDword(RegRoot::CurrentUser, kPolicyKey, "DisableCMD", 1, false);
}

std::optional<std::string> TAppConfig::ReadConfig(const std::string& key) {
  return ReadIniValue(ConfigFile, kSection, key);
}

// Passes on the ConfigError of WriteIniValue, so callers that must carry on have to catch it.
void TAppConfig::WriteConfig(const std::string& key, const std::string& value) {
  WriteIniValue(ConfigFile, kSection, key, value);
}

void TAppConfig::DeleteConfigKey(const std::string& key) {
  if (platform::Files().FileExists(ConfigFile)) {
    // Clears a read-only attribute that would keep the key from being deleted.
    platform::Files().SetAttributes(ConfigFile, platform::kAttrNormal);
    platform::Files().IniDeleteKey(ConfigFile, kSection, key);
  }
}

// The switch must be the sole argument, as in the UninstallString that RegisterUninstall stores.
bool TAppConfig::IsUninstallMode() const {
  auto args = platform::Env().Arguments();
  return args.size() == 1 && FindCmdLineSwitch(args, "uninst");
}

bool TAppConfig::IsInstalledAt() const {
  auto& fs = platform::Files();
  return fs.FileExists(AppDir + kProgramFile) ||
         fs.FileExists(path::ExcludeTrailingDelimiter(AppDir) + BackupMarker);
}

// Moves AppDir together with the Config and Hash paths, then creates the folder if needed. It can
// end the process, so callers must not count on its return when the path is blocked by a file.
void TAppConfig::SetAppDir(const std::string& folder) {
  if (folder == AppDir) return;
  // In branch mode the three paths stay where they are, but the folder check below still runs.
  if (!BranchMode) {
    AppDir = Dir(folder);
    ConfigFile = AppDir + "Data\\Config";
    HashFile = AppDir + "Data\\Hash";
  }
  auto& fs = platform::Files();
  if (fs.DirExists(folder)) return;
  std::string parent = path::ExtractFileDir(path::ExcludeTrailingDelimiter(folder));
  // Without write access nothing can be created; PrepareAppDir reports the unusable folder later.
  if (!IsDirWritable(parent)) return;
  // DirExists was false a moment ago, so "already exists" points to something other than a folder.
  // Success and other errors return here.
  if (ForceDirectories(folder) != kErrorAlreadyExists) return;
  // A file of the same name stands where a folder of the path must go.
  std::string blocking = path::ExcludeTrailingDelimiter(folder);
  // Walks up from the full path to its root and stops at the first part that is a file, so that
  // Explorer shows the real obstacle.
  for (std::string p = blocking; !p.empty(); p = path::ExtractFileDir(p)) {
    if (fs.FileExists(p)) {
      blocking = p;
      break;
    }
    if (path::ExcludeTrailingDelimiter(path::ExtractFileDir(p)) == p) break;
  }
  if (!Silent) platform::Shell().ShowMessage(kTextSameNameFile, "", platform::MessageIcon::Warning);
  SelectInExplorer(blocking);
  ExitProcessNow(0);
}

// Only sets the paths; no folder is created here.
void TAppConfig::SetStoreRoot(const std::string& folder) {
  if (folder == StoreRoot) return;
  StoreRoot = folder;
  BackupDir = Dir(folder) + "Backup\\";
  IsoDir = Dir(folder) + "ISO\\";
  SoftDir = Dir(folder) + "Soft\\";
}

// A folder in a drive root that holds a store: its task file exists and the
// folder is named after the product or the file carries the product's section.
bool TAppConfig::IsStoreFolder(const std::string& folder) const {
  auto& fs = platform::Files();
  // The folder must come without a trailing backslash, as the marker is appended directly.
  if (!fs.FileExists(folder + BackupMarker)) return false;
  if (path::LowerAscii(folder).find("veltrobox") != std::string::npos) return true;
  for (const auto& section : fs.IniSections(folder + BackupMarker))
    if (path::SameText(section, kProductName)) return true;
  return false;
}

// Keeps a root already chosen. Otherwise the first existing store in a drive root wins, and a new
// folder on the data drive is the fallback.
bool TAppConfig::ChooseStoreRoot() {
  if (!StoreRoot.empty()) return true;
  for (const auto& root : ListLogicalDrives()) {
    // Drives that are not ready, such as an empty card reader, are passed over.
    if (!IsDriveReady(root)) continue;
    std::vector<std::string> folders;
    if (!FindFiles(nullptr, root, {}, true, true, folders, 1)) continue;
    for (const auto& f : folders) {
      if (IsStoreFolder(f)) {
        SetStoreRoot(f + "\\");
        return true;
      }
    }
  }
  const std::string drive = PickDataDrive();
  if (!drive.empty()) SetStoreRoot(Dir(drive) + kProductName + "\\");
  return !StoreRoot.empty();
}

// Finds the installation directory and, on the way, the store root. The steps run in order of
// preference and a later one does not replace an earlier hit. The result speaks for the
// installation directory alone; StoreRoot may still be empty.
bool TAppConfig::ChooseAppDir() {
  auto& fs = platform::Files();
  auto& drives = platform::Drives();
  const auto roots = ListLogicalDrives();

  // 0. Is there at most one usable fixed drive?
  int fixedReady = 0;
  for (const auto& root : roots)
    if (drives.TypeOf(root) == platform::DriveType::Fixed && IsDriveReady(root)) ++fixedReady;
  // No ready fixed drive at all also counts as a single volume.
  SingleFixedVolume = fixedReady <= 1;

  bool found = false;
  const std::string programDrive = DriveOf(ProgramPath);

  // 1. The program's own folder.
  if (!FixedInstall ||
      path::SameText(ProgramPath, programDrive + "\\" + kProductName + "\\" + kProgramFile)) {
    // With FixedInstall set, this is reached only when the program already runs from the product
    // folder in a drive root.
    if (IsDirWritable(ProgramDir)) {
      SetAppDir(ProgramDir);
      found = true;
    }
  }

  // 2. A drive root that holds a store.
  if (!found && std::count(ProgramPath.begin(), ProgramPath.end(), '\\') == 1 &&
      fs.FileExists(programDrive + BackupMarker) && IsDirWritable(ProgramDir)) {
    // One backslash in the whole path, as in "D:\a.exe", means that the program lies in the drive
    // root itself.
    SetAppDir(ProgramDir);
    found = true;
  }

  // 3. Scan the folders directly in each drive root.
  for (const auto& root : roots) {
    if (!IsDriveReady(root)) continue;
    std::vector<std::string> folders;
    if (!FindFiles(nullptr, root, {}, true, true, folders, 1)) continue;
    for (const auto& f : folders) {
      if (StoreRoot.empty() && IsStoreFolder(f)) {
        SetStoreRoot(f + "\\");
        break;
      }
      if (!found && fs.FileExists(f + "\\" + kProgramFile) && fs.FileExists(f + "\\Data\\Hash")) {
        SetAppDir(f + "\\");
        found = true;
      }
    }
    // Later drives need not be searched once both folders are known.
    if (!StoreRoot.empty() && found) break;
  }

  // 4. The data drive.
  if (StoreRoot.empty() || !found) {
    // One choice serves both, so when neither was found they end up in the same folder.
    std::string drive = PickDataDrive();
    if (!drive.empty()) {
      if (!found) {
        SetAppDir(Dir(drive) + kProductName + "\\");
        found = true;
      }
      if (StoreRoot.empty()) SetStoreRoot(Dir(drive) + kProductName + "\\");
    }
  }
  return found;
}

// Takes one of two ways. A program running from elsewhere is copied into AppDir, and the result
// tells whether a usable installed copy exists. Running installed, in branch mode or to uninstall,
// it goes on in place and checks its own digest and tool files.
bool TAppConfig::PrepareAppDir(bool silent) {
  auto& fs = platform::Files();
  const std::string installed = AppDir + kProgramFile;
  const bool uninstall = IsUninstallMode();
  const bool runningInstalled = path::SameText(ProgramPath, installed);

  if (!uninstall && !BranchMode && !runningInstalled) {
    // Copy step: put this program into the installation directory.
    if (!fs.DirExists(AppDir) && ForceDirectories(AppDir) != 0) {
      if (!silent)
        platform::Shell().ShowMessage(AppDir + kTextDirUnusable, "", platform::MessageIcon::Information);
      return false;
    }
    bool ready = false;
    // An installed newer version is kept, so starting an old download does not downgrade it.
    if (fs.FileExists(installed) &&
        CompareVersion(version_, fs.FileVersion(installed)) == 2) {
      ready = true;  // a newer copy is installed already
    } else {
      // CopyWhole replaces the target only after a full copy, which is why a failure leaves the
      // previous program usable.
      ready = CopyWhole(ProgramPath, installed);
      // The installed program, if any, is still the old one and works.
      if (!ready && !silent)
        platform::Shell().ShowMessage(installed + kTextCopyFailed, "", platform::MessageIcon::Information);
    }
    try {
      if (!Channel.empty()) WriteConfig("Channel", Channel);
      else DeleteConfigKey("Channel");
    } catch (const ConfigError&) {
      // The channel is informational; the installation itself stands.
    }
    return ready;
  }

  // An installed program without a matching entry records its own digest, so that later checks
  // find one.
  if (runningInstalled && !payload_->VerifyFile(*this, ProgramPath))
    payload_->RecordDigest(*this, ProgramPath);
  try {
    auto args = platform::Env().Arguments();
    // A single argument that names an existing file is taken as the launcher that started this
    // copy.
    if (args.size() == 1 && fs.FileExists(args[0])) {
      const std::string launcher = args[0];
      const std::string own = payload_->FileDigest(ProgramPath);
      // An identical launcher confirms the program's digest. With the plain payload members this
      // changes the list in memory without saving it.
      if (!own.empty() && payload_->FileDigest(launcher) == own)
        payload_->SetDigest(*this, ProgramPath, own);
      // The launcher is removed only if it lies beside the program under another name. The second
      // test keeps the program from deleting itself.
      if (path::SameText(path::ExtractFileDir(launcher), path::ExtractFileDir(ProgramPath)) &&
          !path::SameText(launcher, ProgramPath))
        fs.RemoveFile(launcher);
    }
    if (!uninstall) payload_->RepairToolFiles(*this);
    return true;
  } catch (const std::exception&) {
    if (!silent) platform::Shell().ShowMessage(kTextInitFailed, "", platform::MessageIcon::Information);
    return false;
  }
}

// Both links must lead to the running program; one that is missing or points elsewhere makes this
// false.
void TAppConfig::CheckShortcuts() {
  ShortcutsCurrent = path::SameText(ResolveShortcut(ProgramsShortcut), ProgramPath) &&
                     path::SameText(ResolveShortcut(DesktopShortcut), ProgramPath);
}

void TAppConfig::MakeShortcut(const std::string& link, const std::string& program) {
  // A link that is already right is not rewritten.
  if (path::SameText(ResolveShortcut(link), program)) return;
  CreateShortcut(program, link, "", path::ExtractFileDir(program), "", "", -1);
}

void TAppConfig::MakeDesktopShortcut(const std::string& program) {
  MakeShortcut(DesktopShortcut, program);
}

void TAppConfig::MakeProgramsShortcut(const std::string& program) {
  MakeShortcut(ProgramsShortcut, program);
}

bool TAppConfig::RegisterUninstall() {
  auto& reg = platform::Registry();
  // Only a failure to create the key is reported; the values below are written on a best-effort
  // basis.
  if (!reg.CreateKey(RegRoot::LocalMachine, UninstallKey, false)) return false;
  const std::pair<const char*, std::string> values[] = {
      {"DisplayIcon", ProgramPath},
      {"DisplayName", kDisplayName},
      {"DisplayVersion", version_},
      {"InstallLocation", ProgramDir},
      {"UninstallString", "\"" + ProgramPath + "\" /uninst"},
      {"URLInfoAbout", Settings().webSite},
  };
  for (const auto& [name, value] : values) {
    // Values that already match are left alone, so repeated calls write nothing new.
    auto stored = reg.ReadString(RegRoot::LocalMachine, UninstallKey, name, false);
    if (!stored || !path::SameText(*stored, value))
      reg.WriteString(RegRoot::LocalMachine, UninstallKey, name, value, false);
  }
  return true;
}

bool TAppConfig::GetHideDownInfo() { return ToBool(ReadConfig("HideDownInfoMsgBox")); }

void TAppConfig::SetHideDownInfo(bool value) {
  if (GetHideDownInfo() != value) WriteConfig("HideDownInfoMsgBox", value ? "1" : "0");
}

// With AppDir "D:\Tools\" this gives the folder "青柚子ISO" in the root of D:.
std::string TAppConfig::DefaultISOPath() const { return DriveOf(AppDir) + "\\青柚子ISO"; }

std::string TAppConfig::GetISOPath() {
  std::string value = ReadConfig("ISOFilePath").value_or(DefaultISOPath());
  // A stored folder on a drive that is not ready gives way to the default for this call. The
  // setting stays stored and applies again once the drive is back.
  if (!IsDriveReady(value)) return DefaultISOPath();
  return value;
}

void TAppConfig::SetISOPath(const std::string& value) {
  // Compared with the path in force, so setting the current one again writes nothing.
  if (GetISOPath() != value) WriteConfig("ISOFilePath", value);
}

void TAppConfig::SetPEVersion(int value) {
  if (value == PEVersion) return;
  PEVersion = value;
  // A missing or malformed entry reads as 0 and so differs from editions 1 to 3, which are then
  // written.
  if (ToInt(ReadConfig("WinPEVer"), 0) != value) WriteConfig("WinPEVer", std::to_string(value));
}

// A change in either direction stores the running version, so the next start of the same version
// finds no change.
void TAppConfig::SetVersionChanged(bool value) {
  if (value == VersionChanged) return;
  VersionChanged = value;
  if (ReadConfig("Version").value_or("") != version_) WriteConfig("Version", version_);
}

// Turning the mode off also clears the branch through SetBranch. Turning it on sets only the flag;
// a branch name comes through SetBranch.
void TAppConfig::SetBranchMode(bool value) {
  if (value == BranchMode) return;
  BranchMode = value;
  if (!value) SetBranch("");
}

// A name is entered in the hash list and turns BranchMode on. An empty one only removes the entry;
// BranchMode is then left to SetBranchMode. Both ways save the list at once.
void TAppConfig::SetBranch(const std::string& value) {
  if (value == Branch) return;
  Branch = value;
  if (!value.empty()) {
    Hashes.Set("Branch", value);
    BranchMode = true;
  } else {
    Hashes.Remove("Branch");
  }
  SaveHashList();
}

void TAppConfig::SaveHashList() {
  auto& fs = platform::Files();
  if (ForceDirectories(path::ExtractFileDir(HashFile)) != 0) return;
  // Creating over an existing read-only or hidden file fails on Windows, so the attributes are
  // reset first.
  fs.SetAttributes(HashFile, platform::kAttrNormal);
  std::string text = Hashes.SaveText();
  if (auto out = fs.Open(HashFile, platform::OpenMode::CreateAlways))
    out->Write(text.data(), text.size());
}

}  // namespace vbx
