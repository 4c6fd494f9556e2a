// POST /api/context: the context folder's Markdown files into a session.

#include "app/json_io.h"
#include "app/routes.h"
#include "app/service.h"
#include "context/context_scan.h"
#include "text/utf8.h"
#include "transcript/transcript.h"

#include <httplib.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace app {

namespace {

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

// Counts what a load would append without keeping it: the characters of every block, and the
// text itself while it is short enough to be counted by the model server.
class PreviewSink final : public context::BlockSink {
 public:
  explicit PreviewSink(std::size_t keep_bytes) : m_keep(keep_bytes), m_text(CONTEXT_INTRO) {}
  void expect(std::size_t) override {}
  void block(std::string_view header, std::string_view text) override {
    // The text ends with the "\n" that closes its block, which is no part of the file.
    const std::size_t file_chars = text::count_code_points(text) - 1;
    m_file_chars.push_back(file_chars);
    m_chars += text::count_code_points(header) + file_chars + 1;
    m_kept = m_kept && m_text.size() + header.size() + text.size() <= m_keep;
    if (m_kept) {
      m_text += header;
      m_text += text;
    } else {
      m_text = std::string();
    }
  }
  // Characters of the blocks, in order.
  const std::vector<std::size_t>& file_chars() const { return m_file_chars; }
  std::size_t block_chars() const { return m_chars; }
  // The context message's text, or nothing when it grew past what is kept.
  const std::string* text() const { return m_kept ? &m_text : nullptr; }

 private:
  std::size_t m_keep;
  std::string m_text;
  bool m_kept = true;
  std::size_t m_chars = 0;
  std::vector<std::size_t> m_file_chars;
};

// {"files", "characters", "estimated_tokens", "already_loaded", "token_count"} for what a load
// of `report` would append to `session`.
text::Json preview_reply(const Service& service, const Session& session,
                         const context::ScanReport& report, const PreviewSink& sink) {
  text::Json files = text::Json::array();
  std::size_t block = 0;
  for (const auto& file : report.files) {
    const bool read = file.skipped.empty();
    files.push_back({{"path", file.path},
                     {"characters", read ? sink.file_chars().at(block++) : 0},
                     {"skipped", read ? text::Json(nullptr) : text::Json(file.skipped)}});
  }
  std::size_t characters = 0;
  std::optional<std::size_t> tokens;
  if (report.files_read > 0) {
    characters = text::count_code_points(CONTEXT_INTRO) + sink.block_chars() +
                 text::count_code_points(CONTEXT_ACK);
    if (const std::string* context = sink.text()) {
      tokens = service.tokens.count(*context + "\n\n" + std::string(CONTEXT_ACK));
    }
  }
  return {{"files", std::move(files)},
          {"characters", characters},
          {"estimated_tokens", tokens.value_or(tool_execution::estimate_tokens(characters))},
          {"already_loaded", session.context_loads.load() > 0},
          {"token_count", tokens ? "model server" : "estimate"}};
}

}  // namespace

void register_context_preview_route(RouteTable& server, Service& service) {
  server.Get("/api/context/preview",
             [&service](const httplib::Request& req, httplib::Response& res) {
               const Session* session = service.sessions.find(req.get_param_value("session_id"));
               if (session == nullptr) {
                 send_error(res, 404, "Unknown session_id");
                 return;
               }
               PreviewSink sink(service.tokens.max_text_bytes());
               // The load that may follow reports the skipped files on the console; a preview does
               // not repeat them there (a stream without a buffer drops what it is given).
               std::ostream nowhere(nullptr);
               text::Console quiet(nowhere);
               const context::ScanReport report =
                   context::scan_context(service.context_dir, service.context_limits, sink, quiet);
               send_json(res, 200, preview_reply(service, *session, report, sink));
             });
}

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
    ++session->context_loads;
    send_json(res, 200, reply(true, "Context loaded successfully.", list_skipped, report.skipped));
  });
}

}  // namespace app
