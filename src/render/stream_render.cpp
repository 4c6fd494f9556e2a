#include "render/stream_render.h"

#include "render/render.h"
#include "text/ascii.h"

#include <array>

namespace render {

namespace {

struct LineShape {
  std::size_t indent = 0;  // in columns, a tab reaching the next multiple of four
  std::string_view rest;   // the line after its indentation, without a final CR
};

LineShape shape_of(std::string_view line) {
  if (line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  LineShape shape;
  std::size_t pos = 0;
  for (; pos < line.size() && (line[pos] == ' ' || line[pos] == '\t'); ++pos) {
    shape.indent = line[pos] == '\t' ? (shape.indent / 4 + 1) * 4 : shape.indent + 1;
  }
  shape.rest = line.substr(pos);
  return shape;
}

bool is_space_or_tab(char c) {
  return c == ' ' || c == '\t';
}

// A bullet ("-", "+", "*") or an ordered marker (up to nine digits and "." or ")"), followed by
// a space, a tab or the end of the line.
bool is_list_marker(std::string_view rest) {
  std::size_t pos = 0;
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+' || rest[0] == '*')) {
    pos = 1;
  } else {
    while (pos < rest.size() && pos < 9 && text::is_ascii_digit(rest[pos])) {
      ++pos;
    }
    if (pos == 0 || pos >= rest.size() || (rest[pos] != '.' && rest[pos] != ')')) {
      return false;
    }
    ++pos;
  }
  return pos == rest.size() || is_space_or_tab(rest[pos]);
}

// The run of fence characters a line opens or closes a fence with, or 0.
std::size_t fence_run(std::string_view rest, char fence_char) {
  std::size_t run = 0;
  while (run < rest.size() && rest[run] == fence_char) {
    ++run;
  }
  return run >= 3 ? run : 0;
}

// The raw HTML blocks that run past blank lines, and what ends each.
struct HtmlBlockKind {
  std::string_view start;  // lower case
  std::string_view end;
  bool tag;  // the start must be followed by a space, a tab, '>' or the end of the line
};
constexpr std::array<HtmlBlockKind, 5> HTML_BLOCKS{{{"<pre", "</pre>", true},
                                                    {"<script", "</script>", true},
                                                    {"<style", "</style>", true},
                                                    {"<textarea", "</textarea>", true},
                                                    {"<!--", "-->", false}}};

std::string_view html_block_end(std::string_view rest) {
  const std::string lower = text::ascii_lower(rest.substr(0, 10));
  for (const HtmlBlockKind& kind : HTML_BLOCKS) {
    if (!std::string_view(lower).starts_with(kind.start)) {
      continue;
    }
    const std::size_t after = kind.start.size();
    if (!kind.tag || after == rest.size() || is_space_or_tab(rest[after]) || rest[after] == '>') {
      return kind.end;
    }
  }
  return {};
}

bool holds_ignoring_case(std::string_view line, std::string_view lower_needle) {
  return text::ascii_lower(line).find(lower_needle) != std::string::npos;
}

}  // namespace

void StreamRenderer::feed(std::string_view piece) {
  m_text.append(piece);
  for (std::size_t newline = m_text.find('\n', m_scanned); newline != std::string::npos;
       newline = m_text.find('\n', m_scanned)) {
    const std::size_t begin = m_scanned;
    m_scanned = newline + 1;
    scan_line(begin, newline);
  }
}

void StreamRenderer::complete_at(std::size_t pos) {
  m_complete = pos;
  m_has_content = false;
  m_after_blank = false;
  m_has_list_item = false;
  m_last_indented = false;
}

void StreamRenderer::scan_line(std::size_t begin, std::size_t end) {
  const std::string_view line = std::string_view(m_text).substr(begin, end - begin);
  const LineShape shape = shape_of(line);
  if (m_fence_char != 0) {
    const std::size_t run = shape.indent <= 3 ? fence_run(shape.rest, m_fence_char) : 0;
    if (run >= m_fence_length &&
        shape.rest.find_first_not_of(" \t", run) == std::string_view::npos) {
      m_fence_char = 0;
      if (m_fence_top_level) {
        complete_at(end + 1);
      }
    }
    return;
  }
  if (!m_html_end.empty()) {
    if (holds_ignoring_case(line, m_html_end)) {
      m_html_end.clear();
    }
    return;
  }
  if (shape.rest.empty()) {
    m_after_blank = m_has_content;
    return;
  }
  const bool list_item = shape.indent <= 3 && is_list_marker(shape.rest);
  // After a blank line an indented line may go on with a list item or an indented code block.
  const bool may_continue =
      (shape.indent > 0 && (m_has_list_item || m_last_indented)) || (list_item && m_has_list_item);
  if (m_after_blank && !may_continue) {
    complete_at(begin);
  }
  m_has_content = true;
  m_after_blank = false;
  m_has_list_item = m_has_list_item || list_item;
  m_last_indented = shape.indent > 3;
  if (shape.indent > 3) {
    return;
  }
  for (const char fence_char : {'`', '~'}) {
    if (const std::size_t run = fence_run(shape.rest, fence_char); run > 0) {
      // A backtick fence's info text may not hold a backtick.
      if (fence_char == '`' && shape.rest.find('`', run) != std::string_view::npos) {
        return;
      }
      m_fence_char = fence_char;
      m_fence_length = run;
      m_fence_top_level = shape.indent == 0;
      return;
    }
  }
  if (const std::string_view html_end = html_block_end(shape.rest); !html_end.empty()) {
    // The block may end on its first line.
    if (!holds_ignoring_case(shape.rest.substr(1), html_end)) {
      m_html_end = html_end;
    }
  }
}

bool StreamRenderer::has_update() const {
  return m_complete > m_sent || m_text.size() > m_updated_at;
}

bool StreamRenderer::update_due() const {
  if (block_completed()) {
    return true;
  }
  return has_update() &&
         2 * (m_tail_bytes + (m_text.size() - m_sent)) <= 3 * m_text.size() + 2 * TAIL_ALLOWANCE;
}

HtmlUpdate StreamRenderer::take_update() {
  HtmlUpdate update;
  if (m_complete > m_sent) {
    RenderedReply blocks =
        render_reply(std::string_view(m_text).substr(m_sent, m_complete - m_sent));
    update.append = std::move(blocks.html);
    update.append_languages = std::move(blocks.code_languages);
    m_sent = m_complete;
  }
  m_tail_bytes += m_text.size() - m_sent;
  update.tail = render_markdown_safe(std::string_view(m_text).substr(m_sent));
  update.changed = !update.append.empty() || update.tail != m_last_tail;
  m_updated_at = m_text.size();
  m_last_tail = update.tail;
  return update;
}

HtmlUpdate StreamRenderer::finish() {
  m_complete = m_text.size();
  return take_update();
}

}  // namespace render
