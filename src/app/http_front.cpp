#include "app/http_front.h"

#include "app/json_io.h"
#include "app/peer_account.h"
#include "app/routes.h"
#include "app/run_config.h"
#include "app/service.h"
#include "text/ascii.h"

#include <httplib.h>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace app {

namespace {

using Clock = std::chrono::steady_clock;

// How long a connection may sit idle between requests, and how many requests it may carry.
constexpr auto KEEP_ALIVE_TIMEOUT = std::chrono::seconds(5);
constexpr std::size_t KEEP_ALIVE_MAX_COUNT = 1000;
constexpr auto READ_TIMEOUT = std::chrono::seconds(10);
constexpr auto WRITE_TIMEOUT = std::chrono::seconds(10);
// After a refusal the client may still be sending what was refused; closing with unread bytes
// makes the kernel reset the connection, which can destroy the reply before the client has read
// it. So that much is read and dropped first, for at most that long.
constexpr auto LINGER_TIME = std::chrono::seconds(2);
constexpr std::size_t LINGER_BYTES = MAX_BODY_BYTES;
constexpr std::size_t READ_BUFFER_BYTES = 16U * 1024U;

int poll_timeout(Clock::duration timeout) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, 24 * 3600 * 1000));
}

// Waits until `fd` is ready for `events`; false on time-out, error or a closed peer (for
// writing).
bool wait_ready(int fd, short events, Clock::duration timeout) {
  pollfd ready{fd, events, 0};
  int n = 0;
  do {
    n = ::poll(&ready, 1, poll_timeout(timeout));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    return false;
  }
  if ((events & POLLOUT) != 0) {
    return (ready.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
  }
  return true;
}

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
bool names_header(std::string_view head, std::string_view name) {
  for (std::size_t start = head.find('\n'); start != std::string_view::npos;
       start = head.find('\n', start)) {
    ++start;
    const std::string_view line = head.substr(start, head.find('\n', start) - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && text::ascii_lower(line.substr(0, colon)) == name) {
      return true;
    }
  }
  return false;
}

// `body`: the head has been read and its body is still arriving, so the connection waits on its
// client like one that is still sending its head. `streaming`: busy with a reply sent while it
// is made (a streamed chat turn); such a connection is shut down when the server stops, which
// ends its turn as if the client left.
enum class Phase { idle, head, body, busy, streaming, lingering };

class Connection;

// Every connection being served, so that a connection waiting for its turn can take the place
// of one that is only waiting on its client. Safe from any thread.
class ConnectionRegistry {
 public:
  struct Entry {
    int fd;
    Phase phase = Phase::idle;
    Clock::time_point since = Clock::now();
    bool shed = false;
  };

  std::list<Entry>::iterator add(int fd) {
    const std::lock_guard lock(m_mutex);
    const auto entry = m_entries.insert(m_entries.end(), Entry{fd});
    make_room();
    return entry;
  }
  void remove(std::list<Entry>::iterator entry) {
    const std::lock_guard lock(m_mutex);
    if (entry->shed) {
      --m_shed_live;
    }
    m_entries.erase(entry);
  }
  void set_phase(std::list<Entry>::iterator entry, Phase phase) {
    const std::lock_guard lock(m_mutex);
    entry->phase = phase;
    entry->since = Clock::now();
    make_room();
  }
  // `count` connections wait for a place that no thread is on its way to take. For each, one
  // connection that waits on its client (idle between requests, still sending a head or a body,
  // or lingering after a refusal) is shut down, the one that has waited longest first: its
  // thread then ends at once and takes a waiting connection. When too few wait on their client
  // (the others are busy, or their threads have not registered them yet), the next ones to
  // wait on their client are shut down as they do.
  void set_unplaced(std::size_t count) {
    const std::lock_guard lock(m_mutex);
    m_unplaced = count;
    make_room();
  }
  // Shuts down every connection that is not serving a request, and those streaming a reply
  // (when the server stops).
  void shed_waiting() {
    const std::lock_guard lock(m_mutex);
    for (Entry& entry : m_entries) {
      if (!entry.shed && entry.phase != Phase::busy) {
        shed(entry);
      }
    }
  }

 private:
  static bool waits_on_client(Phase phase) {
    return phase != Phase::busy && phase != Phase::streaming;
  }
  // The owner closes its descriptor only after removing its entry, under the same mutex.
  void shed(Entry& entry) {
    entry.shed = true;
    ++m_shed_live;
    ::shutdown(entry.fd, SHUT_RDWR);
  }
  // Connections already shut down free their places soon: only the rest needs new room.
  void make_room() {
    while (m_unplaced > m_shed_live) {
      Entry* oldest = nullptr;
      for (Entry& entry : m_entries) {
        if (!entry.shed && waits_on_client(entry.phase) &&
            (oldest == nullptr || entry.since < oldest->since)) {
          oldest = &entry;
        }
      }
      if (oldest == nullptr) {
        return;
      }
      shed(*oldest);
    }
  }

  std::mutex m_mutex;
  std::list<Entry> m_entries;
  // Connections waiting for a place no thread is coming for, and those shut down whose threads
  // have not yet ended.
  std::size_t m_unplaced = 0;
  std::size_t m_shed_live = 0;
};

struct ConnectionLimits {
  Clock::duration head_timeout;
  std::size_t max_head_bytes = MAX_REQUEST_HEAD_BYTES;
  // A body's deadline: this much after its head, plus body_time_per_64kib for every 64 KiB.
  Clock::duration body_timeout;
  Clock::duration body_time_per_64kib;
  // The account whose connections are served.
  uid_t served_uid;
};

// The one text of the refusal of a connection from another account.
constexpr const char* OTHER_ACCOUNT_REFUSAL =
    "This study assistant serves only the account that started it.";

// One client connection as httplib reads and writes it. httplib's own stream is made anew for
// every request and drops what it read ahead; this one keeps its buffer for the connection's
// whole life and counts every byte handed out, so the front knows whether a request was read to
// its end. While a head is being read it also bounds the head's size and time, and while a body
// is being read, the body's time.
class Connection final : public httplib::Stream {
 public:
  Connection(int fd, ConnectionRegistry& registry, const ConnectionLimits& limits)
      : m_fd(fd), m_registry(registry), m_entry(registry.add(fd)), m_limits(limits) {}
  ~Connection() override {
    m_registry.remove(m_entry);
    ::shutdown(m_fd, SHUT_RDWR);
    ::close(m_fd);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool is_readable() const override {
    return m_begin < m_end || wait_ready(m_fd, POLLIN, READ_TIMEOUT);
  }
  bool is_writable() const override { return wait_ready(m_fd, POLLOUT, WRITE_TIMEOUT); }

  ssize_t read(char* ptr, std::size_t size) override {
    if (m_reading_head) {
      const std::uint64_t used = m_consumed - m_head_start;
      if (used >= m_limits.max_head_bytes) {
        m_head_too_large = true;
        return -1;
      }
      size = std::min<std::uint64_t>(size, m_limits.max_head_bytes - used);
    }
    if (m_begin == m_end) {
      const ssize_t filled = fill();
      if (filled <= 0) {
        return filled;
      }
    }
    const std::size_t n = std::min(size, m_end - m_begin);
    std::memcpy(ptr, m_buffer.data() + m_begin, n);
    m_begin += n;
    m_consumed += n;
    if (m_reading_head) {
      m_head.append(ptr, n);
    }
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    if (!is_writable()) {
      return -1;
    }
    ssize_t sent = 0;
    do {
      sent = ::send(m_fd, ptr, size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_of(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_of(::getsockname, ip, port);
  }
  socket_t socket() const override { return m_fd; }

  // Waits for the first byte of the next request; false when the client sent none in time.
  bool wait_for_request() {
    m_registry.set_phase(m_entry, Phase::idle);
    return m_begin < m_end || wait_ready(m_fd, POLLIN, KEEP_ALIVE_TIMEOUT);
  }
  // Starts a request: from now its head must be complete within the head time-out and size.
  void begin_request() {
    m_registry.set_phase(m_entry, Phase::head);
    m_frame = {};
    m_reading_head = true;
    m_reading_body = false;
    m_head_too_large = false;
    m_head_timed_out = false;
    m_body_timed_out = false;
    m_head_start = m_consumed;
    m_head.clear();
    m_head_deadline = Clock::now() + m_limits.head_timeout;
  }
  // Called once httplib has read the head: what it has consumed so far is exactly the head.
  void end_head() {
    m_registry.set_phase(m_entry, Phase::busy);
    m_reading_head = false;
    m_frame.head_read = true;
    m_frame.head_end = m_consumed;
    m_frame.origin_sent = names_header(m_head, "origin");
  }
  // The head declared a body of `length` bytes, which httplib may read next: from now it must
  // arrive by the body's deadline, and until it has the connection waits on its client.
  void begin_body(std::uint64_t length) {
    if (length == 0) {
      return;
    }
    m_registry.set_phase(m_entry, Phase::body);
    m_reading_body = true;
    const auto allowance = m_limits.body_time_per_64kib * static_cast<Clock::rep>(length / 1024U) /
                           static_cast<Clock::rep>(64);
    m_body_deadline = Clock::now() + m_limits.body_timeout + allowance;
  }
  // The request reached its route: whatever of its body httplib reads has been read.
  void end_body() {
    if (m_reading_body) {
      m_reading_body = false;
      m_registry.set_phase(m_entry, Phase::busy);
    }
  }
  // The reply is being streamed: see Phase::streaming.
  void begin_streaming() { m_registry.set_phase(m_entry, Phase::streaming); }
  RequestFrame& frame() { return m_frame; }
  // Why the head could not be read, when it could not.
  bool head_too_large() const { return m_head_too_large; }
  bool head_timed_out() const { return m_head_timed_out; }
  // Whether the body missed its deadline.
  bool body_timed_out() const { return m_body_timed_out; }

  // Refuses a connection from another account: says why and closes, reading nothing of it.
  // What the client sends meanwhile is dropped unread (see linger()), so that the reply is
  // not reset away before the client has read it.
  void refuse_other_account() {
    const std::string body = text::Json{{"error", OTHER_ACCOUNT_REFUSAL}}.dump();
    const std::string reply =
        "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    // The socket's buffer is empty, so this fits at once.
    [[maybe_unused]] const ssize_t sent =
        ::send(m_fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    linger();
  }

  // True when the connection may carry another request: the last one reached its route and was
  // read to exactly its declared end, so the next byte is the start of a new request.
  bool reusable() const {
    return m_frame.head_read && m_frame.admitted &&
           m_consumed == m_frame.head_end + m_frame.body_length;
  }

  // Ends sending and drops what the client still sends, for a short while, before closing.
  void linger() {
    m_registry.set_phase(m_entry, Phase::lingering);
    ::shutdown(m_fd, SHUT_WR);
    const auto deadline = Clock::now() + LINGER_TIME;
    std::size_t dropped = 0;
    while (dropped < LINGER_BYTES && wait_ready(m_fd, POLLIN, deadline - Clock::now())) {
      const ssize_t n = ::recv(m_fd, m_buffer.data(), m_buffer.size(), 0);
      if (n <= 0) {
        break;
      }
      dropped += static_cast<std::size_t>(n);
    }
  }

 private:
  ssize_t fill() {
    Clock::duration timeout = READ_TIMEOUT;
    if (m_reading_head || m_reading_body) {
      const Clock::time_point deadline = m_reading_head ? m_head_deadline : m_body_deadline;
      timeout = std::min(timeout, deadline - Clock::now());
      if (timeout <= Clock::duration::zero()) {
        (m_reading_head ? m_head_timed_out : m_body_timed_out) = true;
        return -1;
      }
    }
    if (!wait_ready(m_fd, POLLIN, timeout)) {
      const Clock::time_point now = Clock::now();
      m_head_timed_out = m_reading_head && now >= m_head_deadline;
      m_body_timed_out = m_reading_body && now >= m_body_deadline;
      return -1;
    }
    ssize_t n = 0;
    do {
      n = ::recv(m_fd, m_buffer.data(), m_buffer.size(), 0);
    } while (n < 0 && errno == EINTR);
    m_begin = 0;
    m_end = n > 0 ? static_cast<std::size_t>(n) : 0;
    return n;
  }

  using AddressOf = int (*)(int, sockaddr*, socklen_t*);
  void address_of(AddressOf get, std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ip.clear();
    port = 0;
    if (get(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (address.ss_family == AF_INET) {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
      ::inet_ntop(AF_INET, &v4.sin_addr, text.data(), text.size());
      port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
      const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
      ::inet_ntop(AF_INET6, &v6.sin6_addr, text.data(), text.size());
      port = ntohs(v6.sin6_port);
    }
    ip = text.data();
  }

  int m_fd;
  ConnectionRegistry& m_registry;
  std::list<ConnectionRegistry::Entry>::iterator m_entry;
  ConnectionLimits m_limits;
  std::array<char, READ_BUFFER_BYTES> m_buffer{};
  std::size_t m_begin = 0;
  std::size_t m_end = 0;
  std::uint64_t m_consumed = 0;
  bool m_reading_head = false;
  bool m_head_too_large = false;
  bool m_head_timed_out = false;
  bool m_reading_body = false;
  bool m_body_timed_out = false;
  std::uint64_t m_head_start = 0;
  // The head as read so far (at most max_head_bytes).
  std::string m_head;
  Clock::time_point m_head_deadline;
  Clock::time_point m_body_deadline;
  RequestFrame m_frame;
};

// The connection the calling thread is serving: httplib hands handlers the request but not its
// connection, and serves each connection on one thread from start to end.
thread_local Connection* t_connection = nullptr;
// Set while a connection is run only to be refused (no thread could serve it).
thread_local bool t_refusing = false;

RequestFrame* current_frame() {
  return t_connection == nullptr ? nullptr : &t_connection->frame();
}

// Runs `task` (httplib's serving of one accepted connection) so that it only answers 503 and
// closes, without blocking: used on the accepting thread.
void refuse(std::function<void()>& task) {
  t_refusing = true;
  task();
  t_refusing = false;
}

void send_busy_reply(int fd) {
  const std::string body = text::Json{{"error", "the server is busy: too many connections"}}.dump();
  const std::string reply =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  // The socket's buffer is empty, so this fits at once; MSG_DONTWAIT keeps accepting unblocked.
  [[maybe_unused]] const ssize_t sent =
      ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// The task queue httplib hands accepted connections to: each is served on a thread of its own,
// at most `max_serving` at once. httplib's default fixed pool would let eight blocked chat turns
// hold up every other request. Past the limit a connection waits, and one that only waits on its
// client is closed to make room; past as many again waiting, connections are refused with 503.
// A connection also waits (or is refused, when none are being served) when no thread can be
// started. Tasks are run or refused, never dropped.
class ConnectionQueue final : public httplib::TaskQueue {
 public:
  ConnectionQueue(std::size_t max_serving, ConnectionRegistry& registry)
      : m_max_serving(std::max<std::size_t>(max_serving, 1)), m_registry(registry) {}

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(m_state->mutex);
    if (m_state->waiting.size() >= m_max_serving) {
      lock.unlock();
      refuse(fn);
      return;
    }
    m_state->waiting.push_back(std::move(fn));
    if (m_state->serving >= m_max_serving) {
      report_unplaced(*m_state, m_registry);
      return;
    }
    ++m_state->serving;
    ++m_state->starting;
    lock.unlock();
    try {
      std::thread([state = m_state, &registry = m_registry] { work(*state, registry); }).detach();
    } catch (const std::system_error&) {
      lock.lock();
      --m_state->serving;
      --m_state->starting;
      if (m_state->serving > 0) {
        // A serving thread takes the connection when it is free; make it free soon.
        report_unplaced(*m_state, m_registry);
        return;
      }
      std::deque<std::function<void()>> refused;
      refused.swap(m_state->waiting);
      report_unplaced(*m_state, m_registry);
      m_state->idle.notify_all();
      lock.unlock();
      for (auto& task : refused) {
        refuse(task);
      }
    }
  }

  void shutdown() override {
    std::unique_lock lock(m_state->mutex);
    m_state->idle.wait(lock, [this] { return m_state->serving == 0 && m_state->waiting.empty(); });
  }

 private:
  // Shared with the threads, so that a finishing thread never touches a destroyed queue.
  struct State {
    std::mutex mutex;
    std::condition_variable idle;
    std::deque<std::function<void()>> waiting;
    std::size_t serving = 0;
    // Threads started that have not yet taken their first connection.
    std::size_t starting = 0;
  };

  // Tells the registry how many waiting connections no thread is on its way to take. Called
  // with the state's mutex held (the registry never calls back into the queue).
  static void report_unplaced(const State& state, ConnectionRegistry& registry) {
    const std::size_t waiting = state.waiting.size();
    registry.set_unplaced(waiting > state.starting ? waiting - state.starting : 0);
  }

  // A serving thread: takes waiting connections until there are none.
  static void work(State& state, ConnectionRegistry& registry) {
    std::unique_lock lock(state.mutex);
    --state.starting;
    while (!state.waiting.empty()) {
      std::function<void()> task = std::move(state.waiting.front());
      state.waiting.pop_front();
      report_unplaced(state, registry);
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
    report_unplaced(state, registry);
    if (--state.serving == 0) {
      state.idle.notify_all();
    }
  }

  std::size_t m_max_serving;
  ConnectionRegistry& m_registry;
  std::shared_ptr<State> m_state = std::make_shared<State>();
};

}  // namespace

// httplib's server with its connections served by Connection: the one place that decides
// whether a connection carries another request.
class FrontServer final : public httplib::Server {
 public:
  FrontServer(std::size_t max_connections, const ConnectionLimits& limits) : m_limits(limits) {
    new_task_queue = [this, max_connections] {
      return new ConnectionQueue(max_connections, m_registry);
    };
  }

  // Closes every connection that is not serving a request; used when stopping.
  void close_waiting_connections() { m_registry.shed_waiting(); }

 private:
  bool process_and_close_socket(socket_t sock) override {
    if (t_refusing) {
      send_busy_reply(sock);
      return false;
    }
    Connection connection(sock, m_registry, m_limits);
    if (loopback_peer_uid(sock) != m_limits.served_uid) {
      connection.refuse_other_account();
      return true;
    }
    t_connection = &connection;
    bool linger = false;
    for (std::size_t served = 0; svr_sock_ != INVALID_SOCKET && served < KEEP_ALIVE_MAX_COUNT;
         ++served) {
      if (!connection.wait_for_request()) {
        break;
      }
      connection.begin_request();
      bool client_closes = false;
      const bool last = served + 1 == KEEP_ALIVE_MAX_COUNT;
      if (!process_request(connection, last, client_closes, nullptr)) {
        break;
      }
      if (!connection.reusable()) {
        linger = true;
        break;
      }
      if (client_closes) {
        break;
      }
    }
    if (linger) {
      connection.linger();
    }
    t_connection = nullptr;
    return true;
  }

  ConnectionLimits m_limits;
  ConnectionRegistry m_registry;
};

namespace {

// Browsers send about twenty headers; a flood of them is refused.
constexpr std::size_t MAX_HEADER_COUNT = 100;

// A Host header that names this server on loopback: 127.0.0.1, localhost or [::1], with our
// port or none. Anything else may be a DNS-rebinding page reaching us through the browser.
bool is_loopback_host(const std::string& host_header, int port) {
  const std::string host = text::ascii_lower(host_header);
  const std::string port_text = std::to_string(port);
  for (const std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (!host.starts_with(name)) {
      continue;
    }
    const std::string_view rest = std::string_view(host).substr(name.size());
    if (rest.empty() || (rest.starts_with(':') && rest.substr(1) == port_text)) {
      return true;
    }
  }
  return false;
}

bool is_own_origin(const std::string& origin, int port) {
  const std::string value = text::ascii_lower(origin);
  const std::string port_text = std::to_string(port);
  for (const std::string_view own : {"http://127.0.0.1:", "http://localhost:"}) {
    if (value.starts_with(own) && std::string_view(value).substr(own.size()) == port_text) {
      return true;
    }
  }
  return false;
}

// A browser's word that a request comes from a page of another site. The program's origin is a
// loopback address, so a page of the same site is another program's page (another port of
// 127.0.0.1). Scripts and tools send no Sec-Fetch-Site; the page's own requests say
// "same-origin", and a navigation typed or bookmarked says "none".
bool is_other_site(const std::string& sec_fetch_site) {
  const std::string site = text::ascii_lower(sec_fetch_site);
  return site == "cross-site" || site == "same-site";
}

struct HeaderFault {
  int status = 0;
  const char* message = "";
};

// Headers httplib cannot be trusted with. It keeps every header line it is sent; it hands values
// out as C strings, which end at a NUL byte ("127.0.0.1\0.evil.example" would pass for a
// loopback Host); and it reads Content-Length with strtoull, which takes "-5" or an overflowing
// number for a huge length and then waits for that body.
HeaderFault check_headers(const httplib::Headers& headers) {
  if (headers.size() > MAX_HEADER_COUNT) {
    return {431, "too many request headers"};
  }
  for (const auto& [name, value] : headers) {
    if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
      return {400, "request headers must not contain NUL bytes"};
    }
  }
  if (headers.count("Content-Length") > 1) {
    return {400, "a request must have at most one Content-Length"};
  }
  if (const auto length = headers.find("Content-Length"); length != headers.end()) {
    const std::string& text = length->second;
    std::uint64_t bytes = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bytes);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
      return {400, "Content-Length must be a whole number of bytes"};
    }
  }
  return {};
}

// The declared Content-Length, which check_headers has found to be one whole number.
std::uint64_t declared_length(const httplib::Request& req) {
  const std::string text = req.get_header_value("Content-Length");
  std::uint64_t bytes = 0;
  std::from_chars(text.data(), text.data() + text.size(), bytes);
  return bytes;
}

// Refuses requests whose framing is in doubt, as soon as their head is read: their connection
// is closed after the reply. Everything else goes on to have its body read.
httplib::Server::HandlerResponse check_framing(const httplib::Request& req,
                                               httplib::Response& res) {
  using Handled = httplib::Server::HandlerResponse;
  if (t_connection != nullptr) {
    t_connection->end_head();
  }
  if (const HeaderFault fault = check_headers(req.headers); fault.status != 0) {
    send_error(res, fault.status, fault.message);
    return Handled::Handled;
  }
  if (req.has_header("Transfer-Encoding")) {
    send_error(res, 411, "chunked request bodies are not accepted: send a Content-Length");
    return Handled::Handled;
  }
  // The request object is httplib's own non-const one, handed to us as const.
  auto& request = const_cast<httplib::Request&>(req);
  RequestFrame* frame = current_frame();
  if (req.has_header("Content-Encoding")) {
    if (frame == nullptr) {
      send_error(res, 415, "compressed request bodies are not accepted");
      return Handled::Handled;
    }
    // httplib would inflate a gzip, deflate or brotli body with no bound on its size: the body
    // is read as sent and refused by the route checks.
    frame->encoded = text::ascii_lower(req.get_header_value("Content-Encoding")) != "identity";
    request.headers.erase("Content-Encoding");
  }
  if (!req.has_header("Content-Length")) {
    // A request without Content-Length or Transfer-Encoding has an empty body, but httplib
    // 0.11.4 would read until the client closes and then answer 400.
    request.set_header("Content-Length", "0");
  }
  if (frame != nullptr) {
    frame->body_length = declared_length(req);
    t_connection->begin_body(frame->body_length);
  }
  // Several ranges would be answered with a multipart reply; one range or the whole file is
  // all the page and any download tool needs.
  if (req.ranges.size() > 1) {
    request.ranges.clear();
  }
  return Handled::Unhandled;
}

// The checks every route runs behind, once httplib has read the request's body. Returns false
// after writing the refusal.
bool admit_request(const httplib::Request& req, httplib::Response& res, int port) {
  if (t_connection != nullptr) {
    t_connection->end_body();
  }
  if (!is_loopback_host(req.get_header_value("Host"), port)) {
    send_error(res, 403, "requests must name this computer's own address (Host header refused)");
    return false;
  }
  RequestFrame* frame = current_frame();
  const bool origin_sent = req.has_header("Origin") || (frame != nullptr && frame->origin_sent);
  if ((req.method == "POST" && origin_sent &&
       !is_own_origin(req.get_header_value("Origin"), port)) ||
      (req.path.starts_with("/api/") && is_other_site(req.get_header_value("Sec-Fetch-Site")))) {
    send_error(res, 403, "requests from other sites are not accepted");
    return false;
  }
  if (frame == nullptr || frame->encoded) {
    send_error(res, 415, "compressed request bodies are not accepted");
    return false;
  }
  frame->admitted = true;
  return true;
}

std::string default_error_text(int status) {
  switch (status) {
    case 400:
      return "bad request";
    case 404:
      return "Not found";
    case 405:
      return "method not allowed";
    case 413:
      return "request body is too large (the limit is 16 MiB)";
    case 414:
      return "request line is too long";
    case 408:
      return "the request's headers did not arrive in time";
    case 431:
      return "request headers are too large";
    default:
      return "request refused (status " + std::to_string(status) + ")";
  }
}

}  // namespace

int begin_streaming_reply() {
  if (t_connection == nullptr) {
    return -1;
  }
  t_connection->begin_streaming();
  return t_connection->socket();
}

void use_exclusive_listen_socket(httplib::Server& server, std::atomic<int>& fd) {
  server.set_socket_options([&fd](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    fd = sock;
  });
}

void widen_backlog(int fd) {
  if (fd >= 0) {
    ::listen(fd, SOMAXCONN);
  }
}

RouteTable::RouteTable(httplib::Server& server, Admit admit)
    : m_server(server), m_admit(std::move(admit)) {}

RouteTable::Handler RouteTable::admitted(Handler handler) const {
  return [admit = m_admit, handler = std::move(handler)](const httplib::Request& req,
                                                         httplib::Response& res) {
    if (admit(req, res)) {
      handler(req, res);
    }
  };
}

RouteTable& RouteTable::Get(const std::string& pattern, Handler handler) {
  m_server.Get(pattern, admitted(std::move(handler)));
  return *this;
}

RouteTable& RouteTable::Post(const std::string& pattern, Handler handler) {
  m_server.Post(pattern, admitted(std::move(handler)));
  return *this;
}

void RouteTable::add_fallback() {
  const Handler not_found = admitted(
      [](const httplib::Request&, httplib::Response& res) { send_error(res, 404, "Not found"); });
  const std::string any = ".*";
  m_server.Get(any, not_found);
  m_server.Post(any, not_found);
  m_server.Put(any, not_found);
  m_server.Patch(any, not_found);
  m_server.Delete(any, not_found);
  m_server.Options(any, not_found);
}

HttpFront::HttpFront(Service& service, const RunConfig& config)
    : m_server(std::make_unique<FrontServer>(
          config.max_connections,
          ConnectionLimits{
              std::chrono::duration_cast<Clock::duration>(config.request_head_timeout),
              MAX_REQUEST_HEAD_BYTES,
              std::chrono::duration_cast<Clock::duration>(config.request_body_timeout),
              std::chrono::duration_cast<Clock::duration>(config.request_body_time_per_64kib),
              config.served_uid})) {
  httplib::Server& server = *m_server;
  use_exclusive_listen_socket(server, m_listen_fd);
  server.set_payload_max_length(MAX_BODY_BYTES);
  server.set_read_timeout(READ_TIMEOUT);
  server.set_write_timeout(WRITE_TIMEOUT);
  // Connection serves keep-alive itself; these only fill the Keep-Alive reply header.
  server.set_keep_alive_timeout(KEEP_ALIVE_TIMEOUT.count());
  server.set_keep_alive_max_count(KEEP_ALIVE_MAX_COUNT);
  // httplib writes a reply's head and body separately; with Nagle's algorithm on, the body then
  // waits for the client's delayed ACK, about 40 ms for every reply on a kept-alive connection.
  server.set_tcp_nodelay(true);
  server.set_pre_routing_handler(check_framing);
  // Fill a JSON body only where a route wrote none: our own error replies stay as written.
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // httplib answers 400 to a head it could not read; say why where the front cut it short.
    if (t_connection != nullptr && res.status == 400) {
      if (t_connection->head_too_large()) {
        res.status = 431;
        res.body.clear();
      } else if (t_connection->head_timed_out()) {
        res.status = 408;
        res.body.clear();
      } else if (t_connection->body_timed_out()) {
        send_error(res, 408, "the request's body did not arrive in time");
      }
    }
    if (res.body.empty()) {
      send_error(res, res.status, default_error_text(res.status));
    }
  });
  // Runs before every reply's head is written, once the request has been read: a connection
  // about to be closed says so.
  server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    if (t_connection != nullptr && !t_connection->reusable()) {
      res.headers.erase("Keep-Alive");
      if (res.get_header_value("Connection") != "close") {
        res.set_header("Connection", "close");
      }
    }
  });
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, const std::exception_ptr& error) {
        std::string what = "unknown failure";
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        send_error(res, 500, "internal error: " + what);
      });
  RouteTable routes(server, [this](const httplib::Request& req, httplib::Response& res) {
    return admit_request(req, res, m_port.load());
  });
  register_session_routes(routes, service);
  register_resume_routes(routes, service);
  register_import_route(routes, service);
  register_chat_route(routes, service);
  register_chat_stream_route(routes, service, config.chat_stream);
  register_context_route(routes, service);
  register_context_preview_route(routes, service);
  register_notes_routes(routes, service);
  register_model_routes(routes, service);
  register_static_files(routes, config.static_dir);
  routes.add_fallback();
}

HttpFront::~HttpFront() {
  stop();
}

int HttpFront::bind(const std::string& host, int port) {
  int bound = -1;
  if (port == 0) {
    bound = m_server->bind_to_any_port(host);
  } else if (m_server->bind_to_port(host, port)) {
    bound = port;
  }
  if (bound > 0) {
    widen_backlog(m_listen_fd);
  }
  m_port = bound;
  return bound;
}

bool HttpFront::listen() {
  return m_server->listen_after_bind();
}

void HttpFront::stop() {
  m_server->stop();
  m_server->close_waiting_connections();
}

}  // namespace app
