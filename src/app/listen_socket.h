#pragma once

// The listening socket of an httplib server: bound to its port alone, with a wide backlog. Used
// by the HTTP front and by the tests' fake model server.

#include <atomic>

namespace httplib {
class Server;
}

namespace app {

// Makes `server` create its listening socket without SO_REUSEPORT (which httplib sets by
// default, letting a second copy of the program bind the same port) and remembers the socket in
// `fd`. Call before binding.
void use_exclusive_listen_socket(httplib::Server& server, std::atomic<int>& fd);

// Lets up to SOMAXCONN connections wait for accept() on the bound socket `fd`: httplib listens
// with a backlog of 5, which drops connections when many arrive at once.
void widen_backlog(int fd);

}  // namespace app
