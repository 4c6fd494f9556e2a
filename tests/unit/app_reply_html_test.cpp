// The HTML a reply is shown with: POST /api/chat shows the whole content, the stream's done event
// and the rendered history the answer without its reasoning.

#include "app/reply_html.h"
#include "text/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using app::ReplyPart;
using text::Json;

TEST(ReplyHtml, TheWholeContentKeepsItsReasoningTheAnswerDropsIt) {
  struct Case {
    Json content;
    std::string whole;
    std::string answer;
  };
  const std::vector<Case> cases{
      {"<think>hmm</think>The **answer**",
       "<p>&lt;think&gt;hmm&lt;/think&gt;The <strong>answer</strong></p>\n",
       "<p>The <strong>answer</strong></p>\n"},
      {"Plain *text*", "<p>Plain <em>text</em></p>\n", "<p>Plain <em>text</em></p>\n"},
      {nullptr, "", ""},
      {5, "", ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(text::dump_json(test.content));
    EXPECT_EQ(app::reply_html(app::shown_markdown(test.content, ReplyPart::Whole)).html,
              test.whole);
    EXPECT_EQ(app::reply_html(app::shown_markdown(test.content, ReplyPart::Answer)).html,
              test.answer);
  }
}

}  // namespace
