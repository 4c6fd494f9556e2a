// POST /api/context against the in-process server.

#include "support/test_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sys/stat.h>

namespace {

using testing_support::TestServer;
using testing_support::TestServerOptions;
using text::Json;

Json load(const TestServer& server, const std::string& id, const Json& flag) {
  auto result = server.post_json("/api/context", {{"session_id", id}, {"load_context", flag}});
  EXPECT_EQ(result->status, 200);
  return Json::parse(result->body);
}

TEST(ContextRoute, LoadsTheFolderOnlyWhenAskedTruthfully) {
  TestServer server;
  const std::string id = server.create_session();
  server.dir().write_file("context_files/a.md", "alpha");

  // Each of these counts as false: null, false, zero, and the empty string, array and object. None
  // of them may touch the transcript.
  const Json falsy[] = {nullptr, false, 0, "", Json::array(), Json::object()};
  for (const auto& flag : falsy) {
    SCOPED_TRACE(flag.dump());
    EXPECT_EQ(load(server, id, flag),
              (Json{{"loaded", false}, {"message", "Context loading skipped."}}));
  }
  // Leaving load_context out altogether is handled like a false value.
  auto absent = server.post_json("/api/context", {{"session_id", id}});
  EXPECT_EQ(Json::parse(absent->body)["message"], "Context loading skipped.");
  // After every skipped request the history still holds only the system prompt.
  EXPECT_EQ(server.history(id).size(), 1U);

  // Truth goes by emptiness and zero, not by meaning: "no", "false" and "0" are non-empty strings
  // and [0] is a non-empty array, so each of these loads.
  const Json truthy[] = {true, "no", "false", "0", 1, Json::array({0})};
  for (const auto& flag : truthy) {
    SCOPED_TRACE(flag.dump());
    EXPECT_EQ(load(server, id, flag),
              (Json{{"loaded", true}, {"message", "Context loaded successfully."}}));
  }
  const Json history = server.history(id);
  // Each load appends one user and one assistant message, and a repeated load is not merged, so
  // six truthy flags give 1 + 2 * 6 = 13 entries.
  ASSERT_EQ(history.size(), 1U + 2U * std::size(truthy));
  // The user message is the introduction, then for each file a header with its path relative to
  // the folder, the file's text, and one line end.
  EXPECT_EQ(history[1], (Json{{"role", "user"},
                              {"content",
                               "Here is my reference context for our session:\n\n"
                               "--- FILE: a.md ---\nalpha\n"}}));
  EXPECT_EQ(history[2],
            (Json{{"role", "assistant"},
                  {"content",
                   "Thank you. I have loaded all context files into memory and am ready to answer "
                   "your questions using this information."}}));
}

TEST(ContextRoute, ReportsAnEmptyFolderWithItsAbsolutePath) {
  TestServer server;
  const std::string id = server.create_session();
  // Only markdown files are picked up, so a folder holding just this .txt counts as empty.
  server.dir().write_file("context_files/skip.txt", "not markdown");
  // The message names the folder by its absolute path, and nothing is appended.
  EXPECT_EQ(
      load(server, id, true),
      (Json{{"loaded", false},
            {"message", "No markdown files found in " + server.context_dir().string() + "."}}));
  EXPECT_EQ(server.history(id).size(), 1U);
}

// Like load, but list_skipped adds a skipped array to the reply, even when nothing is loaded.
Json load_listing(const TestServer& server, const std::string& id, const Json& load_flag) {
  auto result = server.post_json(
      "/api/context", {{"session_id", id}, {"load_context", load_flag}, {"list_skipped", true}});
  EXPECT_EQ(result->status, 200);
  return Json::parse(result->body);
}

// With "list_skipped" the reply names every file left out and why; the files that could be
// read still load, and a pipe with no writer never holds the request.
TEST(ContextRoute, ListsSkippedFilesOnlyWhenAsked) {
  TestServerOptions options;
  // 16 bytes per file and 40 per load: big.md's 17 bytes is one over the first limit.
  options.context_limits = {16, 40};
  TestServer server(options);
  const std::string id = server.create_session();
  server.dir().write_file("context_files/good.md", "good");
  server.dir().write_file("context_files/big.md", std::string(17, 'b'));
  // A lone 0xFF byte never occurs in UTF-8, so this file fails validation.
  server.dir().write_file("context_files/bad.md", "\xFF");
  ASSERT_EQ(::mkfifo((server.context_dir() / "pipe.md").c_str(), 0600), 0);

  const Json listed = load_listing(server, id, true);
  ASSERT_EQ(listed.size(), 3U);
  EXPECT_EQ(listed["loaded"], true);
  EXPECT_EQ(listed["message"], "Context loaded successfully.");
  EXPECT_EQ(std::prev(listed.end()).key(), "skipped");  // after the existing members
  std::map<std::string, std::string> reasons;
  // Each entry carries exactly two members, path and reason.
  for (const auto& file : listed["skipped"]) {
    ASSERT_EQ(file.size(), 2U);
    reasons[file["path"].get<std::string>()] = file["reason"].get<std::string>();
  }
  EXPECT_EQ(reasons, (std::map<std::string, std::string>{
                         {"big.md", "larger than the 16 bytes limit per file"},
                         {"bad.md", "not valid UTF-8"},
                         {"pipe.md", "not a regular file"}}));
  // Only good.md gets a block; skipped files add nothing to the message.
  EXPECT_EQ(server.history(id)[1]["content"],
            "Here is my reference context for our session:\n\n--- FILE: good.md ---\ngood\n");
  const std::string console = server.console_output();
  // The console line names the pipe by its absolute path, while the reply uses the path relative
  // to the folder.
  EXPECT_NE(console.find("Error reading " + (server.context_dir() / "pipe.md").string() +
                         ": not a regular file\n"),
            std::string::npos)
      << console;

  // Without the member the reply is as it always was.
  EXPECT_EQ(load(server, id, true),
            (Json{{"loaded", true}, {"message", "Context loaded successfully."}}));
  // Nothing scanned, nothing skipped.
  EXPECT_EQ(load_listing(server, id, false), (Json{{"loaded", false},
                                                   {"message", "Context loading skipped."},
                                                   {"skipped", Json::array()}}));
}

TEST(ContextRoute, AFolderWhoseFilesAreAllSkippedSaysWhy) {
  TestServerOptions options;
  // Each 20-byte file fits the 100-byte per-file limit alone, but together they make 40, over the
  // 30-byte per-load limit. The second file taken is skipped, and the load still succeeds with the
  // first.
  options.context_limits = {100, 30};
  TestServer server(options);
  const std::string id = server.create_session();
  server.dir().write_file("context_files/a.md", std::string(20, 'a'));
  server.dir().write_file("context_files/b.md", std::string(20, 'b'));
  const Json listed = load_listing(server, id, true);
  EXPECT_EQ(listed["loaded"], true);
  ASSERT_EQ(listed["skipped"].size(), 1U);
  EXPECT_EQ(listed["skipped"][0]["reason"], "over the 30 bytes limit per load");

  // Rebuilds the folder empty so that its only markdown entry is a pipe.
  std::filesystem::remove_all(server.context_dir());
  std::filesystem::create_directory(server.context_dir());
  ASSERT_EQ(::mkfifo((server.context_dir() / "only.md").c_str(), 0600), 0);
  // When every markdown entry is skipped, the reply reads like an empty folder but still lists why
  // the pipe was left out.
  EXPECT_EQ(load_listing(server, id, true),
            (Json{{"loaded", false},
                  {"message", "No markdown files found in " + server.context_dir().string() + "."},
                  {"skipped", {{{"path", "only.md"}, {"reason", "not a regular file"}}}}}));
}

// The stored message holds exactly what the JSON writer makes of the same text, file names
// that are not UTF-8 and every escape included.
TEST(ContextRoute, StoredMessageMatchesTheJsonWriter) {
  TestServer server;
  const std::string id = server.create_session();
  // The name mixes bytes that are not valid UTF-8 with double quotes, all of which must survive
  // escaping.
  const std::string name = "caf\xE9 \xED\xA0\x80 \"q\".md";
  // A tab, quotes, a backslash, a control byte, a multi-byte character and a CRLF line end, so
  // each escape path is exercised.
  const std::string content = "tab\there \"quoted\" back\\slash \x01 \xE2\x82\xAC\r\nend";
  server.dir().write_file("context_files/" + name, content);
  load(server, id, true);
  // In the expected text the CRLF becomes a plain LF and a final line end follows the content. The
  // stored text is compared with this, not with the raw file.
  const std::string expected = text::dump_json(
      Json{{"role", "user"},
           {"content", "Here is my reference context for our session:\n\n--- FILE: " + name +
                           " ---\ntab\there \"quoted\" back\\slash \x01 \xE2\x82\xAC\nend\n"}});
  // Entry 0 is the system prompt, 1 the context message and 2 the acknowledgement, each kept as
  // its serialized JSON.
  const auto entries = server.service().sessions.find(id)->messages.snapshot();
  ASSERT_EQ(entries.size(), 3U);
  EXPECT_EQ(*entries[1].json, expected);
}

TEST(ContextRoute, ContextCountsInCodePoints) {
  TestServer server;
  const std::string id = server.create_session();
  // Three é are six bytes but only three code points. The é in the name is likewise one code point
  // but two bytes.
  server.dir().write_file("context_files/é.md", "ééé");
  load(server, id, true);
  // 256 (system prompt) + 70 (introduction and block, code points) + 116 (acknowledgement).
  const std::size_t expected = 442;
  // Counting bytes instead would add one for the name and three for the content, so the block
  // would grow from 70 to 74.
  EXPECT_EQ(server.service().sessions.find(id)->messages.total_content_size(), expected);
}

}  // namespace
