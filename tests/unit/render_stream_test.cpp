// The streaming renderer: where blocks end, and that the pieces add up to the whole rendering.

#include "render/render.h"
#include "render/stream_render.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using render::StreamRenderer;

struct BlockCase {
  const char* name;
  std::vector<std::string> blocks;  // the reply, cut where its blocks are complete
};

std::string joined(const std::vector<std::string>& parts) {
  std::string all;
  for (const std::string& part : parts) {
    all += part;
  }
  return all;
}

const BlockCase BLOCK_CASES[] = {
    {"paragraphs", {"One\n\n", "Two\nstill two\n\n\n", "Three"}},
    {"blank lines inside a fence",
     {"Intro\n\n", "```py\na = 1\n\n\nb = 2\n```\n", "After\n\n", "End"}},
    {"a fence ends only with its own kind and length",
     {"~~~\n```\n\nx\n~~~\n", "````\n```\n\nstill code\n````\n", "\nNext"}},
    {"a fence that is never closed", {"Intro\n\n", "```\ncode\n\nmore"}},
    {"a loose list is one list", {"- a\n\n- b\n\n  continued\n\n", "After"}},
    {"an ordered list is one list", {"1. one\n\n2. two\n\n10. ten\n\n", "Done"}},
    {"a list after a paragraph", {"Steps:\n\n", "- a\n- b\n\n", "End"}},
    {"indented code keeps its blank lines", {"Code:\n\n", "    a\n\n    b\n\n", "Text"}},
    {"an indented paragraph", {"One\n\n", "  two\n\n", "    code\n\n", "  three"}},
    {"a fence inside a list item", {"- item\n\n  ```\n  a\n\n  b\n  ```\n\n", "After"}},
    {"block quotes end at a blank line", {"> a\n> b\n>\n> c\n\n", "> d\n\n", "e"}},
    {"a table", {"| a | b |\n|---|---|\n| 1 | 2 |\n\n", "After"}},
    {"display math never spans a blank line", {"$$\nx\n\n", "y\n$$\n\n", "z"}},
    {"display math in a paragraph", {"$$\na = b\n$$\nText $x$\n\n", "Next"}},
    {"raw pre keeps its blank lines", {"<pre>\na\n\nb\n</pre>\n\n", "Next"}},
    {"an HTML comment keeps its blank lines", {"<!--\n\nhidden\n-->\n\n", "Shown"}},
    {"a one-line pre", {"<pre>x</pre>\n\n", "Next"}},
    {"line ends with CR", {"One\r\n\r\n", "Two\r\n\t\r\n", "Three"}},
    {"headings", {"# Title\nText\n\n", "## Next\n\n", "---\n\n", "Last"}},
    {"leading blank lines", {"\n\nFirst\n\n", "Second"}},
};

// Feeds `md` in pieces of `step` bytes, taking an update whenever a block completes and at the
// end, and returns the appends.
std::vector<std::string> appends_of(const std::string& md, std::size_t step) {
  StreamRenderer renderer;
  std::vector<std::string> appends;
  for (std::size_t pos = 0; pos < md.size(); pos += step) {
    renderer.feed(std::string_view(md).substr(pos, step));
    if (renderer.block_completed()) {
      appends.push_back(renderer.take_update().append);
    }
  }
  const render::HtmlUpdate last = renderer.finish();
  EXPECT_TRUE(last.tail.empty());
  appends.push_back(last.append);
  return appends;
}

TEST(StreamRender, BlocksEndWhereTheRuleSaysAndAddUpToTheWholeRendering) {
  for (const BlockCase& c : BLOCK_CASES) {
    SCOPED_TRACE(c.name);
    const std::string md = joined(c.blocks);
    // A block is known to be complete only once the next block's first line has arrived
    // whole, so a last block of one unfinished line comes with the block before it.
    std::vector<std::string> blocks = c.blocks;
    if (blocks.size() > 1 && blocks.back().find('\n') == std::string::npos) {
      blocks[blocks.size() - 2] += blocks.back();
      blocks.pop_back();
    }
    std::vector<std::string> expected;
    for (const std::string& block : blocks) {
      expected.push_back(render::render_markdown_safe(block));
    }
    for (const std::size_t step : {std::size_t{1}, std::size_t{3}, md.size()}) {
      SCOPED_TRACE("pieces of " + std::to_string(step));
      const std::vector<std::string> appends = appends_of(md, step);
      EXPECT_EQ(joined(appends), render::render_markdown_safe(md));
      if (step == 1) {
        EXPECT_EQ(appends, expected);
      }
    }
  }
}

TEST(StreamRender, TailIsTheUnfinishedRestAndRepeatsNothing) {
  StreamRenderer renderer;
  EXPECT_FALSE(renderer.has_update());
  renderer.feed("First **para");
  ASSERT_TRUE(renderer.has_update());
  render::HtmlUpdate update = renderer.take_update();
  EXPECT_TRUE(update.changed);
  EXPECT_EQ(update.append, "");
  EXPECT_EQ(update.tail, render::render_markdown_safe("First **para"));
  EXPECT_FALSE(renderer.has_update());

  // The next line has begun but not arrived whole: the first block is not yet complete.
  renderer.feed("graph**\n\nSec");
  EXPECT_FALSE(renderer.block_completed());
  update = renderer.take_update();
  EXPECT_EQ(update.append, "");
  EXPECT_EQ(update.tail, render::render_markdown_safe("First **paragraph**\n\nSec"));

  renderer.feed("ond\n");
  EXPECT_TRUE(renderer.block_completed());
  update = renderer.take_update();
  EXPECT_EQ(update.append, render::render_markdown_safe("First **paragraph**\n\n"));
  EXPECT_EQ(update.tail, render::render_markdown_safe("Second\n"));

  // Text that leaves the rendering as it was is no change.
  renderer.feed("  ");
  ASSERT_TRUE(renderer.has_update());
  EXPECT_FALSE(renderer.take_update().changed);

  // A tail that is sanitised like every reply.
  renderer.feed("<img src=x onerror=alert(1)>");
  update = renderer.take_update();
  EXPECT_EQ(update.tail.find("onerror"), std::string::npos);
  EXPECT_EQ(renderer.text(), "First **paragraph**\n\nSecond\n  <img src=x onerror=alert(1)>");
}

TEST(StreamRender, FinishWithNothingLeftSendsNothing) {
  StreamRenderer renderer;
  renderer.feed("Done\n\nNext\n");
  renderer.take_update();
  const render::HtmlUpdate first = renderer.finish();
  EXPECT_EQ(first.append, render::render_markdown_safe("Next\n"));
  EXPECT_EQ(first.tail, "");
  const render::HtmlUpdate again = renderer.finish();
  EXPECT_EQ(again.append, "");
  EXPECT_FALSE(again.changed);
}

}  // namespace
