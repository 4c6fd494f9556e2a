// The session routes and the shared body rules, against the in-process server.

#include "app/http_front.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using testing_support::TestServer;
using text::Json;

// Parses the reply's body without throwing, so a body that is not JSON gives a value whose members
// all read as null. It reads result without checking it, so the result must hold a reply.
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
    // Positions 8, 13, 18 and 23 are the hyphens of the 8-4-4-4-12 form, and every other character
    // must be a lowercase hex digit, so an id in upper case fails.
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
  // A new session's history is a single system entry holding the instruction, with no user or
  // assistant turn yet.
  const Json messages = server.history(first);
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_EQ(messages[0].dump(),
            Json({{"role", "system"}, {"content", app::SYSTEM_INSTRUCTION}}).dump());
  // The stored content size counts only that one system entry, and it is pinned at 256.
  EXPECT_EQ(server.service().sessions.find(first)->messages.total_content_size(), 256U);
}

TEST(SessionRoutes, HistoryRepliesAreJsonWithSafeHeaders) {
  TestServer server;
  const std::string id = server.create_session();
  auto result = server.client().Get("/api/history/" + id);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  // The history route's replies carry these headers, and no CORS header lets another origin read
  // them.
  EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(result->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(result->get_header_value("Cache-Control"), "no-store");
  EXPECT_FALSE(result->has_header("Access-Control-Allow-Origin"));
}

TEST(ModelRoute, NamesTheModelAndTheServerItTalksTo) {
  testing_support::TestServerOptions options;
  // Nothing answers at this address, so base_url and model come back as set, reachable is false,
  // and every member that needs the server comes back null.
  options.model_base_url = "http://127.0.0.1:9/v1";
  TestServer server(options);
  auto result = server.client().Get("/api/model");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(result->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(result->get_header_value("Cache-Control"), "no-store");
  // The two members the page has always read come first; nothing listens on port 9.
  EXPECT_EQ(result->body, Json({{"base_url", "http://127.0.0.1:9/v1"},
                                {"model", model::MODEL},
                                {"reachable", false},
                                {"served_models", nullptr},
                                {"model_served", nullptr},
                                {"context_window", nullptr},
                                {"server", nullptr}})
                              .dump());
  // Read-only: nothing else is accepted on it.
  auto post = server.client().Post("/api/model", "{}", "application/json");
  ASSERT_TRUE(post);
  EXPECT_NE(post->status, 200);
}

TEST(SessionRoutes, HistorySinceReturnsTheEntriesFromThatIndexOn) {
  TestServer server;
  const std::string id = server.create_session();
  // Appends go straight into the stored messages, so the history holds three entries: system at
  // index 0, then "one" at 1 and "two" at 2.
  auto& messages = server.service().sessions.find(id)->messages;
  messages.append(Json{{"role", "user"}, {"content", "one"}});
  messages.append(Json{{"role", "assistant"}, {"content", "two"}});
  struct Case {
    const char* query;
    int status;
    std::size_t entries;
  };
  // since counts from 0 over all three entries. Leaving it out is the same as 0. since=2 keeps
  // only the last entry, and any index from 3 up gives an empty list. A value that is negative,
  // not a number, or empty is a 400.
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
  // These ids span every JSON type, not only unknown strings, and each must be refused the same
  // way.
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
  // A body that leaves out session_id entirely is also an unknown session.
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
  // Bodies that are empty, falsy, unparsable, invalid UTF-8 or not declared as JSON all count as
  // {}. They then fail only for lacking a session, which is 404. A JSON value that is neither an
  // object nor empty-like is 400. So is 100000 levels of nested lists, which gets its own error.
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
    // Both routes share these body rules, so each case must answer the same on either.
    for (const char* route : {"/api/chat", "/api/context"}) {
      auto result = server.client().Post(route, c.body, c.content_type);
      ASSERT_TRUE(result);
      EXPECT_EQ(result->status, c.status) << route;
      EXPECT_EQ(body_of(result)["error"], c.error) << route;
    }
  }
  // Declared JSON with parameters is still JSON.
  const std::string id = server.create_session();
  // The Content-Type carries a charset parameter, and the body still parses as JSON. Naming a real
  // session without load_context gives the skip message, not an error.
  auto result = server.client().Post("/api/context", Json{{"session_id", id}}.dump(),
                                     "application/json; charset=utf-8");
  EXPECT_EQ(body_of(result)["message"], "Context loading skipped.");
}

}  // namespace
