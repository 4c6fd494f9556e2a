#pragma once

// Helpers shared by the server benchmarks and the load driver: a model server that answers at
// once, the load server as a child process, the loopback baseline the server's transfers are
// compared with, and memory readings.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>

namespace bench_support {

// A chat-completions server on an ephemeral loopback port that reads each request as fast as
// loopback_seconds does, keeps nothing, and answers "ok" after `delay`, one thread per
// connection. A bare socket server rather than an HTTP library, so that the server under test,
// not this stand-in, sets the pace. A held model answers only once release() is called (the
// destructor releases it too). Its counters and release() are safe from any thread.
class InstantModel {
 public:
  explicit InstantModel(std::chrono::milliseconds delay = std::chrono::milliseconds(0),
                        bool held = false);
  ~InstantModel();
  InstantModel(const InstantModel&) = delete;
  InstantModel& operator=(const InstantModel&) = delete;

  std::string base_url() const;
  // Requests received whole, answered or not.
  std::size_t requests() const { return m_requests.load(); }
  // Lets a held model answer: the requests waiting now and every later one.
  void release();
  // Time spent answering once each request had been received, the delay included: the model's
  // own share of a chat turn.
  std::chrono::nanoseconds answer_time() const {
    return std::chrono::nanoseconds(m_answer_ns.load());
  }

 private:
  void serve(int fd);

  int m_listener = -1;
  int m_port = 0;
  std::chrono::milliseconds m_delay;
  std::mutex m_hold_mutex;
  std::condition_variable m_released_signal;
  bool m_held;  // guarded by m_hold_mutex
  std::thread m_acceptor;
  std::atomic<std::size_t> m_requests{0};
  std::atomic<long long> m_answer_ns{0};
  std::atomic<int> m_open{0};  // connections still being served
};

// The load server (bench/load/load_server) as a child process serving `launch_dir` against the
// model server at `model_url`; started by the constructor (which throws when it cannot start),
// stopped by the destructor. Serves one thread.
class ChildServer {
 public:
  ChildServer(const std::string& program, const std::filesystem::path& launch_dir,
              const std::string& model_url);
  ~ChildServer();
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;

  int port() const { return m_port; }
  pid_t pid() const { return m_pid; }
  std::size_t resident() const;
  // Heap in use in the server, which unlike its resident size leaves out the memory its
  // allocator keeps after frees.
  std::size_t heap() const;
  // A client of the server with bounds no loaded machine reaches: they only turn a hang into a
  // failure.
  httplib::Client client() const;

 private:
  std::string read_line() const;

  pid_t m_pid = -1;
  int m_out = -1;  // the server's standard output
  int m_port = 0;
};

// Seconds to send `bytes` bytes over a fresh loopback TCP connection to a reader that drains
// them with 256 KiB reads: the floor for moving that much data between two processes. Not safe
// to call from several threads at once.
double loopback_seconds(std::size_t bytes);

// Sends "GET `path`" to 127.0.0.1:`port` on a fresh connection and reads the whole reply the
// way loopback_seconds reads; returns the bytes received (0 when the connection failed).
std::size_t fetch(int port, const std::string& path);

// Resident set size of process `pid` (0: this process), in bytes; 0 when it cannot be read.
std::size_t resident_bytes(pid_t pid = 0);

// Bytes of heap in use in this process (small blocks and mapped large ones).
std::size_t heap_bytes();

// Writes `files` Markdown files totalling about `total_bytes` under `dir` (in nested folders),
// and returns the size of the context text loading them gives.
std::size_t write_context_folder(const std::filesystem::path& dir, std::size_t files,
                                 std::size_t total_bytes);

}  // namespace bench_support
