/*
 * Unpacks the 7z payload archives through the archive library and tells whether the personal
 * working copies still match their defaults. ExtractPayload verifies an archive against the hash
 * list and hands it to ExtractArchive, which checks the signature, marks the wanted entries, maps
 * each to a target with SafeEntryPath and then extracts them in one call. ExtractArchive does no
 * digest check itself, so EnsureTool, which calls it directly, verifies first.
 */
#include "payload/SevenZip.h"

#include <algorithm>
#include <array>

#include "payload/PayloadDigest.h"
#include "payload/PayloadMembers.h"
#include "core/AppConfig.h"
#include "core/BuildSettings.h"
#include "core/FileHelpers.h"
#include "core/Path.h"
#include "platform/Archives.h"

namespace vbx {
namespace {

constexpr unsigned char kSignature[6] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};

std::string Backslashes(std::string p) {
  std::replace(p.begin(), p.end(), '/', '\\');
  return p;
}

// Device names that Windows opens in place of a file of that name, with or
// without an extension.
bool IsDeviceName(const std::string& part) {
  // Only the text before the first dot counts, less trailing blanks: "nul.tar.gz" gives "NUL" and
  // "con .txt" gives "CON".
  std::string base = path::UpperAscii(part.substr(0, part.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  static const std::array<const char*, 6> kPlain = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* name : kPlain)
    if (base == name) return true;
  // "COM1" to "COM9" and "LPT1" to "LPT9" match; "COM0" and "COM10" do not.
  return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
         base[3] >= '1' && base[3] <= '9';
}

// Reduces a time to local DOS form, which has two-second steps, so that a copy and its archive
// entry compare at the same precision.
std::optional<platform::LocalTime> DosLocalTime(int64_t fileTimeUtc) {
  auto local = platform::Files().UtcToLocal(fileTimeUtc);
  platform::LocalTime dos;
  if (!local || !ToDosDateTime(*local, dos)) return std::nullopt;
  return dos;
}

}  // namespace

// Rebuilds the path part by part: "a/./b//c.txt" becomes "a\b\c.txt". A path with a ".." part is
// refused, not resolved, even if it would stay inside the destination.
std::optional<std::string> SafeEntryPath(const std::string& entryPath) {
  const std::string p = Backslashes(entryPath);
  // The leading backslash covers absolute and UNC paths; a colon anywhere covers drives and stream
  // names.
  if (p.empty() || p.front() == '\\' || p.find(':') != std::string::npos) return std::nullopt;
  std::string out;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('\\', start);
    if (end == std::string::npos) end = p.size();
    const std::string part = p.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part.find_first_not_of(". ") == std::string::npos) return std::nullopt;  // "..", ". ." ...
    if (IsDeviceName(part)) return std::nullopt;
    // The cast matters where char is signed: UTF-8 bytes above 0x7F would be negative and count as
    // control characters.
    if (std::any_of(part.begin(), part.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
      return std::nullopt;  // control characters name nothing Windows can make
    if (!out.empty()) out += '\\';
    out += part;
  }
  // Reached with nothing left for a path such as "./", whose parts were all skipped.
  if (out.empty()) return std::nullopt;
  return out;
}

std::string ArchiveLibraryPath(const TAppConfig& config) {
  return config.ToolDir + kArchiveLibraryName;
}

bool TSevenZipClass::IsSevenZipFile(const std::string& file) {
  auto handle = platform::Files().Open(file, platform::OpenMode::ReadShared);
  if (!handle) return false;
  unsigned char head[sizeof kSignature] = {};
  size_t got = 0;
  while (got < sizeof head) {
    const int64_t n = handle->Read(head + got, sizeof head - got);
    // A file shorter than the signature ends here, as does a read error.
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return std::equal(std::begin(head), std::end(head), std::begin(kSignature));
}

bool TSevenZipClass::ExtractArchive(const std::string& library, const std::string& archive,
                                    const std::string& destination,
                                    const std::vector<std::string>& names, std::string* error,
                                    const std::string& password) {
  std::string ignored;
  std::string& message = error ? *error : ignored;
  message.clear();
  // Leaves the message empty, which is how EnsureTool knows to put in its own text.
  if (!IsSevenZipFile(archive)) return false;
  if (path::ExcludeTrailingDelimiter(destination).empty()) {
    message = "No destination folder";
    return false;
  }

  auto opened = platform::Archives().Open(library, archive, password, message);
  if (!opened) {
    if (message.empty()) message = "Cannot open the archive";
    return false;
  }
  const auto& entries = opened->Entries();
  // With no names every entry starts out marked; otherwise the loop below marks the first match of
  // each name. A name without a match is passed over and is no error.
  std::vector<bool> marked(entries.size(), names.empty());
  for (const auto& name : names) {
    const std::string wanted = Backslashes(name);
    for (size_t i = 0; i < entries.size(); ++i) {
      if (path::SameText(Backslashes(entries[i].path), wanted)) {
        marked[i] = true;
        break;
      }
    }
  }

  // Every target is decided, and checked, before anything is written.
  const std::string base = path::IncludeTrailingDelimiter(destination);
  std::vector<platform::ExtractItem> items;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!marked[i]) continue;
    auto relative = SafeEntryPath(entries[i].path);
    if (!relative) {
      message = "Unsafe path in archive: \"" + entries[i].path + "\"";
      return false;
    }
    // Keeps the entry's position in the archive, not its position among the marked ones, because
    // the library finds entries by that index.
    items.push_back({static_cast<uint32_t>(i), base + *relative});
  }
  if (items.empty()) return true;

  std::vector<platform::ExtractResult> results;
  if (!opened->Extract(items, results, message)) {
    if (message.empty()) message = "Cannot extract the archive";
    return false;
  }
  return true;
}

bool TSevenZipClass::ExtractPayload(const std::string& archive, const std::string& destination,
                                    const std::vector<std::string>& names) {
  if (!VerifyFile(config_, archive)) {
    LastError = kFileVerifyError;
    return false;
  }
  LastError.clear();
  return ExtractArchive(ArchiveLibraryPath(config_), archive, destination, names, &LastError,
                        Settings().archivePassword);
}

bool TSevenZipClass::ExtractBoot() {
  return ExtractPayload(config_.PayloadDir + "Boot.7z", config_.WorkDir, {});
}

bool TSevenZipClass::ExtractOther() {
  return ExtractPayload(config_.PayloadDir + "Other.7z", config_.WorkDir + "Other\\", {});
}

bool TSevenZipClass::ExtractUD() {
  return ExtractPayload(config_.PayloadDir + "UD.7z", config_.WorkDir, {});
}

// Two of the pairs share one entry, which is marked twice but extracted once. Files land under
// their entry names; the copy names are not used here.
bool TSevenZipClass::ExtractPersonalDefaults(const std::string& destination) {
  std::vector<std::string> names;
  for (const auto& pair : kPersonalPairs) names.emplace_back(pair.entry);
  return ExtractPayload(config_.PayloadDir + "UD.7z", destination, names);
}

// LastError tells the two kinds of false apart: it is set when the archive fails verification or
// cannot be opened, while a copy that fails its test sets no text.
bool TSevenZipClass::PersonalCopiesCurrent() {
  const std::string archive = config_.PayloadDir + "UD.7z";
  if (!VerifyFile(config_, archive) || !IsSevenZipFile(archive)) {
    LastError = kFileVerifyError;
    return false;
  }
  LastError.clear();
  auto opened = platform::Archives().Open(ArchiveLibraryPath(config_), archive,
                                          Settings().archivePassword, LastError);
  if (!opened) {
    if (LastError.empty()) LastError = "Cannot open the archive";
    return false;
  }
  auto& fs = platform::Files();
  for (const auto& pair : kPersonalPairs) {
    // Size and time are not compared for these two, so an edited copy still passes. "gfba" comes
    // from the same entry as "MENU.LST" but gets the full test.
    const bool existenceOnly = path::SameText(pair.copy, "MYSET") || path::SameText(pair.copy, "MENU.LST");
    const std::string copy = config_.UserDataDir + pair.copy;
    for (const auto& entry : opened->Entries()) {
      if (!path::SameText(Backslashes(entry.path), pair.entry)) continue;
      if (existenceOnly) {
        if (!fs.FileExists(copy)) return false;
        continue;
      }
      auto found = fs.FirstMatch(copy);
      // An entry without a stored time cannot be compared and fails the copy; the test also guards
      // the dereference below.
      if (!found || found->IsDir() || found->size != entry.size || !entry.lastWriteUtc) return false;
      auto copyTime = DosLocalTime(found->lastWriteUtc);
      auto entryTime = DosLocalTime(*entry.lastWriteUtc);
      if (!copyTime || !entryTime || !(*copyTime == *entryTime)) return false;
    }
  }
  return true;
}

bool EnsureTool(TAppConfig& config, const std::string& archive, const std::string& program,
                const std::string& folder, std::string& lastError) {
  auto& fs = platform::Files();
  // A program already in place is accepted without touching the archive or lastError.
  if (fs.FileExists(program)) return true;
  if (!VerifyFile(config, archive)) {
    lastError = kFileVerifyError;
    return false;
  }
  // A tool whose archive broke off half-way is not used, even when its
  // program file came out.
  if (!TSevenZipClass::ExtractArchive(ArchiveLibraryPath(config), archive, folder, {}, &lastError,
                                      Settings().archivePassword)) {
    if (lastError.empty()) lastError = kFileExtractError;
    return false;
  }
  // Extraction also succeeds for an archive that does not contain the program, so its presence is
  // tested again.
  if (fs.FileExists(program)) return true;
  lastError = kFileExtractError;
  return false;
}

}  // namespace vbx
