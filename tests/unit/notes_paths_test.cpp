// How a note's URL path is decoded into file and folder names.

#include "notes/knowledge_base.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Each case pairs a raw path with its expected segments, or with nullopt where the whole path is
// refused. Refused paths include an encoded slash or backslash in either hex case, a literal
// backslash, an encoded NUL, a bad or cut-off escape, an empty segment from "//" or a trailing
// slash, and the empty path. A "+" stays a plus sign, while "%C3%BC" decodes to "ü".
TEST(NotePaths, SegmentsArePercentDecodedAndEncodedSeparatorsRefused) {
  using Segments = std::optional<std::vector<std::string>>;
  struct Case {
    std::string raw;
    Segments segments;
  };
  const std::vector<Case> cases{
      {"Physics/newtons-laws.md", std::vector<std::string>{"Physics", "newtons-laws.md"}},
      {"top.md", std::vector<std::string>{"top.md"}},
      {"Mathe%20%C3%BCben/%C3%84pfel+Birnen.md",
       std::vector<std::string>{"Mathe üben", "Äpfel+Birnen.md"}},
      {"a/b/c.md", std::vector<std::string>{"a", "b", "c.md"}},
      {"..%2Fsecret.md", std::nullopt},
      {"a%2fb.md", std::nullopt},
      {"a%5Cb.md", std::nullopt},
      {"a\\b.md", std::nullopt},
      {"a%00.md", std::nullopt},
      {"a%zz.md", std::nullopt},
      {"a%2", std::nullopt},
      {"a//b.md", std::nullopt},
      {"a/", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    // Streaming c.raw after the check names the failing path in the message.
    EXPECT_EQ(notes::decode_path_segments(c.raw), c.segments) << c.raw;
  }
}

}  // namespace
