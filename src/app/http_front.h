#pragma once

// The HTTP front: the server with its request rules, time-outs, thread model and routes.

#include <atomic>
#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace app {

struct Service;
struct RunConfig;

// Bodies larger than this get 413.
inline constexpr std::size_t MAX_BODY_BYTES = 16U * 1024U * 1024U;
// A request line and headers larger than this together get 431 and a closed connection.
inline constexpr std::size_t MAX_REQUEST_HEAD_BYTES = 64U * 1024U;

// Makes `server` create its listening socket without SO_REUSEPORT (which httplib sets by
// default, letting a second copy of the program bind the same port) and remembers the socket in
// `fd`. Call before binding.
void use_exclusive_listen_socket(httplib::Server& server, std::atomic<int>& fd);

// Lets up to SOMAXCONN connections wait for accept() on the bound socket `fd`: httplib listens
// with a backlog of 5, which drops connections when many arrive at once.
void widen_backlog(int fd);

// For a route that streams its reply, called on its request's thread: returns the socket of
// the connection being served, so that the route can watch it for the client going away (it
// must neither read, write nor close it), and lets stopping the server shut that connection
// down. Returns -1 when the calling thread serves no connection.
int begin_streaming_reply();

class FrontServer;

// Owns the httplib server. Every connection is served on its own thread, so a chat turn that
// waits minutes on the model never delays another request; RunConfig::max_connections bounds
// how many are served at once.
//
// A connection is served only when the process on its other end runs as
// RunConfig::served_uid: any other is refused with 403 before anything of it is read (see
// peer_account.h). Requests are then checked in two places. Framing faults (header floods, NUL
// bytes, a doubtful Content-Length, chunked bodies) are refused as soon as the head is read. The
// Host, Origin, Sec-Fetch-Site and Content-Encoding checks run before every route, once the body
// has been read; a body must arrive by a deadline that grows with its length. A connection is
// kept only after a request that reached its route and whose body was read to its last byte;
// after any refusal it is closed, so nothing a client sent behind a refused request is ever
// read as a request of its own.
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
  std::unique_ptr<FrontServer> m_server;
  // The bound port, which the Host and Origin checks accept; set before listening.
  std::atomic<int> m_port{0};
  std::atomic<int> m_listen_fd{-1};
};

}  // namespace app
