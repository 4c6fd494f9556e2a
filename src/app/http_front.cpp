/*
 * Assembles the HTTP front: a FrontServer built with limits taken from RunConfig, a listening
 * socket configured before binding, a handler that turns thrown exceptions into 500 replies, and
 * the routes behind admit_to_route. Each request's admission check reads the port that bind()
 * records, so bind() must come before listen().
 */
#include "app/http_front.h"

#include "app/front_server.h"
#include "app/json_io.h"
#include "app/listen_socket.h"
#include "app/routes.h"
#include "app/run_config.h"
#include "app/service.h"

#include <httplib.h>

#include <chrono>
#include <exception>

namespace app {

namespace {

// Aggregate initialisation follows ConnectionLimits' member order, with each RunConfig duration
// converted to Clock::duration; the head byte cap is the fixed MAX_REQUEST_HEAD_BYTES.
ConnectionLimits connection_limits(const RunConfig& config) {
  return ConnectionLimits{
      std::chrono::duration_cast<Clock::duration>(config.request_head_timeout),
      MAX_REQUEST_HEAD_BYTES,
      std::chrono::duration_cast<Clock::duration>(config.request_body_timeout),
      std::chrono::duration_cast<Clock::duration>(config.request_body_time_per_64kib),
      std::chrono::duration_cast<Clock::duration>(config.request_read_timeout),
      config.served_uid};
}

// Anything a route throws becomes a 500 JSON reply.
void reply_to_exception(httplib::Response& res, const std::exception_ptr& error) {
  std::string what = "unknown failure";
  // Rethrowing is the only way to read an exception_ptr; a thrown value that is not a
  // std::exception keeps the text "unknown failure".
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  send_error(res, 500, "internal error: " + what);
}

}  // namespace

HttpFront::HttpFront(Service& service, const RunConfig& config)
    : m_server(std::make_unique<FrontServer>(config.max_connections, connection_limits(config))) {
  httplib::Server& server = m_server->http();
  // This must come before bind(): the socket-options callback runs when httplib creates the
  // listening socket, and that callback fills m_listen_fd.
  use_exclusive_listen_socket(server, m_listen_fd);
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, const std::exception_ptr& error) {
        reply_to_exception(res, error);
      });
  register_routes(service, config);
}

void HttpFront::register_routes(Service& service, const RunConfig& config) {
  RouteTable routes(m_server->http(), [this](const httplib::Request& req, httplib::Response& res) {
    // The port is read on each request, not captured here, because routes are registered before
    // bind() sets it.
    return admit_to_route(req, res, m_port.load());
  });
  register_session_routes(routes, service);
  register_resume_routes(routes, service);
  register_import_route(routes, service);
  register_chat_route(routes, service);
  register_chat_stream_route(routes, service, config.chat_stream);
  register_context_route(routes, service);
  register_context_preview_route(routes, service);
  register_context_source_route(routes, service);
  register_notes_routes(routes, service);
  register_model_routes(routes, service);
  register_static_files(routes, config.static_dir);
  routes.add_fallback();
}

HttpFront::~HttpFront() {
  stop();
}

int HttpFront::bind(const std::string& host, int port) {
  httplib::Server& server = m_server->http();
  int bound = -1;
  if (port == 0) {
    bound = server.bind_to_any_port(host);
  } else if (server.bind_to_port(host, port)) {
    bound = port;
  }
  // widen_backlog is called only after a bind succeeds, since only then does m_listen_fd hold the
  // bound socket.
  if (bound > 0) {
    widen_backlog(m_listen_fd);
  }
  m_port = bound;
  return bound;
}

bool HttpFront::listen() {
  return m_server->http().listen_after_bind();
}

void HttpFront::stop() {
  m_server->stop();
}

}  // namespace app
