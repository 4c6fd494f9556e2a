// Feeds every input to render_markdown_safe and to sanitize_html, and checks the HTML that comes
// back with a reader of its own: each tag must be allowed, each attribute allowed for its tag,
// each href and src relative or http, https or mailto, and sanitising the result again must
// change nothing. A failed check aborts, so libFuzzer keeps the input.

#include "render/render.h"
#include "render/sanitize.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Keep the count equal to the names listed: any extra slot would hold an empty view, and an empty
// tag name such as in "<>" would then pass.
constexpr std::array<std::string_view, 27> TAGS = {
    "p",      "br", "hr",  "h1",    "h2",    "h3",    "h4",         "h5", "h6",
    "strong", "em", "b",   "i",     "code",  "pre",   "blockquote", "ul", "ol",
    "li",     "a",  "img", "table", "thead", "tbody", "tr",         "th", "td"};

// Prints the position and at most the first 4000 bytes, then aborts so libFuzzer records the
// input.
[[noreturn]] void fail(const char* what, std::string_view html, std::size_t pos) {
  std::fprintf(stderr, "check failed: %s at byte %zu of:\n%.*s\n", what, pos,
               static_cast<int>(std::min<std::size_t>(html.size(), 4000)), html.data());
  std::abort();
}

// Only a and img may carry attributes; any attribute on another tag fails the check.
bool attr_allowed(std::string_view tag, std::string_view attr) {
  if (tag == "a") {
    return attr == "href" || attr == "title" || attr == "rel" || attr == "target";
  }
  if (tag == "img") {
    return attr == "src" || attr == "alt" || attr == "title";
  }
  return false;
}

// The value as a browser reads it. Our writer uses only these four references in values.
std::string decode_value(std::string_view value, std::string_view html, std::size_t pos) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '&') {
      out += value[i];
      continue;
    }
    const std::size_t semi = value.find(';', i);
    // With no ';' after the '&', ref is the lone "&", which matches none of the four names and
    // fails.
    const std::string_view ref = value.substr(i, semi == std::string_view::npos ? 1 : semi - i + 1);
    if (ref == "&amp;") {
      out += '&';
    } else if (ref == "&lt;") {
      out += '<';
    } else if (ref == "&gt;") {
      out += '>';
    } else if (ref == "&quot;") {
      out += '"';
    } else {
      fail("unexpected character reference in a value", html, pos + i);
    }
    // Skips the rest of the reference: for "a&amp;b" i moves from the '&' to the ';', and the
    // loop's ++i then reaches 'b'.
    i += ref.size() - 1;
  }
  return out;
}

bool url_allowed(std::string url) {
  const auto keep = [](char c) { return static_cast<unsigned char>(c) > 0x20; };
  // Strips leading and trailing spaces and control bytes, then every tab and line break, as a
  // browser does: " java\tscript:x" becomes "javascript:x".
  url.erase(url.begin(), std::find_if(url.begin(), url.end(), keep));
  url.erase(std::find_if(url.rbegin(), url.rend(), keep).base(), url.end());
  std::erase_if(url, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
  const std::size_t colon = url.find(':');
  // No colon means a relative URL.
  if (colon == std::string::npos) {
    return true;
  }
  std::string scheme = url.substr(0, colon);
  const bool is_scheme =
      !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0])) &&
      std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      });
  // Text before the colon that is not a valid scheme, such as "./a" in "./a:b" or "1x", makes the
  // whole URL a relative path.
  if (!is_scheme) {
    return true;
  }
  // Schemes match case-insensitively, so "HTTPS:" passes.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// Reads a tag at html[pos] == '<' in the only form the sanitiser writes; returns the position
// after its '>'.
std::size_t check_tag(std::string_view html, std::size_t pos) {
  std::size_t i = pos + 1;
  const bool is_end = i < html.size() && html[i] == '/';
  i += is_end ? 1 : 0;
  const std::size_t name_start = i;
  while (i < html.size() && std::isalnum(static_cast<unsigned char>(html[i]))) {
    ++i;
  }
  const std::string_view name = html.substr(name_start, i - name_start);
  if (std::find(TAGS.begin(), TAGS.end(), name) == TAGS.end()) {
    fail("tag not on the allow-list", html, pos);
  }
  // Attributes appear only on start tags, each after exactly one space; names are lowercase a-z
  // only.
  while (i < html.size() && html[i] == ' ' && !is_end) {
    const std::size_t attr_start = ++i;
    while (i < html.size() && html[i] >= 'a' && html[i] <= 'z') {
      ++i;
    }
    const std::string_view attr = html.substr(attr_start, i - attr_start);
    if (!attr_allowed(name, attr)) {
      fail("attribute not allowed", html, attr_start);
    }
    if (html.substr(i, 2) != "=\"") {
      fail("attribute without a double-quoted value", html, i);
    }
    i += 2;
    // The value ends at the next '"', so any quote inside it must be written as &quot;.
    const std::size_t value_end = html.find('"', i);
    if (value_end == std::string_view::npos) {
      fail("unterminated value", html, i);
    }
    const std::string_view value = html.substr(i, value_end - i);
    if (value.find_first_of("<>") != std::string_view::npos) {
      fail("raw angle bracket in a value", html, i);
    }
    // The scheme is checked on the decoded value, so an entity cannot hide it.
    if ((attr == "href" || attr == "src") && !url_allowed(decode_value(value, html, i))) {
      fail("URL with a scheme that is not allowed", html, i);
    }
    i = value_end + 1;
  }
  // A self-closing form such as "<br/>" stops here and fails as malformed.
  if (i >= html.size() || html[i] != '>') {
    fail("malformed tag", html, pos);
  }
  return i + 1;
}

void check_html(std::string_view html) {
  // A '<' always starts a tag, and a raw '>' in text fails, so text must carry both as references.
  for (std::size_t i = 0; i < html.size();) {
    if (html[i] == '<') {
      i = check_tag(html, i);
    } else if (html[i] == '>') {
      fail("raw '>' in text", html, i);
    } else {
      ++i;
    }
  }
  const std::string again = render::sanitize_html(html);
  if (again != html) {
    // Shows the re-sanitised text, with no position.
    fail("sanitising the output again changed it", again, 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_html(render::render_markdown_safe(input));
  check_html(render::sanitize_html(input));
  return 0;
}
