#pragma once

// The rules a request meets on the HTTP front: the framing checks made as soon as its head is
// read, the checks every route runs behind once its body is read (Host, Origin,
// Sec-Fetch-Site, Content-Encoding), the limits on a head and a body, and the texts of the
// front's own refusals. The connection server (front_server.h) applies them.

#include "app/connection_registry.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace app {

// Bodies larger than this get 413.
inline constexpr std::size_t MAX_BODY_BYTES = 16U * 1024U * 1024U;
// A request line and headers larger than this together get 431 and a closed connection.
inline constexpr std::size_t MAX_REQUEST_HEAD_BYTES = 64U * 1024U;
// Browsers send about twenty headers; a flood of them is refused.
inline constexpr std::size_t MAX_HEADER_COUNT = 100;

struct ConnectionLimits {
  Clock::duration head_timeout;
  std::size_t max_head_bytes = MAX_REQUEST_HEAD_BYTES;
  // A body's deadline: this much after its head, plus body_time_per_64kib for every 64 KiB.
  Clock::duration body_timeout;
  Clock::duration body_time_per_64kib;
  // The longest one read waits for the client's next bytes.
  Clock::duration read_timeout;
  // The account whose connections are served.
  uid_t served_uid;
};

// How long a body of `length` bytes may take to arrive after its head.
Clock::duration body_time_allowed(const ConnectionLimits& limits, std::uint64_t length);

// Where a request stands on its connection, for the front's checks; reset for every request.
struct RequestFrame {
  // The head has been read and the pre-routing checks ran.
  bool head_read = false;
  // Bytes of the connection consumed when the head ended.
  std::uint64_t head_end = 0;
  // The declared body length (0 when none was declared).
  std::uint64_t body_length = 0;
  // The request named a Content-Encoding (removed before httplib read the body, so that it is
  // read as sent, never inflated); refused once read.
  bool encoded = false;
  // The request passed the route checks and reached its handler.
  bool admitted = false;
  // The head has an Origin header, even one with an empty value (which httplib drops).
  bool origin_sent = false;
};

// Whether `head` (a request line and its header lines) has a header named `name`, given in
// lower case, whatever its value: httplib keeps no header whose value is empty.
bool names_header(std::string_view head, std::string_view name);

// Refuses requests whose framing is in doubt, as soon as their head is read: their connection
// is closed after the reply. Everything else goes on to have its body read. `request` is the one
// httplib goes on to read the body into; `frame` is its connection's, or nullptr when it is
// served on no connection of the front. Returns false after writing the refusal.
bool check_framing(httplib::Request& request, httplib::Response& res, RequestFrame* frame);

// The checks every route runs behind, once httplib has read the request's body, for a server
// bound to `port`. Returns false after writing the refusal.
bool admit_request(const httplib::Request& req, httplib::Response& res, int port,
                   RequestFrame* frame);

// The error text of a reply httplib refused with `status` and no body.
std::string default_error_text(int status);

}  // namespace app
