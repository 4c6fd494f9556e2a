// What the streamed turn tells besides the reply's text, against the fake model server: the
// finish reason, llama.cpp's prompt progress (asked for only from llama.cpp's server), the
// reply's rates, the tool call being written, and what the session keeps of them.

#include "support/event_stream.h"
#include "support/served_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing_support::EventStream;
using testing_support::FakeDiscovery;
using testing_support::FakeStep;
using testing_support::named;
using testing_support::StreamEvent;
using text::Json;

// Every look at the model server is a fresh one, awaited to its end: what the program learns
// of the server depends on what the fake serves, never on how fast.
testing_support::TestServerOptions patient_looks() {
  testing_support::TestServerOptions options;
  constexpr std::chrono::milliseconds PATIENT = std::chrono::minutes(1);
  options.discovery.fresh_for = std::chrono::milliseconds(0);
  options.discovery.answer_within = PATIENT;
  options.discovery.connect_timeout = PATIENT;
  options.discovery.read_timeout = PATIENT;
  return options;
}

class StreamFactsTest : public ::testing::Test, protected testing_support::ServedSession {
 protected:
  StreamFactsTest() : ServedSession(patient_looks()) {}

  Json body(const std::string& message = "hi") const {
    return {{"session_id", id}, {"message", message}};
  }

  // The server kind the program's look at the model server finds (GET /api/model).
  void serve_as(const std::string& kind) {
    FakeDiscovery discovery;
    discovery.kind = kind;
    model.discovery().set(discovery);
    ASSERT_EQ(server.get_json("/api/model").value("server", Json()),
              kind == "none" ? Json() : Json(kind));
  }

  std::vector<StreamEvent> stream_all(const FakeStep& step) {
    model.push(step);
    EventStream stream(server.port(), body());
    EXPECT_EQ(stream.status(), 200);
    std::vector<StreamEvent> events = stream.rest();
    EXPECT_FALSE(events.empty());
    EXPECT_EQ(events.empty() ? "" : events.back().name, "done");
    return events;
  }

  // The rendered route's last reply.
  Json last_rendered() {
    const Json replies = server.get_json("/api/history/" + id + "/rendered")["replies"];
    return replies.empty() ? Json() : replies.back();
  }
};

FakeStep note_call(const std::string& arguments) {
  return testing_support::tool_calls(
      Json::array({testing_support::tool_call("call_1", "save_note_to_disk", arguments)}));
}

TEST_F(StreamFactsTest, DoneAndTheRenderedReplyCarryTheLastRoundsFinishReason) {
  struct Case {
    const char* name;
    std::vector<FakeStep> steps;
    Json finish_reason;
  };
  FakeStep length = testing_support::reply("How many dimensions doe");
  length.finish_reason = "length";
  FakeStep said_tool_calls = testing_support::reply("Done.");
  said_tool_calls.finish_reason = "tool_calls";
  FakeStep plain = testing_support::reply("One plain reply, cut.");
  plain.json_reply = true;
  plain.finish_reason = "length";
  FakeStep none = testing_support::reply("No reason given.");
  none.finish_reason = nullptr;
  const std::string arguments =
      R"({"content": "x", "filename": "x.md", "folder": "F", "tags": ["a"]})";
  const std::vector<Case> cases = {
      {"stop", {testing_support::reply("Fine.")}, "stop"},
      {"cut off", {length}, "length"},
      {"as the server sent it", {said_tool_calls}, "tool_calls"},
      {"none sent", {none}, nullptr},
      {"a plain reply to the streamed request", {plain}, "length"},
      {"the last round's, after a tool round", {note_call(arguments), length}, "length"},
  };
  std::vector<std::pair<Json, Json>> kept;  // each reply's index and finish reason
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t i = 0; i + 1 < c.steps.size(); ++i) {
      model.push(c.steps[i]);
    }
    const auto events = stream_all(c.steps.back());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().data["finish_reason"], c.finish_reason);
    const Json reply = last_rendered();
    EXPECT_EQ(reply["finish_reason"], c.finish_reason);
    kept.emplace_back(reply["index"], c.finish_reason);
  }
  // Each reply keeps its own.
  const Json rendered = server.get_json("/api/history/" + id + "/rendered");
  for (const Json& reply : rendered["replies"]) {
    const auto found = std::find_if(kept.begin(), kept.end(),
                                    [&](const auto& k) { return k.first == reply["index"]; });
    ASSERT_NE(found, kept.end());
    EXPECT_EQ(reply["finish_reason"], found->second);
  }
}

TEST_F(StreamFactsTest, APlainChatReplyStaysAsItWasAndItsFactsAreUnknown) {
  FakeStep cut = testing_support::reply("cut");
  cut.finish_reason = "length";
  model.push(cut);
  auto chat = server.post_json("/api/chat", body());
  ASSERT_TRUE(chat);
  EXPECT_EQ(Json::parse(chat->body).size(), 3U);  // response, response_html, content_size
  const Json reply = last_rendered();
  EXPECT_TRUE(reply.contains("finish_reason"));
  EXPECT_TRUE(reply.contains("tokens_per_second"));
  EXPECT_TRUE(reply["tokens_per_second"].is_null());
  EXPECT_TRUE(server.get_json("/api/usage/" + id)["prompt_per_second"].is_null());
}

TEST_F(StreamFactsTest, LlamaCppsProgressIsAskedForAndRelayedInOrderBeforeTheReply) {
  serve_as("llama.cpp");
  FakeStep step = testing_support::reply("Read it all.");
  step.prompt_progress = testing_support::llama_cpp_progress(3000, 600, 512, 5);
  ASSERT_GE(step.prompt_progress.size(), 4U);
  // Held after the first progress chunk: it reaches the client while the server reads on.
  step.piece_hold = "reading";
  step.hold_after = 1;
  model.push(step);
  EventStream stream(server.port(), body());
  ASSERT_EQ(stream.status(), 200);
  const auto first = stream.next_named("progress");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data,
            (Json{{"processed", 600}, {"total", 3000}, {"cache", 600}, {"time_ms", 0}}));
  EXPECT_EQ(model.requests().back().body["return_progress"], true);
  model.release("reading");
  std::vector<StreamEvent> events{*first};
  for (const StreamEvent& event : stream.rest()) {
    events.push_back(event);
  }
  // Every progress event is one the server sent, in the order sent (a later one may stand for
  // several the client had no time for), the last one among them, all before the reply's text.
  std::size_t at = 0;
  bool text_seen = false;
  std::vector<Json> relayed;
  for (const StreamEvent& event : events) {
    if (event.name == "content" || event.name == "reasoning") {
      text_seen = true;
    }
    if (event.name != "progress") {
      continue;
    }
    EXPECT_FALSE(text_seen);
    relayed.push_back(event.data);
    while (at < step.prompt_progress.size() &&
           Json{{"processed", step.prompt_progress[at]["processed"]},
                {"total", step.prompt_progress[at]["total"]},
                {"cache", step.prompt_progress[at]["cache"]},
                {"time_ms", step.prompt_progress[at]["time_ms"]}} != event.data) {
      ++at;
    }
    ASSERT_LT(at, step.prompt_progress.size()) << event.data.dump();
  }
  EXPECT_EQ(at, step.prompt_progress.size() - 1);
  ASSERT_FALSE(relayed.empty());
  EXPECT_EQ(relayed.back()["processed"], 3000);
  EXPECT_EQ(events.back().name, "done");
  EXPECT_EQ(events.back().data["response"], "Read it all.");
}

TEST_F(StreamFactsTest, OtherServersAreNeverAskedForProgress) {
  for (const char* kind : {"none", "LM Studio", "Ollama", "vLLM"}) {
    SCOPED_TRACE(kind);
    serve_as(kind);
    FakeStep step = testing_support::reply("ok");
    step.prompt_progress = testing_support::llama_cpp_progress(100, 0, 50, 1);
    const auto events = stream_all(step);
    EXPECT_FALSE(model.requests().back().body.contains("return_progress"))
        << model.requests().back().raw_body;
    EXPECT_TRUE(named(events, "progress").empty());
  }
}

TEST_F(StreamFactsTest, RatesAreTheServersTimingsWhereItSendsThem) {
  FakeStep step = testing_support::reply("Fourteen a second.");
  step.usage = {{"prompt_tokens", 2400}, {"completion_tokens", 120}, {"total_tokens", 2520}};
  step.timings = testing_support::llama_cpp_timings(1800, 10000.0, 120, 8571.4, 600);
  const auto events = stream_all(step);
  const Json& done = events.back().data;
  EXPECT_EQ(done["prompt_per_second"], step.timings["prompt_per_second"]);
  EXPECT_EQ(done["tokens_per_second"], step.timings["predicted_per_second"]);
  EXPECT_EQ(last_rendered()["tokens_per_second"], step.timings["predicted_per_second"]);
  const Json usage = server.get_json("/api/usage/" + id);
  EXPECT_EQ(usage["prompt_per_second"], step.timings["prompt_per_second"]);
  EXPECT_EQ(usage["prompt_tokens"], 2400);
}

TEST_F(StreamFactsTest, RatesElseComeFromUsageOverTheClock) {
  FakeStep step = testing_support::reply("Counted by the client.");
  step.usage = {{"prompt_tokens", 2400}, {"completion_tokens", 120}, {"total_tokens", 2520}};
  // Held after the first piece of text, so that the writing takes a while.
  step.piece_hold = "writing";
  step.hold_after = 2;
  model.push(step);
  EventStream stream(server.port(), body());
  ASSERT_EQ(stream.status(), 200);
  // The first piece comes out (provisionally as reasoning: it might have been the reasoning).
  std::optional<StreamEvent> piece;
  do {
    piece = stream.next();
  } while (piece && piece->name != "reasoning" && piece->name != "content");
  ASSERT_TRUE(piece);
  model.release("writing");
  const auto events = stream.rest();
  ASSERT_FALSE(events.empty());
  const Json& done = events.back().data;
  ASSERT_EQ(events.back().name, "done");
  for (const char* rate : {"prompt_per_second", "tokens_per_second"}) {
    SCOPED_TRACE(rate);
    ASSERT_TRUE(done[rate].is_number()) << done.dump();
    EXPECT_GT(done[rate].get<double>(), 0);
  }
  EXPECT_EQ(last_rendered()["tokens_per_second"], done["tokens_per_second"]);
  EXPECT_EQ(server.get_json("/api/usage/" + id)["prompt_per_second"], done["prompt_per_second"]);

  // A server that sends neither: unknown, and the session forgets the earlier rate.
  const auto unknown = stream_all(testing_support::reply("No counts."));
  EXPECT_TRUE(unknown.back().data["prompt_per_second"].is_null());
  EXPECT_TRUE(unknown.back().data["tokens_per_second"].is_null());
  EXPECT_TRUE(last_rendered()["tokens_per_second"].is_null());
  EXPECT_TRUE(server.get_json("/api/usage/" + id)["prompt_per_second"].is_null());
}

TEST_F(StreamFactsTest, AToolCallIsToldAsItBeginsAndAgainWithItsFileName) {
  struct Case {
    const char* name;
    std::string arguments;
    std::vector<Json> told;
  };
  const Json begun{{"name", "save_note_to_disk"}};
  const Json named_file{{"name", "save_note_to_disk"}, {"filename", "eigen \"values\".md"}};
  const std::vector<Case> cases = {
      {"with a file name",
       R"({"content": "# Eigenvalues\n\n\"filename\": no", "filename": "eigen \"values\".md", )"
       R"("folder": "Maths", "tags": ["linear"]})",
       {begun, named_file}},
      {"without one", R"({"content": "# Eigenvalues", "folder": "Maths", "tags": ["x"]})", {begun}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStep call = note_call(c.arguments);
    // Held once the call's name is out and before its arguments come.
    call.piece_hold = std::string("arguments ") + c.name;
    call.hold_after = 2;
    model.push(call);
    model.push(testing_support::reply("Saved."));
    EventStream stream(server.port(), body("save it"));
    ASSERT_EQ(stream.status(), 200);
    const auto first = stream.next_named("tool_call");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->data, begun);
    model.release(call.piece_hold);
    std::vector<StreamEvent> events{*first};
    for (const StreamEvent& event : stream.rest()) {
      events.push_back(event);
    }
    std::vector<Json> told;
    for (const StreamEvent& event : named(events, "tool_call")) {
      told.push_back(event.data);
    }
    EXPECT_EQ(told, c.told);
    // All told while the call streamed, before it ran (a call without a file name fails as
    // the tool's arguments are bound, which ends the turn).
    const auto ran = std::find_if(events.begin(), events.end(), [](const StreamEvent& e) {
      return e.name == "tool" || e.name == "error";
    });
    ASSERT_NE(ran, events.end());
    EXPECT_TRUE(std::none_of(ran, events.end(),
                             [](const StreamEvent& e) { return e.name == "tool_call"; }));
    EXPECT_EQ(events.back().name, c.told.size() == 2 ? "done" : "error");
  }
}

}  // namespace
