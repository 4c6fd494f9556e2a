// GET /api/notes and GET /api/notes/<folder>/<file> over a knowledge base holding notes saved by
// the note tool, hand-written ones, odd names, links, hidden and oversized files.

#include "note_file/note_file.h"
#include "notes/knowledge_base.h"
#include "support/test_server.h"
#include "tool/note_tool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing_support::TestServer;
using text::Json;

// 2023-11-14T22:13:20Z, then one hour older per step down the list.
constexpr std::time_t NEWEST = 1700000000;

// Unicode names for a note written by hand, so that listing, opening and searching are tested on
// names that are not ASCII.
const std::string UNICODE_FOLDER = "Ünïcode ✓";
const std::string UNICODE_FILE = "Ωmega — «σ» note.md";
// The percent-encoded URL path for UNICODE_FOLDER/UNICODE_FILE; the tests expect the server to
// decode it back to that exact path, as the check on the opened note's path shows.
const std::string UNICODE_URL =
    "%C3%9Cn%C3%AFcode%20%E2%9C%93/%CE%A9mega%20%E2%80%94%20%C2%AB%CF%83%C2%BB%20note.md";

// Sets both the access time and the modification time to `seconds`, since utimensat takes the
// access time first and the modification time second. AT_SYMLINK_NOFOLLOW would stamp a link
// itself rather than its target, but every path passed in SetUp is a regular file. A failed call
// stops only this helper.
void set_modified(const fs::path& file, std::time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
}

// Formats `seconds` as a local-time YYYY-MM-DD, the form the listing uses for a note's date.
std::string local_date(std::time_t seconds) {
  std::tm parts{};
  ::localtime_r(&seconds, &parts);
  char buffer[16];
  // strftime returns how many characters it wrote, so the string takes exactly those ten
  // characters; 16 bytes leave room for them and the terminator.
  return std::string(buffer, std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &parts));
}

// Each test starts from the same knowledge base: notes saved by the tool, notes written by hand,
// and entries that must not count as notes (hidden, linked outside, not Markdown, too large, a
// directory, a FIFO), with fixed modification times so the listing order is known.
class NotesRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // kb is read here because the link and FIFO steps below work directly under the knowledge
    // base, while write() and save() find it on their own.
    const fs::path kb = m_server.kb_dir();
    save("Newton's laws: **F = m a**. An object at rest stays at rest.", "newtons-laws.md",
         "Physics", Json::array({"mechanics", "forces"}));
    save("Gradient descent walks down the loss. In German: die Straße bergab.",
         "gradient-descent.md", "Machine Learning", Json::array({"optimisation", "Calculus"}));
    // An empty folder saves the note at the top level, which the listing reports with folder ""
    // rather than null.
    save("A note saved at the top of the knowledge base.", "top-level.md", "", Json::array());
    write("Hand/handwritten.md", "Some thoughts first.\n\n# Hand Title\n\nWritten by hand.\n");
    // This front matter holds a date but no heading; the listing is expected to take that date
    // instead of the file's time.
    write("Hand/dated.md", "---\nsource: lecture 3\ndate: 2024-03-01\n---\nNo heading here.\n");
    write(UNICODE_FOLDER + "/" + UNICODE_FILE, "# Σίσυφος\n\nΑνεβαίνει.\n");
    // The note tool names a note ".md" when its file name cleans to nothing; a file starting
    // with a dot counts only where the tool writes, as a regular file.
    save("Saved without a name.", "", "Physics", Json::array({"nameless"}));
    // A dot file deeper down; "secret needle" appears in every file that search must skip.
    write("Physics/Deeper/.hidden.md", "# Hidden\n\nsecret needle\n");
    // The relative target resolves beside the link, to Physics/.md, the nameless note; the test
    // expects a dot-named link to stay hidden even though that file opens.
    fs::create_symlink(".md", kb / "Physics/.linked.md");
    write(".secret/inside.md", "# Inside a hidden folder\n\nsecret needle\n");
    write("Physics/readme.txt", "# Not a note\n\nsecret needle\n");
    // One byte of padding past the size cap guarantees the file is over it. It is still listed
    // with its title, but opening it gives 422 and search skips it.
    write("Physics/big.md",
          "# Big\n\n" + std::string(note_file::MAX_NOTE_FILE_BYTES, 'x') + " needle\n");
    // A directory whose name ends in .md, which must be neither listed nor opened.
    fs::create_directories(kb / "folder.md");
    // A FIFO with a note's name; it is not a regular file, so it must not count as a note.
    ASSERT_EQ(::mkfifo((kb / "Physics/pipe.md").c_str(), 0600), 0);
    // The escape target lives in the launch directory, outside the knowledge base; the two links
    // below reach it, through a file and through a directory.
    m_server.dir().write_file("outside/escape.md", "# Outside\n\nsecret needle\n");
    fs::create_symlink(m_server.launch_dir() / "outside/escape.md", kb / "Physics/escape.md");
    fs::create_symlink(m_server.launch_dir() / "outside", kb / "linked-dir");
    // A relative link inside the knowledge base, which is listed and opened like the note it
    // points to.
    fs::create_symlink("newtons-laws.md", kb / "Physics/alias.md");
    // Entry i gets NEWEST minus i hours: Physics/newtons-laws.md at index 2 gets NEWEST - 7200,
    // and Physics/.md at index 7 gets NEWEST - 25200, so the listing order is fixed.
    const std::vector<std::string> newest_first{"top-level.md",
                                                "Machine Learning/gradient-descent.md",
                                                "Physics/newtons-laws.md",
                                                "Hand/handwritten.md",
                                                "Hand/dated.md",
                                                UNICODE_FOLDER + "/" + UNICODE_FILE,
                                                "Physics/big.md",
                                                "Physics/.md"};
    for (std::size_t i = 0; i < newest_first.size(); ++i) {
      set_modified(kb / newest_first[i], NEWEST - static_cast<std::time_t>(3600 * i));
    }
  }

  // Saves through the note tool, so these notes carry the front matter and heading the tool
  // writes; a reply without the "Success:" prefix fails the test.
  void save(const std::string& content, const std::string& file, const std::string& folder,
            const Json& tags) {
    ASSERT_TRUE(tool::save_note_to_disk(content, file, folder, tags, m_server.kb_dir())
                    .starts_with("Success:"));
  }
  // Writes raw text under the my_knowledge_base folder of the server's directory, with no front
  // matter added.
  void write(const std::string& relative, const std::string& content) {
    m_server.dir().write_file(fs::path("my_knowledge_base") / relative, content);
  }

  httplib::Result get(const std::string& path) { return m_server.client().Get(path); }
  // Checks the status and the JSON content type, then parses without throwing. A bad body becomes
  // a discarded value, and the caller's `at()` then fails the test.
  Json get_json(const std::string& path, int status = 200) {
    const auto result = get(path);
    EXPECT_TRUE(result) << path;
    if (!result) {
      return {};
    }
    EXPECT_EQ(result->status, status) << path << ": " << result->body;
    EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
    return Json::parse(result->body, nullptr, false);
  }
  // Collects the "path" of each listed note in reply order, the form every ordering check compares
  // against.
  static std::vector<std::string> paths(const Json& reply) {
    std::vector<std::string> found;
    for (const Json& note : reply.at("notes")) {
      found.push_back(note.at("path").get<std::string>());
    }
    return found;
  }

  TestServer m_server;
};

TEST_F(NotesRoutes, ListsEveryNoteNewestFirstAndNothingElse) {
  // The listing must name the knowledge base folder along with the notes.
  const Json reply = get_json("/api/notes");
  EXPECT_EQ(reply.at("knowledge_base"), m_server.kb_dir().string());
  // The inside link has the time of the note it stands for.
  EXPECT_EQ(paths(reply),
            (std::vector<std::string>{
                "top-level.md", "Machine Learning/gradient-descent.md", "Physics/alias.md",
                "Physics/newtons-laws.md", "Hand/handwritten.md", "Hand/dated.md",
                UNICODE_FOLDER + "/" + UNICODE_FILE, "Physics/big.md", "Physics/.md"}));
  // The key is present only when a listing stops at its time limit.
  EXPECT_FALSE(reply.contains("incomplete"));

  // Index 3 is the tool's newtons-laws note, because the alias takes index 2.
  const Json& tool_note = reply.at("notes").at(3);
  const std::string text =
      testing_support::read_file(m_server.kb_dir() / "Physics/newtons-laws.md");
  // The title comes from the file name; date and modified both come from the time set in SetUp,
  // NEWEST - 7200, which is 20:13:20Z, two hours before 22:13:20Z.
  EXPECT_EQ(tool_note, (Json{{"folder", "Physics"},
                             {"file", "newtons-laws.md"},
                             {"path", "Physics/newtons-laws.md"},
                             {"title", "Newtons Laws"},
                             {"category", "Physics"},
                             {"tags", {"mechanics", "forces"}},
                             {"date", local_date(NEWEST - 7200)},
                             {"bytes", text.size()},
                             {"modified", "2023-11-14T20:13:20Z"}}));
  const Json& top = reply.at("notes").at(0);
  EXPECT_EQ(top.at("folder"), "");
  EXPECT_EQ(top.at("category"), "");
  EXPECT_EQ(top.at("tags"), Json::array());

  // A hand-written note takes its title from its first heading, even one that comes after text.
  // With no front matter, its category and tags are null rather than empty.
  const Json& hand = reply.at("notes").at(4);
  EXPECT_EQ(hand.at("title"), "Hand Title");
  EXPECT_TRUE(hand.at("category").is_null());
  EXPECT_TRUE(hand.at("tags").is_null());
  // The front matter date wins over the file time, and with no heading the title is null.
  const Json& dated = reply.at("notes").at(5);
  EXPECT_TRUE(dated.at("title").is_null());
  EXPECT_EQ(dated.at("date"), "2024-03-01");
  const Json& odd = reply.at("notes").at(6);
  EXPECT_EQ(odd.at("folder"), UNICODE_FOLDER);
  EXPECT_EQ(odd.at("file"), UNICODE_FILE);
  EXPECT_EQ(odd.at("title"), "Σίσυφος");
  const Json& big = reply.at("notes").at(7);
  EXPECT_EQ(big.at("title"), "Big");
  // bytes is the file's real size even when that is past the cap.
  EXPECT_GT(big.at("bytes").get<std::uintmax_t>(), note_file::MAX_NOTE_FILE_BYTES);
  const Json& nameless = reply.at("notes").at(8);
  EXPECT_EQ(nameless.at("file"), ".md");
  EXPECT_EQ(nameless.at("tags"), Json::array({"nameless"}));
}

// Every case goes through get_json with its expected status. Dot segments, encoded slashes, an
// encoded NUL, and links leading outside must all give 404, while an encoded dot in a file name
// still opens.
TEST_F(NotesRoutes, OpensOnlyNotesInsideTheKnowledgeBase) {
  struct Case {
    std::string url;
    int status;
  };
  const std::vector<Case> cases{
      {"Physics/newtons-laws.md", 200},
      {"top-level.md", 200},
      {UNICODE_URL, 200},
      {"Physics/alias.md", 200},
      {"Physics/escape.md", 404},
      {"linked-dir/escape.md", 404},
      {"Physics/.md", 200},
      {"Physics/%2Emd", 200},
      {"Physics/Deeper/.hidden.md", 404},
      {"Physics/.linked.md", 404},
      {"Physics/pipe.md", 404},
      {".secret/inside.md", 404},
      {"Physics/readme.txt", 404},
      {"folder.md", 404},
      {"Physics", 404},
      {"Physics/missing.md", 404},
      {"Physics/../top-level.md", 404},
      {"%2E%2E/outside/escape.md", 404},
      {"Physics%2Fnewtons-laws.md", 404},
      {"..%2F..%2Foutside%2Fescape.md", 404},
      {"Physics/newtons-laws.md%00.txt", 404},
      {"Physics/big.md", 422},
  };
  for (const Case& c : cases) {
    const Json reply = get_json("/api/notes/" + c.url, c.status);
    // Each refusal must carry an error message and no note text.
    if (c.status != 200) {
      EXPECT_TRUE(reply.at("error").is_string()) << c.url;
      EXPECT_FALSE(reply.contains("markdown")) << c.url;
    }
  }
  // An oversized note is refused with 422 and a message that points to a text editor.
  EXPECT_EQ(get_json("/api/notes/Physics/big.md", 422).at("error"),
            "The note Physics/big.md is larger than 1 MiB, too large to show here: open it in "
            "a text editor");
}

// Opening a note returns its raw file text as markdown and HTML in which the front matter becomes
// a table instead of Markdown.
TEST_F(NotesRoutes, ANoteComesAsMarkdownAndRenderedHtmlWithItsHeaderAsATable) {
  const Json reply = get_json("/api/notes/Physics/newtons-laws.md");
  const std::string text =
      testing_support::read_file(m_server.kb_dir() / "Physics/newtons-laws.md");
  EXPECT_EQ(reply.at("path"), "Physics/newtons-laws.md");
  EXPECT_EQ(reply.at("title"), "Newtons Laws");
  EXPECT_EQ(reply.at("markdown"), text);
  const std::string html = reply.at("html").get<std::string>();
  EXPECT_NE(html.find("<th>category</th>"), std::string::npos) << html;
  // Tags are joined with ", " in one table cell.
  EXPECT_NE(html.find("<td>mechanics, forces</td>"), std::string::npos) << html;
  // This heading is the one the note tool wrote from the file name.
  EXPECT_NE(html.find("<h1>Newtons Laws</h1>"), std::string::npos) << html;
  EXPECT_NE(html.find("<strong>F = m a</strong>"), std::string::npos) << html;
  EXPECT_EQ(html.find("<hr"), std::string::npos) << "the front matter is not Markdown";
  EXPECT_EQ(html.find("<h2"), std::string::npos) << html;

  const Json hand = get_json("/api/notes/Hand/handwritten.md");
  // The exact HTML shows that text before the first heading is kept as a paragraph.
  EXPECT_EQ(hand.at("html"),
            "<p>Some thoughts first.</p>\n<h1>Hand Title</h1>\n<p>Written by hand.</p>\n");
  const Json odd = get_json("/api/notes/" + UNICODE_URL);
  EXPECT_EQ(odd.at("path"), UNICODE_FOLDER + "/" + UNICODE_FILE);
}

// Script tags, event-handler attributes and javascript: links in the front matter or body must not
// survive into the HTML.
TEST_F(NotesRoutes, HostileNoteTextIsRenderedSafely) {
  write("Physics/hostile.md",
        "---\ncategory: <script>alert(1)</script>\ntags: [\"<img src=x onerror=alert(2)>\"]\n---\n"
        "<script>alert(3)</script> [x](javascript:alert(4))\n");
  const std::string html = get_json("/api/notes/Physics/hostile.md").at("html").get<std::string>();
  EXPECT_EQ(html.find("<script"), std::string::npos) << html;
  EXPECT_EQ(html.find("<img"), std::string::npos) << html;
  EXPECT_EQ(html.find("href"), std::string::npos) << html;
  // The pattern is the literal text alert\( and checks that no backslash was put before a
  // parenthesis.
  EXPECT_EQ(html.find("alert\\("), std::string::npos) << "no math delimiters: " << html;
}

TEST_F(NotesRoutes, SearchFoldsCaseAndLooksAtTitlesTagsFoldersAndText) {
  struct Case {
    std::string query;
    std::vector<std::string> paths;
    std::string snippet;  // part of the first note's snippet
  };
  // Matching ignores case, including ß against SS and Greek letters, and looks at text, tags,
  // folder and file names. Other front matter fields, such as source, are not searched.
  const std::vector<Case> cases{
      {"NEWTON", {"Physics/alias.md", "Physics/newtons-laws.md"}, "Newton's laws: **F = m a**"},
      {"STRASSE", {"Machine Learning/gradient-descent.md"}, "die Straße bergab"},
      {"calculus", {"Machine Learning/gradient-descent.md"}, "# Gradient Descent"},
      {"machine learn", {"Machine Learning/gradient-descent.md"}, "# Gradient Descent"},
      {"ΩMEGA", {UNICODE_FOLDER + "/" + UNICODE_FILE}, "# Σίσυφος"},
      {"σίσυφος", {UNICODE_FOLDER + "/" + UNICODE_FILE}, "Σίσυφος"},
      {"lecture", {}, ""},  // front matter that is not a tag or category is not searched
      {"needle", {}, ""},   // hidden, outside, not a note, or too large to search
      {"no such words", {}, ""},
  };
  for (const Case& c : cases) {
    // Passing the query as a parameter lets httplib percent-encode spaces and non-ASCII letters.
    httplib::Params params{{"q", c.query}};
    const auto result = m_server.client().Get("/api/notes", params, httplib::Headers{});
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200);
    const Json reply = Json::parse(result->body);
    EXPECT_EQ(paths(reply), c.paths) << c.query;
    if (!c.paths.empty()) {
      const std::string snippet = reply.at("notes").at(0).at("snippet").get<std::string>();
      EXPECT_NE(snippet.find(c.snippet), std::string::npos) << c.query << ": " << snippet;
    }
  }
  // A query of only spaces counts as no query: all nine notes are returned, without snippets.
  const Json blank = get_json("/api/notes?q=%20%20");
  EXPECT_EQ(blank.at("notes").size(), 9U);
  EXPECT_FALSE(blank.at("notes").at(0).contains("snippet"));
}

// The "Saved:" path of a note the tool named ".md" opens that note.
TEST_F(NotesRoutes, ANoteSavedWithoutANameOpensFromItsSavedPath) {
  // An empty name and an empty folder make the tool save ".md" at the top of the knowledge base.
  const std::string result =
      tool::save_note_to_disk("No name given.", "", "", Json::array(), m_server.kb_dir());
  ASSERT_EQ(result, "Success: Note saved successfully to " + (m_server.kb_dir() / ".md").string());
  const Json reply = get_json("/api/notes/.md");
  EXPECT_EQ(reply.at("path"), ".md");
  EXPECT_NE(reply.at("markdown").get<std::string>().find("No name given."), std::string::npos);
}

// The largest note the tool saves opens, whole, and is searched; one byte more is refused by the
// tool and leaves the saved note as it was.
TEST_F(NotesRoutes, TheLargestNoteTheToolSavesOpens) {
  const fs::path file = m_server.kb_dir() / "Cap/largest.md";
  const auto save_largest = [&](const std::string& content) {
    return tool::save_note_to_disk(content, "largest.md", "Cap", Json::array({"edge"}),
                                   m_server.kb_dir());
  };
  // What the tool writes around a content, measured on a short one.
  ASSERT_TRUE(save_largest("x").starts_with("Success:"));
  // The file saved for "x" is that one byte plus everything the tool writes around it. The length
  // of the surroundings is assumed not to depend on the content.
  const std::size_t around_content = testing_support::read_file(file).size() - 1;
  const std::string tail = " needle-at-the-end";
  // Sized so the saved file is exactly MAX_NOTE_FILE_BYTES, with a searchable word at its very
  // end.
  const std::string content =
      std::string(note_file::MAX_NOTE_FILE_BYTES - around_content - tail.size(), 'x') + tail;
  ASSERT_EQ(save_largest(content), "Success: Note saved successfully to " + file.string());
  const std::string written = testing_support::read_file(file);
  ASSERT_EQ(written.size(), note_file::MAX_NOTE_FILE_BYTES);

  const Json reply = get_json("/api/notes/Cap/largest.md");
  // Compared with == so a failure does not print the two megabyte-long strings.
  EXPECT_TRUE(reply.at("markdown") == written);
  EXPECT_EQ(reply.at("bytes"), note_file::MAX_NOTE_FILE_BYTES);
  EXPECT_EQ(reply.at("title"), "Largest");
  EXPECT_EQ(reply.at("tags"), Json::array({"edge"}));
  EXPECT_EQ(paths(get_json("/api/notes?q=needle-at-the-end")),
            std::vector<std::string>{"Cap/largest.md"});

  // One more byte makes the file one byte over the cap, the count the message reports, and the
  // tool refuses to write it.
  EXPECT_EQ(save_largest(content + "x"),
            "Error saving file: the note is too large (1048577 bytes; the limit is 1 MiB). Save a "
            "shorter note, or split it into several");
  // The refused save leaves the earlier file exactly as it was.
  EXPECT_TRUE(testing_support::read_file(file) == written);
  EXPECT_EQ(get_json("/api/notes/Cap/largest.md").at("bytes"), note_file::MAX_NOTE_FILE_BYTES);
}

// A listing past its time limit answers with what it read and says it is incomplete.
TEST(NotesRoutesTimeLimit, AListingPastItsTimeLimitSaysItIsIncomplete) {
  testing_support::TestServerOptions options;
  // A zero limit makes both the listing and search stop before reading any note, though one
  // exists.
  options.notes_time_limit = std::chrono::milliseconds(0);
  TestServer server(options);
  server.dir().write_file("my_knowledge_base/F/a.md", "# A\n");
  for (const char* path : {"/api/notes", "/api/notes?q=a"}) {
    const auto result = server.client().Get(path);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    const Json reply = Json::parse(result->body);
    EXPECT_EQ(reply.at("incomplete"), true) << path;
    EXPECT_EQ(reply.at("notes"), Json::array()) << path;
  }
}

// With no knowledge base folder, listing and opening still answer, and neither one creates the
// folder.
TEST(NotesRoutesWithoutKnowledgeBase, ReadingCreatesNothing) {
  TestServer server;
  ASSERT_FALSE(fs::exists(server.kb_dir()));
  const auto list = server.client().Get("/api/notes?q=x");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  EXPECT_EQ(Json::parse(list->body).at("notes"), Json::array());
  const auto note = server.client().Get("/api/notes/Physics/x.md");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->status, 404);
  EXPECT_FALSE(fs::exists(server.kb_dir()));
}

}  // namespace
