// Faults of the model server, through the chat route: each ends in a clear "Agent error: ..." or
// a sound reply, the server goes on serving the same session, and its history still parses.

#include "support/event_stream.h"
#include "support/fake_model_server.h"
#include "support/test_server.h"
#include "text/utf8.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using testing_support::FakeModelServer;
using testing_support::FakeStep;
using testing_support::TestServer;
using testing_support::TestServerOptions;
using text::Json;

// The model client's reply limit here: smaller than the program's 16 MiB, so that the replies
// that test it cost a sixteenth, and not the default, so that the setting is seen to reach the
// client.
constexpr std::size_t REPLY_LIMIT = 1024U * 1024U;
// Just within the reply limit, with the reply around it.
constexpr std::size_t BIG_REPLY_BYTES = REPLY_LIMIT - 4096U;

// Expected texts that several cases share.
const std::string AGENT_ERROR = "Agent error: ";
// Errors are checked by their start, so each of these texts is the beginning of a message; this
// one is shared by the cases whose tool_calls is an object, a number or a text.
const std::string NOT_A_LIST =
    AGENT_ERROR + "the model server's reply has tool_calls that are not a list";
const std::string TOO_DEEP =
    AGENT_ERROR + "the model server's reply is nested too deeply (more than 256 levels)";
const std::string NOT_JSON = AGENT_ERROR + "the model server's reply is not JSON";
const std::string TOO_MANY_CALLS =
    AGENT_ERROR + "the model server's reply asks for more than 32 tool calls at once";
const std::string TOO_MANY_VALUES =
    AGENT_ERROR + "the model server's reply is made of more than 65536 JSON values";
// Only openings: the status and the server's message, or the base URL and the failure, follow
// them.
const std::string ANSWERED = AGENT_ERROR + "the model server answered ";
const std::string SERVER_AT = AGENT_ERROR + "the model server at ";
constexpr const char* DONE = "done";

// The body goes in as text, not as a Json value, so a case can send what no Json value would
// serialise to, such as invalid UTF-8, a bare page or 100,000 levels of nesting.
FakeStep raw(int status, std::string body) {
  FakeStep step;
  step.status = status;
  step.raw_body = std::move(body);
  return step;
}

// A 200 reply whose first choice carries `message`, written as raw JSON text.
FakeStep message_reply(const std::string& message) {
  // `message` is spliced in unchecked: it must be a complete JSON object text, or the whole body
  // stops being JSON.
  return raw(200, R"({"choices": [{"index": 0, "message": )" + message + "}]}");
}

// The history parses, is valid UTF-8, and holds objects with known roles, the system prompt
// first; returns the number of entries.
std::size_t check_well_formed(const TestServer& server, const std::string& id) {
  // Returns 0 on any failure; every count the cases expect is at least 2, so a failure here also
  // fails the caller's count check.
  auto result = server.client().Get("/api/history/" + id);
  EXPECT_TRUE(result);
  if (!result) {
    return 0;
  }
  EXPECT_EQ(result->status, 200);
  EXPECT_TRUE(text::is_valid_utf8(result->body));
  // Parsing without exceptions gives a discarded value instead of throwing, so a broken history
  // fails an expectation rather than ending the test.
  const Json history = Json::parse(result->body, nullptr, false);
  EXPECT_FALSE(history.is_discarded());
  if (history.is_discarded()) {
    return 0;
  }
  const Json& messages = history.at("messages");
  EXPECT_EQ(messages[0]["role"], "system");
  for (const auto& entry : messages) {
    EXPECT_TRUE(entry.is_object());
    // value() would throw on a non-object entry, hence the guard before reading the role.
    const std::string role = entry.is_object() ? entry.value("role", "") : "";
    EXPECT_TRUE(role == "system" || role == "user" || role == "assistant" || role == "tool")
        << entry.dump();
  }
  return messages.size();
}

// `count` calls of a tool that does not exist.
Json calls(int count) {
  // Ids c0, c1, … are distinct, so none is merged with another; 33 of them is one more than the 32
  // calls a reply may ask for.
  Json list = Json::array();
  for (int i = 0; i < count; ++i) {
    list.push_back(testing_support::tool_call("c" + std::to_string(i), "nope", "{}"));
  }
  return list;
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  // One allocation: piece.size() * times bytes, e.g. 3 × 349,492 for the empty tool calls below.
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) {
    out += piece;
  }
  return out;
}

class ModelFaultsTest : public ::testing::Test {
 protected:
  // `model` is declared before `server`, so it is built first and its base URL exists when the
  // server's options are made; it is also destroyed after the server.
  ModelFaultsTest() : server(options_for(model)) {}

  static TestServerOptions options_for(const FakeModelServer& model) {
    TestServerOptions options{model.base_url()};
    // A limit other than the default, so the cases show that the setting reaches the model client.
    options.model_max_reply_bytes = REPLY_LIMIT;
    return options;
  }

  httplib::Result chat(const std::string& id, const std::string& message) const {
    return server.post_json("/api/chat", {{"session_id", id}, {"message", message}});
  }

  FakeModelServer model;
  TestServer server;
};

TEST_F(ModelFaultsTest, EveryFaultEndsCleanlyAndTheSessionGoesOn) {
  // 1,048,576 − 4,096 = 1,044,480 bytes: with the JSON around it the reply stays under the limit,
  // and 8,192 more bytes put it over.
  const std::string big(BIG_REPLY_BYTES, 'x');
  // 100,000 levels, far past the 256 the reader allows, and valid JSON once closed.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // A tool call with no id member at all.
  const Json no_id = Json{{"type", "function"}, {"function", {{"name", "nope"}}}};
  FakeStep dropped = testing_support::reply("a reply long enough to be cut in the middle");
  dropped.drop_mid_reply = true;

  struct Case {
    const char* name;
    std::vector<FakeStep> steps;
    // The chat route's own status: a model server's 404 still gives 500 here.
    int status;
    // The start of the error, or the whole response of a sound reply.
    std::string expected;
    // Entries the fault leaves in a fresh session, the system prompt included.
    std::size_t entries;
  };
  // Entries: a failed turn keeps the system prompt and the user message (2); a sound reply adds
  // the answer (3); one tool call adds the call, its result and the final answer (5); two calls
  // without ids add two results (6).
  const Case cases[] = {
      {"500 with an OpenAI-style error body",
       {raw(500, R"({"error": {"message": "CUDA out of memory", "type": "server_error",)"
                 R"( "code": 500}})")},
       500,
       ANSWERED + "500: CUDA out of memory",
       2},
      {"500 with a huge page as its body",
       {raw(500, "<html>" + std::string(REPLY_LIMIT / 2, 'e') + "</html>")},
       500,
       ANSWERED + "500: <html>eee",
       2},
      {"a reply just within the limit",
       {message_reply(R"({"content": ")" + big + "\"}")},
       200,
       big,
       3},
      {"a reply over the limit",
       {message_reply(R"({"content": ")" + big + std::string(8192, 'x') + "\"}")},
       500,
       AGENT_ERROR + "the model server's reply is larger than the limit of " +
           std::to_string(REPLY_LIMIT) + " bytes",
       2},
      {"invalid UTF-8 in content",
       {message_reply("{\"content\": \"a\x80 b\xC0\xAF c\xED\xA0\x80 d\xFF e\xC3\"}")},
       200,
       "a\uFFFD b\uFFFD\uFFFD c\uFFFD\uFFFD\uFFFD d\uFFFD e\uFFFD",
       3},
      {"a lone surrogate escape in content",
       {message_reply(R"({"content": "half an emoji \ud83d"})")},
       200,
       "half an emoji \uFFFD",
       3},
      {"33 tool calls", {testing_support::tool_calls(calls(33))}, 500, TOO_MANY_CALLS, 2},
      {"a reply within the limit made of empty tool calls",
       {message_reply(R"({"content": null, "tool_calls": [{})" +
                      repeated(",{}", (REPLY_LIMIT - 100) / 3) + "]}")},
       500,
       TOO_MANY_VALUES,
       2},
      {"content that is a list of parts",
       {message_reply(R"({"content": [{"type": "text", "text": "hi"}]})")},
       500,
       AGENT_ERROR + "the model server's reply has content that is neither text nor null",
       2},
      {"tool call with an empty id",
       {testing_support::tool_calls(Json::array({testing_support::tool_call("", "nope", "{}")})),
        testing_support::reply(DONE)},
       200,
       DONE,
       5},
      {"tool calls without ids",
       {testing_support::tool_calls(Json::array({no_id, no_id})), testing_support::reply(DONE)},
       200,
       DONE,
       6},
      {"a tool call that is not an object",
       {message_reply(R"({"content": null, "tool_calls": [42]})"), testing_support::reply(DONE)},
       200,
       DONE,
       5},
      {"tool_calls an object",
       {message_reply(R"({"content": null, "tool_calls": {"id": "a", "type": "function"}})")},
       500,
       NOT_A_LIST,
       2},
      {"tool_calls a number",
       {message_reply(R"({"content": "x", "tool_calls": 1})")},
       500,
       NOT_A_LIST,
       2},
      {"a reply nested 100,000 levels deep where nothing is read",
       {message_reply(R"({"content": "fine", "extra": )" + deep + "}")},
       500,
       TOO_DEEP,
       2},
      {"tool call arguments nested 100,000 levels deep",
       {message_reply(R"({"content": null, "tool_calls": [{"id": "d", "type": "function", )"
                      R"("function": {"name": "nope", "arguments": {"a": )" +
                      deep + "}}}]}")},
       500,
       TOO_DEEP,
       2},
      {"404 with an OpenAI-style error body",
       {raw(404, R"({"error": {"message": "model not loaded"}})")},
       500,
       ANSWERED + "404: model not loaded",
       2},
      {"500 with a plain text body",
       {raw(500, "upstream broke")},
       500,
       ANSWERED + "500: upstream broke",
       2},
      {"a page instead of JSON", {raw(200, "<html>")}, 500, NOT_JSON, 2},
      {"no choices",
       {raw(200, R"({"choices": []})")},
       500,
       AGENT_ERROR + "the model server's reply has no choices",
       2},
      {"tool_calls a text",
       {message_reply(R"({"content": "x", "tool_calls": "no"})")},
       500,
       NOT_A_LIST,
       2},
      {"a connection dropped half-way through the reply",
       {dropped},
       500,
       SERVER_AT + model.base_url(),
       2},
      {"a gzip bomb",
       {testing_support::gzip_bomb(64U * 1024U * 1024U)},
       500,
       AGENT_ERROR + "the model server sent a compressed reply (Content-Encoding: gzip); only "
                     "plain JSON is accepted",
       2},
      {"tool call arguments text nested 100,000 levels deep",
       {testing_support::tool_calls(Json::array({testing_support::tool_call("d", "nope", deep)})),
        testing_support::reply(DONE)},
       200,
       DONE,
       5},
  };
  // Each case starts a new session, so its entry count begins at the system prompt alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = server.create_session();
    for (const auto& step : c.steps) {
      // Steps answer the model requests in turn: a tool-call case needs a second step for the
      // request made after the tool's result.
      model.push(step);
    }
    auto result = chat(id, "hi");
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, c.status);
    const Json body = Json::parse(result->body, nullptr, false);
    ASSERT_FALSE(body.is_discarded());
    if (c.status == 200) {
      // Compared without printing: the big reply would flood the log.
      EXPECT_TRUE(body["response"] == c.expected) << body.dump().substr(0, 500);
    } else {
      const std::string error = body["error"];
      // rfind at position 0 is a prefix test: the message may go on past the expected start.
      EXPECT_EQ(error.rfind(c.expected, 0), 0U) << error.substr(0, 500);
      // Bounded even when the server's body was half a mebibyte of page.
      EXPECT_LT(error.size(), 1000U);
    }
    EXPECT_EQ(check_well_formed(server, id), c.entries);

    // The same session goes on with a sound turn.
    auto next = chat(id, "again");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200) << next->body.substr(0, 500);
    // A sound turn adds exactly the user message and the reply.
    EXPECT_EQ(check_well_formed(server, id), c.entries + 2);
  }
}

// Streamed replies that would fill memory within the reply limit end as model errors that
// store nothing, and the next request carries only the dialogue.
TEST_F(ModelFaultsTest, HostileStreamsEndAsModelErrorsAndStoreNothing) {
  // Each delta names 2,000 new tool-call indexes, for about 8 MB.
  const auto new_indexes = [](int delta) {
    // Delta d names indexes d·2000 to d·2000+1999, e.g. delta 3 names 6000 to 7999: every index is
    // new, 500,000 across the 250 deltas.
    std::string calls;
    for (int i = 0; i < 2000; ++i) {
      calls += (i == 0 ? "" : ",") + std::string(R"({"index":)") +
               std::to_string(delta * 2000 + i) + "}";
    }
    // One server-sent event: a data line ended by a blank line.
    return R"(data: {"choices":[{"delta":{"tool_calls":[)" + calls + "]}}]}\n\n";
  };
  FakeStep indexes = testing_support::reply("");
  for (int delta = 0; delta < 250; ++delta) {
    indexes.raw_events.push_back(new_indexes(delta));
  }
  FakeStep values = testing_support::reply("");
  // One event whose junk array holds 100,001 numbers, past the 65,536 values allowed, beside a
  // readable content delta.
  values.raw_events = {R"(data: {"choices":[{"delta":{"content":"x"}}],"junk":[)" +
                       repeated("0,", 100'000) + "0]}\n\n"};
  struct Case {
    const char* name;
    FakeStep step;
    std::string error;
  };
  const Case cases[] = {
      {"2,000 new tool-call indexes a delta", indexes, TOO_MANY_CALLS},
      {"an event of 100,000 values", values,
       AGENT_ERROR + "the model server's stream has an event made of more than 65536 JSON "
                     "values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = server.create_session();
    model.push(c.step);
    testing_support::EventStream stream(server.port(), {{"session_id", id}, {"message", "hi"}});
    // The stream has begun with 200 before the fault, so the error comes as a named event, not as
    // a status.
    ASSERT_EQ(stream.status(), 200);
    const auto error = stream.next_named("error");
    ASSERT_TRUE(error);
    const std::string text = error->data.value("error", "");
    EXPECT_EQ(text.rfind(c.error, 0), 0U) << text.substr(0, 500);
    // Only the system prompt and the user message: nothing from the hostile reply is stored.
    EXPECT_EQ(check_well_formed(server, id), 2U);

    model.push(testing_support::reply(DONE));
    auto next = chat(id, "again");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    // The next request stays small, so none of the hostile stream was carried into the dialogue.
    EXPECT_LT(model.requests().back().raw_body.size(), 8192U);
  }
}

// A model server that accepts each connection and closes it before sending a byte.
class ClosingListener {
 public:
  ClosingListener() {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, the port is 0, so bind takes any free port, which getsockname then reads back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname needs the buffer's size going in and writes the address's size back.
    socklen_t length = sizeof address;
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(m_fd, 16);
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] {
      // The loop ends at the first failed accept; the destructor shuts the socket down before
      // joining.
      for (int client; (client = ::accept(m_fd, nullptr, nullptr)) >= 0;) {
        ::close(client);
      }
    });
  }
  // The descriptor is closed only after the thread is joined, so the thread never uses a closed
  // descriptor.
  ~ClosingListener() {
    ::shutdown(m_fd, SHUT_RDWR);
    m_thread.join();
    ::close(m_fd);
  }
  ClosingListener(const ClosingListener&) = delete;
  ClosingListener& operator=(const ClosingListener&) = delete;

  // The failure messages begin with this URL, path included.
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/v1"; }

 private:
  int m_fd = -1;
  int m_port = 0;
  std::thread m_thread;
};

// Servers that hold a request or close on it: the turn fails within the (short) read time-out.
TEST(ModelFaults, SilentServersAreAgentErrors) {
  FakeModelServer never_answers;
  FakeStep hold;
  hold.never_answer = true;
  // One held request for each of the two turns below.
  never_answers.push(hold);
  never_answers.push(hold);
  const ClosingListener closes_at_once;
  struct Case {
    const char* name;
    std::string base_url;
  };
  const Case cases[] = {
      {"accepts and never answers", never_answers.base_url()},
      {"accepts and closes at once", closes_at_once.base_url()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second member is the read time-out: 300 ms keeps each failed turn short.
    const TestServer server(TestServerOptions{c.base_url, std::chrono::milliseconds(300)});
    const std::string id = server.create_session();
    // Twice, so a failed turn is seen not to spoil the next one.
    for (int i = 0; i < 2; ++i) {
      auto result = server.post_json("/api/chat", {{"session_id", id}, {"message", "hi"}});
      ASSERT_TRUE(result);
      EXPECT_EQ(result->status, 500);
      const std::string error = Json::parse(result->body)["error"];
      EXPECT_EQ(error.rfind(SERVER_AT + c.base_url, 0), 0U) << error;
    }
    // The system prompt and the two user messages: no reply was stored for either turn.
    EXPECT_EQ(check_well_formed(server, id), 3U);
    // The server still serves its own pages after both failures.
    EXPECT_EQ(server.client().Get("/")->status, 200);
  }
}

}  // namespace
