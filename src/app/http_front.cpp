#include "app/http_front.h"

#include "app/json_io.h"
#include "app/routes.h"
#include "app/run_config.h"
#include "app/service.h"

#include <httplib.h>

#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <sys/socket.h>
#include <thread>

namespace app {

namespace {

// A task queue that starts a thread for every connection. httplib's default fixed pool would
// let eight blocked chat turns hold up every other request.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      const std::lock_guard lock(m_state->mutex);
      ++m_state->running;
    }
    try {
      std::thread([state = m_state, fn = std::move(fn)] {
        fn();
        const std::lock_guard lock(state->mutex);
        if (--state->running == 0) {
          state->idle.notify_all();
        }
      }).detach();
    } catch (const std::system_error&) {
      // No thread could be started: serve this connection on the accepting thread instead of
      // dropping it.
      fn();
      const std::lock_guard lock(m_state->mutex);
      --m_state->running;
    }
  }

  void shutdown() override {
    std::unique_lock lock(m_state->mutex);
    m_state->idle.wait(lock, [this] { return m_state->running == 0; });
  }

 private:
  // Shared with the threads, so that a finishing thread never touches a destroyed queue.
  struct State {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t running = 0;
  };
  std::shared_ptr<State> m_state = std::make_shared<State>();
};

// Browsers send about twenty headers; a flood of them is refused.
constexpr std::size_t MAX_HEADER_COUNT = 100;

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return s;
}

// A Host header that names this server on loopback: 127.0.0.1, localhost or [::1], with our
// port or none. Anything else may be a DNS-rebinding page reaching us through the browser.
bool is_loopback_host(const std::string& host_header, int port) {
  const std::string host = lower(host_header);
  const std::string port_text = std::to_string(port);
  for (const std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (!host.starts_with(name)) {
      continue;
    }
    const std::string_view rest = std::string_view(host).substr(name.size());
    if (rest.empty() || (rest.starts_with(':') && rest.substr(1) == port_text)) {
      return true;
    }
  }
  return false;
}

bool is_own_origin(const std::string& origin, int port) {
  const std::string value = lower(origin);
  const std::string port_text = std::to_string(port);
  for (const std::string_view own : {"http://127.0.0.1:", "http://localhost:"}) {
    if (value.starts_with(own) && std::string_view(value).substr(own.size()) == port_text) {
      return true;
    }
  }
  return false;
}

struct HeaderFault {
  int status = 0;
  const char* message = "";
};

// Headers httplib cannot be trusted with. It keeps every header line it is sent; it hands values
// out as C strings, which end at a NUL byte ("127.0.0.1\0.evil.example" would pass for a
// loopback Host); and it reads Content-Length with strtoull, which takes "-5" or an overflowing
// number for a huge length and then waits for that body.
HeaderFault check_headers(const httplib::Headers& headers) {
  if (headers.size() > MAX_HEADER_COUNT) {
    return {431, "too many request headers"};
  }
  for (const auto& [name, value] : headers) {
    if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
      return {400, "request headers must not contain NUL bytes"};
    }
  }
  if (headers.count("Content-Length") > 1) {
    return {400, "a request must have at most one Content-Length"};
  }
  if (const auto length = headers.find("Content-Length"); length != headers.end()) {
    const std::string& text = length->second;
    std::uint64_t bytes = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bytes);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
      return {400, "Content-Length must be a whole number of bytes"};
    }
  }
  return {};
}

// Refuses requests that must not reach a route. Runs before the body is read.
httplib::Server::HandlerResponse check_request(const httplib::Request& req, httplib::Response& res,
                                               int port) {
  using Handled = httplib::Server::HandlerResponse;
  if (const HeaderFault fault = check_headers(req.headers); fault.status != 0) {
    send_error(res, fault.status, fault.message);
    res.set_header("Connection", "close");
    return Handled::Handled;
  }
  if (!is_loopback_host(req.get_header_value("Host"), port)) {
    send_error(res, 403, "requests must name this computer's own address (Host header refused)");
    return Handled::Handled;
  }
  if (req.method == "POST" && req.has_header("Origin") &&
      !is_own_origin(req.get_header_value("Origin"), port)) {
    send_error(res, 403, "requests from other sites are not accepted");
    return Handled::Handled;
  }
  if (req.has_header("Transfer-Encoding")) {
    send_error(res, 411, "chunked request bodies are not accepted: send a Content-Length");
    return Handled::Handled;
  }
  if (req.has_header("Content-Encoding") &&
      lower(req.get_header_value("Content-Encoding")) != "identity") {
    send_error(res, 415, "compressed request bodies are not accepted");
    return Handled::Handled;
  }
  if (!req.has_header("Content-Length")) {
    // A request without Content-Length or Transfer-Encoding has an empty body, but httplib
    // 0.11.4 would read until the client closes and then answer 400. The request object is
    // httplib's own non-const one, handed to us as const.
    const_cast<httplib::Request&>(req).set_header("Content-Length", "0");
  }
  return Handled::Unhandled;
}

std::string default_error_text(int status) {
  switch (status) {
    case 400:
      return "bad request";
    case 404:
      return "Not found";
    case 405:
      return "method not allowed";
    case 413:
      return "request body is too large (the limit is 16 MiB)";
    case 414:
      return "request line is too long";
    case 431:
      return "request headers are too large";
    default:
      return "request refused (status " + std::to_string(status) + ")";
  }
}

}  // namespace

void use_exclusive_listen_socket(httplib::Server& server, std::atomic<int>& fd) {
  server.set_socket_options([&fd](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    fd = sock;
  });
}

void widen_backlog(int fd) {
  if (fd >= 0) {
    ::listen(fd, SOMAXCONN);
  }
}

HttpFront::HttpFront(Service& service, const RunConfig& config)
    : m_server(std::make_unique<httplib::Server>()) {
  httplib::Server& server = *m_server;
  server.new_task_queue = [] { return new ThreadPerConnection(); };
  use_exclusive_listen_socket(server, m_listen_fd);
  server.set_payload_max_length(MAX_BODY_BYTES);
  server.set_read_timeout(std::chrono::seconds(10));
  server.set_write_timeout(std::chrono::seconds(10));
  server.set_keep_alive_timeout(5);
  // httplib closes a kept-alive connection after 5 requests by default; each new one costs a
  // connection and a thread.
  server.set_keep_alive_max_count(1000);
  // httplib writes a reply's head and body separately; with Nagle's algorithm on, the body then
  // waits for the client's delayed ACK, about 40 ms for every reply on a kept-alive connection.
  server.set_tcp_nodelay(true);
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return check_request(req, res, m_port.load());
  });
  // Fill a JSON body only where a route wrote none: our own error replies stay as written.
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) {
      send_error(res, res.status, default_error_text(res.status));
    }
  });
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
        std::string what = "unknown failure";
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        send_error(res, 500, "internal error: " + what);
      });
  register_session_routes(server, service);
  register_chat_route(server, service);
  register_context_route(server, service);
  register_notes_routes(server, service);
  register_static_files(server, config.static_dir);
}

HttpFront::~HttpFront() {
  stop();
}

int HttpFront::bind(const std::string& host, int port) {
  int bound = -1;
  if (port == 0) {
    bound = m_server->bind_to_any_port(host);
  } else if (m_server->bind_to_port(host, port)) {
    bound = port;
  }
  if (bound > 0) {
    widen_backlog(m_listen_fd);
  }
  m_port = bound;
  return bound;
}

bool HttpFront::listen() {
  return m_server->listen_after_bind();
}

void HttpFront::stop() {
  m_server->stop();
}

}  // namespace app
