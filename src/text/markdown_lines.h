#pragma once

// The line-level Markdown rules the passage splitter and the note reader need: headings (ATX
// and setext), code fences, display formulas and a leading front matter. Lines exclude their line
// end. All functions are pure and safe from any thread.

#include <cstddef>
#include <optional>
#include <string_view>

namespace text {

// `text` without spaces and tabs at both ends.
std::string_view trim_spaces(std::string_view text) noexcept;

// The fence that `line` opens or closes ("```" or "~~~", three or more, indented at most three
// spaces), or an empty view.
std::string_view fence_of(std::string_view line) noexcept;

// True when `line` closes a fence opened by `open`: the same mark, at least as long, nothing
// after it but spaces.
bool closes_fence(std::string_view line, std::string_view open) noexcept;

// An ATX heading: its level (1 to 6) and its text, trimmed, closing "#"s removed.
struct AtxHeading {
  int level = 0;
  std::string_view text;
};

// The ATX heading `line` is ("# Title", "## Title ##", at most three spaces before), or nothing.
std::optional<AtxHeading> atx_heading(std::string_view line) noexcept;

// The level of the setext heading `line` underlines: 1 for "===", 2 for "---" (at most three
// spaces before, nothing but the one mark and trailing spaces), otherwise 0.
int setext_level(std::string_view line) noexcept;

// True when `line` may be text of a setext heading: not blank, not indented code, and not the
// start of another kind of block (quote, list item, table row, HTML).
bool may_be_setext_text(std::string_view line) noexcept;

// True when `line` opens a display formula that it does not also close ("$$" alone, or "$$"
// followed by the start of a formula).
bool opens_display_math(std::string_view line) noexcept;

// True when `line` closes an open display formula (it ends in "$$").
bool closes_display_math(std::string_view line) noexcept;

// True for the first line of a front matter ("---" after an optional byte-order mark).
bool opens_front_matter(std::string_view first_line) noexcept;

// True for a line that closes a front matter ("---" or "...", not indented).
bool closes_front_matter(std::string_view line) noexcept;

}  // namespace text
