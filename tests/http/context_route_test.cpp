// POST /api/context against the in-process server.

#include "support/test_server.h"

#include <gtest/gtest.h>

namespace {

using testing_support::TestServer;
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

  const Json falsy[] = {nullptr, false, 0, "", Json::array(), Json::object()};
  for (const auto& flag : falsy) {
    SCOPED_TRACE(flag.dump());
    EXPECT_EQ(load(server, id, flag),
              (Json{{"loaded", false}, {"message", "Context loading skipped."}}));
  }
  auto absent = server.post_json("/api/context", {{"session_id", id}});
  EXPECT_EQ(Json::parse(absent->body)["message"], "Context loading skipped.");
  EXPECT_EQ(server.history(id).size(), 1U);

  const Json truthy[] = {true, "no", "false", "0", 1, Json::array({0})};
  for (const auto& flag : truthy) {
    SCOPED_TRACE(flag.dump());
    EXPECT_EQ(load(server, id, flag),
              (Json{{"loaded", true}, {"message", "Context loaded successfully."}}));
  }
  const Json history = server.history(id);
  ASSERT_EQ(history.size(), 1U + 2U * std::size(truthy));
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
  server.dir().write_file("context_files/skip.txt", "not markdown");
  EXPECT_EQ(
      load(server, id, true),
      (Json{{"loaded", false},
            {"message", "No markdown files found in " + server.context_dir().string() + "."}}));
  EXPECT_EQ(server.history(id).size(), 1U);
}

TEST(ContextRoute, ContextCountsInCodePoints) {
  TestServer server;
  const std::string id = server.create_session();
  server.dir().write_file("context_files/é.md", "ééé");
  load(server, id, true);
  // 256 (system prompt) + 70 (introduction and block, code points) + 116 (acknowledgement).
  const std::size_t expected = 442;
  EXPECT_EQ(server.service().sessions.find(id)->messages.total_content_size(), expected);
}

}  // namespace
