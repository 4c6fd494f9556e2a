#pragma once

// Which account is on the other end of a loopback TCP connection. Knows nothing of HTTP.

#include <optional>
#include <sys/types.h>

namespace app {

// The uid that owns the client socket of `connection`, an accepted TCP connection between two
// addresses of this computer. The kernel is asked for that socket by its address and port
// (NETLINK_SOCK_DIAG); nothing is read from `connection` itself. Gives nullopt when the owner
// cannot be told: the kernel has no such interface, the peer is on another computer, or the
// client's socket is no longer open in any process (a closed socket keeps no owner).
std::optional<uid_t> loopback_peer_uid(int connection);

}  // namespace app
