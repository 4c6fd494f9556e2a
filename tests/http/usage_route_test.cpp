// GET /api/usage/<session_id>: the token counts of the session's latest reply.

#include "support/fake_model_server.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using testing_support::FakeModelServer;
using testing_support::TestServer;
using testing_support::TestServerOptions;
using text::Json;

Json usage_of(const TestServer& server, const std::string& id) {
  auto result = server.client().Get("/api/usage/" + id);
  EXPECT_TRUE(result);
  if (!result) {
    return nullptr;
  }
  EXPECT_EQ(result->status, 200);
  return Json::parse(result->body);
}

const Json NO_COUNTS{{"prompt_tokens", nullptr}, {"completion_tokens", nullptr}};

TEST(UsageRoute, EachSessionKeepsItsLatestReplysCounts) {
  FakeModelServer fake;
  TestServer server(TestServerOptions{fake.base_url()});
  const std::string id = server.create_session();
  const std::string other = server.create_session();
  EXPECT_EQ(usage_of(server, id), NO_COUNTS);
  struct Case {
    const char* name;
    Json usage;  // what the reply carries (null: no usage member)
    Json expected;
  };
  const Case cases[] = {
      {"whole counts",
       {{"prompt_tokens", 3000}, {"completion_tokens", 120}, {"total_tokens", 3120}},
       {{"prompt_tokens", 3000}, {"completion_tokens", 120}}},
      {"counts that are not whole numbers",
       {{"prompt_tokens", "3000"}, {"completion_tokens", -1}},
       NO_COUNTS},
      {"one count only",
       {{"prompt_tokens", 42}},
       {{"prompt_tokens", 42}, {"completion_tokens", nullptr}}},
      {"a reply without usage forgets the last counts", nullptr, NO_COUNTS},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    testing_support::FakeStep step = testing_support::reply("ok");
    step.usage = test.usage;
    fake.push(step);
    auto chat = server.post_json("/api/chat", {{"session_id", id}, {"message", "hi"}});
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->status, 200);
    EXPECT_EQ(usage_of(server, id), test.expected);
    // The reply itself is what it has always been.
    EXPECT_EQ(Json::parse(chat->body).size(), 3U);
    EXPECT_EQ(usage_of(server, other), NO_COUNTS);
  }
}

TEST(UsageRoute, UnknownSessionIs404) {
  TestServer server;
  auto result = server.client().Get("/api/usage/no-such-session");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 404);
  EXPECT_EQ(result->body, R"({"error":"Unknown session_id"})");
}

}  // namespace
