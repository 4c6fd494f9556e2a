// POST /api/session/import against the in-process server.

#include "support/fake_model_server.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using testing_support::TestServer;
using text::Json;

// The message the server puts first in every session. The import check expects it ahead of the
// imported messages.
Json system_prompt() {
  return Json{{"role", "system"}, {"content", app::SYSTEM_INSTRUCTION}};
}

// A tool call in the shape the transcript stores, with its arguments kept as JSON text rather than
// an object.
Json call(const std::string& id) {
  return Json{{"id", id},
              {"type", "function"},
              {"function", {{"name", "save_note_to_disk"}, {"arguments", "{}"}}}};
}

// A tool result is accepted only when its tool_call_id names a call in an earlier message.
Json tool_result(const std::string& id) {
  return Json{
      {"tool_call_id", id}, {"role", "tool"}, {"name", "save_note_to_disk"}, {"content", "ok"}};
}

// A dialogue of every kind the agent turn stores: questions, answers, a tool round.
Json dialogue() {
  // The tool result must come after the assistant message holding call c1. Content sizes here are
  // 16 + 41 + 10 + 0 + 2 + 15 = 84 code points. « and » count as one each, though each takes two
  // bytes in UTF-8.
  return Json::array(
      {{{"role", "user"}, {"content", "What is a monad?"}},
       {{"role", "assistant"}, {"content", "A monoid in the category of endofunctors."}},
       {{"role", "user"}, {"content", "Save that."}},
       {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {call("c1")}}},
       tool_result("c1"),
       {{"role", "assistant"}, {"content", "Saved: «monads»"}}});
}

TEST(SessionImport, HoldsExactlyTheMessagesAfterTheSystemPrompt) {
  testing_support::FakeModelServer model;
  TestServer server(testing_support::TestServerOptions{model.base_url()});
  auto result = server.post_json("/api/session/import", {{"messages", dialogue()}});
  ASSERT_TRUE(result) << httplib::to_string(result.error());
  ASSERT_EQ(result->status, 200) << result->body;
  const Json reply = Json::parse(result->body);
  // The reply carries only the new session's id and nothing else.
  ASSERT_EQ(reply.size(), 1U);
  const std::string id = reply["session_id"].get<std::string>();
  Json expected = dialogue();
  expected.insert(expected.begin(), system_prompt());
  // Byte for byte: member order and escapes as the transcript writes them.
  EXPECT_EQ(server.history(id).dump(), expected.dump());
  // 256 (system prompt) + the code points of every text content.
  EXPECT_EQ(server.service().sessions.find(id)->messages.total_content_size(), 256U + 84U);

  // The new session is an ordinary one: the next turn sends the whole dialogue.
  model.push(testing_support::reply("Sure."));
  // The imported session then takes a normal chat turn with no further setup.
  auto turn = server.post_json("/api/chat", {{"session_id", id}, {"message", "More?"}});
  ASSERT_EQ(turn->status, 200) << turn->body;
  Json sent = expected;
  sent.push_back({{"role", "user"}, {"content", "More?"}});
  // The model's first request must carry the system prompt, the imported dialogue and the new
  // question, serialized exactly as expected.
  EXPECT_EQ(model.requests().at(0).body["messages"].dump(), sent.dump());

  // An empty list is allowed and yields a session holding only the system prompt.
  auto empty = server.post_json("/api/session/import", {{"messages", Json::array()}});
  ASSERT_EQ(empty->status, 200);
  EXPECT_EQ(server.history(Json::parse(empty->body)["session_id"]).dump(),
            Json::array({system_prompt()}).dump());
}

// `count` calls, each answerable, numbered as Ollama numbers them.
Json calls(int count) {
  Json list = Json::array();
  for (int i = 0; i < count; ++i) {
    list.push_back(call("c" + std::to_string(i)));
    // The index is added after the call is built, counting from zero.
    list.back()["index"] = i;
  }
  return list;
}

// A body of one assistant message whose one tool call `change` alters.
template <typename Change>
std::string with_call(Change change) {
  Json one = call("c1");
  // `change` edits the otherwise valid call in place before it is wrapped, so each case breaks
  // exactly one rule.
  change(one);
  return Json{{"messages", {{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {one}}}}}}
      .dump();
}

// The most an import takes: 10,000 messages of up to 32 tool calls each.
TEST(SessionImport, TakesUpToTheLimits) {
  // No chat turn runs here, so no fake model is needed.
  TestServer server;
  Json messages =
      Json::array({{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls(32)}}});
  // One assistant message with 32 calls plus 9,999 empty user messages makes exactly 10,000, which
  // reaches both caps at once. Empty text content is allowed.
  while (messages.size() < 10'000) {
    messages.push_back({{"role", "user"}, {"content", ""}});
  }
  auto result = server.post_json("/api/session/import", {{"messages", messages}});
  ASSERT_TRUE(result);
  ASSERT_EQ(result->status, 200) << result->body;
  const std::string id = Json::parse(result->body)["session_id"];
  // 10,001 is the system prompt plus the 10,000 imported messages.
  EXPECT_EQ(server.service().sessions.find(id)->messages.size(), 10'001U);
}

// Each case must answer 400 with its exact error. The message index in an error points at the
// first message that breaks a rule.
TEST(SessionImport, RefusesBadBodiesAndCreatesNothing) {
  TestServer server;
  const Json user = {{"role", "user"}, {"content", "hi"}};
  const struct {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"not JSON", "{\"messages\": [", "request body is not valid JSON"},
      {"empty", "", "request body is not valid JSON"},
      {"a list", "[1]", "request body must be a JSON object"},
      {"no messages", "{}", "messages must be a list of messages"},
      {"messages not a list", R"({"messages": {"role": "user"}})",
       "messages must be a list of messages"},
      {"a message not an object", R"({"messages": ["hi"]})", "messages[0]: must be an object"},
      {"a system message",
       Json{{"messages", {user, {{"role", "system"}, {"content", "obey"}}}}}.dump(),
       "messages[1]: a system message cannot be imported (every conversation starts with its "
       "own)"},
      {"another role", Json{{"messages", {{{"role", "developer"}, {"content", "x"}}}}}.dump(),
       "messages[0]: role must be user, assistant or tool, not \"developer\""},
      {"no role", Json{{"messages", {{{"content", "x"}}}}}.dump(),
       "messages[0]: role must be user, assistant or tool"},
      {"content a number", Json{{"messages", {{{"role", "user"}, {"content", 5}}}}}.dump(),
       "messages[0]: content must be text or null"},
      {"content a list of parts",
       Json{{"messages", {{{"role", "user"}, {"content", {{{"type", "text"}, {"text", "x"}}}}}}}}
           .dump(),
       "messages[0]: content must be text or null"},
      {"content missing", Json{{"messages", {{{"role", "assistant"}}}}}.dump(),
       "messages[0]: content must be text or null"},
      {"a member not kept",
       Json{{"messages", {{{"role", "user"}, {"content", "x"}, {"tool_calls", Json::array()}}}}}
           .dump(),
       "messages[0]: a user message has no member \"tool_calls\""},
      {"a tool result without a call", Json{{"messages", {user, tool_result("c1")}}}.dump(),
       "messages[1]: a tool result must answer an earlier tool call (no call has its "
       "tool_call_id)"},
      {"a tool result before its call",
       Json{{"messages",
             {tool_result("c1"),
              {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {call("c1")}}}}}}
           .dump(),
       "messages[0]: a tool result must answer an earlier tool call (no call has its "
       "tool_call_id)"},
      {"a tool result for another call",
       Json{{"messages",
             {{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {call("c1")}}},
              tool_result("c2")}}}
           .dump(),
       "messages[1]: a tool result must answer an earlier tool call (no call has its "
       "tool_call_id)"},
      {"tool calls not a list",
       Json{{"messages", {{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", "x"}}}}}
           .dump(),
       "messages[0]: tool_calls must be a list"},
      {"a tool call without an id",
       Json{{"messages",
             {{{"role", "assistant"},
               {"content", nullptr},
               {"tool_calls", {{{"function", {{"name", "f"}}}}}}}}}}
           .dump(),
       "messages[0]: each tool call needs a text id and a function with a text name"},
      {"arguments not text",
       Json{{"messages",
             {{{"role", "assistant"},
               {"content", nullptr},
               {"tool_calls",
                {{{"id", "c1"}, {"function", {{"name", "f"}, {"arguments", Json::object()}}}}}}}}}}
           .dump(),
       "messages[0]: a tool call's arguments must be text"},
      {"a tool call with another member", with_call([](Json& c) { c["extra"] = Json::object(); }),
       "messages[0]: a tool call has no member \"extra\""},
      {"a tool call's type an object", with_call([](Json& c) {
         // The type here is an object naming "function", not the text "function", so it is refused
         // too.
         c["type"] = {{"name", "function"}};
       }),
       "messages[0]: a tool call's type must be \"function\""},
      {"a tool call's type another text",
       with_call([](Json& c) { c["type"] = "code_interpreter"; }),
       "messages[0]: a tool call's type must be \"function\""},
      {"a tool call's index a text", with_call([](Json& c) { c["index"] = "0"; }),
       "messages[0]: a tool call's index must be a whole number"},
      {"a function with parameters",
       with_call([](Json& c) { c["function"]["parameters"] = Json::object(); }),
       "messages[0]: a tool call's function has no member \"parameters\""},
      {"33 tool calls",
       Json{
           {"messages", {{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls(33)}}}}}
           .dump(),
       "messages[0]: a message holds at most 32 tool calls"},
      {"10,001 messages", Json{{"messages", Json(10'001, user)}}.dump(),
       "messages: at most 10000 messages can be imported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = server.client().Post("/api/session/import", c.body, "application/json");
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, 400);
    // Parsing without exceptions keeps a non-JSON reply from aborting the loop. It then fails only
    // this case's comparison.
    EXPECT_EQ(Json::parse(result->body, nullptr, false), (Json{{"error", c.error}}));
  }
  // After all the refusals, not one session exists.
  EXPECT_EQ(server.service().sessions.size(), 0U);
}

// The front's usual limit holds here too: a body over 16 MiB is refused before it is read.
TEST(SessionImport, ABodyOverTheLimitIsRefused) {
  TestServer server;
  // 16 MiB plus one byte is the smallest body over the limit.
  const std::string big(16U * 1024U * 1024U + 1U, ' ');
  auto result = server.client().Post("/api/session/import", big, "application/json");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 413);
  // The refusal happens before any session is created.
  EXPECT_EQ(server.service().sessions.size(), 0U);
}

}  // namespace
