#include "text/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Unicode, TrimsUnicodeWhitespaceAtBothEnds) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"ascii space, tab, LF, CR", " \t\r\nhello world\n ", "hello world"},
      {"no-break, ideographic and em spaces", "\u00A0\u3000x\u2003", "x"},
      {"line and paragraph separators, NEL", "\u2028\u0085a b\u2029", "a b"},
      {"only whitespace", " \u3000\t", ""},
      {"empty", "", ""},
      {"zero width space is not whitespace", "\u200Bx\u200B", "\u200Bx\u200B"},
      {"malformed bytes are kept", " \xFFx\xC3 ", "\xFFx\xC3"},
      {"inner whitespace stays", "a\u3000\u3000b", "a\u3000\u3000b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::trim_whitespace(c.input), c.expected);
  }
}

}  // namespace
