#pragma once

// Route registration on the HTTP front. Each function adds its routes to `server`; call them
// before the server listens (httplib's set-up is not thread-safe).

#include <filesystem>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace app {

struct Service;
struct Session;
struct RequestBody;
class SessionStore;

// The first steps of every route that takes a session: reads the body into `body` and looks up
// its session_id. Returns the session, or nullptr after replying 400 (a body that is not an
// object) or 404 "Unknown session_id".
Session* read_session_request(const httplib::Request& req, httplib::Response& res,
                              const SessionStore& sessions, RequestBody& body);

// POST /api/session and GET /api/history/<session_id>.
void register_session_routes(httplib::Server& server, Service& service);
// POST /api/chat.
void register_chat_route(httplib::Server& server, Service& service);
// POST /api/context.
void register_context_route(httplib::Server& server, Service& service);
// GET /api/notes (?q=) and GET /api/notes/<folder>/<file>: the knowledge base, read-only.
void register_notes_routes(httplib::Server& server, const Service& service);
// GET of any other path: the file at that path under `static_dir`, `/` being index.html. Paths
// that would lead out of the folder, symbolic links included, get 404. Register last.
void register_static_files(httplib::Server& server, const std::filesystem::path& static_dir);

}  // namespace app
