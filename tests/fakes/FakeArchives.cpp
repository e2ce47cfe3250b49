/*
 * Serves registered archives from memory and extracts them into the fake file system. Add stores a
 * layout under its lower-cased path, Open looks it up once the library file is found, and the
 * archive it returns works on its own copy of that layout. Extraction notes each written path in
 * the owner's list, so the owner and the file system must outlive every opened archive.
 */
#include "fakes/FakeArchives.h"

#include <algorithm>

#include "core/Path.h"

namespace vbx::fakes {
namespace {

class FakeArchive : public platform::IArchive {
 public:
  FakeArchive(FakeArchives& owner, FakeFileSystem& files, const FakeArchiveLayout& layout)
      : owner_(owner), files_(files), layout_(layout) {
    for (const auto& e : layout.entries)
      entries_.push_back({e.path, e.content.size(), e.lastWriteUtc, e.folder});
  }

  const std::vector<platform::ArchiveEntry>& Entries() const override { return entries_; }

  bool Extract(const std::vector<platform::ExtractItem>& items,
               std::vector<platform::ExtractResult>& results, std::string& error) override {
    results.clear();
    error.clear();
    // Items are handled in ascending index order whatever order the caller gave, and the first
    // failure ends the run. Asking for 4, 0, 2 with entry 2 corrupt writes 0, reports 2 as failed
    // and leaves 4 without a result; what was already written stays.
    auto sorted = items;
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.index < b.index; });
    for (const auto& item : sorted) {
      if (item.index >= layout_.entries.size()) {
        error = "No such entry in the archive";
        return false;
      }
      const auto& entry = layout_.entries[item.index];
      if (entry.corrupt) {
        error = "Data error: " + entry.path;
        results.push_back({item.index, false, error});
        return false;
      }
      if (entry.folder) {
        files_.AddDir(item.target);
      } else {
        files_.AddFile(item.target, entry.content, entry.lastWriteUtc.value_or(0));
      }
      owner_.written.push_back(item.target);
      results.push_back({item.index, true, {}});
    }
    return true;
  }

 private:
  FakeArchives& owner_;
  FakeFileSystem& files_;
  FakeArchiveLayout layout_;
  std::vector<platform::ArchiveEntry> entries_;
};

}  // namespace

void FakeArchives::Add(const std::string& archivePath, FakeArchiveLayout layout) {
  files_.AddFile(archivePath, kSevenZipSignature + "fake archive " + archivePath);
  archives[path::LowerAscii(archivePath)] = std::move(layout);
}

std::unique_ptr<platform::IArchive> FakeArchives::Open(const std::string& library,
                                                       const std::string& archive,
                                                       const std::string& password,
                                                       std::string& error) {
  // Recorded before any check, so refused attempts are listed too.
  opens.push_back({library, archive, password});
  error.clear();
  if (!files_.FileExists(library)) {
    error = "Cannot load " + library;
    return nullptr;
  }
  auto it = archives.find(path::LowerAscii(archive));
  // An unknown archive and a wrong password give the same error, so a caller cannot tell them
  // apart.
  if (it == archives.end() || it->second.password != password) {
    error = "Cannot open the archive: it is damaged or the password is wrong";
    return nullptr;
  }
  return std::make_unique<FakeArchive>(*this, files_, it->second);
}

std::string FakeArchives::BundledLibrary(const std::string& programFile) {
  bundledAsked.push_back(programFile);
  return bundled;
}

}  // namespace vbx::fakes
