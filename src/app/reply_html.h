#pragma once

// The HTML a reply is shown with, the same for every route that sends one.

#include "render/render.h"
#include "text/json.h"

#include <string>
#include <string_view>

namespace app {

// Which part of a reply's content its HTML shows.
enum class ReplyPart {
  Whole,   // the content as the model wrote it, reasoning included (POST /api/chat)
  Answer,  // the answer without its reasoning, as model::answer_of tells them
};

// The Markdown shown of a reply whose content is `content`: `part` of it, or the empty text when
// the content is not text.
std::string shown_markdown(const text::Json& content, ReplyPart part);

// A reply's HTML: `markdown` rendered and sanitised, with the languages of its code blocks
// beside it (render::render_reply). Never throws on any input.
render::RenderedReply reply_html(std::string_view markdown);

}  // namespace app
