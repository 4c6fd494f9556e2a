// GET /api/context/preview, and the overflow a turn reports, against the in-process server.

#include "model/model_errors.h"
#include "model/token_count.h"
#include "support/served_session.h"

#include <gtest/gtest.h>

#include <map>
#include <sys/stat.h>

namespace {

using testing_support::ServedSession;
using testing_support::TestServer;
using testing_support::TestServerOptions;
using text::Json;

Json preview(const TestServer& server, const std::string& id) {
  return server.get_json("/api/context/preview?session_id=" + id);
}

// The characters a load adds besides the files: the introduction, each block's header and
// closing line end, and the acknowledgement.
constexpr std::size_t INTRO = 47;
constexpr std::size_t ACK = 116;
// "--- FILE: " and " ---\n" around the path.
constexpr std::size_t HEADER = 15;

// Names the files read and skipped, in the order a load takes them, counts what the load would
// add exactly as the transcript then counts it, and appends nothing.
TEST(ContextPreview, ListsFilesAndSkipsWithoutAppending) {
  TestServerOptions options;
  options.context_limits = {16, 1000};
  TestServer server(options);
  const std::string id = server.create_session();
  server.dir().write_file("context_files/a.md", "ééé\r\nx");
  server.dir().write_file("context_files/bad.md", "caf\xE9");
  server.dir().write_file("context_files/big.md", std::string(17, 'b'));
  ASSERT_EQ(::mkfifo((server.context_dir() / "pipe.md").c_str(), 0600), 0);

  const Json reply = preview(server, id);
  std::vector<std::string> members;
  for (const auto& [name, value] : reply.items()) {
    members.push_back(name);
  }
  EXPECT_EQ(members, (std::vector<std::string>{"files", "characters", "estimated_tokens",
                                               "already_loaded", "token_count"}));
  std::map<std::string, Json> files;
  for (const auto& file : reply["files"]) {
    files[file["path"].get<std::string>()] = file;
  }
  EXPECT_EQ(files,
            (std::map<std::string, Json>{
                {"a.md", {{"path", "a.md"}, {"characters", 5}, {"skipped", nullptr}}},
                {"bad.md", {{"path", "bad.md"}, {"characters", 0}, {"skipped", "not valid UTF-8"}}},
                {"big.md",
                 {{"path", "big.md"},
                  {"characters", 0},
                  {"skipped", "larger than the 16 bytes limit per file"}}},
                {"pipe.md",
                 {{"path", "pipe.md"}, {"characters", 0}, {"skipped", "not a regular file"}}}}));
  const std::size_t characters = INTRO + HEADER + 4 + 5 + 1 + ACK;
  EXPECT_EQ(reply["characters"], characters);
  // The model server cannot be reached: the stated estimate, rounded up.
  EXPECT_EQ(reply["estimated_tokens"], (characters * 2 + 6) / 7);
  EXPECT_EQ(reply["token_count"], "estimate");
  EXPECT_EQ(reply["already_loaded"], false);
  EXPECT_EQ(server.history(id).size(), 1U);
  // The console is the load's to write on.
  EXPECT_EQ(server.console_output().find("Error reading"), std::string::npos);

  // After a load, the preview counts what the transcript counts, and says it is a repeat.
  const std::size_t before = server.service().sessions.find(id)->messages.total_content_size();
  auto loaded = server.post_json("/api/context", {{"session_id", id}, {"load_context", true}});
  ASSERT_EQ(loaded->status, 200);
  EXPECT_EQ(server.service().sessions.find(id)->messages.total_content_size() - before, characters);
  EXPECT_EQ(preview(server, id)["already_loaded"], true);
  EXPECT_EQ(preview(server, server.create_session())["already_loaded"], false);
}

TEST(ContextPreview, AnEmptyFolderAddsNothingAndUnknownSessionsAre404) {
  TestServer server;
  const std::string id = server.create_session();
  server.dir().write_file("context_files/notes.txt", "not markdown");
  EXPECT_EQ(preview(server, id), (Json{{"files", Json::array()},
                                       {"characters", 0},
                                       {"estimated_tokens", 0},
                                       {"already_loaded", false},
                                       {"token_count", "estimate"}}));
  for (const std::string query : {"", "?session_id=", "?session_id=nope"}) {
    auto result = server.client().Get("/api/context/preview" + query);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 404);
    EXPECT_EQ(result->body, R"({"error":"Unknown session_id"})");
  }
}

// Where the model server has llama.cpp's tokenizer, its count is the answer; it is asked once,
// with the text the load would append.
TEST(ContextPreview, TheModelServersTokenizerCountsExactly) {
  ServedSession served;
  auto& [model, server, id] = served;
  model.serve_tokenize();
  server.dir().write_file("context_files/a.md", "one two  three");
  const Json reply = preview(server, id);
  EXPECT_EQ(reply["token_count"], "model server");
  // Words of the introduction (8), the header (4), the file (3) and the acknowledgement (20).
  EXPECT_EQ(reply["estimated_tokens"], 8 + 4 + 3 + 20);
  const auto asked = model.tokenize_requests();
  ASSERT_EQ(asked.size(), 1U);
  EXPECT_EQ(asked[0].path, "/tokenize");
  // Under /v1 the root is the same server's: the key (here the placeholder) goes with it, so a
  // llama.cpp started with --api-key counts the tokens too.
  const auto key = asked[0].headers.find("Authorization");
  ASSERT_NE(key, asked[0].headers.end());
  EXPECT_EQ(key->second, "Bearer qz-vortex");
  EXPECT_EQ(asked[0].body["content"],
            "Here is my reference context for our session:\n\n--- FILE: a.md ---\none two  "
            "three\n\n\nThank you. I have loaded all context files into memory and am ready to "
            "answer your questions using this information.");
  EXPECT_EQ(model.request_count(), 0U);
}

// A server without the tokenizer, one that does not answer in time, and a text too long to
// send all get the estimate; the preview never waits past its time-out.
TEST(ContextPreview, FallsBackToTheEstimate) {
  // Where the counter must be heard, its time-out is a bound no loaded machine reaches.
  TestServerOptions patient;
  patient.token_count_timeout = std::chrono::minutes(1);
  ServedSession served(patient);
  auto& [model, server, id] = served;
  server.dir().write_file("context_files/a.md", "one two three");
  const Json without = preview(server, id);
  EXPECT_EQ(without["token_count"], "estimate");
  EXPECT_EQ(without["estimated_tokens"],
            tool_execution::estimate_tokens(without["characters"].get<std::size_t>()));
  EXPECT_EQ(model.tokenize_requests().size(), 1U);

  // Past the counter's limit the text is never sent, though the tokenizer would now answer.
  model.serve_tokenize();
  const std::size_t asked = model.tokenize_requests().size();
  server.dir().write_file("context_files/b.md",
                          std::string(server.service().tokens.max_text_bytes(), 'b'));
  EXPECT_EQ(preview(server, id)["token_count"], "estimate");
  EXPECT_EQ(model.tokenize_requests().size(), asked);

  // A tokenizer that never answers: the preview gives up at its time-out.
  TestServerOptions hurried;
  hurried.token_count_timeout = std::chrono::milliseconds(300);
  ServedSession silent(hurried);
  silent.model.serve_tokenize("never");
  silent.server.dir().write_file("context_files/a.md", "one two three");
  EXPECT_EQ(preview(silent.server, silent.id)["token_count"], "estimate");
}

// Every server's overflow reaches the page as one description, after "Agent error: ".
TEST(ContextOverflow, ATurnThatNoLongerFitsSaysSo) {
  ServedSession served;
  auto& [model, server, id] = served;
  testing_support::FakeStep step;
  step.status = 400;
  step.raw_body =
      R"({"error":{"code":400,"message":"the request exceeds the available context size, try increasing it","type":"exceed_context_size_error","n_prompt_tokens":9001,"n_ctx":8192}})";
  model.push(step);
  auto result = server.post_json("/api/chat", {{"session_id", id}, {"message", "hi"}});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 500);
  EXPECT_EQ(Json::parse(result->body)["error"],
            "Agent error: " + std::string(tool_execution::CONTEXT_OVERFLOW_PREFIX) +
                " of 8192 tokens (the model server answered 400: the request exceeds the "
                "available context size, try increasing it)");
}

}  // namespace
