#include "render/markdown.h"

#include "render/html_text.h"
#include "render/markdown_math.h"
#include "text/ascii.h"
#include "text/utf8.h"

#include <md4c.h>

#include <algorithm>
#include <array>
#include <vector>

// Guards against faults measured in Debian's md4c 0.4.8: brackets nested after a link
// reference definition take 23 s at 100 KB; many brackets on many lines of one paragraph take
// time that grows with their product; a table with as many columns as rows writes 1 GB of HTML
// from 100 KB; one long reference definition used many times writes 656 MB. md4c also reports
// unbalanced events on inputs such as "[](*)*", and reads one byte past the end of inputs as
// small as "[](" unless a NUL follows the text, which std::string guarantees.

namespace render {

namespace {

constexpr std::size_t MAX_MARKDOWN_BYTES = 64 * 1024;
constexpr int MAX_BRACKET_DEPTH = 32;
constexpr std::size_t MAX_BRACKET_WORK = std::size_t{1} << 24;  // lines times brackets
constexpr std::size_t MIN_BUDGET = 1024 * 1024;
constexpr std::size_t BUDGET_FACTOR = 32;
// Only a negative value stops md4c 0.4.8.
constexpr int STOP = -1;

// Tables and dollar math; raw HTML stays on. Strikethrough, task lists, underline and wiki
// links stay off: their tags are not allowed by the sanitiser.
constexpr unsigned FLAGS = MD_FLAG_TABLES | MD_FLAG_LATEXMATHSPANS;
// The first run, which finds code and raw HTML, reads dollars as plain text.
constexpr unsigned FIRST_RUN_FLAGS = MD_FLAG_TABLES;
constexpr std::string_view REPLACEMENT = text::REPLACEMENT_UTF8;

// One scan before md4c: too deep a nesting of brackets, or too much bracket work. md4c 0.4.8
// looks up the line of a bracket by walking the lines of its paragraph from the start, so a
// paragraph of L lines with B brackets costs about L * B ("[a]" on 16,000 lines takes 0.2 s,
// "](" "[" and a newline repeated to 64 KB as long). Paragraphs are counted between blank
// lines, which can only make them longer than md4c's.
bool too_hard_for_md4c(std::string_view md) {
  int depth = 0;
  std::size_t lines = 1;
  std::size_t brackets = 0;
  std::size_t work = 0;
  bool line_has_text = false;
  for (const char c : md) {
    switch (c) {
      case '[':
        if (++depth > MAX_BRACKET_DEPTH) {
          return true;
        }
        ++brackets;
        line_has_text = true;
        break;
      case ']':
        depth = depth > 0 ? depth - 1 : 0;
        ++brackets;
        line_has_text = true;
        break;
      case '\n':
        if (line_has_text) {
          ++lines;
        } else {
          work += lines * brackets;
          lines = 1;
          brackets = 0;
        }
        line_has_text = false;
        break;
      case ' ':
      case '\t':
      case '\r':
        break;
      default:
        line_has_text = true;
        break;
    }
  }
  return work + lines * brackets > MAX_BRACKET_WORK;
}

enum class Kind : unsigned char { Block, Span };

// What the renderer writes when an element opens and when it closes.
struct Tags {
  std::string_view open;
  std::string_view close;
};

struct Element {
  Kind kind;
  int type;
  Tags tags;
};

// The elements whose tags follow from their md4c type alone. What md4c's detail adds is left
// out on purpose: a code block gets no language class, a table cell no alignment, an ordered
// list no start number. A type without a row (the document, raw HTML blocks, spans whose
// extensions are off) writes its contents only. Headings, links, images and math are written in
// enter_block and enter_span.
constexpr Element ELEMENTS[] = {
    {Kind::Block, MD_BLOCK_QUOTE, {"<blockquote>\n", "</blockquote>\n"}},
    {Kind::Block, MD_BLOCK_UL, {"<ul>\n", "</ul>\n"}},
    {Kind::Block, MD_BLOCK_OL, {"<ol>\n", "</ol>\n"}},
    {Kind::Block, MD_BLOCK_LI, {"<li>", "</li>\n"}},
    {Kind::Block, MD_BLOCK_HR, {"<hr>\n", ""}},
    {Kind::Block, MD_BLOCK_CODE, {"<pre><code>", "</code></pre>\n"}},
    {Kind::Block, MD_BLOCK_P, {"<p>", "</p>\n"}},
    {Kind::Block, MD_BLOCK_TABLE, {"<table>\n", "</table>\n"}},
    {Kind::Block, MD_BLOCK_THEAD, {"<thead>\n", "</thead>\n"}},
    {Kind::Block, MD_BLOCK_TBODY, {"<tbody>\n", "</tbody>\n"}},
    {Kind::Block, MD_BLOCK_TR, {"<tr>\n", "</tr>\n"}},
    {Kind::Block, MD_BLOCK_TH, {"<th>", "</th>\n"}},
    {Kind::Block, MD_BLOCK_TD, {"<td>", "</td>\n"}},
    {Kind::Span, MD_SPAN_EM, {"<em>", "</em>"}},
    {Kind::Span, MD_SPAN_STRONG, {"<strong>", "</strong>"}},
    {Kind::Span, MD_SPAN_CODE, {"<code>", "</code>"}},
};

constexpr Tags HEADINGS[] = {{"<h1>", "</h1>\n"}, {"<h2>", "</h2>\n"}, {"<h3>", "</h3>\n"},
                             {"<h4>", "</h4>\n"}, {"<h5>", "</h5>\n"}, {"<h6>", "</h6>\n"}};

// The math spans stay text, between the delimiters the page's KaTeX looks for.
constexpr Tags INLINE_MATH = {"\\(", "\\)"};
constexpr Tags DISPLAY_MATH = {"\\[", "\\]"};

// ELEMENTS of one kind indexed by type, so that an event costs one look-up: md4c's types are
// small enum values. A type given two rows, or one too large, fails the build.
using TagsByType = std::array<Tags, 32>;

constexpr TagsByType tags_by_type(Kind kind) {
  TagsByType table{};
  for (const Element& element : ELEMENTS) {
    if (element.kind != kind) {
      continue;
    }
    Tags& slot = table.at(static_cast<std::size_t>(element.type));
    if (!slot.open.empty() || !slot.close.empty()) {
      throw "two rows for one type";
    }
    slot = element.tags;
  }
  return table;
}

constexpr TagsByType BLOCK_TAGS = tags_by_type(Kind::Block);
constexpr TagsByType SPAN_TAGS = tags_by_type(Kind::Span);

Tags tags_of(const TagsByType& table, int type) {
  const auto slot = static_cast<std::size_t>(type);
  return slot < table.size() ? table[slot] : Tags{};
}

// An element the renderer has opened, and what closes it.
struct Open {
  Kind kind;
  int type;
  std::string_view close;
};

// Writes md4c's events as HTML into `out`, keeping its own stack of open elements so that the
// HTML stays balanced whatever events arrive. When `verbatim` is given it also records which
// bytes of the document md4c read as code or raw HTML; when `languages` is given, the language
// of each code block it writes.
class Renderer {
 public:
  Renderer(std::string_view doc, std::size_t budget, std::vector<VerbatimRange>* verbatim,
           text::Json* languages = nullptr)
      : m_doc(doc), m_budget(budget), m_verbatim(verbatim), m_languages(languages) {
    m_out.reserve(doc.size() + doc.size() / 2);
  }

  // Runs md4c over `doc`, which must be the contents of a std::string (a NUL follows it).
  bool render() {
    MD_PARSER parser{};
    parser.flags = m_verbatim != nullptr ? FIRST_RUN_FLAGS : FLAGS;
    parser.enter_block = &Renderer::on_enter_block;
    parser.leave_block = &Renderer::on_leave_block;
    parser.enter_span = &Renderer::on_enter_span;
    parser.leave_span = &Renderer::on_leave_span;
    parser.text = &Renderer::on_text;
    const int status = md_parse(m_doc.data(), static_cast<MD_SIZE>(m_doc.size()), &parser, this);
    if (status != 0 || m_failed) {
      return false;
    }
    close_to(0);
    return m_out.size() <= m_budget;
  }

  std::string take() { return std::move(m_out); }

 private:
  // md4c calls these from C: nothing may escape them.
  template <typename F>
  static int guarded(void* self, F&& f) {
    auto& r = *static_cast<Renderer*>(self);
    try {
      f(r);
    } catch (...) {
      r.m_failed = true;
      return STOP;
    }
    return r.m_out.size() > r.m_budget ? STOP : 0;
  }

  static int on_enter_block(MD_BLOCKTYPE type, void* detail, void* self) {
    return guarded(self, [&](Renderer& r) { r.enter_block(type, detail); });
  }
  static int on_leave_block(MD_BLOCKTYPE type, void*, void* self) {
    return guarded(self, [&](Renderer& r) { r.leave_block(type); });
  }
  static int on_enter_span(MD_SPANTYPE type, void* detail, void* self) {
    return guarded(self, [&](Renderer& r) { r.enter_span(type, detail); });
  }
  static int on_leave_span(MD_SPANTYPE type, void*, void* self) {
    return guarded(self, [&](Renderer& r) { r.leave_span(type); });
  }
  static int on_text(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* self) {
    return guarded(self, [&](Renderer& r) { r.text(type, std::string_view(text, size)); });
  }

  void push(Kind kind, int type, Tags tags) {
    if (m_image_depth > 0) {
      // Inside an image only text is written, as its alt text.
      tags = {};
    }
    m_out += tags.open;
    m_stack.push_back({kind, type, tags.close});
  }

  void pop() {
    const Open top = m_stack.back();
    m_stack.pop_back();
    m_out += top.close;
    if (top.kind == Kind::Span && top.type == MD_SPAN_IMG) {
      --m_image_depth;
    }
  }

  void close_to(std::size_t depth) {
    while (m_stack.size() > depth) {
      pop();
    }
  }

  bool top_is(Kind kind, int type) const {
    return !m_stack.empty() && m_stack.back().kind == kind && m_stack.back().type == type;
  }

  void enter_block(MD_BLOCKTYPE type, void* detail) {
    if (type == MD_BLOCK_H) {
      const unsigned level = std::clamp(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level, 1U, 6U);
      push(Kind::Block, type, HEADINGS[level - 1]);
      return;
    }
    if (type == MD_BLOCK_CODE && m_languages != nullptr) {
      const auto& code = *static_cast<const MD_BLOCK_CODE_DETAIL*>(detail);
      const std::optional<std::string> language =
          code.fence_char != 0 ? code_language(std::string_view(code.info.text, code.info.size))
                               : std::nullopt;
      m_languages->push_back(language ? text::Json(*language) : text::Json());
    }
    push(Kind::Block, type, tags_of(BLOCK_TAGS, type));
  }

  // Spans still open when their block ends are closed with it; a leave that matches nothing
  // writes nothing.
  void leave_block(MD_BLOCKTYPE type) {
    while (!m_stack.empty() && m_stack.back().kind == Kind::Span) {
      pop();
    }
    if (top_is(Kind::Block, type)) {
      pop();
    }
  }

  void enter_span(MD_SPANTYPE type, void* detail) {
    switch (type) {
      case MD_SPAN_A: {
        const auto& a = *static_cast<const MD_SPAN_A_DETAIL*>(detail);
        if (m_image_depth == 0) {
          append_url_and_title("<a href=\"", a.href, a.title);
          m_out += '>';
        }
        push(Kind::Span, type, {"", "</a>"});
        break;
      }
      case MD_SPAN_IMG: {
        const auto& img = *static_cast<const MD_SPAN_IMG_DETAIL*>(detail);
        if (m_image_depth == 0) {
          append_url_and_title("<img src=\"", img.src, img.title);
          m_out += " alt=\"";
        }
        push(Kind::Span, type, {"", "\">"});
        ++m_image_depth;
        break;
      }
      case MD_SPAN_LATEXMATH:
        push(Kind::Span, type, INLINE_MATH);
        break;
      case MD_SPAN_LATEXMATH_DISPLAY:
        push(Kind::Span, type, DISPLAY_MATH);
        break;
      default:
        push(Kind::Span, type, tags_of(SPAN_TAGS, type));
        break;
    }
  }

  void leave_span(MD_SPANTYPE type) {
    if (top_is(Kind::Span, type)) {
      pop();
    }
  }

  void text(MD_TEXTTYPE type, std::string_view text) {
    record_verbatim(type, text);
    if (m_image_depth > 0) {
      alt_text(type, text);
      return;
    }
    switch (type) {
      case MD_TEXT_NULLCHAR:
        m_out += REPLACEMENT;
        break;
      case MD_TEXT_BR:
      case MD_TEXT_SOFTBR:
        m_out += "<br>\n";
        break;
      case MD_TEXT_ENTITY:
      case MD_TEXT_HTML:
        m_out += text;
        break;
      default:
        append_html_escaped(m_out, text);
        break;
    }
  }

  void alt_text(MD_TEXTTYPE type, std::string_view text) {
    switch (type) {
      case MD_TEXT_NULLCHAR:
        m_out += REPLACEMENT;
        break;
      case MD_TEXT_BR:
      case MD_TEXT_SOFTBR:
        m_out += ' ';
        break;
      case MD_TEXT_ENTITY:
        m_out += text;
        break;  // "&name;" or "&#...;": safe in a value
      default:
        append_html_escaped(m_out, text);
        break;
    }
  }

  void record_verbatim(MD_TEXTTYPE type, std::string_view text) {
    if (m_verbatim == nullptr || (type != MD_TEXT_CODE && type != MD_TEXT_HTML)) {
      return;
    }
    // Indentation and line ends of code blocks come from md4c's own buffers: skip them.
    const char* doc = m_doc.data();
    if (text.data() < doc || text.data() + text.size() > doc + m_doc.size()) {
      return;
    }
    const auto begin = static_cast<std::size_t>(text.data() - doc);
    if (m_verbatim->empty() || begin >= m_verbatim->back().end) {
      m_verbatim->push_back({begin, begin + text.size()});
    }
  }

  // An attribute of md4c's: its text with entities as written (the sanitiser decodes them).
  void append_attribute(const MD_ATTRIBUTE& attr) {
    if (attr.size == 0) {
      return;
    }
    for (std::size_t i = 0; attr.substr_offsets[i] < attr.size; ++i) {
      const std::string_view piece(attr.text + attr.substr_offsets[i],
                                   attr.substr_offsets[i + 1] - attr.substr_offsets[i]);
      switch (attr.substr_types[i]) {
        case MD_TEXT_NULLCHAR:
          m_out += REPLACEMENT;
          break;
        case MD_TEXT_ENTITY:
          m_out += piece;
          break;
        default:
          append_html_escaped(m_out, piece);
          break;
      }
    }
  }

  // Writes `start` (a tag's name and its URL attribute up to the opening quote), the URL, and a
  // title attribute when there is a title; the caller ends the tag.
  void append_url_and_title(std::string_view start, const MD_ATTRIBUTE& url,
                            const MD_ATTRIBUTE& title) {
    m_out += start;
    append_attribute(url);
    m_out += '"';
    if (title.size > 0) {
      m_out += " title=\"";
      append_attribute(title);
      m_out += '"';
    }
  }

  std::string_view m_doc;
  std::size_t m_budget;
  std::vector<VerbatimRange>* m_verbatim;
  text::Json* m_languages;
  std::string m_out;
  std::vector<Open> m_stack;
  int m_image_depth = 0;
  bool m_failed = false;
};

}  // namespace

std::optional<std::string> code_language(std::string_view info) {
  const std::string_view word = info.substr(0, info.find_first_of(" \t\r\n"));
  if (word.empty() || word.size() > MAX_CODE_LANGUAGE_CHARS) {
    return std::nullopt;
  }
  for (const char c : word) {
    if (!text::is_ascii_alnum(c) && std::string_view("_+#.-").find(c) == std::string_view::npos) {
      return std::nullopt;
    }
  }
  return std::string(word);
}

std::optional<std::string> markdown_to_html(std::string_view md, text::Json* code_languages) {
  if (code_languages != nullptr) {
    *code_languages = text::Json::array();
  }
  if (md.size() > MAX_MARKDOWN_BYTES || too_hard_for_md4c(md)) {
    return std::nullopt;
  }
  const std::size_t budget = std::max(MIN_BUDGET, BUDGET_FACTOR * md.size());
  std::string doc(md);
  if (may_hold_math(doc)) {
    // A first run finds what md4c reads as code or raw HTML, where math is never looked for.
    std::vector<VerbatimRange> verbatim;
    Renderer first(doc, budget, &verbatim);
    if (!first.render()) {
      return std::nullopt;
    }
    doc = rewrite_math(doc, verbatim);
  }
  text::Json languages = text::Json::array();
  Renderer renderer(doc, budget, nullptr, code_languages != nullptr ? &languages : nullptr);
  if (!renderer.render()) {
    return std::nullopt;
  }
  if (code_languages != nullptr) {
    *code_languages = std::move(languages);
  }
  return renderer.take();
}

}  // namespace render
