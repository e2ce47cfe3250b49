// The operating-system seam. Logic reaches the OS only through these small
// interfaces; src/platform/win32 implements them over the Win32 API and the
// tests replace them with fakes. Texts are UTF-8; paths are Windows path texts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vbx::platform {

// Window show codes as process start-up information uses them.
inline constexpr int kSwHide = 0;
inline constexpr int kSwShowNormal = 1;
inline constexpr int kSwShow = 5;

inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;
inline constexpr uint32_t kWaitTimeoutCode = 258;  // WAIT_TIMEOUT

// File attribute bits (the Win32 values).
inline constexpr uint32_t kAttrReadOnly = 0x01;
inline constexpr uint32_t kAttrHidden = 0x02;
inline constexpr uint32_t kAttrSystem = 0x04;
inline constexpr uint32_t kAttrDirectory = 0x10;
inline constexpr uint32_t kAttrArchive = 0x20;
inline constexpr uint32_t kAttrNormal = 0x80;
inline constexpr uint32_t kAttrReparsePoint = 0x400;  // a junction or symbolic link

// ---------------------------------------------------------------- processes

struct ProcessStart {
  std::string commandLine;   // program and arguments, passed as they stand
  int showState = kSwHide;
  std::string workDir;       // empty: the child inherits the current folder
  bool inheritHandles = false;
  bool captureOutput = false;       // stdout and stderr into one pipe
  size_t captureLimit = 65535;      // bytes kept of the captured output
  size_t tailLimit = 0;             // bytes kept of the end of the output
  // The child and everything it starts form one tree that Terminate ends
  // as a whole (a tool run through the command interpreter, a tool that
  // starts helpers).
  bool ownTree = false;
};

enum class WaitResult { Signalled, TimedOut, Failed };

class IProcess {
 public:
  virtual ~IProcess() = default;
  virtual WaitResult Wait(uint32_t milliseconds) = 0;
  virtual bool Terminate(uint32_t exitCode) = 0;
  virtual std::optional<uint32_t> ExitCode() = 0;
  // The first captureLimit bytes the child wrote; complete once Wait signalled.
  virtual std::string CapturedOutput() = 0;
  // The last tailLimit bytes the child wrote (all of it when shorter).
  virtual std::string CapturedTail() = 0;
  // Bytes the child wrote in all.
  virtual uint64_t CapturedTotal() = 0;
  virtual uint32_t Id() const = 0;
};

class IProcesses {
 public:
  virtual ~IProcesses() = default;
  // Null when the process could not be created (LastError tells why).
  virtual std::unique_ptr<IProcess> Start(const ProcessStart& start) = 0;
  virtual uint32_t LastError() = 0;
  virtual void SetLastError(uint32_t code) = 0;
  virtual uint32_t CurrentProcessId() = 0;
  // Ends this process at once with the code.
  [[noreturn]] virtual void ExitNow(uint32_t code) = 0;
  // A named mutex without initial ownership; 0 when it could not be created.
  // alreadyExisted tells whether another process had made it first.
  virtual uintptr_t CreateNamedMutex(const std::string& name, bool& alreadyExisted) = 0;
  virtual void ReleaseNamedMutex(uintptr_t handle) = 0;
  // The system's text for an error code (no trailing line break).
  virtual std::string ErrorText(uint32_t code) = 0;
};

// ---------------------------------------------------------------- environment

struct OsVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
  uint32_t servicePackMajor = 0;
  bool server = false;      // product type other than workstation
  bool serverR2 = false;    // system metric SM_SERVERR2 non-zero
  bool nt = true;           // Windows NT family
};

struct NumberFormat {
  std::string thousandsSeparator = ",";
  std::string decimalSeparator = ".";
};

class IEnvironment {
 public:
  virtual ~IEnvironment() = default;
  virtual std::optional<std::string> Variable(const std::string& name) = 0;
  // Command-line parameters after the program path.
  virtual std::vector<std::string> Arguments() = 0;
  // Full path of the running program file.
  virtual std::string ProgramPath() = 0;
  virtual OsVersion Version() = 0;
  virtual NumberFormat UserNumberFormat() = 0;
  virtual std::string WindowsDir() = 0;
  virtual std::string SystemDir() = 0;
  virtual std::string TempDir() = 0;  // with its trailing delimiter
  virtual std::string SpecialFolder(int csidl) = 0;  // empty when unresolved
  // A known folder's default path by its GUID text ("{B4BFCC3A-...}"),
  // expanded and unverified; empty when unknown or before Vista.
  virtual std::string KnownFolderDefaultPath(const std::string& guid) = 0;
  // String resource id of a module file (a localized folder name); empty
  // when the module or the string is missing.
  virtual std::string ModuleString(const std::string& module, uint32_t id) = 0;
  virtual uint64_t TotalPhysicalMemory() = 0;        // 0 on failure
  virtual uint64_t AvailablePhysicalMemory() = 0;
  // Last error after asking the firmware for an empty variable; nullopt when
  // the firmware call is not available.
  virtual std::optional<uint32_t> FirmwareProbeError() = 0;
  // The machine's processor architecture (not this process's), as the
  // system's PROCESSOR_ARCHITECTURE values: 0 x86, 6 IA64, 9 AMD64, 12 ARM64.
  virtual uint16_t ProcessorArchitecture() = 0;
  // The product type number the system reports for the running Windows
  // (its edition); 0 where the system gives none (before Windows Vista).
  virtual uint32_t ProductType() = 0;
  virtual bool IsWow64Process() = 0;
  virtual bool DisableFsRedirection() = 0;
  virtual bool RevertFsRedirection() = 0;
  // Code-page conversions between the system's ANSI/OEM pages and UTF-8.
  virtual std::string AnsiToUtf8(const std::string& bytes) = 0;
  virtual std::string Utf8ToAnsi(const std::string& text) = 0;
  virtual std::string OemToUtf8(const std::string& bytes) = 0;
};

// ---------------------------------------------------------------- registry

enum class RegRoot { LocalMachine, CurrentUser, ClassesRoot, Users };

class IRegistry {
 public:
  virtual ~IRegistry() = default;
  // view64: open in the 64-bit view on 64-bit Windows. All read-only.
  virtual bool KeyExists(RegRoot root, const std::string& key, bool view64) = 0;
  virtual std::optional<std::string> ReadString(RegRoot root, const std::string& key,
                                                const std::string& name, bool view64) = 0;
  virtual std::optional<uint32_t> ReadDword(RegRoot root, const std::string& key,
                                            const std::string& name, bool view64) = 0;
  // The names of the key's direct sub-keys (of the root itself when key is
  // empty); empty when the key does not open.
  virtual std::vector<std::string> SubKeys(RegRoot root, const std::string& key, bool view64) = 0;
  // The names of the key's values; empty when the key does not open.
  virtual std::vector<std::string> ValueNames(RegRoot root, const std::string& key, bool view64) = 0;
  // Opens the key for writing, creating it (and missing parents) when needed.
  virtual bool CreateKey(RegRoot root, const std::string& key, bool view64) = 0;
  // Writes into an existing or new key.
  virtual bool WriteString(RegRoot root, const std::string& key, const std::string& name,
                           const std::string& value, bool view64) = 0;
  // A string whose environment-variable references Windows expands on reading
  // (REG_EXPAND_SZ, as the shell's folder locations are kept).
  virtual bool WriteExpandString(RegRoot root, const std::string& key, const std::string& name,
                                 const std::string& value, bool view64) = 0;
  virtual bool WriteDword(RegRoot root, const std::string& key, const std::string& name,
                          uint32_t value, bool view64) = 0;
  virtual bool DeleteValue(RegRoot root, const std::string& key, const std::string& name,
                           bool view64) = 0;
  // Deletes a key that has no sub-keys.
  virtual bool DeleteKey(RegRoot root, const std::string& key, bool view64) = 0;
  // Loads a hive file under HKEY_LOCAL_MACHINE\mountName and unloads it again.
  virtual bool LoadHive(const std::string& mountName, const std::string& file) = 0;
  virtual bool UnloadHive(const std::string& mountName) = 0;
};

// ---------------------------------------------------------------- files

struct DirEntry {
  std::string name;
  uint32_t attributes = 0;
  uint64_t size = 0;
  int64_t lastWriteUtc = 0;  // 100-ns ticks since 1601 (FILETIME)
  bool IsDir() const { return (attributes & kAttrDirectory) != 0; }
};

struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  bool operator==(const LocalTime&) const = default;
};

class IFile {
 public:
  virtual ~IFile() = default;
  // Bytes read; 0 at the end; -1 on error.
  virtual int64_t Read(void* buffer, size_t count) = 0;
  virtual bool Write(const void* buffer, size_t count) = 0;
  virtual bool Seek(uint64_t position) = 0;
  virtual std::optional<uint64_t> Position() = 0;
  virtual std::optional<uint64_t> Size() = 0;
  virtual bool Truncate() = 0;  // end of file at the current position
};

enum class OpenMode { ReadShared, ReadWriteExisting, CreateAlways };

class IFileSystem {
 public:
  virtual ~IFileSystem() = default;
  virtual std::optional<uint32_t> Attributes(const std::string& path) = 0;
  virtual bool SetAttributes(const std::string& path, uint32_t attributes) = 0;
  // FindFirstFile semantics: entries of `folder` matching `mask` (wildcards as
  // Windows matches them), "." and ".." included when the search yields them.
  virtual std::vector<DirEntry> List(const std::string& folder, const std::string& mask) = 0;
  // The first match of a path that may hold wildcards.
  virtual std::optional<DirEntry> FirstMatch(const std::string& path) = 0;
  virtual std::unique_ptr<IFile> Open(const std::string& path, OpenMode mode) = 0;
  virtual bool RemoveFile(const std::string& path) = 0;
  // Creates one folder; 0 on success, else the system error code (183 when
  // something of that name exists).
  virtual uint32_t MakeDir(const std::string& path) = 0;
  virtual bool RemoveDir(const std::string& path) = 0;
  // Renames a file or folder on the same volume; an existing target file is replaced.
  virtual bool RenameFile(const std::string& from, const std::string& to) = 0;
  // Copies a file over the target (kept attributes and times); 0 or the
  // system's error code. Paths of any length.
  virtual uint32_t CopyOver(const std::string& from, const std::string& to) = 0;
  // Sets the label of the volume whose root is given ("E:\").
  virtual bool SetLabel(const std::string& root, const std::string& label) = 0;
  // GetTempFileName: creates an empty unique file in `folder`; empty on failure.
  virtual std::string CreateTempFile(const std::string& folder, const std::string& prefix) = 0;
  virtual std::optional<LocalTime> UtcToLocal(int64_t fileTimeUtc) = 0;
  // The file version of a program's version resource as dotted text; empty when none.
  virtual std::string FileVersion(const std::string& path) = 0;

  // Private-profile (INI) files, as the system reads and writes them. A new
  // file is UTF-16, and an ANSI file becomes UTF-16 when a value written to it
  // does not fit the ANSI code page (the text would be lost as "?").
  virtual std::optional<std::string> IniRead(const std::string& file, const std::string& section,
                                              const std::string& key) = 0;
  virtual bool IniWrite(const std::string& file, const std::string& section,
                        const std::string& key, const std::string& value) = 0;
  // An empty key deletes the whole section.
  virtual bool IniDeleteKey(const std::string& file, const std::string& section,
                            const std::string& key) = 0;
  virtual std::vector<std::string> IniSections(const std::string& file) = 0;

  bool Exists(const std::string& path) { return Attributes(path).has_value(); }
  bool FileExists(const std::string& path) {
    auto a = Attributes(path);
    return a && !(*a & kAttrDirectory);
  }
  bool DirExists(const std::string& path) {
    auto a = Attributes(path);
    return a && (*a & kAttrDirectory);
  }
};

// ---------------------------------------------------------------- drives

enum class DriveType { Unknown, NoRoot, Removable, Fixed, Remote, CdRom, RamDisk };

struct DiskFreeSpace {
  uint64_t freeForCaller = 0;
  uint64_t total = 0;
  uint64_t totalFree = 0;
};

class IDrives {
 public:
  virtual ~IDrives() = default;
  // GetLogicalDriveStrings with a buffer of `bufferChars` characters.
  virtual std::vector<std::string> LogicalDriveRoots(size_t bufferChars) = 0;
  // Critical-error dialogs are suppressed while asking.
  virtual std::optional<DiskFreeSpace> FreeSpace(const std::string& root) = 0;
  virtual DriveType TypeOf(const std::string& root) = 0;
};

// ---------------------------------------------------------------- shell

struct ShortcutSpec {
  std::string linkPath, target, description, workDir, arguments, iconFile;
  int iconIndex = -1;
};

enum class MessageIcon { Information, Warning, Error };

struct TopWindow {
  uintptr_t handle = 0;
  uint32_t processId = 0;
  bool visible = false;
  bool enabled = false;
};

class IShell {
 public:
  virtual ~IShell() = default;
  // ShellExecute; the result code (above 32 means success). Empty verb: default.
  virtual intptr_t Execute(const std::string& verb, const std::string& file,
                           const std::string& params, const std::string& dir, int show) = 0;
  // The shell's copy without any user interface: a wildcard source copies its
  // matches into the destination folder; a file or folder copied to an
  // existing folder lands inside it, otherwise becomes the destination;
  // existing files are overwritten. True when everything was copied.
  virtual bool CopyTree(const std::string& source, const std::string& destination) = 0;
  virtual bool DeleteTree(const std::string& folder) = 0;
  virtual bool CreateLink(const ShortcutSpec& link) = 0;
  virtual std::string LinkTarget(const std::string& linkPath) = 0;
  // Empty when it worked; the system's message text otherwise.
  virtual std::optional<std::string> AdjustPrivilege(const std::string& name, bool enable) = 0;
  virtual std::vector<TopWindow> TopLevelWindows() = 0;
  // The title of a top-level window of any process; nullopt once the window is gone.
  virtual std::optional<std::string> WindowTitle(uintptr_t window) = 0;
  // Sets the title of a top-level window of any process without waiting on a
  // hung owner; false when it could not be set.
  virtual bool SetWindowTitle(uintptr_t window, const std::string& title) = 0;
  virtual void BringToFront(uintptr_t window) = 0;
  // Ends the message loop of the program (orderly shutdown).
  virtual void QuitApplication() = 0;
  // First top-level window of the class; 0 when none.
  virtual uintptr_t FindWindowOfClass(const std::string& className) = 0;
  // Sends the window the restore system command.
  virtual void RestoreWindow(uintptr_t window) = 0;
  virtual void ShowMessage(const std::string& text, const std::string& caption, MessageIcon icon) = 0;
  // A yes/no question; true for yes.
  virtual bool Confirm(const std::string& text, const std::string& caption) = 0;
  // Restarts the computer (with the shutdown privilege); false when refused.
  virtual bool RestartComputer() = 0;
  // Ends every running "explorer.exe" so that the desktop shell starts again
  // (and reads the folder locations anew); the number of processes ended.
  virtual int RestartDesktopShell() = 0;
};

// ---------------------------------------------------------------- the whole

class IDisks;     // physical disks and volumes: platform/Disks.h
class IArchives;  // the 7-Zip archive library: platform/Archives.h

struct Platform {
  IProcesses* processes = nullptr;
  IEnvironment* environment = nullptr;
  IRegistry* registry = nullptr;
  IFileSystem* files = nullptr;
  IDrives* drives = nullptr;
  IShell* shell = nullptr;
  IDisks* disks = nullptr;
  IArchives* archives = nullptr;
};

// The platform in use. The program installs the Win32 one at start; tests
// install fakes. Not locked: set once before any thread starts.
Platform& Os();
void InstallPlatform(const Platform& platform);

inline IProcesses& Processes() { return *Os().processes; }
inline IEnvironment& Env() { return *Os().environment; }
inline IRegistry& Registry() { return *Os().registry; }
inline IFileSystem& Files() { return *Os().files; }
inline IDrives& Drives() { return *Os().drives; }
inline IShell& Shell() { return *Os().shell; }
inline IDisks& Disks() { return *Os().disks; }
inline IArchives& Archives() { return *Os().archives; }

}  // namespace vbx::platform
