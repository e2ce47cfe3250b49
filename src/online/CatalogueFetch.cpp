#include "online/CatalogueFetch.h"

#include <exception>
#include <memory>

#include "core/Path.h"
#include "core/TextHelpers.h"
#include "online/Signature.h"

namespace vbx::online {

namespace {

bool StopAsked(const CatalogueHooks& hooks) { return hooks.stopRequested && hooks.stopRequested(); }

}  // namespace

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

void TCatalogueSource::Set(const std::string& url, const std::string& sha256) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!path::SameText(url, url_) || !path::SameText(sha256, sha256_)) stale_ = true;
  url_ = url;
  sha256_ = sha256;
}

std::string TCatalogueSource::Url() const {
  std::lock_guard<std::mutex> guard(lock_);
  return url_;
}

std::string TCatalogueSource::Sha256() const {
  std::lock_guard<std::mutex> guard(lock_);
  return sha256_;
}

TCatalogueEnd TCatalogueSource::Open(IHttpTransport* http, bool requireDigest, const CatalogueHooks& hooks,
                                     const CatalogueParse& parse) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (stale_) text_.clear();
    stale_ = false;
  }
  get_.Reset();
  if (text_.empty()) {
    if (Url().empty() && hooks.addressNeeded) {
      hooks.addressNeeded();
      // The address it set is the one this open reads.
      std::lock_guard<std::mutex> guard(lock_);
      stale_ = false;
    }
    std::string url, sha256;
    {
      std::lock_guard<std::mutex> guard(lock_);
      url = url_;
      sha256 = sha256_;
    }
    if (url.empty()) return TCatalogueEnd::NoAddress;
    if (!Fetch(http, requireDigest, hooks, url, sha256)) {
      text_.clear();
      return StopAsked(hooks) ? TCatalogueEnd::Stopped : TCatalogueEnd::NotFetched;
    }
  }
  try {
    if (!parse(text_)) return TCatalogueEnd::NoEntries;
  } catch (const std::exception&) {
    text_.clear();
    return TCatalogueEnd::Unreadable;
  }
  return TCatalogueEnd::Loaded;
}

// One GET of the catalogue into the held text; false on a transport error, a
// status other than 200, a body that is too large or not vouched for by the
// signed document's digest, or a stop.
bool TCatalogueSource::Fetch(IHttpTransport* http, bool requireDigest, const CatalogueHooks& hooks,
                             const std::string& url, const std::string& sha256) {
  text_.clear();
  if (!http || StopAsked(hooks)) return false;
  std::string text;
  if (!get_.GetCatalogue(*http, url, sha256, requireDigest, text) || StopAsked(hooks)) return false;
  text_ = std::move(text);
  return true;
}

bool VouchedFor(const std::string& bytes, const std::string& expectedSha256, bool required) {
  const std::string expected = Trim(expectedSha256);
  if (expected.empty()) return !required;
  return path::SameText(Sha256Hex(bytes), expected);
}

}  // namespace vbx::online
