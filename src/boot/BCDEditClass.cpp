// The driver of the boot configuration editor.
#include "boot/BCDEditClass.h"

#include <cstdio>
#include <utility>

#include "payload/PayloadDigest.h"
#include "core/AppConfig.h"
#include "core/EnvProbes.h"
#include "core/FileHelpers.h"
#include "core/Path.h"
#include "core/Runner.h"
#include "core/TextHelpers.h"
#include "disk/DiskManager.h"
#include "platform/Disks.h"
#include "platform/Platform.h"

namespace vbx {

namespace {

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && path::SameText(text.substr(0, prefix.size()), prefix);
}

}  // namespace

// ---------------------------------------------------------------- output and listings

std::vector<BcdLine> ParseBcdListing(const std::string& output) {
  std::vector<BcdLine> lines;
  // Trimming the whole output first drops blank lines at its two ends. Those between objects stay,
  // and the lookups below rely on them to stop at an object's border.
  for (const auto& text : SplitLines(Trim(output))) {
    BcdLine line;
    const std::string trimmed = Trim(text);
    if (trimmed.empty()) {
      line.blank = true;
    } else {
      // Headings are split like any other line: "Windows Boot Loader" becomes the name "Windows"
      // with the value "Boot Loader", and a row of dashes becomes a name without a value.
      const size_t blank = trimmed.find_first_of(" \t");
      if (blank == std::string::npos) {
        line.name = trimmed;
      } else {
        line.name = trimmed.substr(0, blank);
        line.value = Trim(std::string_view(trimmed).substr(blank + 1));
      }
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// The order of the kept lines is unchanged. LocalStateFromListings filters both of its listings
// this way before it compares them by position.
std::vector<BcdLine> WithoutCustomLines(const std::vector<BcdLine>& lines) {
  std::vector<BcdLine> kept;
  for (const auto& line : lines)
    if (!StartsWithNoCase(line.name, "custom:")) kept.push_back(line);
  return kept;
}

// Judging by the number of lines keeps the result independent of the language bcdedit writes in.
// lastError is written only when there are two or more lines, so RunJudged clears it before
// calling.
bool JudgeOneLine(const std::string& output, std::string& lastError) {
  const auto lines = SplitLines(Trim(output));
  if (lines.empty()) return false;
  if (lines.size() == 1) return true;
  lastError = lines.back();
  return false;
}

// When the closing brace is missing, everything from the opening brace on is returned.
std::string IdentifierFromOutput(const std::string& output) {
  const size_t open = output.find('{');
  if (open == std::string::npos) return {};
  const size_t close = output.find('}', open);
  if (close == std::string::npos) return output.substr(open);
  return output.substr(open, close - open + 1);
}

// The cut at "=" comes before the cut at the comma. "ramdisk=[C:]\x.wim,{id}" becomes
// "[C:]\x.wim,{id}", then "[C:]\x.wim", and losing the brackets leaves "C:\x.wim". A plain path
// such as "\Windows\system32\winload.efi" passes through unchanged.
std::string ReduceElementValue(const std::string& raw) {
  std::string value = raw;
  const size_t eq = value.find('=');
  if (eq != std::string::npos) value = value.substr(eq + 1);
  const size_t comma = value.find(',');
  if (comma != std::string::npos) value = value.substr(0, comma);
  std::string reduced;
  for (char c : value)
    if (c != '[' && c != ']') reduced += c;
  return reduced;
}

std::string FindIdentifierByDescription(const std::vector<BcdLine>& lines,
                                        const std::string& description) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!path::SameText(lines[i].name, "description") ||
        !path::SameText(lines[i].value, description))
      continue;
    // An object's identifier is listed above its description, so the search goes backwards and
    // gives up at the blank line that separates objects. The decrement inside the condition lets j
    // reach 0 without wrapping the unsigned index. The first matching description decides, even if
    // no identifier is found for it.
    for (size_t j = i; j-- > 0;) {
      if (lines[j].blank) return {};
      if (path::SameText(lines[j].name, "identifier")) return lines[j].value;
    }
    return {};
  }
  return {};
}

std::string FindElementRaw(const std::vector<BcdLine>& lines, const std::string& identifier,
                           const std::string& element) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!path::SameText(lines[i].name, "identifier") ||
        !path::SameText(lines[i].value, identifier))
      continue;
    // Elements are looked for below the identifier line, up to the next blank line. Of an element
    // that spreads over several lines, only the value on its first line is returned.
    for (size_t j = i + 1; j < lines.size(); ++j) {
      if (lines[j].blank) return {};
      if (path::SameText(lines[j].name, element)) return lines[j].value;
    }
    return {};
  }
  return {};
}

bool HasIdentifier(const std::vector<BcdLine>& lines, const std::string& identifier) {
  for (const auto& line : lines)
    if (path::SameText(line.name, "identifier") && path::SameText(line.value, identifier))
      return true;
  return false;
}

// Works by line position: the plain listing may show an alias such as "{current}" where the
// verbose one shows the full identifier, but the same entry stands at the same index in both. Both
// listings must therefore come from the same store in the same state and be filtered alike, or the
// indexes no longer match.
int LocalStateFromListings(const std::string& plainOutput, const std::string& verboseOutput,
                           std::string& previousDefault) {
  previousDefault.clear();
  const auto plain = WithoutCustomLines(ParseBcdListing(plainOutput));
  std::string defaultId;
  for (const auto& line : plain)
    if (path::SameText(line.name, "default")) {
      defaultId = line.value;
      break;
    }
  long defaultIndex = -1;
  if (!defaultId.empty())
    for (size_t i = 0; i < plain.size(); ++i)
      if (path::SameText(plain[i].name, "identifier") &&
          path::SameText(plain[i].value, defaultId)) {
        defaultIndex = static_cast<long>(i);
        break;
      }

  const auto verbose = WithoutCustomLines(ParseBcdListing(verboseOutput));
  bool ramdisk = false, entry = false;
  size_t entryIndex = 0;
  for (size_t i = 0; i < verbose.size(); ++i) {
    // Only identifier lines count, so a reference to the same identifier in another object, for
    // instance in a display order, is not taken for the entry itself.
    if (!path::SameText(verbose[i].name, "identifier")) continue;
    if (path::SameText(verbose[i].value, kLocalRamdiskOptionsId)) ramdisk = true;
    if (path::SameText(verbose[i].value, kLocalPeEntryId)) {
      entry = true;
      entryIndex = i;
    }
  }

  int state = 0;
  // The ramdisk options and the PE entry must both be present; one alone counts as not installed.
  if (ramdisk && entry) {
    // The entry's index comes from the verbose listing, but the value compared is the plain one at
    // that index, because defaultId is in plain form. This also holds when the plain listing shows
    // the local entry under an alias.
    const bool isDefault = !defaultId.empty() && entryIndex < plain.size() &&
                           path::SameText(plain[entryIndex].value, defaultId);
    state = isDefault ? 2 : 1;
  }
  // With "default {current}" and "identifier {current}" at plain index 14, the full identifier is
  // read from verbose index 14. This also happens in state 0, so the present default is known
  // before anything is installed.
  if (defaultIndex >= 0 && state != 2 && static_cast<size_t>(defaultIndex) < verbose.size() &&
      path::SameText(verbose[static_cast<size_t>(defaultIndex)].name, "identifier"))
    previousDefault = verbose[static_cast<size_t>(defaultIndex)].value;
  return state;
}

int LocalStateFromBootIni(const std::string& bootIni, const std::string& loaderFile,
                          std::string& previousDefault) {
  previousDefault.clear();
  auto& fs = platform::Files();
  int state = 0;
  // The loader has to exist on disk as well as being listed; an entry whose file is gone gives
  // state 0.
  if (!loaderFile.empty() && fs.FileExists(loaderFile) &&
      fs.IniRead(bootIni, "operating systems", loaderFile).has_value()) {
    const auto def = fs.IniRead(bootIni, "boot loader", "default");
    state = (def && path::SameText(Trim(*def), loaderFile)) ? 2 : 1;
  }
  if (state != 2) {
    const auto def = fs.IniRead(bootIni, "boot loader", "default");
    if (def) previousDefault = Trim(*def);
  }
  return state;
}

disk::TDiskInfo* MarkBootDisks(const std::vector<BootDeviceCandidate>& disks,
                               const std::string& bootDevice) {
  if (bootDevice.empty()) return nullptr;
  for (const auto& candidate : disks) {
    if (!candidate.disk) continue;
    for (const auto* partition : candidate.partitions) {
      if (!partition) continue;
      if (!path::SameText(partition->letter, bootDevice) &&
          !path::SameText(partition->volumeDevice, bootDevice))
        continue;
      // A matching partition without the boot flag ends only this disk's walk; the outer loop goes
      // on with the next disk.
      if (partition->bootFlag) {
        candidate.disk->systemDisk = true;
        candidate.disk->bootType = partition->style;
        return candidate.disk;
      }
      break;
    }
  }
  return nullptr;
}

// The result is the index that serves as boot type: "winload.exe" gives 0 and "winload.efi" gives
// 1. The empty third table entry cannot match, since a path without an extension has already
// returned -1.
int LoaderBootType(const std::string& loaderPath) {
  const std::string ext = path::ExtractFileExt(loaderPath);
  if (ext.empty()) return -1;
  for (int i = 0; i < 3; ++i)
    if (path::SameText(ext, kLoaderExtensions[i])) return i;
  return -1;
}

// An empty path, a file that does not open and one shorter than four bytes all give false.
// StoreArgument then leaves out "/store", and the command goes to the system store.
bool IsStoreFile(const std::string& path) {
  if (path.empty()) return false;
  auto file = platform::Files().Open(path, platform::OpenMode::ReadShared);
  if (!file) return false;
  char head[4] = {};
  if (file->Read(head, sizeof head) != 4) return false;
  return head[0] == 'r' && head[1] == 'e' && head[2] == 'g' && head[3] == 'f';
}

// Runs under UsesBCD's lock when used as its probe. It must not call UsesBCD or a method that
// does, such as StoreHealthy or LocalInstallState, because the mutex is not recursive.
bool ProbeUsesBCD(TBCDEditClass& bcd, disk::TDiskManager& disks,
                  const std::vector<std::string>& machineSubKeys) {
  auto& reg = platform::Registry();
  if (platform::Env().Version().major >= 6 && !IsRunningInPE()) {
    for (const auto& key : machineSubKeys) {
      const auto name =
          reg.ReadString(platform::RegRoot::LocalMachine, key + "\\Description", "KeyName", false);
      if (name && path::SameText(*name, key)) {
        // The empty store name stands for the system store, so this branch needs no drive letter
        // and returns before any partition is mounted.
        bcd.FindBootDevice("", disks);
        return true;
      }
    }
  }

  std::string letter;
  // From here on the boot partition may hold a letter, so the paths below all run down to the
  // release at the end instead of returning early.
  if (!disks.MountBootPartition(true, letter)) return false;
  auto partition = disks.FindBootPartition();
  bool result = false;
  std::string store;
  if (partition && partition->workingStyle == disk::kStyleMbr) {
    // The volume's first sector; its size is the disk's sector size.
    const auto diskInfo = disks.GetItems(partition->diskNumber);
    const uint32_t sectorSize = diskInfo ? diskInfo->sectorSize : 0;
    // An unknown sector size settles the question for boot.ini. If the volume cannot be opened or
    // the sector is not read in full, the flag stays false and the store listing below decides.
    bool bootIniSystem = sectorSize == 0;
    if (sectorSize > 0) {
      uint32_t error = 0;
      if (auto volume = platform::Disks().Open("\\\\.\\" + letter, platform::DeviceAccess::Read, error)) {
        const auto sector = volume->ReadBytes(0, sectorSize, error);
        // The sector is put in lower case first, so the loader name is found however it is written
        // there.
        if (sector && sector->size() == sectorSize &&
            path::LowerAscii(*sector).find("bootmgr") == std::string::npos)
          bootIniSystem = true;
      }
    }
    if (!bootIniSystem) {
      store = path::Join(letter, kStorePaths[0]);
      std::string output;
      // That Enumerate succeeds says only that the tool ran; an identifier line is what shows a
      // real listing.
      if (bcd.Enumerate(store, true, false, output))
        for (const auto& line : ParseBcdListing(output))
          if (path::SameText(line.name, "identifier")) result = true;
    }
  } else if (partition && partition->workingStyle == disk::kStyleGpt) {
    store = path::Join(letter, kStorePaths[1]);
    result = true;
  }
  // Has to come before the release, because the store path starts with the letter that is about to
  // be taken away.
  if (result) bcd.FindBootDevice(store, disks);
  std::string released;
  disks.MountBootPartition(false, released);
  return result;
}

// ---------------------------------------------------------------- the driver

TBCDEditClass::TBCDEditClass(TAppConfig& config) : config_(config) {
  auto& fs = platform::Files();
  // The system's own tool is preferred and run from a copy in the temporary folder. GetTempDir has
  // to end in a backslash, as the file name is appended directly.
  const std::string systemTool = path::Join(GetSystemDir(), kBcdEditName);
  const std::string tempTool = GetTempDir() + kBcdEditName;
  if (fs.FileExists(systemTool) && CopyFileOver(systemTool, tempTool)) {
    ToolPath = tempTool;
  } else {
    bool copied = false;
    {
      // In a 32-bit process on 64-bit Windows the system folder is redirected to the 32-bit one,
      // so the first attempt can miss the tool. Redirection is off only for this block; the copy
      // can afterwards be started from the temporary folder without it.
      FsRedirectionOff redirectionOff;
      copied = fs.FileExists(systemTool) && CopyFileOver(systemTool, tempTool);
    }
    ToolPath = copied ? tempTool : config_.ToolDir + kBcdEditName;
  }
  TempCopy = path::SameText(ToolPath, tempTool);
}

TBCDEditClass::~TBCDEditClass() {
  // Only the temporary copy is deleted; the tool folder's file stays.
  if (TempCopy) platform::Files().RemoveFile(ToolPath);
}

std::string TBCDEditClass::Tool() const { return "\"" + ToolPath + "\""; }

std::string TBCDEditClass::StoreArgument(const std::string& store) {
  return IsStoreFile(store) ? " /store \"" + store + "\"" : std::string();
}

// Only the tool folder's file goes through VerifyFile; a temporary copy is accepted as it is. On
// failure LastError tells the caller why no command was run.
bool TBCDEditClass::VerifyTool() {
  if (TempCopy) return true;
  if (VerifyFile(config_, ToolPath)) return true;
  LastError = kFileVerifyError;
  return false;
}

// LastError is cleared only after the tool has run, so a verification error set by VerifyTool
// survives. The caller's output is filled before the judgement and therefore also holds the text
// of a command that failed.
bool TBCDEditClass::RunJudged(const std::string& commandLine, std::string* output) {
  if (!VerifyTool()) return false;
  std::string text;
  if (!RunCaptured(commandLine, text, "")) return false;
  LastError.clear();
  if (output) *output = text;
  return JudgeOneLine(text, LastError);
}

bool TBCDEditClass::CopyEntry(const std::string& store, const std::string& source,
                              const std::string& description, std::string& newIdentifier) {
  std::string output;
  if (!RunJudged(Tool() + StoreArgument(store) + " /copy " + source + " /d \"" + description +
                     "\"",
                 &output))
    return false;
  // bcdedit names the new entry in its success line, from which the braces and their content are
  // taken.
  newIdentifier = IdentifierFromOutput(output);
  return true;
}

// The identifier goes in and out: empty on entry lets bcdedit choose one, and on success it is
// replaced by the one found in the output. On failure it keeps its value.
bool TBCDEditClass::CreateEntry(const std::string& store, std::string& identifier,
                                const std::string& type, const std::string& description) {
  std::string command = Tool() + StoreArgument(store) + " /create";
  if (!identifier.empty()) command += " " + identifier;
  if (!description.empty()) command += " /d \"" + description + "\"";
  if (!type.empty()) command += " /application " + type;
  // A dash tells a full identifier from an alias such as "{ramdiskoptions}". A full identifier
  // without an application type is created as a device options object, which bcdedit has to be
  // told.
  if (type.empty() && identifier.find('-') != std::string::npos) command += " /device";
  std::string output;
  if (!RunJudged(command, &output)) return false;
  identifier = IdentifierFromOutput(output);
  return true;
}

bool TBCDEditClass::SetDefault(const std::string& store, const std::string& identifier) {
  return RunJudged(Tool() + StoreArgument(store) + " /default " + identifier);
}

bool TBCDEditClass::DeleteEntry(const std::string& store, const std::string& identifier) {
  return RunJudged(Tool() + StoreArgument(store) + " /delete " + identifier);
}

bool TBCDEditClass::DeleteValue(const std::string& store, const std::string& identifier,
                                const std::string& element) {
  return RunJudged(Tool() + StoreArgument(store) + " /deletevalue " + identifier + " " + element);
}

// The value is always quoted, so it may contain blanks; identifier and element are passed as they
// are.
bool TBCDEditClass::SetElement(const std::string& store, const std::string& identifier,
                               const std::string& element, const std::string& value) {
  return RunJudged(Tool() + StoreArgument(store) + " /set " + identifier + " " + element + " \"" +
                   value + "\"");
}

bool TBCDEditClass::AddToDisplayOrder(const std::string& store, const std::string& identifier) {
  return RunJudged(Tool() + StoreArgument(store) + " /displayorder " + identifier + " /addlast");
}

bool TBCDEditClass::SetTimeout(const std::string& store, uint8_t seconds) {
  return RunJudged(Tool() + StoreArgument(store) + " /timeout " + std::to_string(seconds));
}

// A listing has many lines, so the one-line rule of RunJudged cannot apply. True means that the
// tool ran, and an error message may be in the output; callers parse it and simply find nothing.
bool TBCDEditClass::Enumerate(const std::string& store, bool all, bool verbose,
                              std::string& output) {
  output.clear();
  if (!VerifyTool()) return false;
  const std::string command = Tool() + StoreArgument(store) + (all ? " /enum all" : "") +
                              (verbose ? " /v" : "");
  if (!RunCaptured(command, output, "")) return false;
  LastError.clear();
  return true;
}

// Without a "/store" argument the system store is the one exported.
bool TBCDEditClass::ExportStore(const std::string& file) {
  return RunJudged(Tool() + " /export \"" + file + "\"");
}

// Uses the plain listing, so the result may be an alias. Empty means either no match or no
// listing.
std::string TBCDEditClass::FindByDescription(const std::string& store,
                                             const std::string& description) {
  std::string output;
  if (!Enumerate(store, true, false, output)) return {};
  return FindIdentifierByDescription(ParseBcdListing(output), description);
}

// The identifier must be written the way the chosen listing shows it: "{current}" is found with
// verbose off, while a verbose listing shows the full identifier in its place.
std::string TBCDEditClass::GetElement(const std::string& store, const std::string& identifier,
                                      const std::string& element, bool verbose) {
  std::string output;
  if (!Enumerate(store, true, verbose, output)) return {};
  return ReduceElementValue(FindElementRaw(ParseBcdListing(output), identifier, element));
}

std::string TBCDEditClass::GetDevice(const std::string& store, const std::string& identifier,
                                     bool verbose) {
  return GetElement(store, identifier, "device", verbose);
}

std::string TBCDEditClass::GetPath(const std::string& store, const std::string& identifier,
                                   bool verbose) {
  return GetElement(store, identifier, "path", verbose);
}

// Searches the verbose listing, so the full identifier is needed; an alias such as "{current}"
// does not match.
bool TBCDEditClass::EntryExists(const std::string& store, const std::string& identifier) {
  std::string output;
  if (!Enumerate(store, true, true, output)) return false;
  return HasIdentifier(ParseBcdListing(output), identifier);
}

// The store is listed anew after each deletion, so several entries with the same description are
// all removed. A failed deletion ends the loop, which would otherwise find the same entry for
// ever.
bool TBCDEditClass::DeleteByDescription(const std::string& store,
                                        const std::string& description) {
  for (std::string id = FindByDescription(store, description); !id.empty();
       id = FindByDescription(store, description)) {
    if (!DeleteEntry(store, id)) return false;
  }
  return true;
}

// The lock is held while the probe runs, so other threads wait and then read the stored answer. A
// false answer is kept as well.
bool TBCDEditClass::UsesBCD() {
  std::lock_guard<std::mutex> guard(probeLock_);
  if (!UsesBCDKnown) {
    UsesBCDValue = UsesBcdProbe ? UsesBcdProbe(*this) : false;
    UsesBCDKnown = true;
  }
  return UsesBCDValue;
}

void TBCDEditClass::FindBootDevice(const std::string& store, disk::TDiskManager& disks) {
  if (!BootDevice.empty()) return;
  // The alias "{bootmgr}" appears only in the plain listing, hence verbose is off.
  BootDevice = GetDevice(store, "{bootmgr}", false);
  if (BootDevice.empty()) return;
  // The candidates carry raw pointers; held and partitionsHeld keep the objects behind them alive
  // until the marking is done.
  std::vector<disk::PDiskInfo> held = disks.Items();
  std::vector<disk::PPartitionInfo> partitionsHeld;
  std::vector<BootDeviceCandidate> candidates;
  for (const auto& d : held) {
    BootDeviceCandidate candidate;
    candidate.disk = d.get();
    const int count = disks.Partitions().GetCount(d->diskNumber);
    for (int i = 0; i < count; ++i) {
      auto p = disks.Partitions().GetItems(d->diskNumber, i);
      if (!p) continue;
      partitionsHeld.push_back(p);
      candidate.partitions.push_back(p.get());
    }
    candidates.push_back(std::move(candidate));
  }
  disk::TDiskInfo* systemDisk = MarkBootDisks(candidates, BootDevice);
  // In the PE environment the disk keeps the partition style MarkBootDisks gave it. Elsewhere the
  // loader of "{current}" refines it: a path ending in "winload.efi" sets boot type 1, and an
  // unknown extension changes nothing.
  if (!systemDisk || IsRunningInPE()) return;
  const int type = LoaderBootType(GetPath(store, "{current}", false));
  if (type >= 0) systemDisk->bootType = static_cast<uint32_t>(type);
}

bool TBCDEditClass::StoreHealthy(const std::string& bootPartitionRoot) {
  auto& fs = platform::Files();
  if (UsesBCD()) {
    const std::string file = MakeTempFileName("", false);
    if (file.empty()) return false;
    // File size and signature are read before the file is removed, and neither counts unless the
    // export itself succeeded.
    const bool exported = ExportStore(file);
    const auto size = GetFileSize64(file);
    const bool healthy = exported && (IsStoreFile(file) || size > 0);
    fs.RemoveFile(file);
    return healthy;
  }
  if (bootPartitionRoot.empty()) return false;
  const std::string root = path::IncludeTrailingDelimiter(bootPartitionRoot);
  return fs.FileExists(root + "boot.ini") && fs.FileExists(root + "NTDETECT.COM") &&
         fs.FileExists(root + "ntldr");
}

bool BootConfigurationHealthy(TBCDEditClass& bcd, disk::TDiskManager& disks) {
  std::string letter;
  // UsesBCD is asked first, so a probe that mounts the boot partition has released it again before
  // it is mounted here. If mounting yields no letter, StoreHealthy gets an empty root and returns
  // false.
  const bool mounted = !bcd.UsesBCD() && disks.MountBootPartition(true, letter);
  const bool healthy = bcd.StoreHealthy(letter);
  if (mounted) {
    std::string released;
    disks.MountBootPartition(false, released);
  }
  return healthy;
}

// Gives 0, 1 or 2 as LocalStateFromListings defines them. A listing that cannot be had, a missing
// hook or an empty path gives 0 without calling SetPreviousDefault.
int TBCDEditClass::LocalInstallState(const std::string& store) {
  std::string previous;
  int state = 0;
  if (UsesBCD()) {
    std::string plain, verbose;
    // The two listings are taken directly after each other because they are compared line by line;
    // nothing may change the store in between.
    if (!Enumerate(store, true, false, plain)) return 0;
    if (!Enumerate(store, true, true, verbose)) return 0;
    state = LocalStateFromListings(plain, verbose, previous);
  } else {
    if (!BootIniFiles) return 0;
    const auto [bootIni, loader] = BootIniFiles();
    if (!bootIni.empty() && !loader.empty()) state = LocalStateFromBootIni(bootIni, loader, previous);
    // Called before the check for empty paths, so the letter is released on that way out too.
    if (BootIniDone) BootIniDone();
    if (bootIni.empty() || loader.empty()) return 0;
  }
  if (!previous.empty() && SetPreviousDefault) SetPreviousDefault(previous);
  return state;
}

}  // namespace vbx
