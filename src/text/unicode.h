#pragma once

// Unicode character classes and the few Unicode-aware text operations the program needs. Input
// is UTF-8; malformed sequences count as U+FFFD, which belongs to none of the classes below.

#include <string>
#include <string_view>

namespace text {

// True for Unicode whitespace (the White_Space property: tab, LF, CR, space, NBSP, the U+2000
// spaces, U+3000, ...). Safe from any thread.
bool is_whitespace(char32_t cp) noexcept;

// `utf8` without the Unicode whitespace at both ends; a view into the same bytes. Malformed
// bytes are never whitespace, so they are kept. Safe from any thread.
std::string_view trim_whitespace(std::string_view utf8) noexcept;

}  // namespace text
