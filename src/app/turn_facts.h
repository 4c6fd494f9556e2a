#pragma once

// What a streamed chat turn tells the page besides the reply's text: the tool call being
// written, and how the reply ended and how fast it went. The stream route sends them; the data
// of its events are made here.

#include "agent/agent_turn.h"
#include "app/chat_turn.h"
#include "text/json.h"

#include <optional>
#include <string>

namespace app {

// The tool_call event's data: {"name": name}, with "filename" once it is known.
text::Json tool_call_json(const std::string& name, const std::optional<std::string>& filename);

// The done event's members of the reply's facts: {"finish_reason", "prompt_per_second",
// "tokens_per_second"}, each null when unknown.
text::Json done_facts_json(const agent::StreamedTurn& turn);

// What the streamed turn tells the chat turn to keep.
AgentFacts agent_facts(const agent::StreamedTurn& turn);

}  // namespace app
