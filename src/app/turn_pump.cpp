// The connection's side of a streamed turn. The connection's thread is the only one that writes
// to the client: it waits on its attachment's descriptor, on the client's socket and on the
// clock at once, so that it notices the client going away within moments even while the model
// is silent, sends a keep-alive comment when nothing else went out for a while, and renders the
// reply's HTML only when an html event is due.

#include "app/turn_pump.h"

#include "app/json_io.h"
#include "app/live_turn.h"
#include "app/reply_html.h"
#include "app/run_config.h"
#include "app/turn_facts.h"
#include "render/render.h"
#include "render/stream_render.h"
#include "text/utf8.h"

#include <httplib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <poll.h>
#include <vector>

namespace app {

using text::Json;

std::string sse_event(std::string_view name, const Json& data) {
  std::string event = "event: ";
  event += name;
  event += "\ndata: ";
  event += text::dump_json(data);
  event += "\n\n";
  return event;
}

namespace {

using Clock = std::chrono::steady_clock;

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

// The connection's side of a streamed turn: sends what the turn reports, paced as the settings
// say, until the turn ends, the client goes away or another connection takes its place.
class Pump {
 public:
  Pump(httplib::DataSink& sink, int client_fd, LiveTurn& turn, Attachment& attachment,
       const ChatStreamSettings& settings)
      : m_sink(sink),
        m_client_fd(client_fd),
        m_turn(turn),
        m_attachment(attachment),
        m_settings(settings) {}

  PumpEnd run() {
    std::shared_ptr<const Outcome> outcome;
    std::vector<Report> reports;
    while (true) {
      if (!wait(outcome != nullptr, outcome && outcome->turn)) {
        return PumpEnd::client_gone;
      }
      if (!outcome) {
        reports.clear();
        if (!m_turn.take(m_attachment, reports, outcome)) {
          return PumpEnd::replaced;
        }
        for (const Report& report : reports) {
          if (!send_report(report)) {
            return PumpEnd::client_gone;
          }
        }
        reports.clear();
      }
      const bool answered = outcome && outcome->turn;
      if (html_pending(answered) && Clock::now() >= m_next_html) {
        if (!send_html(answered ? m_renderer.finish() : m_renderer.take_update())) {
          return PumpEnd::client_gone;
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
        return send_outcome(*outcome) ? PumpEnd::delivered : PumpEnd::client_gone;
      }
      if (Clock::now() >= m_last_sent + m_settings.keep_alive && !send(": keep-alive\n\n")) {
        return PumpEnd::client_gone;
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

  // Waits until the turn reports or another connection attaches (unless the turn has `ended`),
  // a deadline passes or the client goes away (false).
  bool wait(bool ended, bool answered) {
    auto deadline = m_last_sent + m_settings.keep_alive;
    if (html_pending(answered)) {
      deadline = std::min(deadline, m_next_html);
    }
    const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    // poll() skips a negative descriptor: once the turn has ended only the clock and the client
    // matter.
    std::array<pollfd, 2> fds{
        {{m_client_fd, POLLRDHUP, 0}, {ended ? -1 : m_attachment.wake_fd(), POLLIN, 0}}};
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
    if (!report.is_text) {
      return send(sse_event(event_name(report.kind), report.data));
    }
    if (report.kind == ReportKind::content) {
      m_renderer.feed(report.text);
    }
    return send_text_event(event_name(report.kind), report.text);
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

  bool send_outcome(const Outcome& outcome) {
    if (!outcome.turn) {
      if (!send(sse_event("error", Json{{"error", outcome.error}}))) {
        return false;
      }
    } else {
      // Written member by member, each large text escaped straight into the output: the answer
      // may be as large as a reply can be.
      const agent::StreamedTurn& turn = *outcome.turn;
      render::RenderedReply rendered = reply_html(turn.answer);
      EventWriter event(m_sink, "done");
      event.raw("{\"response\":");
      if (turn.response.is_string()) {
        event.text(turn.response.get_ref<const std::string&>());
      } else {
        event.json(turn.response);
      }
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
  LiveTurn& m_turn;
  Attachment& m_attachment;
  const ChatStreamSettings& m_settings;
  render::StreamRenderer m_renderer;
  Clock::time_point m_last_sent = Clock::now();
  Clock::time_point m_next_html = Clock::now();
};

}  // namespace

PumpEnd pump_turn(httplib::DataSink& sink, int client_fd, LiveTurn& turn, Attachment& attachment,
                  const ChatStreamSettings& settings) {
  Pump pump(sink, client_fd, turn, attachment, settings);
  return pump.run();
}

}  // namespace app
