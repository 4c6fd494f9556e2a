/*
 * Checks render_markdown_safe, which turns a reply's Markdown into HTML. It escapes tags outside
 * the allowed list, strips event handlers, unsafe link targets and comments, and shows text the
 * converter refuses as escaped <pre> text. render_reply must produce the same HTML together with
 * one language entry per code block. StreamRenderer hands out those entries with each appended
 * piece of HTML as a reply arrives in parts, and finish gives the last piece.
 */
#include "render/render.h"

#include "render/markdown.h"
#include "render/stream_render.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// name labels the trace, and expected is the exact HTML for md.
struct Case {
  const char* name;
  std::string md;
  std::string expected;
};

// Elements outside the list are escaped as text rather than dropped. Forbidden attributes and link
// targets are removed while the element stays, so a javascript: link keeps a bare <a> with its
// text. Schemes hidden behind character references, a line feed, a tab or a leading space are
// still refused. An e-mail autolink gets a mailto: href. A removed comment leaves both surrounding
// spaces, giving "a  b".
TEST(RenderMarkdownSafe, RendersRepliesSafely) {
  const Case cases[] = {
      {"script element shows as text", "Look: <script>alert(1)</script>",
       "<p>Look: &lt;script&gt;alert(1)&lt;/script&gt;</p>\n"},
      {"script block shows as text", "<script>\nalert(1)\n</script>",
       "&lt;script&gt;\nalert(1)\n&lt;/script&gt;\n"},
      {"event handler removed", "<img src=\"x.png\" onerror=\"alert(1)\">",
       "<img src=\"x.png\">\n"},
      {"javascript link keeps its text", "[click me](javascript:alert(1))",
       "<p><a>click me</a></p>\n"},
      {"entity-obfuscated scheme", "[a](&#106;avascript:alert(1)) [b](javascript&colon;x)",
       "<p><a>a</a> <a>b</a></p>\n"},
      {"whitespace-obfuscated scheme",
       "<a href=\"java&#x0A;script:x\">a</a> <a href=\" java\tscript:x\">b</a>",
       "<p><a>a</a> <a>b</a></p>\n"},
      {"link kept", "[site](https://example.org)",
       "<p><a href=\"https://example.org\">site</a></p>\n"},
      {"autolink kept", "<https://example.org> <a@b.org>",
       "<p><a href=\"https://example.org\">https://example.org</a> "
       "<a href=\"mailto:a@b.org\">a@b.org</a></p>\n"},
      {"line break in a paragraph", "first line\nsecond line",
       "<p>first line<br>\nsecond line</p>\n"},
      {"code without class", "```js\nlet a = '<b>';\n```",
       "<pre><code>let a = '&lt;b&gt;';\n</code></pre>\n"},
      {"table without align or style", "| a | b |\n|:-:|--:|\n| 1 | 2 |",
       "<table>\n<thead>\n<tr>\n<th>a</th>\n<th>b</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n"
       "<td>1</td>\n<td>2</td>\n</tr>\n</tbody>\n</table>\n"},
      {"raw table attributes removed",
       "<table style=\"x\"><tr><td align=\"left\">1</td></tr></table>",
       "<table><tr><td>1</td></tr></table>\n"},
      {"two lists", "- a\n\n1. b", "<ul>\n<li>a</li>\n</ul>\n<ol>\n<li>b</li>\n</ol>\n"},
      {"comments removed", "a <!-- secret --> b\n\n<!--\nblock\n-->\n\nc",
       "<p>a  b</p>\n\n<p>c</p>\n"},
      {"math kept", "$E = mc^2$", "<p>\\(E = mc^2\\)</p>\n"},
      {"tags outside the list escaped", "<div class=\"x\"><span>a</span></div>",
       "&lt;div class=&quot;x&quot;&gt;&lt;span&gt;a&lt;/span&gt;&lt;/div&gt;\n"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render::render_markdown_safe(c.md), c.expected);
  }
}

// Forty nested "[" are past the nesting the converter accepts, and 70 KiB is past its input limit.
// In both cases the reply becomes a <pre> block of escaped text, so "<script>" and the onclick
// show only as text.
TEST(RenderMarkdownSafe, ShowsTextMd4cIsNotUsedForAsEscapedPre) {
  const std::string deep = std::string(40, '[') + "<script>" + std::string(40, ']');
  EXPECT_EQ(render::render_markdown_safe(deep),
            "<pre>" + std::string(40, '[') + "&lt;script&gt;" + std::string(40, ']') + "</pre>");

  std::string long_reply(70 * 1024, 'a');
  long_reply += " <b onclick=x>";
  const std::string html = render::render_markdown_safe(long_reply);
  // rfind from position 0 checks that the HTML starts with "<pre>".
  EXPECT_EQ(html.rfind("<pre>", 0), 0U);
  EXPECT_NE(html.find("&lt;b onclick=x&gt;</pre>"), std::string::npos);
}

// The languages of a reply's code blocks travel beside its HTML: one entry per code block in
// block order, null where no plain language name is given, and never anything in the HTML.
TEST(RenderReply, ListsTheLanguageOfEachCodeBlockInBlockOrder) {
  using text::Json;
  // expected is a JSON array with one string or null for each code block, in block order.
  struct LanguageCase {
    const char* name;
    std::string md;
    Json expected;
  };
  // A name of exactly MAX_CODE_LANGUAGE_CHARS characters is kept; one character more gives null.
  const std::string long_name(render::MAX_CODE_LANGUAGE_CHARS, 'a');
  // Only the first word of the info string counts. Names made of ASCII letters, digits and "#_-.+"
  // are kept, while markup, quotes, entities, backslash escapes and non-ASCII letters give null.
  // Unnamed and indented blocks still take a null entry, and code inside list items and quotes is
  // counted too.
  const LanguageCase cases[] = {
      {"no code", "Just *text* and `inline code`.", Json::array()},
      {"named, unnamed, indented and tilde fences in order",
       "```python\nprint(1)\n```\n\n```\nplain\n```\n\n    indented\n\n~~~c++\nint x;\n~~~\n",
       {"python", nullptr, nullptr, "c++"}},
      {"the first word of the info string", "```js {.line-numbers} title=\"a\"\nx\n```", {"js"}},
      {"every character a name may hold", "```C#_objective-c.v2+\nx\n```", {"C#_objective-c.v2+"}},
      {"code in a list and in a quote",
       "- item\n\n  ```rust\n  fn f() {}\n  ```\n\n> ```go\n> x\n> ```",
       {"rust", "go"}},
      {"markup in the name", "```<img/src=x/onerror=alert(1)>\nx\n```", {nullptr}},
      {"a quote in the name", "```py\"onclick=\"x\nx\n```", {nullptr}},
      {"an entity in the name", "```py&quot;x\nx\n```", {nullptr}},
      {"an escape in the name", "```py\\*\nx\n```", {nullptr}},
      {"a name not ASCII", "```pyth\u00f6n\nx\n```", {nullptr}},
      {"a name as long as allowed", "```" + long_name + "\nx\n```", {long_name}},
      {"a name too long", "```" + long_name + "b\nx\n```", {nullptr}},
      {"a reply shown as escaped text has no code blocks",
       std::string(70 * 1024, 'a') + "\n\n```python\nx\n```", Json::array()},
  };
  for (const LanguageCase& c : cases) {
    SCOPED_TRACE(c.name);
    const render::RenderedReply rendered = render::render_reply(c.md);
    EXPECT_EQ(rendered.code_languages, c.expected);
    // render_reply's HTML must equal render_markdown_safe's for the same input, so listing
    // languages never changes the HTML. Neither a class attribute nor an injected handler may
    // appear in it.
    EXPECT_EQ(rendered.html, render::render_markdown_safe(c.md));
    EXPECT_EQ(rendered.html.find("class"), std::string::npos) << rendered.html;
    EXPECT_EQ(rendered.html.find("onerror"), std::string::npos) << rendered.html;
  }
}

// Each update lists only the blocks in its own appended HTML. The first update lists "python"
// alone, and finish lists the unnamed block's null and "bash" without repeating "python".
TEST(RenderReply, StreamedAppendsCarryTheLanguagesOfTheirOwnBlocks) {
  render::StreamRenderer renderer;
  renderer.feed("Intro.\n\n```python\nx = 1\n```\n");
  const render::HtmlUpdate first = renderer.take_update();
  EXPECT_EQ(first.append_languages, (text::Json{"python"}));
  renderer.feed("Between.\n\n```\nplain\n```\nThen:\n\n```bash\nls\n```\n");
  const render::HtmlUpdate last = renderer.finish();
  EXPECT_EQ(last.append_languages, (text::Json{nullptr, "bash"}));
}

}  // namespace
