// The context folder searched for each question: POST /api/context's search mode, what the model
// is sent, the sources of the chat replies, the stream and the history, and
// GET /api/context/source with its containment.

#include "app/context_search.h"

#include "support/event_stream.h"
#include "support/served_session.h"
#include "text/token_estimate.h"
#include "text/utf8.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using testing_support::EventStream;
using testing_support::FakeStep;
using text::Json;

constexpr const char* WEEK3 =
    "# Eigenvalues\n"
    "\n"
    "Eigenvalues are the scalars a matrix stretches its eigenvectors by. They come from the\n"
    "characteristic polynomial of the matrix, and their eigenvectors span eigenspaces.\n"
    "\n"
    "## Diagonalisation\n"
    "\n"
    "A matrix with a basis of eigenvectors is diagonalisable: it is similar to the diagonal\n"
    "matrix of its eigenvalues, and the change of basis holds the eigenvectors as columns.\n";

// A single heading, so one passage; with WEEK3 the folder holds 2 files and 3 passages.
constexpr const char* WEEK1 =
    "# Vectors\n"
    "\n"
    "A vector space is closed under addition and scaling; its dimension is the size of a basis\n"
    "and every basis of the same space has the same number of vectors.\n";

// Through ServedSession the fixture has the model, server and id members. Both lectures go in a
// subfolder, so every source path starts with "lectures/".
class ContextSearchTest : public ::testing::Test, protected testing_support::ServedSession {
 protected:
  ContextSearchTest() {
    server.dir().write_file("context_files/lectures/week3.md", WEEK3);
    server.dir().write_file("context_files/lectures/week1.md", WEEK1);
  }

  // A failed status is recorded with the body printed, but the test goes on and the body is still
  // parsed.
  Json context(const Json& body) const {
    auto result = server.post_json("/api/context", body);
    EXPECT_TRUE(result);
    EXPECT_EQ(result->status, 200) << result->body;
    return Json::parse(result->body);
  }
  // Turns on search mode for the session; the reply is not checked.
  void attach(const std::string& session) const {
    context({{"session_id", session}, {"load_context", true}, {"mode", "search"}});
  }
  Json chat(const std::string& session, const std::string& message) const {
    auto result = server.post_json("/api/chat", {{"session_id", session}, {"message", message}});
    EXPECT_TRUE(result);
    EXPECT_EQ(result->status, 200) << result->body;
    return Json::parse(result->body);
  }
  // The content of the last message of chat request `i`.
  std::string sent_last(std::size_t i) const {
    // at() throws if fewer chat requests were made, instead of reading past the end.
    return model.requests().at(i).body["messages"].back()["content"].get<std::string>();
  }
};

// Collects member names in iteration order, which lets tests assert the order of a reply's
// members.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) {
    keys.push_back(key);
  }
  return keys;
}

TEST_F(ContextSearchTest, AttachesAndStopsWithTheRepliesItPromises) {
  // Search mode reports counts of files and passages instead of appending the folder.
  EXPECT_EQ(context({{"session_id", id}, {"load_context", true}, {"mode", "search"}}),
            (Json{{"loaded", true},
                  {"message", "Context folder attached for search: 2 files, 3 passages."},
                  {"mode", "search"},
                  {"files", 2},
                  {"passages", 3}}));
  // With list_skipped the reply gains skipped after all the other members, whatever that list
  // holds.
  server.dir().write_file("context_files/big.md", std::string(300, 'x'));
  const Json listed = context(
      {{"session_id", id}, {"load_context", true}, {"mode", "search"}, {"list_skipped", true}});
  EXPECT_EQ(keys_of(listed), (std::vector<std::string>{"loaded", "message", "mode", "files",
                                                       "passages", "skipped"}));
  // Turning search off keeps mode in the reply but drops the counts.
  EXPECT_EQ(context({{"session_id", id}, {"load_context", false}, {"mode", "search"}}),
            (Json{{"loaded", false},
                  {"message", "Context folder search turned off."},
                  {"mode", "search"}}));
  // Nothing reaches the transcript.
  EXPECT_EQ(server.history(id).size(), 1U);

  // The session is checked before the mode, so an unknown session with a bad mode is 404, not 400.
  auto unknown = server.post_json(
      "/api/context", {{"session_id", "nope"}, {"load_context", true}, {"mode", "elsewhere"}});
  EXPECT_EQ(unknown->status, 404);
  // "all" is not a mode this route accepts, so a known session gets 400.
  auto bad = server.post_json("/api/context",
                              {{"session_id", id}, {"load_context", true}, {"mode", "all"}});
  EXPECT_EQ(bad->status, 400);
}

TEST(ContextSearchEmpty, AnEmptyFolderAnswersAsTheLoadAndMarksNothing) {
  testing_support::ServedSession served;
  auto result = served.server.post_json(
      "/api/context", {{"session_id", served.id}, {"load_context", true}, {"mode", "search"}});
  // With nothing to search, the reply is exactly the whole-folder load's empty reply, without mode
  // or counts.
  EXPECT_EQ(Json::parse(result->body),
            (Json{{"loaded", false},
                  {"message",
                   "No markdown files found in " + served.server.context_dir().string() + "."}}));
  auto reply = served.server.post_json("/api/chat", {{"session_id", served.id}, {"message", "hi"}});
  // The session was not switched to search, so a later reply carries no sources member at all.
  EXPECT_FALSE(Json::parse(reply->body).contains("sources"));
}

TEST_F(ContextSearchTest, SendsThePassagesInTheLastUserMessageOnlyAndKeepsTheTranscriptAsTyped) {
  attach(id);
  const std::string question = "How do eigenvalues make a matrix diagonalisable?";
  const Json first = chat(id, question);
  EXPECT_EQ(keys_of(first),
            (std::vector<std::string>{"response", "response_html", "content_size", "sources"}));
  ASSERT_FALSE(first["sources"].empty());
  // Sources are numbered from 1, the heading joins its ancestors with U+203A, and the lines are
  // the file's own.
  EXPECT_EQ(first["sources"][0], (Json{{"n", 1},
                                       {"path", "lectures/week3.md"},
                                       {"heading", "Eigenvalues \u203A Diagonalisation"},
                                       {"start_line", 6},
                                       {"end_line", 9}}));
  const std::string sent = sent_last(0);
  // The model gets an instruction line, then each passage labelled with its number, path, heading
  // and lines, then the text.
  EXPECT_TRUE(sent.starts_with(
      "Passages from the student's files (cite them as [n]):\n\n"
      "[1] lectures/week3.md \u203A Eigenvalues \u203A Diagonalisation (lines 6-9)\n"
      "## Diagonalisation\n"))
      << sent;
  EXPECT_TRUE(sent.ends_with("\n\nQuestion: " + question)) << sent;
  // The history keeps the question exactly as typed, without the passages.
  EXPECT_EQ(server.history(id)[1]["content"], question);

  // The next turn sends the first as stored: its passages are not sent again.
  chat(id, "What spans a vector space and what is its dimension?");
  // messages[0] is the system prompt, so messages[1] is the first turn as stored.
  const Json messages = model.requests().at(1).body["messages"];
  EXPECT_EQ(messages[1]["content"], question);
  // The question about vector spaces now matches week1, and its passage is numbered anew from 1.
  EXPECT_TRUE(sent_last(1).find("[1] lectures/week1.md") != std::string::npos) << sent_last(1);
}

TEST_F(ContextSearchTest, AShortFollowUpSearchesWithThePreviousQuestion) {
  attach(id);
  chat(id, "Explain diagonalisation of a matrix with eigenvectors");
  // Per the test's name, a short follow-up searches with the previous question too, so week3 is
  // still found.
  const Json follow = chat(id, "and why?");
  ASSERT_FALSE(follow["sources"].empty());
  EXPECT_EQ(follow["sources"][0]["path"], "lectures/week3.md");
  // Only the follow-up itself is sent as the question, after the passages.
  EXPECT_TRUE(sent_last(1).ends_with("Question: and why?"));
}

TEST_F(ContextSearchTest, NoMatchSendsTheMessageAsTypedWithNoSources) {
  attach(id);
  const Json reply = chat(id, "zebra");
  // When nothing matches, sources is present but empty, unlike a session that does not search,
  // where it is absent.
  EXPECT_EQ(reply["sources"], Json::array());
  EXPECT_EQ(sent_last(0), "zebra");
}

TEST_F(ContextSearchTest, KeepsThePassagesWithinTheBudgetOfTheReportedWindow) {
  testing_support::FakeDiscovery discovery;
  discovery.kind = "llama.cpp";
  // The model server reports a 2048-token window, which sets the passage budget.
  discovery.context_window = 2048;
  model.discovery().set(discovery);
  std::string many;
  // Forty sections, each repeating the sentence eight times, give far more matching text than the
  // budget allows.
  for (int i = 0; i < 40; ++i) {
    many += "# Matrix topic " + std::to_string(i) + "\n\n";
    for (int j = 0; j < 8; ++j) {
      many += "A matrix row operation keeps the solution set of the system the same. ";
    }
    many += "\n\n";
  }
  server.dir().write_file("context_files/many.md", many);
  // The model information is requested after the discovery is set, so the reported window is in
  // place before the turn.
  server.get_json("/api/model");
  attach(id);
  const Json reply = chat(id, "matrix row operation");
  ASSERT_GE(reply["sources"].size(), 2U);
  const std::string sent = sent_last(0);
  // Everything before the last "Question: " is the passage block, headers and labels included.
  const std::string passages = sent.substr(0, sent.rfind("Question: "));
  // The block's estimate, from its count of code points, stays within search_budget(2048).
  EXPECT_LE(text::estimate_tokens(text::count_code_points(passages)), app::search_budget(2048));
  // The next passage would not have fitted: the budget was used, not wasted.
  EXPECT_GT(text::estimate_tokens(text::count_code_points(passages)) * 10,
            app::search_budget(2048) * 6);
}

TEST_F(ContextSearchTest, ToolRoundsOfATurnSendTheSameBlock) {
  attach(id);
  // A tool call, then a final answer: the turn makes two requests to the model.
  model.push(testing_support::tool_calls(Json::array({testing_support::tool_call(
      "c1", "save_note_to_disk",
      R"({"content": "x", "filename": "eigen", "folder": "math", "tags": []})")})));
  model.push(testing_support::reply("Saved."));
  chat(id, "Save a note about eigenvalues of a matrix");
  ASSERT_EQ(model.requests().size(), 2U);
  const Json second = model.requests()[1].body["messages"];
  // The second round sends the same augmented message as the first, so the search is neither rerun
  // nor dropped between rounds.
  EXPECT_EQ(second[1]["content"], sent_last(0));
  EXPECT_NE(sent_last(0), "Save a note about eigenvalues of a matrix");
}

TEST_F(ContextSearchTest, StreamsTheSourcesFirstAndKeepsThemForTheHistory) {
  attach(id);
  EventStream stream(server.port(),
                     {{"session_id", id}, {"message", "eigenvalues diagonalisation"}});
  ASSERT_EQ(stream.status(), 200);
  const auto events = stream.rest();
  ASSERT_FALSE(events.empty());
  // The sources event comes before any other event of the stream.
  EXPECT_EQ(events.front().name, "sources");
  const Json sources = events.front().data["sources"];
  ASSERT_FALSE(sources.empty());
  EXPECT_EQ(events.back().name, "done");
  // The closing done event repeats the same sources.
  EXPECT_EQ(events.back().data["sources"], sources);
  const std::vector<std::string> done_keys = keys_of(events.back().data);
  // In done, sources is the fourth member, after the first three.
  EXPECT_EQ(done_keys.at(3), "sources");

  const Json rendered = server.get_json("/api/history/" + id + "/rendered");
  ASSERT_EQ(rendered["replies"].size(), 1U);
  // The rendered history keeps each reply's sources, so they survive a reload.
  EXPECT_EQ(rendered["replies"][0]["sources"], sources);

  // A session that does not search answers as before.
  const std::string plain = server.create_session();
  const Json reply = chat(plain, "eigenvalues");
  EXPECT_EQ(keys_of(reply),
            (std::vector<std::string>{"response", "response_html", "content_size"}));
  EXPECT_FALSE(
      server.get_json("/api/history/" + plain + "/rendered")["replies"][0].contains("sources"));
  // Request 1 is the plain session's turn, so its message went unchanged.
  EXPECT_EQ(sent_last(1), "eigenvalues");
}

TEST_F(ContextSearchTest, AnImportedConversationSearchesWhenAsked) {
  // Importing with search set to true makes the new session search from its first turn.
  auto imported = server.post_json(
      "/api/session/import",
      {{"messages", Json::array({{{"role", "user"}, {"content", "earlier"}}})}, {"search", true}});
  ASSERT_EQ(imported->status, 200);
  const Json reply = chat(Json::parse(imported->body)["session_id"], "eigenvalues matrix");
  ASSERT_TRUE(reply.contains("sources"));
  EXPECT_FALSE(reply["sources"].empty());
}

// GET /api/context/source with the raw query `query`.
httplib::Result source(const testing_support::TestServer& server, const std::string& query) {
  // The query goes out raw, so each test controls its own percent-encoding.
  return server.client().Get("/api/context/source?" + query);
}

TEST_F(ContextSearchTest, TheSourceRouteGivesTheLinesRenderedAndStaysInTheFolder) {
  namespace fs = std::filesystem;
  auto ok = source(server, "session_id=" + id + "&path=lectures/week3.md&start_line=6&end_line=9");
  ASSERT_EQ(ok->status, 200) << ok->body;
  const Json body = Json::parse(ok->body);
  EXPECT_EQ(body["path"], "lectures/week3.md");
  EXPECT_EQ(body["heading"], "Eigenvalues \u203A Diagonalisation");
  EXPECT_EQ(body["start_line"], 6);
  EXPECT_EQ(body["end_line"], 9);
  EXPECT_TRUE(body["markdown"].get<std::string>().starts_with("## Diagonalisation\n"));
  // The markdown holds exactly those lines; the file's final line end is not included.
  EXPECT_TRUE(body["markdown"].get<std::string>().ends_with("as columns."));
  // The HTML renders the ## line as a level-two heading.
  EXPECT_NE(body["html"].get<std::string>().find("<h2"), std::string::npos);
  // Percent-encoded names are the same names.
  EXPECT_EQ(
      source(server, "session_id=" + id + "&path=lectures%2Fweek3%2Emd&start_line=1&end_line=1")
          ->status,
      200);

  server.dir().write_file("outside.md", "# Secret\n");
  server.dir().write_file("context_files/notes.txt", "text\n");
  // link.md leads outside the folder, while inner.md leads back into it.
  fs::create_symlink(server.launch_dir() / "outside.md", server.context_dir() / "link.md");
  fs::create_symlink(server.context_dir() / "lectures/week1.md", server.context_dir() / "inner.md");
  const std::string outside = (server.launch_dir() / "outside.md").string();
  // Every one must be refused with 404: traversal plain or encoded, an absolute path (with its
  // leading slash encoded too), a link out, a non-markdown file, a directory, a missing file and
  // an empty path.
  const std::vector<std::string> refused = {"..%2Foutside.md",
                                            "../outside.md",
                                            "lectures/../../outside.md",
                                            "%2E%2E/outside.md",
                                            outside,
                                            "%2F" + outside.substr(1),
                                            "link.md",
                                            "notes.txt",
                                            "lectures",
                                            "missing.md",
                                            ""};
  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    auto result = source(server, "session_id=" + id + "&path=" + path + "&start_line=1&end_line=1");
    EXPECT_EQ(result->status, 404) << result->body;
    EXPECT_TRUE(Json::parse(result->body).contains("error"));
  }
  // A link that stays inside the folder is its file.
  EXPECT_EQ(source(server, "session_id=" + id + "&path=inner.md&start_line=1&end_line=1")->status,
            200);

  // Start at zero, end at 10 past week3's 9 lines, start after end, non-numbers, an empty start, a
  // negative end and trailing text: each is 400.
  const std::vector<std::pair<std::string, std::string>> bad_lines = {
      {"0", "1"}, {"1", "10"}, {"5", "4"}, {"x", "2"}, {"", "2"}, {"1", "-1"}, {"1", "2x"}};
  for (const auto& [first, last] : bad_lines) {
    SCOPED_TRACE(first + "-" + last);
    auto result =
        source(server, "session_id=" + id + "&path=lectures/week3.md&start_line=" + first +
                           "&end_line=" + last);
    EXPECT_EQ(result->status, 400) << result->body;
  }
  // The session is checked before the path, so even a traversal path gives 404 for an unknown
  // session.
  EXPECT_EQ(source(server, "session_id=nope&path=../outside.md&start_line=1&end_line=1")->status,
            404);
  EXPECT_EQ(Json::parse(source(server, "session_id=nope&path=x.md&start_line=1&end_line=1")->body),
            (Json{{"error", "Unknown session_id"}}));
}

}  // namespace
