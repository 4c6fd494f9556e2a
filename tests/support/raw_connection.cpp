/*
 * Drives a raw TCP client on loopback. send() and finish_sending() write the request, and
 * receive() reads with poll until its predicate is met, the peer closes, or a wait times out. Free
 * helpers do a whole exchange and read status lines out of the raw bytes.
 */
#include "support/raw_connection.h"

#include <arpa/inet.h>
#include <array>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

RawConnection::RawConnection(int port) : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

RawConnection::~RawConnection() {
  ::close(m_fd);
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a peer that has closed give an error here instead of a SIGPIPE that would
    // end the test process.
    const ssize_t sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

void RawConnection::finish_sending() {
  ::shutdown(m_fd, SHUT_WR);
}

bool RawConnection::answered_within(std::chrono::milliseconds timeout) const {
  pollfd ready{m_fd, POLLIN, 0};
  // poll reports a hang-up even when only POLLIN is asked for, so a closed connection also counts
  // as answered.
  return ::poll(&ready, 1, static_cast<int>(timeout.count())) > 0;
}

template <typename Done>
bool RawConnection::receive(std::string& received, std::chrono::milliseconds timeout, Done done) {
  std::array<char, 65536> buffer{};
  // done is checked before each read, so text that is already complete returns at once without
  // waiting.
  while (!done(received)) {
    pollfd ready{m_fd, POLLIN, 0};
    // The timeout applies to each wait for bytes, not to the whole exchange: a slow but steady
    // sender never times out.
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) {
      return false;
    }
    const ssize_t n = ::recv(m_fd, buffer.data(), buffer.size(), 0);
    // Zero is an orderly close and ends the loop as success, not as a timeout.
    if (n <= 0) {
      break;
    }
    received.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return true;
}

std::string RawConnection::receive_head(std::chrono::milliseconds timeout, bool& timed_out) {
  std::string received;
  timed_out = !receive(received, timeout, [](const std::string& text) {
    return text.find("\r\n\r\n") != std::string::npos;
  });
  return received;
}

std::string RawConnection::receive_until_closed(std::chrono::milliseconds timeout,
                                                bool& timed_out) {
  std::string received;
  // The predicate is never true, so only a close or a timeout ends the loop.
  timed_out = !receive(received, timeout, [](const std::string&) { return false; });
  return received;
}

std::string raw_exchange(int port, std::string_view request, std::chrono::milliseconds timeout) {
  RawConnection connection(port);
  if (!connection.connected() || !connection.send(request)) {
    return {};
  }
  bool timed_out = false;
  return connection.receive_until_closed(timeout, timed_out);
}

int status_of(std::string_view received) {
  // "HTTP/1.1 " is 9 characters, and 3 status digits make 12.
  if (!received.starts_with("HTTP/1.1 ") || received.size() < 12) {
    return 0;
  }
  int status = 0;
  // For "HTTP/1.1 404 Not Found" the digits give 4, then 40, then 404.
  for (const char c : received.substr(9, 3)) {
    status = status * 10 + (c - '0');
  }
  return status;
}

std::size_t reply_count(std::string_view received) {
  std::size_t count = 0;
  // Searching again from at + 1 finds every later status line, even one glued to the end of a
  // body.
  for (std::size_t at = received.find("HTTP/1.1 "); at != std::string_view::npos;
       at = received.find("HTTP/1.1 ", at + 1)) {
    count += status_of(received.substr(at)) >= 100 ? 1U : 0U;
  }
  return count;
}

}  // namespace testing_support
