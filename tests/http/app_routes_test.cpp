// The HTTP front, the session routes and the shared body rules, against the in-process server.

#include "app/http_front.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using testing_support::TestServer;
using text::Json;

// Sends `request` as it is and returns everything the server answers before closing (waiting at
// most two seconds).
std::string raw_exchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  timeval timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
      reply.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return reply;
}

Json body_of(const httplib::Result& result) {
  return Json::parse(result->body, nullptr, false);
}

TEST(SessionRoutes, NewSessionsHaveDistinctIdsAndOnlyTheSystemPrompt) {
  TestServer server;
  const std::string first = server.create_session();
  const std::string second = server.create_session();
  EXPECT_NE(first, second);
  for (const auto& id : {first, second}) {
    ASSERT_EQ(id.size(), 36U);
    for (std::size_t i = 0; i < id.size(); ++i) {
      const char c = id[i];
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        EXPECT_EQ(c, '-');
      } else {
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
      }
    }
    EXPECT_EQ(id[14], '4');  // version 4
  }
  const Json messages = server.history(first);
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_EQ(messages[0].dump(),
            Json({{"role", "system"}, {"content", app::SYSTEM_INSTRUCTION}}).dump());
  EXPECT_EQ(server.service().sessions.find(first)->messages.total_content_size(), 256U);
}

TEST(SessionRoutes, HistoryRepliesAreJsonWithSafeHeaders) {
  TestServer server;
  const std::string id = server.create_session();
  auto result = server.client().Get("/api/history/" + id);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(result->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(result->get_header_value("Cache-Control"), "no-store");
  EXPECT_FALSE(result->has_header("Access-Control-Allow-Origin"));
}

TEST(SessionRoutes, HistorySinceReturnsTheEntriesFromThatIndexOn) {
  TestServer server;
  const std::string id = server.create_session();
  auto& messages = server.service().sessions.find(id)->messages;
  messages.append(Json{{"role", "user"}, {"content", "one"}});
  messages.append(Json{{"role", "assistant"}, {"content", "two"}});
  struct Case {
    const char* query;
    int status;
    std::size_t entries;
  };
  const Case cases[] = {{"", 200, 3},         {"?since=0", 200, 3},  {"?since=2", 200, 1},
                        {"?since=3", 200, 0}, {"?since=99", 200, 0}, {"?since=-1", 400, 0},
                        {"?since=x", 400, 0}, {"?since=", 400, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto result = server.client().Get("/api/history/" + id + c.query);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(body_of(result)["messages"].size(), c.entries);
    }
  }
  auto last = server.client().Get("/api/history/" + id + "?since=2");
  EXPECT_EQ(body_of(last)["messages"][0]["content"], "two");
}

TEST(SessionRoutes, EveryRouteAnswersUnknownSessionsWith404) {
  TestServer server;
  const Json ids[] = {nullptr, 7, true, "no-such-session", Json::array({"x"}), Json{{"a", 1}}};
  for (const auto& id : ids) {
    SCOPED_TRACE(id.dump());
    for (const char* route : {"/api/chat", "/api/context"}) {
      // An empty message too: the unknown session is reported first.
      auto result =
          server.post_json(route, {{"session_id", id}, {"message", ""}, {"load_context", true}});
      ASSERT_TRUE(result);
      EXPECT_EQ(result->status, 404) << route;
      EXPECT_EQ(result->body, R"({"error":"Unknown session_id"})") << route;
    }
  }
  auto missing = server.post_json("/api/chat", Json::object());
  EXPECT_EQ(missing->status, 404);
  auto history = server.client().Get("/api/history/no-such-session");
  EXPECT_EQ(history->status, 404);
  EXPECT_EQ(history->body, R"({"error":"Unknown session_id"})");
}

// Every body that counts as {} behaves like {}: the context route then skips loading, and an
// object that names the session loads normally.
TEST(BodyRules, EmptyAndUndeclaredBodiesCountAsAnEmptyObject) {
  TestServer server;
  struct Case {
    const char* name;
    const char* content_type;
    std::string body;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"no body", "application/json", "", 404, "Unknown session_id"},
      {"plain text", "text/plain", R"({"session_id": "x"})", 404, "Unknown session_id"},
      {"null", "application/json", "null", 404, "Unknown session_id"},
      {"false", "application/json", "false", 404, "Unknown session_id"},
      {"zero", "application/json", "0", 404, "Unknown session_id"},
      {"empty text", "application/json", R"("")", 404, "Unknown session_id"},
      {"empty list", "application/json", "[]", 404, "Unknown session_id"},
      {"does not parse", "application/json", "{nope", 404, "Unknown session_id"},
      {"invalid UTF-8", "application/json", "{\"message\": \"\xFF\"}", 404, "Unknown session_id"},
      {"non-empty list", "application/json", "[1]", 400, "request body must be a JSON object"},
      {"number", "application/json", "3", 400, "request body must be a JSON object"},
      {"true", "application/json", "true", 400, "request body must be a JSON object"},
      {"text", "application/json", R"("hi")", 400, "request body must be a JSON object"},
      {"deep nesting", "application/json", std::string(100000, '[') + std::string(100000, ']'), 400,
       "request body is nested too deeply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* route : {"/api/chat", "/api/context"}) {
      auto result = server.client().Post(route, c.body, c.content_type);
      ASSERT_TRUE(result);
      EXPECT_EQ(result->status, c.status) << route;
      EXPECT_EQ(body_of(result)["error"], c.error) << route;
    }
  }
  // Declared JSON with parameters is still JSON.
  const std::string id = server.create_session();
  auto result = server.client().Post("/api/context", Json{{"session_id", id}}.dump(),
                                     "application/json; charset=utf-8");
  EXPECT_EQ(body_of(result)["message"], "Context loading skipped.");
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
  };
  const Case cases[] = {
      {"own host", {{"Host", "127.0.0.1:" + port}}, 200},
      {"localhost without port", {{"Host", "localhost"}}, 200},
      {"ipv6 loopback", {{"Host", "[::1]:" + port}}, 200},
      {"rebinding name", {{"Host", "evil.example:" + port}}, 403},
      {"other port", {{"Host", "127.0.0.1:1"}}, 403},
      {"own origin", {{"Origin", "http://127.0.0.1:" + port}}, 200},
      {"localhost origin", {{"Origin", "http://localhost:" + port}}, 200},
      {"foreign origin", {{"Origin", "http://evil.example"}}, 403},
      {"null origin", {{"Origin", "null"}}, 403},
      {"origin of another port", {{"Origin", "http://127.0.0.1:1"}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = server.client().Post("/api/session", c.headers, "", "application/json");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    if (c.status == 403) {
      EXPECT_TRUE(body_of(result).contains("error"));
    }
  }
  auto page = server.client().Get("/", {{"Host", "evil.example"}});
  EXPECT_EQ(page->status, 403);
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
    const std::string reply =
        raw_exchange(server.port(),
                     "POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                     "Content-Type: application/json\r\n" +
                         c.headers + "\r\n");
    EXPECT_EQ(reply.rfind(std::string("HTTP/1.1") + c.status, 0), 0U) << reply;
    EXPECT_NE(reply.find("{\"error\":"), std::string::npos) << reply;
  }
  // A POST without Content-Length has an empty body: answered at once, like {}.
  const std::string reply = raw_exchange(server.port(),
                                         "POST /api/session HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                         "Connection: close\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0U) << reply;
  // Unknown routes get a JSON 404 too.
  auto unknown = server.client().Post("/api/nothing", "{}", "application/json");
  EXPECT_EQ(unknown->status, 404);
  EXPECT_TRUE(body_of(unknown).contains("error"));
}

}  // namespace
