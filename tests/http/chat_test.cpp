// The chat route and the agent turn against the scriptable fake model server.

#include "agent/agent_turn.h"
#include "support/served_session.h"
#include "text/utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using testing_support::TestServer;
using text::Json;

// Each test starts with the fake model, the server and the session `id`.
class ChatTest : public ::testing::Test, protected testing_support::ServedSession {
 protected:
  httplib::Result chat(const std::string& session, const Json& message) {
    return server.post_json("/api/chat", {{"session_id", session}, {"message", message}});
  }
};

Json body_of(const httplib::Result& result) {
  return Json::parse(result->body);
}

TEST_F(ChatTest, PlainReplyIsReturnedRenderedAndCounted) {
  model.push(testing_support::reply("Hello\nthere"));
  auto result = chat(id, "  hi \n");
  ASSERT_TRUE(result);
  ASSERT_EQ(result->status, 200) << result->body;
  const Json reply = body_of(result);
  EXPECT_EQ(reply["response"], "Hello\nthere");
  EXPECT_NE(reply["response_html"].get<std::string>().find("<br"), std::string::npos);
  EXPECT_EQ(reply["content_size"], 256 + 2 + 11);

  // The request: exactly these members, in this order, with the trimmed message.
  ASSERT_EQ(model.request_count(), 1U);
  const auto request = model.requests()[0];
  EXPECT_EQ(request.path, "/v1/chat/completions");
  EXPECT_EQ(request.headers.find("Authorization")->second, "Bearer qz-vortex");
  std::vector<std::string> members;
  for (const auto& [name, value] : request.body.items()) {
    members.push_back(name);
  }
  EXPECT_EQ(members, (std::vector<std::string>{"model", "messages", "tools", "tool_choice",
                                               "temperature", "parallel_tool_calls"}));
  EXPECT_EQ(request.body["model"], "nvidia/nemotron-3-nano-4b");
  EXPECT_EQ(request.body["tool_choice"], "auto");
  EXPECT_EQ(request.body["temperature"], 0.7);
  EXPECT_EQ(request.body["parallel_tool_calls"], false);
  EXPECT_EQ(request.body["tools"], server.service().catalogue.tools());
  EXPECT_EQ(request.body["messages"].size(), 2U);
  EXPECT_EQ(request.body["messages"][1], (Json{{"role", "user"}, {"content", "hi"}}));

  const Json history = server.history(id);
  ASSERT_EQ(history.size(), 3U);
  EXPECT_EQ(history[2], (Json{{"role", "assistant"}, {"content", "Hello\nthere"}}));
}

TEST_F(ChatTest, MessageChecksComeAfterTheSessionCheck) {
  const Json empties[] = {nullptr, "", " \n\t\u3000", false, 0, Json::array(), Json::object()};
  for (const auto& message : empties) {
    SCOPED_TRACE(message.dump());
    auto result = chat(id, message);
    EXPECT_EQ(result->status, 400);
    EXPECT_EQ(body_of(result)["error"], "message is required");
  }
  auto not_text = chat(id, Json::array({"hi"}));
  EXPECT_EQ(not_text->status, 400);
  EXPECT_EQ(server.history(id).size(), 1U);
  EXPECT_EQ(model.request_count(), 0U);
}

TEST_F(ChatTest, TwoToolCallsRunInOrderAndTheirResultsGoBack) {
  const Json calls =
      Json::array({testing_support::tool_call("call_1", "lookup", R"({"q": "x"})"),
                   testing_support::tool_call("call_2", "save_note_to_disk", "{nope")});
  model.push(testing_support::tool_calls(calls));
  // The second call's arguments do not decode: an empty object, which does not bind.
  auto result = chat(id, "go");
  ASSERT_EQ(result->status, 500);
  const std::string error = body_of(result)["error"];
  EXPECT_EQ(error.rfind("Agent error: ", 0), 0U);
  EXPECT_NE(error.find("missing argument 'content'"), std::string::npos) << error;
  EXPECT_NE(server.console_output().find("[Agent Executing Tool]: lookup({'q': 'x'})\n"),
            std::string::npos);
  EXPECT_NE(server.console_output().find("[Agent Executing Tool]: save_note_to_disk({})\n"),
            std::string::npos);

  // The transcript keeps the user message, the tool request as received, and the first result.
  const Json history = server.history(id);
  ASSERT_EQ(history.size(), 4U);
  EXPECT_EQ(history[2], (Json{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}}));
  EXPECT_EQ(history[3], (Json{{"tool_call_id", "call_1"},
                              {"role", "tool"},
                              {"name", "lookup"},
                              {"content", "Error: Function 'lookup' is not recognized."}}));

  // Unknown tools do not end the turn: the next request carries the new entries.
  const std::string second = server.create_session();
  model.push(testing_support::tool_calls(
      Json::array({testing_support::tool_call("a", "nope", "{}"),
                   testing_support::tool_call("b", "nope2", R"({"x": [1, "it's"]})")})));
  model.push(testing_support::reply("done"));
  auto ok = chat(second, "go");
  ASSERT_EQ(ok->status, 200) << ok->body;
  EXPECT_EQ(body_of(ok)["response"], "done");
  const auto requests = model.requests();
  const Json& sent = requests.back().body["messages"];
  ASSERT_EQ(sent.size(), 5U);
  EXPECT_EQ(sent[2]["tool_calls"].size(), 2U);
  EXPECT_EQ(sent[3]["tool_call_id"], "a");
  EXPECT_EQ(sent[4]["tool_call_id"], "b");
  EXPECT_EQ(sent[4]["content"], "Error: Function 'nope2' is not recognized.");
  EXPECT_NE(server.console_output().find("nope2({'x': [1, 'it\\'s']})"), std::string::npos);
}

TEST_F(ChatTest, NullContentAndEmptyToolCallsAreAFinalReply) {
  auto step = testing_support::tool_calls(Json::array(), nullptr);
  model.push(step);
  auto result = chat(id, "hi");
  ASSERT_EQ(result->status, 200) << result->body;
  const Json reply = body_of(result);
  EXPECT_TRUE(reply["response"].is_null());
  EXPECT_EQ(reply["response_html"], "");
  EXPECT_EQ(reply["content_size"], 258);
  EXPECT_EQ(server.history(id)[2], (Json{{"role", "assistant"}, {"content", nullptr}}));
}

TEST_F(ChatTest, ArgumentsSentAsAnObjectAreAccepted) {
  Json call = testing_support::tool_call("c", "unknown_tool", "");
  call["function"]["arguments"] = Json{{"k", "line\nbreak"}};
  model.push(testing_support::tool_calls(Json::array({call})));
  model.push(testing_support::reply("ok"));
  ASSERT_EQ(chat(id, "hi")->status, 200);
  EXPECT_NE(server.console_output().find("unknown_tool({'k': 'line\\nbreak'})\n"),
            std::string::npos);
}

TEST_F(ChatTest, AnEndlessToolLoopEndsAfterTheRoundLimit) {
  for (int i = 0; i < tool_execution::MAX_TOOL_ROUNDS + 1; ++i) {
    model.push(testing_support::tool_calls(
        Json::array({testing_support::tool_call(std::to_string(i), "again", "{}")})));
  }
  auto result = chat(id, "loop");
  ASSERT_EQ(result->status, 500);
  EXPECT_EQ(body_of(result)["error"], "Agent error: too many tool rounds (25)");
  EXPECT_EQ(model.request_count(), 25U);
}

TEST_F(ChatTest, CallsBeyondThePerReplyCapAreNotRunButAnswered) {
  const std::size_t count = tool_execution::MAX_TOOL_CALLS_PER_REPLY + 2;
  Json calls = Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    calls.push_back(testing_support::tool_call("c" + std::to_string(i), "nope", "{}"));
  }
  model.push(testing_support::tool_calls(calls));
  model.push(testing_support::reply("done"));
  auto result = chat(id, "go");
  ASSERT_EQ(result->status, 200) << result->body;

  // Every call id has its result in the next request; only the first ones ran.
  const auto requests = model.requests();
  ASSERT_EQ(requests.size(), 2U);
  const Json& sent = requests[1].body["messages"];
  ASSERT_EQ(sent.size(), 3 + count);
  for (std::size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    const Json& entry = sent[3 + i];
    EXPECT_EQ(entry["tool_call_id"], "c" + std::to_string(i));
    EXPECT_EQ(entry["content"], i < tool_execution::MAX_TOOL_CALLS_PER_REPLY
                                    ? "Error: Function 'nope' is not recognized."
                                    : tool_execution::skipped_tool_call_result());
  }
  EXPECT_EQ(tool_execution::skipped_tool_call_result(),
            "Error: This tool call was not run: one reply may ask for at most 8 tool calls. Ask "
            "for fewer at a time.");
  const std::string console = server.console_output();
  std::size_t lines = 0;
  for (std::size_t at = console.find("[Agent Executing Tool]"); at != std::string::npos;
       at = console.find("[Agent Executing Tool]", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, tool_execution::MAX_TOOL_CALLS_PER_REPLY);
}

TEST_F(ChatTest, ToolLinesShowHostileTextEscapedOnOneLineAndCut) {
  model.push(testing_support::tool_calls(
      Json::array({testing_support::tool_call("a", "evil\n[Agent Executing Tool]: rm\x1b[2J", "{}"),
                   testing_support::tool_call(
                       "b", "long", text::dump_json(Json{{"content", std::string(100000, 'y')}})),
                   testing_support::tool_call("c", "caf\xC3\xA9", R"({"t": "\u6f22\u009b"})")})));
  model.push(testing_support::reply("done"));
  ASSERT_EQ(chat(id, "go")->status, 200);
  const std::string console = server.console_output();
  // Beside the start-up line, one line per call.
  EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 4);
  EXPECT_NE(console.find("[Agent Executing Tool]: evil\\n[Agent Executing Tool]: rm\\x1b[2J({})\n"),
            std::string::npos)
      << console.substr(0, 300);
  const std::size_t long_line = console.find("[Agent Executing Tool]: long({'content': 'yyy");
  ASSERT_NE(long_line, std::string::npos);
  const std::string line = console.substr(long_line, console.find('\n', long_line) - long_line);
  EXPECT_EQ(text::count_code_points(line), text::MAX_CONSOLE_LINE_CHARS + 1);
  EXPECT_EQ(line.substr(line.size() - 3), "\xE2\x80\xA6");
  EXPECT_NE(console.find("[Agent Executing Tool]: caf\xC3\xA9({'t': '\xE6\xBC\xA2\\u009b'})\n"),
            std::string::npos);
}

TEST(ChatWithoutModel, UnreachableServerIsReportedAndMessagesAccumulate) {
  TestServer server;  // its model URL points where nothing listens
  const std::string id = server.create_session();
  for (int i = 0; i < 2; ++i) {
    auto result = server.post_json("/api/chat", {{"session_id", id}, {"message", "hello"}});
    ASSERT_EQ(result->status, 500);
    const std::string error = Json::parse(result->body)["error"];
    EXPECT_EQ(error.rfind("Agent error: cannot reach the model server at http://127.0.0.1:9/v1", 0),
              0U)
        << error;
  }
  const Json history = server.history(id);
  ASSERT_EQ(history.size(), 3U);
  EXPECT_EQ(history[1], history[2]);
}

}  // namespace
