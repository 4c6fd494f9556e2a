// Searching notes without regard to case, and the snippet shown around a match.

#include "notes/search.h"
#include "text/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using notes::find_folded;
using text::fold_case;

// The query is folded once, then matched against the unfolded text. The reported byte range must
// point into the original text even where folding changes lengths. For example, "STRASSE" matches
// the seven bytes of "Straße" because ß takes two bytes, the Kelvin sign matches "k", and the
// three-byte ligature "ﬁ" matches "fi".
TEST(NotesSearch, FullCaseFoldingMatchesAndMapsBackToTheText) {
  struct Case {
    std::string text;
    std::string query;
    std::string matched;  // the text's own bytes that matched; empty for no match
  };
  const std::vector<Case> cases{
      {"Gradient Descent steps downhill", "gradient descent", "Gradient Descent"},
      {"Die STRASSE ist lang", "straße", "STRASSE"},
      {"Die Straße ist lang", "STRASSE", "Straße"},
      {"Temperature in \u212A (kelvin)", "k (", "\u212A ("},
      {"ΣΊΣΥΦΟΣ and σίσυφος", "σίσυφος", "ΣΊΣΥΦΟΣ"},
      {"ǅemal", "ǆ", "ǅ"},
      {"ﬁnal ﬁle", "FILE", "ﬁle"},
      {"café", "CAFÉ", "café"},
      {"bad \xFF byte then Word", "word", "Word"},
      {"nothing here", "absent", ""},
  };
  // One scratch buffer is shared by every call, so a result must not depend on what an earlier
  // call left in it.
  std::string scratch;
  for (const Case& c : cases) {
    const auto match = find_folded(c.text, fold_case(c.query), scratch);
    if (c.matched.empty()) {
      EXPECT_FALSE(match) << c.text;
      continue;
    }
    ASSERT_TRUE(match) << c.text;
    // begin and end are byte offsets into c.text, with end exclusive.
    EXPECT_EQ(c.text.substr(match->begin, match->end - match->begin), c.matched) << c.text;
    // Whenever find_folded reports a match, contains_folded must agree.
    EXPECT_TRUE(notes::contains_folded(c.text, fold_case(c.query), scratch));
  }
}

TEST(NotesSearch, FoldingKeepsMalformedBytesAndFoldsAsciiRunsAroundOthers) {
  // The invalid byte 0xFF passes through unchanged, and the ASCII letters on both sides of it are
  // still lowered.
  EXPECT_EQ(fold_case("ABC\xFFxYZ"), "abc\xFFxyz");
  EXPECT_EQ(fold_case("MIXED Ünïcode TEXT"), "mixed ünïcode text");
  EXPECT_EQ(fold_case(""), "");
}

TEST(NotesSearch, SnippetsSurroundTheMatchWithWholeWordsAndCharacters) {
  std::string text = "Intro.\n\n";
  for (int i = 0; i < 30; ++i) {
    text += "word" + std::to_string(i) + " é ";
  }
  text += "THE NEEDLE is here\n\nand   then  more words follow ";
  for (int i = 0; i < 40; ++i) {
    text += "tail" + std::to_string(i) + " ";
  }
  std::string scratch;
  const auto match = find_folded(text, "the needle", scratch);
  ASSERT_TRUE(match);
  // The needle has a few hundred bytes of text on each side, so the snippet is expected to be cut
  // at both ends and marked with "…".
  const std::string snippet = notes::snippet_around(text, *match);
  EXPECT_TRUE(snippet.starts_with("…")) << snippet;
  EXPECT_TRUE(snippet.ends_with("…")) << snippet;
  // Within the kept text, the blank line and the runs of spaces collapse to single spaces, and the
  // cut falls between whole words, so "word29" is kept unbroken.
  EXPECT_NE(snippet.find("word29 é THE NEEDLE is here and then more words follow"),
            std::string::npos)
      << snippet;
  EXPECT_EQ(snippet.find("  "), std::string::npos);
  // The bound is in bytes, so multi-byte letters count for more than one.
  EXPECT_LE(snippet.size(), notes::SNIPPET_LENGTH * 2);

  // leading_snippet collapses whitespace in the same way and keeps the heading's "#".
  EXPECT_EQ(notes::leading_snippet("# Title\n\nShort   body.\n"), "# Title Short body.");
  // A match that covers the whole text leaves nothing to cut, so no ellipsis is added.
  EXPECT_EQ(notes::snippet_around("x", {0, 1}), "x");
  // A cut through a run of two-byte letters never splits one.
  std::string accents;
  for (int i = 0; i < 400; ++i) {
    accents += "é";
  }
  // Bytes 200 to 202 are a single "é" in the middle of 800 bytes with no spaces. The cut must
  // still land on character boundaries at both ends.
  const std::string cut = notes::snippet_around(accents, {200, 202});
  EXPECT_TRUE(cut.starts_with("…é") && cut.ends_with("é…")) << cut;
}

}  // namespace
