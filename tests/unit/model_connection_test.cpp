// Taking a model server's base URL apart, and telling a compressed reply by its head.

#include "model/model_connection.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace {

// Each case shows how the URL is split: the origin keeps scheme, host and port, while the path
// loses every trailing slash, doubled ones too ("/a/b//" gives "/a/b"). A URL with no path, or
// only "/", gives an empty path rather than "/".
TEST(ModelConnection, SplitsTheBaseUrlIntoOriginAndPath) {
  struct Case {
    const char* url;
    const char* origin;
    const char* path;
  };
  const Case cases[] = {
      {"http://127.0.0.1:1234/v1", "http://127.0.0.1:1234", "/v1"},
      {"http://127.0.0.1:1234/v1/", "http://127.0.0.1:1234", "/v1"},
      {"https://example.org/a/b//", "https://example.org", "/a/b"},
      {"http://localhost:8080", "http://localhost:8080", ""},
      {"http://localhost:8080/", "http://localhost:8080", ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.url);
    const model::BaseUrl parts = model::split_base_url(test.url);
    EXPECT_EQ(parts.origin, test.origin);
    EXPECT_EQ(parts.path, test.path);
  }
}

// A missing header and "identity" in any letter case both count as not compressed; any other
// value, such as "gzip" or "br", counts as compressed.
TEST(ModelConnection, OnlyAnEncodingOtherThanIdentityCountsAsCompressed) {
  const std::pair<const char*, bool> cases[] = {
      {nullptr, false}, {"identity", false}, {"Identity", false}, {"gzip", true}, {"br", true}};
  for (const auto& [encoding, encoded] : cases) {
    SCOPED_TRACE(encoding == nullptr ? "(none)" : encoding);
    // A fresh response for each case keeps a header set in one case from reaching the next.
    httplib::Response head;
    if (encoding != nullptr) {
      head.set_header("Content-Encoding", encoding);
    }
    EXPECT_EQ(model::is_encoded(head), encoded);
  }
}

}  // namespace
