// Feeds every input to the passage splitter, with limits small enough that cutting, overlapping
// and joining all happen. The passages must lie in the text, in order, within the limit, with
// line numbers that match their text and no character cut in two. A failed check aborts, so
// libFuzzer keeps the input.

#include "search/passages.h"
#include "text/token_estimate.h"
#include "text/utf8.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "check failed: %s:\n%.*s\n", what,
               static_cast<int>(std::min<std::size_t>(text.size(), 4000)), text.data());
  std::abort();
}

// The 1-based line on which byte `offset` of `text` lies (CR LF, CR and LF each end a line).
std::size_t line_at(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) {
      ++line;
    }
  }
  return line;
}

// The characters of `text` with each line end counted as one.
std::size_t characters(std::string_view text) {
  std::size_t pairs = 0;
  for (std::size_t at = text.find("\r\n"); at != std::string_view::npos;
       at = text.find("\r\n", at + 2)) {
    ++pairs;
  }
  return text::count_code_points(text) - pairs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const search::SplitLimits limits{40, 8, 6};
  const auto spans = search::split_passages(text, limits);
  std::size_t previous_end = 0;
  std::size_t previous_begin = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const search::PassageSpan& span = spans[i];
    if (span.begin > span.end || span.end > text.size() || span.begin == span.end) {
      fail("a passage lies outside the text or is empty", text);
    }
    if (i > 0 && (span.begin <= previous_begin || span.end <= previous_end)) {
      fail("passages out of order", text);
    }
    const std::string_view body = text.substr(span.begin, span.end - span.begin);
    if (span.tokens != text::estimate_tokens(characters(body)) || span.tokens > limits.max_tokens) {
      fail("a passage's tokens are wrong or over the limit", text);
    }
    if (span.start_line > span.end_line || line_at(text, span.begin) != span.start_line ||
        line_at(text, span.end) != span.end_line) {
      fail("a passage's lines do not match its text", text);
    }
    if (text::is_valid_utf8(text) && !text::is_valid_utf8(body)) {
      fail("a passage cuts a character", text);
    }
    previous_begin = span.begin;
    previous_end = span.end;
  }
  return 0;
}
