// The reasoning and the answer the program tells apart in each reply of
// tests/data/reasoning_cases.json. The page splits a stored reply's content itself (after a
// reload, for the download), so tests/page/reasoning_cases.test.mjs holds it to the same table:
// the answer it keeps is the one the program renders.

#include "model/stream_reply.h"
#include "text/json.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <string_view>

namespace {

using model::ReplySinks;
using model::ThinkSplitter;

TEST(ReasoningCases, TheSplitOfEachCaseIsTheOneInTheTable) {
  std::ifstream file(STUDY_SOURCE_DIR "/tests/data/reasoning_cases.json");
  ASSERT_TRUE(file);
  const text::Json cases = text::Json::parse(file);
  ASSERT_FALSE(cases.empty());
  for (const text::Json& c : cases) {
    const std::string content = c.at("content").get<std::string>();
    const std::string reasoning = c.at("reasoning").get<std::string>();
    const std::string answer = c.at("answer").get<std::string>();
    SCOPED_TRACE(c.at("name").get<std::string>());
    EXPECT_EQ(model::answer_of(content), answer);
    // As the reply streams in, whatever the pieces: the same split.
    for (const std::size_t step : {1U, 2U, 3U, 7U, 1000U}) {
      SCOPED_TRACE("pieces of " + std::to_string(step));
      ThinkSplitter splitter;
      const ReplySinks none;
      for (std::size_t at = 0; at < content.size(); at += step) {
        splitter.take(std::string_view(content).substr(at, step), none);
      }
      splitter.finish(none);
      EXPECT_EQ(splitter.reasoning(), reasoning);
      EXPECT_EQ(splitter.answer(), answer);
    }
  }
}

}  // namespace
