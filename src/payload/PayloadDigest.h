// The file digest of the payload and the verification rule built on it: every
// payload, tool and program file is checked against the hash list ("Data\Hash")
// before it is used.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Platform.h"

namespace vbx {

class TAppConfig;

inline constexpr uint64_t kDigestBlock = 65536;     // bytes per sampled block
inline constexpr uint64_t kDigestMaxBlocks = 8;
inline constexpr uint64_t kDigestAllBlocksFrom = 524288;  // files this large get all eight

// Where the sampled digest reads: N blocks of up to 64 KiB at these offsets.
std::vector<uint64_t> DigestBlockOffsets(uint64_t size);

// MD5 over the sampled blocks of an open file, as 32 upper-case hex digits;
// empty when a seek or read fails.
std::string SampledDigest(platform::IFile& file);

// The digest of a file; empty when it cannot be opened for reading.
std::string FileDigest(const std::string& file);

// The hash-list key of a full path: the path relative to the program folder,
// or the full path when it lies outside.
std::string DigestKey(const std::string& programDir, const std::string& file);

// The listed digest of the path's key; empty when it is not listed.
std::string ExpectedDigest(TAppConfig& config, const std::string& file);

// True when a digest is listed for the file and the file has exactly that digest.
bool VerifyFile(TAppConfig& config, const std::string& file);

// Stores the digest under the file's key, sorts the list and saves it.
void SetDigest(TAppConfig& config, const std::string& file, const std::string& digest);
void RecordDigest(TAppConfig& config, const std::string& file);

// The integrity check of the Data folder: listed files that are missing are
// dropped from the list (in memory), unlisted files under Data are deleted,
// and a listed file that fails verification makes the result false. Sets
// DataIncomplete to the opposite of the result.
bool CheckDataFiles(TAppConfig& config);

// The hash-list lines, in order (the list keeps no other way to walk it).
std::vector<std::string> HashLines(const TAppConfig& config);

}  // namespace vbx
