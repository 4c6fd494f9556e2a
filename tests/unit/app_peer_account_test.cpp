// Who is on the other end of a loopback connection: the account of a live client socket, and
// nothing for sockets whose owner cannot be told.

#include "app/peer_account.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A descriptor closed when the test ends.
class Fd {
 public:
  explicit Fd(int fd = -1) : m_fd(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }
  void reset(int fd = -1) {
    if (m_fd >= 0) {
      ::close(m_fd);
    }
    m_fd = fd;
  }

 private:
  int m_fd;
};

// A listening socket on an ephemeral port of the loopback address of `family`.
struct Listener {
  explicit Listener(int address_family)
      : family(address_family), fd(::socket(address_family, SOCK_STREAM, 0)) {
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(address);
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof v4;
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = in6addr_loopback;
      length = sizeof v6;
    }
    listening = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                ::listen(fd.get(), 8) == 0 &&
                ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0;
    bound = address;
    bound_length = length;
  }
  // A new client socket connected to the listener (plain syscalls: also used after fork).
  int connect_client() const {
    const int client = ::socket(family, SOCK_STREAM, 0);
    if (client >= 0 &&
        ::connect(client, reinterpret_cast<const sockaddr*>(&bound), bound_length) != 0) {
      ::close(client);
      return -1;
    }
    return client;
  }
  // The next connection, or -1 when none comes within 30 s.
  int accept_one() const {
    pollfd ready{fd.get(), POLLIN, 0};
    return ::poll(&ready, 1, 30000) == 1 ? ::accept(fd.get(), nullptr, nullptr) : -1;
  }

  int family;
  Fd fd;
  bool listening = false;
  sockaddr_storage bound{};
  socklen_t bound_length = 0;
};

TEST(PeerAccount, NamesTheAccountOfALiveLoopbackClient) {
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    const Listener listener(family);
    if (family == AF_INET6 && !listener.listening) {
      GTEST_SKIP() << "this computer has no IPv6 loopback address";
    }
    ASSERT_TRUE(listener.listening);
    const Fd client(listener.connect_client());
    ASSERT_GE(client.get(), 0);
    const Fd accepted(listener.accept_one());
    ASSERT_GE(accepted.get(), 0);
    EXPECT_EQ(app::loopback_peer_uid(accepted.get()), ::geteuid());
    // Our own end of the connection is looked up from the other side just the same.
    EXPECT_EQ(app::loopback_peer_uid(client.get()), ::geteuid());
  }
}

TEST(PeerAccount, TellsNothingWhenTheOwnerCannotBeTold) {
  const Listener listener(AF_INET);
  ASSERT_TRUE(listener.listening);
  // The client closed its socket before it was accepted: no process holds it any more.
  ::close(listener.connect_client());
  const Fd orphan(listener.accept_one());
  ASSERT_GE(orphan.get(), 0);
  EXPECT_EQ(app::loopback_peer_uid(orphan.get()), std::nullopt);

  int pair[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const Fd left(pair[0]);
  const Fd right(pair[1]);
  EXPECT_EQ(app::loopback_peer_uid(left.get()), std::nullopt) << "not a TCP connection";
  EXPECT_EQ(app::loopback_peer_uid(listener.fd.get()), std::nullopt) << "not connected";
  EXPECT_EQ(app::loopback_peer_uid(-1), std::nullopt);
}

// A client of another account, played by a child that becomes a uid no one uses.
TEST(PeerAccount, NamesTheAccountOfAClientOfAnotherUser) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can run a client as another uid";
  }
  const Listener listener(AF_INET);
  ASSERT_TRUE(listener.listening);
  const auto other = static_cast<uid_t>(61000 + static_cast<unsigned>(::getpid()) % 4000U);
  int release[2] = {-1, -1};
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Plain syscalls only: the parent's other threads may hold locks this copy inherits.
    ::close(release[1]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(other, other, other) != 0 ||
        ::setresuid(other, other, other) != 0) {
      ::_exit(10);
    }
    const int client = listener.connect_client();
    if (client < 0) {
      ::_exit(11);
    }
    char byte = 0;
    [[maybe_unused]] const ssize_t n = ::read(release[0], &byte, 1);  // until the parent is done
    ::_exit(0);
  }
  ::close(release[0]);
  const Fd accepted(listener.accept_one());
  EXPECT_GE(accepted.get(), 0);
  EXPECT_EQ(app::loopback_peer_uid(accepted.get()), other);
  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

}  // namespace
