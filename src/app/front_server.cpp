// The connection server. This is the one file of the program built on httplib's internals, and
// only on those of cpp-httplib 0.11.4 (the version the build finds through pkg-config). What it
// relies on, and what breaks if that changes:
//
// - Server::process_and_close_socket(socket_t), a private virtual: httplib calls it once for
//   every accepted socket, inside the task it hands to the task queue, and nothing else reads or
//   writes the socket; the override owns the socket and closes it. If it stops being virtual (or
//   changes its signature) the override no longer compiles; if httplib serves sockets another
//   way, none of the rules below apply and connections are served by httplib's own loop.
// - Server::process_request(Stream&, bool close_connection, bool& connection_closed,
//   setup_request), protected: reads one request (line, headers and, once the pre-routing
//   handler has let it pass, the body) only through the Stream it is given, runs the pre-routing
//   handler, the route, the error handler and the post-routing handler on the calling thread,
//   writes the reply, sets `connection_closed` when the client asked to close, and returns false
//   when the connection cannot carry on. Connection counts the bytes it hands out on that
//   assumption: if httplib read the socket directly, or read ahead into a buffer of its own, a
//   connection would be kept after a request not read to its end. If the handlers ran on another
//   thread, t_connection would not name their connection and every request would be refused
//   (415, as one served on no connection of the front).
// - Server::svr_sock_, protected: INVALID_SOCKET once stop() has been called; the keep-alive
//   loop ends on it.
// - Server::new_task_queue: called when listening starts; every accepted connection is one
//   enqueue() of a task that calls the connection's process_and_close_socket on the thread that
//   runs it (refuse() runs it on the accepting thread to answer 503 at once), and
//   TaskQueue::shutdown() is called when listening ends and must return only once every task has
//   run. ConnectionQueue runs or refuses every task, never drops one (a dropped task would leak
//   its socket).
// - Stream, the abstract class httplib reads and writes a connection through: is_readable,
//   is_writable, read, write, get_remote_ip_and_port, get_local_ip_and_port and socket are all
//   its virtuals, all pure. A pure virtual added in another version stops Connection from
//   compiling; one with a body of its own, if httplib read through it, would bypass the count.
// - The pre-routing handler gets the Request as const, but it is process_request's own object,
//   whose body httplib reads after the handler returns, going by the headers as the handler left
//   them (Content-Length, Content-Encoding), and whose `ranges` shape the reply. The handler
//   edits it through a const_cast. If httplib handed over a copy, or read the body first, a body
//   without Content-Length would be read until the client closes, a compressed body would be
//   inflated with no bound, and several ranges would get a multipart reply.
// - A head httplib could not read (because Connection::read refused to hand out more) reaches
//   the error handler as status 400 with no body, before anything is written; the post-routing
//   handler runs before every reply's head is written, so a connection about to close says so.

#include "app/front_server.h"

#include "app/json_io.h"
#include "app/peer_account.h"
#include "text/json.h"

#include <httplib.h>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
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

// How long a connection may sit idle between requests, and how many requests it may carry.
constexpr auto KEEP_ALIVE_TIMEOUT = std::chrono::seconds(5);
constexpr std::size_t KEEP_ALIVE_MAX_COUNT = 1000;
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
    return m_begin < m_end || wait_ready(m_fd, POLLIN, m_limits.read_timeout);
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
    m_body_deadline = Clock::now() + body_time_allowed(m_limits, length);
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
    Clock::duration timeout = m_limits.read_timeout;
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

// httplib's pre-routing handler, run once a request's head has been read: refuses doubtful
// framing, and otherwise starts the body's deadline.
httplib::Server::HandlerResponse on_head_read(const httplib::Request& req, httplib::Response& res) {
  using Handled = httplib::Server::HandlerResponse;
  if (t_connection != nullptr) {
    t_connection->end_head();
  }
  // The request object is httplib's own non-const one, handed to us as const.
  auto& request = const_cast<httplib::Request&>(req);
  RequestFrame* frame = current_frame();
  if (!check_framing(request, res, frame)) {
    return Handled::Handled;
  }
  if (frame != nullptr) {
    t_connection->begin_body(frame->body_length);
  }
  return Handled::Unhandled;
}

// httplib's error handler. Fills a JSON body only where a route wrote none: our own error
// replies stay as written.
void fill_error_reply(httplib::Response& res) {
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
}

// httplib's post-routing handler, run before every reply's head is written, once the request
// has been read: a connection about to be closed says so.
void say_when_closing(httplib::Response& res) {
  if (t_connection != nullptr && !t_connection->reusable()) {
    res.headers.erase("Keep-Alive");
    if (res.get_header_value("Connection") != "close") {
      res.set_header("Connection", "close");
    }
  }
}

}  // namespace

// httplib's server with its connections served by Connection: the one place that decides
// whether a connection carries another request.
class FrontServer::Server final : public httplib::Server {
 public:
  Server(std::size_t max_connections, const ConnectionLimits& limits) : m_limits(limits) {
    new_task_queue = [this, max_connections] {
      return new ConnectionQueue(max_connections, m_registry);
    };
    set_payload_max_length(MAX_BODY_BYTES);
    set_read_timeout(limits.read_timeout);
    set_write_timeout(WRITE_TIMEOUT);
    // Connection serves keep-alive itself; these only fill the Keep-Alive reply header.
    set_keep_alive_timeout(KEEP_ALIVE_TIMEOUT.count());
    set_keep_alive_max_count(KEEP_ALIVE_MAX_COUNT);
    // httplib writes a reply's head and body separately; with Nagle's algorithm on, the body
    // then waits for the client's delayed ACK, about 40 ms for every reply on a kept-alive
    // connection.
    set_tcp_nodelay(true);
    set_pre_routing_handler(on_head_read);
    set_error_handler(
        [](const httplib::Request&, httplib::Response& res) { fill_error_reply(res); });
    set_post_routing_handler(
        [](const httplib::Request&, httplib::Response& res) { say_when_closing(res); });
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

FrontServer::FrontServer(std::size_t max_connections, const ConnectionLimits& limits)
    : m_server(std::make_unique<Server>(max_connections, limits)) {}

FrontServer::~FrontServer() = default;

httplib::Server& FrontServer::http() {
  return *m_server;
}

void FrontServer::stop() {
  m_server->stop();
  m_server->close_waiting_connections();
}

bool admit_to_route(const httplib::Request& req, httplib::Response& res, int port) {
  if (t_connection != nullptr) {
    t_connection->end_body();
  }
  return admit_request(req, res, port, current_frame());
}

int begin_streaming_reply() {
  if (t_connection == nullptr) {
    return -1;
  }
  t_connection->begin_streaming();
  return t_connection->socket();
}

}  // namespace app
