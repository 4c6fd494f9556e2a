// GET /api/notes and GET /api/notes/<folder>/<file>: what the knowledge base holds, read-only;
// POST /api/notes: a note saved by the page, through the model's own tool.

#include "app/front_server.h"
#include "app/json_io.h"
#include "app/routes.h"
#include "app/service.h"
#include "notes/knowledge_base.h"
#include "render/render.h"
#include "tool/catalogue.h"
#include "tool/note_tool.h"

#include <httplib.h>

#include <chrono>
#include <poll.h>

namespace app {

namespace {

constexpr std::string_view NOTE_PREFIX = "/api/notes/";
// How many files a listing reads between two looks at whether its client is still there.
constexpr unsigned CLIENT_CHECK_INTERVAL = 16;

// The note's path as the client wrote it, still percent-encoded: httplib's own `path` has the
// escapes decoded, which would make "a%2Fb.md" two segments.
std::string_view raw_note_path(const httplib::Request& req) {
  std::string_view target = req.target;
  target = target.substr(0, target.find('?'));
  if (!target.starts_with(NOTE_PREFIX)) {
    return {};
  }
  return target.substr(NOTE_PREFIX.size());
}

// Stops a listing once `limit` has passed or its client has gone (the connection's socket
// `client` closed or shut down; -1 when not known). The socket is looked at every few calls:
// a poll per file would cost more than reading a small note.
notes::StopCheck listing_stop(std::chrono::milliseconds limit, int client) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  return [deadline, client, calls = 0U]() mutable {
    if (std::chrono::steady_clock::now() >= deadline) {
      return true;
    }
    if (client < 0 || ++calls % CLIENT_CHECK_INTERVAL != 0) {
      return false;
    }
    pollfd watched{client, POLLRDHUP, 0};
    return ::poll(&watched, 1, 0) > 0 &&
           (watched.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  };
}

// POST /api/notes {"content", "filename", "folder", "tags"}: the note tool run on the body as the
// model's call of it is run, its result answered as it is.
void answer_save(const Service& service, const httplib::Request& req, httplib::Response& res) {
  const RequestBody body = read_json_object(req.get_header_value("Content-Type"), req.body);
  if (body.error) {
    send_error(res, 400, *body.error);
    return;
  }
  const auto& tools = service.catalogue.available_functions();
  const auto save = tools.find(tool::NOTE_TOOL_NAME);
  if (save == tools.end()) {
    send_error(res, 500, "the note tool is missing");
    return;
  }
  std::string result;
  try {
    tool::TurnBudget budget;
    result = save->second(body.object, budget);
  } catch (const tool::BindingError& error) {
    send_error(res, 400, std::string("the note's arguments do not fit the tool: ") + error.what());
    return;
  }
  if (!result.starts_with(tool::SAVED_PREFIX)) {
    send_error(res, 400, result);
    return;
  }
  const std::filesystem::path saved = result.substr(tool::SAVED_PREFIX.size());
  send_json(res, 200,
            text::Json{{"result", result},
                       {"path", saved.lexically_relative(service.kb_dir).generic_string()}});
}

}  // namespace

std::optional<std::vector<std::string>> note_path_segments(std::string_view relative_path) {
  std::vector<std::string> segments(1);
  for (const char c : relative_path) {
    if (c == '\\' || c == '\0') {
      return std::nullopt;
    }
    if (c == '/') {
      segments.emplace_back();
    } else {
      segments.back() += c;
    }
  }
  for (const std::string& segment : segments) {
    if (segment.empty()) {
      return std::nullopt;
    }
  }
  return segments;
}

int note_read_status(notes::ReadStatus status) {
  switch (status) {
    case notes::ReadStatus::Found:
      return 200;
    case notes::ReadStatus::TooLarge:
      return 422;
    case notes::ReadStatus::Unreadable:
      return 500;
    case notes::ReadStatus::NotFound:
      break;
  }
  return 404;
}

void register_notes_routes(RouteTable& server, const Service& service) {
  server.Post("/api/notes", [&service](const httplib::Request& req, httplib::Response& res) {
    answer_save(service, req, res);
  });

  server.Get("/api/notes", [&service](const httplib::Request& req, httplib::Response& res) {
    // The socket is only watched, never read or written here.
    const int client = begin_streaming_reply();
    send_json(res, 200,
              notes::list_notes(service.kb_dir, req.get_param_value("q"),
                                listing_stop(service.notes_time_limit, client)));
  });

  server.Get(R"(/api/notes/.+)", [&service](const httplib::Request& req, httplib::Response& res) {
    const auto segments = notes::decode_path_segments(raw_note_path(req));
    if (!segments) {
      send_error(res, 404, notes::NOT_FOUND_ERROR);
      return;
    }
    notes::NoteText note = notes::read_note(service.kb_dir, *segments);
    if (note.status != notes::ReadStatus::Found) {
      send_error(res, note_read_status(note.status), note.error);
      return;
    }
    text::Json reply = notes::note_record(note.note, note.markdown);
    reply["html"] = render::render_markdown_safe(notes::display_markdown(note.markdown));
    reply["markdown"] = std::move(note.markdown);
    send_json(res, 200, reply);
  });
}

}  // namespace app
