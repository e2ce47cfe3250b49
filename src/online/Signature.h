// Ed25519 signatures over libgcrypt: the update document is signed by the
// maker; the program checks it with the public key of the build settings.
#pragma once

#include <string>
#include <string_view>

namespace vbx::online {

// True when sigHex (128 hex digits) is a valid signature of message under
// publicKeyHex (64 hex digits). False for malformed keys or signatures.
bool VerifyEd25519(const std::string& publicKeyHex, std::string_view message,
                   const std::string& sigHex);

// A fresh key pair (hex texts): for tests and for the signing tool.
bool NewEd25519Key(std::string& secretHex, std::string& publicKeyHex);
// The signature (128 hex digits) of message; empty on failure.
std::string SignEd25519(const std::string& secretHex, std::string_view message);

// True when expectedHex is a SHA-256 (64 hex digits, any case) and the whole
// file has it. An empty or malformed digest never matches: what is run or
// installed must be named by the signed document's SHA-256.
bool FullDigestMatches(const std::string& file, const std::string& expectedHex);

// SHA-256 of bytes as 64 upper-case hex digits.
std::string Sha256Hex(std::string_view bytes);

// SHA-256 of a whole file as 64 upper-case hex digits; empty when unreadable.
// progress as for the other digests (may cancel).
std::string FileSha256(const std::string& file);

}  // namespace vbx::online
