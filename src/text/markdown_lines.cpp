/*
 * Classifies single Markdown lines: code fences and their closing lines, ATX and setext headings,
 * "$$" display-math blocks and front matter. Each test looks at one line only; closes_fence also
 * takes the run that fence_of returned for the opening line. The fence and heading tests allow at
 * most three leading spaces, counting spaces but not tabs.
 */
#include "text/markdown_lines.h"

namespace text {

namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
constexpr std::string_view DISPLAY_MATH = "$$";

std::size_t leading_spaces(std::string_view line) noexcept {
  std::size_t count = 0;
  while (count < line.size() && line[count] == ' ') {
    ++count;
  }
  return count;
}

}  // namespace

// Strips spaces and tabs at both ends; a blank line gives an empty view.
std::string_view trim_spaces(std::string_view text) noexcept {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  const std::size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last + 1 - first);
}

// Returns the opening run of three or more backticks or tildes, e.g. "````" for "  ````python", or
// empty when the line opens no fence.
std::string_view fence_of(std::string_view line) noexcept {
  const std::size_t indent = leading_spaces(line);
  if (indent > 3 || indent >= line.size() || (line[indent] != '`' && line[indent] != '~')) {
    return {};
  }
  const char mark = line[indent];
  std::size_t end = indent;
  while (end < line.size() && line[end] == mark) {
    ++end;
  }
  if (end - indent < 3) {
    return {};
  }
  // A backtick fence's info string may not hold a backtick.
  if (mark == '`' && line.find('`', end) != std::string_view::npos) {
    return {};
  }
  return line.substr(indent, end - indent);
}

// A closing fence uses the same character, is at least as long as the opening run and has only
// blanks around it: "```" does not close "````".
bool closes_fence(std::string_view line, std::string_view open) noexcept {
  const std::string_view fence = fence_of(line);
  return !fence.empty() && !open.empty() && fence.front() == open.front() &&
         fence.size() >= open.size() && trim_spaces(line) == fence;
}

std::optional<AtxHeading> atx_heading(std::string_view line) noexcept {
  const std::size_t indent = leading_spaces(line);
  if (indent > 3) {
    return std::nullopt;
  }
  std::size_t level = 0;
  while (indent + level < line.size() && line[indent + level] == '#') {
    ++level;
  }
  const std::size_t after = indent + level;
  // Levels 1 to 6, and the '#'s must be followed by a space, a tab or the end of the line: "#tag"
  // is no heading.
  if (level == 0 || level > 6 ||
      (after < line.size() && line[after] != ' ' && line[after] != '\t')) {
    return std::nullopt;
  }
  std::string_view content = trim_spaces(line.substr(after));
  // A closing run of "#"s counts only after a space (or as the whole content).
  const std::size_t closing = content.find_last_not_of('#');
  // All '#'s: "## #" is an empty heading. A '#' run glued to text stays, so "# C#" keeps "C#".
  if (closing == std::string_view::npos) {
    content = {};
  } else if (closing + 1 < content.size() &&
             (content[closing] == ' ' || content[closing] == '\t')) {
    content = trim_spaces(content.substr(0, closing));
  }
  return AtxHeading{static_cast<int>(level), content};
}

int setext_level(std::string_view line) noexcept {
  const std::string_view trimmed = trim_spaces(line);
  // Every non-blank character must be the same one, so "- - -" with inner spaces gives 0.
  if (leading_spaces(line) > 3 || trimmed.empty() ||
      trimmed.find_first_not_of(trimmed.front()) != std::string_view::npos) {
    return 0;
  }
  return trimmed.front() == '=' ? 1 : trimmed.front() == '-' ? 2 : 0;
}

bool may_be_setext_text(std::string_view line) noexcept {
  const std::string_view trimmed = trim_spaces(line);
  if (trimmed.empty() || leading_spaces(line) > 3) {
    return false;
  }
  const char first = trimmed.front();
  // Lines starting with >, -, *, +, | or < are not taken as text above an underline.
  return first != '>' && first != '-' && first != '*' && first != '+' && first != '|' &&
         first != '<';
}

bool opens_display_math(std::string_view line) noexcept {
  const std::string_view trimmed = trim_spaces(line);
  if (!trimmed.starts_with(DISPLAY_MATH)) {
    return false;
  }
  // "$$ x $$" on one line is a whole formula.
  return trimmed.size() == DISPLAY_MATH.size() ||
         trimmed.substr(DISPLAY_MATH.size()).find(DISPLAY_MATH) == std::string_view::npos;
}

// Only the end of the trimmed line is checked, so "x $$" closes, as does a lone "$$".
bool closes_display_math(std::string_view line) noexcept {
  return trim_spaces(line).ends_with(DISPLAY_MATH);
}

bool opens_front_matter(std::string_view first_line) noexcept {
  if (first_line.starts_with(BYTE_ORDER_MARK)) {
    first_line.remove_prefix(BYTE_ORDER_MARK.size());
  }
  // The UTF-8 byte order mark is dropped first; the '-' test then refuses leading blanks, while
  // trailing ones are allowed.
  return !first_line.empty() && first_line.front() == '-' && trim_spaces(first_line) == "---";
}

bool closes_front_matter(std::string_view line) noexcept {
  const std::string_view trimmed = trim_spaces(line);
  // A closing line may not start with a space; "---" or "..." with trailing blanks closes.
  return !line.empty() && line.front() != ' ' && (trimmed == "---" || trimmed == "...");
}

}  // namespace text
