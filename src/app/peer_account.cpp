#include "app/peer_account.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace app {

namespace {

// One end of a TCP connection as inet_diag names it: the family, the address (network order,
// IPv4 in the first word) and the port (network order).
struct Endpoint {
  std::uint8_t family = 0;
  std::array<std::uint32_t, 4> address{};
  std::uint16_t port = 0;
};

// `address` as inet_diag names it; an IPv4 address mapped into IPv6 is named as IPv4, the family
// of the socket that holds it.
std::optional<Endpoint> endpoint_of(const sockaddr_storage& address) {
  Endpoint out;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    out.family = AF_INET;
    out.address[0] = v4.sin_addr.s_addr;
    out.port = v4.sin_port;
    return out;
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    out.port = v6.sin6_port;
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      out.family = AF_INET;
      std::memcpy(out.address.data(), &v6.sin6_addr.s6_addr[12], 4);
    } else {
      out.family = AF_INET6;
      std::memcpy(out.address.data(), &v6.sin6_addr, 16);
    }
    return out;
  }
  return std::nullopt;
}

using AddressOf = int (*)(int, sockaddr*, socklen_t*);

std::optional<Endpoint> endpoint_of(int fd, AddressOf get) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (get(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::nullopt;
  }
  return endpoint_of(address);
}

bool same_id(const inet_diag_sockid& a, const inet_diag_sockid& b) {
  return a.idiag_sport == b.idiag_sport && a.idiag_dport == b.idiag_dport &&
         std::memcmp(a.idiag_src, b.idiag_src, sizeof a.idiag_src) == 0 &&
         std::memcmp(a.idiag_dst, b.idiag_dst, sizeof a.idiag_dst) == 0;
}

class NetlinkSocket {
 public:
  NetlinkSocket() : m_fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
  ~NetlinkSocket() {
    if (m_fd >= 0) {
      ::close(m_fd);
    }
  }
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  int fd() const { return m_fd; }

 private:
  int m_fd;
};

// A sock_diag request for the TCP socket whose own end is `client` and whose remote end is
// `server`.
struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

DiagRequest lookup_request(const Endpoint& client, const Endpoint& server) {
  DiagRequest request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = client.family;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0U;
  inet_diag_sockid& id = request.body.id;
  id.idiag_sport = client.port;
  id.idiag_dport = server.port;
  std::memcpy(id.idiag_src, client.address.data(), sizeof id.idiag_src);
  std::memcpy(id.idiag_dst, server.address.data(), sizeof id.idiag_dst);
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return request;
}

bool send_to_kernel(int fd, const DiagRequest& request) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent = 0;
  do {
    sent = ::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(sizeof request);
}

using Reply = std::array<char, 8192>;

// The length of the reply waiting on `fd`, or 0 when there is none.
std::size_t receive_waiting(int fd, Reply& reply) {
  ssize_t received = 0;
  do {
    received = ::recv(fd, reply.data(), reply.size(), MSG_DONTWAIT);
  } while (received < 0 && errno == EINTR);
  return received <= 0 ? 0 : static_cast<std::size_t>(received);
}

// The owner the first `length` bytes of `reply` name for the socket `request` asked about.
std::optional<uid_t> owner_in_reply(const Reply& reply, std::size_t length,
                                    const DiagRequest& request) {
  // Messages are copied out rather than cast in place: the buffer promises no alignment.
  for (std::size_t offset = 0; offset + sizeof(nlmsghdr) <= length;) {
    nlmsghdr header{};
    std::memcpy(&header, reply.data() + offset, sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > length - offset) {
      break;
    }
    if (header.nlmsg_seq == request.header.nlmsg_seq && header.nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        header.nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      inet_diag_msg socket{};
      std::memcpy(&socket, reply.data() + offset + NLMSG_HDRLEN, sizeof socket);
      // A socket no process holds (closed, or only waiting out its close) reports no inode, and
      // one only waiting out its close reports uid 0 whoever owned it.
      if (socket.idiag_family != request.body.sdiag_family ||
          !same_id(socket.id, request.body.id) || socket.idiag_state == TCP_LISTEN ||
          socket.idiag_inode == 0) {
        return std::nullopt;
      }
      return static_cast<uid_t>(socket.idiag_uid);
    }
    offset += NLMSG_ALIGN(header.nlmsg_len);
  }
  return std::nullopt;
}

}  // namespace

std::optional<uid_t> loopback_peer_uid(int connection) {
  // The client's socket has the peer's address as its own and ours as its remote one.
  const std::optional<Endpoint> client = endpoint_of(connection, ::getpeername);
  const std::optional<Endpoint> server = endpoint_of(connection, ::getsockname);
  if (!client || !server || client->family != server->family) {
    return std::nullopt;
  }
  const DiagRequest request = lookup_request(*client, *server);
  const NetlinkSocket diag;
  if (diag.fd() < 0 || !send_to_kernel(diag.fd(), request)) {
    return std::nullopt;
  }
  // The kernel answers a lookup before sendto returns: the reply is waiting or never comes.
  Reply reply{};
  const std::size_t length = receive_waiting(diag.fd(), reply);
  if (length == 0) {
    return std::nullopt;
  }
  return owner_in_reply(reply, length, request);
}

}  // namespace app
