// Hostile HTTP requests over raw sockets: each gets a 4xx or a closed connection, never a crash
// or a hang, and the server goes on serving.

#include "support/test_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using testing_support::TestServer;
using text::Json;
using namespace std::chrono_literals;
using namespace std::string_view_literals;

// A client connection written and read byte for byte as the test says.
class RawConnection {
 public:
  explicit RawConnection(int port) : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() { ::close(m_fd); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return m_connected; }

  // Sends all of `bytes`; false once the server has closed its side.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) {
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  void finish_sending() { ::shutdown(m_fd, SHUT_WR); }

  // What the server sends until its reply head is complete or it closes, or until `timeout`
  // passes without a byte; `timed_out` tells which.
  std::string receive_head(std::chrono::milliseconds timeout, bool& timed_out) {
    std::string received;
    timed_out = false;
    char buffer[65536];
    while (received.find("\r\n\r\n") == std::string::npos) {
      pollfd ready{m_fd, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) {
        timed_out = true;
        break;
      }
      const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        break;
      }
      received.append(buffer, static_cast<std::size_t>(n));
    }
    return received;
  }

 private:
  int m_fd;
  bool m_connected = false;
};

// The status of the first reply in `received`, or 0 when there is none.
int status_of(const std::string& received) {
  if (!received.starts_with("HTTP/1.1 ") || received.size() < 12) {
    return 0;
  }
  return std::stoi(received.substr(9, 3));
}

std::string request(const std::string& head, const std::string& body = "",
                    const std::string& extra_headers = "") {
  return head + "\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra_headers +
         (body.empty() ? ""
                       : "Content-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n") +
         "\r\n" + body;
}

std::string headers(std::size_t count, std::size_t value_length) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += "X-Flood-" + std::to_string(i) + ": " + std::string(value_length, 'v') + "\r\n";
  }
  return out;
}

// The server still answers ordinary requests, and the session is as it was.
void expect_still_serving(const TestServer& server, const std::string& id) {
  auto page = server.client().Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(server.history(id).size(), 1U);
}

TEST(HostileRequests, EachIsRefusedOrClosedAndTheServerGoesOn) {
  const TestServer server;
  const std::string id = server.create_session();
  const std::string deep_lists = std::string(100000, '[') + std::string(100000, ']');
  std::string deep_objects;
  for (int i = 0; i < 100000; ++i) {
    deep_objects += "{\"a\":";
  }
  deep_objects += "1" + std::string(100000, '}');
  const std::string chat_line = "POST /api/chat HTTP/1.1";
  const std::string chat_head = chat_line + "\r\nConnection: close";

  struct Case {
    const char* name;
    std::string bytes;
    // Half-close after sending, as a client that has nothing more to say (httplib then writes
    // no reply).
    bool finish = false;
  };
  const Case cases[] = {
      {"101 headers", request("GET / HTTP/1.1", "", headers(101, 1))},
      {"10,000 headers", request("GET / HTTP/1.1", "", headers(10000, 20))},
      {"one header of 1 MB", request("GET / HTTP/1.1", "", headers(1, 1U << 20))},
      {"a request line of 100 KB", request("GET /" + std::string(100000, 'a') + " HTTP/1.1")},
      {"a huge Content-Length and a short body",
       chat_head + "\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                   "Content-Length: 10000000\r\n\r\n{\"a\": 1}",
       true},
      {"a Content-Length past the limit",
       chat_head + "\r\nHost: 127.0.0.1\r\nContent-Length: 1000000000000\r\n\r\n{}", true},
      {"a Content-Length that overflows",
       chat_head + "\r\nHost: 127.0.0.1\r\nContent-Length: 99999999999999999999999\r\n\r\n{}"},
      {"a negative Content-Length",
       chat_head + "\r\nHost: 127.0.0.1\r\nContent-Length: -5\r\n\r\n"},
      {"two Content-Lengths",
       chat_head + "\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nContent-Length: 40\r\n\r\n{}"},
      {"a Content-Length beside chunked encoding",
       chat_head + "\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n"
                   "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"},
      {"lists nested 100,000 deep", request(chat_line, deep_lists)},
      {"objects nested 100,000 deep", request(chat_line, deep_objects)},
      {"a deep member beside a real session",
       request(chat_line, R"({"session_id": ")" + id + R"(", "message": )" + deep_lists + "}")},
      {"invalid UTF-8 in the message",
       request(chat_line, R"({"session_id": ")" + id + "\", \"message\": \"\xC0\xAF\xFF\"}")},
      {"invalid UTF-8 in the session id",
       request(chat_line, "{\"session_id\": \"\xED\xA0\x80\", \"message\": \"hi\"}")},
      {"invalid UTF-8 in a path", request("GET /\xFF\xFE\xC0\xAF HTTP/1.1")},
      {"invalid UTF-8 in a session path", request("GET /api/history/\xC3\x28 HTTP/1.1")},
      {"escaped invalid UTF-8 in a path", request("GET /api/history/%FF%FE HTTP/1.1")},
      {"a NUL byte in a path", request(std::string("GET /index.html\0.js HTTP/1.1"sv))},
      {"an escaped NUL after a real session id",
       request("GET /api/history/" + id + "%00 HTTP/1.1")},
      {"a NUL byte in the Host header",
       std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\0.evil.example\r\n\r\n"sv)},
      {"an unknown method", request("BREW /api/session HTTP/1.1")},
      {"binary noise", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n"sv)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(server.port());
    ASSERT_TRUE(connection.connected());
    connection.send(c.bytes);  // the server may close before it has read everything
    if (c.finish) {
      connection.finish_sending();
    }
    bool timed_out = false;
    const std::string received = connection.receive_head(2s, timed_out);
    EXPECT_FALSE(timed_out) << received.substr(0, 300);
    const int status = status_of(received);
    EXPECT_TRUE(status == 0 || (status >= 400 && status < 500)) << received.substr(0, 300);
    expect_still_serving(server, id);
  }
}

// Clients that send slowly hold a connection each, but never the server: others are answered
// meanwhile, and a slow but complete request is answered too.
TEST(HostileRequests, SlowClientsDoNotHoldUpOthers) {
  const TestServer server;
  const std::string id = server.create_session();
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 64; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(stalled.back()->send("POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
  }
  const auto start = std::chrono::steady_clock::now();
  expect_still_serving(server, id);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  RawConnection slow(server.port());
  for (const char byte : request("POST /api/session HTTP/1.1", "", "Connection: close\r\n")) {
    ASSERT_TRUE(slow.send(std::string_view(&byte, 1)));
    std::this_thread::sleep_for(2ms);
  }
  bool timed_out = false;
  const std::string received = slow.receive_head(2s, timed_out);
  EXPECT_EQ(status_of(received), 200) << received;
  stalled.clear();
  expect_still_serving(server, id);
}

}  // namespace
