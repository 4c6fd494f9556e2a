#pragma once

// UTF-8 helpers that know nothing of the application.

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// U+FFFD REPLACEMENT CHARACTER in UTF-8: what stands for a byte or code point that cannot be
// kept.
inline constexpr std::string_view REPLACEMENT_UTF8 = "\xEF\xBF\xBD";

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF). Safe from any thread.
bool is_valid_utf8(std::string_view bytes) noexcept;

// Number of Unicode code points in `utf8`: every byte that is not a continuation byte counts
// once, so malformed input never throws. Safe from any thread.
std::size_t count_code_points(std::string_view utf8) noexcept;

// Decodes the code point starting at `pos`, advancing `pos` past it. Malformed sequences yield
// U+FFFD and advance by one byte. Precondition: pos < utf8.size().
char32_t decode_code_point(std::string_view utf8, std::size_t& pos) noexcept;

// `bytes` with every malformed sequence replaced by U+FFFD: one U+FFFD for each longest start
// of a well-formed sequence (at least one byte), as browsers and the JSON writer replace them.
// Well-formed input comes back unchanged. Safe from any thread.
std::string repair_utf8(std::string_view bytes);

// Appends the UTF-8 form of `cp`; a surrogate or a value above U+10FFFF is written as U+FFFD.
void append_utf8(std::string& out, char32_t cp);

}  // namespace text
