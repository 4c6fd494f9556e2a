/*
 * Checks the ASCII helpers and path containment. ascii_lower changes only ASCII letters and leaves
 * multi-byte UTF-8 alone, hex_value returns -1 for any non-hex byte, and is_within matches whole
 * components, so /kbx is not within /kb.
 */
#include "text/ascii.h"
#include "text/path.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

TEST(Ascii, ClassifiesAndLowersOnlyAscii) {
  EXPECT_EQ(text::ascii_lower("Content-TYPE \xC3\x89t\xC3\xA9"), "content-type \xC3\x89t\xC3\xA9");
  EXPECT_TRUE(text::is_ascii_digit('0'));
  EXPECT_TRUE(text::is_ascii_digit('9'));
  EXPECT_FALSE(text::is_ascii_digit('a'));
  EXPECT_FALSE(text::is_ascii_alpha('\xC3'));
  EXPECT_EQ(text::hex_value('7'), 7);
  EXPECT_EQ(text::hex_value('a'), 10);
  EXPECT_EQ(text::hex_value('F'), 15);
  EXPECT_EQ(text::hex_value('g'), -1);
  EXPECT_EQ(text::hex_value('\xFF'), -1);
}

TEST(Path, ContainmentComparesWholeComponents) {
  struct Case {
    const char* inner;
    const char* outer;
    bool within;
  };
  // Relative paths compare the same way, and an inner path shorter than the outer one is not
  // within it.
  const Case cases[] = {
      {"/kb", "/kb", true},         {"/kb/a/b.md", "/kb", true}, {"/kbx/a.md", "/kb", false},
      {"/k", "/kb", false},         {"/other", "/kb", false},    {"/kb/a", "/kb/a/b", false},
      {"rel/kb/a", "rel/kb", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::is_within(c.inner, c.outer), c.within) << c.inner << " in " << c.outer;
  }
  // components_below lists the parts of the inner path under the outer one, and gives an empty
  // list when both paths are the same.
  const auto below = text::components_below("/kb/a/b.md", "/kb");
  ASSERT_TRUE(below.has_value());
  EXPECT_EQ(*below, (std::vector<fs::path>{"a", "b.md"}));
  EXPECT_TRUE(text::components_below("/kb", "/kb")->empty());
}

}  // namespace
