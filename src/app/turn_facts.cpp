/*
 * Builds the small JSON payloads and facts a streamed turn passes on: the tool_call event's data,
 * the done event's facts and the AgentFacts the chat turn keeps, each taken straight from the
 * StreamedTurn.
 */
#include "app/turn_facts.h"

namespace app {

text::Json tool_call_json(const std::string& name, const std::optional<std::string>& filename) {
  text::Json data{{"name", name}};
  if (filename) {
    data["filename"] = *filename;
  }
  return data;
}

text::Json done_facts_json(const agent::StreamedTurn& turn) {
  return text::Json{{"finish_reason", turn.finish_reason},
                    {"prompt_per_second", turn.prompt_per_second},
                    {"tokens_per_second", turn.tokens_per_second}};
}

AgentFacts agent_facts(const agent::StreamedTurn& turn) {
  return {turn.usage, turn.finish_reason, turn.prompt_per_second, turn.tokens_per_second};
}

}  // namespace app
