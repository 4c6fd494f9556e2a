#pragma once

// Small pieces of HTML text handling shared by the Markdown renderer and the sanitiser.

#include <cstddef>
#include <string>
#include <string_view>

namespace render {

// Appends `text` with '&', '<', '>' and '"' written as character references and NUL bytes as
// U+FFFD, so the result is safe both as element text and inside a double-quoted attribute.
void append_html_escaped(std::string& out, std::string_view text);

// Decodes the character reference starting at `s[amp]` (an '&'), the way a browser reads one
// inside an attribute value: named references need their ';' (and must be known names),
// numeric ones may omit it. Appends the UTF-8 text to `out` and returns the number of bytes the
// reference takes; returns 0 and appends nothing when there is no reference it can decode.
std::size_t decode_char_ref(std::string_view s, std::size_t amp, std::string& out);

// Length of the well-formed character reference at `s[amp]` (named and known, or numeric,
// ending in ';'), or 0 when there is none.
std::size_t char_ref_length(std::string_view s, std::size_t amp);

}  // namespace render
