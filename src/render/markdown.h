#pragma once

// The Markdown converter: md4c's parser driven by a renderer of ours.

#include "text/json.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace render {

// The longest language name a code fence may give.
inline constexpr std::size_t MAX_CODE_LANGUAGE_CHARS = 32;

// The language a code fence's info string names: its first word, when that is a short token
// (at most MAX_CODE_LANGUAGE_CHARS) of ASCII letters, digits and `_+#.-`; nullopt for anything
// else, so that no name can carry markup or script to the page.
std::optional<std::string> code_language(std::string_view info);

// Converts Markdown to HTML, not yet sanitised: CommonMark with tables, newline-to-break, raw
// HTML written through as it is, math kept as text (see markdown_math.h), code blocks without
// a class and table cells without alignment. Returns nullopt when md4c is not used or was
// stopped: the text is longer than 64 KiB, its brackets nest deeper than 32 or would cost md4c
// too much work (lines times brackets in a paragraph), or the HTML would outgrow its budget
// (1 MiB, or 32 times the input when that is more). When `code_languages` is given it becomes a
// list with one entry per code block written, in the order of the HTML: the language of its
// fence (code_language), or null for an indented block or a fence that names none. Safe from
// any thread.
std::optional<std::string> markdown_to_html(std::string_view md,
                                            text::Json* code_languages = nullptr);

}  // namespace render
