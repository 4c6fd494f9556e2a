#pragma once

// Route registration on the HTTP front. Each function adds its routes to `server`; call them
// before the server listens (httplib's set-up is not thread-safe).

#include "app/route_table.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace notes {
enum class ReadStatus;
}  // namespace notes

namespace app {

struct Service;
struct Session;
struct RequestBody;
struct ChatStreamSettings;
class SessionStore;

// The 404 error of every route given a session id the store does not know.
inline constexpr std::string_view UNKNOWN_SESSION = "Unknown session_id";

// The first steps of every route that takes a session: reads the body into `body` and looks up
// its session_id. Returns the session, or nullptr after replying 400 (a body that is not an
// object) or 404 "Unknown session_id".
Session* read_session_request(const httplib::Request& req, httplib::Response& res,
                              const SessionStore& sessions, RequestBody& body);

// The checks of a chat turn's request, after read_session_request: the message member, trimmed,
// must be a non-empty text. Returns the session with `message` set, or nullptr after replying
// 400 "message must be text" or "message is required" (or what read_session_request replies).
Session* read_chat_request(const httplib::Request& req, httplib::Response& res,
                           const SessionStore& sessions, std::string& message);
// The same, keeping the body read in `body` for the route's own members.
Session* read_chat_request(const httplib::Request& req, httplib::Response& res,
                           const SessionStore& sessions, std::string& message, RequestBody& body);
// The first steps of the routes under /api/history/<session_id>: looks up the session named by
// the path's first match and reads the optional `?since=N` (0 when absent) into `since`. Returns
// the session, or nullptr after replying 404 "Unknown session_id" or 400 for a `since` that is
// not a whole number.
const Session* read_history_request(const httplib::Request& req, httplib::Response& res,
                                    const SessionStore& sessions, std::size_t& since);

// POST /api/session, GET /api/history/<session_id> and POST /api/session/<session_id>/truncate
// ({"keep": N}: the first N entries kept, see Session::keep_first; 409 while a turn or a context
// load holds the session, 400 for a keep that is not a whole number from 1 to the transcript's
// size).
void register_session_routes(RouteTable& server, Service& service);
// GET /api/history/<session_id>/rendered and GET /api/session/<session_id>/turn: what a page
// that was reloaded, or stopped waiting, needs to show a reply exactly as the chat route would
// have: the rendered HTML of the final replies and how long the running turn has been going.
void register_resume_routes(RouteTable& server, const Service& service);
// POST /api/session/import: {"messages": [...]} becomes a new session holding the system prompt
// and then exactly those messages; replies {"session_id"}. Refuses with 400, creating nothing,
// any role but user, assistant and tool, a tool result that answers no earlier tool call,
// content that is neither text nor null, members the transcript does not keep, and bodies that
// are not a JSON object with such a list.
void register_import_route(RouteTable& server, Service& service);
// POST /api/chat.
void register_chat_route(RouteTable& server, Service& service);
// The 404 error of GET /api/chat/stream/<session_id> when no turn started with "resume" can be
// attached to on the session.
inline constexpr std::string_view NO_RESUMABLE_TURN =
    "No reply is being written for this session that can be taken up again";
// POST /api/chat/stream: the chat turn with the reply sent as server-sent events while it
// arrives; GET /api/chat/stream/<session_id>: the events of a turn started with "resume" from
// its start, then the rest as it comes; POST /api/session/<session_id>/stop: the session's
// streamed turn stopped, {"stopped": true|false} (see README.md).
void register_chat_stream_route(RouteTable& server, Service& service,
                                const ChatStreamSettings& settings);
// The two messages a context load appends: the user message starts with CONTEXT_INTRO, followed
// by the files' blocks; the assistant message is CONTEXT_ACK. The page recognises both, to
// continue a conversation without them.
inline constexpr std::string_view CONTEXT_INTRO =
    "Here is my reference context for our session:\n\n";
inline constexpr std::string_view CONTEXT_ACK =
    "Thank you. I have loaded all context files into memory and am ready to answer your "
    "questions using this information.";
// The value of POST /api/context's "mode" that attaches the context folder for search.
inline constexpr std::string_view SEARCH_MODE = "search";
// POST /api/context: the whole load, or with "mode": "search" the folder's search turned on or
// off for the session (see README.md).
void register_context_route(RouteTable& server, Service& service);
// GET /api/context/preview?session_id=...: what POST /api/context would append, scanned without
// appending: {"files": [{"path", "characters", "skipped": reason or null}], "characters",
// "estimated_tokens", "already_loaded", "token_count": "model server" or "estimate"}. The
// tokens are the model server's count where it has a tokenizer and answers in time, otherwise
// model::estimate_tokens of the characters.
void register_context_preview_route(RouteTable& server, Service& service);
// GET /api/context/source?session_id=&path=&start_line=&end_line=: lines of a context file as
// they are now, rendered like a reply (see README.md).
void register_context_source_route(RouteTable& server, Service& service);
// GET /api/model: what the program talks to and what that server holds (ModelDiscovery's
// report, answered within a second whatever the server does), and GET /api/usage/<session_id>:
// the token counts of the session's latest reply (LatestUsage::counts), 404 for an unknown id.
// Both read-only. POST /api/model {"model": "<id>"}: the model every later request asks for
// (Service::model), one of the served models when the server lists any; answers the new
// GET /api/model state, or 400 {"error"}.
void register_model_routes(RouteTable& server, Service& service);
// GET /api/notes (?q=) and GET /api/notes/<folder>/<file>: the knowledge base, read-only. POST
// /api/notes {"content", "filename", "folder", "tags"}: the note tool run on the body, as the
// model's call is run; 200 {"result", "path" (relative to the knowledge base)} when it saved,
// else 400 {"error": the tool's result or why the body does not fit its arguments}.
void register_notes_routes(RouteTable& server, const Service& service);
// The segments of a note's path relative to the knowledge base, as GET /api/notes lists it
// ("Biology/cell-division.md"), or nullopt when one is empty or it holds "\" or a NUL byte.
std::optional<std::vector<std::string>> note_path_segments(std::string_view relative_path);
// The status the notes routes answer a read of a note with (200, 404, 422 or 500).
int note_read_status(notes::ReadStatus status);
// The page may load scripts, styles, fonts and data only from us, and images only from us and
// data: URLs, so a reply cannot make the browser fetch anything from elsewhere. KaTeX sets
// inline style attributes, hence style-src-attr. Sent with every static file; index.html
// repeats it in a meta tag (less frame-ancestors, which a meta tag cannot carry), and a unit
// test holds the two together.
inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'none'; script-src 'self'; style-src 'self'; style-src-attr 'unsafe-inline'; "
    "font-src 'self'; img-src 'self' data:; connect-src 'self'; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'";

// GET of any other path: the file at that path under `static_dir`, `/` being index.html. Paths
// that would lead out of the folder, symbolic links included, get 404. Register last.
void register_static_files(RouteTable& server, const std::filesystem::path& static_dir);

}  // namespace app
