/*
 * Wraps libgcrypt for SHA-1 over an open file, AES-128 over whole blocks and random identifiers.
 * The functions that use the library call EnsureCrypto first, so callers need no start-up step.
 * Library handles are owned by unique_ptr guards, so each early return closes them.
 */
#include "core/Digest.h"

#include <gcrypt.h>

#include <memory>
#include <vector>

namespace vbx {

void EnsureCrypto() {
  // The static's initialiser runs once and concurrent callers wait for it. The version check has
  // to come first because it initialises the library, and the finished mark has to come last.
  static const bool ready = [] {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  (void)ready;
}

std::string HexUpper(const unsigned char* bytes, size_t count) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out(count * 2, '0');
  for (size_t i = 0; i < count; ++i) {
    // The byte 0xAF gives 'A' from its high four bits, then 'F' from its low four.
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::string Sha1FileHex(platform::IFile& file, const DigestProgress& progress) {
  EnsureCrypto();
  const auto size = file.Size();
  // An unknown size and an empty file both end here, so no digest of zero bytes is returned.
  if (!size || *size == 0) return {};
  const auto savedPosition = file.Position();
  if (!file.Seek(0)) return {};

  gcry_md_hd_t md = nullptr;
  if (gcry_md_open(&md, GCRY_MD_SHA1, 0) != 0) return {};
  std::unique_ptr<gcry_md_handle, void (*)(gcry_md_hd_t)> guard(md, gcry_md_close);

  // A 10 MiB file is read in steps of at most 4 MiB, while a 100-byte file needs only a 100-byte
  // buffer.
  const size_t chunk = static_cast<size_t>(std::min<uint64_t>(kDigestChunk, *size));
  std::vector<unsigned char> buffer(chunk);
  uint64_t done = 0;
  bool ok = true;
  for (;;) {
    const int64_t got = file.Read(buffer.data(), chunk);
    if (got < 0) {
      ok = false;
      break;
    }
    if (got == 0) break;
    gcry_md_write(md, buffer.data(), static_cast<size_t>(got));
    done += static_cast<uint64_t>(got);
    if (progress) {
      bool cancel = false;
      progress(done, *size, cancel);
      if (cancel) {
        ok = false;
        break;
      }
    }
  }
  // Runs after a read error or a cancel too, so the caller gets its position back in those cases
  // as well.
  if (savedPosition) file.Seek(*savedPosition);
  if (!ok || done == 0) return {};
  return HexUpper(gcry_md_read(md, GCRY_MD_SHA1), gcry_md_get_algo_dlen(GCRY_MD_SHA1));
}

bool Aes128Cbc(CipherDirection direction, std::string_view input, std::string_view key,
               std::string_view iv, std::string& output, std::string& error) {
  constexpr size_t kBlock = 16;
  // The input may be the output's own text: nothing is written to the output
  // before the result is complete.
  auto fail = [&](const char* why) {
    output.clear();
    error = why;
    return false;
  };
  if (key.size() != kBlock) return fail("Cipher key is not 16 bytes");
  if (iv.size() != kBlock) return fail("Cipher IV is not 16 bytes");
  if (input.empty() || input.size() % kBlock != 0) return fail("Cipher text is not whole 16-byte blocks");
  EnsureCrypto();
  gcry_cipher_hd_t handle = nullptr;
  if (gcry_cipher_open(&handle, GCRY_CIPHER_AES128, GCRY_CIPHER_MODE_CBC, 0) != 0) return fail("Cipher unavailable");
  std::unique_ptr<gcry_cipher_handle, void (*)(gcry_cipher_hd_t)> guard(handle, gcry_cipher_close);
  // A separate buffer keeps the input intact while the cipher reads it, even when it views the
  // output string.
  std::string result(input.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(result.data());
  const bool ok =
      gcry_cipher_setkey(handle, key.data(), key.size()) == 0 &&
      gcry_cipher_setiv(handle, iv.data(), iv.size()) == 0 &&
      (direction == CipherDirection::Decrypt
           ? gcry_cipher_decrypt(handle, out, result.size(), input.data(), input.size())
           : gcry_cipher_encrypt(handle, out, result.size(), input.data(), input.size())) == 0;
  if (!ok) return fail("Cipher failed");
  output = std::move(result);
  return true;
}

std::string NewGuidHex() {
  EnsureCrypto();
  unsigned char bytes[16];
  gcry_create_nonce(bytes, sizeof bytes);
  // Sets the version and variant bits: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes
  // 0xBF.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string hex = HexUpper(bytes, sizeof bytes);
  for (char& c : hex)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return hex;
}

}  // namespace vbx
