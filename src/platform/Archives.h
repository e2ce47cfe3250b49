// The 7-Zip archive library: listing and extracting password-protected archives.
// The library is a file (on Windows a DLL bound through its CreateObject export)
// whose path is given with every archive that is opened.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Platform.h"

namespace vbx::platform {

struct ArchiveEntry {
  std::string path;   // as stored, with backslash separators
  uint64_t size = 0;  // uncompressed bytes
  std::optional<int64_t> lastWriteUtc;  // 100-ns ticks since 1601, when stored
  bool folder = false;
};

// One entry to write: its index in the archive and the full path it becomes.
// The caller decides the paths; the library writes nowhere else.
struct ExtractItem {
  uint32_t index = 0;
  std::string target;
};

struct ExtractResult {
  uint32_t index = 0;
  bool ok = false;
  std::string error;  // the library's message when not ok
};

class IArchive {
 public:
  virtual ~IArchive() = default;
  // Every entry, in archive order.
  virtual const std::vector<ArchiveEntry>& Entries() const = 0;
  // Writes the items: a folder entry becomes a folder; a file entry becomes a
  // file (missing folders above it are made, an existing file is replaced) with
  // the stored last-write time. Stops at the first failure; a file whose data
  // failed is removed again, files written before it stay. True when every
  // item was written; otherwise `error` holds the first message. `results` gets
  // one record per item that was reached.
  virtual bool Extract(const std::vector<ExtractItem>& items, std::vector<ExtractResult>& results,
                       std::string& error) = 0;
};

class IArchives {
 public:
  virtual ~IArchives() = default;
  // Loads the library file, opens the archive with the password (used for
  // encrypted headers and data) and lists it. Null with the message in
  // `error` when the library cannot be loaded or the archive cannot be opened.
  virtual std::unique_ptr<IArchive> Open(const std::string& library, const std::string& archive,
                                         const std::string& password, std::string& error) = 0;
  // The archive library carried inside a program file (the running program
  // when `programFile` is empty), as raw bytes; empty when it carries none.
  virtual std::string BundledLibrary(const std::string& programFile) = 0;
};

}  // namespace vbx::platform
