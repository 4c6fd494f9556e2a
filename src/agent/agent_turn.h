#pragma once

// One conversation turn against the model server, with the tool calls the model asks for.

#include "model/chat_client.h"
#include "model/model_request.h"
#include "model/stop_signal.h"
#include "text/console.h"
#include "text/json.h"
#include "tool/catalogue.h"
#include "transcript/transcript.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace agent {

// A small model caught in a loop of tool calls must not hold its request forever.
inline constexpr int MAX_TOOL_ROUNDS = 25;
// The tool calls run from one reply (the request asks for one at a time); the calls after these
// are not run, and each gets skipped_tool_call_result() as its result, so that every call id
// still has its result.
inline constexpr std::size_t MAX_TOOL_CALLS_PER_REPLY = 8;

// The turn cannot go on; what() describes why (for the user, after "Agent error: ").
class TurnError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs one turn: sends the whole transcript with the tools (`tools_json`, the serialised list of
// declarations) to the model, carries out the tool calls it asks for in order (appending the
// assistant tool request, one console line per call run, and a tool result for every call), and
// repeats until a reply has no tool calls; that reply is appended and its content (text or null)
// returned. When `usage` is given it receives the last reply's `usage` object (null when the
// server sent none). Throws model::ModelError, tool::BindingError or TurnError; whatever was
// appended before the failure stays. Holds no lock while waiting on the model server; safe to run
// on several threads for different transcripts.
text::Json process_agent_turn(const model::ChatClient& client, transcript::Transcript& messages,
                              const std::string& tools_json,
                              const tool::AvailableFunctions& available_functions,
                              std::string_view tool_choice, text::Console& console,
                              text::Json* usage = nullptr,
                              const std::string* last_user_content = nullptr);

// What a streamed turn reports while it runs, in the order it happens, on the turn's thread.
// Any callback may be empty.
struct TurnEvents {
  // A piece of the model's reasoning. Text the model writes before any sign of reasoning is
  // reported here provisionally: if the reply ends without a `</think>`, it was the answer and
  // is reported again through `content` at the end.
  std::function<void(std::string_view text)> reasoning;
  // A piece of the answer's Markdown (what follows the reasoning).
  std::function<void(std::string_view text)> content;
  // A tool call has run: its name, its decoded arguments and the result text the model gets.
  std::function<void(const std::string& name, const text::Json& arguments,
                     const std::string& result)>
      tool;
};

// How a streamed turn ended.
struct StreamedTurn {
  // The reply's content exactly as received (text or null), as process_agent_turn returns it.
  text::Json response;
  // The answer without its reasoning: what the page renders.
  std::string answer;
  // The whole reasoning text; empty when there was none.
  std::string reasoning;
  // The turn ended on a stop: the transcript holds the user message, the tool rounds already
  // run and, if any answer text had arrived, an assistant entry with the text so far.
  bool stopped = false;
  // The `usage` object of the last chunk that carried one (null when none did).
  text::Json usage;
};

// The same turn as process_agent_turn, with every reply streamed from the model server and
// reported through `events` as it arrives. The transcript ends up holding exactly what
// process_agent_turn stores for the same model behaviour. Once `stop` is requested the
// connection to the model server is closed at once and the turn returns with `stopped` set.
// Throws as process_agent_turn does. `last_user_content`, when given, is sent in place of the
// last user message's content in every round (ModelRequest), the transcript keeping it as typed.
StreamedTurn process_agent_turn_streaming(const model::ChatClient& client,
                                          transcript::Transcript& messages,
                                          const std::string& tools_json,
                                          const tool::AvailableFunctions& available_functions,
                                          std::string_view tool_choice, text::Console& console,
                                          const TurnEvents& events, const model::StopSignal& stop,
                                          const std::string* last_user_content = nullptr);

// The result text of a tool call beyond MAX_TOOL_CALLS_PER_REPLY, telling the model why it was
// not run.
std::string skipped_tool_call_result();

// The console rendering of decoded arguments: {'content': 'x', 'tags': ['a', 'b']}, always on
// one line (quotes, backslashes and line breaks inside texts are escaped). Stops soon after the
// rendering passes `max_bytes`, so a huge argument is never rendered whole.
std::string format_arguments(const text::Json& arguments,
                             std::size_t max_bytes = std::string::npos);

}  // namespace agent
