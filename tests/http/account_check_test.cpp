// The front serves only the account it runs for: a client of any other account on this
// computer is refused with 403 before anything of its request is read, and clients of the
// served account are served as before.

#include "support/raw_connection.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <grp.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using testing_support::status_of;
using testing_support::TestServer;
using testing_support::TestServerOptions;
using text::Json;

constexpr const char* REFUSAL = "This study assistant serves only the account that started it.";

// What a client in a forked child received, and how the child ended.
struct ChildExchange {
  std::string received;
  int status = -1;
};

// Sends `request` to 127.0.0.1:`port` from a forked child, as uid `as` when given, and returns
// what the server answered until it closed. The child uses plain syscalls only: this process
// runs the server's threads, whose locks the child's copy may have inherited held.
ChildExchange exchange_in_child(int port, const std::string& request, std::optional<uid_t> as) {
  int out[2] = {-1, -1};
  if (::pipe(out) != 0) {
    return {};
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    if (as && (::setgroups(0, nullptr) != 0 || ::setresgid(*as, *as, *as) != 0 ||
               ::setresuid(*as, *as, *as) != 0)) {
      ::_exit(10);
    }
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
      ::_exit(11);
    }
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      ::_exit(12);
    }
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
      if (::write(out[1], buffer, static_cast<std::size_t>(n)) != n) {
        ::_exit(13);
      }
    }
    ::_exit(n < 0 ? 14 : 0);
  }
  ::close(out[1]);
  ChildExchange result;
  if (child > 0) {
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) {
      result.received.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    if (::waitpid(child, &status, 0) == child) {
      result.status = status;
    }
  }
  ::close(out[0]);
  return result;
}

// A uid no account and no process uses.
uid_t unused_uid() {
  return static_cast<uid_t>(62000 + static_cast<unsigned>(::getpid()) % 3000U);
}

std::string body_of(const std::string& received) {
  const auto end = received.find("\r\n\r\n");
  return end == std::string::npos ? "" : received.substr(end + 4);
}

// Requests another account's process made in the field: reading the notes and a private note,
// starting a session of its own. None is answered, and none leaves a session behind.
TEST(AccountCheck, AClientOfAnotherAccountIsRefusedAndChangesNothing) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can run a client as another uid (CI runs this as root)";
  }
  TestServer server;
  server.dir().write_file("my_knowledge_base/Private/plan.md", "# Plan\n\nsecret plan\n");
  const std::string session =
      "POST /api/session HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Length: 0\r\nConnection: close\r\n\r\n";
  for (const std::string& request :
       {std::string("GET /api/notes HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"),
        std::string("GET /api/notes/Private/plan.md HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    "Connection: close\r\n\r\n"),
        session}) {
    SCOPED_TRACE(request.substr(0, request.find('\r')));
    const ChildExchange other = exchange_in_child(server.port(), request, unused_uid());
    ASSERT_TRUE(WIFEXITED(other.status) && WEXITSTATUS(other.status) == 0)
        << "child status " << other.status;
    EXPECT_EQ(status_of(other.received), 403) << other.received;
    EXPECT_EQ(body_of(other.received), Json({{"error", REFUSAL}}).dump()) << other.received;
    EXPECT_NE(other.received.find("Connection: close"), std::string::npos) << other.received;
    EXPECT_EQ(other.received.find("secret"), std::string::npos);
  }
  EXPECT_EQ(server.service().sessions.size(), 0U);

  // A child of this process's own account is served, on the same path.
  const ChildExchange own = exchange_in_child(server.port(), session, std::nullopt);
  EXPECT_EQ(status_of(own.received), 200) << own.received;
  EXPECT_EQ(server.service().sessions.size(), 1U);
}

// The served account is the run's to choose: a server for another account refuses this
// process's clients, and one for this account serves them.
TEST(AccountCheck, ServesOnlyTheConfiguredAccount) {
  struct Case {
    const char* name;
    uid_t served;
    int status;
  };
  const Case cases[] = {
      {"this process's account", ::geteuid(), 200},
      {"another account", ::geteuid() + 1, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServerOptions options;
    options.served_uid = c.served;
    TestServer server(options);
    auto result = server.client().Get("/api/notes");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(result->body, Json({{"error", REFUSAL}}).dump());
      EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
    }
  }
}

}  // namespace
