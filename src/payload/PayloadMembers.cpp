/*
 * Creates and deletes the per-run work folder and restores the archive library in the tool folder
 * from the copy inside the program. The free functions do the work, and the PayloadMembers methods
 * forward to them and to the digest functions for callers that hold the interface. RepairToolFiles
 * needs the library's digest in the hash list beforehand, since it ends with a VerifyFile that
 * fails for an unlisted file.
 */
#include "payload/PayloadMembers.h"

#include <stdexcept>

#include "payload/BuiltInDigests.h"  // generated at build time from the carried library
#include "payload/PayloadDigest.h"
#include "core/EnvProbes.h"
#include "core/FileHelpers.h"
#include "core/Path.h"
#include "platform/Archives.h"

namespace vbx {

std::string CreateWorkDirectory() {
  auto& fs = platform::Files();
  const std::string temp = path::IncludeTrailingDelimiter(GetTempDir());
  // The unique name of a temporary file becomes the folder's name. Another
  // process may take the name between the two steps: then try again.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string name = fs.CreateTempFile(temp, "");
    if (name.empty()) break;
    // The temporary file holds the name until here; it has to go first, because a file and a
    // folder cannot share a name.
    fs.RemoveFile(name);
    if (fs.MakeDir(name) == 0) return path::IncludeTrailingDelimiter(name);
  }
  // Callers may thus get the shared temporary folder itself, which DeleteWorkDirectory refuses to
  // delete.
  return temp;
}

bool DeleteWorkDirectory(const std::string& dir) {
  const std::string clean = path::ExcludeTrailingDelimiter(dir);
  // "C:" or "C:\" or nothing at all: never a work folder.
  if (clean.size() <= 3 || path::SameText(clean, path::ExcludeTrailingDelimiter(GetTempDir())))
    return false;
  return DeleteTree(clean);
}

bool ClearWorkDir(TAppConfig& config) { return DeleteWorkDirectory(config.WorkDir); }

std::vector<std::pair<std::string, std::string>> BuiltInDigests() {
  std::vector<std::pair<std::string, std::string>> entries;
  // An empty digest adds no entry, so MergeBuiltIns then leaves the list as it is.
  if (*builtin::kArchiveLibraryDigest) entries.emplace_back(kArchiveLibraryKey, builtin::kArchiveLibraryDigest);
  return entries;
}

void RepairToolFiles(TAppConfig& config) {
  auto& fs = platform::Files();
  if (ForceDirectories(config.ToolDir) != 0)
    throw std::runtime_error("Cannot create the tool folder");
  const std::string library = config.ToolDir + kArchiveLibraryName;
  if (VerifyFile(config, library)) return;

  // Fetched before the old file is touched, so a program without a carried copy leaves the
  // existing library in place.
  const std::string bytes = platform::Archives().BundledLibrary("");
  if (bytes.empty()) throw std::runtime_error("The program carries no archive library");
  if (fs.Exists(library)) {
    // Windows refuses to delete a read-only file, so the attribute is cleared first.
    fs.SetAttributes(library, platform::kAttrNormal);
    if (!fs.RemoveFile(library)) throw std::runtime_error("Cannot replace the archive library");
  }
  auto out = fs.Open(library, platform::OpenMode::CreateAlways);
  if (!out || !out->Write(bytes.data(), bytes.size()))
    throw std::runtime_error("Cannot write the archive library");
  // Closes the written file before VerifyFile opens it again for reading.
  out.reset();
  // Something in the way (a scanner that cuts the file, say) shows here.
  if (!VerifyFile(config, library)) throw std::runtime_error("The archive library does not verify");
}

std::string PayloadMembers::CreateWorkDir() { return CreateWorkDirectory(); }

void PayloadMembers::ClearWorkDir(const std::string& dir) { DeleteWorkDirectory(dir); }

void PayloadMembers::MergeBuiltIns(HashList& list) {
  for (const auto& [key, digest] : BuiltInDigests()) list.Set(key, digest);
}

// The vbx:: prefix is needed here and in the forwarders below: the bare name would find the
// member, which would call itself.
std::string PayloadMembers::FileDigest(const std::string& file) { return vbx::FileDigest(file); }

bool PayloadMembers::VerifyFile(TAppConfig& config, const std::string& file) {
  return vbx::VerifyFile(config, file);
}

void PayloadMembers::SetDigest(TAppConfig& config, const std::string& file,
                               const std::string& digest) {
  vbx::SetDigest(config, file, digest);
}

void PayloadMembers::RecordDigest(TAppConfig& config, const std::string& file) {
  vbx::RecordDigest(config, file);
}

void PayloadMembers::RepairToolFiles(TAppConfig& config) { vbx::RepairToolFiles(config); }

}  // namespace vbx
