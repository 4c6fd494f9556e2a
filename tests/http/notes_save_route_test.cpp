// POST /api/notes: a note saved by the page through the model's own tool, answered with the
// tool's result.

#include "note_file/note_file.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "tool/note_tool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TestServer;
using text::Json;

// Each test gets a fresh TestServer, so knowledge-base files and folders from one test are never
// seen by another.
class NotesSaveRoute : public ::testing::Test {
 protected:
  // Posts `body` as JSON to the save route and hands back the raw httplib result, so each test can
  // check the status and body itself.
  httplib::Result save(const Json& body) const { return server.post_json("/api/notes", body); }

  TestServer server;
};

// The expected file shows the route reshaping the arguments. The folder becomes `category`, the
// tags become a quoted list, and "cell-division" becomes the heading "Cell Division". The content
// loses its leading blank line and its extra trailing newlines.
TEST_F(NotesSaveRoute, SavesTheNoteAndAnswersTheToolsResultWithTheRelativePath) {
  auto result = save({{"content", " \nMitosis splits a cell.\n\n"},
                      {"filename", "cell-division.md"},
                      {"folder", "Biology"},
                      {"tags", Json::array({"cells", "mitosis"})}});
  // An empty result means the connection failed, so nothing after it can be checked.
  ASSERT_TRUE(result);
  ASSERT_EQ(result->status, 200) << result->body;
  // The success text holds the absolute, resolved note path. weakly_canonical resolves the
  // knowledge-base path the same way even though the test never created the folder.
  const fs::path note = fs::weakly_canonical(server.kb_dir()) / "Biology/cell-division.md";
  EXPECT_EQ(Json::parse(result->body),
            (Json{{"result", "Success: Note saved successfully to " + note.string()},
                  {"path", "Biology/cell-division.md"}}));
  EXPECT_EQ(read_file(note),
            "---\ncategory: Biology\ntags: [\"cells\", \"mitosis\"]\n---\n# Cell Division\n\n"
            "Mitosis splits a cell.\n");
  // The notes routes find it at that path.
  const Json listed = server.get_json("/api/notes/Biology/cell-division.md");
  // Reading the note back through the GET route shows the saved path and the heading-derived title
  // are what the rest of the app sees.
  EXPECT_EQ(listed["path"], "Biology/cell-division.md");
  EXPECT_EQ(listed["title"], "Cell Division");
}

// The route is the tool: for each case it answers what the tool answers for the same arguments
// on a knowledge base of its own, and writes the same file.
TEST_F(NotesSaveRoute, AnswersWhatTheToolAnswersForTheSameArguments) {
  // The content alone fills the cap. The written file adds front matter and a heading on top of
  // it, and the case below expects a refusal.
  const std::string largest(note_file::MAX_NOTE_FILE_BYTES, 'x');
  struct Case {
    const char* name;
    Json body;
    // For the accepted cases, the expected paths record the route's rewriting. "../../etc" keeps
    // only "etc". "../escape.md" drops its slash and keeps ".md" once. A blank folder saves at the
    // top. "\n" and "\r\n" become one and two spaces.
    std::string path;  // the note's path relative to the knowledge base; empty when refused
  };
  const Case cases[] = {
      {"tags as a text",
       {{"content", "c"}, {"filename", "t1"}, {"folder", "T"}, {"tags", "a, b"}},
       "T/t1.md"},
      {"a folder that climbs",
       {{"content", "c"}, {"filename", "n"}, {"folder", "../../etc"}, {"tags", Json::array()}},
       "etc/n.md"},
      {"a blank folder",
       {{"content", "c"}, {"filename", "My Notes"}, {"folder", " \t "}, {"tags", Json::array()}},
       "My Notes.md"},
      {"a file name that climbs",
       {{"content", "c"}, {"filename", "../escape.md"}, {"folder", "F"}, {"tags", "x"}},
       "F/..escape.md"},
      {"line breaks in the names",
       {{"content", "c"},
        {"filename", "my\nnote"},
        {"folder", "AI\r\nML"},
        {"tags", Json::array({"a\nb"})}},
       "AI  ML/my note.md"},
      {"a note over the size cap",
       {{"content", largest}, {"filename", "big"}, {"folder", "F"}, {"tags", "a"}},
       ""},
      {"too many tags",
       {{"content", "c"},
        {"filename", "n"},
        {"folder", "F"},
        {"tags", Json(std::vector<std::string>(tool::MAX_NOTE_TAGS + 1, "t"))}},
       ""},
      {"a folder name too long",
       {{"content", "c"},
        {"filename", "n"},
        {"folder", std::string(tool::MAX_NOTE_NAME_BYTES + 1, 'f')},
        {"tags", "a"}},
       ""},
      {"tags a number", {{"content", "c"}, {"filename", "n"}, {"folder", "F"}, {"tags", 5}}, ""},
      {"folder a list",
       {{"content", "c"}, {"filename", "n"}, {"folder", Json::array({"F"})}, {"tags", "a"}},
       ""},
      {"file name a number",
       {{"content", "c"}, {"filename", 3}, {"folder", "F"}, {"tags", "a"}},
       ""},
      {"content null",
       {{"content", nullptr}, {"filename", "n"}, {"folder", "G"}, {"tags", "a"}},
       ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // A separate temporary knowledge base per case lets the tool write the same file the route
    // writes without either seeing the other's files.
    const testing_support::TempDir twin;
    const fs::path twin_kb = twin.path() / "my_knowledge_base";
    const Json& b = test.body;
    // Calling the tool directly gives the exact text the route must echo back, whether it is a
    // success or an error.
    const std::string expected =
        tool::save_note_to_disk(b["content"], b["filename"], b["folder"], b["tags"], twin_kb);
    auto result = save(test.body);
    ASSERT_TRUE(result);
    const Json reply = Json::parse(result->body);
    // An empty expected path marks a refused case. The route must answer 400 with the tool's error
    // text unchanged.
    if (test.path.empty()) {
      EXPECT_EQ(result->status, 400);
      EXPECT_EQ(reply, (Json{{"error", expected}}));
      // This checks that the shared text really is an error, so two matching success messages
      // cannot pass as a refusal.
      EXPECT_TRUE(expected.starts_with("Error")) << expected;
      continue;
    }
    const fs::path kb = fs::weakly_canonical(server.kb_dir());
    EXPECT_EQ(result->status, 200);
    // The route's and the tool's success texts differ only in their knowledge-base directory. The
    // suffix is the same relative path.
    EXPECT_EQ(reply["result"], std::string(tool::SAVED_PREFIX) + (kb / test.path).string());
    EXPECT_EQ(expected, std::string(tool::SAVED_PREFIX) + (twin_kb / test.path).string());
    EXPECT_EQ(reply["path"], test.path);
    // Comparing the file contents proves the route writes byte for byte what the tool writes.
    EXPECT_EQ(read_file(kb / test.path), read_file(twin_kb / test.path));
  }
  // A refused note creates nothing of its own: only the folders of the saved ones, and the one
  // made before a content that is no text was refused (as the tool does).
  EXPECT_FALSE(fs::exists(server.kb_dir() / "F/big.md"));
  // F/n.md would come from any of the four refused cases that name the file "n" in folder F.
  EXPECT_FALSE(fs::exists(server.kb_dir() / "F/n.md"));
  // The content-null case uses its own folder G, so this check is about that case alone.
  EXPECT_FALSE(fs::exists(server.kb_dir() / "G/n.md"));
}

// A symlink inside the knowledge base points at a folder outside it. Saving into "Escape" must be
// refused rather than followed.
TEST_F(NotesSaveRoute, NeverWritesOutsideTheKnowledgeBase) {
  const fs::path outside = server.launch_dir() / "outside";
  fs::create_directories(outside);
  // The knowledge base may not exist yet, and the symlink needs its parent directory to exist.
  fs::create_directories(server.kb_dir());
  fs::create_directory_symlink(outside, server.kb_dir() / "Escape");
  auto result = save({{"content", "c"}, {"filename", "n"}, {"folder", "Escape"}, {"tags", "a"}});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 400);
  // The raw body is compared, not a parsed one, so even the JSON spelling of the error is fixed.
  EXPECT_EQ(result->body,
            R"({"error":"Error: Cannot save outside the designated knowledge base folder."})");
  // The folder outside must stay empty, proving nothing was written through the link.
  EXPECT_TRUE(fs::is_empty(outside));
}

// Every case fails before the tool runs, so each answer is the route's own error text, not a tool
// error.
TEST_F(NotesSaveRoute, BodiesThatDoNotFitTheToolsArgumentsAreRefused) {
  struct Case {
    const char* name;
    std::string body;
    std::string content_type;
    std::string error;
  };
  const Case cases[] = {
      {"not JSON", "content=c", "application/json", "request body is not valid JSON"},
      {"another content type", R"({"content": "c"})", "text/plain",
       "request body must be JSON (Content-Type: application/json)"},
      {"a list", R"(["c", "n", "F", []])", "application/json",
       "request body must be a JSON object"},
      {"an argument missing", R"({"content": "c", "filename": "n", "folder": "F"})",
       "application/json", "the note's arguments do not fit the tool: missing argument 'tags'"},
      {"an argument the tool does not take",
       R"({"content": "c", "filename": "n", "folder": "F", "tags": [], "session_id": "x"})",
       "application/json",
       "the note's arguments do not fit the tool: unexpected argument 'session_id'"},
  };
  auto client = server.client();
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Posting through the raw client allows a malformed body and a wrong Content-Type, which
    // post_json could not send.
    auto result = client.Post("/api/notes", test.body, test.content_type);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 400);
    EXPECT_EQ(Json::parse(result->body), (Json{{"error", test.error}}));
  }
  // Because no case reached the tool, the knowledge-base folder is never created.
  EXPECT_FALSE(fs::exists(server.kb_dir()));
}

// The same rules as every POST: only the page's own origin.
TEST_F(NotesSaveRoute, APostFromAnotherOriginIsRefusedAndWritesNothing) {
  auto client = server.client();
  const std::string body = R"({"content": "c", "filename": "n", "folder": "F", "tags": []})";
  // "null" is the Origin a browser sends from an opaque context, so it is refused like a foreign
  // site.
  for (const std::string origin : {"http://evil.example", "null"}) {
    auto result = client.Post("/api/notes", {{"Origin", origin}}, body, "application/json");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 403) << origin;
  }
  // This request has no Origin at all. The fetch-metadata header alone must be enough to refuse
  // it.
  auto cross =
      client.Post("/api/notes", {{"Sec-Fetch-Site", "cross-site"}}, body, "application/json");
  ASSERT_TRUE(cross);
  EXPECT_EQ(cross->status, 403);
  // None of the refused posts created even the knowledge-base folder.
  EXPECT_FALSE(fs::exists(server.kb_dir()));
  // The listing is what it was.
  EXPECT_EQ(server.get_json("/api/notes")["notes"], Json::array());
}

}  // namespace
