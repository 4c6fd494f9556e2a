#pragma once

// The rounds of one turn: ask the model for its next message, run the tool calls it asks for,
// and go on until a reply asks for none. The model is reached only through NextMessage, so the
// rounds know nothing of how a reply arrives.

#include "agent/tool_calls.h"
#include "model/stop_signal.h"
#include "text/console.h"
#include "text/json.h"
#include "tool/catalogue.h"
#include "transcript/transcript.h"

#include <functional>
#include <optional>
#include <stdexcept>

namespace agent {

// A small model caught in a loop of tool calls must not hold its request forever.
inline constexpr int MAX_TOOL_ROUNDS = 25;

// The turn cannot go on; what() describes why (for the user, after "Agent error: ").
class TurnError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The model's next message (a reply's `message` object) for the transcript as it stands, or
// nothing when the turn was stopped while it came (having stored what the stop leaves).
using NextMessage = std::function<std::optional<text::Json>()>;

// Runs the rounds of one turn on `messages`, which already holds the user's message. Each round
// takes `next_message()`; a message with tool calls is stored as the assistant's tool request,
// followed by one tool result per call (the first MAX_TOOL_CALLS_PER_REPLY run through
// run_tool_call, the rest answered by skipped_tool_call); a message without any is stored as the
// answer and its content (text or null) returned. Returns nothing when `next_message` does, or
// when `stop` is requested before a round. Throws TurnError after MAX_TOOL_ROUNDS rounds of tool
// calls, model::ModelError for a message whose content or tool_calls have the wrong type or too
// many calls, tool::BindingError for arguments that do not fit their tool, and what
// `next_message` throws; whatever was stored before stays.
std::optional<text::Json> run_rounds(transcript::Transcript& messages,
                                     const tool::AvailableFunctions& available_functions,
                                     text::Console& console, const NextMessage& next_message,
                                     const ToolObserver& observe = {},
                                     const model::StopSignal* stop = nullptr);

}  // namespace agent
