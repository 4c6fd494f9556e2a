// POST /api/chat: one agent turn for a session.

#include "agent/agent_turn.h"
#include "app/chat_turn.h"
#include "app/json_io.h"
#include "app/reply_html.h"
#include "app/routes.h"
#include "app/service.h"
#include "text/unicode.h"

#include <httplib.h>

namespace app {

namespace {

// The message member: a text is trimmed; absent and the empty values count as the empty text.
// Any other value (a number, true, a non-empty list or object) is refused.
bool read_message(const text::Json* value, std::string& message) {
  // Cleared first, so every refused or non-text value leaves the message empty.
  message.clear();
  if (value != nullptr && value->is_string()) {
    message = text::trim_whitespace(value->get_ref<const std::string&>());
    return true;
  }
  // A non-text value is accepted only when is_truthy counts it false; the message then stays empty
  // and the caller answers "message is required".
  return !is_truthy(value);
}

}  // namespace

Session* read_chat_request(const httplib::Request& req, httplib::Response& res,
                           const SessionStore& sessions, std::string& message) {
  RequestBody body;
  // The body read here is dropped on return; callers that need the rest of the request use the
  // overload that takes a body.
  return read_chat_request(req, res, sessions, message, body);
}

Session* read_chat_request(const httplib::Request& req, httplib::Response& res,
                           const SessionStore& sessions, std::string& message, RequestBody& body) {
  // On failure read_session_request has already written the error reply, so only nullptr is passed
  // on.
  Session* session = read_session_request(req, res, sessions, body);
  if (session == nullptr) {
    return nullptr;
  }
  if (!read_message(member(body.object, "message"), message)) {
    send_error(res, 400, "message must be text");
    return nullptr;
  }
  // Checked after trimming: a message of only spaces becomes the empty text and is refused here,
  // not as non-text.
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
    // Filled by the callback while run_chat_turn runs it, and read only after the turn ends
    // without error.
    text::Json response;
    const ChatTurnEnd end = run_chat_turn(
        service, *session, message,
        [&response](const agent::TurnContext& context, transcript::Transcript& messages) {
          AgentFacts facts;
          // The token usage goes into the facts handed back to run_chat_turn.
          response = agent::process_agent_turn(context, messages, &facts.usage);
          return facts;
        });
    // Any error text from the turn means a 500, and the agent's response is not sent.
    if (!end.error.empty()) {
      send_error(res, 500, end.error);
      return;
    }
    text::Json reply{{"response", response},
                     {"response_html", reply_html(shown_markdown(response, ReplyPart::Whole)).html},
                     {"content_size", end.content_size}};
    // Sources are added only when the turn produced some.
    if (end.sources) {
      reply["sources"] = *end.sources;
    }
    send_json(res, 200, reply);
  });
}

}  // namespace app
