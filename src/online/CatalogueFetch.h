// What the online catalogues share when they fetch their documents: one GET
// read whole that another thread can abort, the check of the bytes against
// the SHA-256 the signed update document gives for them, and the source that
// holds a catalogue's address, digest and text between fetches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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

// How an open of a catalogue ended.
enum class TCatalogueEnd {
  Loaded,      // the text was parsed and gave entries
  NoEntries,   // the text was parsed and gave none (it stays held)
  Unreadable,  // the parse threw: the text is no catalogue (it is dropped)
  NoAddress,   // no address was known, nor supplied when asked for
  NotFetched,  // the request failed or the bytes were not vouched for
  Stopped,     // the fetch ended because the task was told to stop
};

// Whether the end is one the user is told of as a failed catalogue (a stop
// and a catalogue with entries are not).
inline bool CatalogueFailed(TCatalogueEnd end) {
  return end != TCatalogueEnd::Loaded && end != TCatalogueEnd::Stopped;
}

// What the owner of a catalogue gives its fetches; either may stay empty.
struct CatalogueHooks {
  // Asked once by a fetch when no catalogue address is known, to supply it.
  std::function<void()> addressNeeded;
  // The task that fetches was told to stop.
  std::function<bool()> stopRequested;
};

// Reads a catalogue text into the caller's entries: whether it gave any;
// throws on a text that is no catalogue.
using CatalogueParse = std::function<bool(const std::string&)>;

// One catalogue's address and SHA-256 (set from any thread) and the text last
// fetched from them, which later opens parse again without a request until
// the address or the digest changes.
class TCatalogueSource {
 public:
  // A held text belongs to its address and digest: a change of either (letter
  // case aside) drops it at the next open.
  void Set(const std::string& url, const std::string& sha256);
  std::string Url() const;
  std::string Sha256() const;
  // The held text (empty: none); the opening thread's.
  const std::string& Text() const { return text_; }
  // Aborts the request in progress (any thread).
  void Abort() { get_.Abort(); }
  // Fetches the text through http (null: nothing is fetched) unless one is
  // held, asking for the address when none is known, and parses it. With
  // requireDigest the bytes are accepted only with the SHA-256 set for them.
  TCatalogueEnd Open(IHttpTransport* http, bool requireDigest, const CatalogueHooks& hooks,
                     const CatalogueParse& parse);

 private:
  bool Fetch(IHttpTransport* http, bool requireDigest, const CatalogueHooks& hooks, const std::string& url,
             const std::string& sha256);

  mutable std::mutex lock_;
  std::string url_, sha256_;
  bool stale_ = false;
  std::string text_;
  TAbortableGet get_;
};

// Whether the bytes may be used: they have the expected SHA-256 (blanks and
// letter case aside); without one, only when no digest is required.
bool VouchedFor(const std::string& bytes, const std::string& expectedSha256, bool required);

}  // namespace vbx::online
