// The one configuration object: where everything lives, the few persisted
// settings, and the install-time operations of the program entry.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vbx {

// Ordered name=value lines (the contents of "Data\Hash").
// Task threads read digests while others record them: every operation holds
// the list's lock, and Rewrite changes the whole list in one step.
class HashList {
 public:
  HashList() = default;
  HashList(const HashList& other);
  HashList& operator=(const HashList& other);

  void LoadText(const std::string& text);  // UTF-8, a byte-order mark skipped
  std::string SaveText() const;            // CRLF lines, surrounding blank lines trimmed
  std::optional<std::string> Get(const std::string& name) const;
  void Set(const std::string& name, const std::string& value);
  bool Remove(const std::string& name);
  size_t Count() const;
  // Replaces the list by change(SaveText()), read as LoadText reads, with no
  // other change in between.
  void Rewrite(const std::function<std::string(const std::string& saved)>& change);

 private:
  void LoadTextLocked(const std::string& text);
  std::string SaveTextLocked() const;

  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

// An error raised by configuration writes (the folder of the file cannot be made).
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TAppConfig;

// The payload members of the configuration: the per-run work folder, the
// built-in hash entries and the digest operations over the hash list. The
// payload layer provides the full ones; PlainPayloadMembers is the plain
// per-run folder and whole-file digests with no built-in entries.
class IPayloadMembers {
 public:
  virtual ~IPayloadMembers() = default;
  virtual std::string CreateWorkDir() = 0;              // with trailing backslash
  virtual void ClearWorkDir(const std::string& dir) = 0;
  virtual void MergeBuiltIns(HashList& list) = 0;
  virtual std::string FileDigest(const std::string& file) = 0;
  virtual bool VerifyFile(TAppConfig& config, const std::string& file) = 0;
  virtual void SetDigest(TAppConfig& config, const std::string& file, const std::string& digest) = 0;
  virtual void RecordDigest(TAppConfig& config, const std::string& file) = 0;
  virtual void RepairToolFiles(TAppConfig& config) = 0;
};

class PlainPayloadMembers : public IPayloadMembers {
 public:
  std::string CreateWorkDir() override;
  void ClearWorkDir(const std::string& dir) override;
  void MergeBuiltIns(HashList&) override {}
  std::string FileDigest(const std::string& file) override;
  bool VerifyFile(TAppConfig& config, const std::string& file) override;
  void SetDigest(TAppConfig& config, const std::string& file, const std::string& digest) override;
  void RecordDigest(TAppConfig& config, const std::string& file) override;
  void RepairToolFiles(TAppConfig&) override {}
};

// PE editions: 1 = 03PE, 2 = 8PE32, 3 = 10PE64.
const char* PEEditionName(int version);
const char* PEImageFile(int version);

class TAppConfig {
 public:
  explicit TAppConfig(std::unique_ptr<IPayloadMembers> payload = nullptr);
  ~TAppConfig();
  TAppConfig(const TAppConfig&) = delete;
  TAppConfig& operator=(const TAppConfig&) = delete;

  // Folder and file values; every folder ends with a backslash.
  std::string AppDir, ConfigFile, HashFile;
  std::string ProgramDir, ProgramPath;
  std::string WorkDir, UserDataDir, CustomDir, ToolDir, PayloadDir;
  std::string ExToolsImage, DriverArchive, PEToolsDir, OtherDir;
  std::string GrubLoaderName = "grvbx";
  static constexpr const char* BackupMarker = "\\Backup\\System\\Config.ini";
  std::string StoreRoot, BackupDir, IsoDir, SoftDir;
  std::string DesktopShortcut, ProgramsShortcut;
  static constexpr const char* UninstallKey =
      "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Veltrobox";

  // Settings and flags.
  HashList Hashes;
  std::string Branch;
  bool BranchMode = false;
  bool FixedInstall = false;
  bool SingleFixedVolume = false;
  bool VersionChanged = false;
  std::string Channel;
  int MaxPEVersion = 3;
  int PEVersion = 3;
  bool ShortcutsCurrent = true;
  bool DataIncomplete = false;
  int DefaultMode = 0;
  bool Silent = false;
  bool CmdPolicyLifted = false;
  // The usage statistics: "Statistics=0" in the configuration turns them off;
  // "StatisticsServer" (an http or https base address) names another receiver.
  bool Statistics = true;
  std::string StatisticsServer;

  std::string FileVersion() const { return version_; }

  bool IsUninstallMode() const;
  bool IsInstalledAt() const;
  bool ChooseAppDir();
  // Only the store folder, as ChooseAppDir finds it (a marked store folder in
  // a drive root, else the data drive), leaving the installation directory
  // as it is (the console front end); false when there is none.
  bool ChooseStoreRoot();
  void SetAppDir(const std::string& folder);
  void SetStoreRoot(const std::string& folder);
  bool PrepareAppDir(bool silent);
  void CheckShortcuts();
  void MakeDesktopShortcut(const std::string& program);
  void MakeProgramsShortcut(const std::string& program);
  bool RegisterUninstall();
  // Sets the command-prompt policy back to 1 when this run lifted it (once;
  // also before the process ends at once, see AddExitHook).
  void RestoreCmdPolicy();

  bool GetHideDownInfo();
  void SetHideDownInfo(bool value);
  std::string GetISOPath();
  void SetISOPath(const std::string& value);
  void SetPEVersion(int value);
  void SetVersionChanged(bool value);
  void SetBranchMode(bool value);
  void SetBranch(const std::string& value);

  // The digest members (payload layer).
  IPayloadMembers& Payload() { return *payload_; }

  // "Data\Config" access under the configuration's rules.
  // Saves the hash list to HashFile (UTF-8, read-only attribute cleared).
  void SaveHashList();

  std::optional<std::string> ReadConfig(const std::string& key);
  void WriteConfig(const std::string& key, const std::string& value);  // may raise ConfigError
  void DeleteConfigKey(const std::string& key);

 private:
  void MakeShortcut(const std::string& link, const std::string& program);
  std::string DefaultISOPath() const;
  bool IsStoreFolder(const std::string& folder) const;

  std::unique_ptr<IPayloadMembers> payload_;
  std::string version_;
  int policyHook_ = 0;
};

// The channel from a program file name: the letters and digits after the first
// "_l" (case-sensitive); empty when there is none.
std::string ChannelFromFileName(const std::string& fileName);

// The PE editions this computer may use and the one in force.
std::pair<int, int> ChoosePEVersions(uint64_t totalMemoryBytes, bool uefi, int storedVersion);

// Creates a folder with every missing parent; 0 on success, else the system
// error of the step that failed (183 when a file of that name is in the way).
uint32_t ForceDirectories(const std::string& folder);

// Reads a private-profile value; a path holding ".." is read through a
// temporary copy of the file.
std::optional<std::string> ReadIniValue(const std::string& file, const std::string& section,
                                        const std::string& key);
// Writes a private-profile value after making the file's folder and clearing
// its read-only attribute; raises ConfigError when the folder cannot be made.
bool WriteIniValue(const std::string& file, const std::string& section, const std::string& key,
                   const std::string& value);

// The texts the installation steps show.
inline constexpr const char* kTextSameNameFile =
    "程序的工作目录因为存在同名文件无法创建，请重命名后再重试。";
inline constexpr const char* kTextDirUnusable = " 目录不可用，请检查。";
inline constexpr const char* kTextInitFailed = "程序初始化失败，请检查是否被安全软件拦截。";
// After the installation path when the program could not be copied there.
inline constexpr const char* kTextCopyFailed = " 复制失败，原有程序保持不变。请检查磁盘空间或是否被安全软件拦截。";

}  // namespace vbx
