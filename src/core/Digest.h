// Hashing over libgcrypt.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/Platform.h"

namespace vbx {

// Called after each chunk; setting cancel stops the digest.
using DigestProgress = std::function<void(uint64_t done, uint64_t total, bool& cancel)>;

inline constexpr size_t kDigestChunk = 4 * 1024 * 1024;

// SHA-1 of everything `file` yields from its start, read in chunks of 4 MiB (or
// the file size when smaller) into one buffer. Empty when the file is empty or
// unreadable or the callback cancels. The file's position is restored.
std::string Sha1FileHex(platform::IFile& file, const DigestProgress& progress = {});

// Upper-case hexadecimal digits, high nibble first.
std::string HexUpper(const unsigned char* bytes, size_t count);

// AES-128 in CBC mode over whole 16-byte blocks; no padding is added or
// removed. False with `error` (a short English phrase) when the key or the
// initialisation vector is not 16 bytes or the input is empty or not whole
// blocks.
enum class CipherDirection { Encrypt, Decrypt };
bool Aes128Cbc(CipherDirection direction, std::string_view input, std::string_view key,
               std::string_view iv, std::string& output, std::string& error);

// Makes sure libgcrypt is initialised (idempotent, thread-safe).
void EnsureCrypto();

// A fresh random (version-4) GUID as 32 lower-case hexadecimal digits, without
// braces and dashes.
std::string NewGuidHex();

}  // namespace vbx
