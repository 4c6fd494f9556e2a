#pragma once

// Rendering of model replies to safe HTML for the page.

#include <string>
#include <string_view>

namespace render {

// Markdown in, sanitised HTML out. Never throws on any input. Safe from any thread.
std::string render_markdown_safe(std::string_view md_text);

}  // namespace render
