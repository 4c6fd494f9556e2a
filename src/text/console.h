#pragma once

// Plain console lines written from many threads.

#include <cstddef>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

namespace text {

// The longest console line, in printed characters (a code point, or one character of an
// escape); longer lines are cut there and end in "…". Text that can only be shown cut need not
// be built past 4 bytes per character of this.
inline constexpr std::size_t MAX_CONSOLE_LINE_CHARS = 1000;

// `line` as the console shows it: on one line, with nothing a terminal would act on. Line
// breaks and tabs become \n, \r and \t; other C0 controls, DEL and bytes that are not UTF-8
// become \xNN; C1 controls and U+2028/U+2029 become \uNNNN. Other UTF-8 is kept as it is. Cut
// after MAX_CONSOLE_LINE_CHARS characters with "…". Safe from any thread.
std::string console_text(std::string_view line);

// Writes whole lines to a stream, one at a time, so that lines written from concurrent request
// threads never interleave and the stream itself is never used by two threads at once.
class Console {
 public:
  explicit Console(std::ostream& out) : m_out(out) {}

  // Writes console_text(line) and a newline, then flushes. Safe from any thread.
  void write_line(std::string_view line);

 private:
  std::mutex m_mutex;
  // The stream below is used only under m_mutex.
  std::ostream& m_out;
};

}  // namespace text
