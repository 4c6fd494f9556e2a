#include "agent/agent_turn.h"

#include "model/sse.h"
#include "model/stream_reply.h"

#include <optional>

namespace agent {

using model::ChatClient;
using model::MAX_REPLY_DEPTH;
using model::ModelError;
using model::ModelRequest;
using model::ReplyMode;
using model::ReplySinks;
using model::SseEvent;
using model::SseReader;
using model::StopSignal;
using model::StreamOutcome;
using model::StreamReply;

using model::check_tool_call_count;
using model::ThinkSplitter;
using transcript::Message;
using transcript::TextSink;
using transcript::Transcript;

namespace {

// The rendering below stops appending once `out` is longer than this.
struct Rendering {
  std::string out;
  std::size_t max_bytes;
  bool full() const { return out.size() > max_bytes; }
};

void append_quoted(Rendering& rendering, std::string_view s) {
  std::string& out = rendering.out;
  out += '\'';
  for (const char c : s) {
    if (rendering.full()) {
      return;
    }
    switch (c) {
      case '\'':
        out += "\\'";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  out += '\'';
}

void append_value(Rendering& rendering, const text::Json& value) {
  std::string& out = rendering.out;
  if (rendering.full()) {
    return;
  }
  if (value.is_string()) {
    append_quoted(rendering, value.get_ref<const std::string&>());
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (rendering.full()) {
        return;
      }
      out += first ? "" : ", ";
      first = false;
      append_value(rendering, element);
    }
    out += ']';
  } else if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [name, element] : value.items()) {
      if (rendering.full()) {
        return;
      }
      out += first ? "" : ", ";
      first = false;
      append_quoted(rendering, name);
      out += ": ";
      append_value(rendering, element);
    }
    out += '}';
  } else if (value.is_boolean()) {
    out += value.get<bool>() ? "True" : "False";
  } else if (value.is_null()) {
    out += "None";
  } else {
    out += text::dump_json(value);
  }
}

// function.arguments decoded: a text holding JSON, or an object some servers send directly.
// Missing or undecodable arguments count as an empty object.
text::Json decode_arguments(const text::Json& function) {
  const auto arguments = function.find("arguments");
  if (arguments == function.end()) {
    return text::Json::object();
  }
  if (arguments->is_object()) {
    return *arguments;
  }
  // Arguments nested too deeply to print or bind safely count as not decoding.
  if (arguments->is_string() && text::nesting_depth(arguments->get_ref<const std::string&>(),
                                                    MAX_REPLY_DEPTH) <= MAX_REPLY_DEPTH) {
    text::Json decoded =
        text::Json::parse(arguments->get_ref<const std::string&>(), nullptr, false);
    if (!decoded.is_discarded()) {
      return decoded;
    }
  }
  return text::Json::object();
}

std::string text_member(const text::Json& object, const char* name) {
  if (!object.is_object()) {
    return {};
  }
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The result of a call that is not run.
Message skipped_tool_call(const text::Json& call) {
  const text::Json& function =
      call.is_object() && call.contains("function") ? call["function"] : call;
  return Message{{"tool_call_id", text_member(call, "id")},
                 {"role", "tool"},
                 {"name", text_member(function, "name")},
                 {"content", skipped_tool_call_result()}};
}

// Told of each tool call once it has run; may be empty.
using ToolObserver = std::function<void(const std::string& name, const text::Json& arguments,
                                        const std::string& result)>;

// Runs one tool call and returns its result message.
Message run_tool_call(const text::Json& call, const tool::AvailableFunctions& available_functions,
                      tool::TurnBudget& budget, text::Console& console,
                      const ToolObserver& observe) {
  static const text::Json NO_FUNCTION = text::Json::object();
  const text::Json& function =
      call.is_object() && call.contains("function") && call["function"].is_object()
          ? call["function"]
          : NO_FUNCTION;
  const std::string name = text_member(function, "name");
  const text::Json arguments = decode_arguments(function);
  // The console shows only the start of a long line: the rest is never rendered.
  constexpr std::size_t SHOWN_BYTES = 4 * text::MAX_CONSOLE_LINE_CHARS;
  console.write_line("[Agent Executing Tool]: " + name.substr(0, SHOWN_BYTES) + "(" +
                     format_arguments(arguments, SHOWN_BYTES) + ")");

  std::string result;
  const auto handler = available_functions.find(name);
  if (handler == available_functions.end()) {
    result = "Error: Function '" + name + "' is not recognized.";
  } else {
    try {
      result = handler->second(arguments, budget);
    } catch (const tool::BindingError& error) {
      throw tool::BindingError("the call of " + name + " does not fit the tool: " + error.what());
    }
  }
  if (observe) {
    observe(name, arguments, result);
  }
  return Message{{"tool_call_id", text_member(call, "id")},
                 {"role", "tool"},
                 {"name", name},
                 {"content", std::move(result)}};
}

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
  check_tool_call_count(calls->size());
  return calls->empty() ? nullptr : &*calls;
}

// One round's request: the transcript as it stands, sent from its stored texts.
text::Json request_round(const ChatClient& client, const Transcript& messages,
                         const std::string& tools_json, std::string_view tool_choice,
                         text::Json* usage, const std::string* last_user_content) {
  const ModelRequest request(client.model(), messages, tools_json, tool_choice, ReplyMode::Whole,
                             last_user_content);
  return client.complete(
      request.size(), [&](const TextSink& sink) { return request.write(sink); }, usage);
}

}  // namespace

std::string format_arguments(const text::Json& arguments, std::size_t max_bytes) {
  Rendering rendering{{}, max_bytes};
  append_value(rendering, arguments);
  return std::move(rendering.out);
}

std::string skipped_tool_call_result() {
  return "Error: This tool call was not run: one reply may ask for at most " +
         std::to_string(MAX_TOOL_CALLS_PER_REPLY) + " tool calls. Ask for fewer at a time.";
}

namespace {

// The rounds of one turn. `next_message` asks the model for the next reply with the transcript
// as it stands and returns its message, or nothing when the turn was stopped (having stored
// what the stop leaves). Returns the last reply's content, or nothing after a stop.
std::optional<text::Json> run_rounds(Transcript& messages,
                                     const tool::AvailableFunctions& available_functions,
                                     text::Console& console,
                                     const std::function<std::optional<text::Json>()>& next_message,
                                     const ToolObserver& observe) {
  tool::TurnBudget budget;  // what this turn's tool calls may still write
  for (int round = 1;; ++round) {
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
    messages.append(request);
    const text::Json& run = request["tool_calls"];
    for (std::size_t i = 0; i < run.size(); ++i) {
      messages.append(i < MAX_TOOL_CALLS_PER_REPLY
                          ? run_tool_call(run[i], available_functions, budget, console, observe)
                          : skipped_tool_call(run[i]));
    }
    if (round >= MAX_TOOL_ROUNDS) {
      throw TurnError("too many tool rounds (" + std::to_string(MAX_TOOL_ROUNDS) + ")");
    }
  }
}

void append_reasoning(std::string& all, const std::string& more) {
  if (!all.empty() && !more.empty()) {
    all += "\n\n";
  }
  all += more;
}

// A server that ignored "stream" answered with one plain reply: its reasoning and answer are
// reported as a stream would have reported them.
void report_plain_reply(const text::Json& message, const ReplySinks& sinks, StreamedTurn& turn) {
  ThinkSplitter splitter;
  std::string reasoning;
  for (const char* name : {"reasoning_content", "reasoning"}) {
    const auto found = message.find(name);
    if (found != message.end() && found->is_string() &&
        !found->get_ref<const std::string&>().empty()) {
      splitter.mark_reasoned();
      reasoning += found->get<std::string>();
      if (sinks.reasoning) {
        sinks.reasoning(found->get_ref<const std::string&>());
      }
    }
  }
  const auto content = message.find("content");
  if (content != message.end() && content->is_string()) {
    splitter.take(content->get_ref<const std::string&>(), sinks);
  }
  splitter.finish(sinks);
  append_reasoning(reasoning, splitter.reasoning());
  append_reasoning(turn.reasoning, reasoning);
  turn.answer = splitter.answer();
}

// One streamed round: the reply's message, or nothing after a stop, which leaves the content
// received so far as an assistant entry (a partial tool call is dropped).
std::optional<text::Json> stream_round(const ChatClient& client, Transcript& messages,
                                       const std::string& tools_json, std::string_view tool_choice,
                                       const TurnEvents& events, const StopSignal& stop,
                                       StreamedTurn& turn, const std::string* last_user_content) {
  if (stop.stop_requested()) {
    return std::nullopt;
  }
  const ReplySinks sinks{events.reasoning, events.content};
  StreamReply reply(sinks);
  SseReader reader;
  const auto take = [&reply](const SseEvent& event) { reply.take(event); };
  const ModelRequest request(client.model(), messages, tools_json, tool_choice, ReplyMode::Streamed,
                             last_user_content);
  StreamOutcome outcome = client.stream(
      request.size(), [&](const TextSink& sink) { return request.write(sink); },
      [&](std::string_view piece) { reader.feed(piece, take); }, stop);
  if (outcome.stopped) {
    text::Json content = reply.content();
    if (content.is_string() && !content.get_ref<const std::string&>().empty()) {
      messages.append(Message{{"role", "assistant"}, {"content", content}});
    }
    turn.response = std::move(content);
    turn.answer = reply.answer();
    append_reasoning(turn.reasoning, reply.reasoning());
    return std::nullopt;
  }
  if (!outcome.streamed) {
    turn.usage = std::move(outcome.usage);
    report_plain_reply(outcome.message, sinks, turn);
    return std::move(outcome.message);
  }
  reader.finish(take);
  reply.finish();
  turn.usage = reply.usage();
  turn.answer = reply.take_answer();
  append_reasoning(turn.reasoning, reply.reasoning());
  return reply.take_message();
}

}  // namespace

text::Json process_agent_turn(const ChatClient& client, Transcript& messages,
                              const std::string& tools_json,
                              const tool::AvailableFunctions& available_functions,
                              std::string_view tool_choice, text::Console& console,
                              text::Json* usage, const std::string* last_user_content) {
  return *run_rounds(
      messages, available_functions, console,
      [&]() -> std::optional<text::Json> {
        return request_round(client, messages, tools_json, tool_choice, usage, last_user_content);
      },
      nullptr);
}

StreamedTurn process_agent_turn_streaming(const ChatClient& client, Transcript& messages,
                                          const std::string& tools_json,
                                          const tool::AvailableFunctions& available_functions,
                                          std::string_view tool_choice, text::Console& console,
                                          const TurnEvents& events, const StopSignal& stop,
                                          const std::string* last_user_content) {
  StreamedTurn turn;
  // The reasoning of a round is set apart from an earlier round's by a blank line, in the events
  // as in turn.reasoning.
  bool reasoned_before = false;
  bool reasoned_now = false;
  TurnEvents round_events = events;
  if (events.reasoning) {
    round_events.reasoning = [&](std::string_view text) {
      if (text.empty()) {
        return;
      }
      if (reasoned_before && !reasoned_now) {
        events.reasoning("\n\n");
      }
      reasoned_now = true;
      events.reasoning(text);
    };
  }
  std::optional<text::Json> content = run_rounds(
      messages, available_functions, console,
      [&] {
        reasoned_before = reasoned_before || reasoned_now;
        reasoned_now = false;
        return stream_round(client, messages, tools_json, tool_choice, round_events, stop, turn,
                            last_user_content);
      },
      events.tool);
  if (content) {
    // Moved: the answer may be as large as a reply can be.
    turn.response = std::move(*content);
  } else {
    turn.stopped = true;
  }
  return turn;
}

}  // namespace agent
