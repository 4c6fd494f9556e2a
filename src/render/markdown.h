#pragma once

// The Markdown converter: md4c's parser driven by a renderer of ours.

#include <optional>
#include <string>
#include <string_view>

namespace render {

// Converts Markdown to HTML, not yet sanitised: CommonMark with tables, newline-to-break, raw
// HTML written through as it is, math kept as text (see markdown_math.h), code blocks without
// a class and table cells without alignment. Returns nullopt when md4c is not used or was
// stopped: the text is longer than 64 KiB, its brackets nest deeper than 32 or would cost md4c
// too much work (lines times brackets in a paragraph), or the HTML would outgrow its budget
// (1 MiB, or 32 times the input when that is more). Safe from any thread.
std::optional<std::string> markdown_to_html(std::string_view md);

}  // namespace render
