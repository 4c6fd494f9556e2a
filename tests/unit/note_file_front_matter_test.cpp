// Front matter and headings of note files: the note tool's own header, and hand-written ones read
// leniently.

#include "note_file/front_matter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using note_file::first_heading;
using note_file::read_front_matter;

// One expected field: its name, the values read, and whether it was written as a list, in flow
// "[...]" or block "- item" form. An empty scalar such as "category: " reads as no values, not one
// empty string.
struct Field {
  std::string name;
  std::vector<std::string> values;
  bool is_list;
};

// present tells whether a front matter block was recognised. body is the text expected from
// body_offset to the end of the original markdown.
struct FrontMatterCase {
  const char* what;
  std::string markdown;
  bool present;
  std::vector<Field> fields;
  std::string body;
};

class FrontMatterCases : public ::testing::TestWithParam<FrontMatterCase> {};

// Fields are compared by index, so the reader must keep them in the order they appear. The body is
// checked through the offset into the untouched input, so leading bytes, CRs and the closing line
// must all be counted in body_offset.
TEST_P(FrontMatterCases, ReadsFieldsAndFindsTheBody) {
  const FrontMatterCase& c = GetParam();
  SCOPED_TRACE(c.what);
  const note_file::FrontMatter front_matter = read_front_matter(c.markdown);
  EXPECT_EQ(front_matter.present, c.present);
  ASSERT_EQ(front_matter.fields.size(), c.fields.size());
  for (std::size_t i = 0; i < c.fields.size(); ++i) {
    EXPECT_EQ(front_matter.fields[i].name, c.fields[i].name);
    EXPECT_EQ(front_matter.fields[i].values, c.fields[i].values) << c.fields[i].name;
    EXPECT_EQ(front_matter.fields[i].is_list, c.fields[i].is_list) << c.fields[i].name;
  }
  EXPECT_EQ(c.markdown.substr(front_matter.body_offset), c.body);
}

// A rule that is never closed leaves present false and the whole text as body. Hand-written blocks
// may use CRLF and close with "...". Comment lines and lines without a colon are skipped. In flow
// lists, empty items are dropped and escaped quotes inside quoted items are undone.
INSTANTIATE_TEST_SUITE_P(
    NoteFile, FrontMatterCases,
    ::testing::Values(
        FrontMatterCase{"the note tool's header",
                        "---\ncategory: Physics\ntags: [\"mechanics\", \"forces\"]\n---\n# "
                        "Newton\n\nF = m a\n",
                        true,
                        {{"category", {"Physics"}, false}, {"tags", {"mechanics", "forces"}, true}},
                        "# Newton\n\nF = m a\n"},
        FrontMatterCase{"an empty category and no tags, as saved at the top level",
                        "---\ncategory: \ntags: []\n---\nx\n",
                        true,
                        {{"category", {}, false}, {"tags", {}, true}},
                        "x\n"},
        FrontMatterCase{"no front matter", "# Just a note\n", false, {}, "# Just a note\n"},
        FrontMatterCase{"a rule that is never closed is text",
                        "---\ncategory: x\n# Body\n",
                        false,
                        {},
                        "---\ncategory: x\n# Body\n"},
        FrontMatterCase{"hand-written: CRLF, quotes, a block list, comments, a closing \"...\"",
                        "\xEF\xBB\xBF---\r\ntitle: 'Cells: a primer'\r\n# a comment\r\ntags:\r\n  "
                        "- biology\r\n  - \"cell, division\"\r\ndate: 2024-03-01\r\nnot a "
                        "field\r\n...\r\nBody\r\n",
                        true,
                        {{"title", {"Cells: a primer"}, false},
                         {"tags", {"biology", "cell, division"}, true},
                         {"date", {"2024-03-01"}, false}},
                        "Body\r\n"},
        FrontMatterCase{"commas inside quotes, escaped quotes, bare items",
                        "---\ntags: [a, 'b, c', \"d \\\"e\\\"\", , ]\n---\n",
                        true,
                        {{"tags", {"a", "b, c", "d \"e\""}, true}},
                        ""}));

// A heading needs a space after the hashes. Closing hashes are dropped. A line indented four
// spaces is code, and headings with no text are passed over. A setext underline counts as a
// heading, but "---" after a list item does not.
TEST(NoteHeadings, FirstHeadingOutsideCode) {
  struct Case {
    std::string body;
    std::optional<std::string> title;
  };
  const std::vector<Case> cases{
      {"# Newton's Laws\n\nF = m a\n", "Newton's Laws"},
      {"Intro text\n\n## Second level ##\n# Later\n", "Second level"},
      {"```\n# not a heading\n```\n# Real\n", "Real"},
      {"~~~~python\n# comment\n~~~\n~~~~\n### After the fence\n", "After the fence"},
      {"Setext title\n============\n\ntext\n", "Setext title"},
      {"#hashtag is not a heading\n    # indented code\n", std::nullopt},
      {"#\n# \n#  #\nplain\n", std::nullopt},
      {"", std::nullopt},
      {"- item\n---\n", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first_heading(c.body), c.title) << c.body;
  }
}

}  // namespace
