// GET /api/usage/<session_id>: the token counts of the session's latest reply.

#include "support/event_stream.h"
#include "support/served_session.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using testing_support::ServedSession;
using testing_support::TestServer;
using text::Json;

Json usage_of(const TestServer& server, const std::string& id) {
  return server.get_json("/api/usage/" + id);
}

const Json NO_COUNTS{
    {"prompt_tokens", nullptr}, {"completion_tokens", nullptr}, {"prompt_per_second", nullptr}};

TEST(UsageRoute, EachSessionKeepsItsLatestReplysCounts) {
  ServedSession served;
  auto& [fake, server, id] = served;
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
       {{"prompt_tokens", 3000}, {"completion_tokens", 120}, {"prompt_per_second", nullptr}}},
      {"counts that are not whole numbers",
       {{"prompt_tokens", "3000"}, {"completion_tokens", -1}},
       NO_COUNTS},
      {"one count only",
       {{"prompt_tokens", 42}},
       {{"prompt_tokens", 42}, {"completion_tokens", nullptr}, {"prompt_per_second", nullptr}}},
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

// The page always streams: a streamed turn asks the model server for its counts, and they
// reach both the done event and the usage route.
TEST(UsageRoute, AStreamedTurnKeepsItsCountsToo) {
  ServedSession served;
  auto& [fake, server, id] = served;
  testing_support::FakeStep step = testing_support::reply("ok");
  step.usage = {{"prompt_tokens", 3000}, {"completion_tokens", 120}, {"total_tokens", 3120}};
  fake.push(step);
  testing_support::EventStream stream(server.port(), {{"session_id", id}, {"message", "hi"}});
  const auto events = stream.rest();
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back().name, "done");
  EXPECT_EQ(events.back().data["usage"], step.usage);
  const Json counts = usage_of(server, id);
  EXPECT_EQ(counts["prompt_tokens"], 3000);
  EXPECT_EQ(counts["completion_tokens"], 120);
  // Measured by the program: the prompt's tokens over the wait for the first piece.
  EXPECT_EQ(counts["prompt_per_second"], events.back().data["prompt_per_second"]);
  EXPECT_TRUE(counts["prompt_per_second"].is_number()) << counts.dump();
}

TEST(UsageRoute, UnknownSessionIs404) {
  TestServer server;
  auto result = server.client().Get("/api/usage/no-such-session");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 404);
  EXPECT_EQ(result->body, R"({"error":"Unknown session_id"})");
}

}  // namespace
