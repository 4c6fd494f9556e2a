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

// The turn cannot go on; what() describes why (for the user, after "Agent error: ").
class TurnError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs one turn: sends the whole transcript with `tools` to the model, carries out the tool calls
// it asks for in order (appending the assistant tool request, one console line per call, and
// each tool result), and repeats until a reply has no tool calls; that reply is appended and its
// content (text or null) returned. Throws ModelError, tool::BindingError or TurnError; whatever
// was appended before the failure stays. Holds no lock while waiting on the model server; safe
// to run on several threads for different transcripts.
text::Json process_agent_turn(const ChatClient& client, Transcript& messages,
                              const text::Json& tools,
                              const tool::AvailableFunctions& available_functions,
                              std::string_view tool_choice, text::Console& console);

// The request body for the transcript as it stands: model, messages, tools, tool_choice,
// temperature and parallel_tool_calls, in that order, assembled from the stored messages.
std::string build_request_body(const Transcript& messages, const std::string& tools_json,
                               std::string_view tool_choice);

// The console rendering of decoded arguments: {'content': 'x', 'tags': ['a', 'b']}, always on
// one line (quotes, backslashes and line breaks inside texts are escaped).
std::string format_arguments(const text::Json& arguments);

}  // namespace tool_execution
