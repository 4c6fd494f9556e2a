// POST /api/chat/stream against the scriptable fake model server: the checks before streaming,
// the framing of the events, the html pieces, keep-alive during silence, and a turn that ends
// with the same transcript as POST /api/chat.

#include "render/render.h"
#include "support/event_stream.h"
#include "support/served_session.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using testing_support::EventStream;
using testing_support::FakeModelServer;
using testing_support::FakeStep;
using testing_support::joined_text;
using testing_support::named;
using testing_support::shown_html;
using testing_support::StreamEvent;
using testing_support::TestServer;
using testing_support::TestServerOptions;
using text::Json;

TestServerOptions stream_options() {
  TestServerOptions options;
  // Short, so that the keep-alive test needs no long silence.
  options.chat_stream.keep_alive = std::chrono::milliseconds(100);
  return options;
}

// Each test starts with the fake model, the server and the session `id`.
class ChatStreamTest : public ::testing::Test, protected testing_support::ServedSession {
 protected:
  ChatStreamTest() : ServedSession(stream_options()) {}

  Json message_body(const std::string& session, const Json& message) const {
    return {{"session_id", session}, {"message", message}};
  }

  // The same step answered through /api/chat on one session and streamed on another: the
  // chat reply, the stream's events and both transcripts.
  struct Twin {
    Json chat_reply;
    std::vector<StreamEvent> events;
    Json chat_history;
    Json stream_history;
  };
  Twin run_twin(const std::vector<FakeStep>& steps, const std::string& message = "hi") {
    Twin twin;
    const std::string chat_id = server.create_session();
    for (const FakeStep& step : steps) {
      model.push(step);
    }
    auto chat = server.post_json("/api/chat", message_body(chat_id, message));
    EXPECT_TRUE(chat);
    twin.chat_reply = Json::parse(chat->body);
    twin.chat_history = server.history(chat_id);

    const std::string stream_id = server.create_session();
    for (const FakeStep& step : steps) {
      model.push(step);
    }
    EventStream stream(server.port(), message_body(stream_id, message));
    EXPECT_EQ(stream.status(), 200);
    twin.events = stream.rest();
    EXPECT_TRUE(stream.ended_cleanly());
    twin.stream_history = server.history(stream_id);
    return twin;
  }

  // Streams `message` on `session` with the model's answer `step` held on `gate`.
  std::unique_ptr<EventStream> stream_held(const std::string& session, FakeStep step,
                                           const std::string& gate, const Json& message = "hi") {
    step.hold = gate;
    model.push(std::move(step));
    auto stream = std::make_unique<EventStream>(server.port(), message_body(session, message));
    EXPECT_EQ(stream->status(), 200);
    return stream;
  }

  // Whether the streamed turn asked the model to stream: the tests below that need a real
  // stream skip while the turn is still the placeholder that runs the whole turn first.
  bool model_asked_to_stream() const {
    const auto requests = model.requests();
    return !requests.empty() && requests.back().body.value("stream", false);
  }
};

TEST_F(ChatStreamTest, RefusalsBeforeStreamingMatchTheChatRoute) {
  struct Case {
    const char* name;
    std::string body;
    std::string extra_headers;
  };
  const std::vector<Case> cases = {
      {"unknown session with no message", R"({"session_id": "nope"})", ""},
      {"unknown session", R"({"session_id": "nope", "message": "hi"})", ""},
      {"no session", R"({"message": "hi"})", ""},
      {"no message", R"({"session_id": ")" + id + R"("})", ""},
      {"blank message", R"({"session_id": ")" + id + R"(", "message": " \n\t"})", ""},
      {"message not text", R"({"session_id": ")" + id + R"(", "message": ["hi"]})", ""},
      {"body not an object", "[1, 2]", ""},
      {"body nested too deeply", std::string(300, '[') + std::string(300, ']'), ""},
      {"another site", R"({"session_id": ")" + id + R"(", "message": "hi"})",
       "Origin: http://evil.example\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers headers;
    if (!c.extra_headers.empty()) {
      headers.emplace("Origin", "http://evil.example");
    }
    auto chat = server.client().Post("/api/chat", headers, c.body, "application/json");
    auto stream = server.client().Post("/api/chat/stream", headers, c.body, "application/json");
    ASSERT_TRUE(chat);
    ASSERT_TRUE(stream);
    EXPECT_GE(chat->status, 400);
    EXPECT_EQ(stream->status, chat->status);
    EXPECT_EQ(stream->body, chat->body);
    EXPECT_EQ(stream->get_header_value("Content-Type"), chat->get_header_value("Content-Type"));
  }
  EXPECT_EQ(server.history(id).size(), 1U);
  EXPECT_EQ(model.request_count(), 0U);
}

TEST_F(ChatStreamTest, EventsAreFramedAndDoneMatchesTheChatReply) {
  const std::string answer = "# Title\n\nSome **bold** text.\n\n```cpp\nint x;\n\nint y;\n```\n";
  const Twin twin = run_twin({testing_support::reply(answer)});
  ASSERT_FALSE(twin.events.empty());
  for (const StreamEvent& event : twin.events) {
    SCOPED_TRACE(event.name + ": " + event.raw_data);
    EXPECT_TRUE(event.name == "content" || event.name == "html" || event.name == "done" ||
                event.name == "reasoning");
    EXPECT_FALSE(event.data.is_discarded());
  }
  EXPECT_EQ(twin.events.back().name, "done");
  EXPECT_EQ(named(twin.events, "done").size(), 1U);
  EXPECT_EQ(joined_text(twin.events, "content"), answer);
  const Json& done = twin.events.back().data;
  EXPECT_EQ(done["response"], twin.chat_reply["response"]);
  EXPECT_EQ(done["response_html"], twin.chat_reply["response_html"]);
  EXPECT_EQ(done["content_size"], twin.chat_reply["content_size"]);
  EXPECT_EQ(done["reasoning"], "");
  EXPECT_FALSE(done.contains("stopped"));
  EXPECT_EQ(shown_html(twin.events), render::render_markdown_safe(answer));
  EXPECT_EQ(twin.stream_history, twin.chat_history);
}

// How often `needle` occurs in `text`.
std::size_t occurrences(const std::string& text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

TEST_F(ChatStreamTest, CodeLanguagesGoBesideTheHtmlOfEachPieceAndOfDone) {
  const std::string answer =
      "```python\nprint(1)\n```\n\nText.\n\n```\nplain\n```\n\n"
      "```<script>alert(1)</script>\nx\n```\n\n- item\n\n  ```c++\n  int x;\n  ```\n";
  const Json expected{"python", nullptr, nullptr, "c++"};
  ASSERT_EQ(render::render_reply(answer).code_languages, expected);
  FakeStep step = testing_support::reply(answer);
  step.piece_chars = 3;
  const Twin twin = run_twin({step});
  Json streamed = Json::array();
  for (const StreamEvent& event : named(twin.events, "html")) {
    SCOPED_TRACE(event.raw_data);
    const std::string append = event.data.at("append").get<std::string>();
    // One entry per code block of this append, and the member only when it has some.
    const std::size_t blocks = occurrences(append, "<pre><code>");
    ASSERT_EQ(event.data.contains("code_languages"), blocks > 0);
    if (blocks > 0) {
      ASSERT_EQ(event.data["code_languages"].size(), blocks);
      for (const Json& language : event.data["code_languages"]) {
        streamed.push_back(language);
      }
    }
  }
  EXPECT_EQ(streamed, expected);
  const Json& done = twin.events.back().data;
  EXPECT_EQ(done["code_languages"], expected);
  EXPECT_EQ(done["response_html"], twin.chat_reply["response_html"]);
  EXPECT_EQ(done["response_html"].get<std::string>().find("class"), std::string::npos);
  // The plain chat reply stays as it was.
  EXPECT_FALSE(twin.chat_reply.contains("code_languages"));
  EXPECT_EQ(twin.chat_reply.size(), 3U);

  // A reply without code blocks has no such member anywhere.
  const Twin plain = run_twin({testing_support::reply("No code, only `inline` code.")});
  for (const StreamEvent& event : plain.events) {
    EXPECT_FALSE(event.data.contains("code_languages")) << event.raw_data;
  }
}

TEST_F(ChatStreamTest, ReplyHeadIsAnUncompressedEventStream) {
  model.push(testing_support::reply(std::string(4000, 'a')));
  // A browser asks for compression; a compressed stream would hold events back.
  EventStream stream(server.port(), message_body(id, "hi"),
                     "Accept-Encoding: gzip, deflate, br\r\nOrigin: http://127.0.0.1:" +
                         std::to_string(server.port()) + "\r\n");
  ASSERT_EQ(stream.status(), 200);
  EXPECT_EQ(stream.header("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(stream.header("Cache-Control"), "no-store");
  EXPECT_EQ(stream.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(stream.header("Content-Encoding"), "");
  const std::vector<StreamEvent> events = stream.rest();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "done");
  EXPECT_TRUE(stream.ended_cleanly());
}

TEST_F(ChatStreamTest, AFailedTurnEndsWithTheChatRoutesError) {
  FakeStep failure;
  failure.status = 500;
  failure.raw_body = R"({"error": {"message": "model crashed"}})";
  const Twin twin = run_twin({failure});
  ASSERT_FALSE(twin.events.empty());
  EXPECT_EQ(twin.events.back().name, "error");
  EXPECT_EQ(twin.events.back().data, twin.chat_reply);
  EXPECT_EQ(named(twin.events, "done").size(), 0U);
  EXPECT_EQ(twin.stream_history, twin.chat_history);
}

TEST_F(ChatStreamTest, KeepAliveCommentsGoOutWhileTheModelIsSilent) {
  const auto stream = stream_held(id, testing_support::reply("At last."), "silence");
  // Two comments in a row while the model has not answered.
  for (int i = 0; i < 2; ++i) {
    const std::optional<StreamEvent> event = stream->next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->name, "");
    EXPECT_EQ(event->comment, "keep-alive");
  }
  model.release("silence");
  const std::optional<StreamEvent> done = stream->next_named("done");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->data["response"], "At last.");
}

TEST_F(ChatStreamTest, TheUserMessageIsStoredTrimmedBeforeTheModelAnswers) {
  const auto stream = stream_held(id, testing_support::reply("Answer."), "reader", "  question \n");
  // A reload meanwhile shows the message.
  while (model.held().empty()) {
    ASSERT_TRUE(stream->next());  // keep-alive comments while the turn starts
  }
  const Json history = server.history(id);
  ASSERT_EQ(history.size(), 2U);
  EXPECT_EQ(history[1], (Json{{"role", "user"}, {"content", "question"}}));
  model.release("reader");
  ASSERT_TRUE(stream->next_named("done"));
  EXPECT_EQ(server.history(id).size(), 3U);
}

// The transcript with the text of tool results left out: two turns that save the same note
// find different files there.
Json without_tool_results(Json history) {
  for (Json& entry : history) {
    if (entry.value("role", "") == "tool") {
      entry["content"] = "";
    }
  }
  return history;
}

struct ShapeCase {
  const char* name;
  std::vector<FakeStep> steps;
  std::string reasoning;  // the done event's reasoning
  // Not empty: the stream ends with an error (not done) containing this, and the turn stores
  // what a failed /api/chat turn stores.
  std::string stream_error;
};

FakeStep with(FakeStep step, const std::function<void(FakeStep&)>& change) {
  change(step);
  return step;
}

std::vector<ShapeCase> shape_cases() {
  using testing_support::reply;
  const std::string answer =
      "## Waves\n\nA wave carries **energy**, not matter: \u00e9t\u00e9 \u2014 "
      "\U0001F30A.\n\n```\nv = f * lambda\n\n```\n\n- one\n- two\n";
  const Json call = testing_support::tool_call(
      "call_1", "save_note_to_disk",
      R"({"folder": "physics", "filename": "waves", "content": "# Waves\n\nNotes.", "tags": ["a"]})");
  return {
      {"pieces of four characters", {reply(answer)}, "", ""},
      {"one piece", {with(reply(answer), [](FakeStep& s) { s.piece_chars = 0; })}, "", ""},
      {"writes split anywhere, in UTF-8 characters too",
       {with(reply(answer), [](FakeStep& s) { s.write_bytes = 3; })},
       "",
       ""},
      {"the server answers one JSON reply",
       {with(reply(answer), [](FakeStep& s) { s.json_reply = true; })},
       "",
       ""},
      {"a finish reason without [DONE]",
       {with(reply(answer), [](FakeStep& s) { s.stream_end = "no_done"; })},
       "",
       ""},
      {"reasoning_content deltas",
       {with(reply(answer), [](FakeStep& s) { s.reasoning = "Think about waves."; })},
       "Think about waves.",
       ""},
      {"reasoning deltas",
       {with(reply(answer),
             [](FakeStep& s) {
               s.reasoning = "Think.";
               s.reasoning_field = "reasoning";
             })},
       "Think.",
       ""},
      {"a think block in the content", {reply("<think>Hmm.</think>" + answer)}, "Hmm.", ""},
      {"a lone closing think tag", {reply("Hmm, waves.</think>" + answer)}, "Hmm, waves.", ""},
      {"a tool call in fragments, then the answer",
       {testing_support::tool_calls(Json::array({call})), reply("Saved.")},
       "",
       ""},
      {"a tool call in one piece",
       {with(testing_support::tool_calls(Json::array({call})),
             [](FakeStep& s) { s.whole_tool_calls = true; }),
        reply("Saved.")},
       "",
       ""},
      {"an error status before the stream",
       {with(reply(answer),
             [](FakeStep& s) {
               s.status = 500;
               s.raw_body = R"({"error": {"message": "model crashed"}})";
             })},
       "",
       "Agent error: "},
      {"an error object in the stream",
       {with(reply(answer),
             [](FakeStep& s) {
               s.stream_error = Json{{"message", "overloaded"}};
             })},
       "",
       "Agent error: "},
      {"an error line in the stream",
       {with(reply(answer), [](FakeStep& s) { s.stream_error = "overloaded"; })},
       "",
       "Agent error: "},
      {"a stream cut off",
       {with(reply(answer), [](FakeStep& s) { s.stream_end = "cut"; })},
       "",
       "closed the stream before the reply was complete"},
  };
}

TEST_F(ChatStreamTest, StreamShapesEndAsTheChatRouteEndsTheSameReply) {
  for (const ShapeCase& c : shape_cases()) {
    SCOPED_TRACE(c.name);
    const Twin twin = run_twin(c.steps, "tell me about waves");
    if (!model_asked_to_stream()) {
      GTEST_SKIP() << "the streamed turn does not stream from the model yet";
    }
    ASSERT_FALSE(twin.events.empty());
    for (const StreamEvent& event : twin.events) {
      EXPECT_FALSE(event.data.is_discarded()) << event.raw_data;
    }
    const StreamEvent& last = twin.events.back();
    if (!c.stream_error.empty()) {
      ASSERT_EQ(last.name, "error") << last.raw_data;
      EXPECT_NE(last.data["error"].get<std::string>().find(c.stream_error), std::string::npos)
          << last.raw_data;
      EXPECT_TRUE(named(twin.events, "done").empty());
      // What a failed turn stores: the user message and the tool rounds run before.
      const Json& history = twin.stream_history;
      ASSERT_EQ(history.size(), 2U);
      EXPECT_EQ(history[1], (Json{{"role", "user"}, {"content", "tell me about waves"}}));
      continue;
    }
    ASSERT_EQ(last.name, "done") << last.raw_data;
    const Json& done = last.data;
    EXPECT_EQ(done["response"], twin.chat_reply["response"]);
    EXPECT_EQ(done["content_size"], twin.chat_reply["content_size"]);
    EXPECT_EQ(done["reasoning"], c.reasoning);
    const std::string shown_answer = joined_text(twin.events, "content");
    EXPECT_EQ(done["response_html"], render::render_markdown_safe(shown_answer));
    EXPECT_EQ(shown_html(twin.events), render::render_markdown_safe(shown_answer));
    if (!c.reasoning.empty()) {
      EXPECT_EQ(joined_text(twin.events, "reasoning"), c.reasoning);
    }
    if (c.reasoning.empty() && twin.chat_reply["response"].is_string() &&
        twin.chat_reply["response"].get<std::string>().find("think>") == std::string::npos) {
      EXPECT_EQ(shown_answer, twin.chat_reply["response"]);
    }
    EXPECT_EQ(without_tool_results(twin.stream_history), without_tool_results(twin.chat_history));
    // Every tool run is reported with the result the model received.
    const std::vector<StreamEvent> tools = named(twin.events, "tool");
    std::vector<Json> results;
    for (const Json& entry : twin.stream_history) {
      if (entry.value("role", "") == "tool") {
        results.push_back(entry["content"]);
      }
    }
    ASSERT_EQ(tools.size(), results.size());
    for (std::size_t i = 0; i < tools.size(); ++i) {
      EXPECT_EQ(tools[i].data["name"], "save_note_to_disk");
      EXPECT_TRUE(tools[i].data["arguments"].is_object());
      EXPECT_EQ(tools[i].data["result"], results[i]);
    }
  }
}

TEST_F(ChatStreamTest, StopWhileTheModelStreamsKeepsTheTextSoFarAndFreesTheSession) {
  FakeStep long_reply = testing_support::reply(std::string(400, 'w'));
  long_reply.piece_hold = "rest";
  long_reply.hold_after = 4;
  model.push(long_reply);
  {
    EventStream stream(server.port(), message_body(id, "hi"));
    ASSERT_EQ(stream.status(), 200);
    // Text before any sign of reasoning comes as provisional reasoning.
    const std::optional<StreamEvent> first = stream.next_named("reasoning");
    if (!model_asked_to_stream()) {
      GTEST_SKIP() << "the streamed turn does not stream from the model yet";
    }
    ASSERT_TRUE(first);
    stream.close();  // the page's Stop
  }
  ASSERT_TRUE(model.wait_for_client_closes(1, std::chrono::seconds(30)));
  // The session is free at once: the next turn runs while the first reply is still held.
  model.push(testing_support::reply("Next."));
  EventStream next(server.port(), message_body(id, "again"));
  ASSERT_EQ(next.status(), 200);
  const std::optional<StreamEvent> done = next.next_named("done");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->data["response"], "Next.");
  const Json history = server.history(id);
  ASSERT_EQ(history.size(), 5U) << history.dump();
  EXPECT_EQ(history[2]["role"], "assistant");
  const std::string partial = history[2]["content"].get<std::string>();
  EXPECT_FALSE(partial.empty());
  EXPECT_EQ(partial, std::string(partial.size(), 'w'));
  EXPECT_LT(partial.size(), 400U);
  EXPECT_EQ(history[3], (Json{{"role", "user"}, {"content", "again"}}));
  EXPECT_EQ(history[4], (Json{{"role", "assistant"}, {"content", "Next."}}));
}

TEST_F(ChatStreamTest, StopWhileTheModelIsSilentClosesTheModelConnection) {
  {
    const auto stream = stream_held(id, testing_support::reply("Too late."), "prompt");
    while (model.held().empty()) {
      ASSERT_TRUE(stream->next());  // keep-alive comments while the model reads the prompt
    }
    if (!model_asked_to_stream()) {
      model.release("prompt");
      GTEST_SKIP() << "the streamed turn does not stream from the model yet";
    }
    stream->close();
  }
  ASSERT_TRUE(model.wait_for_client_closes(1, std::chrono::seconds(30)));
  model.push(testing_support::reply("Now."));
  auto chat = server.post_json("/api/chat", message_body(id, "again"));
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->status, 200);
  const Json history = server.history(id);
  // No answer text had arrived: the stopped turn left its user message only.
  ASSERT_EQ(history.size(), 4U) << history.dump();
  EXPECT_EQ(history[1], (Json{{"role", "user"}, {"content", "hi"}}));
  EXPECT_EQ(history[2], (Json{{"role", "user"}, {"content", "again"}}));
}

TEST(ChatStreamServerStop, StoppingTheServerEndsARunningStreamedTurn) {
  FakeModelServer model;
  TestServerOptions options = stream_options();
  options.model_base_url = model.base_url();
  auto server = std::make_unique<TestServer>(options);
  FakeStep held = testing_support::reply("Never sent.");
  held.hold = "forever";
  model.push(held);
  EventStream stream(server->port(), {{"session_id", server->create_session()}, {"message", "hi"}});
  ASSERT_EQ(stream.status(), 200);
  while (model.held().empty()) {
    ASSERT_TRUE(stream.next());
  }
  const auto requests = model.requests();
  if (requests.empty() || !requests.back().body.value("stream", false)) {
    model.release("forever");
    GTEST_SKIP() << "the streamed turn does not stream from the model yet";
  }
  // Returns only once every connection thread has ended, the streaming one included.
  server.reset();
  EXPECT_TRUE(model.wait_for_client_closes(1, std::chrono::seconds(30)));
  EXPECT_FALSE(stream.next_named("done"));
  EXPECT_FALSE(stream.ended_cleanly());
}

}  // namespace
