// The payload archives: extraction of password-protected 7z archives through the
// archive library in the tool folder, and the fixed payload operations.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "payload/ToolTexts.h"

namespace vbx {

class TAppConfig;


// The relative path under which an archive entry may be written: separators
// made backslashes, "." parts dropped. Nothing for a path that would leave the
// destination or name another drive: absolute, drive-qualified, UNC, a ".."
// part (or a part of dots and blanks that Windows reads as one), a stream
// name, or an empty path.
std::optional<std::string> SafeEntryPath(const std::string& entryPath);

// The archive library the program uses: tool folder + "7za.dll".
std::string ArchiveLibraryPath(const TAppConfig& config);

// The working copies of the personalisation defaults: entry in UD.7z -> copy.
struct PersonalPair {
  const char* entry;
  const char* copy;
};
inline constexpr PersonalPair kPersonalPairs[] = {
    {"MYSET", "MYSET"},
    {"Res.7z", "Res.7z"},
    {"VORI\\VORI\\Desk.jpg", "Desk.tmp"},
    {"Back.jpg", "Back.tmp"},
    {"VORI\\VORI\\GRUB\\MENU.LST", "gfba"},
    {"VORI\\VORI\\GRUB\\MENU.LST", "MENU.LST"},
    {"VORI\\VORI\\GRUB\\MESSAGE", "MSG"},
};

class TSevenZipClass {
 public:
  explicit TSevenZipClass(TAppConfig& config) : config_(config) {}

  std::string LastError;

  // True when the file starts with the 7z signature 37 7A BC AF 27 1C.
  static bool IsSevenZipFile(const std::string& file);

  // Extracts all entries (names empty) or the first entry of each name
  // (case-insensitive, either separator) under destination, recreating the
  // folder tree, replacing existing files and restoring the stored times.
  // False with an empty error for a file that is not a 7z archive; false with
  // the library's message when it fails (what was written stays). An entry
  // whose path would leave the destination refuses the whole extraction
  // before anything is written. The error text never holds the password.
  static bool ExtractArchive(const std::string& library, const std::string& archive,
                             const std::string& destination, const std::vector<std::string>& names,
                             std::string* error, const std::string& password);

  bool ExtractBoot();   // Boot.7z into the work folder
  bool ExtractOther();  // Other.7z into the work folder + "Other\"
  bool ExtractUD();     // UD.7z into the work folder
  // The seven personalisation default entries of UD.7z under destination.
  bool ExtractPersonalDefaults(const std::string& destination);
  // True when every working copy in the user data folder passes its test.
  bool PersonalCopiesCurrent();

 private:
  bool ExtractPayload(const std::string& archive, const std::string& destination,
                      const std::vector<std::string>& names);

  TAppConfig& config_;
};

// A tool driver's first use of its tool archive: true when `program` exists
// afterwards. The archive is verified and extracted into `folder` only when
// the program is missing; `lastError` gets "File verify error", the library's
// message, or "File extract error".
bool EnsureTool(TAppConfig& config, const std::string& archive, const std::string& program,
                const std::string& folder, std::string& lastError);

}  // namespace vbx
