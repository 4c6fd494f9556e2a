#pragma once

// A client connection to a loopback port, written and read byte for byte as a test says: for
// requests no HTTP client library would send.

#include <chrono>
#include <string>
#include <string_view>

namespace testing_support {

class RawConnection {
 public:
  // Connects to 127.0.0.1:`port`; connected() tells whether it worked.
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return m_connected; }

  // Sends all of `bytes`; false once the server has closed its side.
  bool send(std::string_view bytes);
  // Half-closes: the server sees the end of the request stream.
  void finish_sending();
  // True when the server has sent something or closed within `timeout`.
  bool answered_within(std::chrono::milliseconds timeout) const;

  // What the server sends until its reply head is complete or it closes, or until `timeout`
  // passes without a byte; `timed_out` tells which.
  std::string receive_head(std::chrono::milliseconds timeout, bool& timed_out);
  // Everything the server sends until it closes the connection, or until `timeout` passes
  // without a byte; `timed_out` tells which.
  std::string receive_until_closed(std::chrono::milliseconds timeout, bool& timed_out);

 private:
  // Appends what arrives to `received` until `done(received)` or the server closes; false
  // when `timeout` passed without a byte.
  template <typename Done>
  bool receive(std::string& received, std::chrono::milliseconds timeout, Done done);

  int m_fd;
  bool m_connected = false;
};

// Sends `request` on a new connection and returns everything the server answers before closing
// (waiting at most `timeout` for each byte).
std::string raw_exchange(int port, std::string_view request,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The status of the first reply in `received`, or 0 when there is none.
int status_of(std::string_view received);

// How many replies `received` holds: its status lines, wherever they start (a body need not
// end in a line break).
std::size_t reply_count(std::string_view received);

}  // namespace testing_support
