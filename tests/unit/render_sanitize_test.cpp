/*
 * Tests render::sanitize_html by comparing its exact output with tables of expected strings. The
 * tables cover escaping tags that are not allowed, rebuilding allowed tags, URL scheme filtering,
 * comment removal and plain-text escaping. Each table goes through expect_all, which runs every
 * case and labels any failure with the case's name. The last two tests feed the sanitiser its own
 * output to show it is stable, then feed it megabyte-long repetitive inputs that would expose
 * quadratic handling.
 */
#include "render/sanitize.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One row of a table: `name` shows up in failure traces, `html` is the input, and `expected` must
// match the output byte for byte.
struct Case {
  const char* name;
  std::string html;
  std::string expected;
};

// Walks the half-open range [begin, end). SCOPED_TRACE tags each failure with the case name.
// EXPECT_EQ, unlike ASSERT_EQ, keeps going after a failure, so one run reports every failing row.
void expect_all(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->name);
    EXPECT_EQ(render::sanitize_html(c->html), c->expected);
  }
}

// A tag that is not allowed is written out as text exactly as typed. Its case is kept, `<` and `>`
// become entities, quotes become &quot;, and a source `&amp;` becomes `&amp;amp;`. Input that ends
// inside a tag, even an allowed one, is escaped the same way rather than dropped.
TEST(Sanitize, EscapesTagsThatAreNotAllowed) {
  const Case cases[] = {
      {"script", "<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"upper case, attributes kept as typed", "<SCRIPT SRC=x>", "&lt;SCRIPT SRC=x&gt;"},
      {"style", "<style>p{}</style>", "&lt;style&gt;p{}&lt;/style&gt;"},
      {"iframe with a quoted '>'", "<iframe srcdoc=\"<b>\">",
       "&lt;iframe srcdoc=&quot;&lt;b&gt;&quot;&gt;"},
      {"svg", "<svg onload=alert(1)>", "&lt;svg onload=alert(1)&gt;"},
      {"div and span", "<div><span>x</span></div>",
       "&lt;div&gt;&lt;span&gt;x&lt;/span&gt;&lt;/div&gt;"},
      {"ampersand in the source shows as typed", "<x title=\"&amp;\">",
       "&lt;x title=&quot;&amp;amp;&quot;&gt;"},
      {"a name that only starts like an allowed one", "<pre-x>", "&lt;pre-x&gt;"},
      {"input ends inside a tag", "a <p class=\"x", "a &lt;p class=&quot;x"},
      {"input ends inside an allowed tag's quoted value", "<a href=\"x>y",
       "&lt;a href=&quot;x&gt;y"},
  };
  expect_all(std::begin(cases), std::end(cases));
}

// An allowed tag is rebuilt rather than copied. The name is lower-cased, a trailing slash and
// end-tag attributes are dropped, and only each tag's own attributes survive (four for a, three
// for img, none here for p, code or td). When an attribute repeats, the first one wins. Every
// value is written double-quoted, with references decoded and then re-escaped. Numeric references
// follow the browser's reading: the cases show &#128; becoming U+20AC, and zero, surrogate or
// out-of-range values becoming U+FFFD. A reference that cannot be decoded has its `&` escaped.
TEST(Sanitize, RebuildsAllowedTagsWithAllowedAttributesOnly) {
  const Case cases[] = {
      {"event handler removed", "<img src=x onerror=alert(1)>", "<img src=\"x\">"},
      {"a keeps its four", "<a href='/x' title='t' rel=noopener target=_blank id=i>",
       "<a href=\"/x\" title=\"t\" rel=\"noopener\" target=\"_blank\">"},
      {"img keeps its three", "<img src=/a.png alt=\"A\" title=T width=9>",
       "<img src=\"/a.png\" alt=\"A\" title=\"T\">"},
      {"class and style removed", "<p class=\"x\" style=\"color:red\">t</p>", "<p>t</p>"},
      {"code class removed", "<pre><code class=\"language-js\">x</code></pre>",
       "<pre><code>x</code></pre>"},
      {"cell alignment removed", "<td align=\"right\" style=\"text-align: right\">1</td>",
       "<td>1</td>"},
      {"names lower-cased", "<STRONG>x</Strong><BR/>", "<strong>x</strong><br>"},
      {"self-closing forms", "<br/><hr /><p/>", "<br><hr><p>"},
      {"end tag attributes dropped", "</a href=\"x\">", "</a>"},
      {"slash between attributes", "<a/href=\"x\">", "<a href=\"x\">"},
      {"tab and newline separate attributes", "<a\thref=x\ntitle=y>", "<a href=\"x\" title=\"y\">"},
      {"missing space after a quoted value", "<a href=\"x\"title=\"y\">",
       "<a href=\"x\" title=\"y\">"},
      {"attribute without value", "<a title>", "<a title=\"\">"},
      {"empty unquoted value", "<a title=>x", "<a title=\"\">x"},
      {"'>' inside quotes", "<img src=\"a>b\" alt='c>d'>", "<img src=\"a&gt;b\" alt=\"c&gt;d\">"},
      {"first of two wins", "<a title=1 title=2>", "<a title=\"1\">"},
      {"value decoded and escaped again", "<a title=\"&lt;b&gt; &quot;&#x3C;&amp;\">",
       "<a title=\"&lt;b&gt; &quot;&lt;&amp;\">"},
      {"undecodable reference escaped", "<a title=\"&bogus; &#;\">",
       "<a title=\"&amp;bogus; &amp;#;\">"},
      {"numeric references as a browser reads them",
       "<a title=\"&#128;&#0;&#x110000;&#xD800;&#9731&#99999999999;\">",
       "<a title=\"\u20AC\uFFFD\uFFFD\uFFFD\u2603\uFFFD\">"},
      {"named reference with two code points", "<a title=\"&NotEqualTilde;\">",
       "<a title=\"\u2242\u0338\">"},
      {"quote in single-quoted value", "<a title='a\"b'>", "<a title=\"a&quot;b\">"},
      {"name beginning with '='", "<a =x href=y>", "<a href=\"y\">"},
  };
  expect_all(std::begin(cases), std::end(cases));
}

// The scheme is judged on the value as a browser reads it: references decoded, tabs and newlines
// removed, leading controls and spaces trimmed, letter case ignored. A value that fails loses its
// whole attribute, not just the scheme. A colon after a slash makes the value a relative path. The
// first href decides, so a later harmless duplicate cannot bring a link back.
TEST(Sanitize, KeepsUrlsOnlyWithAllowedSchemes) {
  const Case cases[] = {
      {"javascript", "<a href=\"javascript:alert(1)\">x</a>", "<a>x</a>"},
      {"mixed case", "<a href=\"JaVaScRiPt:alert(1)\">x</a>", "<a>x</a>"},
      {"hex reference for a letter", "<a href=\"&#x6A;avascript:x\">x</a>", "<a>x</a>"},
      {"decimal reference for the colon", "<a href=\"javascript&#58;x\">x</a>", "<a>x</a>"},
      {"decimal reference without ';'", "<a href=\"javascript&#58x\">x</a>", "<a>x</a>"},
      {"named reference for the colon", "<a href=\"javascript&colon;x\">x</a>", "<a>x</a>"},
      {"tab inside", "<a href=\"java\tscript:x\">x</a>", "<a>x</a>"},
      {"tab as a reference", "<a href=\"java&#x09;script:x\">x</a>", "<a>x</a>"},
      {"newline inside", "<a href=\"java\nscript:x\">x</a>", "<a>x</a>"},
      {"CR as a named reference", "<a href=\"java&NewLine;script:x\">x</a>", "<a>x</a>"},
      {"leading controls and spaces", "<a href=\" \x01\x1f javascript:x\">x</a>", "<a>x</a>"},
      {"vbscript", "<a href=vbscript:x>x</a>", "<a>x</a>"},
      {"data in img", "<img src=\"data:image/png;base64,AAAA\" alt=a>", "<img alt=\"a\">"},
      {"data in a", "<a href=\"data:text/html,<script>\">x</a>", "<a>x</a>"},
      {"https kept", "<a href=\"https://example.org/?a=1&amp;b=2\">x</a>",
       "<a href=\"https://example.org/?a=1&amp;b=2\">x</a>"},
      {"http upper case kept", "<a href=\"HTTP://example.org\">x</a>",
       "<a href=\"HTTP://example.org\">x</a>"},
      {"mailto kept", "<a href=\"mailto:a@b.org\">x</a>", "<a href=\"mailto:a@b.org\">x</a>"},
      {"relative kept", "<a href=\"notes/a.md\">x</a>", "<a href=\"notes/a.md\">x</a>"},
      {"colon after a slash is relative", "<a href=\"/a:b\">x</a>", "<a href=\"/a:b\">x</a>"},
      {"fragment kept", "<a href=\"#top\">x</a>", "<a href=\"#top\">x</a>"},
      {"protocol-relative kept", "<img src=\"//example.org/a.png\">",
       "<img src=\"//example.org/a.png\">"},
      {"kept URL written as the browser reads it", "<a href=\" https://ex\tample.org \">x</a>",
       "<a href=\"https://example.org\">x</a>"},
      {"the first href decides", "<a href=\"javascript:x\" href=\"/ok\">x</a>", "<a>x</a>"},
  };
  expect_all(std::begin(cases), std::end(cases));
}

// Comments, doctypes, bogus `<!` and `<?` constructs, and malformed end tags vanish along with
// their contents. An unclosed comment swallows everything to the end of the input. CDATA is
// treated as a bogus comment that ends at its first `>`, so the `]]>` left after it comes out as
// the escaped text `]]&gt;`.
TEST(Sanitize, DropsCommentsAndBogusComments) {
  const Case cases[] = {
      {"comment", "a<!-- hidden -->b", "ab"},
      {"comment holding a tag", "a<!-- <script> -->b", "ab"},
      {"abrupt <!-->", "a<!-->b", "ab"},
      {"abrupt <!--->", "a<!--->b", "ab"},
      {"empty <!---->", "a<!---->b", "ab"},
      {"closed by --!>", "a<!-- x --!>b", "ab"},
      {"dashes before the end", "a<!-- x --->b", "ab"},
      {"unclosed comment runs to the end", "a<!-- x", "a"},
      {"doctype", "<!DOCTYPE html>b", "b"},
      {"bogus <!", "<!x>b", "b"},
      {"processing instruction", "<?php echo 1; ?>b", "b"},
      {"cdata ends at the first '>'", "<![CDATA[<script>]]>b", "]]&gt;b"},
      {"bogus end tag", "</ x>b", "b"},
      {"empty end tag", "</>b", "b"},
  };
  expect_all(std::begin(cases), std::end(cases));
}

// In text, every `<` and `>` is escaped, but quotes are not. Only complete references with a
// semicolon pass through. A NUL byte becomes the UTF-8 encoding of U+FFFD. The expected NUL string
// is split into two literals because `\xBD` followed directly by `b` would be read as one longer
// hex escape.
TEST(Sanitize, EscapesText) {
  const Case cases[] = {
      {"angle brackets", "a < b > c", "a &lt; b &gt; c"},
      {"lone '<' before a digit or space", "<1 < 2", "&lt;1 &lt; 2"},
      {"lone '<' and '</' at the end", "a<", "a&lt;"},
      {"'</' at the end", "a</", "a&lt;/"},
      {"well-formed references pass", "&amp; &copy; &#169; &#xA9; &lt;",
       "&amp; &copy; &#169; &#xA9; &lt;"},
      {"other ampersands escaped", "AT&T &bogus; &#; &#x; &copy",
       "AT&amp;T &amp;bogus; &amp;#; &amp;#x; &amp;copy"},
      {"quotes stay", "\"q\" 'q'", "\"q\" 'q'"},
      {"NUL becomes U+FFFD", std::string("a\0b", 3),
       "a\xEF\xBF\xBD"
       "b"},
      {"UTF-8 passes", "é € 😀", "é € 😀"},
      {"empty", "", ""},
  };
  expect_all(std::begin(cases), std::end(cases));
}

// Sanitising the sanitiser's own output must change nothing. So entities it writes, dropped
// attributes and leftover CDATA text must all read back as the same HTML.
TEST(Sanitize, IsIdempotent) {
  const std::string inputs[] = {
      "<a href=\"java&#x09;script:x\" title=\"&lt;&amp;\">x</a><script>",
      "<img src=x onerror=y alt=\"&bogus;\"> & <!-- c --> </>",
      "<p>AT&T &copy; <![CDATA[ x ]]> </ y></p>",
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input);
    const std::string once = render::sanitize_html(input);
    EXPECT_EQ(render::sanitize_html(once), once);
  }
}

// Each unit is repeated until the input reaches at least 1,000,000 bytes. It may overshoot by less
// than one unit.
TEST(Sanitize, TakesLinearTimeOnHostileShapes) {
  // Each is 1 MB; quadratic handling would take minutes.
  const std::string units[] = {"<a href=", "<!--", "<![CDATA[", "x<?", "<div>", "&#x", "</"};
  for (const auto& unit : units) {
    SCOPED_TRACE(unit);
    std::string input;
    while (input.size() < 1'000'000) {
      input += unit;
    }
    const std::string out = render::sanitize_html(input);
    // No input ever closes an allowed a tag, so its text must come out escaped and never as a
    // rebuilt `<a ` tag.
    EXPECT_EQ(out.find("<a "), std::string::npos);
  }
}

}  // namespace
