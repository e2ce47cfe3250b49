/*
 * Answers the program's requests for processes, environment, registry, files, drives and the shell
 * from memory, and records many of them so that a test can look at what was asked. A FakePlatform
 * installs its six fakes as the current platform when it is made and puts the former one back when
 * it goes. Starting a process or opening a file hands out an object that stays tied to its maker:
 * the process logs its waits there, and the file shares its text with the stored node. Names are
 * folded to one case before most lookups, with the first or stored spelling kept aside for
 * listings. The fakes meet in one hook, through which file accesses are noted while redirection is
 * off.
 */
#include "fakes/FakePlatform.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/Path.h"

namespace vbx::fakes {
namespace {

using platform::DirEntry;

// A child process that runs only while it is waited for: no time passes and no output appears
// except inside Wait. It works on its own copy of the FakeRun but keeps a reference to the
// FakeProcesses that started it, which must therefore outlive it.
class FakeProcess : public platform::IProcess {
 public:
  FakeProcess(FakeProcesses& owner, FakeRun run, uint32_t id, size_t tailLimit)
      : owner_(owner), run_(run), id_(id), tailLimit_(tailLimit) {}

  platform::WaitResult Wait(uint32_t ms) override {
    // Logged before anything is decided, so a wait on a terminated child counts too.
    owner_.waits.push_back(ms);
    if (terminated_) return platform::WaitResult::Signalled;
    // Each wait writes one piece. While more remain the answer is TimedOut, even to an infinite
    // wait, so the caller gets a chance to read output in between. With two pieces and no running
    // time, the first wait times out and the second writes the last piece and goes on to end the
    // child.
    if (next_ < run_.pieces.size()) {
      run_.output += run_.pieces[next_++];
      if (next_ < run_.pieces.size()) {
        // An infinite wait has no length to add, so it leaves the sum alone.
        waited_ += ms == platform::kInfinite ? 0 : ms;
        return platform::WaitResult::TimedOut;
      }
    }
    // Waits add up: a child that runs for 300 ms ends during the third 100 ms wait.
    if (ms != platform::kInfinite && run_.runsForMs > waited_ + ms) {
      waited_ += ms;
      return platform::WaitResult::TimedOut;
    }
    // Reached by a wait that covers the remaining time, and by an infinite wait once the pieces
    // are written. From here on ExitCode gives the scripted code.
    ended_ = true;
    return platform::WaitResult::Signalled;
  }
  // A refused termination changes nothing, and the child goes on as scripted. Otherwise the given
  // code replaces the scripted one and every later Wait is signalled at once, with any pieces not
  // yet written left out.
  bool Terminate(uint32_t code) override {
    if (run_.refuseTerminate) return false;
    ++owner_.terminated;
    terminated_ = true;
    run_.exitCode = code;
    return true;
  }
  std::optional<uint32_t> ExitCode() override {
    // The end shows only after a Wait was signalled or Terminate succeeded; asking for the code
    // does not move the child along.
    if (!ended_ && !terminated_) return 259;  // STILL_ACTIVE
    return run_.exitCode;
  }
  std::string CapturedOutput() override { return run_.output; }
  // The last tailLimit bytes of what has been written so far: with ten bytes of output and a limit
  // of four, bytes six to nine. Output no longer than the limit comes back whole.
  std::string CapturedTail() override {
    const size_t keep = tailLimit_;
    return run_.output.size() > keep ? run_.output.substr(run_.output.size() - keep) : run_.output;
  }
  uint64_t CapturedTotal() override { return run_.output.size(); }
  uint32_t Id() const override { return id_; }

 private:
  FakeProcesses& owner_;
  FakeRun run_;
  uint32_t id_;
  bool ended_ = false;
  bool terminated_ = false;
  uint64_t waited_ = 0;
  size_t tailLimit_ = 0;
  size_t next_ = 0;  // the next piece to write
};

// An open handle: a position of its own over text that it shares with the file's node. Writes
// therefore show in the file system at once, two handles on one file see each other's changes, and
// the text lives on for the handle when the node is removed.
class FakeFile : public platform::IFile {
 public:
  FakeFile(std::shared_ptr<std::string> content, size_t sizeLimit)
      : content_(std::move(content)), sizeLimit_(sizeLimit) {}
  int64_t Read(void* buffer, size_t count) override {
    if (pos_ >= content_->size()) return 0;
    size_t n = std::min(count, content_->size() - pos_);
    std::memcpy(buffer, content_->data() + pos_, n);
    pos_ += n;
    return static_cast<int64_t>(n);
  }
  bool Write(const void* buffer, size_t count) override {
    // A full disk: what fits is written, then the write fails.
    const bool fits = pos_ + count <= sizeLimit_;
    // With a limit of 10, position 8 and 5 bytes to write, 2 bytes are stored, the position moves
    // to 10 and the result is false.
    if (!fits) count = pos_ < sizeLimit_ ? sizeLimit_ - pos_ : 0;
    // The text only grows here. A write in the middle overwrites in place, and a gap left by
    // seeking past the end is filled with zero bytes.
    if (content_->size() < pos_ + count) content_->resize(pos_ + count);
    std::memcpy(content_->data() + pos_, buffer, count);
    pos_ += count;
    return fits;
  }
  // Any position is accepted, also one past the end, where Read then returns 0.
  bool Seek(uint64_t position) override {
    pos_ = static_cast<size_t>(position);
    return true;
  }
  std::optional<uint64_t> Position() override { return pos_; }
  std::optional<uint64_t> Size() override { return content_->size(); }
  bool Truncate() override {
    // Cuts at the current position, or extends the text with zero bytes when the position lies
    // past the end.
    content_->resize(pos_);
    return true;
  }

 private:
  std::shared_ptr<std::string> content_;
  size_t sizeLimit_;
  size_t pos_ = 0;
};

// Puts root and key into one string, so that a single map can serve every root. The prefixes are
// lower case like the folded keys behind them, and UnloadHive spells the first one out by hand, so
// the two must stay the same.
std::string RootPrefix(platform::RegRoot root) {
  switch (root) {
    case platform::RegRoot::LocalMachine: return "hklm\\";
    case platform::RegRoot::CurrentUser: return "hkcu\\";
    case platform::RegRoot::ClassesRoot: return "hkcr\\";
    case platform::RegRoot::Users: return "hku\\";
  }
  return "?\\";
}

// Matches the mask from m against the name from n, without regard to ASCII case. A star tries each
// possible rest of the name, the empty one included: for "a*c" and "abc" it first tries "bc"
// against "c", which fails, then "c" against "c", which matches. A question mark needs exactly one
// character, and the mask must use up the whole name.
bool MatchFrom(const std::string& mask, size_t m, const std::string& name, size_t n) {
  for (; m < mask.size(); ++m) {
    char c = mask[m];
    if (c == '*') {
      for (size_t k = n; k <= name.size(); ++k)
        if (MatchFrom(mask, m + 1, name, k)) return true;
      return false;
    }
    if (n >= name.size()) return false;
    if (c != '?' && path::LowerAscii(std::string(1, c)) != path::LowerAscii(std::string(1, name[n])))
      return false;
    ++n;
  }
  return n == name.size();
}

// Days since 1970-01-01 of a civil date, and back (Howard Hinnant's algorithms).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count to the year before, so that a leap day is the last day of its year.
  // For 1970-01-01 this gives y 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080
  // - 719468 is 0.
  y -= m <= 2;
  // Division truncates toward zero, so 399 is taken off first to round a negative year down: year
  // -1 falls in era -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The way back must use the same shift and the same March start as DaysFromCivil. Day 0 becomes
// 719468, then era 4, doe 135080, yoe 369, doy 306 and mp 10, which is day 1, month 1 and, with
// one year added for January, 1970.
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

// File times count steps of 100 nanoseconds from 1601, while the date helpers count from 1970;
// FileTimeOf and UtcToLocal use both constants to cross over, in opposite directions.
constexpr int64_t kTicksPerSecond = 10'000'000;
constexpr int64_t kSecondsFrom1601To1970 = 11'644'473'600;

}  // namespace

// ---------------------------------------------------------------- processes

std::unique_ptr<platform::IProcess> FakeProcesses::Start(const platform::ProcessStart& start) {
  // Recorded before the outcome is known, so failed starts are listed as well. The id below is
  // taken from the list's size after this, so the first child gets 1001 and a failed start uses up
  // a number.
  started.push_back(start);
  FakeRun run = behaviour ? behaviour(start) : FakeRun{};
  // An empty command line, or one that begins with a space, fails whatever the behaviour says. The
  // error 2 is ERROR_FILE_NOT_FOUND.
  if (run.startFails || start.commandLine.empty() || start.commandLine[0] == ' ') {
    lastError = 2;
    return nullptr;
  }
  return std::make_unique<FakeProcess>(*this, run, 1000 + static_cast<uint32_t>(started.size()),
                                       start.tailLimit);
}

// An exception takes the place of the process's end: code after the call does not run, yet the
// test program lives on and can catch the code.
void FakeProcesses::ExitNow(uint32_t code) { throw FakeExit{code}; }

uintptr_t FakeProcesses::CreateNamedMutex(const std::string& name, bool& alreadyExisted) {
  // insert reports false for a name that is already in the set. As with Windows, the caller still
  // gets a handle then and must look at alreadyExisted.
  alreadyExisted = !mutexes.insert(name).second;
  uintptr_t handle = 0x5000 + mutexesHeld.size() + 1;
  mutexesHeld.push_back(handle);
  return handle;
}

void FakeProcesses::ReleaseNamedMutex(uintptr_t handle) {
  auto it = std::find(mutexesHeld.begin(), mutexesHeld.end(), handle);
  // A handle that is not held is ignored.
  if (it != mutexesHeld.end()) mutexesHeld.erase(it);
}

// ---------------------------------------------------------------- environment

std::optional<std::string> FakeEnvironment::Variable(const std::string& name) {
  // The name is folded to upper case, so entries in variables must be stored in upper case to be
  // found; the same holds for the GUIDs in knownFolders.
  auto it = variables.find(path::UpperAscii(name));
  if (it == variables.end()) return std::nullopt;
  return it->second;
}

std::string FakeEnvironment::KnownFolderDefaultPath(const std::string& guid) {
  std::string upper = guid;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto it = knownFolders.find(upper);
  return it == knownFolders.end() ? std::string() : it->second;
}

std::string FakeEnvironment::ModuleString(const std::string& module, uint32_t id) {
  // Entries are stored under the module in lower case, a bar and the number, such as
  // "user32.dll|7".
  auto it = moduleStrings.find(path::LowerAscii(module) + "|" + std::to_string(id));
  return it == moduleStrings.end() ? std::string() : it->second;
}

std::string FakeEnvironment::SpecialFolder(int csidl) {
  auto it = specialFolders.find(csidl);
  return it == specialFolders.end() ? std::string() : it->second;
}

bool FakeEnvironment::DisableFsRedirection() {
  // The depth tells whether redirection is off right now, and FakePlatform's file hook reads it.
  // The second counter is not lowered by the revert, so it keeps the total of switches. A balanced
  // caller leaves the depth at 0.
  ++redirectionDepth;
  ++redirectionSwitches;
  return true;
}

bool FakeEnvironment::RevertFsRedirection() {
  --redirectionDepth;
  return true;
}

// ---------------------------------------------------------------- registry

void FakeRegistry::AddKey(platform::RegRoot root, const std::string& key) {
  keys.insert(RootPrefix(root) + path::LowerAscii(key));
  // emplace keeps the first spelling when the same key is added again in other letters; SubKeys
  // takes its names from here.
  keyNames.emplace(RootPrefix(root) + path::LowerAscii(key), key);
}

// Sets up a value without passing through refuseWrites and without counting as a write;
// WriteString adds both. LocalMachine, "Software\App" and "Path" are stored under
// "hklm\software\app\path".
void FakeRegistry::SetString(platform::RegRoot root, const std::string& key,
                             const std::string& name, const std::string& value) {
  AddKey(root, key);
  strings[RootPrefix(root) + path::LowerAscii(key + "\\" + name)] = value;
  valueNames.emplace(RootPrefix(root) + path::LowerAscii(key + "\\" + name), name);
}

void FakeRegistry::SetDword(platform::RegRoot root, const std::string& key, const std::string& name,
                            uint32_t value) {
  AddKey(root, key);
  dwords[RootPrefix(root) + path::LowerAscii(key + "\\" + name)] = value;
  valueNames.emplace(RootPrefix(root) + path::LowerAscii(key + "\\" + name), name);
}

bool FakeRegistry::KeyExists(platform::RegRoot root, const std::string& key, bool view64) {
  // The view is only noted for the test and has no effect on the answer, here and in the other
  // calls that take it.
  viewsAsked.push_back(view64);
  // Only a key that was added itself counts here, whereas SubKeys also accepts one that merely
  // lies on the path of another.
  return keys.count(RootPrefix(root) + path::LowerAscii(key)) > 0;
}

std::optional<std::string> FakeRegistry::ReadString(platform::RegRoot root, const std::string& key,
                                                    const std::string& name, bool view64) {
  viewsAsked.push_back(view64);
  auto it = strings.find(RootPrefix(root) + path::LowerAscii(key + "\\" + name));
  if (it == strings.end()) return std::nullopt;
  return it->second;
}

std::optional<uint32_t> FakeRegistry::ReadDword(platform::RegRoot root, const std::string& key,
                                                const std::string& name, bool view64) {
  viewsAsked.push_back(view64);
  auto it = dwords.find(RootPrefix(root) + path::LowerAscii(key + "\\" + name));
  if (it == dwords.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeRegistry::SubKeys(platform::RegRoot root, const std::string& key,
                                               bool view64) {
  viewsAsked.push_back(view64);
  // A key exists when it was added or lies on the path of one that was.
  const std::string prefix =
      RootPrefix(root) + (key.empty() ? std::string() : path::LowerAscii(key) + "\\");
  // The key is looked up without the prefix's closing backslash. The empty key stands for the root
  // itself and skips this check.
  if (!key.empty() && !keys.count(prefix.substr(0, prefix.size() - 1)) &&
      std::none_of(keys.begin(), keys.end(), [&](const std::string& k) { return k.rfind(prefix, 0) == 0; }))
    return {};
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const auto& k : keys) {
    if (k.size() <= prefix.size() || k.compare(0, prefix.size(), prefix) != 0) continue;
    const size_t end = k.find('\\', prefix.size());
    const std::string lower = k.substr(prefix.size(), end == std::string::npos ? end : end - prefix.size());
    // Several keys can lie below the same child: "app\b\c" and "app\b\d" both give "b", which is
    // listed once.
    if (!seen.insert(lower).second) continue;
    // The name as written where some key spelled it.
    std::string name = lower;
    for (const auto& [full, written] : keyNames) {
      if (full.size() < prefix.size() + lower.size() || full.compare(0, prefix.size(), prefix) != 0 ||
          full.compare(prefix.size(), lower.size(), lower) != 0)
        continue;
      // The match must end at the end of the key or at a backslash, or "app" would take its
      // spelling from "apple".
      if (full.size() != prefix.size() + lower.size() && full[prefix.size() + lower.size()] != '\\') continue;
      // The written name has no root prefix, so the offset is shorter by that much. For
      // "hklm\software\" it is 14 - 5 = 9, which is where "App" starts in "Software\App".
      name = written.substr(prefix.size() - RootPrefix(root).size(), lower.size());
      break;
    }
    names.push_back(name);
  }
  return names;
}

std::vector<std::string> FakeRegistry::ValueNames(platform::RegRoot root, const std::string& key,
                                                  bool view64) {
  viewsAsked.push_back(view64);
  const std::string prefix = RootPrefix(root) + path::LowerAscii(key) + "\\";
  std::vector<std::string> names;
  // A generic lambda, because the two maps hold different value types. Strings are listed before
  // numbers.
  auto collect = [&](const auto& values) {
    for (const auto& entry : values) {
      const std::string& full = entry.first;
      if (full.compare(0, prefix.size(), prefix) != 0) continue;
      const std::string rest = full.substr(prefix.size());
      // A further backslash means that the value belongs to a key deeper down.
      if (rest.find('\\') != std::string::npos) continue;
      auto written = valueNames.find(full);
      names.push_back(written == valueNames.end() ? rest : written->second);
    }
  };
  collect(strings);
  collect(dwords);
  return names;
}

bool FakeRegistry::WriteExpandString(platform::RegRoot root, const std::string& key,
                                     const std::string& name, const std::string& value, bool view64) {
  if (!WriteString(root, key, name, value, view64)) return false;
  // The value is kept as an ordinary string and only marked here, so ReadString returns it with
  // its variables unexpanded.
  expandStrings.insert(RootPrefix(root) + path::LowerAscii(key + "\\" + name));
  return true;
}

std::string FakeRegistry::Get(platform::RegRoot root, const std::string& key,
                              const std::string& name) const {
  auto it = strings.find(RootPrefix(root) + path::LowerAscii(key + "\\" + name));
  // The marker lets a test tell a missing value from an empty one; a number stored under the name
  // also reads as absent.
  return it == strings.end() ? std::string("<absent>") : it->second;
}

bool FakeRegistry::CreateKey(platform::RegRoot root, const std::string& key, bool view64) {
  viewsAsked.push_back(view64);
  if (refuseWrites) return false;
  AddKey(root, key);
  return true;
}

bool FakeRegistry::WriteString(platform::RegRoot root, const std::string& key,
                               const std::string& name, const std::string& value, bool view64) {
  if (!CreateKey(root, key, view64)) return false;
  // A registry value has one type at a time, so the number of the same name must go, or ReadDword
  // would still find it. WriteDword does the same the other way round.
  dwords.erase(RootPrefix(root) + path::LowerAscii(key + "\\" + name));
  SetString(root, key, name, value);
  ++writes;
  return true;
}

bool FakeRegistry::WriteDword(platform::RegRoot root, const std::string& key,
                              const std::string& name, uint32_t value, bool view64) {
  if (!CreateKey(root, key, view64)) return false;
  strings.erase(RootPrefix(root) + path::LowerAscii(key + "\\" + name));
  SetDword(root, key, name, value);
  ++writes;
  return true;
}

bool FakeRegistry::DeleteValue(platform::RegRoot root, const std::string& key,
                               const std::string& name, bool) {
  const std::string full = RootPrefix(root) + path::LowerAscii(key + "\\" + name);
  // The plus makes sure both maps are cleared; a short-circuiting "or" would skip the second once
  // the first had erased something.
  return (strings.erase(full) + dwords.erase(full)) > 0;
}

bool FakeRegistry::DeleteKey(platform::RegRoot root, const std::string& key, bool) {
  const std::string full = RootPrefix(root) + path::LowerAscii(key);
  // A key with subkeys is refused, as RegDeleteKey does, and nothing has been changed by then. The
  // backslash in the comparison keeps "apple" from counting as a child of "app".
  for (const auto& k : keys)
    if (k.size() > full.size() && k.compare(0, full.size() + 1, full + "\\") == 0) return false;
  for (auto* values : {&strings}) {
    for (auto it = values->begin(); it != values->end();)
      it = it->first.compare(0, full.size() + 1, full + "\\") == 0 ? values->erase(it) : ++it;
  }
  for (auto it = dwords.begin(); it != dwords.end();)
    it = it->first.compare(0, full.size() + 1, full + "\\") == 0 ? dwords.erase(it) : ++it;
  return keys.erase(full) > 0;
}

bool FakeRegistry::LoadHive(const std::string& mountName, const std::string& file) {
  auto it = hiveFiles.find(path::LowerAscii(file));
  if (it == hiveFiles.end()) return false;
  // Only a load that succeeds is noted, while UnloadHive notes each call.
  hivesLoaded.push_back(mountName);
  const std::string key =
      mountName + "\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
  // The hive's values appear as strings under LocalMachine below the mount name, where ordinary
  // reads find them until UnloadHive clears them. They do not count as writes.
  for (const auto& [name, value] : it->second) SetString(platform::RegRoot::LocalMachine, key, name, value);
  return true;
}

bool FakeRegistry::UnloadHive(const std::string& mountName) {
  hivesUnloaded.push_back(mountName);
  const std::string prefix = "hklm\\" + path::LowerAscii(mountName);
  for (auto it = keys.begin(); it != keys.end();)
    it = it->compare(0, prefix.size(), prefix) == 0 ? keys.erase(it) : ++it;
  for (auto it = strings.begin(); it != strings.end();)
    it = it->first.compare(0, prefix.size(), prefix) == 0 ? strings.erase(it) : ++it;
  return true;
}

// ---------------------------------------------------------------- files

bool WildcardMatch(const std::string& mask, const std::string& name) {
  // Windows lets "*.*" match names without a dot, such as "README"; MatchFrom takes the dot
  // literally and would refuse them.
  if (mask == "*" || mask == "*.*") return true;
  return MatchFrom(mask, 0, name, 0);
}

// Takes the date as UTC. 1970-01-01 00:00:00 gives 0 + 11644473600 seconds, that is
// 116444736000000000 ticks.
int64_t FileTimeOf(int year, int month, int day, int hour, int minute, int second) {
  int64_t seconds = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
                        86400 +
                    hour * 3600 + minute * 60 + second;
  return (seconds + kSecondsFrom1601To1970) * kTicksPerSecond;
}

// The one form under which nodes are stored. Lookups in nodes must go through it, and so must
// entries in sets and maps such as unwritableDirs, copyErrors and versions, or they are not found.
std::string FakeFileSystem::Key(const std::string& p) {
  return path::LowerAscii(path::ExcludeTrailingDelimiter(p));
}

void FakeFileSystem::AddDir(const std::string& p) {
  std::string clean = path::ExcludeTrailingDelimiter(p);
  if (clean.empty() || nodes.count(Key(clean))) return;
  std::string parent = path::ExtractFileDir(clean);
  // Parents are made first, so a folder never stands without the ones above it. The comparison
  // ends the recursion at a path that is its own parent.
  if (!parent.empty() && path::ExcludeTrailingDelimiter(parent) != clean) AddDir(parent);
  Node node;
  node.path = clean;
  node.dir = true;
  node.attributes = platform::kAttrDirectory;
  nodes[Key(clean)] = node;
}

void FakeFileSystem::AddFile(const std::string& p, const std::string& content, int64_t lastWriteUtc,
                             uint32_t attributes) {
  AddDir(path::ExtractFileDir(p));
  Node node;
  node.path = p;
  node.attributes = attributes;
  *node.content = content;
  node.lastWriteUtc = lastWriteUtc;
  // An existing node is replaced as a whole, so a handle opened earlier keeps the old text and no
  // longer writes to this file.
  nodes[Key(p)] = node;
}

const FakeFileSystem::Node* FakeFileSystem::Find(const std::string& p) const {
  auto it = nodes.find(Key(p));
  return it == nodes.end() ? nullptr : &it->second;
}

std::string FakeFileSystem::Content(const std::string& p) const {
  const Node* node = Find(p);
  return node ? *node->content : std::string();
}

std::optional<uint32_t> FakeFileSystem::Attributes(const std::string& p) {
  // Called before the lookup, so paths that do not exist are reported as well.
  if (onAccess) onAccess(p);
  const Node* node = Find(p);
  if (!node) return std::nullopt;
  return node->attributes;
}

bool FakeFileSystem::SetAttributes(const std::string& p, uint32_t attributes) {
  auto it = nodes.find(Key(p));
  if (it == nodes.end()) return false;
  // Whether the node is a folder cannot be changed from outside: the directory bit is put back
  // from the node. Normal means no attributes, so it clears a read-only mark.
  it->second.attributes = (it->second.dir ? platform::kAttrDirectory : 0) |
                          (attributes == platform::kAttrNormal ? 0 : attributes);
  return true;
}

std::vector<DirEntry> FakeFileSystem::List(const std::string& folder, const std::string& mask) {
  listed.push_back(folder);
  std::vector<DirEntry> out;
  const std::string prefix = Key(folder) + "\\";
  const Node* self = Find(folder);
  if (!self || !self->dir) return out;
  // A folder below a drive root yields "." and ".." first, as Windows does.
  if (path::ExcludeTrailingDelimiter(folder).size() > 2) {
    for (const char* dot : {".", ".."})
      if (WildcardMatch(mask, dot)) out.push_back(DirEntry{dot, platform::kAttrDirectory, 0, 0});
  }
  for (const auto& [key, node] : nodes) {
    if (key.size() <= prefix.size() || key.compare(0, prefix.size(), prefix) != 0) continue;
    // Anything with a further backslash lies in a subfolder and is not a direct child.
    if (key.find('\\', prefix.size()) != std::string::npos) continue;
    // The key is lower case, so the name comes from the stored path with its own spelling.
    std::string name = path::ExtractFileName(node.path);
    if (!WildcardMatch(mask, name)) continue;
    out.push_back(DirEntry{name, node.attributes, node.content->size(), node.lastWriteUtc});
  }
  return out;
}

std::optional<DirEntry> FakeFileSystem::FirstMatch(const std::string& p) {
  // The last part of the path serves as the mask, so a plain name and a wildcard both work. The
  // dot entries match "*" too and must be passed over, or an empty folder would seem to have
  // content.
  auto entries = List(path::ExtractFileDir(p), path::ExtractFileName(p));
  for (auto& e : entries)
    if (e.name != "." && e.name != "..") return e;
  return std::nullopt;
}

std::unique_ptr<platform::IFile> FakeFileSystem::Open(const std::string& p,
                                                      platform::OpenMode mode) {
  if (onAccess) onAccess(p);
  auto it = nodes.find(Key(p));
  if (mode == platform::OpenMode::CreateAlways) {
    if (it == nodes.end()) {
      // Creating a file does not create its folder, although AddFile would; hence the check first.
      if (!Find(path::ExtractFileDir(p))) return nullptr;
      AddFile(p);
      it = nodes.find(Key(p));
    }
    // The text is emptied in place, so handles that are already open on the file see it empty too.
    it->second.content->clear();
  }
  if (it == nodes.end() || it->second.dir) return nullptr;
  if (mode == platform::OpenMode::ReadWriteExisting &&
      (it->second.attributes & platform::kAttrReadOnly))
    return nullptr;
  // The handle starts at position 0 and takes the size limit as it stands now; changing
  // fileSizeLimit later does not affect it.
  return std::make_unique<FakeFile>(it->second.content, fileSizeLimit);
}

bool FakeFileSystem::RemoveFile(const std::string& p) {
  auto it = nodes.find(Key(p));
  if (it == nodes.end() || it->second.dir) return false;
  nodes.erase(it);
  return true;
}

uint32_t FakeFileSystem::MakeDir(const std::string& p) {
  if (Find(p)) return 183;  // ERROR_ALREADY_EXISTS
  // Makes one level only, as CreateDirectory does. AddDir would make the missing parents as well,
  // so they are checked before it is called.
  const Node* parent = Find(path::ExtractFileDir(p));
  if (!parent || !parent->dir) return 3;  // ERROR_PATH_NOT_FOUND
  if (unwritableDirs.count(Key(path::ExtractFileDir(p)))) return 5;  // ERROR_ACCESS_DENIED
  AddDir(p);
  return 0;
}

std::string FakeFileSystem::FileVersion(const std::string& p) {
  auto it = versions.find(Key(p));
  return it == versions.end() ? std::string() : it->second;
}

namespace {

// A small private-profile model: sections in order, keys in order.
using IniKeys = std::vector<std::pair<std::string, std::string>>;
using IniModel = std::vector<std::pair<std::string, IniKeys>>;

// Lines without an equals sign and lines before the first section are dropped, and nothing is
// trimmed. The first equals sign splits, so "a=b=c" gives key "a" and value "b=c". Since IniWrite
// and IniDeleteKey rewrite the file from this model, dropped lines vanish from it.
IniModel ParseIni(const std::string& text) {
  IniModel model;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      model.push_back({line.substr(1, line.size() - 2), {}});
    } else if (auto eq = line.find('='); eq != std::string::npos && !model.empty()) {
      model.back().second.push_back({line.substr(0, eq), line.substr(eq + 1)});
    }
  }
  return model;
}

std::string FormatIni(const IniModel& model) {
  std::string text;
  for (const auto& [section, keys] : model) {
    text += "[" + section + "]\r\n";
    for (const auto& [k, v] : keys) text += k + "=" + v + "\r\n";
  }
  return text;
}

}  // namespace

std::optional<std::string> FakeFileSystem::IniRead(const std::string& file,
                                                   const std::string& section,
                                                   const std::string& key) {
  iniReads.push_back(file);
  const Node* node = Find(file);
  if (!node || node->dir) return std::nullopt;
  for (const auto& [s, keys] : ParseIni(*node->content)) {
    if (!path::SameText(s, section)) continue;
    // Without a match the search goes on, so a later section of the same name can still supply the
    // key; the first hit wins.
    for (const auto& [k, v] : keys)
      if (path::SameText(k, key)) return v;
  }
  return std::nullopt;
}

bool FakeFileSystem::IniWrite(const std::string& file, const std::string& section,
                              const std::string& key, const std::string& value) {
  const Node* node = Find(file);
  if (node && (node->dir || (node->attributes & platform::kAttrReadOnly))) return false;
  if (!node) {
    const Node* dir = Find(path::ExtractFileDir(file));
    if (!dir || !dir->dir) return false;
    AddFile(file);
    node = Find(file);
  }
  IniModel model = ParseIni(*node->content);
  auto sec = std::find_if(model.begin(), model.end(),
                          [&](const auto& s) { return path::SameText(s.first, section); });
  // insert may move the vector's contents, so the iterator it returns replaces the old one. A new
  // section goes to the end of the file, and a key that exists keeps its place.
  if (sec == model.end()) sec = model.insert(model.end(), {section, {}});
  auto k = std::find_if(sec->second.begin(), sec->second.end(),
                        [&](const auto& kv) { return path::SameText(kv.first, key); });
  if (k == sec->second.end()) sec->second.push_back({key, value});
  else k->second = value;
  *node->content = FormatIni(model);
  ++iniWrites;
  return true;
}

bool FakeFileSystem::IniDeleteKey(const std::string& file, const std::string& section,
                                  const std::string& key) {
  const Node* node = Find(file);
  if (!node || node->dir || (node->attributes & platform::kAttrReadOnly)) return false;
  IniModel model = ParseIni(*node->content);
  // An empty key removes the section itself. The result is true even when nothing matched; only a
  // missing, read-only or folder path fails.
  if (key.empty())
    model.erase(std::remove_if(model.begin(), model.end(),
                               [&](const auto& s) { return path::SameText(s.first, section); }),
                model.end());
  for (auto& [s, keys] : model) {
    if (!path::SameText(s, section)) continue;
    keys.erase(std::remove_if(keys.begin(), keys.end(),
                              [&](const auto& kv) { return path::SameText(kv.first, key); }),
               keys.end());
  }
  *node->content = FormatIni(model);
  return true;
}

std::vector<std::string> FakeFileSystem::IniSections(const std::string& file) {
  std::vector<std::string> out;
  const Node* node = Find(file);
  if (!node || node->dir) return out;
  for (const auto& [s, keys] : ParseIni(*node->content)) out.push_back(s);
  return out;
}

bool FakeFileSystem::RemoveDir(const std::string& p) {
  // The closing backslash limits the check to what lies inside, so a neighbour such as "c:\ab"
  // does not keep "c:\a" from being removed.
  const std::string prefix = Key(p) + "\\";
  for (const auto& [key, node] : nodes)
    if (key.compare(0, prefix.size(), prefix) == 0) return false;
  return nodes.erase(Key(p)) > 0;
}

uint32_t FakeFileSystem::CopyOver(const std::string& from, const std::string& to) {
  if (onAccess) onAccess(from);
  // A scripted error comes before every other check, so it is returned even when the source does
  // not exist.
  auto failure = copyErrors.find(Key(from));
  if (failure != copyErrors.end()) return failure->second;
  const Node* source = Find(from);
  if (!source || source->dir) return 2;  // ERROR_FILE_NOT_FOUND
  auto parent = nodes.find(Key(path::ExtractFileDir(to)));
  if (parent == nodes.end() || !parent->second.dir) return 3;  // ERROR_PATH_NOT_FOUND
  auto existing = nodes.find(Key(to));
  // A folder or a read-only file in the way: ERROR_ACCESS_DENIED, as Windows.
  if (existing != nodes.end() && (existing->second.dir || (existing->second.attributes & platform::kAttrReadOnly)))
    return 5;
  if (source->content->size() > fileSizeLimit) return 112;          // ERROR_DISK_FULL
  // Attributes and write time come along with the node, as with CopyFile.
  Node copy = *source;
  copy.path = to;
  // Copying the node copies only the pointer to its text. Without a new string, writing to one
  // file would change the other.
  copy.content = std::make_shared<std::string>(*source->content);
  nodes[Key(to)] = copy;
  ++copies;
  return 0;
}

bool FakeFileSystem::RenameFile(const std::string& from, const std::string& to) {
  const std::string a = Key(from), b = Key(to);
  auto it = nodes.find(a);
  if (it == nodes.end()) return false;
  auto target = nodes.find(b);
  // An existing file is replaced by a file, but nothing may take the place of a folder, and a
  // folder may not replace a file.
  if (target != nodes.end() && (target->second.dir || it->second.dir)) return false;
  const std::string parent = Key(path::ExtractFileDir(to));
  auto dir = nodes.find(parent);
  if (dir == nodes.end() || !dir->second.dir) return false;
  // A folder takes everything below it along.
  std::vector<std::pair<std::string, Node>> moved;
  // Nodes are taken out first and put back after the loop, so the loop never meets one it has
  // already moved. Renaming "c:\a" to "c:\b" turns "c:\a\x.txt" into "c:\b" plus "\x.txt". Open
  // handles follow, as the moved node shares the same text.
  for (auto n = nodes.begin(); n != nodes.end();) {
    if (n->first == a || n->first.compare(0, a.size() + 1, a + "\\") == 0) {
      Node node = n->second;
      // The listed name follows the move.
      node.path = path::ExcludeTrailingDelimiter(to) + node.path.substr(std::min(node.path.size(), a.size()));
      moved.emplace_back(b + n->first.substr(a.size()), node);
      n = nodes.erase(n);
    } else {
      ++n;
    }
  }
  for (auto& [key, node] : moved) nodes[key] = node;
  return true;
}

bool FakeFileSystem::SetLabel(const std::string& root, const std::string& label) {
  const Node* node = Find(root);
  if (!node || !node->dir) return false;
  volumeLabels[Key(root)] = label;
  return true;
}

std::string FakeFileSystem::CreateTempFile(const std::string& folder, const std::string& prefix) {
  const Node* dir = Find(folder);
  // An empty name reports failure. Note that readOnlyDirs is consulted here and unwritableDirs in
  // MakeDir.
  if (!dir || !dir->dir || readOnlyDirs.count(Key(folder))) return {};
  // As GetTempFileName does, only the first three characters of the prefix are used: "setup" with
  // the counter at 0 gives "set1.tmp".
  std::string name = path::IncludeTrailingDelimiter(folder) + prefix.substr(0, 3) +
                     std::to_string(++tempCounter) + ".tmp";
  AddFile(name);
  return name;
}

std::optional<platform::LocalTime> FakeFileSystem::UtcToLocal(int64_t fileTimeUtc) {
  int64_t seconds = fileTimeUtc / kTicksPerSecond - kSecondsFrom1601To1970 + localOffsetMinutes * 60;
  // Rounds down also before 1970, so that the rest stays between 0 and 86399. One second before
  // it, -1 gives day -1 and rest 86399, which is 23:59:59 on 1969-12-31; plain division would give
  // day 0 and a negative time.
  int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  int64_t rest = seconds - days * 86400;
  platform::LocalTime t;
  CivilFromDays(days, t.year, t.month, t.day);
  t.hour = static_cast<int>(rest / 3600);
  t.minute = static_cast<int>(rest / 60 % 60);
  t.second = static_cast<int>(rest % 60);
  return t;
}

// ---------------------------------------------------------------- drives

void FakeDrives::Add(char letter, platform::DriveType type, std::optional<uint64_t> freeBytes,
                     uint64_t totalBytes) {
  Drive d;
  d.type = type;
  // Without a free size the drive exists and has a type, but FreeSpace has no answer for it.
  if (freeBytes) d.space = platform::DiskFreeSpace{*freeBytes, totalBytes, *freeBytes};
  // Lookups fold the root to upper case, so the letter must be given in upper case.
  drives[std::string(1, letter) + ":\\"] = d;
}

std::vector<std::string> FakeDrives::LogicalDriveRoots(size_t bufferChars) {
  // The buffer size is only noted; it does not shorten the list.
  lastBufferChars = bufferChars;
  std::vector<std::string> roots;
  for (const auto& [root, d] : drives) roots.push_back(root);
  return roots;
}

std::optional<platform::DiskFreeSpace> FakeDrives::FreeSpace(const std::string& root) {
  auto it = drives.find(path::UpperAscii(root));
  if (it == drives.end()) return std::nullopt;
  return it->second.space;
}

platform::DriveType FakeDrives::TypeOf(const std::string& root) {
  // A bare drive ("C:") names the drive's root, as GetDriveType reads it.
  const std::string key = root.size() == 2 && root[1] == ':' ? root + "\\" : root;
  auto it = drives.find(path::UpperAscii(key));
  return it == drives.end() ? platform::DriveType::NoRoot : it->second.type;
}

// ---------------------------------------------------------------- shell

intptr_t FakeShell::Execute(const std::string& verb, const std::string& file,
                            const std::string& params, const std::string& dir, int show) {
  // Recorded first, so onExecute is given the stored entry. The result is read after it, so the
  // callback can still set what this call returns.
  executes.push_back({verb, file, params, dir, show});
  if (onExecute) onExecute(executes.back());
  return executeResult;
}

bool FakeShell::CopyTree(const std::string& source, const std::string& destination) {
  // Only the request is noted: no node in the fake file system is copied, and fileOpResult alone
  // decides the outcome. DeleteTree works the same way.
  copies.emplace_back(source, destination);
  return fileOpResult;
}

bool FakeShell::DeleteTree(const std::string& folder) {
  deletes.push_back(folder);
  return fileOpResult;
}

uintptr_t FakeShell::FindWindowOfClass(const std::string& className) {
  auto it = windowClasses.find(className);
  return it == windowClasses.end() ? 0 : it->second;
}

bool FakeShell::CreateLink(const platform::ShortcutSpec& link) {
  linksCreated.push_back(link);
  // A second link at the same path replaces the target. LinkTarget looks the path up as given,
  // without the folding that file paths get.
  linkTargets[link.linkPath] = link.target;
  return true;
}

std::string FakeShell::LinkTarget(const std::string& linkPath) {
  auto it = linkTargets.find(linkPath);
  return it == linkTargets.end() ? std::string() : it->second;
}

std::optional<std::string> FakeShell::AdjustPrivilege(const std::string& name, bool enable) {
  privileges.emplace_back(name, enable);
  return privilegeError;
}

// ---------------------------------------------------------------- the whole

FakePlatform::FakePlatform() : previous_(platform::Os()) {
  platform::InstallPlatform(
      platform::Platform{&processes, &env, &registry, &files, &drives, &shell});
  // The file system knows nothing of the environment, so this hook joins them: paths used between
  // DisableFsRedirection and its revert are noted for the test.
  files.onAccess = [this](const std::string& p) {
    if (env.redirectionDepth > 0) env.filesSeenWithRedirectionOff.push_back(p);
  };
  files.AddDir("C:\\");
  files.AddDir(env.windowsDir);
  files.AddDir(env.systemDir);
  files.AddDir(env.tempDir);
}

FakePlatform::~FakePlatform() { platform::InstallPlatform(previous_); }

}  // namespace vbx::fakes
