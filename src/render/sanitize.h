#pragma once

// The sanitiser of the HTML that the Markdown renderer writes (raw HTML from the reply included).

#include <string>
#include <string_view>

namespace render {

// One linear pass that reads `html` the way a browser's tokenizer does and writes new HTML:
// - an allowed tag is rebuilt from its lower-case name and its allowed attributes only, each
//   value decoded, then escaped and double-quoted; `href` and `src` are kept only when the URL
//   is relative or its scheme is http, https or mailto;
// - a tag that is not allowed, start or end, is written as escaped text (it shows as typed);
// - comments, and the bogus forms a browser reads as comments (<!...>, <?...>, </ x>), are
//   dropped;
// - in text, '<' and '>' are escaped, '&' too unless it starts a well-formed character
//   reference.
// The only tags in the result are allowed ones with values written here. Never throws but for
// allocation failure; safe from any thread.
std::string sanitize_html(std::string_view html);

}  // namespace render
