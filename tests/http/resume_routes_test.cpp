// The routes a reloaded page picks a conversation up with: the rendered final replies of the
// transcript and the age of the turn running on a session.

#include "render/render.h"
#include "support/served_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace {

using text::Json;

// Each test starts with the fake model, the server and the session `id`.
class ResumeRoutes : public ::testing::Test, protected testing_support::ServedSession {
 protected:
  Json get(const std::string& path, int expected_status = 200) {
    auto result = server.client().Get(path);
    EXPECT_TRUE(result) << path;
    if (!result) {
      return nullptr;
    }
    EXPECT_EQ(result->status, expected_status) << path << ": " << result->body;
    EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
    return Json::parse(result->body, nullptr, false);
  }

  httplib::Result chat(const std::string& session, const std::string& message) {
    return server.post_json("/api/chat", {{"session_id", session}, {"message", message}});
  }
};

const std::string RICH =
    "## Steps\n\n$$x^2$$ and `code` and <script>alert(1)</script>\n\n"
    "| a | b |\n|---|---|\n| 1 | 2 |\n\n```cpp\nint main() {}\n```\n";

TEST_F(ResumeRoutes, RenderedRepliesMatchWhatTheChatRouteAnswered) {
  // A turn whose first reply asks for a tool: only its final reply is listed.
  model.push(testing_support::tool_calls(
      Json::array({testing_support::tool_call("c1", "no_such_tool", "{}")}), "Let me check."));
  model.push(testing_support::reply(RICH));
  auto first = chat(id, "explain");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << first->body;
  model.push(testing_support::reply(nullptr));
  auto second = chat(id, "and again");
  ASSERT_TRUE(second);
  ASSERT_EQ(second->status, 200) << second->body;

  // system, user, assistant+tool_calls, tool, assistant, user, assistant(null)
  const Json all = get("/api/history/" + id + "/rendered");
  ASSERT_EQ(all["replies"].size(), 2U) << all.dump();
  EXPECT_EQ(all["replies"][0]["index"], 4);
  EXPECT_EQ(all["replies"][0]["html"], Json::parse(first->body)["response_html"]);
  EXPECT_EQ(all["replies"][0]["html"], render::render_markdown_safe(RICH));
  EXPECT_EQ(all["replies"][0]["html"].get<std::string>().find("<script"), std::string::npos);
  // The languages of its code blocks beside the HTML; none for a reply without code.
  EXPECT_EQ(all["replies"][0]["code_languages"], Json{"cpp"});
  EXPECT_EQ(all["replies"][1]["index"], 6);
  EXPECT_EQ(all["replies"][1]["html"], Json::parse(second->body)["response_html"]);
  EXPECT_FALSE(all["replies"][1].contains("code_languages"));

  struct Case {
    const char* query;
    std::vector<int> indices;
  };
  for (const Case& c : {Case{"?since=0", {4, 6}}, Case{"?since=4", {4, 6}}, Case{"?since=5", {6}},
                        Case{"?since=7", {}}, Case{"?since=99", {}}}) {
    const Json replies = get("/api/history/" + id + "/rendered" + c.query)["replies"];
    std::vector<int> indices;
    for (const auto& reply : replies) {
      indices.push_back(reply["index"].get<int>());
    }
    EXPECT_EQ(indices, c.indices) << c.query;
  }
}

TEST_F(ResumeRoutes, UnknownSessionsAndBadSinceAreRefused) {
  for (const std::string path :
       {"/api/history/00000000-0000-4000-8000-000000000000/rendered", "/api/history//rendered",
        "/api/session/00000000-0000-4000-8000-000000000000/turn", "/api/session//turn"}) {
    EXPECT_EQ(get(path, 404), Json({{"error", "Unknown session_id"}})) << path;
  }
  for (const std::string query : {"?since=-1", "?since=x", "?since=", "?since=1e3"}) {
    EXPECT_EQ(get("/api/history/" + id + "/rendered" + query, 400),
              Json({{"error", "since must be a whole number of entries"}}))
        << query;
  }
  EXPECT_EQ(get("/api/history/" + id + "/rendered"), Json({{"replies", Json::array()}}));
}

TEST_F(ResumeRoutes, TheTurnRouteReportsARunningTurnAndItsAge) {
  const std::string turn = "/api/session/" + id + "/turn";
  EXPECT_EQ(get(turn), Json({{"running", false}}));

  testing_support::FakeStep held = testing_support::reply("Done.");
  held.hold = "answer";
  model.push(held);
  const auto sent = std::chrono::steady_clock::now();
  auto reply = std::async(std::launch::async, [&] { return chat(id, "slow question"); });
  ASSERT_TRUE(model.wait_until_held("answer"));
  const Json running = get(turn);
  const auto bound =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent)
          .count();
  EXPECT_EQ(running["running"], true) << running.dump();
  ASSERT_TRUE(running["elapsed_ms"].is_number_integer()) << running.dump();
  // The turn began after the test sent it and before the test asked.
  EXPECT_GE(running["elapsed_ms"].get<long long>(), 0);
  EXPECT_LE(running["elapsed_ms"].get<long long>(), bound);
  // Another session's turn is not this one's.
  EXPECT_EQ(get("/api/session/" + server.create_session() + "/turn"), Json({{"running", false}}));

  model.release("answer");
  auto answered = reply.get();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
  EXPECT_EQ(get(turn), Json({{"running", false}}));

  // A failed turn ends too.
  testing_support::FakeStep failing;
  failing.status = 500;
  model.push(failing);
  auto failed = chat(id, "this one fails");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(get(turn), Json({{"running", false}}));
}

}  // namespace
