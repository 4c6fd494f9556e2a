// POST /api/context: the context folder's Markdown files into a session.

#include "app/json_io.h"
#include "app/routes.h"
#include "app/service.h"
#include "context/context_scan.h"
#include "notes/knowledge_base.h"
#include "render/render.h"
#include "search/passages.h"
#include "text/path.h"
#include "text/utf8.h"
#include "transcript/transcript.h"

#include <httplib.h>

#include <charconv>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace app {

namespace {

// Streams the blocks of a scan into the user message, after its introduction.
class MessageSink final : public context::BlockSink {
 public:
  explicit MessageSink(transcript::StoredMessageWriter& writer) : m_writer(writer) {}
  void expect(std::size_t bytes) override { m_writer.reserve(bytes); }
  void block(std::string_view header, std::string_view text) override {
    m_writer.append(header);
    m_writer.append(text);
  }

 private:
  transcript::StoredMessageWriter& m_writer;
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

// What a POST /api/context asks besides its session.
struct LoadRequest {
  bool load_context = false;
  bool list_skipped = false;
  // With "paths": the files picked, as given (repeats dropped) and as a set.
  std::optional<std::vector<std::string>> asked;
  SearchedFiles::Paths picked;
};

// Reads "paths" into `request`; false when it is there but not a list of texts.
bool read_paths(const text::Json* paths, LoadRequest& request) {
  if (paths == nullptr) {
    return true;
  }
  if (!paths->is_array()) {
    return false;
  }
  request.asked.emplace();
  for (const text::Json& path : *paths) {
    if (!path.is_string()) {
      return false;
    }
    if (request.picked.insert(path.get<std::string>()).second) {
      request.asked->push_back(path.get<std::string>());
    }
  }
  return true;
}

// The scan's choice of files for `request`: every file without "paths".
context::Selection selection_of(const LoadRequest& request) {
  if (!request.asked) {
    return {};
  }
  return [&picked = request.picked](std::string_view path) { return picked.contains(path); };
}

// Adds the picked paths that name no file the walk came to (`names`), in the order given, to
// `skipped`.
void add_unknown_paths(const LoadRequest& request, const std::set<std::string_view>& names,
                       std::vector<context::SkippedFile>& skipped) {
  if (!request.asked) {
    return;
  }
  for (const std::string& path : *request.asked) {
    if (!names.contains(path)) {
      skipped.push_back({path, std::string(context::NOT_SELECTED)});
    }
  }
}

// Appends a load's two messages to `session`, once a running turn of it has ended: the material
// must not land between a message and its reply.
void append_load(Session& session, transcript::StoredMessageWriter& user) {
  const std::lock_guard turn(session.turn_mutex);
  session.messages.append(user.finish());
  session.messages.append(text::Json{{"role", "assistant"}, {"content", CONTEXT_ACK}});
  ++session.context_loads;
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
          {"estimated_tokens", tokens.value_or(model::estimate_tokens(characters))},
          {"already_loaded", session.context_loads.load() > 0},
          {"token_count", tokens ? "model server" : "estimate"}};
}

// The reply of an empty folder: the context load's.
text::Json empty_folder_reply(const Service& service, bool list_skipped,
                              const std::vector<context::SkippedFile>& skipped) {
  return reply(false, "No markdown files found in " + service.context_dir.string() + ".",
               list_skipped, skipped);
}

// POST /api/context with "mode": "search": attaches the folder's index to the session, or
// turns its search off. Nothing is appended to the transcript.
void answer_search_mode(Service& service, Session& session, const text::Json& mode,
                        const LoadRequest& request, httplib::Response& res) {
  if (!mode.is_string() || mode.get_ref<const std::string&>() != SEARCH_MODE) {
    send_error(res, 400, "mode must be \"search\"");
    return;
  }
  const bool list_skipped = request.list_skipped;
  if (!request.load_context) {
    session.searching = false;
    send_json(res, 200,
              {{"loaded", false},
               {"message", "Context folder search turned off."},
               {"mode", SEARCH_MODE}});
    return;
  }
  search::RefreshReport report;
  try {
    report = service.context_search.attach(service.console, selection_of(request));
  } catch (const search::IndexError& error) {
    send_error(res, 500, std::string("Context search failed: ") + error.what());
    return;
  }
  add_unknown_paths(request, {report.found.begin(), report.found.end()}, report.skipped);
  if (report.files == 0) {
    send_json(res, 200, empty_folder_reply(service, list_skipped, report.skipped));
    return;
  }
  if (request.asked) {
    session.searched_files.search_only(request.picked);
  } else {
    session.searched_files.search_all();
  }
  session.searching = true;
  text::Json body{
      {"loaded", true},
      {"message", "Context folder attached for search: " + std::to_string(report.files) +
                      " files, " + std::to_string(report.passages) + " passages."},
      {"mode", SEARCH_MODE},
      {"files", report.files},
      {"passages", report.passages}};
  if (list_skipped) {
    body["skipped"] = reply(false, "", true, report.skipped)["skipped"];
  }
  send_json(res, 200, body);
}

// A line number of the source route: a whole number of at least 1, or nothing.
std::optional<std::size_t> line_number(const std::string& value) {
  std::size_t number = 0;
  const char* end = value.data() + value.size();
  const auto [at, error] = std::from_chars(value.data(), end, number);
  if (value.empty() || error != std::errc() || at != end || number == 0) {
    return std::nullopt;
  }
  return number;
}

// The context file a source route names: its resolved path when it lies inside the context
// folder (by the path it resolves to, links followed), ends in ".md" and is a regular file.
std::optional<std::filesystem::path> context_file(const std::filesystem::path& context_dir,
                                                  const std::string& relative) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path root = fs::canonical(context_dir, error);
  if (error || relative.empty()) {
    return std::nullopt;
  }
  const fs::path resolved = fs::canonical(root / fs::path(relative), error);
  if (error || resolved == root || !text::is_within(resolved, root) ||
      resolved.extension() != ".md" || !fs::is_regular_file(resolved, error)) {
    return std::nullopt;
  }
  return resolved;
}

// The heading path of the passage that holds line `line` of `markdown`.
std::string heading_at(std::string_view markdown, std::size_t line) {
  for (const search::PassageSpan& span : search::split_passages(markdown)) {
    if (line <= span.end_line) {
      return line >= span.start_line ? span.heading : std::string();
    }
  }
  return {};
}

void answer_source(Service& service, const httplib::Request& req, httplib::Response& res) {
  if (service.sessions.find(req.get_param_value("session_id")) == nullptr) {
    send_error(res, 404, UNKNOWN_SESSION);
    return;
  }
  const std::string path = req.get_param_value("path");
  const auto file = context_file(service.context_dir, path);
  if (!file) {
    send_error(res, 404, "No such context file: " + path);
    return;
  }
  const context::EntryText read = context::read_markdown_entry(
      {*file, path}, service.context_limits.file_bytes, service.console);
  if (!read.skipped.empty()) {
    send_error(res, 404, "No such context file: " + path);
    return;
  }
  // The file's lines, each end ("\n" once read) closing one.
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < read.text.size(); ++i) {
    if (read.text[i] == '\n' && i + 1 < read.text.size()) {
      starts.push_back(i + 1);
    }
  }
  const std::size_t lines = read.text.empty() ? 0 : starts.size();
  const auto first = line_number(req.get_param_value("start_line"));
  const auto last = line_number(req.get_param_value("end_line"));
  if (!first || !last || *first > *last || *last > lines) {
    send_error(res, 400,
               "start_line and end_line must be lines of the file (1-" + std::to_string(lines) +
                   "), start_line first");
    return;
  }
  const std::size_t begin = starts[*first - 1];
  std::size_t end = *last < lines ? starts[*last] - 1 : read.text.size();
  if (end > begin && read.text[end - 1] == '\n') {
    --end;
  }
  std::string markdown = read.text.substr(begin, end - begin);
  render::RenderedReply rendered = render::render_reply(markdown);
  text::Json body{{"path", path},
                  {"heading", heading_at(read.text, *first)},
                  {"start_line", *first},
                  {"end_line", *last},
                  {"markdown", std::move(markdown)},
                  {"html", std::move(rendered.html)}};
  add_code_languages(body, rendered.code_languages);
  send_json(res, 200, body);
}

// POST /api/context with "note": that note of the knowledge base loaded as a context file is.
void answer_note_load(Service& service, Session& session, const text::Json& note, bool list_skipped,
                      httplib::Response& res) {
  if (!note.is_string() || note.get_ref<const std::string&>().empty()) {
    send_error(res, 400, "note must be the path of a note, relative to the knowledge base");
    return;
  }
  const std::string& path = note.get_ref<const std::string&>();
  const auto segments = note_path_segments(path);
  if (!segments) {
    send_error(res, 404, notes::NOT_FOUND_ERROR);
    return;
  }
  notes::NoteText read = notes::read_note(service.kb_dir, *segments);
  if (read.status != notes::ReadStatus::Found) {
    send_error(res, note_read_status(read.status), read.error);
    return;
  }
  transcript::StoredMessageWriter user("user");
  user.append(CONTEXT_INTRO);
  MessageSink sink(user);
  if (!context::hand_single_block(path, std::move(read.markdown), sink)) {
    send_error(res, 422, "The note is not valid UTF-8: " + path);
    return;
  }
  append_load(session, user);
  send_json(res, 200, reply(true, "Context loaded successfully.", list_skipped, {}));
}

// The whole load of the context folder, or of the files "paths" picks.
void answer_load(Service& service, Session& session, const LoadRequest& request,
                 httplib::Response& res) {
  if (!request.load_context) {
    send_json(res, 200, reply(false, "Context loading skipped.", request.list_skipped, {}));
    return;
  }
  transcript::StoredMessageWriter user("user");
  user.append(CONTEXT_INTRO);
  MessageSink sink(user);
  context::ScanReport report = context::scan_context(service.context_dir, service.context_limits,
                                                     sink, service.console, selection_of(request));
  std::set<std::string_view> names;
  for (const auto& file : report.files) {
    names.insert(file.path);
  }
  add_unknown_paths(request, names, report.skipped);
  if (report.files_read == 0) {
    send_json(res, 200, empty_folder_reply(service, request.list_skipped, report.skipped));
    return;
  }
  append_load(session, user);
  send_json(res, 200,
            reply(true, "Context loaded successfully.", request.list_skipped, report.skipped));
}

}  // namespace

void register_context_source_route(RouteTable& server, Service& service) {
  server.Get("/api/context/source",
             [&service](const httplib::Request& req, httplib::Response& res) {
               answer_source(service, req, res);
             });
}

void register_context_preview_route(RouteTable& server, Service& service) {
  server.Get("/api/context/preview",
             [&service](const httplib::Request& req, httplib::Response& res) {
               const Session* session = service.sessions.find(req.get_param_value("session_id"));
               if (session == nullptr) {
                 send_error(res, 404, UNKNOWN_SESSION);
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
    LoadRequest request;
    request.load_context = is_truthy(member(body.object, "load_context"));
    request.list_skipped = is_truthy(member(body.object, "list_skipped"));
    if (!read_paths(member(body.object, "paths"), request)) {
      send_error(res, 400, "paths must be a list of texts (paths relative to the context folder)");
      return;
    }
    const text::Json* mode = member(body.object, "mode");
    if (const text::Json* note = member(body.object, "note"); note != nullptr) {
      if (mode != nullptr || request.asked) {
        send_error(res, 400, "note loads one note: it takes neither mode nor paths");
        return;
      }
      answer_note_load(service, *session, *note, request.list_skipped, res);
      return;
    }
    if (mode != nullptr) {
      answer_search_mode(service, *session, *mode, request, res);
      return;
    }
    answer_load(service, *session, request, res);
  });
}

}  // namespace app
