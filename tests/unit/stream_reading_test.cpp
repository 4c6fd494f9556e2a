// The event-stream reader and the joining of a streamed reply: tables of what servers send.

#include "model/chat_client.h"
#include "model/sse.h"
#include "model/stream_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using text::Json;
using tool_execution::ReplySinks;
using tool_execution::SseEvent;
using tool_execution::SseReader;
using tool_execution::StreamReply;
using tool_execution::ThinkSplitter;

// "type=data" for each event, the stream fed in pieces of `step` bytes (0: whole).
std::vector<std::string> read_events(const std::string& stream, std::size_t step) {
  // A step of 0 feeds the whole stream in one call. Otherwise substr stops at the end, so the last
  // piece may be shorter than step.
  std::vector<std::string> events;
  SseReader reader;
  // Records each event as type=data, so a row can list events as plain strings.
  const auto sink = [&events](const SseEvent& event) {
    events.push_back(event.type + "=" + event.data);
  };
  for (std::size_t at = 0; at < stream.size(); at += step == 0 ? stream.size() : step) {
    reader.feed(std::string_view(stream).substr(at, step == 0 ? stream.size() : step), sink);
  }
  // finish delivers an event the stream left unterminated, as in the row whose last event has no
  // blank line.
  reader.finish(sink);
  return events;
}

TEST(SseReader, ReadsEventsHoweverTheStreamIsSplit) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> events;
  };
  // The rows show the rules. An event with no event field is typed message, and several data lines
  // join with "\n". Lines starting with ':' and fields such as id, retry or foo are dropped. Only
  // one space after the colon is removed, and an error: line becomes an event typed error.
  const Case cases[] = {
      {"LF", "data: a\n\ndata: b\n\n", {"message=a", "message=b"}},
      {"CRLF", "data: a\r\n\r\ndata: b\r\n\r\n", {"message=a", "message=b"}},
      {"CR alone", "data: a\r\rdata: b\r\r", {"message=a", "message=b"}},
      {"comments and keep-alives", ": ping\n\ndata: a\n: more\n\n", {"message=a"}},
      {"several data lines", "data: one\ndata: two\ndata:three\n\n", {"message=one\ntwo\nthree"}},
      {"a named event", "event: delta\ndata: x\n\n", {"delta=x"}},
      {"an empty data line", "data\n\n", {"message="}},
      {"unknown fields and id", "id: 7\nretry: 10\nfoo: bar\ndata: a\n\n", {"message=a"}},
      {"blank lines without data", "\n\n\n", {}},
      {"only one space is dropped", "data:  two spaces\n\n", {"message= two spaces"}},
      {"an error line, llama.cpp's form",
       "data: a\n\nerror: {\"code\":500}\n",
       {"message=a", "error={\"code\":500}"}},
      {"the last event has no blank line",
       "data: a\n\ndata: [DONE]",
       {"message=a", "message=[DONE]"}},
      {"UTF-8 split across pieces",
       "data: caf\xC3\xA9 \xF0\x9F\x98\x80\n\n",
       {"message=caf\xC3\xA9 \xF0\x9F\x98\x80"}},
  };
  for (const auto& c : cases) {
    // Each row is read whole and in pieces of 1, 2, 3 and 5 bytes. CRLF pairs, field names and the
    // 2- and 4-byte UTF-8 sequences then get cut at different points, yet the events must not
    // change.
    for (const std::size_t step : {0U, 1U, 2U, 3U, 5U}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(step));
      EXPECT_EQ(read_events(c.stream, step), c.events);
    }
  }
}

// What the splitter tells apart, the content fed in pieces of `step` bytes.
struct Split {
  std::string reasoning_events;
  std::string content_events;
  std::string reasoning;
  std::string answer;
};

Split split(const std::string& content, std::size_t step, bool reasoned_first) {
  Split result;
  // The first sink takes reasoning text and the second takes content.
  const ReplySinks sinks{[&](std::string_view t) { result.reasoning_events.append(t); },
                         [&](std::string_view t) { result.content_events.append(t); }};
  ThinkSplitter splitter;
  if (reasoned_first) {
    // Called before any content, as after a reasoning delta, from which point content goes
    // straight to the answer.
    splitter.mark_reasoned();
  }
  // Every row uses a step above 0; with 0 this loop would never advance.
  for (std::size_t at = 0; at < content.size(); at += step) {
    splitter.take(std::string_view(content).substr(at, step), sinks);
  }
  // finish releases text held back because it might still become a tag, such as "<thin" in one
  // row.
  splitter.finish(sinks);
  result.reasoning = splitter.reasoning();
  result.answer = splitter.answer();
  return result;
}

TEST(ThinkSplitter, TellsReasoningFromTheAnswer) {
  struct Case {
    const char* name;
    std::string content;
    bool reasoned_first;
    // Sent as reasoning events, including provisional text later resent as content.
    std::string reasoning_events;
    std::string reasoning;
    std::string answer;
  };
  // Text before a lone </think> is reasoning. Text that only looks like a tag, or a tag prefix
  // that never completes, is answer, and a <think> that never closes leaves the answer empty. A
  // plain answer is first sent as reasoning events, then sent again as content.
  const Case cases[] = {
      {"a plain answer goes out provisionally, then as content", "Just the answer.", false,
       "Just the answer.", "", "Just the answer."},
      {"think tags at the start", "<think>hmm</think>\n\nThe answer.", false, "hmm", "hmm",
       "The answer."},
      {"think tags after blank space", "\n <think>hmm</think>A", false, "hmm", "hmm", "A"},
      {"a lone closing tag", "let me see</think>\nThe answer.", false, "let me see", "let me see",
       "The answer."},
      {"a closing tag split by every piece size", "ab</think>cd", false, "ab", "ab", "cd"},
      {"text like a tag is not one", "a </thin k> b", false, "a </thin k> b", "", "a </thin k> b"},
      {"a think that never closes is all reasoning", "<think>still thinking", false,
       "still thinking", "still thinking", ""},
      {"a start like <think> that is not one", "<thin", false, "", "", "<thin"},
      {"after a reasoning delta the content is the answer at once", "The answer.</think>", true, "",
       "", "The answer.</think>"},
      {"an empty reply", "", false, "", "", ""},
  };
  for (const auto& c : cases) {
    // Pieces of 1 byte cut "</think>" at every point, while 100 bytes feed each row in one call.
    for (const std::size_t step : {1U, 2U, 3U, 7U, 100U}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(step));
      const Split got = split(c.content, step, c.reasoned_first);
      EXPECT_EQ(got.reasoning_events, c.reasoning_events);
      // In every row the content events add up to exactly the final answer.
      EXPECT_EQ(got.content_events, c.answer);
      EXPECT_EQ(got.reasoning, c.reasoning);
      EXPECT_EQ(got.answer, c.answer);
    }
  }
}

// One streamed chunk with a single choice at index 0 carrying the delta; finish_reason is JSON
// null unless one is given.
std::string chunk(const Json& delta, const Json& finish_reason = nullptr) {
  return Json{{"choices",
               Json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}}})}}
      .dump();
}

// Joins `data` events; returns the message, or the ModelError text.
Json join(const std::vector<std::string>& data) {
  // The sinks are empty because only the joined message or the error matters here.
  StreamReply reply(ReplySinks{});
  try {
    for (const std::string& d : data) {
      // Data starting with "error:" is fed as an error event with those 6 bytes removed, the form
      // SseReader gives for an error line; anything else is a message event.
      reply.take(SseEvent{d.rfind("error:", 0) == 0 ? "error" : "message",
                          d.rfind("error:", 0) == 0 ? d.substr(6) : d});
    }
    // With no data at all, finish is the only call made, so it is where a stream lacking both a
    // finish reason and [DONE] is reported.
    reply.finish();
  } catch (const tool_execution::ModelError& error) {
    // The error text comes back as a Json string, so each row's expected value can be either a
    // message or an error.
    return error.what();
  }
  return reply.message();
}

// A joined call holds id, type and function, but no index.
Json call(const char* id, const char* name, const char* arguments) {
  return {
      {"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
}

// A finished reply whose content is `escaped`, written as it is inside the JSON quotes.
std::string escaped_content(const std::string& escaped) {
  return R"({"choices":[{"delta":{"content":")" + escaped + R"("},"finish_reason":"stop"}]})";
}

// Whole tool calls "c<i>" of the indexes from `from` on.
Json indexed_calls(int from, int count) {
  Json calls = Json::array();
  for (int i = from; i < from + count; ++i) {
    const std::string id = "c" + std::to_string(i);
    calls.push_back({{"index", i},
                     {"id", id},
                     {"type", "function"},
                     {"function", {{"name", "f"}, {"arguments", "{}"}}}});
  }
  return calls;
}

// The calls of indexed_calls(0, count) as the message holds them.
Json joined_calls(int count) {
  Json calls = Json::array();
  for (int i = 0; i < count; ++i) {
    calls.push_back(call(("c" + std::to_string(i)).c_str(), "f", "{}"));
  }
  return calls;
}

// The expected text once a tool call index goes past the 32 calls the reply accepts.
const std::string TOO_MANY_CALLS =
    "the model server's reply asks for more than 32 tool calls at once (it is asked for one at "
    "a time)";

TEST(StreamReply, JoinsTheMessageThePlainReplyCarries) {
  // Opens call 0 with its id, its name and empty arguments; later args pieces append to the
  // arguments of the call at their index.
  const Json piece_head = {
      {"tool_calls", Json::array({{{"index", 0},
                                   {"id", "c1"},
                                   {"type", "function"},
                                   {"function", {{"name", "add"}, {"arguments", ""}}}}})}};
  // A piece that only adds arguments text to the call at index.
  const auto args = [](int index, const char* text) {
    return Json{
        {"tool_calls", Json::array({{{"index", index}, {"function", {{"arguments", text}}}}})}};
  };
  // A server that repeats the name in every piece must not make it grow.
  const Json repeated_name = {
      {"tool_calls",
       Json::array({{{"index", 0}, {"function", {{"name", "add"}, {"arguments", "}"}}}}})}};
  // Opens call 1 while call 0 is still open, for the interleaved row.
  const Json second_head = {
      {"tool_calls", Json::array({{{"index", 1},
                                   {"id", "c2"},
                                   {"type", "function"},
                                   {"function", {{"name", "sub"}, {"arguments", ""}}}}})}};
  const Json both_whole = {
      {"tool_calls", Json::array({{{"index", 0},
                                   {"id", "c1"},
                                   {"type", "function"},
                                   {"function", {{"name", "add"}, {"arguments", "{}"}}}},
                                  {{"index", 1},
                                   {"id", "c2"},
                                   {"type", "function"},
                                   {"function", {{"name", "sub"}, {"arguments", "{}"}}}}})}};
  // Expected for streams that send neither a finish reason nor [DONE], including a stream with no
  // events.
  const std::string cut = tool_execution::STREAM_CUT_OFF;
  struct Case {
    const char* name;
    std::vector<std::string> data;
    Json expected;  // the message, or the error text
  };
  // Call 0's arguments "{\"a\":", "1" and "}" join to {"a":1}, while the repeated name stays
  // "add". Interleaved pieces still give calls in index order. An error object in data reports
  // 200, and an error line reports its own code.
  const Case cases[] = {
      {"content in pieces",
       {chunk({{"role", "assistant"}, {"content", ""}}), chunk({{"content", "Hel"}}),
        chunk({{"content", "lo"}}), chunk(Json::object(), "stop"), "[DONE]"},
       {{"role", "assistant"}, {"content", "Hello"}}},
      {"no content at all is null",
       {chunk({{"role", "assistant"}}), chunk(Json::object(), "stop")},
       {{"role", "assistant"}, {"content", nullptr}}},
      {"a call split by index, its name repeated",
       {chunk(piece_head), chunk(args(0, "{\"a\":")), chunk(args(0, "1")), chunk(repeated_name),
        chunk(Json::object(), "tool_calls"), "[DONE]"},
       {{"role", "assistant"},
        {"content", nullptr},
        {"tool_calls", Json::array({call("c1", "add", "{\"a\":1}")})}}},
      {"parallel calls interleaved",
       {chunk(piece_head), chunk(second_head), chunk(args(1, "{}")), chunk(args(0, "{}")),
        chunk(Json::object(), "tool_calls")},
       {{"role", "assistant"},
        {"content", nullptr},
        {"tool_calls", Json::array({call("c1", "add", "{}"), call("c2", "sub", "{}")})}}},
      {"whole calls in one piece",
       {chunk(both_whole), chunk(Json::object(), "tool_calls")},
       {{"role", "assistant"},
        {"content", nullptr},
        {"tool_calls", Json::array({call("c1", "add", "{}"), call("c2", "sub", "{}")})}}},
      {"[DONE] without a finish reason is complete",
       {chunk({{"content", "x"}}), "[DONE]"},
       {{"role", "assistant"}, {"content", "x"}}},
      {"a finish reason without [DONE] is complete",
       {chunk({{"content", "x"}}, "stop")},
       {{"role", "assistant"}, {"content", "x"}}},
      {"neither is a cut-off stream", {chunk({{"content", "x"}})}, cut},
      {"nothing at all is a cut-off stream", {}, cut},
      {"an error object, then [DONE]",
       {chunk({{"content", "x"}}), R"({"error":{"message":"out of memory"}})", "[DONE]"},
       "the model server answered 200: out of memory"},
      {"an error line with its code",
       {chunk({{"content", "x"}}), R"(error:{"code":503,"message":"loading model"})"},
       "the model server answered 503: loading model"},
      {"an error line of plain text",
       {"error:it broke"},
       "the model server answered 200: it broke"},
      {"data that is not JSON",
       {"not json"},
       "the model server's stream has an event that is not a JSON object: not json"},
      {"content that is not text",
       {chunk({{"content", 5}})},
       "the model server's reply has content that is neither text nor null"},
      {"tool_calls that are not a list",
       {chunk({{"tool_calls", "x"}})},
       "the model server's reply has tool_calls that are not a list"},
      {"an invalid UTF-8 byte is repaired",
       {"{\"choices\":[{\"delta\":{\"content\":\"caf\xC3\"},\"finish_reason\":\"stop\"}]}"},
       {{"role", "assistant"}, {"content", "caf\uFFFD"}}},
      // An emoji escaped as UTF-16 and cut between its halves.
      {"a lone high surrogate escape is repaired",
       {escaped_content(R"(a\ud83d)")},
       {{"role", "assistant"}, {"content", "a\uFFFD"}}},
      {"a lone low surrogate escape, a pair kept",
       {escaped_content(R"(\ude00 \ud83d\ud83d\ude00 \uD83D)")},
       {{"role", "assistant"}, {"content", "\uFFFD \uFFFD\U0001F600 \uFFFD"}}},
      {"an escaped backslash before u is no escape",
       {escaped_content(R"(\\ud83d \ud83d)")},
       {{"role", "assistant"}, {"content", "\\ud83d \uFFFD"}}},
      {"32 tool calls are taken",
       {chunk({{"tool_calls", indexed_calls(0, 32)}}), chunk(Json::object(), "tool_calls")},
       {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", joined_calls(32)}}},
      {"a 33rd tool call index is a model error",
       {chunk({{"tool_calls", indexed_calls(0, 20)}}),
        chunk({{"tool_calls", indexed_calls(20, 13)}})},
       TOO_MANY_CALLS},
      {"an event of too many values",
       {chunk({{"content", "x"}, {"junk", Json(tool_execution::MAX_REPLY_VALUES, 0)}})},
       "the model server's stream has an event made of more than 65536 JSON values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // join catches ModelError, so a row that expects an error compares its text like any message.
    EXPECT_EQ(join(c.data), c.expected);
  }
}

TEST(StreamReply, KeepsTheContentAsReceivedAndTheLastUsage) {
  std::string reasoning_events;
  std::string content_events;
  StreamReply reply(ReplySinks{[&](std::string_view t) { reasoning_events.append(t); },
                               [&](std::string_view t) { content_events.append(t); }});
  // Both the reasoning_content and reasoning fields feed the reasoning text. The two usage events
  // after the finish carry no choices, and only the later one is kept.
  const std::vector<std::string> data = {
      chunk({{"reasoning_content", "Think "}}),
      chunk({{"reasoning", "more."}}),
      chunk({{"content", "Answer"}}),
      chunk(Json::object(), "stop"),
      Json{{"choices", Json::array()}, {"usage", {{"prompt_tokens", 1}}}}.dump(),
      Json{{"choices", Json::array()}, {"usage", {{"prompt_tokens", 2}}}}.dump()};
  for (const std::string& d : data) {
    reply.take(SseEvent{"message", d});
  }
  reply.finish();
  EXPECT_EQ(reasoning_events, "Think more.");
  EXPECT_EQ(content_events, "Answer");
  EXPECT_EQ(reply.reasoning(), "Think more.");
  EXPECT_EQ(reply.answer(), "Answer");
  EXPECT_EQ(reply.usage(), (Json{{"prompt_tokens", 2}}));

  // content() keeps the raw text with its tags, while reasoning() and answer() are split from it;
  // when no usage event arrives, usage() is null.
  StreamReply tagged(ReplySinks{});
  tagged.take(SseEvent{"message", chunk({{"content", "<think>a</think>b"}}, "stop")});
  tagged.finish();
  EXPECT_EQ(tagged.content(), "<think>a</think>b");
  EXPECT_EQ(tagged.reasoning(), "a");
  EXPECT_EQ(tagged.answer(), "b");
  EXPECT_TRUE(tagged.usage().is_null());
}

}  // namespace
