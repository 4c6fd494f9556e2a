/*
 * Tests save_note_to_disk, which turns a tool call's content, file name, folder and tags into a
 * Markdown note with front matter under the knowledge base folder. It returns a success or error
 * text. The cases cover how names and tags are cleaned and bounded, the note's layout, replacement
 * of a note without leftover temporary files, refusal of folders and links that lead outside, and
 * a per-turn byte budget. They also cover the order in which wrong kinds of argument are reported,
 * and the fixed tool declaration. The knowledge base is not created before the first save, so
 * refused saves can be checked by its absence.
 */
#include "note_file/note_file.h"
#include "support/name_swapper.h"
#include "support/temp_dir.h"
#include "text/json.h"
#include "tool/note_path.h"
#include "tool/note_tool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using text::Json;

// The body each saved note should hold once its content is trimmed.
const std::string BODY = "Mitosis splits a cell.";
// The exact text returned when the folder would lead out of the knowledge base. The swap test
// tells refusals apart by comparing with it.
const std::string OUTSIDE = "Error: Cannot save outside the designated knowledge base folder.";

class NoteTool : public ::testing::Test {
 protected:
  // Calls save_note_to_disk with the fixture's knowledge base and no explicit budget.
  std::string save(const Json& content, const Json& filename, const Json& folder,
                   const Json& tags) const {
    return tool::save_note_to_disk(content, filename, folder, tags, kb());
  }
  std::string save_named(const std::string& folder, const std::string& filename) const {
    // Saves a fixed body with no tags, so that only the folder and file name vary.
    return save("body", filename, folder, Json::array());
  }
  // The knowledge base: resolved, and not created until the first save.
  fs::path kb() const { return m_temp.path() / "my_knowledge_base"; }
  // A sibling of the knowledge base that links point to; the tests expect nothing to be written
  // there.
  fs::path outside() const { return m_temp.path() / "outside"; }

  // Every entry below `folder`, as paths relative to it.
  static std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> found;
    std::error_code error;
    // The error-code overload makes a folder that does not exist yield an empty list instead of
    // throwing. Tests rely on this when the knowledge base was never created.
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
      // Folders are listed as well as files, each relative to folder, so one note gives "F" and
      // "F/n.md".
      found.push_back(fs::relative(it->path(), folder).string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  testing_support::TempDir m_temp;
};

std::string note(const std::string& category, const std::string& tags, const std::string& title,
                 const std::string& body) {
  // The layout the tests expect: front matter with the category and a bracketed tags line, a
  // level-one heading with the title, a blank line, the body and a final newline.
  return "---\ncategory: " + category + "\ntags: [" + tags + "]\n---\n# " + title + "\n\n" + body +
         "\n";
}

TEST_F(NoteTool, WritesTheNoteInItsFormat) {
  // The content's surrounding whitespace is trimmed and the folder becomes the category. The title
  // is the file name without .md, with its hyphen turned into a space and title-cased, so
  // "cell-division.md" gives "Cell Division". Tags are written quoted and comma-separated.
  ASSERT_EQ(save(" \n" + BODY + "\n\n", "cell-division.md", "Biology", Json{"cells", "mitosis"}),
            "Success: Note saved successfully to " + (kb() / "Biology/cell-division.md").string());
  EXPECT_EQ(read_file(kb() / "Biology/cell-division.md"),
            "---\ncategory: Biology\ntags: [\"cells\", \"mitosis\"]\n---\n# Cell Division\n\n"
            "Mitosis splits a cell.\n");
}

TEST_F(NoteTool, CleansNamesAndTags) {
  struct Case {
    const char* name;
    Json filename;
    Json folder;
    Json tags;
    std::string path;  // relative to the knowledge base
    // The front matter and heading of the note; the body is always BODY.
    std::string category;
    std::string tags_line;
    std::string title;
  };
  const Json two_tags = {"cells", "mitosis"};
  // Tags may come as a list, an object (whose member names are used), a comma-separated text, or a
  // text that reads as a literal list. A text that is no literal has its outer brackets dropped
  // and is split at commas. Nested items are joined with spaces, and each tag is cleaned to word
  // characters and hyphens: 1.5 becomes "15", true becomes "True", and tags that clean to nothing
  // are left out. Folders lose dots and separators, and a blank folder means the knowledge base
  // itself with an empty category. The file name gets .md unless it already ends so, and every
  // ".md" is removed from the title, so "a.mdx.md" gives "Ax".
  const Case cases[] = {
      {"comma-separated text", "t1", "T", "a, b ,, c", "T/t1.md", "T", R"("a", "b", "c")", "T1"},
      {"literal list text", "t2", "T", R"( ["x", 'y'] )", "T/t2.md", "T", R"("x", "y")", "T2"},
      {"bracketed text that is no literal is split", "t3", "T", "[x, y]", "T/t3.md", "T",
       R"("x", "y")", "T3"},
      {"only the outer brackets are dropped", "t4", "T", "[[a], [b]]", "T/t4.md", "T",
       R"("a", "b")", "T4"},
      {"empty literal list", "t5", "T", "[]", "T/t5.md", "T", "", "T5"},
      {"a literal pair is one tag", "t6", "T", "['a'], ['b']", "T/t6.md", "T", R"("a b")", "T6"},
      {"nested list and numbers", "t7", "T", Json::parse("[[1, 2], 3, 1.5, true]"), "T/t7.md", "T",
       R"("1 2", "3", "15", "True")", "T7"},
      {"tags cleaned, empty ones left out", "t8", "T", Json{"R&D!", "!!!", " machine-learning "},
       "T/t8.md", "T", R"("RD", "machine-learning")", "T8"},
      {"object gives its member names", "t9", "T", Json::parse(R"({"alpha": 1, "beta": [2]})"),
       "T/t9.md", "T", R"("alpha", "beta")", "T9"},
      {"dots and separators leave the folder", "n", "../../etc", two_tags, "etc/n.md", "etc",
       R"("cells", "mitosis")", "N"},
      {"slash inside the folder", "n", "AI/ML", two_tags, "AIML/n.md", "AIML",
       R"("cells", "mitosis")", "N"},
      {"blank folder is the knowledge base", "n", " \t ", two_tags, "n.md", "",
       R"("cells", "mitosis")", "N"},
      {"combining accent goes, precomposed stays", "n", "Cafe\u0301 \u00C9t\u00E9", two_tags,
       "Cafe \u00C9t\u00E9/n.md", "Cafe \u00C9t\u00E9", R"("cells", "mitosis")", "N"},
      {"extension added", "My Notes", "F", two_tags, "F/My Notes.md", "F", R"("cells", "mitosis")",
       "My Notes"},
      {"extension is case-sensitive", "notes.MD", "F", two_tags, "F/notes.MD.md", "F",
       R"("cells", "mitosis")", "Notes.Md"},
      {"every .md leaves the title", "a.mdx.md", "F", two_tags, "F/a.mdx.md", "F",
       R"("cells", "mitosis")", "Ax"},
      {"separator leaves the file name", "../escape.md", "F", two_tags, "F/..escape.md", "F",
       R"("cells", "mitosis")", "..Escape"},
      {"empty file name", "", "F", two_tags, "F/.md", "F", R"("cells", "mitosis")", ""},
      {"title-casing", "\u00C9COLE normale_web2-tips", "F", two_tags,
       "F/\u00C9COLE normale_web2-tips.md", "F", R"("cells", "mitosis")",
       "\u00C9cole Normale_Web2 Tips"},
      // Removed characters leave the spaces around them, and whitespace stays as it is, but
      // for each character that ends a line: it becomes a space, so that no line of the front
      // matter is broken.
      {"removed characters leave their spaces", "R & D", "C++ & Rust!", Json{"x & y"},
       "C  Rust/R  D.md", "C  Rust", R"("x  y")", "R  D"},
      {"a tab stays", "a\tb", "AI\tML", Json{"e \t\u3000f"}, "AI\tML/a\tb.md", "AI\tML",
       "\"e \t\u3000f\"", "A\tB"},
      {"line breaks in the folder", "n", "AI\nand\r\nML\vor\fso", two_tags, "AI and  ML or so/n.md",
       "AI and  ML or so", R"("cells", "mitosis")", "N"},
      {"line and paragraph separators", "my\u2028notes\u2029", "a\u2028b\u0085c", two_tags,
       "a b c/my notes.md", "a b c", R"("cells", "mitosis")", "My Notes"},
      {"line breaks in tags", "t10", "T", Json{"a\nb", "c\u2028\u2028d", "\r\ne\n"}, "T/t10.md",
       "T", R"("a b", "c  d", "e")", "T10"},
      {"a line break in a tag text", "t11", "T", "x\ny, z\r\n", "T/t11.md", "T", R"("x y", "z")",
       "T11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The content is padded with a newline, spaces and an ideographic space, all of which the trim
    // must remove to leave BODY.
    const std::string result = save("\n  " + BODY + "\u3000\n\n", c.filename, c.folder, c.tags);
    EXPECT_EQ(result, "Success: Note saved successfully to " + (kb() / c.path).string());
    // Comparing the whole file checks category, tags line, title and body at once.
    EXPECT_EQ(read_file(kb() / c.path), note(c.category, c.tags_line, c.title, BODY));
  }
}

TEST_F(NoteTool, SavingAgainReplacesTheNoteAndLeavesNoTemporaryFile) {
  ASSERT_EQ(save("first", "n.md", "F", "a"),
            "Success: Note saved successfully to " + (kb() / "F/n.md").string());
  ASSERT_EQ(save("second", "n.md", "F", "b"),
            "Success: Note saved successfully to " + (kb() / "F/n.md").string());
  EXPECT_EQ(read_file(kb() / "F/n.md"), note("F", R"("b")", "N", "second"));
  // Only the folder and the note remain, so the second save replaced the first whole and left no
  // temporary file. Its tags and content replace the old ones.
  EXPECT_EQ(entries(kb()), (std::vector<std::string>{"F", "F/n.md"}));
}

TEST_F(NoteTool, RefusesFoldersThatLeadOutsideTheKnowledgeBase) {
  fs::create_directories(kb() / "inside");
  fs::create_directories(outside());
  // Escape links outside and Dangling links to a place outside that does not exist. Alias is a
  // relative link back into the knowledge base, and Later is a relative link to folders inside it
  // that are not made yet.
  fs::create_directory_symlink(outside(), kb() / "Escape");
  fs::create_directory_symlink(outside() / "not-yet", kb() / "Dangling");
  fs::create_directory_symlink("../my_knowledge_base/inside", kb() / "Alias");
  fs::create_directory_symlink("inside/later/still", kb() / "Later");

  // Both links outside are refused, even the dangling one, and nothing is created where they
  // point.
  EXPECT_EQ(save_named("Escape", "n.md"), OUTSIDE);
  EXPECT_EQ(save_named("Dangling", "n.md"), OUTSIDE);
  EXPECT_TRUE(entries(outside()).empty());

  // A link that stays inside is fine; the note is reported where it really is.
  EXPECT_EQ(save_named("Alias", "n.md"),
            "Success: Note saved successfully to " + (kb() / "inside/n.md").string());
  // Folders it leads to that do not exist yet are made.
  EXPECT_EQ(save_named("Later", "n.md"),
            "Success: Note saved successfully to " + (kb() / "inside/later/still/n.md").string());
  // The note lands at the link's real target, but its category is still the folder name given,
  // "Later".
  EXPECT_EQ(read_file(kb() / "inside/later/still/n.md"), note("Later", "", "N", "body"));
}

TEST_F(NoteTool, ReplacesALinkAtTheNotePathInsteadOfFollowingIt) {
  fs::create_directories(kb() / "F");
  fs::create_directories(outside());
  const fs::path victim = m_temp.write_file("outside/victim.md", "precious");
  // A symlink sits at the exact note path and points to a file outside.
  fs::create_symlink(victim, kb() / "F/n.md");

  EXPECT_EQ(save_named("F", "n.md"),
            "Success: Note saved successfully to " + (kb() / "F/n.md").string());
  // The file the link pointed to is untouched, and the link itself has been replaced by a regular
  // file.
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(kb() / "F/n.md"));
  EXPECT_EQ(read_file(kb() / "F/n.md"), note("F", "", "N", "body"));
}

// The cap is on the whole file, header and heading included, as the notes reader reads it; the
// whitespace the content is trimmed of does not count.
TEST_F(NoteTool, RefusesANoteWhoseFileIsOverTheSizeCapAndCreatesNothing) {
  // This is the size of the whole file with empty content, so largest is the content length that
  // makes the file exactly MAX_NOTE_FILE_BYTES.
  const std::size_t around_content = note("F", R"("a")", "N", "").size();
  const std::string largest(note_file::MAX_NOTE_FILE_BYTES - around_content, 'x');
  // One byte more gives 1048577 bytes, one past the 1 MiB limit of 1048576, and not even the
  // knowledge base is created.
  EXPECT_EQ(save(largest + "y", "n.md", "F", "a"),
            "Error saving file: the note is too large (1048577 bytes; the limit is 1 MiB). Save a "
            "shorter note, or split it into several");
  EXPECT_FALSE(fs::exists(kb()));

  // Surrounding whitespace is trimmed before the size is measured, so this padded content still
  // fits exactly.
  ASSERT_EQ(save("\n " + largest + "\n\n", "n.md", "F", "a"),
            "Success: Note saved successfully to " + (kb() / "F/n.md").string());
  const std::string written = read_file(kb() / "F/n.md");
  EXPECT_EQ(written, note("F", R"("a")", "N", largest));
  EXPECT_EQ(written.size(), note_file::MAX_NOTE_FILE_BYTES);
}

// Each bound of a note holds at its value and refuses one past it, before anything is created.
TEST_F(NoteTool, BoundsTheTagsAndNamesOfANote) {
  const auto repeated = [](std::size_t count, const std::string& piece) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
      text += piece;
    }
    return text;
  };
  const auto tags = [](std::size_t count, const std::string& tag) {
    return Json(std::vector<std::string>(count, tag));
  };
  // There are 200 tags that clean to nothing plus one real tag. Empty tags are dropped before the
  // count is checked, so this passes although 201 tags were given.
  Json many_empty = tags(200, "!?");
  many_empty.push_back("kept");
  // Each of these letters is one character but two bytes, so a tag at the character limit takes
  // twice that many bytes and still fits.
  const std::string longest_tag = repeated(tool::MAX_TAG_CHARS, "\u00E9");  // 2 bytes each
  const std::string longest_name(tool::MAX_NOTE_NAME_BYTES, 'f');
  // The added .md counts toward the file name's byte limit, so the longest base name is
  // MAX_NOTE_NAME_BYTES less the extension's length.
  const std::string longest_file(tool::MAX_NOTE_NAME_BYTES - note_file::NOTE_EXTENSION.size(), 'n');
  struct Case {
    const char* name;
    Json filename;
    Json folder;
    Json tags;
    std::string error;  // after "Error saving file: "; empty when the note is saved
  };
  // The expected texts show limits of 64 tags, 64 characters per tag and 255 bytes per folder or
  // file name. Tags are counted and measured after cleaning, and folder names are measured in
  // bytes, so 128 two-byte letters make 256. The file name is measured after its slashes are
  // removed.
  const Case cases[] = {
      {"64 tags", "n", "F", tags(tool::MAX_NOTE_TAGS, "t"), ""},
      {"65 tags", "n", "F", tags(tool::MAX_NOTE_TAGS + 1, "t"),
       "too many tags (65; at most 64). Give 2-4 short keywords"},
      {"65 tags in a text", "n", "F", repeated(tool::MAX_NOTE_TAGS + 1, "t,"),
       "too many tags (65; at most 64). Give 2-4 short keywords"},
      {"tags that clean to nothing do not count", "n", "F", many_empty, ""},
      {"a tag of 64 characters", "n", "F", Json{"a", longest_tag}, ""},
      {"a tag of 65 characters", "n", "F", Json{"a", longest_tag + "x"},
       "tag 2 is too long (65 characters; at most 64). Give short keywords"},
      {"a tag counted after its cleaning", "n", "F", Json{longest_tag + "!!!"}, ""},
      {"a folder name of 255 bytes", "n", longest_name, "a", ""},
      {"a folder name of 256 bytes", "n", longest_name + "f", "a",
       "the folder name is too long (256 bytes; at most 255). Give a shorter one"},
      {"a folder name of 128 two-byte letters", "n", repeated(128, "\u00E9"), "a",
       "the folder name is too long (256 bytes; at most 255). Give a shorter one"},
      {"a file name of 255 bytes with its .md", longest_file, "F", "a", ""},
      {"a file name of 256 bytes with its .md", longest_file + "n", "F", "a",
       "the file name is too long (256 bytes; at most 255). Give a shorter one"},
      {"a file name counted after its cleaning", "/" + longest_file + "/", "F", "a", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own temporary folder, so a refused case can check that no knowledge base
    // was made.
    const testing_support::TempDir temp;
    const fs::path knowledge_base = temp.path() / "my_knowledge_base";
    const std::string result =
        tool::save_note_to_disk(BODY, c.filename, c.folder, c.tags, knowledge_base);
    if (c.error.empty()) {
      // The success text holds the saved path, so only its SAVED_PREFIX start is checked.
      EXPECT_TRUE(result.starts_with(tool::SAVED_PREFIX)) << result;
    } else {
      EXPECT_EQ(result, "Error saving file: " + c.error);
      EXPECT_FALSE(fs::exists(knowledge_base));
    }
  }
}

// The notes of one turn share its budget: a note is saved while it fits in what is left, and
// only saved notes take from it.
TEST_F(NoteTool, ANoteOverWhatTheTurnHasLeftIsRefused) {
  const std::string written = note("F", R"("a")", "N", BODY);
  // The budget has room for two copies of this note plus 10 bytes, since each saved note costs its
  // file's size.
  tool::TurnBudget budget{2 * written.size() + 10};
  const auto save_in_turn = [&](const std::string& folder, const std::string& filename) {
    return tool::save_note_to_disk(BODY, filename, folder, "a", kb(), budget);
  };
  fs::create_directories(kb());
  fs::create_directories(outside());
  fs::create_directory_symlink(outside(), kb() / "Escape");
  // A folder named taken.md makes writing that note fail after every check has passed.
  fs::create_directories(kb() / "F/taken.md");

  EXPECT_EQ(save_in_turn("F", "n.md"),
            std::string(tool::SAVED_PREFIX) + (kb() / "F/n.md").string());
  // The first save took one note's size: 2w + 10 - w leaves w + 10.
  EXPECT_EQ(budget.note_bytes_left, written.size() + 10);
  // Refused saves and saves that fail take nothing.
  EXPECT_EQ(save_in_turn("Escape", "n.md"), OUTSIDE);
  EXPECT_TRUE(save_in_turn("F", "taken.md").starts_with("Error saving file: cannot write"));
  EXPECT_EQ(budget.note_bytes_left, written.size() + 10);
  // Saving n.md again is charged again, though it replaces the same file, which leaves 10 bytes.
  EXPECT_EQ(save_in_turn("F", "n.md"),
            std::string(tool::SAVED_PREFIX) + (kb() / "F/n.md").string());
  EXPECT_EQ(budget.note_bytes_left, 10U);
  const std::string refused =
      "Error saving file: the notes saved in one turn may add up to 16 MiB, and this one (" +
      std::to_string(written.size()) +
      " bytes) does not fit in the 10 bytes left. Save no more notes in this turn; the user can "
      "ask again in the next";
  // The refusal comes before the folder G is made, and the budget stays at 10.
  EXPECT_EQ(save_in_turn("G", "n.md"), refused);
  EXPECT_FALSE(fs::exists(kb() / "G"));
  EXPECT_EQ(budget.note_bytes_left, 10U);
}

TEST_F(NoteTool, WrongKindsOfArgumentFailInStepOrder) {
  // Two hundred levels of nested empty arrays, which the tags check must refuse as too deep.
  Json deep = Json::array();
  for (int i = 0; i < 200; ++i) {
    deep = Json::array({deep});
  }
  struct Case {
    const char* name;
    Json content;
    Json filename;
    Json folder;
    Json tags;
    std::string result;
    bool folder_made;
  };
  // The cases show the order of checks. Tags are checked first, then the kind of the folder, then
  // the kind of the file name. Then the folder is made, and only after that is the content's kind
  // checked, so a null content leaves F behind.
  const Case cases[] = {
      {"tags a number", "c", "n", "F", 5,
       "Error saving file: the tags must be a list or a text, not a number", false},
      {"tags null, before a bad folder", "c", "n", 7, nullptr,
       "Error saving file: the tags must be a list or a text, not null", false},
      {"tags a boolean", "c", "n", "F", true,
       "Error saving file: the tags must be a list or a text, not a boolean", false},
      {"tags nested too deeply", "c", "n", "F", deep,
       "Error saving file: the tags are nested too deeply", false},
      {"folder a list, before a bad file name", "c", 3, Json{"F"}, "a",
       "Error saving file: the folder must be a text, not a list", false},
      {"file name a number", "c", 3, "F", "a",
       "Error saving file: the file name must be a text, not a number", false},
      {"content null, after the folder is made", nullptr, "n", "F", "a",
       "Error saving file: the content must be a text, not null", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(save(c.content, c.filename, c.folder, c.tags), c.result);
    // folder_made says whether F must exist after the call.
    EXPECT_EQ(entries(kb()),
              c.folder_made ? std::vector<std::string>{"F"} : std::vector<std::string>{});
  }
}

TEST_F(NoteTool, ReportsWhyTheFileCouldNotBeWritten) {
  // A plain file takes the name that the folder should have.
  m_temp.write_file("my_knowledge_base/Blocked", "a file where a folder should be");
  fs::create_directories(kb() / "F/taken.md");

  // The message names the folder that could not be made and then the entry found at that path.
  EXPECT_EQ(save_named("Blocked", "n.md"),
            "Error saving file: cannot create the folder '" + (kb() / "Blocked").string() + "': '" +
                (kb() / "Blocked").string() + "' is a file, not a folder");
  EXPECT_EQ(save_named("F", "taken.md"), "Error saving file: cannot write '" +
                                             (kb() / "F/taken.md").string() +
                                             "': a folder of that name is in the way");
  // Nothing half-written is left behind.
  EXPECT_EQ(entries(kb()), (std::vector<std::string>{"Blocked", "F", "F/taken.md"}));
}

// A folder on the way to the note, or the knowledge base itself, is swapped atomically with a
// link to a folder outside, again and again, while notes are saved. Whatever the timing, every
// save either lands in the real folder or is refused, and no temporary file is left anywhere.
TEST_F(NoteTool, AFolderSwappedForALinkDuringSavesNeverLetsANoteOut) {
  struct Case {
    const char* name;
    fs::path real;  // the real folder, relative to the test's folder; swapped with `link`
    fs::path link;  // a link to the folder outside
  };
  const Case cases[] = {
      {"a folder in the knowledge base", "my_knowledge_base/F", "my_knowledge_base/F-link"},
      {"the knowledge base itself", "my_knowledge_base", "kb-link"},
  };
  // Many saves give the swaps many chances to fall between the steps of a save.
  constexpr int SAVES = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing_support::TempDir temp;
    const fs::path knowledge_base = temp.path() / "my_knowledge_base";
    const fs::path outside_folder = temp.path() / "outside";
    fs::create_directories(temp.path() / c.real);
    fs::create_directories(outside_folder);
    fs::create_directory_symlink(outside_folder, temp.path() / c.link);
    const fs::path real = temp.path() / c.real;
    const fs::path link = temp.path() / c.link;
    // The swapper exchanges the real folder and the link repeatedly between start and stop.
    // works() reports whether such an exchange is possible here.
    testing_support::NameSwapper swapper(real, link);
    if (!swapper.works()) {
      GTEST_SKIP() << "this file system cannot exchange two names atomically";
    }
    swapper.start();
    std::set<std::string> saved;
    for (int i = 0; i < SAVES; ++i) {
      const std::string name = "n" + std::to_string(i) + ".md";
      // Each save starts once the names were swapped again, so the saves really meet the swaps.
      swapper.await_swap();
      const std::string result =
          tool::save_note_to_disk("body", name, "F", Json::array(), knowledge_base);
      // A refusal is an allowed outcome, but then the result must be exactly OUTSIDE; anything
      // else must be the success text for the real folder.
      if (result == OUTSIDE) {
        continue;
      }
      EXPECT_EQ(result,
                "Success: Note saved successfully to " + (knowledge_base / "F" / name).string());
      saved.insert(name);
    }
    swapper.stop();

    // Whatever the timing, nothing may land outside.
    EXPECT_EQ(entries(outside_folder), std::vector<std::string>{});
    // Every file left anywhere (links are not followed) is a saved note, in the real folder
    // under whichever name it has now.
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(temp.path())) {
      // Links are skipped, so no file is counted twice through a link. Only regular files count,
      // so a leftover temporary file would appear here as an extra name or a name without .md.
      if (!entry.is_symlink() && entry.is_regular_file()) {
        EXPECT_EQ(entry.path().extension(), ".md") << entry.path();
        found.insert(entry.path().filename().string());
      }
    }
    // The files found are exactly the successful saves: each success left its note, and no refused
    // save left a file.
    EXPECT_EQ(found, saved);
  }
}

TEST(NoteToolDeclaration, IsTheFixedDeclarationInMemberOrder) {
  // The declaration is compared as serialised text, so the member order and every word of the
  // descriptions are fixed.
  EXPECT_EQ(
      text::dump_json(tool::note_tool_declaration()),
      R"({"type":"function","function":{"name":"save_note_to_disk","description":"Saves a specific )"
      R"(learning concept or AI answer to a local markdown file. Only invoke when explicitly )"
      R"(requested by user.","parameters":{"type":"object","properties":{"content":{"type":)"
      R"("string","description":"The text or concept explanation to be saved."},"filename":)"
      R"({"type":"string","description":"A short, clean file name ending in .md (e.g., )"
      R"('list-comprehensions.md')."},"folder":{"type":"string","description":"The subject )"
      R"(folder category (e.g., 'Python', 'Machine Learning'). Do not include root directory )"
      R"(paths."},"tags":{"type":"array","items":{"type":"string"},"description":"A list of )"
      R"(2-4 keywords for future organization."}},"required":["content","filename","folder",)"
      R"("tags"]}}})");
}

}  // namespace
