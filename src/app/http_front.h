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

// Owns the httplib server. Every connection is served on its own thread, so a chat turn that
// waits minutes on the model never delays another request.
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
  std::unique_ptr<httplib::Server> m_server;
  // The bound port, which the Host and Origin checks accept; set before listening.
  std::atomic<int> m_port{0};
};

}  // namespace app
