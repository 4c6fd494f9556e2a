// POST /api/context: the context folder's Markdown files into a session.

#include "app/json_io.h"
#include "app/routes.h"
#include "app/service.h"
#include "context/context_scan.h"
#include "text/utf8.h"

#include <httplib.h>

#include <memory>

namespace app {

namespace {

constexpr std::string_view CONTEXT_INTRO = "Here is my reference context for our session:\n\n";
constexpr const char* CONTEXT_ACK =
    "Thank you. I have loaded all context files into memory and am ready to answer your "
    "questions using this information.";

}  // namespace

void register_context_route(RouteTable& server, Service& service) {
  server.Post("/api/context", [&service](const httplib::Request& req, httplib::Response& res) {
    RequestBody body;
    Session* session = read_session_request(req, res, service.sessions, body);
    if (session == nullptr) {
      return;
    }
    if (!is_truthy(member(body.object, "load_context"))) {
      send_json(res, 200, {{"loaded", false}, {"message", "Context loading skipped."}});
      return;
    }
    // The message is written once, in the form it is stored in: the files are read and escaped
    // straight into its JSON text, which is then kept as it is.
    std::string json = R"({"role":"user","content":")";
    text::append_escaped(json, CONTEXT_INTRO);
    std::size_t code_points = 0;
    if (context::append_context(service.context_dir, json, service.console,
                                context::TextForm::JsonEscaped, &code_points) == 0) {
      send_json(res, 200,
                {{"loaded", false},
                 {"message", "No markdown files found in " + service.context_dir.string() + "."}});
      return;
    }
    json += "\"}";
    tool_execution::StoredMessage user{std::make_shared<const std::string>(std::move(json)),
                                       text::count_code_points(CONTEXT_INTRO) + code_points};
    // Wait for a running turn of this session: the material must not land between a message
    // and its reply.
    const std::lock_guard turn(session->turn_mutex);
    session->messages.append(std::move(user));
    session->messages.append(text::Json{{"role", "assistant"}, {"content", CONTEXT_ACK}});
    send_json(res, 200, {{"loaded", true}, {"message", "Context loaded successfully."}});
  });
}

}  // namespace app
