#include "search/passages.h"

#include "text/markdown_lines.h"
#include "text/token_estimate.h"
#include "text/utf8.h"

#include <algorithm>
#include <array>
#include <optional>

namespace search {

using text::atx_heading;
using text::AtxHeading;
using text::closes_display_math;
using text::closes_fence;
using text::closes_front_matter;
using text::fence_of;
using text::may_be_setext_text;
using text::opens_display_math;
using text::opens_front_matter;
using text::setext_level;
using text::trim_spaces;

namespace {

// A line of the file: its bytes without the line end, and the code points before it and at its
// end (a line end counts as one).
struct Line {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t cp_begin = 0;
  std::size_t cp_end = 0;
};

std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  std::size_t pos = 0;
  std::size_t cp = 0;
  while (pos < text.size()) {
    const std::size_t stop = text.find_first_of("\r\n", pos);
    const std::size_t end = stop == std::string_view::npos ? text.size() : stop;
    const std::size_t chars = text::count_code_points(text.substr(pos, end - pos));
    lines.push_back({pos, end, cp, cp + chars});
    cp += chars + 1;
    if (stop == std::string_view::npos) {
      break;
    }
    pos = stop + (text[stop] == '\r' && stop + 1 < text.size() && text[stop + 1] == '\n' ? 2 : 1);
  }
  return lines;
}

// A run of the file's text: lines [first, last], bytes [begin, end), code points
// [cp_begin, cp_end).
struct Span {
  std::size_t first = 0;
  std::size_t last = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t cp_begin = 0;
  std::size_t cp_end = 0;
};

Span lines_span(const std::vector<Line>& lines, std::size_t first, std::size_t last) {
  return {
      first, last, lines[first].begin, lines[last].end, lines[first].cp_begin, lines[last].cp_end};
}

// From the start of `a` to the end of `b`.
Span join(const Span& a, const Span& b) {
  return {a.first, b.last, a.begin, b.end, a.cp_begin, b.cp_end};
}

std::size_t tokens_of(const Span& span) {
  return text::estimate_tokens(span.cp_end - span.cp_begin);
}

// A heading: the line its text starts on, its level and its text.
struct Heading {
  std::size_t line = 0;
  int level = 0;
  std::string text;
};

// What the line-by-line reading of a file found.
struct Reading {
  std::size_t first_line = 0;          // after the front matter
  std::vector<Heading> headings;       // in order
  std::vector<bool> blank;             // per line: blank, outside fences and formulas
  std::vector<std::size_t> construct;  // per line: the fence or formula it is in (0: none)
};

// The file's text cut into lines.
struct LinedText {
  std::string_view text;
  const std::vector<Line>& lines;

  std::string_view line(std::size_t i) const {
    return text.substr(lines[i].begin, lines[i].end - lines[i].begin);
  }
};

// The line after the one that closes the front matter, or 0 when the file has none.
std::size_t after_front_matter(const LinedText& file) {
  if (file.lines.empty() || !opens_front_matter(file.line(0))) {
    return 0;
  }
  for (std::size_t i = 1; i < file.lines.size(); ++i) {
    if (closes_front_matter(file.line(i))) {
      return i + 1;
    }
  }
  return 0;
}

// Where a paragraph that may be a setext heading began: none.
constexpr std::size_t NO_PARAGRAPH = static_cast<std::size_t>(-1);

// Where the line-by-line reading stands.
struct ReadState {
  std::string_view open_fence;  // the fence of the code block it is in, if any
  bool in_math = false;
  std::size_t constructs = 0;  // the fences and formulas opened so far
  bool in_block = false;       // a non-blank line came since the last break
  std::size_t paragraph = NO_PARAGRAPH;

  void end_block() {
    in_block = false;
    paragraph = NO_PARAGRAPH;
  }
};

// Whether line `i` lies in a fence or formula already open, which it may close.
bool continues_construct(ReadState& state, Reading& out, std::size_t i, std::string_view line) {
  if (!state.open_fence.empty()) {
    out.construct[i] = state.constructs;
    if (closes_fence(line, state.open_fence)) {
      state.open_fence = {};
    }
    return true;
  }
  if (state.in_math) {
    out.construct[i] = state.constructs;
    state.in_math = !closes_display_math(line);
    return true;
  }
  return false;
}

// Whether line `i` opens a fence or a formula.
bool opens_construct(ReadState& state, Reading& out, std::size_t i, std::string_view line) {
  if (const std::string_view fence = fence_of(line); !fence.empty()) {
    state.open_fence = fence;
  } else if (opens_display_math(line)) {
    state.in_math = true;
  } else {
    return false;
  }
  out.construct[i] = ++state.constructs;
  state.end_block();
  return true;
}

// Whether line `i` is an ATX heading or underlines the paragraph above it as a setext one.
bool takes_heading(ReadState& state, Reading& out, const LinedText& file, std::size_t i,
                   std::string_view line) {
  if (const std::optional<AtxHeading> atx = atx_heading(line)) {
    out.headings.push_back({i, atx->level, std::string(atx->text)});
    state.end_block();
    return true;
  }
  if (state.paragraph == NO_PARAGRAPH) {
    return false;
  }
  const int level = setext_level(line);
  if (level <= 0) {
    return false;
  }
  std::string heading;
  for (std::size_t p = state.paragraph; p < i; ++p) {
    if (!heading.empty()) {
      heading += ' ';
    }
    heading += trim_spaces(file.line(p));
  }
  out.headings.push_back({state.paragraph, level, std::move(heading)});
  state.end_block();
  return true;
}

// Line `i` of running text: blank, or part of a block that may be a setext heading's text.
void read_text_line(ReadState& state, Reading& out, std::size_t i, std::string_view line) {
  if (trim_spaces(line).empty()) {
    out.blank[i] = true;
    state.end_block();
    return;
  }
  if (!state.in_block) {
    state.in_block = true;
    state.paragraph = may_be_setext_text(line) ? i : NO_PARAGRAPH;
  } else if (!may_be_setext_text(line)) {
    state.paragraph = NO_PARAGRAPH;
  }
}

Reading read_lines(std::string_view text, const std::vector<Line>& lines) {
  const LinedText file{text, lines};
  Reading out;
  out.blank.assign(lines.size(), false);
  out.construct.assign(lines.size(), 0);
  out.first_line = after_front_matter(file);
  ReadState state;
  for (std::size_t i = out.first_line; i < lines.size(); ++i) {
    std::string_view line = file.line(i);
    if (i == 0 && line.starts_with("\xEF\xBB\xBF")) {
      line.remove_prefix(3);
    }
    if (continues_construct(state, out, i, line) || opens_construct(state, out, i, line) ||
        takes_heading(state, out, file, i, line)) {
      continue;
    }
    read_text_line(state, out, i, line);
  }
  return out;
}

// A passage being built: its span, its heading path, the headings it holds, and the length of
// the section whose heading path it takes.
struct Piece {
  Span span;
  std::vector<std::string> path;
  std::vector<std::string> headings;
  std::size_t heading_chars = 0;
};

class Splitter {
 public:
  Splitter(std::string_view text, const SplitLimits& limits)
      : m_text(text),
        m_limits(limits),
        m_lines(split_lines(text)),
        m_reading(read_lines(text, m_lines)) {
    m_max_chars =
        std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<double>(limits.max_tokens) *
                                                          text::CHARACTERS_PER_TOKEN));
    while (m_max_chars > 1 && text::estimate_tokens(m_max_chars) > limits.max_tokens) {
      --m_max_chars;
    }
  }

  std::vector<PassageSpan> run() {
    std::vector<Piece> pieces;
    std::array<std::string, 7> levels;  // the heading path by level, 1 to 6
    const std::vector<Heading>& headings = m_reading.headings;
    std::size_t start = m_reading.first_line;
    std::vector<std::string> path;
    for (std::size_t h = 0; h <= headings.size(); ++h) {
      const std::size_t stop = h < headings.size() ? headings[h].line : m_lines.size();
      if (stop > start) {
        add_section(start, stop - 1, path, pieces);
      }
      if (h == headings.size()) {
        break;
      }
      const Heading& heading = headings[h];
      const auto level = static_cast<std::size_t>(heading.level);
      levels[level] = heading.text;
      std::fill(levels.begin() + static_cast<std::ptrdiff_t>(level) + 1, levels.end(),
                std::string());
      path.clear();
      for (std::size_t l = 1; l <= level; ++l) {
        if (!levels[l].empty()) {
          path.push_back(levels[l]);
        }
      }
      start = heading.line;
    }
    return finish(join_tiny(std::move(pieces)));
  }

 private:
  bool blank(std::size_t line) const {
    return m_reading.blank[line] ||
           (m_reading.construct[line] == 0 && trim_spaces(line_text(line)).empty());
  }
  // A line holding nothing but spaces and tabs, inside a fence or formula or not.
  bool empty(std::size_t line) const { return trim_spaces(line_text(line)).empty(); }
  std::string_view line_text(std::size_t i) const {
    return m_text.substr(m_lines[i].begin, m_lines[i].end - m_lines[i].begin);
  }
  bool fits(const Span& span) const { return tokens_of(span) <= m_limits.max_tokens; }

  // Lines [first, last] under the heading path `path`: one piece, or several when too long.
  void add_section(std::size_t first, std::size_t last, const std::vector<std::string>& path,
                   std::vector<Piece>& pieces) const {
    // Blank lines at either end are no part of a section, even inside a fence left open.
    while (first <= last && empty(first)) {
      ++first;
    }
    while (last > first && empty(last)) {
      --last;
    }
    if (first > last || empty(first)) {
      return;
    }
    const Span whole = lines_span(m_lines, first, last);
    const std::size_t chars = whole.cp_end - whole.cp_begin;
    if (fits(whole)) {
      pieces.push_back({whole, path, path, chars});
      return;
    }
    for (const Span& span : cut(units(first, last))) {
      pieces.push_back({span, path, path, chars});
    }
  }

  // The paragraphs of lines [first, last] (a fenced block or formula is one with the lines
  // around it), each made finer when it alone is too long.
  std::vector<Span> units(std::size_t first, std::size_t last) const {
    std::vector<Span> out;
    std::size_t i = first;
    while (i <= last) {
      if (blank(i)) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j + 1 <= last && !blank(j + 1)) {
        ++j;
      }
      const Span block = lines_span(m_lines, i, j);
      if (fits(block)) {
        out.push_back(block);
      } else {
        refine(i, j, out);
      }
      i = j + 1;
    }
    return out;
  }

  // A paragraph too long to be one piece: its fenced blocks and formulas whole where they fit,
  // otherwise line by line, and a line too long cut between characters.
  void refine(std::size_t first, std::size_t last, std::vector<Span>& out) const {
    std::size_t k = first;
    while (k <= last) {
      std::size_t m = k;
      const std::size_t construct = m_reading.construct[k];
      while (construct != 0 && m + 1 <= last && m_reading.construct[m + 1] == construct) {
        ++m;
      }
      const Span run = lines_span(m_lines, k, m);
      if (fits(run)) {
        out.push_back(run);
      } else {
        for (std::size_t l = k; l <= m; ++l) {
          const Span line = lines_span(m_lines, l, l);
          if (empty(l)) {
            continue;  // a blank line inside a fence or formula is no piece of its own
          }
          if (fits(line)) {
            out.push_back(line);
          } else {
            cut_line(l, out);
          }
        }
      }
      k = m + 1;
    }
  }

  // A line longer than a piece, cut after a space where one is near, else between characters.
  void cut_line(std::size_t l, std::vector<Span>& out) const {
    const Line& line = m_lines[l];
    std::size_t begin = line.begin;
    std::size_t cp_begin = line.cp_begin;
    std::size_t pos = begin;
    std::size_t chars = 0;
    std::size_t space = 0;  // where a cut after the last space would fall (0: none yet)
    std::size_t space_chars = 0;
    while (pos < line.end) {
      // Counted as text::count_code_points counts: a stray continuation byte is no character.
      const bool counts = (static_cast<unsigned char>(m_text[pos]) & 0xC0U) != 0x80U;
      const char32_t cp = text::decode_code_point(m_text.substr(0, line.end), pos);
      chars += counts ? 1U : 0U;
      if (cp == U' ' || cp == U'\t') {
        space = pos;
        space_chars = chars;
      }
      if (chars == m_max_chars && pos < line.end) {
        std::size_t cut = pos;
        std::size_t cut_chars = chars;
        if (space != 0 && space_chars * 2 > m_max_chars) {
          cut = space;
          cut_chars = space_chars;
        }
        out.push_back({l, l, begin, cut, cp_begin, cp_begin + cut_chars});
        begin = cut;
        cp_begin += cut_chars;
        chars -= cut_chars;
        space = 0;
      }
    }
    out.push_back({l, l, begin, line.end, cp_begin, line.cp_end});
  }

  // Pieces of consecutive units, each as long as fits, each after the first beginning with the
  // last units of the one before that take at most overlap_tokens.
  std::vector<Span> cut(const std::vector<Span>& units) const {
    std::vector<Span> out;
    std::size_t s = 0;
    while (s < units.size()) {
      std::size_t e = s;
      while (e + 1 < units.size() && fits(join(units[s], units[e + 1]))) {
        ++e;
      }
      out.push_back(join(units[s], units[e]));
      if (e + 1 == units.size()) {
        break;
      }
      std::size_t t = e + 1;
      while (t - 1 > s && tokens_of(join(units[t - 1], units[e])) <= m_limits.overlap_tokens &&
             fits(join(units[t - 1], units[e + 1]))) {
        --t;
      }
      s = t;
    }
    return out;
  }

  bool tiny(const Piece& piece) const { return tokens_of(piece.span) < m_limits.min_tokens; }

  // Joins each tiny piece to the one before or after it where the two fit.
  std::vector<Piece> join_tiny(std::vector<Piece> pieces) const {
    std::vector<Piece> out;
    for (Piece& piece : pieces) {
      if (!out.empty() && (tiny(out.back()) || tiny(piece)) &&
          fits(join(out.back().span, piece.span))) {
        Piece& into = out.back();
        into.span = join(into.span, piece.span);
        for (std::string& heading : piece.headings) {
          if (std::find(into.headings.begin(), into.headings.end(), heading) ==
              into.headings.end()) {
            into.headings.push_back(std::move(heading));
          }
        }
        if (piece.heading_chars > into.heading_chars) {
          into.path = std::move(piece.path);
          into.heading_chars = piece.heading_chars;
        }
        continue;
      }
      out.push_back(std::move(piece));
    }
    return out;
  }

  static std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const std::string& part : parts) {
      if (!out.empty()) {
        out += separator;
      }
      out += part;
    }
    return out;
  }

  static std::vector<PassageSpan> finish(const std::vector<Piece>& pieces) {
    std::vector<PassageSpan> out;
    out.reserve(pieces.size());
    for (const Piece& piece : pieces) {
      out.push_back({joined(piece.path, HEADING_SEPARATOR), joined(piece.headings, "\n"),
                     piece.span.first + 1, piece.span.last + 1, piece.span.begin, piece.span.end,
                     tokens_of(piece.span)});
    }
    return out;
  }

  std::string_view m_text;
  SplitLimits m_limits;
  std::vector<Line> m_lines;
  Reading m_reading;
  std::size_t m_max_chars = 1;
};

}  // namespace

std::vector<PassageSpan> split_passages(std::string_view markdown, const SplitLimits& limits) {
  return Splitter(markdown, limits).run();
}

}  // namespace search
