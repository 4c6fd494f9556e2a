/*
 * Picks which part of a reply's stored content to show as Markdown, and renders Markdown through
 * render::render_reply.
 */
#include "app/reply_html.h"

#include "model/stream_reply.h"

namespace app {

std::string shown_markdown(const text::Json& content, ReplyPart part) {
  if (!content.is_string()) {
    return {};
  }
  const auto& markdown = content.get_ref<const std::string&>();
  // Content that is not a string, such as null, shows as empty text.
  return part == ReplyPart::Answer ? model::answer_of(markdown) : markdown;
}

render::RenderedReply reply_html(std::string_view markdown) {
  return render::render_reply(markdown);
}

}  // namespace app
