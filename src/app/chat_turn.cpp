/*
 * Runs one chat turn on a session while holding its turn mutex. A stop requested by the time the
 * mutex is free ends the turn at once. Otherwise the user's message is appended, the turn context
 * built, an optional search supplies passages and sources, and the agent callback runs. Usage and
 * reply facts go into the session, and a std::exception from any step becomes the end's error
 * text. Sources are kept in the session only when the agent succeeded.
 */
#include "app/chat_turn.h"

#include "app/context_search.h"
#include "app/service.h"
#include "app/session_store.h"

#include <mutex>
#include <utility>

namespace app {

namespace {

void append_user_message(Session& session, std::string message) {
  session.messages.append(text::Json{{"role", "user"}, {"content", std::move(message)}});
}

// Runs the agent and keeps what it tells of its reply (the latest usage, and the reply's own
// facts by its index); returns the failure text, empty when it answered.
std::string run_agent_step(const agent::TurnContext& context, Session& session,
                           const AgentRun& run_agent) {
  try {
    const std::size_t before = session.messages.size();
    const AgentFacts facts = run_agent(context, session.messages);
    // Usage is recorded even when the agent stored no message.
    session.usage.record(facts.usage, facts.prompt_per_second);
    const std::size_t after = session.messages.size();
    if (after > before) {
      // The facts are stored under the index of the last message stored. For example, with 5
      // messages before and 7 after, they go under index 6.
      session.reply_facts.record(after - 1, facts.finish_reason, facts.tokens_per_second);
    }
  } catch (const std::exception& error) {
    return agent_error_text(error.what());
  }
  return {};
}

}  // namespace

std::string agent_error_text(const char* what) {
  return std::string("Agent error: ") + what;
}

agent::TurnContext turn_context(Service& service) {
  agent::TurnContext context{service.client, service.catalogue.tools_json(),
                             service.catalogue.available_functions(), "auto", service.console};
  context.return_progress = service.discovery.found_llama_cpp();
  return context;
}

ChatTurnEnd run_chat_turn(Service& service, Session& session, const std::string& message,
                          const AgentRun& run_agent, const model::StopSignal* stop,
                          const SourcesSeen& sources_seen) {
  ChatTurnEnd end;
  try {
    // Held for the whole turn, agent run included, so a second turn on the same session waits
    // here.
    const std::lock_guard turn(session.turn_mutex);
    if (stop != nullptr && stop->stop_requested()) {
      // The page went away while an earlier turn held the session: nothing is started.
      return end;
    }
    const RunningTurn running(session);
    append_user_message(session, message);
    agent::TurnContext context = turn_context(service);
    const std::optional<TurnSearch> search = search_for_turn(service, session, message);
    if (search) {
      // Points into `search`, which lives until the end of the try block and so past the agent
      // run.
      context.last_user_content = &search->content;
      end.sources = search->sources;
      if (sources_seen) {
        sources_seen(search->sources);
      }
    }
    end.error = run_agent_step(context, session, run_agent);
    if (search && end.error.empty()) {
      keep_sources(session, search->sources);
    }
    // Read after the agent even when it failed, so the size counts whatever the turn did store.
    end.content_size = session.messages.total_content_size();
  } catch (const std::exception& error) {
    end.error = agent_error_text(error.what());
  }
  return end;
}

}  // namespace app
