// The math spans the renderer writes for each case of tests/data/math_cases.json. The page
// typesets exactly the \(...\) and \[...\] spans of a reply's text outside code, so this table
// is also what the browser test checks the page against: the renderer decides what is math.

#include "render/render.h"
#include "text/json.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Span {
  std::string tex;
  bool display;
  bool operator==(const Span&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Span& span) {
  return out << (span.display ? "\\[" : "\\(") << span.tex << (span.display ? "\\]" : "\\)");
}

// The text of `html` outside code, one piece per run of text between tags, with the character
// references the renderer writes decoded: what the page's text nodes hold.
std::vector<std::string> text_outside_code(std::string_view html) {
  static const std::pair<std::string_view, char> references[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}};
  std::vector<std::string> pieces(1);
  int code_depth = 0;
  for (std::size_t pos = 0; pos < html.size();) {
    if (html[pos] == '<') {
      const std::size_t end = html.find('>', pos);
      std::string_view tag = html.substr(pos + 1, end - pos - 1);
      const bool closing = tag.starts_with('/');
      tag.remove_prefix(closing ? 1 : 0);
      const std::string_view name = tag.substr(0, tag.find(' '));
      if (name == "code" || name == "pre") {
        code_depth += closing ? -1 : 1;
      }
      pieces.emplace_back();
      pos = end + 1;
      continue;
    }
    bool decoded = false;
    for (const auto& [reference, c] : references) {
      if (html.substr(pos).starts_with(reference)) {
        if (code_depth == 0) {
          pieces.back() += c;
        }
        pos += reference.size();
        decoded = true;
        break;
      }
    }
    if (!decoded) {
      if (code_depth == 0) {
        pieces.back() += html[pos];
      }
      ++pos;
    }
  }
  return pieces;
}

// Every \(...\) and \[...\] span of the text, in order: an opener, then the first closer of its
// kind after it.
std::vector<Span> math_spans(std::string_view html) {
  std::vector<Span> spans;
  for (const std::string& text : text_outside_code(html)) {
    for (std::size_t pos = 0; pos + 1 < text.size();) {
      const bool display = text.compare(pos, 2, "\\[") == 0;
      if (!display && text.compare(pos, 2, "\\(") != 0) {
        ++pos;
        continue;
      }
      const std::size_t close = text.find(display ? "\\]" : "\\)", pos + 2);
      if (close == std::string::npos) {
        break;
      }
      spans.push_back({text.substr(pos + 2, close - pos - 2), display});
      pos = close + 2;
    }
  }
  return spans;
}

text::Json read_cases() {
  std::ifstream file(STUDY_SOURCE_DIR "/tests/data/math_cases.json");
  std::stringstream content;
  content << file.rdbuf();
  return text::Json::parse(content.str());
}

TEST(RenderMathCases, WritesTheTableSpans) {
  const text::Json cases = read_cases();
  ASSERT_TRUE(cases.is_array());
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c["name"].get<std::string>());
    std::vector<Span> expected;
    for (const auto& span : c["math"]) {
      expected.push_back({span["tex"].get<std::string>(), span["display"].get<bool>()});
    }
    const std::string html = render::render_markdown_safe(c["markdown"].get<std::string>());
    EXPECT_EQ(math_spans(html), expected) << html;
  }
}

}  // namespace
