#pragma once

// The sanitiser of the HTML that the Markdown renderer writes (raw HTML from the reply included).

#include <array>
#include <string>
#include <string_view>

namespace render {

// The tags and attributes the sanitiser keeps, and the URL schemes it keeps in href and src.
// The page checks inserted HTML against the same lists (static/js/reply.js); a unit test holds
// the two together.
inline constexpr std::array<std::string_view, 27> ALLOWED_TAGS = {
    "p",      "br", "hr",  "h1",    "h2",    "h3",    "h4",         "h5", "h6",
    "strong", "em", "b",   "i",     "code",  "pre",   "blockquote", "ul", "ol",
    "li",     "a",  "img", "table", "thead", "tbody", "tr",         "th", "td"};

struct TagAttrs {
  std::string_view tag;
  std::array<std::string_view, 4> attrs;
};

// Every tag not listed here has no allowed attribute.
inline constexpr std::array<TagAttrs, 2> ALLOWED_ATTRS = {{
    {"a", {"href", "title", "rel", "target"}},
    {"img", {"src", "alt", "title"}},
}};

inline constexpr std::array<std::string_view, 3> ALLOWED_SCHEMES = {"http", "https", "mailto"};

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
