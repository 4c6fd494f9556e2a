/*
 * Checks markdown_to_html, which returns optional HTML: the elements its dialect writes, how
 * $...$, $$...$$ and \(...\) math reach the page as \(...\) and \[...\] spans, where dollars stay
 * plain text, and the inputs for which it returns nullopt instead of HTML. Raw HTML and character
 * references are written through unchanged, so removing unsafe markup is left to the sanitiser.
 */
#include "render/markdown.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One row of a table: name labels the trace, md is the input, and expected is the exact HTML,
// newlines included.
struct Case {
  const char* name;
  std::string md;
  std::string expected;
};

// A refused input becomes "(not converted)", which matches no expected HTML, so a case that should
// convert but is refused fails with a readable value.
std::string convert(const std::string& md) {
  return render::markdown_to_html(md).value_or("(not converted)");
}

// A single newline becomes <br>, the same as a two-space hard break. Fenced code drops its info
// string, and alignment markers give no table attributes. Strikethrough and task lists stay plain
// text. The NUL case is built with an explicit length of 3 so the NUL survives, and its expected
// text is split into two literals so that "b" is not read as part of the \xBD escape.
TEST(Markdown, WritesTheElementsOfTheDialect) {
  const Case cases[] = {
      {"newline becomes a break", "one\ntwo", "<p>one<br>\ntwo</p>\n"},
      {"hard break", "one  \ntwo", "<p>one<br>\ntwo</p>\n"},
      {"emphasis", "*a* **b** `c`", "<p><em>a</em> <strong>b</strong> <code>c</code></p>\n"},
      {"headings", "# A\n###### F", "<h1>A</h1>\n<h6>F</h6>\n"},
      {"fenced code keeps no language class", "```python\nif a < b:\n```",
       "<pre><code>if a &lt; b:\n</code></pre>\n"},
      {"indented code", "    x = 1", "<pre><code>x = 1\n</code></pre>\n"},
      {"an unordered then an ordered list stay two lists", "- a\n- b\n\n1. c\n2. d",
       "<ul>\n<li>a</li>\n<li>b</li>\n</ul>\n<ol>\n<li>c</li>\n<li>d</li>\n</ol>\n"},
      {"two bullet kinds stay two lists", "- a\n+ b",
       "<ul>\n<li>a</li>\n</ul>\n<ul>\n<li>b</li>\n</ul>\n"},
      {"table without alignment", "| a | b |\n|:--|--:|\n| 1 | 2 |",
       "<table>\n<thead>\n<tr>\n<th>a</th>\n<th>b</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n"
       "<td>1</td>\n<td>2</td>\n</tr>\n</tbody>\n</table>\n"},
      {"blockquote and rule", "> q\n\n---", "<blockquote>\n<p>q</p>\n</blockquote>\n<hr>\n"},
      {"link with title", "[a](/x \"T\")", "<p><a href=\"/x\" title=\"T\">a</a></p>\n"},
      {"link values escaped", "[a](/x?a=1&b=\"2\")",
       "<p><a href=\"/x?a=1&amp;b=&quot;2&quot;\">a</a></p>\n"},
      {"link entity left for the sanitiser", "[a](&#106;s:x)",
       "<p><a href=\"&#106;s:x\">a</a></p>\n"},
      {"image alt from all its text", "![a *b* <i>c</i> &copy;](/i.png \"T\")",
       "<p><img src=\"/i.png\" title=\"T\" alt=\"a b &lt;i&gt;c&lt;/i&gt; &copy;\"></p>\n"},
      {"nested image", "![a ![b](/b)](/a)", "<p><img src=\"/a\" alt=\"a b\"></p>\n"},
      {"raw HTML written through", "a <b onclick=\"x\">b</b>", "<p>a <b onclick=\"x\">b</b></p>\n"},
      {"raw HTML block written through", "<div>\n<script>x</script>\n</div>",
       "<div>\n<script>x</script>\n</div>\n"},
      {"text escaped", "a < b & \"c\"", "<p>a &lt; b &amp; &quot;c&quot;</p>\n"},
      {"entity as written", "&copy; &#169; &amp;", "<p>&copy; &#169; &amp;</p>\n"},
      {"NUL replaced", std::string("a\0b", 3),
       "<p>a\xEF\xBF\xBD"
       "b</p>\n"},
      {"no strikethrough", "~~a~~", "<p>~~a~~</p>\n"},
      {"no task list", "- [ ] a", "<ul>\n<li>[ ] a</li>\n</ul>\n"},
      {"empty", "", ""},
  };
  // SCOPED_TRACE adds the case name to every failure raised inside this iteration.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(convert(c.md), c.expected);
  }
}

// For these inputs the expected HTML is balanced, and the characters after the link do not appear
// in it.
TEST(Markdown, KeepsTheHtmlBalancedWhenMd4cIsNot) {
  // md4c 0.4.8 leaves spans it never entered on these inputs.
  EXPECT_EQ(convert("[](*)*"), "<p><a href=\"*\"></a></p>\n");
  EXPECT_EQ(convert("[]($$)$$"), "<p><a href=\"$$\"></a></p>\n");
}

// Inside math, underscores and stars are not emphasis and backslashes stay as written. A display
// span over several lines is joined into one, so "\[\nx = 1\n\]" gives "\[x = 1 \]". "<" is still
// escaped, and a lone "$" inside \(...\) is written as "\$".
TEST(Markdown, KeepsMathIntactForThePage) {
  const Case cases[] = {
      {"inline dollars", "so $x^2$ here", "<p>so \\(x^2\\) here</p>\n"},
      {"display dollars", "$$\\sum_i x_i$$", "<p>\\[\\sum_i x_i\\]</p>\n"},
      {"underscores are not emphasis", "\\(a_b + c_d\\)", "<p>\\(a_b + c_d\\)</p>\n"},
      {"stars are not emphasis", "$a*b*c$", "<p>\\(a*b*c\\)</p>\n"},
      {"double backslash kept", "\\[ a \\\\ b \\]", "<p>\\[ a \\\\ b \\]</p>\n"},
      {"display over lines", "\\[\nx = 1\n\\]", "<p>\\[x = 1 \\]</p>\n"},
      {"escaped in the HTML", "$a<b$", "<p>\\(a&lt;b\\)</p>\n"},
      {"dollar inside \\( escaped for md4c", "\\(\\text{a} $ b\\)",
       "<p>\\(\\text{a} \\$ b\\)</p>\n"},
      {"in a list item", "- $x$ and \\(y\\)", "<ul>\n<li>\\(x\\) and \\(y\\)</li>\n</ul>\n"},
      {"in a table", "| a |\n|---|\n| $x_1$ |",
       "<table>\n<thead>\n<tr>\n<th>a</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td>\\(x_1\\)</td>\n"
       "</tr>\n</tbody>\n</table>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(convert(c.md), c.expected);
  }
}

// Prices such as "$5", "$20 and $30" and "$20-$30" stay text, as do "$ x$", three dollars and a
// dollar in a link target. A pair cannot span a blank line. Empty or unclosed \( and \[ lose their
// backslashes like ordinary Markdown escapes, and "\$" becomes "$".
TEST(Markdown, LeavesDollarsThatAreNotMathAsText) {
  const Case cases[] = {
      {"a lone price", "It costs $5.", "<p>It costs $5.</p>\n"},
      {"two prices", "between $20 and $30", "<p>between $20 and $30</p>\n"},
      {"a price range", "$20-$30", "<p>$20-$30</p>\n"},
      {"space after the opener", "$ x$", "<p>$ x$</p>\n"},
      {"escaped dollar", "\\$5 and \\$6", "<p>$5 and $6</p>\n"},
      {"three dollars", "$$$x$$$", "<p>$$$x$$$</p>\n"},
      {"not across a blank line", "$a\n\nb$", "<p>$a</p>\n<p>b$</p>\n"},
      {"empty brackets", "\\(\\) \\[\\]", "<p>() []</p>\n"},
      {"unclosed bracket", "\\( a", "<p>( a</p>\n"},
      {"in a link target", "[p](/x$5)", "<p><a href=\"/x$5\">p</a></p>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(convert(c.md), c.expected);
  }
}

// Dollars and brackets inside code spans, code blocks and raw HTML attributes are left as written.
// A code span between two dollars keeps the pair from becoming math.
TEST(Markdown, LooksForMathOutsideCodeAndRawHtmlOnly) {
  const Case cases[] = {
      {"code span", "`$x$` and `\\(y\\)`", "<p><code>$x$</code> and <code>\\(y\\)</code></p>\n"},
      {"code block", "```\n$x$ \\(y\\) $5\n```", "<pre><code>$x$ \\(y\\) $5\n</code></pre>\n"},
      {"raw HTML", "<span title=\"$x$ $5\">a</span>", "<p><span title=\"$x$ $5\">a</span></p>\n"},
      {"math stops at a code span", "$a `b` c$", "<p>$a <code>b</code> c$</p>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(convert(c.md), c.expected);
  }
}

// 64 KiB of input is accepted and one byte more is refused; likewise 32 nested "[" are accepted
// and 33 are refused.
TEST(Markdown, IsNotUsedOnTextItCannotHandleQuickly) {
  EXPECT_FALSE(render::markdown_to_html(std::string(64 * 1024 + 1, 'a')).has_value());
  EXPECT_TRUE(render::markdown_to_html(std::string(64 * 1024, 'a')).has_value());
  EXPECT_FALSE(render::markdown_to_html(std::string(33, '[')).has_value());
  EXPECT_TRUE(render::markdown_to_html(std::string(32, '[')).has_value());
  // Brackets that close do not add up.
  std::string flat;
  for (int i = 0; i < 100; ++i) {
    flat += "[a]";
  }
  EXPECT_TRUE(render::markdown_to_html(flat).has_value());
  // md4c's cost grows with lines times brackets within a paragraph.
  std::string many_lines;
  for (int i = 0; i < 5000; ++i) {
    many_lines += "[a]\n";
  }
  EXPECT_FALSE(render::markdown_to_html(many_lines).has_value());
  // The same 5,000 brackets are refused as one paragraph of 5,000 lines but accepted once blank
  // lines split them into 5,000 paragraphs.
  std::string paragraphs;
  for (int i = 0; i < 5000; ++i) {
    paragraphs += "[a]\n\n";
  }
  EXPECT_TRUE(render::markdown_to_html(paragraphs).has_value());
}

TEST(Markdown, StopsWhenTheHtmlOutgrowsItsBudget) {
  // A table whose rows md4c fills out to the header's width: 13 KB in, 10 MB out.
  std::string table;
  for (int i = 0; i < 2000; ++i) {
    table += "|a";
  }
  table += "|\n";
  for (int i = 0; i < 2000; ++i) {
    table += "|---";
  }
  table += "|\n";
  for (int i = 0; i < 500; ++i) {
    table += "|\n";
  }
  EXPECT_FALSE(render::markdown_to_html(table).has_value());
  // The same stop applies when math makes a first run necessary.
  EXPECT_FALSE(render::markdown_to_html("$x$\n\n" + table).has_value());
}

}  // namespace
