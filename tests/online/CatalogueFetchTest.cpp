// The catalogues' shared fetch: one GET read whole unless it fails, grows too
// large or is aborted, the bytes checked against the signed document's
// SHA-256, and the source that asks for its address, holds its text and says
// how an open ended.
#include "online/CatalogueFetch.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "core/Path.h"
#include "online/OnlineTestSupport.h"
#include "online/Signature.h"

namespace vbx::testing {
namespace {

using namespace online;

constexpr const char* kUrl = "http://h/doc.json";

TEST(CatalogueFetch, ResponsesAndTheirBodies) {
  // With 40000 bytes the limit proves inclusive: 40000 accepts the body and 39999 refuses it. The
  // cut connection fails although its status is 200 and the whole body would fit under 50000, so a
  // partial body never counts as success.
  const std::string big(40000, 'x');
  struct Case {
    const char* what;
    FakeResponse response;
    size_t limit;
    bool ok;
  } cases[] = {
      {"a body", {200, "[1,2]"}, 100, true},
      {"an empty body", {200, ""}, 100, true},
      {"a body of several reads", {200, big}, 50000, true},
      {"just at the limit", {200, big}, 40000, true},
      {"beyond the limit", {200, big}, 39999, false},
      {"not found", {404, "[1,2]"}, 100, false},
      {"a server error", {500, "[]"}, 100, false},
      {"no connection", {200, "", "", kHttpErrCannotConnect}, 100, false},
      {"a cut connection", {200, big, "text/plain", 0, true, 1000}, 50000, false},
  };
  // Platform, transport and getter are built anew for each row, so no earlier call or abort can
  // affect the next one.
  for (const auto& c : cases) {
    fakes::FakePlatform fake;
    FakeHttp http;
    http.responses[kUrl] = c.response;
    TAbortableGet get;
    HttpRequest request;
    request.url = kUrl;
    request.timeoutMs = 1234;
    // The old text must be replaced, not appended to: after the empty-body row the string has to
    // be empty. What it holds after a failed Get is not checked.
    std::string body = "stale";
    EXPECT_EQ(get.Get(http, request, c.limit, body), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(body, c.response.body) << c.what;
    }
    // Exactly one request is expected on failures too, so a 500 or a lost connection is not
    // retried. The assertion must stop the test here because the next line reads the first call.
    ASSERT_EQ(http.calls.size(), 1u) << c.what;
    EXPECT_EQ(http.calls[0].timeoutMs, 1234u) << c.what;
  }
}

TEST(CatalogueFetch, AnAbortHoldsUntilReset) {
  fakes::FakePlatform fake;
  FakeHttp http;
  http.responses[kUrl] = {200, "[]"};
  TAbortableGet get;
  HttpRequest request;
  request.url = kUrl;
  std::string body;
  // The abort comes before any Get has started, so it has to be remembered and not merely
  // interrupt a running read. The first refused Get must not use it up either; only Reset clears
  // it.
  get.Abort();
  EXPECT_FALSE(get.Get(http, request, 100, body));
  EXPECT_FALSE(get.Get(http, request, 100, body)) << "still aborted";
  get.Reset();
  EXPECT_TRUE(get.Get(http, request, 100, body));
  EXPECT_EQ(body, "[]");
}

TEST(CatalogueFetch, VouchedFor) {
  const std::string bytes = "[{\"name\":\"A\"}]";
  const std::string sha = Sha256Hex(bytes);
  std::string lower = sha;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // A matching digest passes whether or not one is required, and blanks around it and letter case
  // do not matter. A digest that differs fails even when none is required; the flag only decides
  // what happens when no digest is given.
  struct Case {
    std::string expected;
    bool required;
    bool ok;
  } cases[] = {
      {sha, false, true},          {sha, true, true},  {" " + lower + " ", true, true},
      {Sha256Hex("x"), false, false}, {"", false, true}, {"", true, false},
      {"  ", true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(VouchedFor(bytes, c.expected, c.required), c.ok) << c.expected << c.required;
}

// ------------------------------------------------------------ the source

constexpr const char* kBody = "[{\"name\":\"A\"}]";
constexpr const char* kOtherUrl = "http://h/doc2.json";
// Differs from the first body by one letter, so the parsed text shows which address was really
// read.
constexpr const char* kOtherBody = "[{\"name\":\"B\"}]";

// What the parse callback does: returns true, returns false or throws. For a fetched text these
// lead to Loaded, NoEntries and Unreadable.
enum class Parse { Entries, None, Throws };

// A source, the transport it fetches through and what the caller's callbacks saw.
struct SourceRig {
  // Declared first so that it is destroyed last: the fake platform stays installed while the
  // source and the transport go away.
  fakes::FakePlatform fake;
  FakeHttp http;
  TCatalogueSource source;
  Parse parse = Parse::Entries;
  bool handler = true;        // an address handler is given
  std::string supplies;       // the address the handler sets (empty: none)
  int stopAfter = -1;         // the stop question answers yes from this one on (0: the first; -1: never)
  bool abortWhileFetching = false;
  bool requireDigest = false;
  bool withHttp = true;
  // Neither counter is reset by Open, so both run on over several opens of one rig.
  int asked = 0, stopQuestions = 0;
  std::vector<std::string> parsed;

  // Builds the hooks from the current fields at each call, so a test can change the fields between
  // two opens. The hooks capture this rig and must not outlive it.
  TCatalogueEnd Open() {
    CatalogueHooks hooks;
    if (handler) {
      hooks.addressNeeded = [this] {
        ++asked;
        // Set is called on the source from inside its own Open, which must then go on with the new
        // address. When nothing is supplied the open ends as NoAddress.
        if (!supplies.empty()) source.Set(supplies, "");
      };
    }
    hooks.stopRequested = [this] {
      // The first question comes after the open forgot earlier aborts and
      // before the request: another thread's abort lands there.
      if (abortWhileFetching && stopQuestions == 0) source.Abort();
      // Questions count from 0. With stopAfter 0 the first one is answered yes and no request is
      // made; with 1 the first is answered no, the request goes out, and the second ends the open
      // as Stopped.
      const int question = stopQuestions++;
      return stopAfter >= 0 && question >= stopAfter;
    };
    // The text is recorded before the callback can throw, so even an unreadable document shows up
    // in parsed. The exception must not leave Open, which reports Unreadable instead.
    return source.Open(withHttp ? &http : nullptr, requireDigest, hooks, [this](const std::string& text) {
      parsed.push_back(text);
      if (parse == Parse::Throws) throw std::runtime_error("no catalogue");
      return parse == Parse::Entries;
    });
  }
};

TEST(CatalogueSource, HowAnOpenEnds) {
  const std::string sha = Sha256Hex(kBody);
  using E = TCatalogueEnd;
  // A stop outranks other endings: a 404 or an abort gives NotFetched alone, but Stopped once the
  // stop question is answered yes. A wrong digest also ends as NotFetched, after its one request.
  // Only Loaded and Stopped are not told as failures.
  struct Case {
    const char* what;
    FakeResponse response;
    std::string url;  // set before the open
    std::string sha256;
    bool require = false;
    Parse parse = Parse::Entries;
    int stopAfter = -1;
    bool abort = false;
    bool handler = true;
    std::string supplies;
    bool withHttp = true;
    E end;
    // Not the same as success: a document without entries is kept although it counts as failed,
    // while an unreadable one is dropped.
    bool held;     // the body is kept for the next open
    size_t calls;  // requests made
    int asked;     // address questions
    bool failed;   // told as a failed catalogue
  } cases[] = {
      {"a document with entries", {200, kBody}, kUrl, "", false, Parse::Entries, -1, false, true, "", true,
       E::Loaded, true, 1, 0, false},
      {"a document without entries", {200, "[]"}, kUrl, "", false, Parse::None, -1, false, true, "", true,
       E::NoEntries, true, 1, 0, true},
      {"a document that is no catalogue", {200, "<html>"}, kUrl, "", false, Parse::Throws, -1, false, true, "",
       true, E::Unreadable, false, 1, 0, true},
      {"not found", {404, kBody}, kUrl, "", false, Parse::Entries, -1, false, true, "", true, E::NotFetched, false,
       1, 0, true},
      {"a server error", {500, kBody}, kUrl, "", false, Parse::Entries, -1, false, true, "", true, E::NotFetched,
       false, 1, 0, true},
      {"no connection", {200, "", "", kHttpErrCannotConnect}, kUrl, "", false, Parse::Entries, -1, false, true, "",
       true, E::NotFetched, false, 1, 0, true},
      {"no transport", {200, kBody}, kUrl, "", false, Parse::Entries, -1, false, true, "", false, E::NotFetched,
       false, 0, 0, true},
      // The signed document's digest vouches for the bytes.
      {"the digest given", {200, kBody}, kUrl, sha, true, Parse::Entries, -1, false, true, "", true, E::Loaded,
       true, 1, 0, false},
      {"the digest in blanks and small letters", {200, kBody}, kUrl, " " + path::LowerAscii(sha) + " ", true,
       Parse::Entries, -1, false, true, "", true, E::Loaded, true, 1, 0, false},
      {"another digest, required", {200, kBody}, kUrl, " " + Sha256Hex("other") + " ", true, Parse::Entries, -1,
       false, true, "", true, E::NotFetched, false, 1, 0, true},
      {"another digest, not required", {200, kBody}, kUrl, Sha256Hex("other"), false, Parse::Entries, -1, false,
       true, "", true, E::NotFetched, false, 1, 0, true},
      {"no digest, required", {200, kBody}, kUrl, "", true, Parse::Entries, -1, false, true, "", true, E::NotFetched,
       false, 1, 0, true},
      // A stop ends the open without a failure, before or after the request.
      {"stopped before the request", {200, kBody}, kUrl, "", false, Parse::Entries, 0, false, true, "", true,
       E::Stopped, false, 0, 0, false},
      {"stopped during the request", {200, kBody}, kUrl, "", false, Parse::Entries, 1, false, true, "", true,
       E::Stopped, false, 1, 0, false},
      {"a failed request while stopping", {404, kBody}, kUrl, "", false, Parse::Entries, 1, false, true, "", true,
       E::Stopped, false, 1, 0, false},
      {"aborted while fetching", {200, kBody}, kUrl, "", false, Parse::Entries, -1, true, true, "", true,
       E::NotFetched, false, 1, 0, true},
      {"aborted and stopped", {200, kBody}, kUrl, "", false, Parse::Entries, 1, true, true, "", true, E::Stopped,
       false, 1, 0, false},
      // Without an address the handler is asked once.
      {"no address, none supplied", {200, kBody}, "", "", false, Parse::Entries, -1, false, true, "", true,
       E::NoAddress, false, 0, 1, true},
      {"no address, no handler", {200, kBody}, "", "", false, Parse::Entries, -1, false, false, "", true,
       E::NoAddress, false, 0, 0, true},
      {"the address supplied", {200, kBody}, "", "", false, Parse::Entries, -1, false, true, kUrl, true, E::Loaded,
       true, 1, 1, false},
  };
  for (const auto& c : cases) {
    SourceRig rig;
    rig.http.responses[kUrl] = c.response;
    // Set is called in the rows without an address too. Whether a digest is required is not part
    // of Set; it is passed to Open.
    rig.source.Set(c.url, c.sha256);
    rig.requireDigest = c.require;
    rig.parse = c.parse;
    rig.stopAfter = c.stopAfter;
    rig.abortWhileFetching = c.abort;
    rig.handler = c.handler;
    rig.supplies = c.supplies;
    rig.withHttp = c.withHttp;
    const TCatalogueEnd end = rig.Open();
    EXPECT_EQ(end, c.end) << c.what;
    EXPECT_EQ(CatalogueFailed(end), c.failed) << c.what;
    EXPECT_EQ(rig.source.Text(), c.held ? c.response.body : "") << c.what;
    EXPECT_EQ(rig.asked, c.asked) << c.what;
    ASSERT_EQ(rig.http.calls.size(), c.calls) << c.what;
    if (c.calls) {
      EXPECT_EQ(rig.http.calls[0].url, kUrl) << c.what;
      // The rig passes no time limit, so these 10 seconds come from the source itself.
      EXPECT_EQ(rig.http.calls[0].timeoutMs, 10000u) << c.what;
    }
    // Only a fetched text is parsed, and only the one fetched.
    const bool fetched = end == E::Loaded || end == E::NoEntries || end == E::Unreadable;
    // A 404 that carries a body, or bytes with the wrong digest, must never reach the parser.
    EXPECT_EQ(rig.parsed, fetched ? std::vector<std::string>{c.response.body} : std::vector<std::string>{})
        << c.what;
  }
}

TEST(CatalogueSource, WhatASecondOpenFetches) {
  const std::string sha = Sha256Hex(kBody);
  // One request means the second open used the held text, two that it fetched again. Addresses and
  // digests compare without regard to case. Adding or removing a digest forces a new request even
  // when the address and the bytes are the same.
  struct Case {
    const char* what;
    FakeResponse first;  // the answer to the first request
    Parse parse;
    std::string url, sha256;        // set before the first open ("": the handler supplies kUrl)
    std::string newUrl, newSha256;  // set between the opens (newUrl "": nothing set)
    size_t calls;                   // requests after both opens
    std::string secondText;         // what the second open parsed
  } cases[] = {
      {"the same address and digest", {200, kBody}, Parse::Entries, kUrl, sha, kUrl, sha, 1, kBody},
      {"nothing set again", {200, kBody}, Parse::Entries, kUrl, sha, "", "", 1, kBody},
      {"the address in capitals", {200, kBody}, Parse::Entries, kUrl, sha, path::UpperAscii(kUrl), sha, 1, kBody},
      {"the digest in small letters", {200, kBody}, Parse::Entries, kUrl, sha, kUrl, path::LowerAscii(sha), 1, kBody},
      {"a new address", {200, kBody}, Parse::Entries, kUrl, "", kOtherUrl, "", 2, kOtherBody},
      {"a new digest", {200, kBody}, Parse::Entries, kUrl, "", kUrl, sha, 2, kBody},
      {"a digest taken away", {200, kBody}, Parse::Entries, kUrl, sha, kUrl, "", 2, kBody},
      {"the address the handler supplied", {200, kBody}, Parse::Entries, "", "", "", "", 1, kBody},
      {"a document without entries stays", {200, kBody}, Parse::None, kUrl, "", "", "", 1, kBody},
      {"a document that is no catalogue is not kept", {200, kBody}, Parse::Throws, kUrl, "", "", "", 2, kBody},
      {"a failed request keeps nothing", {404, kBody}, Parse::Entries, kUrl, "", "", "", 2, kBody},
  };
  for (const auto& c : cases) {
    SourceRig rig;
    rig.http.responses[kUrl] = c.first;
    rig.source.Set(c.url, c.sha256);
    // Supplied in every row, but the handler is only asked when the source has no address, which
    // the last check of the loop confirms.
    rig.supplies = kUrl;
    rig.parse = c.parse;
    // The result is ignored because the rows end this open differently: the 404 row fails, the
    // throwing one is unreadable.
    rig.Open();
    ASSERT_EQ(rig.http.calls.size(), 1u) << c.what;
    // The second open finds both documents there and its text read.
    rig.http.responses[kUrl] = {200, kBody};
    rig.http.responses[kOtherUrl] = {200, kOtherBody};
    // Held text is parsed again at each open, so the document that first gave no entries now ends
    // as Loaded without a second request.
    rig.parse = Parse::Entries;
    // With no new address Set is not called at all, and the source goes on with what it had,
    // including an address supplied by the handler.
    if (!c.newUrl.empty()) rig.source.Set(c.newUrl, c.newSha256);
    // Leaves only the second open's text to compare; the request and address counts still cover
    // both opens.
    rig.parsed.clear();
    EXPECT_EQ(rig.Open(), TCatalogueEnd::Loaded) << c.what;
    EXPECT_EQ(rig.http.calls.size(), c.calls) << c.what;
    EXPECT_EQ(rig.parsed, std::vector<std::string>{c.secondText}) << c.what;
    EXPECT_EQ(rig.source.Text(), c.secondText) << c.what;
    EXPECT_EQ(rig.asked, c.url.empty() ? 1 : 0) << c.what << ": the address is asked for once";
  }
}

TEST(CatalogueSource, AnAbortBeforeTheOpenIsForgotten) {
  SourceRig rig;
  rig.http.responses[kUrl] = {200, kBody};
  rig.source.Set(kUrl, "");
  // Unlike an abort on the bare getter, this one does not last: Open clears it on starting.
  // Otherwise the result would be NotFetched, as when the abort lands during the fetch.
  rig.source.Abort();
  EXPECT_EQ(rig.Open(), TCatalogueEnd::Loaded);
  EXPECT_EQ(rig.source.Text(), kBody);
}

TEST(CatalogueSource, SettingsReadBack) {
  TCatalogueSource source;
  EXPECT_EQ(source.Url(), "");
  EXPECT_EQ(source.Sha256(), "");
  // A text far too short for a SHA-256 reads back unchanged, so Set stores it without checking it.
  source.Set(kUrl, "ABC");
  EXPECT_EQ(source.Url(), kUrl);
  EXPECT_EQ(source.Sha256(), "ABC");
}

}  // namespace
}  // namespace vbx::testing
