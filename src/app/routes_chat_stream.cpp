// POST /api/chat/stream: one agent turn for a session, sent as server-sent events while it runs.
//
// Two threads serve a streamed turn. The turn runs on a thread of its own and only hands what
// it reports to a queue. The connection's thread is the only one that writes to the client: it
// waits on the queue, on the client's socket and on the clock at once, so that it notices the
// client going away within moments even while the model is silent (and then stops the turn,
// which closes the model connection), sends a keep-alive comment when nothing else went out for
// a while, and renders the reply's HTML only when an html event is due.

#include "agent/agent_turn.h"
#include "app/chat_turn.h"
#include "app/front_server.h"
#include "app/json_io.h"
#include "app/reply_html.h"
#include "app/routes.h"
#include "app/run_config.h"
#include "app/service.h"
#include "app/turn_facts.h"
#include "model/reply_facts.h"
#include "model/stop_signal.h"
#include "render/render.h"
#include "render/stream_render.h"
#include "text/utf8.h"

#include <httplib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace app {

namespace {

using Clock = std::chrono::steady_clock;
using text::Json;

constexpr std::string_view EVENT_STREAM_TYPE = "text/event-stream; charset=utf-8";

// One server-sent event: its name and one line of JSON (dump_json escapes every line break).
std::string sse_event(std::string_view name, const Json& data) {
  std::string event = "event: ";
  event += name;
  event += "\ndata: ";
  event += text::dump_json(data);
  event += "\n\n";
  return event;
}

// Writes one event through a sink in blocks, so that a large text in it is escaped straight into
// the output and never held again as JSON: the event's bytes are those of sse_event().
class EventWriter {
 public:
  EventWriter(httplib::DataSink& sink, std::string_view name) : m_sink(sink) {
    m_block = "event: ";
    m_block += name;
    m_block += "\ndata: ";
  }

  void raw(std::string_view bytes) {
    m_block += bytes;
    flush_full();
  }
  void json(const Json& value) { raw(text::dump_json(value)); }
  // `text` as a JSON text, as dump_json writes it.
  void text(std::string_view text) {
    if (!text::is_valid_utf8(text)) {
      json(Json(std::string(text)));  // dump_json replaces the bad bytes
      return;
    }
    m_block += '"';
    while (!text.empty() && m_ok) {
      std::size_t take = std::min(text.size(), BLOCK);
      // Cut between code points: the escaping wants whole ones.
      while (take < text.size() && (static_cast<unsigned char>(text[take]) & 0xC0U) == 0x80U) {
        --take;
      }
      text::append_json_escaped(m_block, text.substr(0, take));
      text.remove_prefix(take);
      flush_full();
    }
    m_block += '"';
  }
  // Ends the event and writes what is left; false when any write failed.
  bool finish() {
    m_block += "\n\n";
    write();
    return m_ok;
  }

 private:
  static constexpr std::size_t BLOCK = 256U * 1024U;

  void flush_full() {
    if (m_block.size() >= BLOCK) {
      write();
    }
  }
  void write() {
    m_ok = m_ok && m_sink.write(m_block.data(), m_block.size());
    m_block.clear();
  }

  httplib::DataSink& m_sink;
  std::string m_block;
  bool m_ok = true;
};

// What the turn reported and the pump has not sent yet. Pieces of the same kind that arrive
// before the pump wakes go out as one event.
struct Report {
  enum class Kind { reasoning, content, tool, sources, progress, tool_call };
  Kind kind;
  std::string text;  // reasoning and content
  Json tool;         // the data of the other events
};

// How the turn ended, as the pump sends it.
struct Outcome {
  std::optional<agent::StreamedTurn> turn;
  std::string error;  // set when the turn failed (ChatTurnEnd::error)
  std::size_t content_size = 0;
  std::optional<Json> sources;  // a searching session's: the list the done event repeats
};

// The queue between the turn's thread and the connection's thread. Safe from any thread.
class TurnChannel {
 public:
  TurnChannel() : m_wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~TurnChannel() {
    if (m_wake >= 0) {
      ::close(m_wake);
    }
  }
  TurnChannel(const TurnChannel&) = delete;
  TurnChannel& operator=(const TurnChannel&) = delete;

  bool ready() const { return m_wake >= 0; }
  // Becomes readable when something was pushed.
  int wake_fd() const { return m_wake; }

  void push_text(Report::Kind kind, std::string_view text) {
    if (text.empty()) {
      return;
    }
    {
      const std::lock_guard lock(m_mutex);
      if (!m_reports.empty() && m_reports.back().kind == kind) {
        m_reports.back().text.append(text);
        return;  // the pump has been woken for this report already
      }
      m_reports.push_back({kind, std::string(text), {}});
    }
    wake();
  }
  void push_tool(Json tool, Report::Kind kind = Report::Kind::tool) {
    {
      const std::lock_guard lock(m_mutex);
      m_reports.push_back({kind, {}, std::move(tool)});
    }
    wake();
  }
  // Progress replaces the progress not sent yet: only the latest is worth sending.
  void push_progress(Json progress) {
    {
      const std::lock_guard lock(m_mutex);
      for (Report& report : m_reports) {
        if (report.kind == Report::Kind::progress) {
          report.tool = std::move(progress);
          return;  // the pump has been woken for this report already
        }
      }
      m_reports.push_back({Report::Kind::progress, {}, std::move(progress)});
    }
    wake();
  }
  void finish(Outcome outcome) {
    {
      const std::lock_guard lock(m_mutex);
      m_outcome = std::move(outcome);
    }
    wake();
  }

  // Takes what was pushed; `outcome` is set once the turn has ended (after its last report).
  std::vector<Report> take(std::optional<Outcome>& outcome) {
    std::uint64_t count = 0;
    // Read before taking, so that a push after the take wakes the pump again.
    [[maybe_unused]] const ssize_t n = ::read(m_wake, &count, sizeof count);
    const std::lock_guard lock(m_mutex);
    std::vector<Report> reports;
    reports.swap(m_reports);
    if (m_outcome) {
      outcome = std::move(m_outcome);
      m_outcome.reset();
    }
    return reports;
  }

 private:
  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_wake, &one, sizeof one);
  }

  int m_wake;
  std::mutex m_mutex;
  std::vector<Report> m_reports;
  std::optional<Outcome> m_outcome;
};

// The events of a turn, each handing what it reports to `channel`.
agent::TurnEvents channel_events(TurnChannel& channel) {
  agent::TurnEvents events;
  events.reasoning = [&channel](std::string_view text) {
    channel.push_text(Report::Kind::reasoning, text);
  };
  events.content = [&channel](std::string_view text) {
    channel.push_text(Report::Kind::content, text);
  };
  events.tool = [&channel](const std::string& name, const Json& arguments,
                           const std::string& result) {
    channel.push_tool(Json{{"name", name}, {"arguments", arguments}, {"result", result}});
  };
  events.progress = [&channel](const model::PromptProgress& progress) {
    channel.push_progress(model::progress_json(progress));
  };
  events.tool_call = [&channel](const std::string& name,
                                const std::optional<std::string>& filename) {
    channel.push_tool(tool_call_json(name, filename), Report::Kind::tool_call);
  };
  return events;
}

// Runs the chat turn on the calling thread (the turn's own) and reports everything through
// `channel`.
void run_turn(Service& service, Session& session, const std::string& message,
              const model::StopSignal& stop, TurnChannel& channel) {
  Outcome outcome;
  const agent::TurnEvents events = channel_events(channel);
  const ChatTurnEnd end = run_chat_turn(
      service, session, message,
      [&](const agent::TurnContext& context, transcript::Transcript& messages) {
        outcome.turn = agent::process_agent_turn_streaming(context, messages, events, stop);
        return agent_facts(*outcome.turn);
      },
      &stop,
      [&channel](const Json& sources) {
        channel.push_tool(Json{{"sources", sources}}, Report::Kind::sources);
      });
  if (!end.error.empty()) {
    outcome.turn.reset();
  }
  outcome.error = end.error;
  outcome.content_size = end.content_size;
  outcome.sources = end.sources;
  channel.finish(std::move(outcome));
}

// The connection's side of a streamed turn: sends what the turn reports, paced as the settings
// say, until the turn ends or the client goes away.
class Pump {
 public:
  Pump(httplib::DataSink& sink, int client_fd, TurnChannel& channel,
       const ChatStreamSettings& settings)
      : m_sink(sink), m_client_fd(client_fd), m_channel(channel), m_settings(settings) {}

  // An answer at least this large leaves the memory its copies took free but held by the
  // allocator; it is given back to the system once the turn is over.
  static constexpr std::size_t LARGE_ANSWER_BYTES = 1024U * 1024U;
  bool large_answer() const { return m_large_answer; }

  // Returns once the turn has ended and its last event was sent (true), or once the client
  // went away (false).
  bool run() {
    std::optional<Outcome> outcome;
    while (true) {
      if (!wait(outcome.has_value(), outcome && outcome->turn)) {
        return false;
      }
      if (!outcome) {
        for (const Report& report : m_channel.take(outcome)) {
          if (!send_report(report)) {
            return false;
          }
        }
      }
      const bool answered = outcome && outcome->turn;
      if (html_pending(answered) && Clock::now() >= m_next_html) {
        if (!send_html(answered ? m_renderer.finish() : m_renderer.take_update())) {
          return false;
        }
        if (answered) {
          // The last html event is out: the renderer's copy of the answer goes before the
          // whole answer is rendered again for the done event.
          m_renderer = render::StreamRenderer();
        }
      }
      // After an answer its last html event comes in its turn like the others, then done; an
      // error goes out at once.
      if (outcome && !(answered && html_pending(true))) {
        return send_outcome(*outcome);
      }
      if (Clock::now() >= m_last_sent + m_settings.keep_alive && !send(": keep-alive\n\n")) {
        return false;
      }
    }
  }

 private:
  // An html event is to be sent when its time comes: the renderer says one is due, and once
  // the turn has `answered`, whatever was not sent as an append yet (a tail already sent
  // included, so that the appends always add up to the whole answer).
  bool html_pending(bool answered) const {
    return answered ? m_renderer.has_unappended() : m_renderer.update_due();
  }

  // Waits until the turn reports (unless it has `ended`), a deadline passes or the client goes
  // away (false).
  bool wait(bool ended, bool answered) {
    auto deadline = m_last_sent + m_settings.keep_alive;
    if (html_pending(answered)) {
      deadline = std::min(deadline, m_next_html);
    }
    const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    // poll() skips a negative descriptor: once the turn has ended only the clock and the client
    // matter.
    std::array<pollfd, 2> fds{
        {{m_client_fd, POLLRDHUP, 0}, {ended ? -1 : m_channel.wake_fd(), POLLIN, 0}}};
    int n = 0;
    do {
      n = ::poll(fds.data(), fds.size(),
                 static_cast<int>(std::clamp<std::int64_t>(timeout.count(), 0, 60'000)));
    } while (n < 0 && errno == EINTR);
    return (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0;
  }

  bool send(const std::string& bytes) {
    if (!m_sink.write(bytes.data(), bytes.size())) {
      return false;
    }
    m_last_sent = Clock::now();
    return true;
  }

  bool send_report(const Report& report) {
    switch (report.kind) {
      case Report::Kind::reasoning:
        return send_text_event("reasoning", report.text);
      case Report::Kind::content:
        m_renderer.feed(report.text);
        return send_text_event("content", report.text);
      case Report::Kind::tool:
        return send(sse_event("tool", report.tool));
      case Report::Kind::sources:
        return send(sse_event("sources", report.tool));
      case Report::Kind::progress:
        return send(sse_event("progress", report.tool));
      case Report::Kind::tool_call:
        return send(sse_event("tool_call", report.tool));
    }
    return true;
  }

  // The event {"text": text}.
  bool send_text_event(std::string_view name, std::string_view text) {
    EventWriter event(m_sink, name);
    event.raw("{\"text\":");
    event.text(text);
    event.raw("}");
    return sent(event);
  }

  bool sent(EventWriter& event) {
    if (!event.finish()) {
      return false;
    }
    m_last_sent = Clock::now();
    return true;
  }

  // Ends the object written into `event` with the members of `rest`, a small object.
  static void end_with(EventWriter& event, const Json& rest) {
    if (rest.empty()) {
      event.raw("}");
      return;
    }
    event.raw(",");
    const std::string members = text::dump_json(rest);
    event.raw(std::string_view(members).substr(1));
  }

  bool send_html(const render::HtmlUpdate& update) {
    m_next_html = Clock::now() + m_settings.html_interval;
    if (!update.changed) {
      return true;
    }
    EventWriter event(m_sink, "html");
    event.raw("{\"append\":");
    event.text(update.append);
    event.raw(",\"tail\":");
    event.text(update.tail);
    Json rest = Json::object();
    add_code_languages(rest, update.append_languages);
    end_with(event, rest);
    return sent(event);
  }

  bool send_outcome(Outcome& outcome) {
    if (!outcome.turn) {
      if (outcome.error.empty()) {
        return false;  // stopped before it started: the client has gone
      }
      if (!send(sse_event("error", Json{{"error", outcome.error}}))) {
        return false;
      }
    } else {
      // Written member by member, each large text released once it is out: the answer may be
      // as large as a reply can be, and the transcript holds it already.
      agent::StreamedTurn& turn = *outcome.turn;
      m_large_answer = turn.answer.size() >= LARGE_ANSWER_BYTES;
      render::RenderedReply rendered = reply_html(turn.answer);
      turn.answer = std::string();
      EventWriter event(m_sink, "done");
      event.raw("{\"response\":");
      if (turn.response.is_string()) {
        event.text(turn.response.get_ref<const std::string&>());
      } else {
        event.json(turn.response);
      }
      turn.response = Json();
      event.raw(",\"response_html\":");
      event.text(rendered.html);
      rendered.html = std::string();
      event.raw(",\"content_size\":");
      event.json(outcome.content_size);
      if (outcome.sources) {
        event.raw(",\"sources\":");
        event.json(*outcome.sources);
      }
      event.raw(",\"reasoning\":");
      event.text(turn.reasoning);
      Json rest{{"usage", turn.usage}};
      rest.update(done_facts_json(turn));
      add_code_languages(rest, rendered.code_languages);
      if (turn.stopped) {
        rest["stopped"] = true;
      }
      end_with(event, rest);
      if (!sent(event)) {
        return false;
      }
    }
    m_sink.done();
    return true;
  }

  httplib::DataSink& m_sink;
  int m_client_fd;
  TurnChannel& m_channel;
  const ChatStreamSettings& m_settings;
  render::StreamRenderer m_renderer;
  Clock::time_point m_last_sent = Clock::now();
  Clock::time_point m_next_html = Clock::now();
  bool m_large_answer = false;
};

}  // namespace

void register_chat_stream_route(RouteTable& server, Service& service,
                                const ChatStreamSettings& settings) {
  server.Post("/api/chat/stream", [&service, settings](const httplib::Request& req,
                                                       httplib::Response& res) {
    std::string message;
    Session* session = read_chat_request(req, res, service.sessions, message);
    if (session == nullptr) {
      return;
    }
    // httplib would compress a text/event-stream with a charset, and a compressor holds back
    // what it is given: every event must leave as soon as it is made.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    res.status = 200;
    set_json_headers(res);
    res.set_chunked_content_provider(
        std::string(EVENT_STREAM_TYPE), [&service, settings, session, message = std::move(message)](
                                            std::size_t, httplib::DataSink& sink) mutable {
          const int client_fd = begin_streaming_reply();
          TurnChannel channel;
          if (client_fd < 0 || !channel.ready()) {
            return false;
          }
          model::StopSignal stop;
          std::thread turn;
          try {
            turn = std::thread([&service, session, &message, &stop, &channel] {
              run_turn(service, *session, message, stop, channel);
            });
          } catch (const std::system_error& error) {
            const std::string event =
                sse_event("error", Json{{"error", agent_error_text(error.what())}});
            if (!sink.write(event.data(), event.size())) {
              return false;
            }
            sink.done();
            return true;
          }
          bool finished = false;
          Pump pump(sink, client_fd, channel, settings);
          try {
            finished = pump.run();
          } catch (const std::exception&) {
            // Out of memory while sending: the client gets a cut-off stream, never a false end.
          }
          if (!finished) {
            stop.request_stop();
          }
          turn.join();
          if (pump.large_answer()) {
            ::malloc_trim(0);
          }
          return finished;
        });
  });
}

}  // namespace app
