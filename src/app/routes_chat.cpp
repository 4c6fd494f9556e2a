// POST /api/chat: one agent turn for a session.

#include "agent/agent_turn.h"
#include "app/context_search.h"
#include "app/json_io.h"
#include "app/routes.h"
#include "app/service.h"
#include "render/render.h"
#include "text/unicode.h"

#include <httplib.h>

#include <optional>

namespace app {

namespace {

// The message member: a text is trimmed; absent and the empty values count as the empty text.
// Any other value (a number, true, a non-empty list or object) is refused.
bool read_message(const text::Json* value, std::string& message) {
  message.clear();
  if (value != nullptr && value->is_string()) {
    message = text::trim_whitespace(value->get_ref<const std::string&>());
    return true;
  }
  return !is_truthy(value);
}

}  // namespace

Session* read_chat_request(const httplib::Request& req, httplib::Response& res,
                           const SessionStore& sessions, std::string& message) {
  RequestBody body;
  Session* session = read_session_request(req, res, sessions, body);
  if (session == nullptr) {
    return nullptr;
  }
  if (!read_message(member(body.object, "message"), message)) {
    send_error(res, 400, "message must be text");
    return nullptr;
  }
  if (message.empty()) {
    send_error(res, 400, "message is required");
    return nullptr;
  }
  return session;
}

void register_chat_route(RouteTable& server, Service& service) {
  server.Post("/api/chat", [&service](const httplib::Request& req, httplib::Response& res) {
    std::string message;
    Session* session = read_chat_request(req, res, service.sessions, message);
    if (session == nullptr) {
      return;
    }
    // Turns of one session follow each other; other sessions and readers never wait for it.
    const std::lock_guard turn(session->turn_mutex);
    const RunningTurn running(*session);
    session->messages.append(text::Json{{"role", "user"}, {"content", message}});
    text::Json response;
    text::Json usage;
    std::optional<TurnSearch> search;
    try {
      search = search_for_turn(service, *session, message);
      response = agent::process_agent_turn(
          service.client, session->messages, service.catalogue.tools_json(),
          service.catalogue.available_functions(), "auto", service.console, &usage,
          search ? &search->content : nullptr);
    } catch (const std::exception& error) {
      send_error(res, 500, std::string("Agent error: ") + error.what());
      return;
    }
    session->usage.record(usage);
    const std::string markdown = response.is_string() ? response.get<std::string>() : "";
    text::Json reply{{"response", response},
                     {"response_html", render::render_markdown_safe(markdown)},
                     {"content_size", session->messages.total_content_size()}};
    if (search) {
      keep_sources(*session, search->sources);
      reply["sources"] = std::move(search->sources);
    }
    send_json(res, 200, reply);
  });
}

}  // namespace app
