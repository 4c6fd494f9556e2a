/*
 * Speaks just enough HTTP/1.1 over a raw loopback socket to send one request and read a
 * server-sent event stream back. A constructor connects and writes the whole request; `status`
 * reads until the header block is complete and parses the code; `next` then strips any chunked
 * framing into `m_body` and cuts it into events at blank lines. The buffers `m_raw`, `m_head` and
 * `m_body` carry partial data across calls, and `m_ended` and `m_last_chunk` stop further reads.
 * The free functions only filter and join events already collected.
 */
#include "support/event_stream.h"

#include "text/ascii.h"

#include <arpa/inet.h>
#include <array>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

using Clock = std::chrono::steady_clock;

EventStream::EventStream(int port, const text::Json& body, std::string_view extra_headers,
                         std::string_view path)
    : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
  const std::string json = text::dump_json(body);
  // Each part of `extra_headers` must end in "\r\n", since it is joined straight onto the
  // Content-Length line.
  send_request(port, "POST " + std::string(path) +
                         " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                         "\r\nContent-Type: application/json\r\nAccept: text/event-stream\r\n" +
                         std::string(extra_headers) +
                         "Content-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json);
}

EventStream::EventStream(int port, const GetStream& get, std::string_view extra_headers)
    : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
  // A GET has no body, so the lone "\r\n" after the extra headers ends the request.
  send_request(port, "GET " + get.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                         "\r\nAccept: text/event-stream\r\n" + std::string(extra_headers) + "\r\n");
}

void EventStream::send_request(int port, std::string_view request) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect closes the socket and marks the stream ended, so `status` and `next` return
  // nothing instead of blocking.
  if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close();
    return;
  }
  std::string_view rest = request;
  while (!rest.empty()) {
    // MSG_NOSIGNAL keeps a peer that closed early from raising SIGPIPE in the test process;
    // partial sends loop on what is left, and a failed send stops writing without a report.
    const ssize_t sent = ::send(m_fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (sent <= 0) {
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
}

EventStream::~EventStream() {
  close();
}

void EventStream::close() {
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
  m_ended = true;
}

bool EventStream::read_more(Clock::time_point deadline) {
  if (m_fd < 0) {
    return false;
  }
  // Rounding up means a deadline 0.3 ms away still waits 1 ms; a deadline already past is clamped
  // to 0 below, which makes a single check.
  const auto timeout =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  pollfd ready{m_fd, POLLIN, 0};
  // A timeout leaves the socket open, so a later call can still read from it.
  if (::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(timeout, 0))) <= 0) {
    return false;
  }
  std::array<char, 65536> buffer{};
  const ssize_t n = ::recv(m_fd, buffer.data(), buffer.size(), 0);
  // A return of 0 means the peer closed the connection, which ends the stream.
  if (n <= 0) {
    close();
    return false;
  }
  m_raw.append(buffer.data(), static_cast<std::size_t>(n));
  return true;
}

int EventStream::status(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Once `m_head` is set, later calls skip the reading and just parse it again, so `status` can be
  // called before every event.
  while (m_head.empty()) {
    const std::size_t end = m_raw.find("\r\n\r\n");
    if (end != std::string::npos) {
      m_head = m_raw.substr(0, end + 4);
      m_raw.erase(0, end + 4);
      m_chunked = text::ascii_lower(header("Transfer-Encoding")) == "chunked";
      break;
    }
    if (!read_more(deadline)) {
      return 0;
    }
  }
  if (m_head.size() < 12) {
    return 0;
  }
  // For "HTTP/1.1 200 OK", offset 9 with length 3 gives "200".
  return std::stoi(m_head.substr(9, 3));
}

std::string EventStream::header(std::string_view name) const {
  const std::string lower_head = text::ascii_lower(m_head);
  // The leading "\r\n" confines the match to the start of a header line and keeps it off the
  // status line.
  const std::string key = "\r\n" + text::ascii_lower(name) + ":";
  const std::size_t at = lower_head.find(key);
  if (at == std::string::npos) {
    return {};
  }
  std::size_t begin = at + key.size();
  while (begin < m_head.size() && m_head[begin] == ' ') {
    ++begin;
  }
  return m_head.substr(begin, m_head.find("\r\n", begin) - begin);
}

void EventStream::unchunk() {
  if (!m_chunked) {
    m_body += m_raw;
    m_raw.clear();
    return;
  }
  while (!m_last_chunk) {
    const std::size_t line_end = m_raw.find("\r\n");
    if (line_end == std::string::npos) {
      return;
    }
    // The size line is hexadecimal, so "1a\r\n" announces 26 bytes; an incomplete chunk stays in
    // `m_raw` until more bytes arrive.
    const std::size_t size = std::stoul(m_raw.substr(0, line_end), nullptr, 16);
    if (m_raw.size() < line_end + 2 + size + 2) {
      return;
    }
    m_body.append(m_raw, line_end + 2, size);
    m_raw.erase(0, line_end + 2 + size + 2);
    // A zero-size chunk ends the body.
    m_last_chunk = size == 0;
  }
}

std::optional<StreamEvent> EventStream::next(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  if (status(timeout) == 0) {
    return std::nullopt;
  }
  while (true) {
    unchunk();
    // Only LF line endings separate events here.
    const std::size_t end = m_body.find("\n\n");
    if (end != std::string::npos) {
      const std::string block = m_body.substr(0, end);
      m_body.erase(0, end + 2);
      StreamEvent event;
      std::size_t pos = 0;
      while (pos <= block.size()) {
        std::size_t line_end = block.find('\n', pos);
        if (line_end == std::string::npos) {
          line_end = block.size();
        }
        const std::string_view line = std::string_view(block).substr(pos, line_end - pos);
        if (line.starts_with(":")) {
          event.comment = std::string(line.substr(line.starts_with(": ") ? 2 : 1));
        } else if (line.starts_with("event: ")) {
          event.name = std::string(line.substr(7));
        } else if (line.starts_with("data: ")) {
          event.raw_data = std::string(line.substr(6));
          // Parsing without exceptions turns invalid JSON into a discarded value; with repeated
          // lines, the last one wins.
          event.data = text::Json::parse(event.raw_data, nullptr, false);
        }
        pos = line_end + 1;
      }
      return event;
    }
    if (m_last_chunk || m_ended) {
      m_ended = true;
      return std::nullopt;
    }
    // A failed read after the peer closed loops again, so bytes already buffered are still turned
    // into events.
    if (!read_more(deadline)) {
      if (!m_ended) {
        return std::nullopt;
      }
    }
  }
}

// The timeout applies to each event separately, and unnamed events such as comments are left out.
std::vector<StreamEvent> EventStream::rest(std::chrono::milliseconds timeout) {
  std::vector<StreamEvent> events;
  while (std::optional<StreamEvent> event = next(timeout)) {
    if (!event->name.empty()) {
      events.push_back(std::move(*event));
    }
  }
  return events;
}

std::optional<StreamEvent> EventStream::next_named(std::string_view name,
                                                   std::chrono::milliseconds timeout) {
  while (std::optional<StreamEvent> event = next(timeout)) {
    if (event->name == name) {
      return event;
    }
    // Events passed over are kept in `m_skipped`.
    m_skipped.push_back(std::move(*event));
  }
  return std::nullopt;
}

std::vector<StreamEvent> named(const std::vector<StreamEvent>& events, std::string_view name) {
  std::vector<StreamEvent> found;
  for (const StreamEvent& event : events) {
    if (event.name == name) {
      found.push_back(event);
    }
  }
  return found;
}

std::string joined_text(const std::vector<StreamEvent>& events, std::string_view name) {
  std::string text;
  for (const StreamEvent& event : named(events, name)) {
    text += event.data.at("text").get<std::string>();
  }
  return text;
}

std::string shown_html(const std::vector<StreamEvent>& events) {
  std::string html;
  std::string tail;
  for (const StreamEvent& event : named(events, "html")) {
    html += event.data.at("append").get<std::string>();
    tail = event.data.at("tail").get<std::string>();
  }
  // Only the last html event's tail is added.
  return html + tail;
}

}  // namespace testing_support
