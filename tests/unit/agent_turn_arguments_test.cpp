// How a tool call's arguments are shown on the console line.

#include "tool_execution/agent_turn.h"

#include <gtest/gtest.h>

namespace {

using text::Json;

// Arguments are shown as a Python-style literal on a single line. Text uses single quotes unless
// it contains a single quote and no double one; if it contains both, the single quote is escaped.
// Line breaks, backslashes and unprintable characters are escaped, and true and null print as True
// and None.
TEST(ToolArguments, AreShownInLiteralNotationOnOneLine) {
  struct Case {
    const char* name;
    Json arguments;
    std::size_t max_bytes;
    const char* shown;
  };
  const Case cases[] = {
      {"a text", {{"q", "x"}}, std::string::npos, "{'q': 'x'}"},
      {"a single quote", {{"t", "it's"}}, std::string::npos, R"({'t': "it's"})"},
      {"both quotes", {{"t", "' and \""}}, std::string::npos, R"({'t': '\' and "'})"},
      {"backslash and line break", {{"t", "a\\b\nc"}}, std::string::npos, R"({'t': 'a\\b\nc'})"},
      {"an unprintable character", {{"t", "\u202e"}}, std::string::npos, R"({'t': '\u202e'})"},
      {"other values",
       {{"tags", Json::array({"a", 1, 2.5, true, nullptr})}},
       std::string::npos,
       "{'tags': ['a', 1, 2.5, True, None]}"},
      {"cut at a character's start",
       {{"c", "\xC3\xA9\xC3\xA9\xC3\xA9"}},
       11,
       "{'c': '\xC3\xA9\xC3\xA9'}"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(tool_execution::format_arguments(test.arguments, test.max_bytes), test.shown);
  }
}

}  // namespace
