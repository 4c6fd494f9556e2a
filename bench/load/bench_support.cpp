#include "load/bench_support.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fstream>
#include <malloc.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace bench_support {

namespace {

// Receive size for drain and serve, the 256 KiB reads the header promises.
constexpr std::size_t READ_CHUNK = 256U * 1024U;

// Fixed answer body; serve sends its strlen as Content-Length.
constexpr const char* REPLY =
    R"({"id":"bench","object":"chat.completion","choices":[{"index":0,"message":)"
    R"({"role":"assistant","content":"ok"},"finish_reason":"stop"}]})";

// A socket listening on an ephemeral loopback port, which `port` receives; -1 on failure.
int listen_loopback(int& port) {
  // The zeroed address leaves port 0, so bind takes a free ephemeral port and getsockname reads
  // back which one.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Counts bytes until the peer closes (recv returns 0) or recv fails; the failing call adds
// nothing.
std::size_t drain(int fd) {
  std::vector<char> buffer(READ_CHUNK);
  std::size_t total = 0;
  for (ssize_t n; (n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) {
    total += static_cast<std::size_t>(n);
  }
  return total;
}

// MSG_NOSIGNAL turns a closed peer into a failed send instead of a SIGPIPE; partial sends advance
// `data` until everything is out.
bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) {
      return false;
    }
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

}  // namespace

InstantModel::InstantModel(std::chrono::milliseconds delay, bool held)
    : m_delay(delay), m_held(held) {
  m_listener = listen_loopback(m_port);
  if (m_listener < 0) {
    throw std::runtime_error("the instant model cannot listen");
  }
  // The loop ends when accept fails, which the destructor causes by shutting the listener down.
  m_acceptor = std::thread([this] {
    for (int fd; (fd = ::accept(m_listener, nullptr, nullptr)) >= 0;) {
      // Counted before the thread starts, so the destructor cannot see zero while a connection is
      // about to be served.
      ++m_open;
      std::thread([this, fd] {
        serve(fd);
        --m_open;
      }).detach();
    }
  });
}

// Order matters: release wakes threads waiting on the hold, shutdown makes accept fail so the join
// returns, and the wait on m_open keeps detached threads from outliving `this`.
InstantModel::~InstantModel() {
  release();
  ::shutdown(m_listener, SHUT_RDWR);
  m_acceptor.join();
  ::close(m_listener);
  while (m_open.load() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The flag changes under the lock that the waiters' predicate reads, so a waiter cannot miss the
// notification.
void InstantModel::release() {
  {
    const std::lock_guard lock(m_hold_mutex);
    m_held = false;
  }
  m_released_signal.notify_all();
}

std::string InstantModel::base_url() const {
  return "http://127.0.0.1:" + std::to_string(m_port) + "/v1";
}

// Reads one request (its head, then Content-Length bytes of body, dropped) and answers it.
void InstantModel::serve(int fd) {
  std::vector<char> buffer(READ_CHUNK);
  std::string head;
  std::size_t body_read = 0;
  std::size_t header_end = std::string::npos;
  while (header_end == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    head.append(buffer.data(), static_cast<std::size_t>(n));
    header_end = head.find("\r\n\r\n");
  }
  // Bytes after the blank line already belong to the body: a 120-byte read with "\r\n\r\n" at 100
  // leaves 16 body bytes counted.
  body_read = head.size() - header_end - 4;
  head.resize(header_end);
  // Lowercased so the header name matches whatever case the client used.
  for (char& c : head) {
    c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  // The leading "\r\n" keeps the request line from matching; 17 is the length of
  // "\r\ncontent-length:", and stoull skips the space after it.
  const std::size_t field = head.find("\r\ncontent-length:");
  const std::size_t length = field == std::string::npos ? 0 : std::stoull(head.substr(field + 17));
  while (body_read < length) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    body_read += static_cast<std::size_t>(n);
  }
  // Counted once the whole request is in, before any hold.
  ++m_requests;
  {
    std::unique_lock lock(m_hold_mutex);
    m_released_signal.wait(lock, [this] { return !m_held; });
  }
  // Timing starts after the hold, so waiting for release() is not part of answer_time.
  const auto start = std::chrono::steady_clock::now();
  if (m_delay.count() > 0) {
    std::this_thread::sleep_for(m_delay);
  }
  const std::string reply = std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n") +
                            "Content-Length: " + std::to_string(std::strlen(REPLY)) +
                            "\r\nConnection: close\r\n\r\n" + REPLY;
  m_answer_ns +=
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  send_all(fd, reply.data(), reply.size());
  ::shutdown(fd, SHUT_WR);
  drain(fd);
  ::close(fd);
}

ChildServer::ChildServer(const std::string& program, const std::filesystem::path& launch_dir,
                         const std::string& model_url) {
  int out[2];
  if (::pipe(out) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string dir = launch_dir.string();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(dir.c_str()),
                  const_cast<char*>(model_url.c_str()), nullptr};
  // The child's standard output is the pipe's write end; its arguments are the launch folder and
  // the model URL.
  const int failed = posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (failed != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start " + program);
  }
  m_out = out[0];
  // Blocks until the child's first line; a child that exits silently yields a partial or empty
  // line and the throw below.
  const std::string line = read_line();
  if (!line.starts_with("port ")) {
    throw std::runtime_error(program + " did not start: " + line);
  }
  // "port 8080" gives substr(5) == "8080".
  m_port = std::stoi(line.substr(5));
}

ChildServer::~ChildServer() {
  ::kill(m_pid, SIGTERM);
  int status = 0;
  ::waitpid(m_pid, &status, 0);
  ::close(m_out);
}

std::size_t ChildServer::resident() const {
  return resident_bytes(m_pid);
}

// The reply is the next line on the pipe; anything else than "heap N" reads as 0.
std::size_t ChildServer::heap() const {
  ::kill(m_pid, SIGUSR1);
  const std::string line = read_line();
  return line.starts_with("heap ") ? std::stoull(line.substr(5)) : 0;
}

httplib::Client ChildServer::client() const {
  httplib::Client http("127.0.0.1", m_port);
  http.set_connection_timeout(std::chrono::seconds(60));
  http.set_read_timeout(std::chrono::seconds(300));
  http.set_write_timeout(std::chrono::seconds(300));
  return http;
}

std::string ChildServer::read_line() const {
  std::string line;
  char c = 0;
  // One byte at a time so nothing past the newline is taken from the pipe; end of file or an error
  // also ends the line.
  while (::read(m_out, &c, 1) == 1 && c != '\n') {
    line += c;
  }
  return line;
}

double loopback_seconds(std::size_t bytes) {
  int port = 0;
  const int listener = listen_loopback(port);
  // Sent from a buffer kept between calls, as a server sends texts it has held for a while:
  // the first use of fresh pages costs far more than the copy into the socket on this kind of
  // virtual machine.
  static std::string data;
  // The buffer only grows, so later calls reuse pages already touched.
  if (data.size() < bytes) {
    data.assign(bytes, 'x');
  }
  std::thread reader([listener] {
    const int fd = ::accept(listener, nullptr, nullptr);
    drain(fd);
    ::close(fd);
  });
  const int fd = connect_loopback(port);
  // The connection is made before the clock starts; the time covers sending, the reader draining
  // everything and its join.
  const auto start = std::chrono::steady_clock::now();
  send_all(fd, data.data(), bytes);
  ::shutdown(fd, SHUT_WR);
  reader.join();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ::close(fd);
  ::close(listener);
  return std::chrono::duration<double>(elapsed).count();
}

std::size_t fetch(int port, const std::string& path) {
  const int fd = connect_loopback(port);
  if (fd < 0) {
    return 0;
  }
  const std::string request = "GET " + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  std::size_t received = 0;
  if (send_all(fd, request.data(), request.size())) {
    received = drain(fd);
  }
  ::close(fd);
  return received;
}

std::size_t resident_bytes(pid_t pid) {
  // pid 0 selects /proc/self.
  std::ifstream status(pid == 0 ? std::string("/proc/self/status")
                                : "/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) {
      // "VmRSS:   1234 kB" parses to 1234 (stoull skips the spaces, stops at " kB"), times 1024
      // bytes.
      return std::stoull(line.substr(6)) * 1024U;
    }
  }
  return 0;
}

std::size_t heap_bytes() {
  const struct mallinfo2 info = ::mallinfo2();
  // uordblks is arena memory in use, hblkhd the memory in mmapped blocks.
  return info.uordblks + info.hblkhd;
}

std::size_t write_context_folder(const std::filesystem::path& dir, std::size_t files,
                                 std::size_t total_bytes) {
  const std::string line =
      "- A line of study notes about *photosynthesis*, `ATP` and the Calvin cycle.\n";
  // 50 MiB over 2000 files gives 52428800 / 2000 = 26214 bytes each, the fraction dropped.
  const std::size_t per_file = total_bytes / files;
  std::size_t text_size = 0;
  for (std::size_t i = 0; i < files; ++i) {
    // i % 20 spreads the files over folders topic0 to topic19.
    const std::filesystem::path relative = std::filesystem::path("topic" + std::to_string(i % 20)) /
                                           ("notes-" + std::to_string(i) + ".md");
    std::filesystem::create_directories(dir / relative.parent_path());
    std::string content = "# Notes " + std::to_string(i) + "\n\n";
    // A line is added only while it still fits, so each file ends at or under per_file unless its
    // heading alone exceeds it.
    while (content.size() + line.size() <= per_file) {
      content += line;
    }
    std::ofstream(dir / relative, std::ios::binary) << content;
    // "--- FILE: <path> ---\n" + text + "\n", blocks joined by "\n".
    text_size += 15 + relative.string().size() + content.size() + 1 + (i == 0 ? 0 : 1);
  }
  return text_size;
}

}  // namespace bench_support
