#include "notes/search.h"

#include "text/unicode.h"
#include "text/utf8.h"

#include <cstring>

namespace notes {

namespace {

constexpr std::string_view ELLIPSIS = "…";
// How much of a snippet comes before the match, and how far a cut may move to reach a space.
constexpr std::size_t CONTEXT_BEFORE = 50;
constexpr std::size_t SNAP_DISTANCE = 20;

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// `pos` moved back by up to `count` characters.
std::size_t back(std::string_view text, std::size_t pos, std::size_t count) {
  while (count > 0 && pos > 0) {
    --pos;
    while (pos > 0 && is_continuation(text[pos])) {
      --pos;
    }
    --count;
  }
  return pos;
}

// `pos` moved forward by up to `count` characters.
std::size_t forward(std::string_view text, std::size_t pos, std::size_t count) {
  while (count > 0 && pos < text.size()) {
    text::decode_code_point(text, pos);
    --count;
  }
  return pos;
}

bool is_space_at(std::string_view text, std::size_t pos) {
  std::size_t next = pos;
  return text::is_whitespace(text::decode_code_point(text, next));
}

// The text between `begin` and `end` with whitespace runs made single spaces and trimmed, and
// an ellipsis on each side where the text goes on.
std::string tidy(std::string_view text, std::size_t begin, std::size_t end) {
  std::string out;
  if (begin > 0) {
    out += ELLIPSIS;
  }
  bool space = false;
  std::size_t pos = begin;
  while (pos < end) {
    const std::size_t start = pos;
    if (text::is_whitespace(text::decode_code_point(text, pos))) {
      space = true;
      continue;
    }
    if (space && !out.empty() && out != ELLIPSIS) {
      out += ' ';
    }
    space = false;
    out.append(text.substr(start, pos - start));
  }
  if (end < text.size()) {
    out += ELLIPSIS;
  }
  return out;
}

std::string snippet_between(std::string_view text, std::size_t begin, std::size_t end) {
  // Start after a space near the cut and end at one, so words stay whole.
  if (begin > 0) {
    for (std::size_t pos = begin, steps = 0; pos < end && steps < SNAP_DISTANCE; ++steps) {
      if (is_space_at(text, pos)) {
        begin = pos;
        break;
      }
      pos = forward(text, pos, 1);
    }
  }
  if (end < text.size()) {
    for (std::size_t pos = end, steps = 0; pos > begin && steps < SNAP_DISTANCE; ++steps) {
      pos = back(text, pos, 1);
      if (is_space_at(text, pos)) {
        end = pos;
        break;
      }
    }
  }
  return tidy(text, begin, end);
}

// glibc's memmem (two-way, vectorised) is several times faster than std::string::find on the
// long texts searched here.
std::size_t find_in(std::string_view haystack, std::string_view needle) {
  const void* found = ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size());
  return found == nullptr
             ? std::string_view::npos
             : static_cast<std::size_t>(static_cast<const char*>(found) - haystack.data());
}

}  // namespace

bool contains_folded(std::string_view text, std::string_view folded_query, std::string& scratch) {
  scratch.clear();
  text::append_folded(scratch, text);
  return find_in(scratch, folded_query) != std::string_view::npos;
}

std::optional<Match> find_folded(std::string_view text, std::string_view folded_query,
                                 std::string& scratch) {
  scratch.clear();
  text::append_folded(scratch, text);
  const std::size_t folded_begin = find_in(scratch, folded_query);
  if (folded_begin == std::string_view::npos) {
    return std::nullopt;
  }
  const std::size_t folded_end = folded_begin + folded_query.size();
  // Fold again character by character up to the match's end, to learn which characters of the
  // text its folded bytes came from.
  Match match{text.size(), text.size()};
  std::size_t folded = 0;
  std::size_t pos = 0;
  std::string piece;
  while (pos < text.size() && folded < folded_end) {
    const std::size_t start = pos;
    text::decode_code_point(text, pos);
    std::size_t length = pos - start;
    if (length > 1 || static_cast<unsigned char>(text[start]) >= 0x80) {
      piece = text::fold_case(text.substr(start, pos - start));
      length = piece.size();
    }
    if (folded + length > folded_begin && match.begin == text.size()) {
      match.begin = start;
    }
    folded += length;
    if (folded >= folded_end) {
      match.end = pos;
    }
  }
  if (match.begin == text.size()) {
    match.begin = match.end;
  }
  return match;
}

std::string snippet_around(std::string_view text, Match match) {
  const std::size_t begin = back(text, match.begin, CONTEXT_BEFORE);
  const std::size_t before = text::count_code_points(text.substr(begin, match.begin - begin));
  const std::size_t matched =
      text::count_code_points(text.substr(match.begin, match.end - match.begin));
  const std::size_t after =
      SNIPPET_LENGTH > before + matched ? SNIPPET_LENGTH - before - matched : 0;
  return snippet_between(text, begin, forward(text, match.end, after));
}

std::string leading_snippet(std::string_view text) {
  return snippet_between(text, 0, forward(text, 0, SNIPPET_LENGTH));
}

}  // namespace notes
