#include "render/render.h"

#include "render/html_text.h"
#include "render/markdown.h"
#include "render/sanitize.h"

namespace render {

namespace {

// The HTML of `md_text`, and the languages of its code blocks into `code_languages` when given.
std::string render_html(std::string_view md_text, text::Json* code_languages) {
  if (md_text.empty()) {
    return {};
  }
  try {
    if (std::optional<std::string> html = markdown_to_html(md_text, code_languages)) {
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

}  // namespace

RenderedReply render_reply(std::string_view md_text) {
  RenderedReply rendered;
  rendered.html = render_html(md_text, &rendered.code_languages);
  if (!rendered.code_languages.is_array()) {
    rendered.code_languages = text::Json::array();
  }
  return rendered;
}

std::string render_markdown_safe(std::string_view md_text) {
  return render_html(md_text, nullptr);
}

}  // namespace render
