// What a streamed reply tells besides its text: a member of tool call arguments still arriving,
// llama.cpp's prompt progress and timings, the rates, and the finish reason.

#include "model/reply_facts.h"

#include "model/partial_json.h"
#include "model/sse.h"
#include "model/stream_reply.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using model::ReplySinks;
using model::SseEvent;
using model::StreamReply;
using model::StringMemberScanner;
using text::Json;
using namespace std::chrono_literals;

// Feeds `text` to a scanner watching "filename" in two pieces split at `split_at`, then returns
// what it found. Splitting at 0 or at text.size() makes one piece empty, which tests that an empty
// feed is harmless.
std::optional<std::string> scanned(const std::string& text, std::size_t split_at) {
  StringMemberScanner scanner("filename");
  scanner.feed(std::string_view(text).substr(0, split_at));
  scanner.feed(std::string_view(text).substr(split_at));
  return scanner.value();
}

// Only a top-level member whose key decodes to "filename" and whose value is a JSON string counts.
// Escapes in both the key and the value are decoded. Matches inside nested objects, string values
// and array elements are ignored, the first of two members wins, and the 10000-character value
// shows a length limit.
TEST(StringMemberScanner, TellsTheMemberOnceItsTextIsCompleteHoweverTheTextIsSplit) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> value;
  };
  const std::string big(10000, 'x');
  const std::vector<Case> cases = {
      {"nothing yet", "", std::nullopt},
      {"the key only", R"({"filename")", std::nullopt},
      {"the value begun", R"({"filename": "line)", std::nullopt},
      {"the value complete", R"({"filename": "linear.md")", "linear.md"},
      {"after another member",
       R"({"content": "# Vectors\n\nA \"vector\" is {not} [this],", "filename": "v.md", "folder")",
       "v.md"},
      {"a value with escapes", R"({"filename":"a\"b\\c\/d\u00e9\ud83d\ude00.md"})",
       "a\"b\\c/d\xC3\xA9\xF0\x9F\x98\x80.md"},
      {"an escaped quote is not the end", R"({"filename": "a\")", std::nullopt},
      {"an escaped key", R"({"file\u006eame": "k.md"})", "k.md"},
      {"the name as a value is not the key", R"({"content": "filename", "x": "no.md"})",
       std::nullopt},
      {"a member of a nested object", R"({"meta": {"filename": "inner.md"}, "tags": [])",
       std::nullopt},
      {"inside a list", R"({"tags": ["filename", "x"], "filename": "after.md"})", "after.md"},
      {"a value that is not a text", R"({"filename": 42, "folder": "f"})", std::nullopt},
      {"the first of two counts", R"({"filename": "one.md", "filename": "two.md"})", "one.md"},
      {"a long content before", R"({"content": ")" + big + R"(", "filename": "long.md"})",
       "long.md"},
      {"a value past any file name", R"({"filename": ")" + big + R"("})", std::nullopt},
      {"spaces and line breaks", "{\n  \"filename\"\t:\r\n \"s.md\"\n}", "s.md"},
  };
  // Short texts are split at every byte. The two texts of about 10000 characters use a step of 97,
  // which gives about 100 splits each instead of 10000.
  for (const Case& c : cases) {
    // Split at every place (of the short texts), in the value among them.
    const std::size_t step = c.text.size() > 200 ? 97 : 1;
    // The `<=` includes splitting after the last byte.
    for (std::size_t at = 0; at <= c.text.size(); at += step) {
      SCOPED_TRACE(std::string(c.name) + ", split at " + std::to_string(at));
      EXPECT_EQ(scanned(c.text, at), c.value);
    }
  }
}

// Feeds one byte at a time and records the index of the first byte after which value() is set.
TEST(StringMemberScanner, ReadsAPieceAtATime) {
  StringMemberScanner scanner("filename");
  // The `\t` inside this raw string is a JSON escape, which the scanner decodes to a real tab.
  const std::string text = R"({"content": "a, \"b\": c", "filename": "piece\tby.md", "tags": [])";
  std::optional<std::size_t> known_after;
  for (std::size_t i = 0; i < text.size(); ++i) {
    scanner.feed(text.substr(i, 1));
    if (scanner.value() && !known_after) {
      known_after = i;
    }
  }
  // `", "tags"` first appears at the value's closing quote, so known_after must equal that index.
  EXPECT_EQ(scanner.value(), "piece\tby.md");
  // Told at the value's closing quote, not later.
  EXPECT_EQ(known_after, text.find(R"(", "tags")"));
}

// All four counts must be present, numeric and non-negative. A string "12" or a -1 in any one of
// them rejects the whole object. A non-object prompt_progress, or a top-level array, also gives no
// progress.
TEST(ReplyFacts, PromptProgressNeedsItsFourCounts) {
  const Json whole{{"total", 3000}, {"cache", 600}, {"processed", 1112}, {"time_ms", 2844}};
  const auto progress = model::prompt_progress_of(Json{{"prompt_progress", whole}});
  ASSERT_TRUE(progress);
  EXPECT_EQ(model::progress_json(*progress),
            (Json{{"processed", 1112}, {"total", 3000}, {"cache", 600}, {"time_ms", 2844}}));
  for (const char* missing : {"total", "cache", "processed", "time_ms"}) {
    SCOPED_TRACE(missing);
    Json partial = whole;
    partial.erase(missing);
    EXPECT_FALSE(model::prompt_progress_of(Json{{"prompt_progress", partial}}));
    // After erase, operator[] adds the member back, this time with a string value.
    partial[missing] = "12";
    EXPECT_FALSE(model::prompt_progress_of(Json{{"prompt_progress", partial}}));
    partial[missing] = -1;
    EXPECT_FALSE(model::prompt_progress_of(Json{{"prompt_progress", partial}}));
  }
  EXPECT_FALSE(model::prompt_progress_of(Json{{"prompt_progress", "half"}}));
  EXPECT_FALSE(model::prompt_progress_of(Json::array()));
}

// The server's per-second timings are used when they are non-zero. Otherwise usage counts are
// divided by the clock: 3000 prompt tokens / 20 s to the first piece = 150, and 120 completion
// tokens / 8 s of writing = 15. With no clock, no usage, zero tokens, non-numeric counts or zero
// elapsed time, both rates are null.
TEST(ReplyFacts, RatesComeFromTimingsElseFromUsageAndTheClock) {
  const Json timings{{"prompt_n", 2400},           {"prompt_ms", 13333.3},
                     {"prompt_per_second", 180.0}, {"predicted_n", 120},
                     {"predicted_ms", 8571.4},     {"predicted_per_second", 14.0}};
  const Json usage{{"prompt_tokens", 3000}, {"completion_tokens", 120}};
  model::ReplyTimes times;
  times.to_first_piece = 20s;
  times.writing = 8s;
  struct Case {
    const char* name;
    Json timings;
    Json usage;
    model::ReplyTimes times;
    Json prompt_per_second;
    Json tokens_per_second;
  };
  const Case cases[] = {
      {"the server's timings win", timings, usage, times, 180.0, 14.0},
      {"usage over the clock", nullptr, usage, times, 150.0, 15.0},
      {"no clock", nullptr, usage, {}, nullptr, nullptr},
      {"no usage either", nullptr, nullptr, times, nullptr, nullptr},
      {"zero tokens", nullptr, Json{{"prompt_tokens", 0}, {"completion_tokens", 0}}, times, nullptr,
       nullptr},
      {"counts that are not numbers", nullptr,
       Json{{"prompt_tokens", "3000"}, {"completion_tokens", nullptr}}, times, nullptr, nullptr},
      {"timings of zero fall back to usage",
       Json{{"prompt_per_second", 0}, {"predicted_per_second", 0}}, usage, times, 150.0, 15.0},
      {"no time passed", nullptr, usage, model::ReplyTimes{0s, 0s}, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const model::ReplyRates rates = model::reply_rates(c.timings, c.usage, c.times);
    EXPECT_EQ(rates.prompt_per_second, c.prompt_per_second);
    EXPECT_EQ(rates.tokens_per_second, c.tokens_per_second);
  }
}

// Builds one streamed chunk as JSON text: a single choice at index 0 carrying `delta` and a
// finish_reason that defaults to JSON null.
std::string chunk(const Json& delta, const Json& finish = nullptr) {
  return text::dump_json(Json{
      {"choices", Json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}});
}

// Wraps `function` in a one-element tool_calls delta at index 0. The id is added only when one is
// given, as on the first piece of a call.
std::string tool_piece(const Json& function, const char* id = nullptr) {
  Json call{{"index", 0}, {"function", function}};
  if (id != nullptr) {
    call["id"] = id;
  }
  return chunk({{"tool_calls", Json::array({call})}});
}

// What a reply reported, in order, as text lines.
struct Seen {
  std::vector<std::string> lines;
  // The lambdas capture `this`, so a Seen must outlive any reply using its sinks. tool_argument
  // names the member that the tool-call report watches for a file name.
  ReplySinks sinks() {
    ReplySinks sinks;
    sinks.progress = [this](const model::PromptProgress& p) {
      lines.push_back("progress " + model::progress_json(p).dump());
    };
    sinks.tool_call = [this](const std::string& name, const std::optional<std::string>& file) {
      lines.push_back("tool_call " + name + (file ? " " + *file : ""));
    };
    sinks.tool_argument = "filename";
    return sinks;
  }
};

// A progress-only chunk and empty content do not start the reply, but a tool-call piece with no
// name yet does. The call is reported once when its name arrives and again when "filename" is
// complete, even though that value spans three pieces and holds an escaped quote. The finish
// reason and timings come from the last chunk, and the argument pieces are joined as text.
TEST(StreamReplyFacts, ReportsProgressToolCallsTimingsAndTheFinishReason) {
  Seen seen;
  StreamReply reply(seen.sinks());
  // Every chunk arrives as an SSE event of type "message".
  const auto take = [&reply](const std::string& data) { reply.take(SseEvent{"message", data}); };
  Json progress = Json::parse(chunk({{"role", "assistant"}, {"content", nullptr}}));
  progress["prompt_progress"] = {{"total", 10}, {"cache", 2}, {"processed", 2}, {"time_ms", 0}};
  take(progress.dump());
  EXPECT_FALSE(reply.started());
  take(chunk({{"role", "assistant"}, {"content", ""}}));
  EXPECT_FALSE(reply.started());
  take(tool_piece({{"arguments", ""}}, "call_1"));  // no name yet
  EXPECT_TRUE(reply.started());
  take(tool_piece({{"name", "save_note_to_disk"}, {"arguments", R"({"content": "x", "file)"}}));
  take(tool_piece({{"arguments", R"(name": "a\"b)"}}));
  take(tool_piece({{"arguments", R"(.md", "folder": "f"})"}}));
  Json last = Json::parse(chunk(Json::object(), "length"));
  last["timings"] = {{"prompt_per_second", 180.5}, {"predicted_per_second", 14.25}};
  take(last.dump());
  take("[DONE]");
  reply.finish();
  EXPECT_EQ(seen.lines, (std::vector<std::string>{
                            R"(progress {"processed":2,"total":10,"cache":2,"time_ms":0})",
                            "tool_call save_note_to_disk", "tool_call save_note_to_disk a\"b.md"}));
  EXPECT_EQ(reply.finish_reason(), "length");
  EXPECT_EQ(reply.timings()["prompt_per_second"], 180.5);
  EXPECT_EQ(reply.message()["tool_calls"][0]["function"]["arguments"],
            R"({"content": "x", "filename": "a\"b.md", "folder": "f"})");
}

// The arguments arrive whole in one piece, either as a JSON object or as its text. Either way, a
// single take gives both reports: the name alone, then the name with the file.
TEST(StreamReplyFacts, AWholeToolCallIsToldWithItsFileNameAtOnce) {
  for (const bool as_object : {false, true}) {
    SCOPED_TRACE(as_object ? "arguments as an object" : "arguments as text");
    Seen seen;
    StreamReply reply(seen.sinks());
    const Json arguments{{"content", "x"}, {"filename", "whole.md"}};
    reply.take(SseEvent{"message",
                        tool_piece({{"name", "save_note_to_disk"},
                                    {"arguments", as_object ? arguments : Json(arguments.dump())}},
                                   "call_1")});
    EXPECT_EQ(seen.lines, (std::vector<std::string>{"tool_call save_note_to_disk",
                                                    "tool_call save_note_to_disk whole.md"}));
  }
}

// A stream with content but no finish_reason or timings leaves both null. Text content alone is
// enough to start the reply.
TEST(StreamReplyFacts, NoFinishReasonIsNull) {
  StreamReply reply(ReplySinks{});
  reply.take(SseEvent{"message", chunk({{"content", "hi"}})});
  reply.take(SseEvent{"message", "[DONE]"});
  reply.finish();
  EXPECT_TRUE(reply.finish_reason().is_null());
  EXPECT_TRUE(reply.timings().is_null());
  EXPECT_TRUE(reply.started());
}

}  // namespace
