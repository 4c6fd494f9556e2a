// POST /api/chat/stream: one agent turn for a session, sent as server-sent events while it runs;
// GET /api/chat/stream/<session_id>: a connection attached again to a turn started with
// "resume"; POST /api/session/<session_id>/stop: the session's streamed turn asked to stop.
//
// The turn runs on a thread of its own (LiveTurns owns it) and only hands what it reports to
// its LiveTurn's journal. The connection attached to the turn is the only one that writes to
// its client (turn_pump.h); when that client goes away the turn is stopped (which closes the
// model connection), or, when it was started with "resume", goes on for a grace time waiting
// for another connection to attach.

#include "agent/agent_turn.h"
#include "app/chat_turn.h"
#include "app/front_server.h"
#include "app/json_io.h"
#include "app/live_turn.h"
#include "app/routes.h"
#include "app/run_config.h"
#include "app/service.h"
#include "app/turn_facts.h"
#include "app/turn_pump.h"
#include "model/reply_facts.h"
#include "model/stop_signal.h"

#include <httplib.h>

#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace app {

namespace {

using text::Json;

// The events of a turn, each handing what it reports to `turn`.
agent::TurnEvents journal_events(LiveTurn& turn) {
  agent::TurnEvents events;
  events.reasoning = [&turn](std::string_view text) {
    turn.push_text(ReportKind::reasoning, text);
  };
  events.content = [&turn](std::string_view text) { turn.push_text(ReportKind::content, text); };
  events.tool = [&turn](const std::string& name, const Json& arguments, const std::string& result) {
    turn.push_event(ReportKind::tool,
                    Json{{"name", name}, {"arguments", arguments}, {"result", result}});
  };
  events.progress = [&turn](const model::PromptProgress& progress) {
    turn.push_latest(ReportKind::progress, model::progress_json(progress));
  };
  events.tool_call = [&turn](const std::string& name, const std::optional<std::string>& filename) {
    turn.push_event(ReportKind::tool_call, tool_call_json(name, filename));
  };
  return events;
}

// Runs the chat turn on the calling thread (the turn's own), reporting everything to `turn`;
// returns how it ended.
Outcome run_turn(Service& service, Session& session, const std::string& message, LiveTurn& turn) {
  Outcome outcome;
  const agent::TurnEvents events = journal_events(turn);
  const model::StopSignal& stop = turn.stop_signal();
  const ChatTurnEnd end = run_chat_turn(
      service, session, message,
      [&](const agent::TurnContext& context, transcript::Transcript& messages) {
        outcome.turn = agent::process_agent_turn_streaming(context, messages, events, stop);
        return agent_facts(*outcome.turn);
      },
      &stop,
      [&turn](const Json& sources) {
        turn.push_event(ReportKind::sources, Json{{"sources", sources}});
      });
  if (!end.error.empty()) {
    outcome.turn.reset();
  } else if (!outcome.turn) {
    // Stopped while an earlier turn held the session: nothing was started or stored.
    outcome.turn.emplace().stopped = true;
    outcome.content_size = session.messages.total_content_size();
    return outcome;
  }
  outcome.error = end.error;
  outcome.content_size = end.content_size;
  outcome.sources = end.sources;
  return outcome;
}

// Sends `turn` to the client as `attachment` reads it (turn_pump.h), then settles what the
// connection's end means for the turn; returns what the content provider returns.
bool serve_attached(httplib::DataSink& sink, int client_fd, LiveTurns& turns,
                    const std::shared_ptr<LiveTurn>& turn, Attachment& attachment,
                    const ChatStreamSettings& settings) {
  PumpEnd end = PumpEnd::client_gone;
  try {
    end = pump_turn(sink, client_fd, *turn, attachment, settings);
  } catch (const std::exception&) {
    // Out of memory while sending: the client gets a cut-off stream, never a false end.
  }
  switch (end) {
    case PumpEnd::delivered:
      turns.release(turn);
      return true;
    case PumpEnd::replaced:
      sink.done();  // another connection goes on with the turn
      return true;
    case PumpEnd::client_gone:
      break;
  }
  turns.let_go(turn, attachment, settings.resume_grace);
  return false;
}

// The stream's only event when it cannot go on: {"error": text}.
bool send_error_event(httplib::DataSink& sink, const std::string& text) {
  const std::string event = sse_event("error", Json{{"error", text}});
  if (!sink.write(event.data(), event.size())) {
    return false;
  }
  sink.done();
  return true;
}

// Reads the optional "resume" member into `resume`; false after replying 400.
bool read_resume(const RequestBody& body, httplib::Response& res, bool& resume) {
  const Json* value = member(body.object, "resume");
  if (value != nullptr && !value->is_null() && !value->is_boolean()) {
    send_error(res, 400, "resume must be true or false");
    return false;
  }
  resume = value != nullptr && value->is_boolean() && value->get<bool>();
  return true;
}

// The reply head of an event stream; httplib would compress a text/event-stream with a charset,
// and a compressor holds back what it is given: every event must leave as soon as it is made.
void start_event_stream(const httplib::Request& req, httplib::Response& res) {
  const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
  res.status = 200;
  set_json_headers(res);
}

void register_start_route(RouteTable& server, Service& service,
                          const ChatStreamSettings& settings) {
  server.Post("/api/chat/stream", [&service, settings](const httplib::Request& req,
                                                       httplib::Response& res) {
    std::string message;
    RequestBody body;
    Session* session = read_chat_request(req, res, service.sessions, message, body);
    bool resume = false;
    if (session == nullptr || !read_resume(body, res, resume)) {
      return;
    }
    start_event_stream(req, res);
    res.set_chunked_content_provider(
        std::string(EVENT_STREAM_TYPE),
        [&service, settings, session, resume, message = std::move(message)](
            std::size_t, httplib::DataSink& sink) mutable {
          const int client_fd = begin_streaming_reply();
          const auto attachment = std::make_shared<Attachment>();
          if (client_fd < 0 || !attachment->ready()) {
            return false;
          }
          std::shared_ptr<LiveTurn> turn;
          try {
            turn = service.live_turns.start(
                *session, resume, attachment,
                [&service, session, message = std::move(message)](LiveTurn& live) {
                  return run_turn(service, *session, message, live);
                });
          } catch (const std::system_error& error) {
            return send_error_event(sink, agent_error_text(error.what()));
          }
          if (turn == nullptr) {
            return false;  // the program is stopping
          }
          return serve_attached(sink, client_fd, service.live_turns, turn, *attachment, settings);
        });
  });
}

void register_attach_route(RouteTable& server, Service& service,
                           const ChatStreamSettings& settings) {
  server.Get(R"(/api/chat/stream/([^/]*))", [&service, settings](const httplib::Request& req,
                                                                 httplib::Response& res) {
    const Session* session = service.sessions.find(req.matches[1].str());
    if (session == nullptr) {
      send_error(res, 404, UNKNOWN_SESSION);
      return;
    }
    if (!service.live_turns.resumable(*session)) {
      send_error(res, 404, NO_RESUMABLE_TURN);
      return;
    }
    start_event_stream(req, res);
    res.set_chunked_content_provider(
        std::string(EVENT_STREAM_TYPE),
        [&service, settings, session](std::size_t, httplib::DataSink& sink) {
          const int client_fd = begin_streaming_reply();
          const auto attachment = std::make_shared<Attachment>();
          if (client_fd < 0 || !attachment->ready()) {
            return false;
          }
          const std::shared_ptr<LiveTurn> turn = service.live_turns.attach(*session, attachment);
          if (turn == nullptr) {
            // The turn was given up between the check and now.
            return send_error_event(sink, std::string(NO_RESUMABLE_TURN));
          }
          return serve_attached(sink, client_fd, service.live_turns, turn, *attachment, settings);
        });
  });
}

}  // namespace

void register_chat_stream_route(RouteTable& server, Service& service,
                                const ChatStreamSettings& settings) {
  register_start_route(server, service, settings);
  register_attach_route(server, service, settings);
  server.Post(R"(/api/session/([^/]*)/stop)",
              [&service](const httplib::Request& req, httplib::Response& res) {
                const Session* session = service.sessions.find(req.matches[1].str());
                if (session == nullptr) {
                  send_error(res, 404, UNKNOWN_SESSION);
                  return;
                }
                send_json(res, 200, Json{{"stopped", service.live_turns.stop_session(*session)}});
              });
}

}  // namespace app
