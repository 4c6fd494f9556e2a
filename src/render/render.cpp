#include "render/render.h"

#include "render/html_text.h"
#include "render/markdown.h"
#include "render/sanitize.h"

namespace render {

std::string render_markdown_safe(std::string_view md_text) {
  if (md_text.empty()) {
    return {};
  }
  try {
    if (std::optional<std::string> html = markdown_to_html(md_text)) {
      return sanitize_html(*html);
    }
    // md4c was not used or was stopped: the reply as escaped text, always safe and readable.
    std::string pre = "<pre>";
    append_html_escaped(pre, md_text);
    pre += "</pre>";
    return pre;
  } catch (...) {
    return {};  // allocation failure: the page still has the reply's Markdown
  }
}

}  // namespace render
