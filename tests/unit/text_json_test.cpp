// The JSON helpers that large texts go through instead of a Json value.

#include "text/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The escaper must write exactly what the JSON writer writes, so that a message stored either
// way has the same text.
TEST(TextJson, EscapedTextMatchesTheJsonWriter) {
  std::string every_control;
  for (char c = 1; c < 0x20; ++c) {
    every_control += c;
  }
  std::vector<std::string> cases = {
      "",
      "plain words",
      "quotes \" and backslashes \\ and a slash /",
      every_control + std::string(1, '\0') + "\x7F",
      "line\nends\r\nand\ttabs",
      "caf\xC3\xA9, \xE2\x82\xAC, \xF0\x9F\x98\x80 and \xE2\x80\xA8",
      std::string(100000, 'a') + "\"" + std::string(100000, '\n'),
  };
  // The escaper tests eight bytes at a time: put each kind of byte at every place in and
  // around such a group.
  for (const char special : {'"', '\\', '\n', '\x1F', '\0', '\x7F', ' '}) {
    for (std::size_t at = 0; at < 17; ++at) {
      std::string text = std::string(17, 'a') + "\xC3\xA9";
      text[at] = special;
      cases.push_back(text);
    }
  }
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    std::string escaped;
    text::append_json_escaped(escaped, text);
    EXPECT_EQ("\"" + escaped + "\"", text::dump_json(text));
  }
}

TEST(TextJson, NestingDepthCountsOnlyBracketsOutsideTexts) {
  struct Case {
    std::string json;
    std::size_t depth;
  };
  const Case cases[] = {
      {"1", 0},
      {"[]", 1},
      {R"({"a": [{"b": []}]})", 4},
      {R"(["[[[", "\"[[", "\\"])", 1},
      {R"({"a": "}}}"}, [[]])", 2},
      {std::string(1000, '[') + std::string(1000, ']'), 257},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json.substr(0, 40));
    EXPECT_EQ(text::nesting_depth(c.json, 256), c.depth);
  }
}

}  // namespace
