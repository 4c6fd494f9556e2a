// GET /api/history/<session_id>/rendered and GET /api/session/<session_id>/turn: what a page
// needs to pick a conversation up again after a reload, or after it stopped waiting for a reply.

#include "app/json_io.h"
#include "app/reply_html.h"
#include "app/routes.h"
#include "app/service.h"

#include <httplib.h>

namespace app {

namespace {

// A reply the chat route would have answered with: an assistant entry that asks for no tools.
bool is_final_reply(const text::Json& message) {
  return message.is_object() && message.value("role", "") == "assistant" &&
         !message.contains("tool_calls");
}

// {"replies": [{"index", "html"}...]}: each final reply from entry `since` on, rendered as the
// chat route renders its answer (a reply whose content is not text renders as the empty text),
// with `code_languages` when it has code blocks, `sources` when it had any, and the
// `finish_reason` and `tokens_per_second` kept with it (null when unknown).
text::Json rendered_replies(const Session& session, std::size_t since) {
  text::Json replies = text::Json::array();
  const auto entries = session.messages.snapshot(since);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const text::Json message = text::Json::parse(*entries[i].json, nullptr, false);
    if (!is_final_reply(message)) {
      continue;
    }
    static const text::Json NO_CONTENT;
    const auto content = message.find("content");
    render::RenderedReply rendered = reply_html(
        shown_markdown(content != message.end() ? *content : NO_CONTENT, ReplyPart::Answer));
    text::Json reply{{"index", since + i}, {"html", std::move(rendered.html)}};
    add_code_languages(reply, rendered.code_languages);
    if (auto sources = session.sources.find(since + i)) {
      reply["sources"] = std::move(*sources);
    }
    reply.update(session.reply_facts.find(since + i));
    replies.push_back(std::move(reply));
  }
  return text::Json{{"replies", std::move(replies)}};
}

}  // namespace

void register_resume_routes(RouteTable& server, const Service& service) {
  server.Get(R"(/api/history/([^/]*)/rendered)",
             [&service](const httplib::Request& req, httplib::Response& res) {
               std::size_t since = 0;
               const Session* session = read_history_request(req, res, service.sessions, since);
               if (session != nullptr) {
                 send_json(res, 200, rendered_replies(*session, since));
               }
             });

  server.Get(R"(/api/session/([^/]*)/turn)",
             [&service](const httplib::Request& req, httplib::Response& res) {
               const Session* session = service.sessions.find(req.matches[1].str());
               if (session == nullptr) {
                 send_error(res, 404, UNKNOWN_SESSION);
                 return;
               }
               const auto age = running_turn_age(*session);
               send_json(res, 200,
                         age ? text::Json{{"running", true}, {"elapsed_ms", age->count()}}
                             : text::Json{{"running", false}});
             });
}

}  // namespace app
