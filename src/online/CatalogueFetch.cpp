/*
 * Reads a document over HTTP into memory while another thread may break it off, and releases it
 * only when its digest fits. GetCatalogue runs Get, then VouchedFor. Get publishes its stream
 * under the lock so that Abort can reach it; the abort flag outlasts the request, so Reset has to
 * come before the next fetch.
 */
#include "online/CatalogueFetch.h"

#include <memory>

#include "core/Path.h"
#include "core/TextHelpers.h"
#include "online/Signature.h"

namespace vbx::online {

void TAbortableGet::Reset() {
  std::lock_guard<std::mutex> guard(lock_);
  aborted_ = false;
}

void TAbortableGet::Abort() {
  std::lock_guard<std::mutex> guard(lock_);
  aborted_ = true;
  if (stream_) stream_->Abort();
}

bool TAbortableGet::Get(IHttpTransport& http, const HttpRequest& request, size_t limit, std::string& body) {
  body.clear();
  uint32_t error = 0;
  std::unique_ptr<IHttpStream> stream = http.Get(request, error);
  if (!stream) return false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // An abort during the opening of the request found no stream to stop, so it is caught here.
    if (aborted_) return false;
    stream_ = stream.get();
  }
  bool complete = stream->Status() == 200;
  char buffer[16384];
  while (complete) {
    const int64_t n = stream->Read(buffer, sizeof buffer);
    if (n < 0) complete = false;
    if (n <= 0) break;
    body.append(buffer, static_cast<size_t>(n));
    if (body.size() > limit) complete = false;
  }
  std::lock_guard<std::mutex> guard(lock_);
  // Withdrawn under the lock before the stream is destroyed, so Abort cannot call a dead one.
  stream_ = nullptr;
  return complete && !aborted_;
}

bool TAbortableGet::GetCatalogue(IHttpTransport& http, const std::string& url, const std::string& sha256,
                                 bool required, std::string& text) {
  text.clear();
  HttpRequest request;
  request.url = url;
  request.timeoutMs = kCatalogueTimeoutMs;
  std::string body;
  if (!Get(http, request, kCatalogueMaxBytes, body) || !VouchedFor(body, sha256, required)) return false;
  text = std::move(body);
  return true;
}

bool VouchedFor(const std::string& bytes, const std::string& expectedSha256, bool required) {
  const std::string expected = Trim(expectedSha256);
  if (expected.empty()) return !required;
  return path::SameText(Sha256Hex(bytes), expected);
}

}  // namespace vbx::online
