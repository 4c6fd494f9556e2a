// POST /api/context with a choice of files ("paths", in both modes) and with one note of the
// knowledge base ("note").

#include "support/served_session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

namespace {

using text::Json;

// The two lecture texts share no telling words, so a search question about vector spaces matches
// only WEEK1 and one about eigenvalues only WEEK3; the search test depends on that split.
constexpr const char* WEEK1 = "# Vectors\n\nA vector space is closed under addition and scaling.\n";
constexpr const char* WEEK3 =
    "# Eigenvalues\n\nEigenvalues are the scalars a matrix stretches its eigenvectors by.\n";

class ContextSelection : public ::testing::Test, protected testing_support::ServedSession {
 protected:
  // Writes two readable lectures and bad.md, whose single 0xFF byte is not valid UTF-8, so each
  // test sees a known context folder.
  ContextSelection() {
    server.dir().write_file("context_files/lectures/week1.md", WEEK1);
    server.dir().write_file("context_files/lectures/week3.md", WEEK3);
    server.dir().write_file("context_files/bad.md", "\xFF");
  }

  httplib::Result post(const Json& body) const { return server.post_json("/api/context", body); }
  // Takes the body by value so it can add session_id without changing the caller's Json, and
  // expects a 200 before parsing the reply.
  Json context(Json body) const {
    body["session_id"] = id;
    auto result = post(body);
    EXPECT_TRUE(result);
    EXPECT_EQ(result->status, 200) << result->body;
    return Json::parse(result->body);
  }
  Json chat(const std::string& message) const {
    auto result = server.post_json("/api/chat", {{"session_id", id}, {"message", message}});
    EXPECT_TRUE(result);
    EXPECT_EQ(result->status, 200) << result->body;
    return Json::parse(result->body);
  }
};

// The reasons of a reply's skipped list, path by path.
std::map<std::string, std::string> reasons(const Json& reply) {
  std::map<std::string, std::string> out;
  for (const auto& file : reply["skipped"]) {
    out[file["path"].get<std::string>()] = file["reason"].get<std::string>();
  }
  return out;
}

// Only week3 and bad.md are picked and exist. week1 and the missing gone.md come back as "not
// selected", while bad.md was picked but could not be read and so gets its own reason.
TEST_F(ContextSelection, ALoadReadsOnlyThePickedFiles) {
  const Json reply = context({{"load_context", true},
                              {"list_skipped", true},
                              {"paths", Json::array({"lectures/week3.md", "bad.md", "gone.md"})}});
  EXPECT_EQ(reply["loaded"], true);
  EXPECT_EQ(reasons(reply),
            (std::map<std::string, std::string>{{"lectures/week1.md", "not selected"},
                                                {"bad.md", "not valid UTF-8"},
                                                {"gone.md", "not selected"}}));
  // The picked path that does not exist is listed last in the skipped list.
  EXPECT_EQ(reply["skipped"].back(), (Json{{"path", "gone.md"}, {"reason", "not selected"}}));
  // Entry 1 of the history is the context message, and it holds only the picked week3 file under
  // its FILE header.
  EXPECT_EQ(server.history(id)[1]["content"],
            std::string("Here is my reference context for our session:\n\n"
                        "--- FILE: lectures/week3.md ---\n") +
                WEEK3 + "\n");
  // A file left out is no error: only the picked one that could not be read has its line.
  const std::string console = server.console_output();
  EXPECT_NE(console.find("bad.md: not valid UTF-8"), std::string::npos) << console;
  EXPECT_EQ(console.find("week1.md"), std::string::npos) << console;

  // Without list_skipped the reply is the load's as always; picking nothing that exists loads
  // nothing, as an empty folder does.
  EXPECT_EQ(context({{"load_context", true}, {"paths", Json::array({"lectures/week1.md"})}}),
            (Json{{"loaded", true}, {"message", "Context loaded successfully."}}));
  EXPECT_EQ(
      context({{"load_context", true}, {"paths", Json::array()}}),
      (Json{{"loaded", false},
            {"message", "No markdown files found in " + server.context_dir().string() + "."}}));
  // One entry from creating the session, then two for each of the two loads that succeeded
  // (context and reply): 1 + 2 + 2 = 5. The empty pick loaded nothing and added none.
  EXPECT_EQ(server.history(id).size(), 5U);
}

TEST_F(ContextSelection, PathsThatAreNotAListOfTextsAreRefused) {
  // A bare string, a list holding a number, and null are each refused with 400. The history keeps
  // its single entry.
  for (const Json& paths : {Json("week1.md"), Json::array({"a.md", 3}), Json(nullptr)}) {
    auto result = post({{"session_id", id}, {"load_context", true}, {"paths", paths}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 400) << paths.dump();
    EXPECT_EQ(Json::parse(result->body)["error"],
              "paths must be a list of texts (paths relative to the context folder)");
  }
  EXPECT_EQ(server.history(id).size(), 1U);
}

TEST_F(ContextSelection, TheSearchLooksOnlyInThePickedFiles) {
  // bad.md is "not selected" here rather than "not valid UTF-8" because it was never picked. The
  // counts of 1 file and 1 passage come from week1 alone.
  const Json attached = context({{"load_context", true},
                                 {"mode", "search"},
                                 {"list_skipped", true},
                                 {"paths", Json::array({"lectures/week1.md", "gone.md"})}});
  EXPECT_EQ(attached["message"], "Context folder attached for search: 1 files, 1 passages.");
  EXPECT_EQ(attached["files"], 1);
  EXPECT_EQ(reasons(attached),
            (std::map<std::string, std::string>{{"lectures/week3.md", "not selected"},
                                                {"bad.md", "not selected"},
                                                {"gone.md", "not selected"}}));
  // A question the left-out file answers finds nothing; one the picked file answers finds it.
  EXPECT_EQ(chat("eigenvalues of a matrix")["sources"], Json::array());
  const Json found = chat("what is a vector space closed under?");
  ASSERT_EQ(found["sources"].size(), 1U) << found.dump();
  EXPECT_EQ(found["sources"][0]["path"], "lectures/week1.md");

  // Attached again without paths, every file is searched.
  context({{"load_context", true}, {"mode", "search"}});
  const Json all = chat("eigenvalues of a matrix");
  // Any of the sources may be week3, so the loop checks them all rather than relying on their
  // order.
  bool week3 = false;
  for (const Json& source : all["sources"]) {
    week3 = week3 || source["path"] == "lectures/week3.md";
  }
  EXPECT_TRUE(week3) << all.dump();
}

TEST_F(ContextSelection, ANoteLoadsAsAContextFileDoes) {
  server.dir().write_file("my_knowledge_base/Biology/cell-division.md",
                          "---\r\ncategory: Biology\r\n---\r\n# Cell Division\r\n\r\nMitosis.\r\n");
  EXPECT_EQ(context({{"note", "Biology/cell-division.md"}}),
            (Json{{"loaded", true}, {"message", "Context loaded successfully."}}));
  const Json messages = server.history(id);
  ASSERT_EQ(messages.size(), 3U);
  EXPECT_EQ(messages[1]["content"],
            "Here is my reference context for our session:\n\n"
            "--- FILE: Biology/cell-division.md ---\n"
            "---\ncategory: Biology\n---\n# Cell Division\n\nMitosis.\n\n");
  EXPECT_EQ(messages[2]["content"],
            "Thank you. I have loaded all context files into memory and am ready to answer your "
            "questions using this information.");
  // A note load marks the session's context as loaded, just as a folder load does.
  EXPECT_EQ(server.get_json("/api/context/preview?session_id=" + id)["already_loaded"], true);
}

TEST_F(ContextSelection, ANoteThatIsNotThereOrLeadsOutIsRefused) {
  server.dir().write_file("my_knowledge_base/Biology/cell-division.md", "# Cell Division\n");
  server.dir().write_file("outside.md", "# Secret\n");
  // The link makes Escape/outside.md resolve to a file outside the knowledge base. It must be
  // refused like a missing note.
  std::filesystem::create_directory_symlink(server.launch_dir(), server.kb_dir() / "Escape");
  server.dir().write_file("my_knowledge_base/bad.md", "\xFF\n");
  struct Case {
    const char* name;
    Json note;
    int status;
  };
  // Every path that does not end at a note inside the knowledge base gets 404; a note that cannot
  // be read gets 422; an empty or non-text note gets 400.
  const Case cases[] = {
      {"missing", "Biology/none.md", 404},
      {"climbing out", "../outside.md", 404},
      {"through a link out", "Escape/outside.md", 404},
      {"absolute", (server.launch_dir() / "outside.md").string(), 404},
      {"not a note", "Biology", 404},
      {"an empty segment", "Biology//cell-division.md", 404},
      {"not valid UTF-8", "bad.md", 422},
      {"empty", "", 400},
      {"not a text", 3, 400},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    auto result = post({{"session_id", id}, {"note", test.note}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, test.status) << result->body;
    EXPECT_TRUE(Json::parse(result->body)["error"].is_string());
  }
  // A note cannot be combined with search mode, so this request gets 400.
  auto mixed = post({{"session_id", id}, {"note", "Biology/cell-division.md"}, {"mode", "search"}});
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->status, 400);
  auto unknown = post({{"session_id", "nope"}, {"note", "Biology/cell-division.md"}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, R"({"error":"Unknown session_id"})");
  // None of the refused requests added to the history.
  EXPECT_EQ(server.history(id).size(), 1U);
}

}  // namespace
