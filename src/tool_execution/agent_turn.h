#pragma once

// One conversation turn against the model server, with the tool calls the model asks for.

#include "text/console.h"
#include "text/json.h"
#include "tool/catalogue.h"
#include "tool_execution/chat_client.h"
#include "tool_execution/transcript.h"

#include <stdexcept>
#include <string>
#include <string_view>

namespace tool_execution {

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
// returned. Throws ModelError, tool::BindingError or TurnError; whatever was appended before the
// failure stays. Holds no lock while waiting on the model server; safe to run on several
// threads for different transcripts.
text::Json process_agent_turn(const ChatClient& client, Transcript& messages,
                              const std::string& tools_json,
                              const tool::AvailableFunctions& available_functions,
                              std::string_view tool_choice, text::Console& console);

// The result text of a tool call beyond MAX_TOOL_CALLS_PER_REPLY, telling the model why it was
// not run.
std::string skipped_tool_call_result();

// The request body for the transcript as it stands: model, messages, tools, tool_choice,
// temperature and parallel_tool_calls, in that order, assembled from the stored messages.
std::string build_request_body(const Transcript& messages, const std::string& tools_json,
                               std::string_view tool_choice);

// The console rendering of decoded arguments: {'content': 'x', 'tags': ['a', 'b']}, always on
// one line (quotes, backslashes and line breaks inside texts are escaped). Stops soon after the
// rendering passes `max_bytes`, so a huge argument is never rendered whole.
std::string format_arguments(const text::Json& arguments,
                             std::size_t max_bytes = std::string::npos);

}  // namespace tool_execution
