#pragma once

// Plain console lines written from many threads.

#include <mutex>
#include <ostream>
#include <string_view>

namespace text {

// Writes whole lines to a stream, one at a time, so that lines written from concurrent request
// threads never interleave and the stream itself is never used by two threads at once.
class Console {
 public:
  explicit Console(std::ostream& out) : m_out(out) {}

  // Writes `line` and a newline, then flushes. Safe from any thread.
  void write_line(std::string_view line) {
    const std::lock_guard lock(m_mutex);
    m_out << line << '\n' << std::flush;
  }

 private:
  std::mutex m_mutex;
  // The stream below is used only under m_mutex.
  std::ostream& m_out;
};

}  // namespace text
