#pragma once

// One conversation turn against the model server, with the tool calls the model asks for.

#include "agent/rounds.h"
#include "model/chat_client.h"
#include "model/model_request.h"
#include "model/reply_facts.h"
#include "model/stop_signal.h"
#include "text/console.h"
#include "text/json.h"
#include "tool/catalogue.h"
#include "transcript/transcript.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace agent {

// What a turn runs with besides its transcript: the model server, the tools offered (`tools_json`,
// the serialised list of declarations, and the request's tool_choice), the tools that run the
// calls, and the console their lines go to. Every member must outlive the turn.
struct TurnContext {
  const model::ChatClient& client;
  std::string_view tools_json;
  const tool::AvailableFunctions& available_functions;
  std::string_view tool_choice;
  text::Console& console;
  // When set, sent in every round in place of the content of the transcript's last user message
  // (the transcript keeps it as typed).
  const std::string* last_user_content = nullptr;
  // A streamed turn asks for the server's progress while it reads the prompt
  // ("return_progress": true): only llama.cpp's server knows the member.
  bool return_progress = false;
};

// Runs one turn: sends the whole transcript with the tools to the model, carries out the tool
// calls it asks for in order (appending the assistant tool request, one console line per call
// run, and a tool result for every call), and repeats until a reply has no tool calls (see
// run_rounds); that reply is appended and its content (text or null) returned. When `usage` is
// given it receives the last reply's `usage` object (null when the server sent none). Throws
// model::ModelError, tool::BindingError or TurnError; whatever was appended before the failure
// stays. Holds no lock while waiting on the model server; safe to run on several threads for
// different transcripts.
text::Json process_agent_turn(const TurnContext& context, transcript::Transcript& messages,
                              text::Json* usage = nullptr);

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
  // The server's progress through the prompt, each time it reports it (llama.cpp's, when the
  // turn asked for it: TurnContext::return_progress).
  std::function<void(const model::PromptProgress& progress)> progress{};
  // A tool call has begun streaming: its name, then the name again with the call's `filename`
  // argument once the arguments so far hold that whole.
  std::function<void(const std::string& name, const std::optional<std::string>& filename)>
      tool_call{};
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
  // The last round's finish reason as the server sent it ("stop", "length", "tool_calls"...),
  // or null when it sent none (a stop, a plain reply to the streamed request).
  text::Json finish_reason;
  // The last round's rates in tokens a second (see model::reply_rates), or null when unknown:
  // how fast the prompt was read and how fast the reply was written.
  text::Json prompt_per_second;
  text::Json tokens_per_second;
};

// The same turn as process_agent_turn, with every reply streamed from the model server and
// reported through `events` as it arrives. The transcript ends up holding exactly what
// process_agent_turn stores for the same model behaviour. Once `stop` is requested the
// connection to the model server is closed at once and the turn returns with `stopped` set.
// Throws as process_agent_turn does.
StreamedTurn process_agent_turn_streaming(const TurnContext& context,
                                          transcript::Transcript& messages,
                                          const TurnEvents& events, const model::StopSignal& stop);

}  // namespace agent
