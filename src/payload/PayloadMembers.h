// The payload members of the configuration: the per-run work folder, the
// built-in hash entries, the sampled digests and the start-up repair of the
// archive library.
#pragma once

#include <string>

#include "core/AppConfig.h"

namespace vbx {

// The tool file the program carries and restores at start.
inline constexpr const char* kArchiveLibraryName = "7za.dll";
inline constexpr const char* kArchiveLibraryKey = "Data\\Bin\\7za.dll";

class PayloadMembers : public IPayloadMembers {
 public:
  std::string CreateWorkDir() override;
  void ClearWorkDir(const std::string& dir) override;
  void MergeBuiltIns(HashList& list) override;
  std::string FileDigest(const std::string& file) override;
  bool VerifyFile(TAppConfig& config, const std::string& file) override;
  void SetDigest(TAppConfig& config, const std::string& file, const std::string& digest) override;
  void RecordDigest(TAppConfig& config, const std::string& file) override;
  void RepairToolFiles(TAppConfig& config) override;
};

// A fresh folder named like a unique temporary file (no prefix) under the
// system temporary folder, with a trailing backslash; the temporary folder
// itself when no folder can be made.
std::string CreateWorkDirectory();

// Deletes the work folder tree; true when it was deleted. The temporary folder
// itself and drive roots are never deleted.
bool DeleteWorkDirectory(const std::string& dir);
bool ClearWorkDir(TAppConfig& config);

// The built-in expected digests of this build (key -> digest).
std::vector<std::pair<std::string, std::string>> BuiltInDigests();

// Restores the archive library in the tool folder from the copy the program
// carries when it is missing or fails verification. Raises std::runtime_error
// when it cannot be restored.
void RepairToolFiles(TAppConfig& config);

}  // namespace vbx
