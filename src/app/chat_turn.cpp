#include "app/chat_turn.h"

#include "app/service.h"
#include "app/session_store.h"

#include <mutex>
#include <utility>

namespace app {

namespace {

void append_user_message(Session& session, std::string message) {
  session.messages.append(text::Json{{"role", "user"}, {"content", std::move(message)}});
}

// Runs the agent and keeps its reply's usage; returns the failure text, empty when it answered.
std::string run_agent_step(Service& service, Session& session, const AgentRun& run_agent) {
  try {
    session.usage.record(run_agent(turn_context(service), session.messages));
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
  return {service.client, service.catalogue.tools_json(), service.catalogue.available_functions(),
          "auto", service.console};
}

ChatTurnEnd run_chat_turn(Service& service, Session& session, std::string message,
                          const AgentRun& run_agent, const model::StopSignal* stop) {
  ChatTurnEnd end;
  try {
    const std::lock_guard turn(session.turn_mutex);
    if (stop != nullptr && stop->stop_requested()) {
      // The page went away while an earlier turn held the session: nothing is started.
      return end;
    }
    const RunningTurn running(session);
    append_user_message(session, std::move(message));
    end.error = run_agent_step(service, session, run_agent);
    end.content_size = session.messages.total_content_size();
  } catch (const std::exception& error) {
    end.error = agent_error_text(error.what());
  }
  return end;
}

}  // namespace app
