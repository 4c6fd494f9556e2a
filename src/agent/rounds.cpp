#include "agent/rounds.h"

#include "model/chat_client.h"

#include <string>
#include <utility>

namespace agent {

using model::ModelError;
using transcript::Message;
using transcript::Transcript;

namespace {

// What every round of one turn works with.
struct Rounds {
  Transcript& messages;
  const tool::AvailableFunctions& available_functions;
  text::Console& console;
  const ToolObserver& observe;
  tool::TurnBudget budget;  // what this turn's tool calls may still write
};

// Moved out of the message, which is not used for its content again.
text::Json take_content(text::Json& message) {
  const auto content = message.find("content");
  if (content == message.end() || content->is_null()) {
    return nullptr;
  }
  if (!content->is_string()) {
    throw ModelError("the model server's reply has content that is neither text nor null");
  }
  return std::move(*content);
}

text::Json* tool_calls_of(text::Json& message) {
  const auto calls = message.find("tool_calls");
  if (calls == message.end() || calls->is_null()) {
    return nullptr;
  }
  if (!calls->is_array()) {
    throw ModelError("the model server's reply has tool_calls that are not a list");
  }
  model::check_tool_call_count(calls->size());
  return calls->empty() ? nullptr : &*calls;
}

// Stores the assistant's tool request, then a result for every call it holds.
void run_tool_round(Rounds& rounds, const Message& request) {
  rounds.messages.append(request);
  const text::Json& run = request["tool_calls"];
  for (std::size_t i = 0; i < run.size(); ++i) {
    rounds.messages.append(i < MAX_TOOL_CALLS_PER_REPLY
                               ? run_tool_call(run[i], rounds.available_functions, rounds.budget,
                                               rounds.console, rounds.observe)
                               : skipped_tool_call(run[i]));
  }
}

}  // namespace

std::optional<text::Json> run_rounds(Transcript& messages,
                                     const tool::AvailableFunctions& available_functions,
                                     text::Console& console, const NextMessage& next_message,
                                     const ToolObserver& observe, const model::StopSignal* stop) {
  Rounds rounds{messages, available_functions, console, observe, {}};
  for (int round = 1;; ++round) {
    if (stop != nullptr && stop->stop_requested()) {
      return std::nullopt;
    }
    std::optional<text::Json> message = next_message();
    if (!message) {
      return std::nullopt;
    }
    text::Json content = take_content(*message);
    text::Json* calls = tool_calls_of(*message);
    if (calls == nullptr) {
      message.reset();
      Message answer{{"role", "assistant"}, {"content", std::move(content)}};
      messages.append(answer);
      return std::move(answer["content"]);
    }
    // The calls move into the request entry instead of being copied: they may be huge.
    const Message request{
        {"role", "assistant"}, {"content", std::move(content)}, {"tool_calls", std::move(*calls)}};
    message.reset();
    run_tool_round(rounds, request);
    if (round >= MAX_TOOL_ROUNDS) {
      throw TurnError("too many tool rounds (" + std::to_string(MAX_TOOL_ROUNDS) + ")");
    }
  }
}

}  // namespace agent
