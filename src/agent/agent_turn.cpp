#include "agent/agent_turn.h"

#include "model/reply_facts.h"
#include "model/sse.h"
#include "model/stream_reply.h"
#include "tool/note_tool.h"

#include <chrono>
#include <optional>

namespace agent {

using model::ChatClient;
using model::ModelRequest;
using model::ReplyMode;
using model::ReplySinks;
using model::SseEvent;
using model::SseReader;
using model::StopSignal;
using model::StreamOutcome;
using model::StreamReply;

using model::ThinkSplitter;
using transcript::Message;
using transcript::TextSink;
using transcript::Transcript;

namespace {

using Clock = std::chrono::steady_clock;

// One round's request: the transcript as it stands, sent from its stored texts.
text::Json request_round(const TurnContext& context, const Transcript& messages,
                         text::Json* usage) {
  const ChatClient& client = context.client;
  const ModelRequest request(client.model(), messages, context.tools_json, context.tool_choice,
                             ReplyMode::Whole, context.last_user_content);
  return client.complete(
      request.size(), [&](const TextSink& sink) { return request.write(sink); }, usage);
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
// After a stop: the content received so far stays as an assistant entry (a partial tool call is
// dropped), and the turn reports it.
void keep_stopped_reply(const StreamReply& reply, Transcript& messages, StreamedTurn& turn) {
  text::Json content = reply.content();
  if (content.is_string() && !content.get_ref<const std::string&>().empty()) {
    messages.append(Message{{"role", "assistant"}, {"content", content}});
  }
  turn.response = std::move(content);
  turn.answer = reply.answer();
  append_reasoning(turn.reasoning, reply.reasoning());
}

// The facts of the round that ended last: none after a stop, and only the finish reason of a
// plain reply (see stream_round).
void forget_reply_facts(StreamedTurn& turn) {
  turn.finish_reason = nullptr;
  turn.prompt_per_second = nullptr;
  turn.tokens_per_second = nullptr;
}

// The clock of one streamed round: sent, first piece of the reply, end.
class RoundClock {
 public:
  // Called after each event the reply took.
  void saw(const StreamReply& reply) {
    if (!m_first_piece && reply.started()) {
      m_first_piece = Clock::now();
    }
  }
  model::ReplyTimes times() const {
    model::ReplyTimes times;
    if (m_first_piece) {
      times.to_first_piece = *m_first_piece - m_sent;
      times.writing = Clock::now() - *m_first_piece;
    }
    return times;
  }

 private:
  Clock::time_point m_sent = Clock::now();
  std::optional<Clock::time_point> m_first_piece;
};

void keep_reply_facts(const StreamReply& reply, const RoundClock& clock, StreamedTurn& turn) {
  turn.usage = reply.usage();
  turn.finish_reason = reply.finish_reason();
  model::ReplyRates rates = model::reply_rates(reply.timings(), reply.usage(), clock.times());
  turn.prompt_per_second = std::move(rates.prompt_per_second);
  turn.tokens_per_second = std::move(rates.tokens_per_second);
}

ReplySinks round_sinks(const TurnEvents& events) {
  ReplySinks sinks;
  sinks.reasoning = events.reasoning;
  sinks.content = events.content;
  sinks.progress = events.progress;
  sinks.tool_call = events.tool_call;
  sinks.tool_argument = tool::FILENAME_ARGUMENT;
  return sinks;
}

// One streamed round: the reply's message, or nothing after a stop.
std::optional<text::Json> stream_round(const TurnContext& context, Transcript& messages,
                                       const TurnEvents& events, const StopSignal& stop,
                                       StreamedTurn& turn) {
  const ReplySinks sinks = round_sinks(events);
  StreamReply reply(sinks);
  SseReader reader;
  RoundClock clock;
  const auto take = [&reply, &clock](const SseEvent& event) {
    reply.take(event);
    clock.saw(reply);
  };
  const ChatClient& client = context.client;
  const ModelRequest request(
      client.model(), messages, context.tools_json, context.tool_choice,
      context.return_progress ? ReplyMode::StreamedWithProgress : ReplyMode::Streamed,
      context.last_user_content);
  StreamOutcome outcome = client.stream(
      request.size(), [&](const TextSink& sink) { return request.write(sink); },
      [&](std::string_view piece) { reader.feed(piece, take); }, stop);
  if (outcome.stopped || !outcome.streamed) {
    forget_reply_facts(turn);
  }
  if (outcome.stopped) {
    keep_stopped_reply(reply, messages, turn);
    return std::nullopt;
  }
  if (!outcome.streamed) {
    turn.usage = std::move(outcome.usage);
    turn.finish_reason = std::move(outcome.finish_reason);
    report_plain_reply(outcome.message, sinks, turn);
    return std::move(outcome.message);
  }
  reader.finish(take);
  reply.finish();
  keep_reply_facts(reply, clock, turn);
  turn.answer = reply.take_answer();
  append_reasoning(turn.reasoning, reply.reasoning());
  return reply.take_message();
}

// The reasoning of a round is set apart from an earlier round's by a blank line, in the events
// as in StreamedTurn::reasoning: passes the events on with the blank line added.
class RoundEvents {
 public:
  explicit RoundEvents(const TurnEvents& events) : m_events(events), m_round(events) {
    if (events.reasoning) {
      m_round.reasoning = [this](std::string_view text) { reasoning(text); };
    }
  }
  RoundEvents(const RoundEvents&) = delete;
  RoundEvents& operator=(const RoundEvents&) = delete;

  // The events of the round about to start.
  const TurnEvents& next_round() {
    m_reasoned_before = m_reasoned_before || m_reasoned_now;
    m_reasoned_now = false;
    return m_round;
  }

 private:
  void reasoning(std::string_view text) {
    if (text.empty()) {
      return;
    }
    if (m_reasoned_before && !m_reasoned_now) {
      m_events.reasoning("\n\n");
    }
    m_reasoned_now = true;
    m_events.reasoning(text);
  }

  const TurnEvents& m_events;
  TurnEvents m_round;
  bool m_reasoned_before = false;
  bool m_reasoned_now = false;
};

}  // namespace

text::Json process_agent_turn(const TurnContext& context, Transcript& messages, text::Json* usage) {
  return *run_rounds(
      messages, context.available_functions, context.console,
      [&]() -> std::optional<text::Json> { return request_round(context, messages, usage); });
}

StreamedTurn process_agent_turn_streaming(const TurnContext& context, Transcript& messages,
                                          const TurnEvents& events, const StopSignal& stop) {
  StreamedTurn turn;
  RoundEvents round_events(events);
  std::optional<text::Json> content = run_rounds(
      messages, context.available_functions, context.console,
      [&] { return stream_round(context, messages, round_events.next_round(), stop, turn); },
      events.tool, &stop);
  if (content) {
    // Moved: the answer may be as large as a reply can be.
    turn.response = std::move(*content);
  } else {
    turn.stopped = true;
  }
  return turn;
}

}  // namespace agent
