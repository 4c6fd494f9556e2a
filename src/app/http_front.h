#pragma once

// The HTTP front: the connection server (front_server.h) with the routes behind the admission
// checks (admission.h), on its own listening socket.

#include <atomic>
#include <memory>
#include <string>

namespace app {

struct Service;
struct RunConfig;
class FrontServer;

// Serves the routes of `service` on the address it is bound to. Every connection is served on its
// own thread (RunConfig::max_connections at once), only for the account RunConfig::served_uid: any
// other is refused with 403 before anything of it is read (see peer_account.h). Requests are then
// checked in two places. Framing faults (header floods, NUL bytes, a doubtful Content-Length,
// chunked bodies) are refused as soon as the head is read. The Host, Origin, Sec-Fetch-Site and
// Content-Encoding checks run before every route, once the body has been read; a body must
// arrive by a deadline that grows with its length. A connection is kept only after a request
// that reached its route and whose body was read to its last byte; after any refusal it is
// closed, so nothing a client sent behind a refused request is ever read as a request of its
// own.
class HttpFront {
 public:
  HttpFront(Service& service, const RunConfig& config);
  ~HttpFront();
  HttpFront(const HttpFront&) = delete;
  HttpFront& operator=(const HttpFront&) = delete;

  // Binds `host`:`port` (0 for an ephemeral port) and returns the port bound, or -1.
  int bind(const std::string& host, int port);
  // Serves until stop(); returns false when it could not listen.
  bool listen();
  // Stops listening and waits for the connection threads. Safe from any thread.
  void stop();

 private:
  void register_routes(Service& service, const RunConfig& config);

  std::unique_ptr<FrontServer> m_server;
  // The bound port, which the Host and Origin checks accept; set before listening.
  std::atomic<int> m_port{0};
  std::atomic<int> m_listen_fd{-1};
};

}  // namespace app
