// POST /api/context: the context folder's Markdown files into a session.

#include "app/json_io.h"
#include "app/routes.h"
#include "app/service.h"
#include "context/context_scan.h"
#include "tool_execution/transcript.h"

#include <httplib.h>

#include <string>
#include <vector>

namespace app {

namespace {

constexpr std::string_view CONTEXT_INTRO = "Here is my reference context for our session:\n\n";
constexpr const char* CONTEXT_ACK =
    "Thank you. I have loaded all context files into memory and am ready to answer your "
    "questions using this information.";

// Streams the blocks of a scan into the user message, after its introduction.
class MessageSink final : public context::BlockSink {
 public:
  explicit MessageSink(tool_execution::StoredMessageWriter& writer) : m_writer(writer) {}
  void expect(std::size_t bytes) override { m_writer.reserve(bytes); }
  void block(std::string_view header, std::string_view text) override {
    m_writer.append(header);
    m_writer.append(text);
  }

 private:
  tool_execution::StoredMessageWriter& m_writer;
};

// The reply, with the skipped files when the request asked for them.
text::Json reply(bool loaded, const std::string& message, bool list_skipped,
                 const std::vector<context::SkippedFile>& skipped) {
  text::Json body{{"loaded", loaded}, {"message", message}};
  if (list_skipped) {
    text::Json list = text::Json::array();
    for (const auto& file : skipped) {
      list.push_back({{"path", file.path}, {"reason", file.reason}});
    }
    body["skipped"] = std::move(list);
  }
  return body;
}

}  // namespace

void register_context_route(RouteTable& server, Service& service) {
  server.Post("/api/context", [&service](const httplib::Request& req, httplib::Response& res) {
    RequestBody body;
    Session* session = read_session_request(req, res, service.sessions, body);
    if (session == nullptr) {
      return;
    }
    const bool list_skipped = is_truthy(member(body.object, "list_skipped"));
    if (!is_truthy(member(body.object, "load_context"))) {
      send_json(res, 200, reply(false, "Context loading skipped.", list_skipped, {}));
      return;
    }
    tool_execution::StoredMessageWriter user("user");
    user.append(CONTEXT_INTRO);
    MessageSink sink(user);
    const context::ScanReport report =
        context::scan_context(service.context_dir, service.context_limits, sink, service.console);
    if (report.files_read == 0) {
      send_json(res, 200,
                reply(false, "No markdown files found in " + service.context_dir.string() + ".",
                      list_skipped, report.skipped));
      return;
    }
    // Wait for a running turn of this session: the material must not land between a message
    // and its reply.
    const std::lock_guard turn(session->turn_mutex);
    session->messages.append(user.finish());
    session->messages.append(text::Json{{"role", "assistant"}, {"content", CONTEXT_ACK}});
    send_json(res, 200, reply(true, "Context loaded successfully.", list_skipped, report.skipped));
  });
}

}  // namespace app
