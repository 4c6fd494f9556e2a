#pragma once

// A client of POST /api/chat/stream that reads the reply event by event as it arrives, on a
// socket of its own that the test may close at any moment (as a page's Stop does).

#include "text/json.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// One server-sent event, or a comment line (`name` empty, `comment` its text after ':').
struct StreamEvent {
  std::string name;
  text::Json data;  // the parsed data line; discarded when it was not JSON
  std::string raw_data;
  std::string comment;
};

// A GET of an event stream at `path` (GET /api/chat/stream/<session_id>).
struct GetStream {
  std::string path;
};

class EventStream {
 public:
  // Connects to 127.0.0.1:`port` and POSTs `body` as JSON to `path`, adding `extra_headers`
  // (each line ending in \r\n) to the request.
  EventStream(int port, const text::Json& body, std::string_view extra_headers = {},
              std::string_view path = "/api/chat/stream");
  // Connects to 127.0.0.1:`port` and GETs `get.path`, adding `extra_headers`.
  EventStream(int port, const GetStream& get, std::string_view extra_headers = {});
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Waits for the reply's head (at most `timeout`); its status, or 0 when none came.
  int status(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // A header of the reply (after status()), or "" when absent. Names ignore case.
  std::string header(std::string_view name) const;

  // The next event or comment, waiting at most `timeout` for it; nullopt once the reply has
  // ended (ended() is then true) or when the time passed.
  std::optional<StreamEvent> next(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Every event up to the end of the reply (comments left out).
  std::vector<StreamEvent> rest(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The next event named `name`, skipping the others (and keeping them in skipped()).
  std::optional<StreamEvent> next_named(
      std::string_view name, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  const std::vector<StreamEvent>& skipped() const { return m_skipped; }

  // The reply ended: the last chunk arrived or the server closed the connection.
  bool ended() const { return m_ended; }
  // The body arrived framed as HTTP/1.1 chunks, ending with the last chunk.
  bool ended_cleanly() const { return m_last_chunk; }
  // Closes the connection, as a browser does when a fetch is aborted.
  void close();

 private:
  void send_request(int port, std::string_view request);
  bool read_more(std::chrono::steady_clock::time_point deadline);
  void unchunk();

  int m_fd = -1;
  std::string m_raw;   // bytes received and not yet decoded
  std::string m_head;  // the reply head, once complete
  std::string m_body;  // decoded body not yet parsed into events
  bool m_chunked = false;
  bool m_last_chunk = false;
  bool m_ended = false;
  std::vector<StreamEvent> m_skipped;
};

// The events called `name`, in order.
std::vector<StreamEvent> named(const std::vector<StreamEvent>& events, std::string_view name);
// The texts of the events called `name` (reasoning or content), joined.
std::string joined_text(const std::vector<StreamEvent>& events, std::string_view name);
// What the html events add up to: every append, then the last tail.
std::string shown_html(const std::vector<StreamEvent>& events);

}  // namespace testing_support
