/*
 * Reads a note file's front-matter header and its first heading without ever failing on
 * hand-written input. Lines walks the text one line at a time. read_front_matter checks the
 * opening fence, hands each later line to read_field_line until text::closes_front_matter accepts
 * one, and records where the body starts. Fields are gathered in a local vector and kept only once
 * the closing line is found. first_heading scans the body on its own, skipping fenced code and
 * remembering the previous line for setext headings.
 */
#include "note_file/front_matter.h"

#include "note_file/note_file.h"
#include "text/markdown_lines.h"

#include <algorithm>

namespace note_file {

namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// Walks a text line by line; a line excludes its "\n" and a "\r" before it.
class Lines {
 public:
  explicit Lines(std::string_view text, std::size_t start = 0) : m_text(text), m_next(start) {}

  // The next line, or nullopt at the end. `end_offset()` is then the offset after its newline.
  std::optional<std::string_view> next() {
    // A final "\n" gives no empty last line: after it m_next equals the size, so the next call
    // returns nullopt. For example, "a\r\nb\n" yields "a" and then "b".
    if (m_next >= m_text.size()) {
      return std::nullopt;
    }
    const std::size_t newline = m_text.find('\n', m_next);
    const std::size_t end = newline == std::string_view::npos ? m_text.size() : newline;
    std::string_view line = m_text.substr(m_next, end - m_next);
    m_next = newline == std::string_view::npos ? m_text.size() : newline + 1;
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    return line;
  }
  std::size_t end_offset() const { return m_next; }

 private:
  std::string_view m_text;
  std::size_t m_next;
};

// A scalar without its quotes; "\"" and "\\" are unescaped in a double-quoted one.
std::string unquote(std::string_view value) {
  value = text::trim_spaces(value);
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    return std::string(value.substr(1, value.size() - 2));
  }
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    std::string plain;
    const std::string_view inner = value.substr(1, value.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
      // A backslash takes the next character as it is, so "a\"b" in double quotes reads as a"b; a
      // backslash in last place is kept.
      if (inner[i] == '\\' && i + 1 < inner.size()) {
        ++i;
      }
      plain += inner[i];
    }
    return plain;
  }
  return std::string(value);
}

// The first `max_values` items of "[a, 'b, c', "d"]": commas inside quotes do not split.
std::vector<std::string> flow_list(std::string_view inner, std::size_t max_values) {
  std::vector<std::string> items;
  std::size_t start = 0;
  char quote = 0;
  // One step past the end reads as a comma, so the last item is flushed like the others; empty
  // items are dropped, so "[a,,b]" gives a and b.
  for (std::size_t i = 0; i <= inner.size(); ++i) {
    const char c = i < inner.size() ? inner[i] : ',';
    if (quote != 0) {
      if (c == '\\' && quote == '"') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ',') {
      std::string item = unquote(inner.substr(start, i - start));
      if (!item.empty()) {
        // The cap is checked only when one more non-empty item turns up, so a list of exactly
        // max_values items is read whole.
        if (items.size() >= max_values) {
          break;
        }
        items.push_back(std::move(item));
      }
      start = i + 1;
    }
  }
  return items;
}

FrontMatterField field_from(std::string_view name, std::string_view value, std::size_t max_values) {
  FrontMatterField field{std::string(name), {}, false};
  value = text::trim_spaces(value);
  // Only a value bracketed at both ends is a flow list, so "[a" stays one text. An empty value
  // stores nothing, which lets block-list items below it fill the field.
  if (value.size() >= 2 && value.front() == '[' && value.back() == ']') {
    field.is_list = true;
    field.values = flow_list(value.substr(1, value.size() - 2), max_values);
  } else if (!value.empty()) {
    field.values.push_back(unquote(value));
  }
  return field;
}

// "- item" (indented or not) as a block-list item.
std::optional<std::string_view> list_item(std::string_view line) {
  const std::string_view trimmed = text::trim_spaces(line);
  // A bare "-" is an empty item; unquote keeps it empty, so it is not stored.
  if (trimmed == "-") {
    return std::string_view{};
  }
  if (trimmed.starts_with("- ")) {
    return trimmed.substr(2);
  }
  return std::nullopt;
}

void read_field_line(std::string_view line, std::vector<FrontMatterField>& fields,
                     std::size_t max_values) {
  // An item belongs to the field above only while that field is a list or has no value; otherwise
  // the item is ignored. Items past max_values are dropped but still consumed, so they never
  // become fields.
  if (const auto item = list_item(line); item && !fields.empty()) {
    FrontMatterField& last = fields.back();
    if (last.is_list || last.values.empty()) {
      last.is_list = true;
      if (last.values.size() >= max_values) {
        return;
      }
      if (std::string value = unquote(*item); !value.empty()) {
        last.values.push_back(std::move(value));
      }
    }
    return;
  }
  // Indented list items were taken above, so any other indented line is skipped here.
  if (line.empty() || line.front() == ' ' || line.front() == '\t' || line.front() == '#') {
    return;  // a comment or a continuation we do not read
  }
  // Only the first colon splits, so "time: 10:30" gives the value "10:30"; a colon in first place
  // leaves no name and skips the line.
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return;
  }
  fields.push_back(
      field_from(text::trim_spaces(line.substr(0, colon)), line.substr(colon + 1), max_values));
}

}  // namespace

FrontMatter read_front_matter(std::string_view markdown, std::size_t max_values) {
  FrontMatter front_matter;
  const std::size_t start = markdown.starts_with(BYTE_ORDER_MARK) ? BYTE_ORDER_MARK.size() : 0;
  Lines lines(markdown, start);
  const std::optional<std::string_view> opening = lines.next();
  // The fence must start in the first column, although spaces may follow it. The short-circuit
  // makes front() safe, because the trimmed line already equals the fence.
  if (!opening || text::trim_spaces(*opening) != FRONT_MATTER_FENCE || opening->front() != '-') {
    front_matter.body_offset = start;
    return front_matter;
  }
  std::vector<FrontMatterField> fields;
  while (const std::optional<std::string_view> line = lines.next()) {
    if (text::closes_front_matter(*line)) {
      front_matter.present = true;
      front_matter.fields = std::move(fields);
      front_matter.body_offset = lines.end_offset();
      return front_matter;
    }
    read_field_line(*line, fields, max_values);
  }
  // Never closed: not a front matter, just a text that starts with a rule.
  front_matter.body_offset = start;
  return front_matter;
}

const FrontMatterField* find_field(const FrontMatter& front_matter, std::string_view name) {
  const auto found =
      std::find_if(front_matter.fields.begin(), front_matter.fields.end(),
                   [name](const FrontMatterField& field) { return field.name == name; });
  return found == front_matter.fields.end() ? nullptr : &*found;
}

std::optional<std::string> first_heading(std::string_view body) {
  Lines lines(body);
  std::string_view open_fence;
  std::string_view previous;  // the line before, when it may be a setext heading's text
  while (const std::optional<std::string_view> line = lines.next()) {
    const std::string_view fence = text::fence_of(*line);
    // Inside fenced code every line is skipped, headings included, until a line closes that fence.
    if (!open_fence.empty()) {
      if (text::closes_fence(*line, open_fence)) {
        open_fence = {};
      }
      continue;
    }
    if (!fence.empty()) {
      open_fence = fence;
      previous = {};
      continue;
    }
    if (const auto heading = text::atx_heading(*line)) {
      if (!heading->text.empty()) {
        return std::string(heading->text);
      }
      // A heading with no text ends any setext candidate, so the line below it cannot turn the
      // line before into a heading.
      previous = {};
      continue;
    }
    // A "---" or "===" line under a text line makes that text the heading, so it wins over a
    // front-matter-like rule.
    if (!previous.empty() && text::setext_level(*line) != 0) {
      return std::string(text::trim_spaces(previous));
    }
    previous = text::may_be_setext_text(*line) ? *line : std::string_view{};
  }
  return std::nullopt;
}

}  // namespace note_file
