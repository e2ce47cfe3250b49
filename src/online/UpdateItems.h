// Records shared by the update service and the download queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace vbx::online {

// One item to download for the update service.
struct TModuleItem {
  uint8_t Kind = 0;  // 0 program file, 1 single file, 2 directory archive
  std::string Version;
  bool NeedUpdate = false;
  std::string Time;
  std::string Url;  // absolute
  std::string History;
  bool Silent = false;
  std::string Hash;        // sampled digest of the download
  std::string FullDigest;  // SHA-256 of the whole download (64 hex digits), from the signed document
  int64_t Size = 0;        // size of the download from the signed document; 0 when not given
  std::string LocalFile;   // kind 1
  std::vector<std::string> Files;  // kind 2: members wanted, relative to LocalDir
  std::string Name;
  std::string LocalDir;  // kind 2
  double FileTime = 0;   // 0 = none
  uint8_t Tags = 0;      // bit n = group n
};

// An item of the other download kinds (online image, software package, driver
// package): what the queue needs of it. Their owners may derive from it.
struct TDownloadFileItem {
  virtual ~TDownloadFileItem() = default;
  std::string Name;
  std::string Url;
  std::string LocalFile;
  std::string Digest;  // the catalogue's digest; empty when none
  std::string FullDigest;  // SHA-256 of the whole file (64 hex digits); empty when none
  int64_t Size = 0;    // the catalogue's size; 0 when unknown
  std::atomic<bool> Done{false};  // driver packages: the download finished
};

}  // namespace vbx::online
