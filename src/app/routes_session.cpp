// POST /api/session, GET /api/history/<session_id> and POST /api/session/<session_id>/truncate.

#include "app/json_io.h"
#include "app/routes.h"
#include "app/service.h"

#include <httplib.h>

#include <charconv>
#include <memory>
#include <mutex>
#include <optional>

namespace app {

namespace {

constexpr std::string_view HISTORY_PREFIX = "{\"messages\":";

// The optional `since` parameter: the index of the first entry to return.
bool parse_since(const httplib::Request& req, std::size_t& since) {
  since = 0;
  if (!req.has_param("since")) {
    return true;
  }
  const std::string value = req.get_param_value("since");
  const char* end = value.data() + value.size();
  const auto [ptr, error] = std::from_chars(value.data(), end, since);
  return !value.empty() && error == std::errc() && ptr == end;
}

// Streams {"messages": [...]} from the stored texts, without assembling a copy of the whole
// transcript first: large transcripts go out at socket speed.
void send_history(httplib::Response& res, std::vector<transcript::StoredMessage> entries) {
  const std::size_t length = HISTORY_PREFIX.size() + transcript::json_list_size(entries) + 1;
  auto shared = std::make_shared<std::vector<transcript::StoredMessage>>(std::move(entries));
  res.status = 200;
  set_json_headers(res);
  res.set_content_provider(length, "application/json",
                           [shared](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                             // httplib asks again from `offset` only when an earlier call wrote
                             // less; this writes the whole reply in one call.
                             const auto write = [&sink](std::string_view piece) {
                               return sink.write(piece.data(), piece.size());
                             };
                             return offset == 0 && transcript::write_json_list(*shared, write,
                                                                               HISTORY_PREFIX, "}");
                           });
}

// The `keep` of a truncate request: a whole number of at least 1, or nothing.
std::optional<std::size_t> entries_to_keep(const text::Json* keep) {
  if (keep == nullptr || !keep->is_number_integer() || *keep < 1) {
    return std::nullopt;
  }
  return keep->get<std::size_t>();
}

// POST /api/session/<session_id>/truncate {"keep": N}: the transcript cut back to its first N
// entries, refused while a turn or a context load holds the session.
void answer_truncate(Service& service, const httplib::Request& req, httplib::Response& res) {
  Session* session = service.sessions.find(req.matches[1].str());
  if (session == nullptr) {
    send_error(res, 404, UNKNOWN_SESSION);
    return;
  }
  const RequestBody body = read_json_object(req.get_header_value("Content-Type"), req.body);
  if (body.error) {
    send_error(res, 400, *body.error);
    return;
  }
  const std::optional<std::size_t> keep = entries_to_keep(member(body.object, "keep"));
  if (!keep) {
    send_error(res, 400, "keep must be a whole number of entries, at least 1 (the system prompt)");
    return;
  }
  const std::unique_lock turn(session->turn_mutex, std::try_to_lock);
  if (!turn.owns_lock()) {
    send_error(res, 409, "A turn is running on this session; truncate it once the turn has ended");
    return;
  }
  if (!session->keep_first(*keep)) {
    send_error(res, 400,
               "keep must be at most the " + std::to_string(session->messages.size()) +
                   " entries the transcript holds");
    return;
  }
  send_json(res, 200, text::Json{{"kept", *keep}});
}

}  // namespace

const Session* read_history_request(const httplib::Request& req, httplib::Response& res,
                                    const SessionStore& sessions, std::size_t& since) {
  const Session* session = sessions.find(req.matches[1].str());
  if (session == nullptr) {
    send_error(res, 404, UNKNOWN_SESSION);
    return nullptr;
  }
  if (!parse_since(req, since)) {
    send_error(res, 400, "since must be a whole number of entries");
    return nullptr;
  }
  return session;
}

Session* read_session_request(const httplib::Request& req, httplib::Response& res,
                              const SessionStore& sessions, RequestBody& body) {
  body = read_json_body(req.get_header_value("Content-Type"), req.body);
  if (body.error) {
    send_error(res, 400, *body.error);
    return nullptr;
  }
  Session* session = sessions.get_session(member(body.object, "session_id"));
  if (session == nullptr) {
    send_error(res, 404, UNKNOWN_SESSION);
  }
  return session;
}

void register_session_routes(RouteTable& server, Service& service) {
  server.Post("/api/session", [&service](const httplib::Request&, httplib::Response& res) {
    send_json(res, 200, text::Json{{"session_id", service.sessions.create_session()}});
  });

  server.Get(R"(/api/history/([^/]*))",
             [&service](const httplib::Request& req, httplib::Response& res) {
               std::size_t since = 0;
               const Session* session = read_history_request(req, res, service.sessions, since);
               if (session == nullptr) {
                 return;
               }
               send_history(res, session->messages.snapshot(since));
             });

  server.Post(R"(/api/session/([^/]*)/truncate)",
              [&service](const httplib::Request& req, httplib::Response& res) {
                answer_truncate(service, req, res);
              });
}

}  // namespace app
