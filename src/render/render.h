#pragma once

// Rendering of model replies to safe HTML for the page.

#include "text/json.h"

#include <string>
#include <string_view>

namespace render {

// A reply rendered for the page: its sanitised HTML, and beside it (never in it) the languages
// its code blocks were written in: a list with one entry per code block of the Markdown, in
// block order (a text, or null when the fence names none or names something that is not a plain
// language name; empty when the reply is shown as escaped text). A raw HTML <pre><code> in the
// reply itself has no entry, so the page uses the list only when it has as many entries as the
// HTML has code blocks.
struct RenderedReply {
  std::string html;
  text::Json code_languages = text::Json::array();
};

// Markdown in, sanitised HTML and its code languages out. Never throws on any input. Safe from
// any thread.
RenderedReply render_reply(std::string_view md_text);

// Markdown in, sanitised HTML out: render_reply's HTML. Never throws on any input. Safe from any
// thread.
std::string render_markdown_safe(std::string_view md_text);

}  // namespace render
