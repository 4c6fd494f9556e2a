// What a listing record carries of a note with a huge header: bounded texts and tags, however
// long the title, category, date or tag list is written.

#include "notes/knowledge_base.h"
#include "text/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using text::Json;

// Joins count copies of piece with between placed only between neighbours, so repeated("a", 3, ",
// ") gives "a, a, a" and a count of zero gives "".
std::string repeated(const std::string& piece, std::size_t count, const std::string& between) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += (i > 0 ? between : "") + piece;
  }
  return out;
}

// Counts code points rather than bytes, because the limits are in characters and letters such as
// "ü" or "Σ" take two bytes each; the value must be a JSON string.
std::size_t characters(const Json& value) {
  return text::count_code_points(value.get<std::string>());
}

TEST(NotesRecord, HugeHeadersMakeBoundedRecords) {
  struct Case {
    const char* name;
    std::string markdown;
  };
  // 200,000 one-character quoted tags, each "\"t\"" plus the ", " separator, make well over a
  // megabyte of list text.
  const std::string many_tags = repeated("\"t\"", 200000, ", ");
  // Fifty tags of 5,000 characters each, written as one bare comma-separated text instead of a
  // bracketed list.
  const std::string long_tags = repeated(std::string(5000, 'x'), 50, ", ");
  const std::vector<Case> cases{
      {"200,000 tags in a list", "---\ntags: [" + many_tags + "]\n---\n# Title\n"},
      {"long tags as a text", "---\ntags: " + long_tags + "\n---\n# Title\n"},
      {"long tags as block items",
       "---\ntags:\n" + repeated("  - " + std::string(3000, 'y'), 100, "\n") + "\n---\n"},
      {"a heading of control characters", "# " + std::string(1 << 20, '\x01') + "\n"},
      {"a long category, date and heading", "---\ncategory: " + repeated("Physik ü", 10000, " ") +
                                                "\ndate: " + std::string(10000, '2') + "\n---\n# " +
                                                repeated("Σίσυφος", 10000, " ") + "\n"},
  };
  notes::NoteFile note;
  note.path = note.name = "n.md";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json record = notes::note_record(note, c.markdown);
    for (const char* field : {"title", "category", "date"}) {
      // Only string values are held to the limit; a field of another kind is passed over.
      if (record.at(field).is_string()) {
        // "…" may follow the characters kept.
        EXPECT_LE(characters(record.at(field)), notes::MAX_RECORD_TEXT_CHARACTERS + 1) << field;
      }
    }
    if (record.at("tags").is_array()) {
      EXPECT_LE(record.at("tags").size(), notes::MAX_RECORD_TAGS);
      for (const Json& tag : record.at("tags")) {
        EXPECT_LE(characters(tag), notes::MAX_TAG_CHARACTERS + 1);
      }
    }
    // Beyond each field's own limit, the serialised record as a whole must stay under 32 KiB,
    // whatever the header held.
    EXPECT_LT(text::dump_json(record).size(), 32U * 1024U);
  }
}

TEST(NotesRecord, ShortTextsAreKeptWholeAndLongOnesEndInAnEllipsis) {
  notes::NoteFile note;
  note.path = note.name = "n.md";
  // A title of exactly MAX_RECORD_TEXT_CHARACTERS is kept whole. Two characters more are cut back
  // to that limit and "…" is appended, which is the one extra character the limits above allow.
  const std::string title(notes::MAX_RECORD_TEXT_CHARACTERS, 'a');
  EXPECT_EQ(notes::note_record(note, "# " + title + "\n").at("title"), title);
  EXPECT_EQ(notes::note_record(note, "# " + title + "bc\n").at("title"), title + "…");
  const Json tags =
      notes::note_record(note, "---\ntags: [\"a\", \"" + std::string(100, 'b') + "\"]\n---\n")
          .at("tags");
  // The short tag "a" is left untouched, while the 100-character tag is cut to MAX_TAG_CHARACTERS
  // plus "…". This expects that limit to be below 100.
  EXPECT_EQ(tags, Json::array({"a", std::string(notes::MAX_TAG_CHARACTERS, 'b') + "…"}));
}

}  // namespace
