/*
 * Sets the listening socket's options in place of httplib's defaults and records its descriptor,
 * then calls listen() on it again to widen its backlog.
 */
#include "app/listen_socket.h"

#include <httplib.h>

#include <sys/socket.h>

namespace app {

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

}  // namespace app
