#pragma once

// Rendering a reply while it arrives: the Markdown comes in pieces, and the page is sent the
// HTML of the top-level blocks that are complete once, and a fresh rendering of the unfinished
// rest as often as it is due.
//
// A block is complete at the start of a line L when
// - L follows one or more blank lines (only spaces, tabs or a CR), L itself has fully arrived,
//   no fenced code block (``` or ~~~, indented up to three spaces) and no raw HTML block that
//   may hold blank lines (<pre>, <script>, <style>, <textarea>, <!-- ... -->) is open, and L
//   cannot go on with what came before it: L is not a list item while the unfinished blocks
//   hold one (a list whose items are separated by blank lines is one list), and an indented L
//   follows neither a list item (it may belong to the item) nor an indented line (it may go on
//   with an indented code block); or
// - L follows the closing line of a fenced code block opened in the first column (nothing after
//   it can change such a block).
// A blank line inside a fence does not end anything. Display math never spans a blank line in
// our renderer, and a block quote or a table ends at one, so those need no rule of their own.
// Rendering the complete blocks one by one then gives the same HTML as rendering the whole
// reply, with one exception the page covers by swapping in the whole rendering at the end: a
// link reference definition ("[1]: https://...") written after the blocks that use it.
//
// Every byte of HTML comes from render::render_markdown_safe.

#include "text/json.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace render {

// What the page is sent: `append` goes after the HTML it already has, `tail` replaces the tail
// it showed before.
struct HtmlUpdate {
  std::string append;
  // The languages of the code blocks in `append` (render::RenderedReply::code_languages); the
  // tail's code is not highlighted while it is unfinished and needs none.
  text::Json append_languages = text::Json::array();
  std::string tail;
  // False when `append` is empty and `tail` is the tail of the last update: nothing to send.
  bool changed = false;
};

// Not safe to share between threads without a lock.
class StreamRenderer {
 public:
  // Adds the next piece of the reply's Markdown. Looks at each line once, when it is complete,
  // so feeding a reply costs time in proportion to its length.
  void feed(std::string_view piece);

  // True when take_update() would tell the page something new: blocks were completed or text
  // arrived since the last update.
  bool has_update() const;
  // True when finish() would have something to append: text fed that no append rendered yet,
  // even when its tail was sent already.
  bool has_unappended() const { return m_text.size() > m_sent; }
  // True when blocks were completed since the last update.
  bool block_completed() const { return m_complete > m_sent; }
  // True when an update is worth sending: blocks were completed, or the unfinished rest can be
  // rendered again within the budget for tails (the Markdown of all tails together at most one
  // and a half times the text fed so far, plus TAIL_ALLOWANCE). A slow model sends a piece per
  // html event; without the budget a long block would be sent again for every piece. With it
  // the html sent stays within about three times the rendered reply, whatever the pace.
  bool update_due() const;
  static constexpr std::size_t TAIL_ALLOWANCE = 8 * 1024;

  // The update for everything fed so far: `append` renders the blocks completed since the last
  // update (each block is rendered once), `tail` the unfinished rest. The tail is rendered only
  // here, so its cost follows how often updates are taken, not how many pieces arrive.
  HtmlUpdate take_update();

  // The reply is complete: everything not yet sent counts as complete, so `append` holds the
  // rest and `tail` is empty. After it, the appends taken together look like the rendering of
  // the whole reply.
  HtmlUpdate finish();

  // The Markdown fed so far.
  const std::string& text() const { return m_text; }

 private:
  void scan_line(std::size_t begin, std::size_t end);
  void complete_at(std::size_t pos);

  std::string m_text;
  // m_text[0, m_sent) was rendered into appends; [m_sent, m_complete) is complete, not yet sent.
  std::size_t m_sent = 0;
  std::size_t m_complete = 0;
  // Where the first line not yet looked at begins.
  std::size_t m_scanned = 0;
  // m_text.size() when the last update was taken.
  std::size_t m_updated_at = 0;
  std::string m_last_tail;
  // The Markdown of every tail rendered so far, added up.
  std::size_t m_tail_bytes = 0;

  // The state of the unfinished blocks, built line by line.
  char m_fence_char = 0;  // 0: no fence open
  std::size_t m_fence_length = 0;
  bool m_fence_top_level = false;
  std::string m_html_end;  // not empty: a raw HTML block open until a line holds this
  bool m_has_content = false;
  bool m_after_blank = false;
  bool m_has_list_item = false;
  bool m_last_indented = false;  // the last line with text was indented four columns or more
};

}  // namespace render
