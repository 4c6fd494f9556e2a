#pragma once

// Unicode character classes and the few Unicode-aware text operations the program needs. Input
// is UTF-8; a malformed sequence counts as U+FFFD, which belongs to none of the classes below.
// Every function here is pure and safe from any thread.

#include <string>
#include <string_view>

namespace text {

// True for Unicode whitespace (the White_Space property: tab, LF, CR, space, NBSP, NEL, the
// U+2000 spaces, the line and paragraph separators, U+3000, ...).
bool is_whitespace(char32_t cp) noexcept;

// True for a word character: a letter (Lu, Ll, Lt, Lm, Lo), a decimal digit or other numeric
// (Nd, Nl, No, or any character with a numeric value), or "_". Combining marks never are.
bool is_word_character(char32_t cp) noexcept;

// `utf8` without the Unicode whitespace at both ends; a view into the same bytes. Malformed
// bytes are never whitespace, so they are kept.
std::string_view trim_whitespace(std::string_view utf8) noexcept;

// Keeps the word characters, the whitespace and the ASCII characters listed in `also_keep`,
// drops every other character (malformed bytes included), then trims whitespace at both ends.
// The result is always well-formed UTF-8. Throws only std::bad_alloc.
std::string keep_word_characters(std::string_view utf8, std::string_view also_keep);

// True for a character that ends a line: LF, VT, FF, CR, NEL (U+0085) and the line and
// paragraph separators (U+2028, U+2029).
bool is_line_break(char32_t cp) noexcept;

// `utf8` with each character that ends a line (is_line_break) replaced by one space, so the
// result stays on one line; every other character, other whitespace included, stays as it is.
// Malformed bytes are kept unchanged. Throws only std::bad_alloc.
std::string replace_line_breaks(std::string_view utf8);

// Title-cases `utf8`: a cased letter that directly follows another cased letter is lower-cased,
// every other cased letter is title-cased, and all other characters stay as they are. Full case
// mappings apply ("ß" -> "Ss", "ﬁ" -> "Fi"), so the result may be longer. Malformed bytes are
// kept unchanged. Throws only std::bad_alloc.
std::string title_case(std::string_view utf8);

// Full Unicode case folding of `utf8` (ICU's default folding: "Straße" and "STRASSE" both fold
// to "strasse", the Kelvin sign to "k"), for comparing texts without regard to case. ASCII runs
// are folded directly, so mostly-ASCII text folds at memory speed. Malformed bytes are kept
// unchanged. Throws only std::bad_alloc.
std::string fold_case(std::string_view utf8);

// Appends the case folding of `utf8` to `out`; same rules as fold_case, without a new text.
void append_folded(std::string& out, std::string_view utf8);

}  // namespace text
