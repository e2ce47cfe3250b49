// What the online catalogues share when they fetch their documents: one GET
// read whole that another thread can abort, and the check of the bytes
// against the SHA-256 the signed update document gives for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/Download.h"

namespace vbx::online {

// How long a catalogue request may wait for the connection, the send and each receive.
inline constexpr uint32_t kCatalogueTimeoutMs = 10000;
// A catalogue is a few KiB; a body beyond this is not a catalogue.
inline constexpr size_t kCatalogueMaxBytes = 16u << 20;

class TAbortableGet {
 public:
  // A new fetch begins: an earlier abort is forgotten.
  void Reset();
  // Aborts the request in progress, and every later one until Reset (any thread).
  void Abort();
  // GETs the request into body; false when no response came, the status is
  // not 200, a read fails, the body grows beyond limit, or it was aborted.
  bool Get(IHttpTransport& http, const HttpRequest& request, size_t limit, std::string& body);
  // A catalogue document: one GET with the catalogue's time-outs and size
  // limit, its bytes kept in text only when they have the SHA-256 the signed
  // document gives (or none is given and none is required); false, with text
  // empty, otherwise.
  bool GetCatalogue(IHttpTransport& http, const std::string& url, const std::string& sha256, bool required,
                    std::string& text);

 private:
  std::mutex lock_;
  IHttpStream* stream_ = nullptr;
  bool aborted_ = false;
};

// Whether the bytes may be used: they have the expected SHA-256 (blanks and
// letter case aside); without one, only when no digest is required.
bool VouchedFor(const std::string& bytes, const std::string& expectedSha256, bool required);

}  // namespace vbx::online
