#pragma once

// Cutting a Markdown file into the passages the search indexes and hands out: sections split at
// headings, long sections cut into overlapping pieces at paragraph boundaries, tiny sections
// joined to a neighbour. Pure and safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace search {

// What goes between the headings of a heading path: " › " (U+203A with a space each side).
inline constexpr std::string_view HEADING_SEPARATOR = " \u203A ";

// How large passages are, in tokens as the context preview estimates them (text::estimate_tokens
// of the code points).
struct SplitLimits {
  // A section longer than this is cut into pieces of at most this many tokens (a single line
  // longer than this is cut too, between characters).
  std::size_t max_tokens = 400;
  // Each piece after the first begins with the last paragraphs of the one before, as long as
  // they take at most this many tokens.
  std::size_t overlap_tokens = 60;
  // A section (or piece) shorter than this joins the one before or after it, when the two fit
  // in max_tokens.
  std::size_t min_tokens = 50;
};

// One passage of a file.
struct PassageSpan {
  // The headings the passage lies under, outermost first, joined by HEADING_SEPARATOR ("Week 3 ›
  // Eigenvalues › Diagonalisation"); empty before the first heading. A passage made of several
  // sections takes the heading path of its longest one.
  std::string heading;
  // Every heading of the passage's sections and of the sections above them, each once, one per
  // line: what the index weighs as headings.
  std::string headings;
  // The passage's first and last line in the file, 1-based, as the file is on disk (a CR LF, a
  // lone CR and a LF each end one line).
  std::size_t start_line = 0;
  std::size_t end_line = 0;
  // Where its text lies in the file's text: [begin, end), from the start of its first line (or
  // the character where a cut line goes on) to the end of its last, without the line end.
  std::size_t begin = 0;
  std::size_t end = 0;
  // The estimated tokens of that text, each line end counted as one character (as in the text
  // the context scan reads, where every line end is "\n").
  std::size_t tokens = 0;
};

// The passages of `markdown`, in the order of the file. A leading front matter ("---" ...
// "---" or "...") is no passage; nor are blank lines at the start or end of a passage, nor a
// file that holds nothing else. Headings are ATX ("#" to "######") and setext ("===", "---"
// under a paragraph) headings outside fenced code; a cut falls between paragraphs and, where it
// can, never inside a fenced code block or a "$$" display formula. Never throws but
// std::bad_alloc; any bytes are accepted.
std::vector<PassageSpan> split_passages(std::string_view markdown, const SplitLimits& limits = {});

}  // namespace search
