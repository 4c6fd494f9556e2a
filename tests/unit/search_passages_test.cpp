/*
 * Tests search::split_passages by reducing each returned PassageSpan to its heading path and
 * 1-based inclusive line range, then comparing against tables of expected sections. The table rows
 * use NO_JOINING so that every heading section stays its own passage. The later tests use the
 * default SplitLimits to check four things: joining of tiny sections, cutting of a long section
 * between paragraphs with overlap, never cutting inside a code fence or a $$ block, and forced
 * cuts of an overlong fence or line. Spans are also checked through their byte offsets begin and
 * end into the input, and through tokens against text::estimate_tokens of the code-point count.
 */
#include "search/passages.h"
#include "text/token_estimate.h"
#include "text/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using search::PassageSpan;
using search::SplitLimits;

// Headings are what these cases are about: no section joins another.
constexpr SplitLimits NO_JOINING{400, 60, 0};

// Only the heading path and the inclusive 1-based line range are compared, so the defaulted ==
// lets whole vectors of rows be checked with one EXPECT_EQ.
struct Expected {
  std::string heading;
  std::size_t start_line;
  std::size_t end_line;
  bool operator==(const Expected&) const = default;
};

// Lets gtest print a mismatched row as "A › B" 3-4 rather than as raw bytes.
std::ostream& operator<<(std::ostream& out, const Expected& e) {
  return out << '"' << e.heading << "\" " << e.start_line << '-' << e.end_line;
}

// Drops begin, end, tokens and headings from each span, keeping only what the table rows state; by
// default NO_JOINING keeps every heading section apart.
std::vector<Expected> split(std::string_view markdown, const SplitLimits& limits = NO_JOINING) {
  std::vector<Expected> out;
  for (const PassageSpan& span : search::split_passages(markdown, limits)) {
    out.push_back({span.heading, span.start_line, span.end_line});
  }
  return out;
}

// One table row: name is printed on failure, and only the last row overrides limits with the
// default SplitLimits so that joining happens.
struct SplitCase {
  const char* name;
  std::string markdown;
  std::vector<Expected> passages;
  SplitLimits limits = NO_JOINING;
};

TEST(PassageSplit, HeadingsLinesAndWhatIsNoPassage) {
  const std::vector<SplitCase> cases = {
      {"ATX headings of every level nest; seven #s are text",
       "# A\ntext\n## B\ntext\n### C\ntext\n#### D\ntext\n##### E\ntext\n###### F\ntext\n"
       "####### not a heading\ntext\n# G\ntext\n",
       {{"A", 1, 2},
        {"A › B", 3, 4},
        {"A › B › C", 5, 6},
        {"A › B › C › D", 7, 8},
        {"A › B › C › D › E", 9, 10},
        {"A › B › C › D › E › F", 11, 14},
        {"G", 15, 16}}},
      {"a heading replaces its siblings and what is below them; closing #s go",
       "# A #\n## B\nx\n## C ##\ny\n# D\n### E\nz",
       {{"A", 1, 1}, {"A › B", 2, 3}, {"A › C", 4, 5}, {"D", 6, 6}, {"D › E", 7, 8}}},
      {"setext headings; a rule after a blank line is no heading",
       "Title\n=====\nbody\n\nSub\n---\nbody two\n\n---\nafter a rule\n",
       {{"Title", 1, 3}, {"Title › Sub", 5, 10}}},
      {"a setext heading takes its whole paragraph",
       "intro\n\nfirst line\nsecond line\n===\nbody",
       {{"", 1, 1}, {"first line second line", 3, 6}}},
      {"# lines inside code fences are code",
       "# Real\n```python\n# a comment\n\n## still code\n```\n~~~\n## not either\n~~~\ntext\n"
       "````\n```\n# inside a longer fence\n````\n## Next\nx",
       {{"Real", 1, 14}, {"Real › Next", 15, 16}}},
      {"an unclosed fence runs to the end", "# A\n```\n# no\n## no", {{"A", 1, 4}}},
      {"indented code, hashtags and a # without a space are no headings",
       "# A\n    # indented code\n#hashtag\n#5\n",
       {{"A", 1, 4}}},
      {"front matter is no passage",
       "---\ntitle: Notes\ntags: [a, b]\n---\n# Heading\nbody\n",
       {{"Heading", 5, 6}}},
      {"front matter closed by ..., text before any heading",
       "---\ntitle: x\n...\n\nplain text\n",
       {{"", 5, 5}}},
      {"an unclosed --- at the start is text", "---\ntext\n", {{"", 1, 2}}},
      {"CRLF line ends count as on disk",
       "# A\r\nx\r\n\r\n## B\r\ny\r\n\r\n",
       {{"A", 1, 2}, {"A › B", 4, 5}}},
      {"lone CR line ends count as on disk", "# A\rx\r\r## B\ry", {{"A", 1, 2}, {"A › B", 4, 5}}},
      {"a byte-order mark before the first heading", "\xEF\xBB\xBF# A\nx", {{"A", 1, 2}}},
      {"an empty file has no passage", "", {}},
      {"blank lines alone are no passage", "\n\n   \n\t\n", {}},
      {"front matter alone is no passage", "---\na: b\n---\n\n", {}},
      {"blank lines around a section are not part of it",
       "\n\n# A\n\nx\n\n\n# B\n\ny\n\n",
       {{"A", 3, 5}, {"B", 8, 10}}},
      {"non-ASCII headings",
       "# Größe und Maße\ntext\n## Собственные значения\nтекст\n### 固有値\n本文\n",
       {{"Größe und Maße", 1, 2},
        {"Größe und Maße › Собственные значения", 3, 4},
        {"Größe und Maße › Собственные значения › 固有値", 5, 6}}},
      {"an empty heading ends a section but names nothing",
       "# A\nx\n##\ny\n",
       {{"A", 1, 2}, {"A", 3, 4}}},
      {"tiny sections join a neighbour; the longest names the passage",
       "# Chapter\n## Intro\n" + std::string(300, 'w') + "\n## See also\nthe index\n",
       {{"Chapter › Intro", 1, 5}},
       SplitLimits{}},
  };
  for (const SplitCase& c : cases) {
    EXPECT_EQ(split(c.markdown, c.limits), c.passages) << c.name;
  }
}

// With default limits the three small sections join into one span, and headings lists each heading
// name on its own line in document order, apart from the single heading path.
TEST(PassageSplit, AJoinedPassageIndexesEveryHeadingItHolds) {
  const auto spans = search::split_passages("# Chapter\n## Intro\nwords\n## See also\nthe index\n");
  ASSERT_EQ(spans.size(), 1U);
  EXPECT_EQ(spans[0].headings, "Chapter\nIntro\nSee also");
}

// The text of lines [first, last] of `lines`, joined by "\n".
std::string lines_text(const std::vector<std::string>& lines, std::size_t first, std::size_t last) {
  std::string out;
  // Lines are numbered from 1, hence lines[i - 1]. No newline follows the last line because a
  // span's bytes end before its final line break.
  for (std::size_t i = first; i <= last; ++i) {
    out += lines[i - 1];
    if (i < last) {
      out += '\n';
    }
  }
  return out;
}

// A 5,000-line section of four-line paragraphs, with a fenced block and a display formula
// that hold blank lines.
TEST(PassageSplit, ALongSectionIsCutBetweenParagraphsWithOverlapAndNeverInsideAFence) {
  std::vector<std::string> lines = {"# Long"};
  std::size_t fence_open = 0;
  std::size_t fence_close = 0;
  std::size_t math_open = 0;
  std::size_t math_close = 0;
  while (lines.size() < 5000) {
    const std::size_t n = lines.size();
    if (fence_open == 0 && n > 1000) {
      // Stored as 1-based line numbers: lines.size() is n, so the next line pushed is line n + 1,
      // and the close is the size right after the closing line is pushed.
      fence_open = n + 1;
      lines.emplace_back("```text");
      for (int i = 0; i < 12; ++i) {
        // Every fourth inner line is blank and the rest start with "# ", so a cut at a blank line,
        // or a heading found inside the fence, would break the checks below.
        lines.emplace_back(i % 4 == 3 ? "" : "# code line " + std::to_string(i));
      }
      lines.emplace_back("```");
      fence_close = lines.size();
      lines.emplace_back("");
      continue;
    }
    if (math_open == 0 && n > 3000) {
      math_open = n + 1;
      lines.emplace_back("$$");
      for (int i = 0; i < 8; ++i) {
        lines.emplace_back(i % 3 == 2 ? "" : "x_" + std::to_string(i) + " + y");
      }
      lines.emplace_back("$$");
      math_close = lines.size();
      lines.emplace_back("");
      continue;
    }
    for (int i = 0; i < 4; ++i) {
      lines.push_back("line " + std::to_string(n + static_cast<std::size_t>(i)) +
                      " of the long section text");
    }
    lines.emplace_back("");
  }
  std::string markdown;
  for (const std::string& line : lines) {
    markdown += line + '\n';
  }
  const SplitLimits limits{};
  const std::vector<PassageSpan> spans = search::split_passages(markdown, limits);
  ASSERT_GT(spans.size(), 50U);
  const std::size_t last_text_line = lines.back().empty() ? lines.size() - 1 : lines.size();
  EXPECT_EQ(spans.front().start_line, 1U);
  EXPECT_EQ(spans.back().end_line, last_text_line);
  std::size_t overlapping = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const PassageSpan& span = spans[i];
    SCOPED_TRACE("passage " + std::to_string(i) + ": lines " + std::to_string(span.start_line) +
                 "-" + std::to_string(span.end_line));
    EXPECT_EQ(span.heading, "Long");
    EXPECT_LE(span.tokens, limits.max_tokens);
    // begin and end are byte offsets into markdown, and the text must equal the listed lines
    // exactly, with no trailing break.
    const std::string_view text(markdown.data() + span.begin, span.end - span.begin);
    EXPECT_EQ(text, lines_text(lines, span.start_line, span.end_line));
    // tokens must be the estimate for the code points of exactly this text.
    EXPECT_EQ(span.tokens, text::estimate_tokens(text::count_code_points(text)));
    // Cut between paragraphs: a blank line (or the heading) before, a blank line after.
    EXPECT_TRUE(span.start_line == 1 || lines[span.start_line - 2].empty());
    // In 1-based numbering, lines[span.end_line] is the line just after the piece.
    EXPECT_TRUE(span.end_line == last_text_line || lines[span.end_line].empty());
    for (const auto& [open, close] :
         {std::pair{fence_open, fence_close}, {math_open, math_close}}) {
      // A piece may begin on the opening line or end on the closing line. No start in (open,
      // close] and no end in [open, close) is allowed, so the block is never split.
      EXPECT_FALSE(span.start_line > open && span.start_line <= close);
      EXPECT_FALSE(span.end_line >= open && span.end_line < close);
    }
    if (i > 0) {
      // No line of text is left out between two pieces.
      ASSERT_LE(span.start_line, spans[i - 1].end_line + 2);
      // Each piece must reach further than the one before it.
      EXPECT_GT(span.end_line, spans[i - 1].end_line);
      overlapping += span.start_line <= spans[i - 1].end_line ? 1U : 0U;
    }
  }
  // A four-line paragraph fits in the overlap, so nearly every piece repeats one.
  EXPECT_GE(overlapping, spans.size() - 3);
}

// 400 code lines hold more tokens than one piece may, so the fence has to be split. The pieces
// still respect max_tokens and together run from the first line to the last text line.
TEST(PassageSplit, AFenceLongerThanAPieceIsCutOnlyBecauseItMustBe) {
  std::string markdown = "# Code\nbefore\n\n```\n";
  for (int i = 0; i < 400; ++i) {
    markdown += "int value_" + std::to_string(i) + " = compute(" + std::to_string(i) + ");\n";
  }
  markdown += "```\n\nafter\n";
  const SplitLimits limits{};
  const auto spans = search::split_passages(markdown, limits);
  ASSERT_GT(spans.size(), 2U);
  for (const PassageSpan& span : spans) {
    EXPECT_LE(span.tokens, limits.max_tokens);
  }
  EXPECT_EQ(spans.front().start_line, 1U);
  EXPECT_EQ(spans.back().end_line, 407U);
}

TEST(PassageSplit, ALineLongerThanAPieceIsCutBetweenCharacters) {
  std::string line;
  // Each "Größe " is 8 bytes holding two 2-byte characters, so a cut by byte count alone could
  // land inside a character; is_valid_utf8 on every piece checks that it never does.
  while (line.size() < 100'000) {
    line += "Größe ";
  }
  line += "end";
  const SplitLimits limits{};
  const auto spans = search::split_passages(line, limits);
  ASSERT_GT(spans.size(), 20U);
  std::string joined;
  for (const PassageSpan& span : spans) {
    EXPECT_EQ(span.start_line, 1U);
    EXPECT_EQ(span.end_line, 1U);
    EXPECT_LE(span.tokens, limits.max_tokens);
    const std::string_view text(line.data() + span.begin, span.end - span.begin);
    EXPECT_TRUE(text::is_valid_utf8(text));
    if (!joined.empty()) {
      // A begin not past the previous end means no byte between pieces is skipped.
      EXPECT_LE(span.begin, joined.size());  // pieces follow on, or overlap
    }
    // joined tracks the prefix up to the newest end, so the final check proves the last piece
    // reaches the end of the line.
    joined = line.substr(0, span.end);
  }
  EXPECT_EQ(joined, line);
}

}  // namespace
