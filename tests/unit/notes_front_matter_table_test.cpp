// The table a note's front matter is shown as.

#include "note_file/front_matter.h"
#include "notes/front_matter_table.h"

#include <gtest/gtest.h>

namespace {

using notes::front_matter_table;

// The table has one header row of field names in order, a separator, and one row of values, with
// list values joined by ", ". Characters such as | < = > * $ become numeric entities, so "a|b"
// gives "a&#124;b".
TEST(NoteFrontMatterTable, OneRowWithEveryValueEscaped) {
  const note_file::FrontMatter front_matter = note_file::read_front_matter(
      "---\ncategory: Physics\ntags: [\"a|b\", \"<img src=x>\"]\nsource: "
      "*bold* $x$\n---\nbody\n");
  EXPECT_EQ(front_matter_table(front_matter),
            "| category | tags | source |\n| --- | --- | --- |\n| Physics | a&#124;b, "
            "&#60;img src&#61;x&#62; | &#42;bold&#42; &#36;x&#36; |\n");
  // Both without front matter and with an empty block, there are no fields, so no table is made
  // and the result is "".
  EXPECT_EQ(front_matter_table(note_file::read_front_matter("no front matter")), "");
  EXPECT_EQ(front_matter_table(note_file::read_front_matter("---\n---\n")), "");
}

}  // namespace
