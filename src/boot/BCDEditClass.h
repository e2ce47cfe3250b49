// The driver of the boot configuration editor (bcdedit.exe): chooses the copy
// that is run, builds every command line, judges the output and parses the
// "/enum" listings into name/value lines.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "payload/ToolTexts.h"

namespace vbx {

class TAppConfig;
class TBCDEditClass;
namespace disk {
class TDiskManager;
struct TDiskInfo;
struct TPartitionInfo;
}  // namespace disk

// Fixed identifiers of the entries the program creates or copies.
inline constexpr const char* kLocalPeEntryId = "{32D6BD5E-01EC-4BCA-ABBA-7E342079CC52}";
inline constexpr const char* kLocalRamdiskOptionsId = "{BA5AD8B2-261B-4F70-8AA2-2419B7354B42}";
inline constexpr const char* kPe8x86StoreEntryId = "{1C047ABA-C8FA-4A4D-9D84-E6933E246AE4}";
inline constexpr const char* kUsbPe10x64EntryId = "{E2F00EF7-AF5F-48D4-99A2-7B1C6F57E63D}";
inline constexpr const char* kUsbPe8x86EntryId = "{b1ba189b-4283-4807-b257-e1a3ade3d243}";
inline constexpr const char* kUsbRamdiskOptionsId = "{AE5534E0-A924-466C-36B8-758539A3EE3A}";

// Loader extension by boot type: 0 BIOS, 1 UEFI, 2 none.
inline constexpr const char* kLoaderExtensions[3] = {".exe", ".efi", ""};
// Store location on the boot partition by partition style: 0 BIOS, 1 EFI.
inline constexpr const char* kStorePaths[2] = {"Boot\\BCD", "EFI\\Microsoft\\Boot\\BCD"};

inline constexpr const char* kBcdEditName = "bcdedit.exe";

// One line of a listing: the text before the first blank and the trimmed rest.
// A blank line (object separator) has an empty name and `blank` set.
struct BcdLine {
  std::string name;
  std::string value;
  bool blank = false;
};

// The listing line model.
std::vector<BcdLine> ParseBcdListing(const std::string& output);
// Drops every line whose name begins with "custom:".
std::vector<BcdLine> WithoutCustomLines(const std::vector<BcdLine>& lines);
// One line is success; more lines fail with the last one as error; no line
// fails with an empty error.
bool JudgeOneLine(const std::string& output, std::string& lastError);
// The first "{...}" of the output, braces included; empty when none.
std::string IdentifierFromOutput(const std::string& output);
// "partition=C:" -> "C:"; "ramdisk=[C:]\x.wim,{id}" -> "C:\x.wim".
std::string ReduceElementValue(const std::string& raw);
// Lookups on a parsed listing; empty when not found.
std::string FindIdentifierByDescription(const std::vector<BcdLine>& lines,
                                        const std::string& description);
std::string FindElementRaw(const std::vector<BcdLine>& lines, const std::string& identifier,
                           const std::string& element);
bool HasIdentifier(const std::vector<BcdLine>& lines, const std::string& identifier);
// 0 not installed, 1 installed, 2 installed and default, from the plain and the
// verbose "/enum all" listings; previousDefault receives the identifier of the
// current default entry when the local entry is not the default (else empty).
int LocalStateFromListings(const std::string& plainOutput, const std::string& verboseOutput,
                           std::string& previousDefault);
// The boot.ini form of the same question: the loader file (for example
// "C:\grvbx") listed under [operating systems] of bootIni; 2 when it is also the
// [boot loader] default. previousDefault receives the trimmed default when the
// result is not 2.
int LocalStateFromBootIni(const std::string& bootIni, const std::string& loaderFile,
                          std::string& previousDefault);

// One disk and its partitions, in order, as the boot-device discovery walks them.
struct BootDeviceCandidate {
  disk::TDiskInfo* disk = nullptr;
  std::vector<const disk::TPartitionInfo*> partitions;
};
// Walks the disks in order; on each, the first partition whose letter or
// volume device is bootDevice ends that disk's walk, and when that partition
// has the boot flag its disk is marked (system-disk mark, boot type = the
// partition's style) and returned. Null when no disk is marked.
disk::TDiskInfo* MarkBootDisks(const std::vector<BootDeviceCandidate>& disks,
                               const std::string& bootDevice);
// The index of the loader extension table matching the path's extension;
// -1 when the path has no extension or none matches.
int LoaderBootType(const std::string& loaderPath);

// The probe behind UsesBCD on this computer. On Windows Vista or later outside
// the PE environment the system store counts as loaded when one of the given
// HKEY_LOCAL_MACHINE sub-keys K has K\Description\KeyName equal to K; else the
// boot partition decides (a BIOS partition's boot sector must name bootmgr and
// its Boot\BCD must list an identifier; an EFI system partition always uses
// BCD). When true, the boot device is found on the store in question.
bool ProbeUsesBCD(TBCDEditClass& bcd, disk::TDiskManager& disks,
                  const std::vector<std::string>& machineSubKeys);

// The boot configuration of the running system can be changed: StoreHealthy
// on the system store, or without BCD on the boot partition's root (given a
// letter for the check and released again).
bool BootConfigurationHealthy(TBCDEditClass& bcd, disk::TDiskManager& disks);

// True when the file opens for reading and begins with the hive signature "regf".
bool IsStoreFile(const std::string& path);

class TBCDEditClass {
 public:
  // Chooses the tool: a copy of the system's bcdedit.exe in the temporary
  // folder, else the one in the tool folder.
  explicit TBCDEditClass(TAppConfig& config);
  ~TBCDEditClass();
  TBCDEditClass(const TBCDEditClass&) = delete;
  TBCDEditClass& operator=(const TBCDEditClass&) = delete;

  std::string ToolPath;
  std::string LastError;
  bool TempCopy = false;
  bool UsesBCDKnown = false;
  bool UsesBCDValue = false;
  std::string BootDevice;

  // The probe behind UsesBCD (the registry and boot-partition tests); it runs
  // once, also when several threads ask at the same time (the others wait for
  // its answer). Without a probe the computer is taken not to use a BCD store.
  std::function<bool(TBCDEditClass&)> UsesBcdProbe;
  // Remembers the entry that was default before the local entry, for uninstalling.
  std::function<void(const std::string&)> SetPreviousDefault;
  // The boot.ini path and the local loader file on a computer without BCD
  // (the hook gives the boot partition a letter); empty paths give state 0.
  std::function<std::pair<std::string, std::string>()> BootIniFiles;
  // Called once boot.ini was read: releases the letter BootIniFiles gave.
  std::function<void()> BootIniDone;

  bool VerifyTool();
  bool CopyEntry(const std::string& store, const std::string& source,
                 const std::string& description, std::string& newIdentifier);
  bool CreateEntry(const std::string& store, std::string& identifier, const std::string& type,
                   const std::string& description);
  bool SetDefault(const std::string& store, const std::string& identifier);
  bool DeleteEntry(const std::string& store, const std::string& identifier);
  bool DeleteValue(const std::string& store, const std::string& identifier,
                   const std::string& element);
  bool SetElement(const std::string& store, const std::string& identifier,
                  const std::string& element, const std::string& value);
  bool AddToDisplayOrder(const std::string& store, const std::string& identifier);
  bool SetTimeout(const std::string& store, uint8_t seconds);
  bool Enumerate(const std::string& store, bool all, bool verbose, std::string& output);
  bool ExportStore(const std::string& file);
  std::string FindByDescription(const std::string& store, const std::string& description);
  std::string GetElement(const std::string& store, const std::string& identifier,
                         const std::string& element, bool verbose);
  std::string GetDevice(const std::string& store, const std::string& identifier, bool verbose);
  std::string GetPath(const std::string& store, const std::string& identifier, bool verbose);
  bool EntryExists(const std::string& store, const std::string& identifier);
  bool DeleteByDescription(const std::string& store, const std::string& description);
  bool UsesBCD();
  // The store-health check: with BCD the system store exports to a fresh
  // temporary file that is a hive or not empty (the file is deleted again);
  // without, the boot partition's root holds boot.ini, NTDETECT.COM and ntldr.
  bool StoreHealthy(const std::string& bootPartitionRoot);
  // Fills BootDevice from {bootmgr} of the store (once) and marks the disk that
  // holds it; the running loader's extension refines the disk's boot type.
  void FindBootDevice(const std::string& store, disk::TDiskManager& disks);
  int LocalInstallState(const std::string& store);

  // The part of every command after the quoted tool path: " /store "path""
  // for a hive file, else nothing (the system store).
  static std::string StoreArgument(const std::string& store);

 private:
  std::string Tool() const;
  // Verifies, runs and judges one command by the one-line rule.
  bool RunJudged(const std::string& commandLine, std::string* output = nullptr);

  TAppConfig& config_;
  // Held while UsesBCD decides: two probes at once would give the boot
  // partition a letter each and take it from each other.
  std::mutex probeLock_;
};

}  // namespace vbx
