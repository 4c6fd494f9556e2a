#include "render/markdown_math.h"

#include "text/ascii.h"

#include <algorithm>

namespace render {

namespace {

bool is_space_char(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// One pass over the text. Every search for a closing delimiter stops at the next verbatim
// range, at a blank line, or (for dollars) at the next run of dollars, and a search for \) or
// \] that failed is not repeated for openers before the point where it stopped, so the whole
// rewrite is linear in the length of the text.
class MathRewriter {
 public:
  MathRewriter(std::string_view md, const std::vector<VerbatimRange>& verbatim)
      : m_md(md), m_verbatim(verbatim) {
    m_out.reserve(md.size() + md.size() / 16);
  }

  std::string run() {
    std::size_t pos = 0;
    while (pos < m_md.size()) {
      if (m_next < m_verbatim.size() && pos >= m_verbatim[m_next].begin) {
        const std::size_t end = std::max(pos, m_verbatim[m_next].end);
        m_out.append(m_md, pos, end - pos);
        pos = end;
        ++m_next;
        continue;
      }
      const char c = m_md[pos];
      if (c == '\\') {
        pos = backslash(pos);
      } else if (c == '$') {
        pos = dollars(pos);
      } else {
        m_out += c;
        ++pos;
      }
    }
    return std::move(m_out);
  }

 private:
  // Where the current stretch of text that may hold math ends.
  std::size_t limit() const {
    return m_next < m_verbatim.size() ? std::min(m_verbatim[m_next].begin, m_md.size())
                                      : m_md.size();
  }

  bool blank_line_after(std::size_t newline) const {
    std::size_t pos = newline + 1;
    while (pos < m_md.size() && (m_md[pos] == ' ' || m_md[pos] == '\t' || m_md[pos] == '\r')) {
      ++pos;
    }
    return pos < m_md.size() && m_md[pos] == '\n';
  }

  std::size_t dollar_run(std::size_t pos) const {
    const std::size_t end = limit();
    std::size_t run = 0;
    while (pos + run < end && m_md[pos + run] == '$') {
      ++run;
    }
    return run;
  }

  // A new math span may not start right after one we closed: md4c would read "$$" there.
  bool may_open() const { return m_out.size() != m_closed_at; }

  std::size_t backslash(std::size_t pos) {
    const std::size_t end = limit();
    if (pos + 1 >= end) {
      m_out += '\\';
      return pos + 1;
    }
    const char next = m_md[pos + 1];
    if (next == '(' || next == '[') {
      const bool display = next == '[';
      std::size_t& failed_until = display ? m_no_bracket_until : m_no_paren_until;
      if (pos >= failed_until) {
        const std::size_t closer = find_escaped_closer(pos + 2, display ? ']' : ')');
        if (closer != std::string_view::npos && closer > pos + 2 && may_open()) {
          write_span(display ? "$$" : "$", m_md.substr(pos + 2, closer - pos - 2));
          return closer + 2;
        }
        if (closer == std::string_view::npos) {
          failed_until = m_stop;
        }
      }
    }
    // Any other backslash pair is copied as it is, so an escaped '$' stays escaped.
    m_out.append(m_md, pos, 2);
    return pos + 2;
  }

  // Position of the '\' of the first unescaped "\<close>" from `from`, or npos; sets m_stop to
  // where a failed search stopped.
  std::size_t find_escaped_closer(std::size_t from, char close) {
    const std::size_t end = limit();
    std::size_t pos = from;
    while (pos < end) {
      const char c = m_md[pos];
      if (c == '\\') {
        if (pos + 1 < end && m_md[pos + 1] == close) {
          return pos;
        }
        pos += 2;
      } else if (c == '\n' && blank_line_after(pos)) {
        break;
      } else {
        ++pos;
      }
    }
    m_stop = std::min(pos, end);
    return std::string_view::npos;
  }

  std::size_t dollars(std::size_t pos) {
    const std::size_t run = dollar_run(pos);
    if ((run == 1 || run == 2) && may_open()) {
      const std::size_t closer = find_dollar_closer(pos + run, run);
      if (closer != std::string_view::npos) {
        m_out.append(m_md, pos, closer + run - pos);
        m_closed_at = m_out.size();
        return closer + run;
      }
    }
    for (std::size_t i = 0; i < run; ++i) {
      m_out += "\\$";
    }
    return pos + run;
  }

  // Position of the dollars that close a span of `run` dollars whose content starts at `from`,
  // or npos. The closer is the next run of dollars, and it must fit.
  std::size_t find_dollar_closer(std::size_t from, std::size_t run) const {
    const std::size_t end = limit();
    if (from >= end || (run == 1 && is_space_char(m_md[from]))) {
      return std::string_view::npos;
    }
    for (std::size_t pos = from; pos < end;) {
      const char c = m_md[pos];
      if (c == '\\') {
        pos += 2;
      } else if (c == '\n' && blank_line_after(pos)) {
        return std::string_view::npos;
      } else if (c == '$') {
        if (dollar_run(pos) != run || pos == from) {
          return std::string_view::npos;
        }
        if (run == 1 && (is_space_char(m_md[pos - 1]) ||
                         (pos + 1 < m_md.size() && text::is_ascii_digit(m_md[pos + 1])))) {
          return std::string_view::npos;
        }
        return pos;
      } else {
        ++pos;
      }
    }
    return std::string_view::npos;
  }

  // Writes a \( or \[ span in dollar form; a bare '$' inside it is escaped.
  void write_span(std::string_view delimiter, std::string_view content) {
    m_out += delimiter;
    for (std::size_t i = 0; i < content.size(); ++i) {
      if (content[i] == '\\' && i + 1 < content.size()) {
        m_out.append(content, i, 2);
        ++i;
      } else if (content[i] == '$') {
        m_out += "\\$";
      } else {
        m_out += content[i];
      }
    }
    m_out += delimiter;
    m_closed_at = m_out.size();
  }

  std::string_view m_md;
  const std::vector<VerbatimRange>& m_verbatim;
  std::size_t m_next = 0;  // the first verbatim range not yet passed
  std::string m_out;
  std::size_t m_closed_at = std::string::npos;  // m_out's size right after a closing delimiter
  std::size_t m_stop = 0;
  std::size_t m_no_paren_until = 0;
  std::size_t m_no_bracket_until = 0;
};

}  // namespace

bool may_hold_math(std::string_view md) {
  return md.find('$') != std::string_view::npos || md.find("\\(") != std::string_view::npos ||
         md.find("\\[") != std::string_view::npos;
}

std::string rewrite_math(std::string_view md, const std::vector<VerbatimRange>& verbatim) {
  return MathRewriter(md, verbatim).run();
}

}  // namespace render
