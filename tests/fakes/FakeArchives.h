// An in-memory fake of the archive library: archives are registered with their
// password and entries; extraction writes into the fake file system.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/FakePlatform.h"
#include "platform/Archives.h"

namespace vbx::fakes {

struct FakeArchiveEntry {
  std::string path;
  std::string content;
  std::optional<int64_t> lastWriteUtc;
  bool folder = false;
  bool corrupt = false;  // extracting it fails with a data error
};

struct FakeArchiveLayout {
  std::string password;
  std::vector<FakeArchiveEntry> entries;
};

class FakeArchives : public platform::IArchives {
 public:
  explicit FakeArchives(FakeFileSystem& files) : files_(files) {}

  // Registers the archive and puts a file starting with the 7z signature at its path.
  void Add(const std::string& archivePath, FakeArchiveLayout layout);

  std::map<std::string, FakeArchiveLayout> archives;  // lower-case path -> archive
  std::string bundled;                              // what the program carries

  struct OpenCall {
    std::string library, archive, password;
  };
  std::vector<OpenCall> opens;
  std::vector<std::string> written;  // every path an extraction wrote, in order

  std::unique_ptr<platform::IArchive> Open(const std::string& library, const std::string& archive,
                                           const std::string& password, std::string& error) override;
  std::string BundledLibrary(const std::string& programFile) override;
  std::vector<std::string> bundledAsked;

 private:
  FakeFileSystem& files_;
};

// The first bytes of every 7z archive.
inline const std::string kSevenZipSignature("7z\xBC\xAF\x27\x1C", 6);

}  // namespace vbx::fakes
