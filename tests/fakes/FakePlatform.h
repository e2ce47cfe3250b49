// In-memory fakes of the platform seam for logic tests. A FakePlatform installs
// itself on construction and puts the previous platform back on destruction.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/Platform.h"

namespace vbx::fakes {

// ---------------------------------------------------------------- processes

// What a started fake process does.
struct FakeRun {
  bool startFails = false;
  uint32_t exitCode = 0;
  uint32_t runsForMs = 0;     // a Wait with a shorter limit times out
  std::string output;         // what it writes to stdout/stderr
  bool refuseTerminate = false;
  // Written one piece per Wait, after `output`; the process runs until the
  // last piece is out.
  std::vector<std::string> pieces;
};

class FakeProcesses : public platform::IProcesses {
 public:
  // Decides what each started command does; by default it exits with 0 at once.
  std::function<FakeRun(const platform::ProcessStart&)> behaviour;
  std::vector<platform::ProcessStart> started;
  std::vector<uint32_t> waits;          // every time limit asked for
  int terminated = 0;
  uint32_t lastError = 0;

  std::unique_ptr<platform::IProcess> Start(const platform::ProcessStart& start) override;
  uint32_t LastError() override { return lastError; }
  void SetLastError(uint32_t code) override { lastError = code; }
  uint32_t CurrentProcessId() override { return 4242; }
  [[noreturn]] void ExitNow(uint32_t code) override;
  std::set<std::string> mutexes;        // names that exist system-wide
  std::vector<uintptr_t> mutexesHeld;   // handles this process holds
  uintptr_t CreateNamedMutex(const std::string& name, bool& alreadyExisted) override;
  void ReleaseNamedMutex(uintptr_t handle) override;
  std::string ErrorText(uint32_t code) override { return "system error " + std::to_string(code); }
};

// Thrown by FakeProcesses::ExitNow in place of ending the test process.
struct FakeExit {
  uint32_t code;
};

// ---------------------------------------------------------------- environment

class FakeEnvironment : public platform::IEnvironment {
 public:
  std::map<std::string, std::string> variables;  // names in upper case
  std::vector<std::string> arguments;
  platform::OsVersion version{6, 1, 7601, 1, false, false, true};
  platform::NumberFormat numberFormat;
  std::string windowsDir = "C:\\Windows";
  std::string systemDir = "C:\\Windows\\system32";
  std::string tempDir = "C:\\Temp\\";
  std::map<int, std::string> specialFolders;
  uint64_t totalMemory = 8ull << 30, availableMemory = 4ull << 30;
  std::optional<uint32_t> firmwareError;  // nullopt: the call is not available
  bool wow64 = false;
  int redirectionDepth = 0;  // > 0 while switched off
  int redirectionSwitches = 0;
  std::vector<std::string> filesSeenWithRedirectionOff;

  std::optional<std::string> Variable(const std::string& name) override;
  std::vector<std::string> Arguments() override { return arguments; }
  std::string programPath = "C:\\Program Files\\Veltrobox\\Veltrobox.exe";
  std::string ProgramPath() override { return programPath; }
  platform::OsVersion Version() override { return version; }
  platform::NumberFormat UserNumberFormat() override { return numberFormat; }
  std::string WindowsDir() override { return windowsDir; }
  std::string SystemDir() override { return systemDir; }
  std::string TempDir() override { return tempDir; }
  std::string SpecialFolder(int csidl) override;
  std::map<std::string, std::string> knownFolders;  // GUID text (upper case) -> default path
  std::map<std::string, std::string> moduleStrings; // "module|id" (lower case) -> string
  std::string KnownFolderDefaultPath(const std::string& guid) override;
  std::string ModuleString(const std::string& module, uint32_t id) override;
  uint64_t TotalPhysicalMemory() override { return totalMemory; }
  uint64_t AvailablePhysicalMemory() override { return availableMemory; }
  std::optional<uint32_t> FirmwareProbeError() override { return firmwareError; }
  uint16_t processorArchitecture = 9;  // AMD64
  uint32_t productType = 0x30;         // Professional
  uint16_t ProcessorArchitecture() override { return processorArchitecture; }
  uint32_t ProductType() override { return productType; }
  bool IsWow64Process() override { return wow64; }
  bool DisableFsRedirection() override;
  bool RevertFsRedirection() override;
  // The fake code pages are UTF-8 itself.
  std::string AnsiToUtf8(const std::string& bytes) override { return bytes; }
  std::string Utf8ToAnsi(const std::string& text) override { return text; }
  std::string OemToUtf8(const std::string& bytes) override { return bytes; }
};

// ---------------------------------------------------------------- registry

class FakeRegistry : public platform::IRegistry {
 public:
  std::set<std::string> keys;                          // "HKLM\\path", lower case
  std::map<std::string, std::string> keyNames;         // each key as first added (its case)
  std::map<std::string, std::string> strings;          // "HKLM\\path\\name", lower case
  std::map<std::string, uint32_t> dwords;
  std::vector<bool> viewsAsked;

  void AddKey(platform::RegRoot root, const std::string& key);
  void SetString(platform::RegRoot root, const std::string& key, const std::string& name,
                 const std::string& value);
  void SetDword(platform::RegRoot root, const std::string& key, const std::string& name,
                uint32_t value);

  bool KeyExists(platform::RegRoot root, const std::string& key, bool view64) override;
  std::optional<std::string> ReadString(platform::RegRoot root, const std::string& key,
                                        const std::string& name, bool view64) override;
  std::optional<uint32_t> ReadDword(platform::RegRoot root, const std::string& key,
                                    const std::string& name, bool view64) override;
  std::vector<std::string> SubKeys(platform::RegRoot root, const std::string& key,
                                   bool view64) override;
  std::vector<std::string> ValueNames(platform::RegRoot root, const std::string& key,
                                      bool view64) override;
  bool CreateKey(platform::RegRoot root, const std::string& key, bool view64) override;
  bool WriteExpandString(platform::RegRoot root, const std::string& key, const std::string& name,
                         const std::string& value, bool view64) override;
  std::set<std::string> expandStrings;
  std::map<std::string, std::string> valueNames;  // full lower-case value path -> its name as first written  // values written as expandable strings (lower case)
  bool WriteString(platform::RegRoot root, const std::string& key, const std::string& name,
                   const std::string& value, bool view64) override;
  bool WriteDword(platform::RegRoot root, const std::string& key, const std::string& name,
                  uint32_t value, bool view64) override;
  bool DeleteValue(platform::RegRoot root, const std::string& key, const std::string& name,
                   bool view64) override;
  bool DeleteKey(platform::RegRoot root, const std::string& key, bool view64) override;
  bool LoadHive(const std::string& mountName, const std::string& file) override;
  bool UnloadHive(const std::string& mountName) override;

  bool refuseWrites = false;
  int writes = 0;  // successful value writes
  // Hive files that load: file (lower case) -> its "Shell Folders" values.
  std::map<std::string, std::map<std::string, std::string>> hiveFiles;
  std::vector<std::string> hivesLoaded, hivesUnloaded;
  std::string Get(platform::RegRoot root, const std::string& key, const std::string& name) const;
};

// ---------------------------------------------------------------- files

class FakeFileSystem : public platform::IFileSystem {
 public:
  struct Node {
    std::string path;  // as created (original case)
    bool dir = false;
    uint32_t attributes = 0;
    std::shared_ptr<std::string> content = std::make_shared<std::string>();
    int64_t lastWriteUtc = 0;
  };
  std::map<std::string, Node> nodes;  // key: lower-case path without trailing delimiter
  std::set<std::string> readOnlyDirs;  // lower-case folders where temp files cannot be made
  int tempCounter = 0;
  int localOffsetMinutes = 8 * 60;     // the fake time zone
  std::vector<std::string> listed;     // every folder List was asked for
  std::function<void(const std::string&)> onAccess;  // called with every path looked at

  // Creates the file and every folder above it.
  void AddFile(const std::string& path, const std::string& content = {}, int64_t lastWriteUtc = 0,
               uint32_t attributes = platform::kAttrArchive);
  void AddDir(const std::string& path);
  std::string Content(const std::string& path) const;
  const Node* Find(const std::string& path) const;

  std::optional<uint32_t> Attributes(const std::string& path) override;
  bool SetAttributes(const std::string& path, uint32_t attributes) override;
  std::vector<platform::DirEntry> List(const std::string& folder, const std::string& mask) override;
  std::optional<platform::DirEntry> FirstMatch(const std::string& path) override;
  std::unique_ptr<platform::IFile> Open(const std::string& path, platform::OpenMode mode) override;
  bool RemoveFile(const std::string& path) override;
  uint32_t MakeDir(const std::string& path) override;
  std::string FileVersion(const std::string& path) override;
  std::optional<std::string> IniRead(const std::string& file, const std::string& section,
                                     const std::string& key) override;
  bool IniWrite(const std::string& file, const std::string& section, const std::string& key,
                const std::string& value) override;
  bool IniDeleteKey(const std::string& file, const std::string& section,
                    const std::string& key) override;
  std::vector<std::string> IniSections(const std::string& file) override;
  std::map<std::string, std::string> versions;  // lower-case path -> file version
  std::set<std::string> unwritableDirs;         // lower-case folders MakeDir refuses
  // Bytes a file can hold before a write fails (a full disk).
  size_t fileSizeLimit = static_cast<size_t>(-1);
  std::vector<std::string> iniReads;            // every file IniRead was asked about
  int iniWrites = 0;                            // successful IniWrite calls
  bool RemoveDir(const std::string& path) override;
  bool RenameFile(const std::string& from, const std::string& to) override;
  uint32_t CopyOver(const std::string& from, const std::string& to) override;
  std::map<std::string, uint32_t> copyErrors;  // lower-case source -> the error its copy fails with
  int copies = 0;                              // successful CopyFile calls
  bool SetLabel(const std::string& root, const std::string& label) override;
  std::map<std::string, std::string> volumeLabels;  // lower-case root -> label
  std::string CreateTempFile(const std::string& folder, const std::string& prefix) override;
  std::optional<platform::LocalTime> UtcToLocal(int64_t fileTimeUtc) override;

  static std::string Key(const std::string& path);
};

// Windows wildcard matching of a file name ("*", "?", and "*.*" for everything).
bool WildcardMatch(const std::string& mask, const std::string& name);

// 100-ns ticks since 1601 of a UTC civil time.
int64_t FileTimeOf(int year, int month, int day, int hour, int minute, int second);

// ---------------------------------------------------------------- drives

class FakeDrives : public platform::IDrives {
 public:
  struct Drive {
    platform::DriveType type = platform::DriveType::Fixed;
    std::optional<platform::DiskFreeSpace> space;  // nullopt: not ready
  };
  std::map<std::string, Drive> drives;  // "C:\" -> drive, in letter order
  // TypeOf takes "C:\" or "C:"; anything else unknown answers NoRoot.
  size_t lastBufferChars = 0;

  void Add(char letter, platform::DriveType type, std::optional<uint64_t> freeBytes,
           uint64_t totalBytes = 0);

  std::vector<std::string> LogicalDriveRoots(size_t bufferChars) override;
  std::optional<platform::DiskFreeSpace> FreeSpace(const std::string& root) override;
  platform::DriveType TypeOf(const std::string& root) override;
};

// ---------------------------------------------------------------- shell

class FakeShell : public platform::IShell {
 public:
  struct ExecuteCall {
    std::string verb, file, params, dir;
    int show;
  };
  std::vector<ExecuteCall> executes;
  std::function<void(const ExecuteCall&)> onExecute;  // called with every Execute
  intptr_t executeResult = 42;
  std::vector<std::pair<std::string, std::string>> copies;
  std::vector<std::string> deletes;
  bool fileOpResult = true;
  std::vector<platform::ShortcutSpec> linksCreated;
  std::map<std::string, std::string> linkTargets;
  std::optional<std::string> privilegeError;
  std::vector<std::pair<std::string, bool>> privileges;
  std::vector<platform::TopWindow> windows;
  std::vector<uintptr_t> broughtToFront;
  int quitRequests = 0;

  intptr_t Execute(const std::string& verb, const std::string& file, const std::string& params,
                   const std::string& dir, int show) override;
  bool CopyTree(const std::string& source, const std::string& destination) override;
  bool DeleteTree(const std::string& folder) override;
  bool CreateLink(const platform::ShortcutSpec& link) override;
  std::string LinkTarget(const std::string& linkPath) override;
  std::optional<std::string> AdjustPrivilege(const std::string& name, bool enable) override;
  std::vector<platform::TopWindow> TopLevelWindows() override { return windows; }
  // Titles of the windows that exist (a window missing here is gone); every set is recorded.
  std::map<uintptr_t, std::string> titles;
  std::vector<std::pair<uintptr_t, std::string>> titleSets;
  std::optional<std::string> WindowTitle(uintptr_t window) override {
    auto it = titles.find(window);
    if (it == titles.end()) return std::nullopt;
    return it->second;
  }
  bool SetWindowTitle(uintptr_t window, const std::string& title) override {
    titleSets.emplace_back(window, title);
    auto it = titles.find(window);
    if (it == titles.end()) return false;
    it->second = title;
    return true;
  }
  void BringToFront(uintptr_t window) override { broughtToFront.push_back(window); }
  void QuitApplication() override { ++quitRequests; }

  std::map<std::string, uintptr_t> windowClasses;
  std::vector<uintptr_t> restored;
  struct Message {
    std::string text, caption;
    platform::MessageIcon icon;
  };
  std::vector<Message> messages;
  bool confirmAnswer = true;
  std::vector<std::string> confirmations;
  uintptr_t FindWindowOfClass(const std::string& className) override;
  void RestoreWindow(uintptr_t window) override { restored.push_back(window); }
  void ShowMessage(const std::string& text, const std::string& caption,
                   platform::MessageIcon icon) override {
    messages.push_back({text, caption, icon});
  }
  bool Confirm(const std::string& text, const std::string&) override {
    confirmations.push_back(text);
    return confirmAnswer;
  }
  int restarts = 0;
  bool RestartComputer() override {
    ++restarts;
    return true;
  }
  int shellRestarts = 0;
  int RestartDesktopShell() override {
    ++shellRestarts;
    return 1;
  }
};

// ---------------------------------------------------------------- the whole

class FakePlatform {
 public:
  FakePlatform();
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  FakeProcesses processes;
  FakeEnvironment env;
  FakeRegistry registry;
  FakeFileSystem files;
  FakeDrives drives;
  FakeShell shell;

 private:
  platform::Platform previous_;
};

}  // namespace vbx::fakes
