#pragma once

// Joining the chunks of a streamed chat completion into the message the plain reply would have
// carried, and telling the model's reasoning from its answer while they arrive.

#include "model/partial_json.h"
#include "model/reply_facts.h"
#include "model/sse.h"
#include "text/json.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace model {

// The tags around a model's reasoning in its content (see ThinkSplitter).
inline constexpr std::string_view OPEN_THINK = "<think>";
inline constexpr std::string_view CLOSE_THINK = "</think>";

// Told of a tool call while it streams: its name once it has one (`argument` empty), and again
// with the watched argument's text once that is complete in the arguments so far.
using ToolCallSeen =
    std::function<void(const std::string& name, const std::optional<std::string>& argument)>;

// Where the pieces go as they are told apart; any may be empty. ThinkSplitter uses only the
// first two.
struct ReplySinks {
  std::function<void(std::string_view text)> reasoning;
  std::function<void(std::string_view text)> content;
  // Each prompt_progress the server sends while it reads the prompt.
  std::function<void(const PromptProgress& progress)> progress{};
  // Each tool call as it begins, and once its argument named `tool_argument` is complete.
  ToolCallSeen tool_call{};
  std::string tool_argument{};
};

// Tells reasoning from answer in the content text of one reply, piece by piece. The reasoning
// is what comes before a `</think>`: either `<think>...</think>` at the start, or text followed
// by a lone `</think>` (the chat template opened the `<think>` in the prompt). Text before any
// sign of reasoning goes out provisionally as reasoning; if the reply ends without `</think>`
// it was the answer and goes out as content at the end. Not safe from several threads.
class ThinkSplitter {
 public:
  // Reasoning arrived outside the content (a reasoning delta): content that has not started
  // yet is the answer at once.
  void mark_reasoned();
  void take(std::string_view text, const ReplySinks& sinks);
  // The reply is complete: settles the provisional text and what was held back.
  void finish(const ReplySinks& sinks);

  // The reasoning found in the content so far (provisional text included until finish).
  const std::string& reasoning() const { return m_reasoning; }
  // The answer: what follows `</think>`, without the blank lines that open it.
  const std::string& answer() const { return m_answer; }
  // The answer, moved out (answer() is empty afterwards).
  std::string take_answer() { return std::exchange(m_answer, {}); }

 private:
  enum class State { Start, Think, Provisional, Answer };
  void send_reasoning(std::string_view text, const ReplySinks& sinks);
  void send_answer(std::string_view text, const ReplySinks& sinks);

  State m_state = State::Start;
  // Held back: what may still turn out to be the start of `<think>` or `</think>`.
  std::string m_pending;
  bool m_reasoned = false;
  bool m_answer_started = false;
  std::string m_reasoning;
  std::string m_answer;
};

// The answer in a whole reply's content, told from its reasoning as ThinkSplitter tells them:
// what the page shows of a reply once it is complete.
std::string answer_of(std::string_view content);

// One streamed reply being joined. Not safe from several threads.
class StreamReply {
 public:
  // `status`: the HTTP status of the stream, for errors that arrive in it without a code.
  explicit StreamReply(ReplySinks sinks, int status = 200);

  // Takes one event of the stream. Throws ModelError for an error event or `error` object (the
  // turn fails even if [DONE] follows), for data that is not JSON, nested deeper than
  // MAX_REPLY_DEPTH or made of more than MAX_REPLY_VALUES values, and once the reply has named
  // more than MAX_TOOL_CALLS_IN_REPLY tool calls.
  void take(const SseEvent& event);
  // The stream has ended. Throws ModelError when it ended before the reply was complete (no
  // [DONE] and no finish reason).
  void finish();

  // [DONE] or a finish reason has arrived.
  bool complete() const { return m_done || m_finished; }
  // The message the plain reply would have carried: role, content (the text as received, null
  // when no text arrived) and, when the model asked for any, tool_calls joined by index with
  // id, type and name from the first piece carrying them and the arguments joined in order.
  text::Json message() const;
  // The same message with the content moved into it rather than copied; content() and
  // message() are empty afterwards.
  text::Json take_message();
  // The content as received so far: text, or null when none arrived.
  text::Json content() const;
  // The `usage` object of the last chunk carrying one; null when none did.
  const text::Json& usage() const { return m_usage; }
  // The `timings` object (llama.cpp's) of the last chunk carrying one; null when none did.
  const text::Json& timings() const { return m_timings; }
  // The finish reason the server gave, as it gave it (a text), or null.
  const text::Json& finish_reason() const { return m_finish_reason; }
  // A piece of the reply itself has arrived: reasoning, content or a tool call (a delta with
  // only the role, or progress, is not one).
  bool started() const { return m_started; }
  // The reasoning (reasoning deltas and reasoning in the content) and the answer, as told
  // apart so far.
  std::string reasoning() const;
  const std::string& answer() const { return m_splitter.answer(); }
  std::string take_answer() { return m_splitter.take_answer(); }

 private:
  struct ToolCall {
    text::Json id;
    text::Json type;
    text::Json name;
    std::string arguments;
    text::Json whole_arguments;                  // arguments sent as an object rather than text
    std::optional<StringMemberScanner> watched;  // the watched argument in `arguments`
    bool named = false;                          // its beginning was reported
    bool argument_told = false;                  // the watched argument was reported
  };
  void take_delta(text::Json& delta);
  text::Json message_with(text::Json content) const;
  void take_tool_calls(const text::Json& calls);
  void watch_tool_call(ToolCall& call, const std::string* arguments);

  ReplySinks m_sinks;
  int m_status;
  std::string m_content;
  bool m_has_content = false;
  std::string m_reasoning;
  ThinkSplitter m_splitter;
  std::map<std::int64_t, ToolCall> m_calls;
  text::Json m_usage;
  text::Json m_timings;
  text::Json m_finish_reason;
  bool m_started = false;
  bool m_done = false;
  bool m_finished = false;
};

// The ModelError text for an error that arrives inside a stream: `data` is an `{"error": ...}`
// object, the error object itself, or plain text; `status` is used when it carries no code.
std::string describe_stream_error(std::string_view data, int status);

}  // namespace model
