/*
 * Identifies files by an MD5 over a few sampled blocks and checks it against a list of expected
 * digests held in the configuration. DigestKey turns a path into a list key, ExpectedDigest looks
 * it up, and VerifyFile compares the result with what FileDigest reads from disk. SetDigest and
 * CheckDataFiles both edit the list's text inside Hashes.Rewrite, but only SetDigest then saves
 * it. An empty digest means a failure or an unlisted file, so it must not count as a match.
 */
#include "payload/PayloadDigest.h"

#include <gcrypt.h>

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "core/AppConfig.h"
#include "core/Digest.h"
#include "core/FileHelpers.h"
#include "core/Path.h"

namespace vbx {
namespace {

constexpr const char* kBranchKey = "Branch";

struct HashEntry {
  std::string key, value;
  bool isEntry = false;  // a "name=value" line
};

// Splits at the first '=', so a value may contain '=' but a key cannot. "=x" is an entry with an
// empty key, which CheckDataFiles drops.
HashEntry ParseLine(const std::string& line) {
  HashEntry e;
  const size_t eq = line.find('=');
  if (eq == std::string::npos) return e;
  e.key = line.substr(0, eq);
  e.value = line.substr(eq + 1);
  e.isEntry = true;
  return e;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\r\n";
  return text;
}

// Folds only ASCII A to Z and compares the other bytes unsigned, so bytes above 0x7F sort after
// the letters. If one text begins the other, the shorter comes first.
bool LessNoCase(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// Reads up to `count` bytes, looping over short reads; -1 on a read error.
int64_t ReadFully(platform::IFile& file, unsigned char* buffer, size_t count) {
  size_t got = 0;
  while (got < count) {
    const int64_t n = file.Read(buffer + got, count - got);
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(got);
}

}  // namespace

// 200000 bytes give 200000 / 65536 = 3 blocks and a gap of (200000 - 196608) / 2 = 1696, hence
// offsets 0, 67232 and 134464. Changing this arithmetic would make digests already recorded stop
// matching.
std::vector<uint64_t> DigestBlockOffsets(uint64_t size) {
  uint64_t blocks;
  if (size >= kDigestAllBlocksFrom) blocks = kDigestMaxBlocks;
  else if (size <= kDigestBlock) blocks = 1;
  else blocks = size / kDigestBlock;
  // A single block has no gap. The test avoids a division by zero and, below 64 KiB, an unsigned
  // subtraction that wraps.
  const uint64_t gap = blocks <= 1 ? 0 : (size - kDigestBlock * blocks) / (blocks - 1);
  std::vector<uint64_t> offsets;
  offsets.reserve(blocks);
  for (uint64_t i = 0; i < blocks; ++i) offsets.push_back(i * (gap + kDigestBlock));
  return offsets;
}

// Feeds the blocks in ascending order into one MD5 context, each with just the bytes that were
// read. An empty file hashes no data and still gives 32 digits.
std::string SampledDigest(platform::IFile& file) {
  EnsureCrypto();
  const auto size = file.Size();
  if (!size) return {};
  gcry_md_hd_t md = nullptr;
  if (gcry_md_open(&md, GCRY_MD_MD5, 0) != 0) return {};
  std::unique_ptr<gcry_md_handle, void (*)(gcry_md_hd_t)> guard(md, gcry_md_close);
  // One 64 KiB buffer for every block.
  auto buffer = std::make_unique<unsigned char[]>(kDigestBlock);
  for (uint64_t offset : DigestBlockOffsets(*size)) {
    if (!file.Seek(offset)) return {};
    const int64_t got = ReadFully(file, buffer.get(), kDigestBlock);
    if (got < 0) return {};
    gcry_md_write(md, buffer.get(), static_cast<size_t>(got));
  }
  // The digest bytes belong to the context, so the hex text is built before the guard closes it.
  return HexUpper(gcry_md_read(md, GCRY_MD_MD5), gcry_md_get_algo_dlen(GCRY_MD_MD5));
}

std::string FileDigest(const std::string& file) {
  auto handle = platform::Files().Open(file, platform::OpenMode::ReadShared);
  if (!handle) return {};
  return SampledDigest(*handle);
}

// "C:\App\" and "C:\App\Data\x.dll" give "Data\x.dll". programDir needs its trailing backslash, or
// the key would begin with one.
std::string DigestKey(const std::string& programDir, const std::string& file) {
  if (!programDir.empty() && file.size() >= programDir.size() &&
      path::SameText(std::string_view(file).substr(0, programDir.size()), programDir))
    return file.substr(programDir.size());
  return file;
}

namespace {

// The lines of a saved hash-list text.
std::vector<std::string> SavedLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

}  // namespace

std::vector<std::string> HashLines(const TAppConfig& config) { return SavedLines(config.Hashes.SaveText()); }

std::string ExpectedDigest(TAppConfig& config, const std::string& file) {
  return config.Hashes.Get(DigestKey(config.ProgramDir, file)).value_or("");
}

bool VerifyFile(TAppConfig& config, const std::string& file) {
  const std::string expected = ExpectedDigest(config, file);
  // Without the emptiness test, an unlisted file that cannot be read would pass, as both digests
  // would be empty.
  return !expected.empty() && path::SameText(expected, FileDigest(file));
}

void SetDigest(TAppConfig& config, const std::string& file, const std::string& digest) {
  const std::string key = DigestKey(config.ProgramDir, file);
  // In one step: another thread may record or read a digest meanwhile.
  config.Hashes.Rewrite([&](const std::string& saved) {
    HashList list;
    list.LoadText(saved);
    list.Set(key, digest);
    std::vector<std::string> lines = SavedLines(list.SaveText());
    std::stable_sort(lines.begin(), lines.end(), LessNoCase);
    return JoinLines(lines);
  });
  // Makes the Data folder, clears the read-only attribute and writes UTF-8;
  // gives up silently when the folder cannot be made.
  config.SaveHashList();
}

void RecordDigest(TAppConfig& config, const std::string& file) {
  SetDigest(config, file, FileDigest(file));
}

// Works in two passes: the first prunes the list and builds a map of the kept entries, the second
// walks the files on disk against that map. With an empty list nothing is checked or deleted and
// the result is false.
bool CheckDataFiles(TAppConfig& config) {
  auto& fs = platform::Files();
  bool intact = false;
  if (config.Hashes.Count() > 0) {
    // Listed files that are gone are no error: forget them (in memory only).
    std::unordered_map<std::string, std::string> expected;  // lower-case key -> digest
    config.Hashes.Rewrite([&](const std::string& saved) {
      std::vector<std::string> kept;
      for (const auto& line : SavedLines(saved)) {
        const HashEntry e = ParseLine(line);
        // The branch line names no file, so the existence test below would drop it.
        if (e.isEntry && path::SameText(e.key, kBranchKey)) {
          kept.push_back(line);
          continue;
        }
        if (!e.isEntry || e.key.empty() || !fs.FileExists(config.ProgramDir + e.key)) continue;
        kept.push_back(line);
        expected.emplace(path::LowerAscii(e.key), e.value);  // the first entry of a key wins
      }
      return JoinLines(kept);
    });

    const std::string dataDir = config.ProgramDir + "Data\\";
    std::vector<std::string> files;
    ListFiles(config.ProgramDir + "Data", files);
    files.push_back(config.ProgramPath);
    // These files are neither verified nor deleted; without the skip they would be removed
    // whenever they are unlisted.
    const std::string skipped[] = {dataDir + "Hash", dataDir + "Config", config.HashFile,
                                   config.ConfigFile};

    intact = true;
    for (const auto& file : files) {
      if (std::any_of(std::begin(skipped), std::end(skipped),
                      [&](const std::string& s) { return path::SameText(s, file); }))
        continue;
      const std::string key = DigestKey(config.ProgramDir, file);
      auto listed = expected.find(path::LowerAscii(key));
      if (listed != expected.end()) {
        if (!listed->second.empty() && path::SameText(listed->second, FileDigest(file))) continue;
        intact = false;  // a damaged component
        // Ends the walk at the first damaged file: unlisted files found earlier are already
        // deleted, later ones stay.
        break;
      }
      // Unlisted: it does not belong to the payload. Only files inside Data
      // are removed, never the program itself.
      if (file.size() > dataDir.size() && path::SameText(file.substr(0, dataDir.size()), dataDir)) {
        if (auto a = fs.Attributes(file); a && (*a & platform::kAttrReadOnly))
          fs.SetAttributes(file, platform::kAttrNormal);
        fs.RemoveFile(file);
      }
    }
  }
  config.DataIncomplete = !intact;
  return intact;
}

}  // namespace vbx
