/*
 * Signs and verifies messages with Ed25519 and computes SHA-256 digests through libgcrypt, with
 * keys, signatures and digests passed as hex text. Input hex is turned into bytes of an exact
 * length and packed into S-expressions; results are read back through HexUpper. EnsureCrypto comes
 * before the first libgcrypt call on each path. Failures show as false or an empty string.
 */
#include "online/Signature.h"

#include <gcrypt.h>

#include <vector>

#include "core/Digest.h"
#include "platform/Platform.h"

namespace vbx::online {
namespace {

// Takes digits of either case, exactly two per byte; after a false return out may be partly
// filled. Each digit moves the byte up by four bits: "A7" gives 0x0A, then 0xA7.
bool FromHex(const std::string& hex, std::vector<unsigned char>& out, size_t bytes) {
  if (hex.size() != bytes * 2) return false;
  out.assign(bytes, 0);
  for (size_t i = 0; i < bytes * 2; ++i) {
    const char c = hex[i];
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                          : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) return false;
    out[i / 2] = static_cast<unsigned char>(out[i / 2] << 4 | v);
  }
  return true;
}

// Releases the expression on each way out, early returns included; releasing null does nothing. It
// must not be copied, as both copies would release the same expression.
struct Sexp {
  gcry_sexp_t s = nullptr;
  ~Sexp() { gcry_sexp_release(s); }
};

std::string TokenHex(gcry_sexp_t from, const char* name) {
  Sexp token;
  token.s = gcry_sexp_find_token(from, name, 0);
  if (!token.s) return {};
  size_t length = 0;
  // Element 0 is the name, element 1 the value. The data points into token and has no terminator,
  // so it is encoded by its length before token is released.
  const char* data = gcry_sexp_nth_data(token.s, 1, &length);
  if (!data) return {};
  return HexUpper(reinterpret_cast<const unsigned char*>(data), length);
}

}  // namespace

bool VerifyEd25519(const std::string& publicKeyHex, std::string_view message,
                   const std::string& sigHex) {
  EnsureCrypto();
  std::vector<unsigned char> key, sig;
  if (!FromHex(publicKeyHex, key, 32) || !FromHex(sigHex, sig, 64)) return false;
  Sexp pub, data, signature;
  if (gcry_sexp_build(&pub.s, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                      32, key.data()))
    return false;
  if (gcry_sexp_build(&data.s, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(message.size()), message.data()))
    return false;
  // r is the first half of the signature and s the second, the order in which SignEd25519 joins
  // them.
  if (gcry_sexp_build(&signature.s, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, sig.data(), 32,
                      sig.data() + 32))
    return false;
  return gcry_pk_verify(signature.s, data.s, pub.s) == 0;
}

bool NewEd25519Key(std::string& secretHex, std::string& publicKeyHex) {
  EnsureCrypto();
  Sexp params, pair;
  if (gcry_sexp_build(&params.s, nullptr, "(genkey (ecc (curve Ed25519) (flags eddsa)))")) return false;
  if (gcry_pk_genkey(&pair.s, params.s)) return false;
  Sexp priv;
  priv.s = gcry_sexp_find_token(pair.s, "private-key", 0);
  if (!priv.s) return false;
  secretHex = TokenHex(priv.s, "d");
  publicKeyHex = TokenHex(priv.s, "q");
  // 64 digits are 32 bytes, the length the other functions demand. On false the output strings may
  // already be overwritten.
  return secretHex.size() == 64 && publicKeyHex.size() == 64;
}

std::string SignEd25519(const std::string& secretHex, std::string_view message) {
  EnsureCrypto();
  std::vector<unsigned char> secret;
  if (!FromHex(secretHex, secret, 32)) return {};
  Sexp key, data, sig;
  if (gcry_sexp_build(&key.s, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (d %b)))",
                      32, secret.data()))
    return {};
  if (gcry_sexp_build(&data.s, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(message.size()), message.data()))
    return {};
  if (gcry_pk_sign(&sig.s, data.s, key.s)) return {};
  const std::string r = TokenHex(sig.s, "r"), s = TokenHex(sig.s, "s");
  if (r.size() != 64 || s.size() != 64) return {};
  return r + s;
}

bool FullDigestMatches(const std::string& file, const std::string& expectedHex) {
  std::vector<unsigned char> expected;
  if (!FromHex(expectedHex, expected, 32)) return false;
  const std::string actual = FileSha256(file);
  // The expected digits are encoded again so that lower-case input compares equal. An unreadable
  // file gives an empty digest, which never matches.
  return !actual.empty() && actual == HexUpper(expected.data(), expected.size());
}

std::string Sha256Hex(std::string_view bytes) {
  EnsureCrypto();
  unsigned char digest[32];
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest, bytes.data(), bytes.size());
  return HexUpper(digest, sizeof digest);
}

std::string FileSha256(const std::string& file) {
  EnsureCrypto();
  auto handle = platform::Files().Open(file, platform::OpenMode::ReadShared);
  if (!handle) return {};
  gcry_md_hd_t md = nullptr;
  if (gcry_md_open(&md, GCRY_MD_SHA256, 0)) return {};
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const int64_t got = handle->Read(buffer.data(), buffer.size());
    if (got < 0) {
      gcry_md_close(md);
      return {};
    }
    if (got == 0) break;
    gcry_md_write(md, buffer.data(), static_cast<size_t>(got));
  }
  // The digest belongs to md, so it is encoded before md is closed. An empty file gives the digest
  // of zero bytes, not an empty string.
  const std::string hex = HexUpper(gcry_md_read(md, GCRY_MD_SHA256), 32);
  gcry_md_close(md);
  return hex;
}

}  // namespace vbx::online
