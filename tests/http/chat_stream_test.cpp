// POST /api/chat/stream against the scriptable fake model server: the checks before streaming,
// the framing of the events, the html pieces, keep-alive during silence, and a turn that ends
// with the same transcript as POST /api/chat.

#include "render/render.h"
#include "support/event_stream.h"
#include "support/fake_model_server.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using testing_support::EventStream;
using testing_support::FakeModelServer;
using testing_support::FakeStep;
using testing_support::StreamEvent;
using testing_support::TestServer;
using testing_support::TestServerOptions;
using text::Json;

TestServerOptions options_for(const FakeModelServer& model) {
  TestServerOptions options;
  options.model_base_url = model.base_url();
  // Short, so that the keep-alive test needs no long silence.
  options.chat_stream.keep_alive = std::chrono::milliseconds(100);
  return options;
}

class ChatStreamTest : public ::testing::Test {
 protected:
  ChatStreamTest() : server(options_for(model)) {}

  Json message_body(const std::string& id, const Json& message) const {
    return {{"session_id", id}, {"message", message}};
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

  // Streams `message` on session `id` with the model's answer `step` held on `gate`.
  std::unique_ptr<EventStream> stream_held(const std::string& id, FakeStep step,
                                           const std::string& gate, const Json& message = "hi") {
    step.hold = gate;
    model.push(std::move(step));
    auto stream = std::make_unique<EventStream>(server.port(), message_body(id, message));
    EXPECT_EQ(stream->status(), 200);
    return stream;
  }

  FakeModelServer model;
  TestServer server;
};

std::vector<StreamEvent> named(const std::vector<StreamEvent>& events, std::string_view name) {
  std::vector<StreamEvent> found;
  for (const StreamEvent& event : events) {
    if (event.name == name) {
      found.push_back(event);
    }
  }
  return found;
}

std::string joined_text(const std::vector<StreamEvent>& events, std::string_view name) {
  std::string text;
  for (const StreamEvent& event : named(events, name)) {
    text += event.data.at("text").get<std::string>();
  }
  return text;
}

// What the html events add up to: every append, then the last tail.
std::string shown_html(const std::vector<StreamEvent>& events) {
  std::string html;
  std::string tail;
  for (const StreamEvent& event : named(events, "html")) {
    html += event.data.at("append").get<std::string>();
    tail = event.data.at("tail").get<std::string>();
  }
  return html + tail;
}

TEST_F(ChatStreamTest, RefusalsBeforeStreamingMatchTheChatRoute) {
  const std::string id = server.create_session();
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

TEST_F(ChatStreamTest, ReplyHeadIsAnUncompressedEventStream) {
  const std::string id = server.create_session();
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
  const auto stream =
      stream_held(server.create_session(), testing_support::reply("At last."), "silence");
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
  const std::string id = server.create_session();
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

}  // namespace
