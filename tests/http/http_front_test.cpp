// The HTTP front's own rules, against the in-process server: static files, the Host and Origin
// checks, the bounds on bodies and heads, and byte ranges.

#include "app/admission.h"
#include "support/raw_connection.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using testing_support::TestServer;
using text::Json;

constexpr const char* FOREIGN_HOST =
    "requests must name this computer's own address (Host header refused)";
constexpr const char* FOREIGN_ORIGIN = "requests from other sites are not accepted";

std::string error_json(const char* message) {
  return Json{{"error", message}}.dump();
}

Json body_of(const httplib::Result& result) {
  return Json::parse(result->body, nullptr, false);
}

TEST(HttpFront, ServesStaticFilesAndNothingOutsideTheirFolder) {
  TestServer server;
  namespace fs = std::filesystem;
  server.dir().write_file("static/app.js", "console.log(1);\n");
  server.dir().write_file("static/css/site.css", "body{}\n");
  server.dir().write_file("secret.txt", "secret\n");
  fs::create_directory_symlink(server.launch_dir(), server.static_dir() / "up");
  fs::create_symlink(server.launch_dir() / "secret.txt", server.static_dir() / "leak.txt");
  struct Case {
    const char* path;
    int status;
    const char* content_type;
  };
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/index.html", 200, "text/html; charset=utf-8"},
      {"/app.js", 200, "text/javascript; charset=utf-8"},
      {"/css/site.css", 200, "text/css; charset=utf-8"},
      {"/css//site.css", 200, "text/css; charset=utf-8"},
      {"/missing.js", 404, nullptr},
      {"/css", 404, nullptr},
      {"/../secret.txt", 404, nullptr},
      {"/css/../../secret.txt", 404, nullptr},
      {"/%2e%2e/secret.txt", 404, nullptr},
      {"/%2E%2E%2Fsecret.txt", 404, nullptr},
      {"/css%2f..%2f..%2fsecret.txt", 404, nullptr},
      {"/..%5csecret.txt", 404, nullptr},
      {"//etc/passwd", 404, nullptr},
      {"/up/secret.txt", 404, nullptr},
      {"/leak.txt", 404, nullptr},
      {"/index.html%00.js", 404, nullptr},
      {"/api/session", 404, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = server.client().Get(c.path);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    if (c.content_type != nullptr) {
      EXPECT_EQ(result->get_header_value("Content-Type"), c.content_type);
    } else {
      EXPECT_EQ(result->body.find("secret"), std::string::npos);
    }
  }
  auto root = server.client().Get("/");
  EXPECT_EQ(root->body, testing_support::TEST_INDEX_HTML);
  EXPECT_NE(root->get_header_value("Content-Security-Policy").find("img-src 'self' data:"),
            std::string::npos);
  fs::remove(server.static_dir() / "index.html");
  EXPECT_EQ(server.client().Get("/")->status, 404);
}

TEST(HttpFront, RefusesForeignHostsAndOrigins) {
  TestServer server;
  const std::string port = std::to_string(server.port());
  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
    bool host_refused = false;
  };
  const Case cases[] = {
      {"own host", {{"Host", "127.0.0.1:" + port}}, 200},
      {"localhost without port", {{"Host", "localhost"}}, 200},
      {"ipv6 loopback", {{"Host", "[::1]:" + port}}, 200},
      {"rebinding name", {{"Host", "evil.example:" + port}}, 403, true},
      {"other port", {{"Host", "127.0.0.1:1"}}, 403, true},
      {"own origin", {{"Origin", "http://127.0.0.1:" + port}}, 200},
      {"localhost origin", {{"Origin", "http://localhost:" + port}}, 200},
      {"foreign origin", {{"Origin", "http://evil.example"}}, 403},
      {"null origin", {{"Origin", "null"}}, 403},
      {"origin of another port", {{"Origin", "http://127.0.0.1:1"}}, 403},
      // Browsers never send an empty Origin.
      {"empty origin", {{"Origin", ""}}, 403},
      {"the page's own fetch",
       {{"Origin", "http://127.0.0.1:" + port}, {"Sec-Fetch-Site", "same-origin"}},
       200},
      {"a cross-site fetch", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"a page of another port of this computer", {{"Sec-Fetch-Site", "same-site"}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = server.client().Post("/api/session", c.headers, "", "application/json");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(result->body, error_json(c.host_refused ? FOREIGN_HOST : FOREIGN_ORIGIN));
    }
  }
  // The page, its files and paths no route serves are refused alike.
  for (const char* path : {"/", "/index.html", "/missing.js", "/api/history/x"}) {
    SCOPED_TRACE(path);
    auto page = server.client().Get(path, {{"Host", "evil.example"}});
    EXPECT_EQ(page->status, 403);
    EXPECT_EQ(page->body, error_json(FOREIGN_HOST));
  }
  auto unknown = server.client().Post("/api/nothing", {{"Origin", "http://evil.example"}}, "{}",
                                      "application/json");
  EXPECT_EQ(unknown->status, 403);
  EXPECT_EQ(unknown->body, error_json(FOREIGN_ORIGIN));
}

// A page of another site cannot read the API's replies, but could make it work for nothing (a
// search of every note for each request): the API refuses what a browser marks as coming from
// another site before any work. Links to the page from other sites still open it, and scripts
// and tools, which send no Sec-Fetch-Site, are served.
TEST(HttpFront, RefusesApiRequestsFromOtherSites) {
  TestServer server;
  server.dir().write_file("my_knowledge_base/Math/limits.md", "# Limits\n\nepsilon\n");
  struct Case {
    const char* path;
    const char* site;
    int status;
  };
  const Case cases[] = {
      {"/api/notes?q=epsilon", "cross-site", 403},
      {"/api/notes?q=epsilon", "same-site", 403},
      {"/api/notes?q=epsilon", "Cross-Site", 403},
      {"/api/notes/Math/limits.md", "cross-site", 403},
      {"/api/history/x", "cross-site", 403},
      {"/api/notes?q=epsilon", "same-origin", 200},
      {"/api/notes?q=epsilon", "none", 200},
      {"/api/notes?q=epsilon", nullptr, 200},
      {"/", "cross-site", 200},
      {"/index.html", "same-site", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + (c.site == nullptr ? "(no Sec-Fetch-Site)" : c.site));
    httplib::Headers headers;
    if (c.site != nullptr) {
      headers.emplace("Sec-Fetch-Site", c.site);
    }
    auto result = server.client().Get(c.path, headers);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(result->body, error_json(FOREIGN_ORIGIN));
    }
  }
}

TEST(HttpFront, RefusesBodiesItCannotBound) {
  TestServer server;
  const std::string id = server.create_session();
  const std::string big(app::MAX_BODY_BYTES + 1, ' ');
  auto too_large = server.client().Post("/api/chat", big, "application/json");
  ASSERT_TRUE(too_large);
  EXPECT_EQ(too_large->status, 413);
  EXPECT_TRUE(body_of(too_large).contains("error"));

  // Only the headers are sent: the server must answer before reading any body, and a body left
  // unread would let the closing connection reset away the reply.
  struct Case {
    const char* name;
    std::string headers;
    const char* status;
  };
  const Case cases[] = {
      {"chunked", "Transfer-Encoding: chunked\r\n", " 411"},
      {"compressed", "Content-Encoding: gzip\r\nContent-Length: 0\r\n", " 415"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = testing_support::raw_exchange(
        server.port(),
        "POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        "Content-Type: application/json\r\n" +
            c.headers + "\r\n");
    EXPECT_EQ(reply.rfind(std::string("HTTP/1.1") + c.status, 0), 0U) << reply;
    EXPECT_NE(reply.find("{\"error\":"), std::string::npos) << reply;
  }
  // A POST without Content-Length has an empty body: answered at once, like {}.
  const std::string reply =
      testing_support::raw_exchange(server.port(),
                                    "POST /api/session HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "Connection: close\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0U) << reply;
  // Unknown routes get a JSON 404 too.
  auto unknown = server.client().Post("/api/nothing", "{}", "application/json");
  EXPECT_EQ(unknown->status, 404);
  EXPECT_TRUE(body_of(unknown).contains("error"));
}

// A request's line and headers are bounded together, not only line by line: past the bound the
// request gets 431 and its connection is closed.
TEST(HttpFront, BoundsTheWholeRequestHead) {
  TestServer server;
  struct Case {
    const char* name;
    std::size_t headers;
    std::size_t value_bytes;
    int status;
  };
  // Each line stays below httplib's own bound of 8 KiB a line and the count below 100.
  const Case cases[] = {
      {"a few small headers", 5, 100, 200},
      {"just under the bound", 14, 4000, 200},
      {"just over the bound", 17, 4000, 431},
      {"far over the bound", 90, 8000, 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (std::size_t i = 0; i < c.headers; ++i) {
      request += "X-Big-" + std::to_string(i) + ": " + std::string(c.value_bytes, 'v') + "\r\n";
    }
    request += "\r\n";
    ASSERT_EQ(request.size() > app::MAX_REQUEST_HEAD_BYTES, c.status == 431);
    const std::string reply = testing_support::raw_exchange(server.port(), request);
    EXPECT_EQ(testing_support::status_of(reply), c.status) << reply.substr(0, 300);
    if (c.status == 431) {
      EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
    }
  }
}

// One range is served as asked; several ranges get the whole file rather than a multipart reply.
TEST(HttpFront, ServesOneRangeOrTheWholeFile) {
  TestServer server;
  server.dir().write_file("static/digits.txt", "0123456789");
  struct Case {
    const char* range;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"bytes=2-4", 206, "234"},
      {"bytes=-3", 206, "789"},
      {"bytes=0-1,3-4", 200, "0123456789"},
      {"bytes=0-0,2-2,4-4,6-6", 200, "0123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto result = server.client().Get("/digits.txt", {{"Range", c.range}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->body, c.body);
    EXPECT_EQ(result->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  }
}

}  // namespace
