#pragma once

// The tool calls of one reply: each run through the tool it names, or answered without being run.

#include "text/console.h"
#include "text/json.h"
#include "tool/catalogue.h"
#include "transcript/transcript.h"

#include <cstddef>
#include <functional>
#include <string>

namespace agent {

// The tool calls run from one reply (the request asks for one at a time); the calls after these
// are not run, and each gets skipped_tool_call_result() as its result, so that every call id
// still has its result.
inline constexpr std::size_t MAX_TOOL_CALLS_PER_REPLY = 8;

// Told of each tool call once it has run: its name, its decoded arguments and the result text
// the model gets. May be empty.
using ToolObserver = std::function<void(const std::string& name, const text::Json& arguments,
                                        const std::string& result)>;

// Runs one call of a reply's tool_calls with the tool it names in `available_functions`, after
// writing its console line ("[Agent Executing Tool]: name(arguments)"), and returns its tool
// result entry. A name no tool has gets an error text as its result, as a tool's own failure
// does; arguments that do not fit the tool throw tool::BindingError.
transcript::Message run_tool_call(const text::Json& call,
                                  const tool::AvailableFunctions& available_functions,
                                  tool::TurnBudget& budget, text::Console& console,
                                  const ToolObserver& observe);

// The tool result entry of a call beyond MAX_TOOL_CALLS_PER_REPLY, which is not run.
transcript::Message skipped_tool_call(const text::Json& call);

// The result text of a tool call beyond MAX_TOOL_CALLS_PER_REPLY, telling the model why it was
// not run.
std::string skipped_tool_call_result();

// The console rendering of decoded arguments: {'content': 'x', 'tags': ['a', 'b']}, always on
// one line (quotes, backslashes and line breaks inside texts are escaped). Stops soon after the
// rendering passes `max_bytes`, so a huge argument is never rendered whole.
std::string format_arguments(const text::Json& arguments,
                             std::size_t max_bytes = std::string::npos);

}  // namespace agent
