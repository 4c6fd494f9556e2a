#pragma once

// One chat turn on a session, as both chat routes run it: the session's turn taken, the turn
// marked running, the user's message stored, the agent run, the reply's usage kept and the
// conversation's size read, with a failure worded once. The routes differ only in how the agent
// runs and how they answer.

#include "agent/agent_turn.h"
#include "model/stop_signal.h"
#include "text/json.h"
#include "transcript/transcript.h"

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace app {

struct Service;
struct Session;

// How a chat turn ended.
struct ChatTurnEnd {
  // Set when the turn failed: agent_error_text() of what went wrong. Whatever the turn stored
  // before the failure stays.
  std::string error;
  // The transcript's total content size once the agent has run (0 when the turn failed before).
  std::size_t content_size = 0;
  // A searching session's: the sources of the passages sent with the message.
  std::optional<text::Json> sources;
};

// Told the sources of a searching turn before the agent runs.
using SourcesSeen = std::function<void(const text::Json& sources)>;

// What the agent run tells of the turn's last reply, each member null when unknown.
struct AgentFacts {
  text::Json usage;              // the `usage` object the server sent
  text::Json finish_reason;      // the finish reason the server sent (a text)
  text::Json prompt_per_second;  // how fast the prompt was read (a number)
  text::Json tokens_per_second;  // how fast the reply was written (a number)
};

// Runs the agent on `messages`, which holds the user's message last, with `context`; returns
// what it learnt of the turn's last reply.
using AgentRun =
    std::function<AgentFacts(const agent::TurnContext& context, transcript::Transcript& messages)>;

// The text a failed turn reports: "Agent error: " and `what`.
std::string agent_error_text(const char* what);

// What every chat turn runs with: the service's client, the catalogue's tools with tool_choice
// "auto", and its console; a streamed turn asks for the prompt's progress when the latest look
// at the model server found llama.cpp's.
agent::TurnContext turn_context(Service& service);

// Runs one chat turn of `session` with `message` (trimmed and not empty). Waits for the session's
// earlier turn or context load; turns of one session follow each other, other sessions and
// readers never wait for it. When `stop` is given and requested by the time the session is free,
// nothing is done (a default ChatTurnEnd). Never throws: failures end up in ChatTurnEnd::error.
// A searching session's turn first picks the passages for the message (context_search.h): the
// agent sends them in place of the message, `sources_seen` is told their sources and the end
// holds them.
ChatTurnEnd run_chat_turn(Service& service, Session& session, const std::string& message,
                          const AgentRun& run_agent, const model::StopSignal* stop = nullptr,
                          const SourcesSeen& sources_seen = {});

}  // namespace app
