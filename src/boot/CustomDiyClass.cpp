/*
 * Lets the user choose extra images in an external editor and unpacks the chosen ones into the
 * work folder. PrepareCopies first brings the working copies in the user data folder up to date;
 * the editor and OpenPackage both depend on it. OpenPackage unpacks Res.7z into a temporary folder
 * whose Config.ini lists the items, one per section, and packageDir_ marks that folder as open
 * until ClosePackage deletes it. The item readers return nothing while no package is open.
 * ExtractUDImages runs the whole path, from the items through the MYSET selection to entries of
 * UD.7z.
 */
#include "boot/CustomDiyClass.h"

#include <algorithm>
#include <cstdlib>

#include "payload/PayloadDigest.h"
#include "payload/PayloadMembers.h"
#include "payload/SevenZip.h"
#include "core/AppConfig.h"
#include "core/BuildSettings.h"
#include "core/EnvProbes.h"
#include "core/FileHelpers.h"
#include "core/Path.h"
#include "core/Runner.h"
#include "core/TextHelpers.h"
#include "platform/Platform.h"

namespace vbx {

namespace {

constexpr const char* kSelectionSection = "Veltrobox";
// GetName takes a uint8_t index, so with at most 255 items the indexes 0 to 254 fit.
constexpr size_t kMaxItems = 255;

// A fresh empty folder inside `parent`, with a trailing backslash; empty when
// none can be made.
std::string FreshFolderIn(const std::string& parent) {
  auto& fs = platform::Files();
  const std::string base = path::IncludeTrailingDelimiter(parent);
  // CreateTempFile finds a unique name, but leaves a file there that must go before the folder can
  // be made. Another process may take the name in between, hence the repeated attempts.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string name = fs.CreateTempFile(base, "");
    if (name.empty()) break;
    fs.RemoveFile(name);
    if (fs.MakeDir(name) == 0) return path::IncludeTrailingDelimiter(name);
  }
  return {};
}

// Copies one file over another, keeping its times (the shell's copy).
bool CopyOneFile(const std::string& source, const std::string& destination) {
  auto& fs = platform::Files();
  if (!fs.FileExists(source)) return false;
  // A read-only or hidden destination could otherwise refuse to be overwritten.
  if (fs.FileExists(destination)) fs.SetAttributes(destination, platform::kAttrNormal);
  return platform::Shell().CopyTree(source, destination);
}

// An INI integer as the system's profile readers take it: decimal, or hex
// after "0x" or "$"; the default for anything else.
long long IniInteger(const std::string& text, long long fallback) {
  std::string value = Trim(text);
  int base = 10;
  if (value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) {
    value = value.substr(2);
    base = 16;
  } else if (value.size() > 1 && value[0] == '$') {
    value = value.substr(1);
    base = 16;
  }
  if (value.empty()) return fallback;
  char* end = nullptr;
  const long long parsed = std::strtoll(value.c_str(), &end, base);
  // Trailing text makes the whole value invalid: "$1F" gives 31, while "12abc" and a lone "0x"
  // give the fallback.
  if (end == nullptr || *end != '\0') return fallback;
  return parsed;
}

}  // namespace

// A name that SafeEntryPath would change is refused instead of corrected, and so is one with a
// folder part: " a.wim " gives "a.wim", "x\a.wim" gives an empty string.
std::string CleanImageName(const std::string& name) {
  const std::string trimmed = Trim(name);
  if (trimmed.empty()) return {};
  const auto safe = SafeEntryPath(trimmed);
  if (!safe || *safe != trimmed || safe->find('\\') != std::string::npos) return {};
  return trimmed;
}

TCustomDiyClass::TCustomDiyClass(TAppConfig& config)
    : ToolPath(config.ToolDir + "Diy.exe"), config_(config) {}

TCustomDiyClass::~TCustomDiyClass() { ClosePackage(); }

bool TCustomDiyClass::PrepareCopies() {
  auto& fs = platform::Files();
  if (!VerifyFile(config_, ToolPath)) {
    LastError = kFileVerifyError;
    return false;
  }
  const std::string custom = path::ExcludeTrailingDelimiter(config_.CustomDir);
  auto makeCustom = [&] {
    // The folder is looked for again after a failed creation, since it may have appeared
    // meanwhile.
    return fs.DirExists(custom) || ForceDirectories(custom) == 0 || fs.DirExists(custom);
  };
  if (!makeCustom()) {
    LastError = "Cannot create the custom folder";
    return false;
  }

  TSevenZipClass zip(config_);
  // Copies that are current are left alone, which keeps what the user has edited; everything below
  // replaces them.
  if (zip.PersonalCopiesCurrent()) return true;

  // The defaults come out first, into a folder of the work folder (which a
  // finished make or ISO task has removed): the working copies and the
  // user's files are reset only once their replacements are at hand.
  const std::string work = path::ExcludeTrailingDelimiter(config_.WorkDir);
  if (!fs.DirExists(work)) ForceDirectories(work);
  const std::string folder = FreshFolderIn(config_.WorkDir);
  if (folder.empty()) {
    LastError = "Cannot create a folder in the work folder";
    TaskError = kTextPersonalFilesMissing;
    return false;
  }
  if (!zip.ExtractPersonalDefaults(folder)) {
    LastError = zip.LastError;
    TaskError = kTextPersonalFilesMissing;
    DeleteTree(folder);
    return false;
  }
  if (!ResetCopies()) {
    DeleteTree(folder);
    return false;
  }
  bool copied = true;
  for (const auto& pair : kPersonalPairs) {
    if (!CopyOneFile(folder + pair.entry, config_.UserDataDir + pair.copy)) {
      copied = false;
      break;
    }
  }
  DeleteTree(folder);
  // The reset took the custom folder with it; the editor writes into it.
  if (copied && !makeCustom()) {
    LastError = "Cannot create the custom folder";
    return false;
  }
  return copied;
}

// Empties the user data folder but leaves the folder itself. Paths of up to three characters are
// refused, so "C:" stops here and "C:\A" passes.
bool TCustomDiyClass::ResetCopies() {
  const std::string userData = path::IncludeTrailingDelimiter(config_.UserDataDir);
  // Never a drive root or nothing at all.
  if (path::ExcludeTrailingDelimiter(userData).size() <= 3) return false;
  return platform::Shell().DeleteTree(userData + "*");
}

bool TCustomDiyClass::OpenPackage() {
  ClosePackage();
  if (!PrepareCopies()) return false;
  const std::string folder = CreateWorkDirectory();
  // The temporary folder itself is not accepted, because ClosePackage deletes packageDir_ with its
  // content. packageDir_ is therefore set only after this check.
  if (path::SameText(path::ExcludeTrailingDelimiter(folder),
                     path::ExcludeTrailingDelimiter(GetTempDir()))) {
    LastError = "Cannot create the package folder";
    return false;
  }
  packageDir_ = folder;
  LastError.clear();
  if (!TSevenZipClass::ExtractArchive(ArchiveLibraryPath(config_), config_.UserDataDir + "Res.7z",
                                      packageDir_, {}, &LastError, Settings().resourcePassword)) {
    // Removes whatever was unpacked before the failure.
    ClosePackage();
    return false;
  }
  return true;
}

void TCustomDiyClass::ClosePackage() {
  if (packageDir_.empty()) return;
  DeleteWorkDirectory(packageDir_);
  packageDir_.clear();
}

std::string TCustomDiyClass::ConfigFile() const {
  return packageDir_.empty() ? std::string() : packageDir_ + "Config.ini";
}

int TCustomDiyClass::ItemCount() {
  const std::string file = ConfigFile();
  if (file.empty() || !platform::Files().FileExists(file)) return 0;
  return static_cast<int>(std::min(platform::Files().IniSections(file).size(), kMaxItems));
}

std::string TCustomDiyClass::GetName(uint8_t index) {
  const std::string file = ConfigFile();
  if (file.empty() || !platform::Files().FileExists(file)) return {};
  const auto sections = platform::Files().IniSections(file);
  return index < sections.size() ? sections[index] : std::string();
}

// "a.wim,b.wim" is cut at index 5 and continues at 6. Parts are not trimmed and empty ones are
// kept; SelectedImageEntries cleans them through CleanImageName.
std::vector<std::string> TCustomDiyClass::GetImgs(const std::string& name) {
  const std::string file = ConfigFile();
  if (file.empty() || !platform::Files().FileExists(file)) return {};
  const auto value = platform::Files().IniRead(file, name, "img");
  const std::string text = Trim(value.value_or(""));
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return parts;
}

// The custom folder's file takes precedence over the one in the user data folder.
std::string TCustomDiyClass::SelectionFile() {
  auto& fs = platform::Files();
  const std::string custom = config_.CustomDir + "MYSET";
  if (fs.FileExists(custom)) return custom;
  const std::string own = config_.UserDataDir + "MYSET";
  if (fs.FileExists(own)) return own;
  return {};
}

// Without a selection file nothing is selected. With one, an item counts as selected unless its
// value is a number equal to 0; a missing or unreadable value selects it.
bool TCustomDiyClass::GetSelected(const std::string& name) {
  const std::string file = SelectionFile();
  if (file.empty()) return false;
  const auto value = platform::Files().IniRead(file, kSelectionSection, name);
  if (!value) return true;
  return IniInteger(*value, 1) != 0;
}

std::vector<std::string> TCustomDiyClass::SelectedImageEntries() {
  std::vector<std::string> names;
  const int count = ItemCount();
  for (int i = 0; i < count; ++i) {
    const std::string item = GetName(static_cast<uint8_t>(i));
    if (!GetSelected(item)) continue;
    for (const auto& image : GetImgs(item)) {
      const std::string clean = CleanImageName(image);
      if (!clean.empty()) names.push_back("VORI\\VORI\\IMGS\\" + clean);
    }
  }
  return names;
}

bool TCustomDiyClass::RunEditor() {
  if (!PrepareCopies()) return false;
  uint32_t exitCode = 0;
  // Waits without a time limit until the editor closes. Its exit code is not looked at.
  return RunAndWait("\"" + ToolPath + "\"", exitCode, platform::kSwShow, kInfinite, "");
}

bool TCustomDiyClass::ExtractUDImages() {
  const std::string archive = config_.PayloadDir + "UD.7z";
  if (!VerifyFile(config_, archive)) {
    LastError = kFileVerifyError;
    return false;
  }
  if (!OpenPackage()) return false;
  const std::vector<std::string> names = SelectedImageEntries();
  // The names are already copied out, so the package folder can go before the long extraction.
  ClosePackage();
  // An empty list must not reach ExtractArchive, since OpenPackage passes one to unpack an archive
  // without naming entries. No selection counts as success.
  if (names.empty()) return true;
  LastError.clear();
  return TSevenZipClass::ExtractArchive(ArchiveLibraryPath(config_), archive, config_.WorkDir, names,
                                        &LastError, Settings().archivePassword);
}

}  // namespace vbx
