// The catalogues' shared fetch: one GET read whole unless it fails, grows too
// large or is aborted, and the bytes checked against the signed document's
// SHA-256.
#include "online/CatalogueFetch.h"

#include <gtest/gtest.h>

#include "online/OnlineTestSupport.h"
#include "online/Signature.h"

namespace vbx::testing {
namespace {

using namespace online;

constexpr const char* kUrl = "http://h/doc.json";

TEST(CatalogueFetch, ResponsesAndTheirBodies) {
  // Sized to pin the boundary: 40000 bytes pass with a limit of 40000 and fail with 39999, so a
  // body exactly as long as the limit is still allowed.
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
  for (const auto& c : cases) {
    fakes::FakePlatform fake;
    FakeHttp http;
    http.responses[kUrl] = c.response;
    TAbortableGet get;
    HttpRequest request;
    request.url = kUrl;
    request.timeoutMs = 1234;
    // Old content makes the empty-body case meaningful: if Get appended or left the string alone,
    // "stale" would remain. After a failure the content is not checked.
    std::string body = "stale";
    EXPECT_EQ(get.Get(http, request, c.limit, body), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(body, c.response.body) << c.what;
    }
    // One request even for the failing cases, so Get does not retry by itself. The size is
    // asserted because calls[0] is read next.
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
  // An abort with no fetch running still refuses the next Get, and that refusal does not use it
  // up. The same object works again after Reset.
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
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // A digest matches whatever its case or surrounding spaces, and a wrong one fails even where
  // none is required. An empty one passes when not required and fails when required, as does one
  // of spaces alone.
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

}  // namespace
}  // namespace vbx::testing
