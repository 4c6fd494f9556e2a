#include "app/render.h"

#include "app/html_text.h"
#include "app/markdown.h"
#include "app/sanitize.h"

namespace app {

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
    append_escaped(pre, md_text);
    pre += "</pre>";
    return pre;
  } catch (...) {
    return {};  // allocation failure: the page still has the reply's Markdown
  }
}

}  // namespace app
