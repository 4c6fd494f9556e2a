// POST /api/model: the model every later request asks for, one of those the server serves.

#include "support/event_stream.h"
#include "support/served_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using testing_support::FakeDiscovery;
using text::Json;

constexpr std::chrono::milliseconds PATIENT = std::chrono::minutes(1);

// A look is kept for an hour unless something makes it stale, and is awaited to its end.
testing_support::TestServerOptions keeping_looks() {
  testing_support::TestServerOptions options;
  options.discovery.fresh_for = std::chrono::hours(1);
  options.discovery.answer_within = PATIENT;
  options.discovery.connect_timeout = PATIENT;
  options.discovery.read_timeout = PATIENT;
  return options;
}

class ModelChoiceRoute : public ::testing::Test, protected testing_support::ServedSession {
 protected:
  ModelChoiceRoute() : ServedSession(keeping_looks()) {}

  void serve(const std::string& kind) {
    FakeDiscovery discovery;
    discovery.kind = kind;
    model.discovery().set(discovery);
  }
  httplib::Result choose(const Json& body) const { return server.post_json("/api/model", body); }
  Json report() const { return server.get_json("/api/model"); }
  // The model the last chat request asked for, after a turn of `message`.
  Json asked_after_turn() {
    auto result = server.post_json("/api/chat", {{"session_id", id}, {"message", "hi"}});
    EXPECT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    return model.requests().back().body["model"];
  }
};

TEST_F(ModelChoiceRoute, AServedModelIsAskedForByEveryLaterRequest) {
  serve("LM Studio");
  const Json before = report();
  EXPECT_EQ(before["model"], "nvidia/nemotron-3-nano-4b");
  EXPECT_EQ(before["context_window"], 8192);

  auto chosen = choose({{"model", "qwen/qwen3-4b"}});
  ASSERT_TRUE(chosen);
  ASSERT_EQ(chosen->status, 200) << chosen->body;
  const Json state = Json::parse(chosen->body);
  // The state is looked at again for the new model, however recent the last look was: LM
  // Studio tells the window of its loaded model only, which this one is not.
  EXPECT_EQ(state["model"], "qwen/qwen3-4b");
  EXPECT_EQ(state["model_served"], true);
  EXPECT_EQ(state["context_window"], nullptr);
  EXPECT_EQ(state["served_models"], before["served_models"]);
  EXPECT_EQ(report(), state);

  EXPECT_EQ(asked_after_turn(), "qwen/qwen3-4b");
  testing_support::EventStream stream(server.port(), {{"session_id", id}, {"message", "again"}});
  ASSERT_EQ(stream.rest().back().name, "done");
  EXPECT_EQ(model.requests().back().body["model"], "qwen/qwen3-4b");

  // The token count names it too.
  model.serve_tokenize();
  server.dir().write_file("context_files/a.md", "one two");
  EXPECT_EQ(server.get_json("/api/context/preview?session_id=" + id)["token_count"],
            "model server");
  ASSERT_EQ(model.tokenize_requests().size(), 1U);
  EXPECT_EQ(model.tokenize_requests()[0].body["model"], "qwen/qwen3-4b");

  // And back: the loaded model's window is told again.
  auto back = choose({{"model", "nvidia/nemotron-3-nano-4b"}});
  ASSERT_TRUE(back);
  EXPECT_EQ(Json::parse(back->body)["context_window"], 8192);
}

TEST_F(ModelChoiceRoute, AModelTheServerDoesNotServeIsRefusedAndChangesNothing) {
  serve("Ollama");
  const Json before = report();
  struct Case {
    const char* name;
    Json body;
  };
  const Case cases[] = {
      {"not served", {{"model", "llama-9"}}},
      {"served under another case", {{"model", "QWEN/QWEN3-4B"}}},
      {"not a text", {{"model", 3}}},
      {"empty", {{"model", ""}}},
      {"a line break", {{"model", "qwen/qwen3-4b\n"}}},
      {"missing", Json::object()},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    auto result = choose(test.body);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 400);
    EXPECT_TRUE(Json::parse(result->body)["error"].is_string()) << result->body;
  }
  EXPECT_EQ(Json::parse(choose({{"model", "llama-9"}})->body)["error"],
            "The model server does not serve llama-9. It serves: nvidia/nemotron-3-nano-4b, "
            "qwen/qwen3-4b.");
  auto not_json = server.client().Post("/api/model", "qwen", "application/json");
  ASSERT_TRUE(not_json);
  EXPECT_EQ(not_json->status, 400);
  EXPECT_EQ(report(), before);
  EXPECT_EQ(asked_after_turn(), "nvidia/nemotron-3-nano-4b");
}

// A server that lists no models (or cannot be asked) takes any name: the program cannot know
// better than the student.
TEST_F(ModelChoiceRoute, AnyNameIsTakenWhenTheServerListsNone) {
  serve("none");
  EXPECT_EQ(report()["served_models"], nullptr);
  auto chosen = choose({{"model", "my-own-model"}});
  ASSERT_TRUE(chosen);
  ASSERT_EQ(chosen->status, 200) << chosen->body;
  EXPECT_EQ(Json::parse(chosen->body)["model"], "my-own-model");
  EXPECT_EQ(Json::parse(chosen->body)["model_served"], nullptr);
  EXPECT_EQ(asked_after_turn(), "my-own-model");
}

// llama.cpp serving one model answers to any name: the report names the file it serves, the
// page gives no warning, and its one id can be chosen.
TEST_F(ModelChoiceRoute, LlamaCppServingOneModelNamesItsFile) {
  serve("llama.cpp");
  const Json before = report();
  EXPECT_EQ(before["served_models"], Json::array({"models/Qwen3-4B-Q4_K_M.gguf"}));
  EXPECT_EQ(before["model_served"], false);
  EXPECT_EQ(before["model_file"], "models/Qwen3-4B-Q4_K_M.gguf");
  auto chosen = choose({{"model", "models/Qwen3-4B-Q4_K_M.gguf"}});
  ASSERT_TRUE(chosen);
  ASSERT_EQ(chosen->status, 200) << chosen->body;
  EXPECT_EQ(Json::parse(chosen->body)["model_served"], true);
  EXPECT_EQ(Json::parse(chosen->body)["context_window"], 8192);
  EXPECT_EQ(asked_after_turn(), "models/Qwen3-4B-Q4_K_M.gguf");
}

}  // namespace
