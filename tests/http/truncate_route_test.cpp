// POST /api/session/<id>/truncate: the transcript cut back to its first entries, refused while a
// turn or a context load holds the session.

#include "support/served_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <string>
#include <thread>

namespace {

using text::Json;

class TruncateRoute : public ::testing::Test, protected testing_support::ServedSession {
 protected:
  httplib::Result truncate(const std::string& session, const Json& body) {
    return server.post_json("/api/session/" + session + "/truncate", body);
  }

  httplib::Result chat(const std::string& message) {
    return server.post_json("/api/chat", {{"session_id", id}, {"message", message}});
  }

  // A turn answered with `answer`.
  void turn(const std::string& message, const std::string& answer) {
    model.push(testing_support::reply(answer));
    auto result = chat(message);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200) << result->body;
  }

  Json messages() { return server.history(id); }
};

// system, user, assistant, user, assistant: five entries.
TEST_F(TruncateRoute, KeepsTheFirstEntriesAndRefusesWhatItCannotKeep) {
  turn("first question", "first answer");
  turn("second question", "second answer");
  const Json before = messages();
  ASSERT_EQ(before.size(), 5U);
  struct Case {
    const char* name;
    Json body;
    int status;
    Json reply;         // the whole reply
    std::size_t after;  // entries the transcript holds afterwards
  };
  const std::string past_end = "keep must be at most the 5 entries the transcript holds";
  const std::string not_whole =
      "keep must be a whole number of entries, at least 1 (the system prompt)";
  const Case cases[] = {
      {"keep the whole", {{"keep", 5}}, 200, {{"kept", 5}}, 5},
      {"past the end", {{"keep", 6}}, 400, {{"error", past_end}}, 5},
      {"far past the end", {{"keep", std::int64_t{1} << 50}}, 400, {{"error", past_end}}, 5},
      {"a whole number written with a point", {{"keep", 3.0}}, 400, {{"error", not_whole}}, 5},
      {"zero", {{"keep", 0}}, 400, {{"error", not_whole}}, 5},
      {"negative", {{"keep", -2}}, 400, {{"error", not_whole}}, 5},
      {"a fraction", {{"keep", 2.5}}, 400, {{"error", not_whole}}, 5},
      {"a text", {{"keep", "3"}}, 400, {{"error", not_whole}}, 5},
      {"a boolean", {{"keep", true}}, 400, {{"error", not_whole}}, 5},
      {"missing", Json::object(), 400, {{"error", not_whole}}, 5},
      {"not an object",
       Json::array({3}),
       400,
       {{"error", "request body must be a JSON object"}},
       5},
      {"the last turn", {{"keep", 3}}, 200, {{"kept", 3}}, 3},
      {"keep 1: the system prompt", {{"keep", 1}}, 200, {{"kept", 1}}, 1},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    auto result = truncate(id, test.body);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, test.status);
    EXPECT_EQ(Json::parse(result->body, nullptr, false), test.reply);
    const Json now = messages();
    ASSERT_EQ(now.size(), test.after);
    // What is kept is the transcript's beginning as it was.
    EXPECT_TRUE(std::equal(now.begin(), now.end(), before.begin()));
  }
  // The content size counts what is left: a turn after it reports the system prompt, its
  // message and its answer.
  turn("ab", "hello");
  EXPECT_EQ(server.service().sessions.find(id)->messages.total_content_size(), 256U + 2U + 5U);
}

TEST_F(TruncateRoute, BodiesThatAreNotJsonAndUnknownSessionsAreRefused) {
  auto client = server.client();
  const std::string path = "/api/session/" + id + "/truncate";
  struct Case {
    const char* name;
    std::string body;
    std::string content_type;
    std::string error;
  };
  const Case cases[] = {
      {"not JSON", "keep=1", "application/json", "request body is not valid JSON"},
      {"empty", "", "application/json", "request body is not valid JSON"},
      {"another content type", R"({"keep": 1})", "text/plain",
       "request body must be JSON (Content-Type: application/json)"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    auto result = client.Post(path, test.body, test.content_type);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 400);
    EXPECT_EQ(Json::parse(result->body), (Json{{"error", test.error}}));
  }
  for (const std::string session : {"00000000-0000-4000-8000-000000000000", ""}) {
    auto result = truncate(session, {{"keep", 1}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 404);
    EXPECT_EQ(result->body, R"({"error":"Unknown session_id"})");
  }
  EXPECT_EQ(messages().size(), 1U);
}

// While a turn runs the transcript is the turn's: a cut would land between its message and its
// reply. Once it has ended, the cut goes through, and the next turn sends the model exactly the
// kept entries and its own message.
TEST_F(TruncateRoute, IsRefusedDuringATurnAndTheNextTurnSendsTheKeptTranscript) {
  turn("first question", "first answer");
  testing_support::FakeStep held = testing_support::reply("second answer");
  held.hold = "answer";
  model.push(held);
  auto running = std::async(std::launch::async, [&] { return chat("second question"); });
  ASSERT_TRUE(model.wait_until_held("answer"));
  auto refused = truncate(id, {{"keep", 3}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);
  EXPECT_TRUE(Json::parse(refused->body)["error"].is_string()) << refused->body;
  model.release("answer");
  auto answered = running.get();
  ASSERT_TRUE(answered);
  ASSERT_EQ(answered->status, 200);
  ASSERT_EQ(messages().size(), 5U);

  auto kept = truncate(id, {{"keep", 3}});
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->status, 200) << kept->body;
  turn("second question, asked again", "another answer");
  const Json sent = model.requests().back().body["messages"];
  ASSERT_EQ(sent.size(), 4U) << sent.dump();
  EXPECT_EQ(sent[1]["content"], "first question");
  EXPECT_EQ(sent[2]["content"], "first answer");
  EXPECT_EQ(sent[3]["content"], "second question, asked again");
  EXPECT_EQ(messages().size(), 5U);
}

// What the session keeps about the entries past the cut goes with them: the latest usage, and
// the count of loads when the kept part no longer holds them.
TEST_F(TruncateRoute, DropsTheUsageAndTheLoadsPastTheCut) {
  std::ofstream(server.context_dir() / "a.md") << "# A\n";
  const auto already_loaded = [&] {
    return server.get_json("/api/context/preview?session_id=" + id)["already_loaded"];
  };
  turn("question", "answer");  // entries 1 and 2
  auto load = server.post_json("/api/context", {{"session_id", id}, {"load_context", true}});
  ASSERT_TRUE(load);
  ASSERT_EQ(load->status, 200);  // entries 3 and 4
  testing_support::FakeStep counted = testing_support::reply("counted");
  counted.usage = {{"prompt_tokens", 300}, {"completion_tokens", 20}};
  model.push(counted);
  ASSERT_TRUE(chat("more"));  // entries 5 and 6
  EXPECT_EQ(server.get_json("/api/usage/" + id)["prompt_tokens"], 300);
  EXPECT_EQ(already_loaded(), true);

  ASSERT_EQ(truncate(id, {{"keep", 4}})->status, 200);
  EXPECT_EQ(server.get_json("/api/usage/" + id), (Json{{"prompt_tokens", nullptr},
                                                       {"completion_tokens", nullptr},
                                                       {"prompt_per_second", nullptr}}));
  EXPECT_EQ(already_loaded(), true);  // the load is still held
  ASSERT_EQ(truncate(id, {{"keep", 3}})->status, 200);
  EXPECT_EQ(already_loaded(), false);
}

// A reply written at an index a dropped reply had must not show that one's sources.
TEST_F(TruncateRoute, TheSourcesOfDroppedRepliesGoWithThem) {
  server.dir().write_file("context_files/week1.md",
                          "# Vectors\n\nA vector space is closed under addition and scaling.\n");
  const auto context = [&](bool on) {
    auto result = server.post_json("/api/context",
                                   {{"session_id", id}, {"load_context", on}, {"mode", "search"}});
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200) << result->body;
  };
  context(true);
  turn("what is a vector space closed under?", "addition and scaling");
  const auto rendered = [&] { return server.get_json("/api/history/" + id + "/rendered"); };
  ASSERT_TRUE(rendered()["replies"][0].contains("sources")) << rendered().dump();
  ASSERT_EQ(truncate(id, {{"keep", 1}})->status, 200);
  context(false);
  turn("and a basis?", "a basis spans it");
  const Json replies = rendered()["replies"];
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_EQ(replies[0]["index"], 2);
  EXPECT_FALSE(replies[0].contains("sources")) << replies.dump();
}

}  // namespace
