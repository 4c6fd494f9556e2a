// Many requests at once: blocked chat turns never hold up other requests, and transcripts stay
// well formed. These also run under ThreadSanitizer.

#include "support/fake_model_server.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing_support::FakeModelServer;
using testing_support::TestServer;
using testing_support::TestServerOptions;
using text::Json;

// Starts `count` chats at once on session `id`, with the messages "m0", "m1", ...; their threads
// go to `threads`, and each chat answered with 200 adds one to `ok`.
void start_chats(const TestServer& server, const std::string& id, int count,
                 std::vector<std::thread>& threads, std::atomic<int>& ok) {
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&server, &id, &ok, i] {
      auto result =
          server.post_json("/api/chat", {{"session_id", id}, {"message", "m" + std::to_string(i)}});
      if (result && result->status == 200) {
        ++ok;
      }
    });
  }
}

TEST(Concurrency, BlockedChatTurnsDoNotDelayOtherRequests) {
  FakeModelServer model;
  TestServer server(TestServerOptions{model.base_url()});
  constexpr int BLOCKED = 32;
  for (int i = 0; i < BLOCKED; ++i) {
    testing_support::FakeStep step;
    step.never_answer = true;
    model.push(step);
  }
  std::vector<std::string> ids;
  for (int i = 0; i < BLOCKED + 1; ++i) {
    ids.push_back(server.create_session());
  }
  std::vector<std::thread> chats;
  std::atomic<int> finished{0};
  for (int i = 0; i < BLOCKED; ++i) {
    chats.emplace_back([&, i] {
      auto result = server.post_json(
          "/api/chat", {{"session_id", ids[static_cast<std::size_t>(i)]}, {"message", "wait"}});
      if (finished.fetch_add(1) == 0 && model.request_count() < BLOCKED) {
        ADD_FAILURE() << "a chat ended early: "
                      << (result ? result->body : httplib::to_string(result.error()));
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (model.request_count() < BLOCKED && finished.load() == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(model.request_count(), static_cast<std::size_t>(BLOCKED));
  // All 32 turns are now waiting on the model; the next requests are still answered.
  // Were they held up behind the turns, they would never be answered: the client's own
  // time-outs only turn that into a failure.
  auto client = server.client();
  auto history = client.Get("/api/history/" + ids.back());
  ASSERT_TRUE(history);
  EXPECT_EQ(history->status, 200);
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  auto chat = server.post_json("/api/session", Json::object());
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->status, 200);
  EXPECT_EQ(finished.load(), 0);

  model.stop();  // releases the held turns, which then fail
  for (auto& thread : chats) {
    thread.join();
  }
  EXPECT_EQ(finished.load(), BLOCKED);
}

// Chats on one session run one after another: every reply directly follows its message.
TEST(Concurrency, ConcurrentChatsOnOneSessionKeepTheTranscriptWellFormed) {
  FakeModelServer model;
  TestServer server(TestServerOptions{model.base_url()});
  const std::string id = server.create_session();
  const std::string other = server.create_session();
  constexpr int CHATS = 50;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  start_chats(server, id, CHATS, threads, ok);
  // A reader and another session's turns meanwhile.
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      auto history = server.client().Get("/api/history/" + id);
      ASSERT_TRUE(history);
      ASSERT_EQ(history->status, 200);
      ASSERT_FALSE(Json::parse(history->body, nullptr, false).is_discarded());
      server.post_json("/api/chat", {{"session_id", other}, {"message", "side"}});
    }
  });
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(ok.load(), CHATS);

  const Json messages = server.history(id);
  ASSERT_EQ(messages.size(), 1U + 2U * CHATS);
  std::set<std::string> seen;
  for (std::size_t i = 1; i < messages.size(); i += 2) {
    const std::string user = messages[i]["content"];
    EXPECT_EQ(messages[i]["role"], "user");
    EXPECT_TRUE(seen.insert(user).second) << user;
    EXPECT_EQ(messages[i + 1], (Json{{"role", "assistant"}, {"content", "You said: " + user}}));
  }
  EXPECT_EQ(server.history(other).size(), 41U);
}

// Turns with a tool round, 50 at once on one session: each turn's tool request, tool result and
// reply come right after its own user message, never interleaved with another turn's.
TEST(Concurrency, ConcurrentToolTurnsOnOneSessionStayInTurnOrder) {
  FakeModelServer model;
  TestServer server(TestServerOptions{model.base_url()});
  const std::string id = server.create_session();
  constexpr int CHATS = 50;
  // Turns of one session run one after another, so each takes its two steps in a row.
  for (int i = 0; i < CHATS; ++i) {
    model.push(testing_support::tool_calls(
        Json::array({testing_support::tool_call("call-" + std::to_string(i), "lookup", "{}")})));
    model.push(testing_support::reply("done"));
  }
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  start_chats(server, id, CHATS, threads, ok);
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(ok.load(), CHATS);

  const Json messages = server.history(id);
  ASSERT_EQ(messages.size(), 1U + 4U * CHATS);
  std::set<std::string> seen;
  for (std::size_t i = 1; i < messages.size(); i += 4) {
    SCOPED_TRACE(i);
    EXPECT_EQ(messages[i]["role"], "user");
    EXPECT_TRUE(seen.insert(messages[i]["content"].get<std::string>()).second);
    const Json& request = messages[i + 1];
    EXPECT_EQ(request["role"], "assistant");
    ASSERT_EQ(request["tool_calls"].size(), 1U);
    EXPECT_EQ(messages[i + 2]["role"], "tool");
    EXPECT_EQ(messages[i + 2]["tool_call_id"], request["tool_calls"][0]["id"]);
    EXPECT_EQ(messages[i + 3], (Json{{"role", "assistant"}, {"content", "done"}}));
  }
}

// Cuts and model choices while turns run on the session: a cut either waits for no one and
// answers 409 or lands between two turns, so the transcript stays pairs of a message and its
// reply; every request asks for one of the models chosen.
TEST(Concurrency, CutsAndModelChoicesBesideTurnsKeepTheTranscriptWellFormed) {
  FakeModelServer model;
  TestServerOptions options{model.base_url()};
  options.discovery.fresh_for = std::chrono::milliseconds(0);
  TestServer server(options);
  const std::string id = server.create_session();
  const std::set<std::string> models{"nvidia/nemotron-3-nano-4b", "model-a", "model-b"};
  constexpr int CHATS = 30;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  start_chats(server, id, CHATS, threads, ok);
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      auto cut = server.post_json("/api/session/" + id + "/truncate", {{"keep", 1}});
      ASSERT_TRUE(cut);
      EXPECT_TRUE(cut->status == 200 || cut->status == 409) << cut->status << cut->body;
      auto chosen = server.post_json("/api/model", {{"model", i % 2 == 0 ? "model-a" : "model-b"}});
      ASSERT_TRUE(chosen);
      EXPECT_EQ(chosen->status, 200) << chosen->body;
      EXPECT_TRUE(models.contains(Json::parse(chosen->body).value("model", "")));
    }
  });
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(ok.load(), CHATS);
  const Json messages = server.history(id);
  ASSERT_EQ(messages.size() % 2, 1U);
  EXPECT_EQ(messages[0]["role"], "system");
  for (std::size_t i = 1; i < messages.size(); i += 2) {
    const std::string user = messages[i]["content"];
    EXPECT_EQ(messages[i + 1], (Json{{"role", "assistant"}, {"content", "You said: " + user}}));
  }
  for (const auto& request : model.requests()) {
    EXPECT_TRUE(models.contains(request.body.value("model", ""))) << request.raw_body;
  }
}

}  // namespace
