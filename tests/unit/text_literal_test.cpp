/*
 * Tests read_literal, which parses a Python-style subset of literals (lists, tuples, quoted texts,
 * integers, floats, True, False and None) into an optional Literal. It also tests display_form,
 * which prints a Literal back in that style. Accepted sources are checked through their display
 * form, escape cases through the decoded text, and rejected sources by an empty optional. The last
 * test checks that display_form output reads back to an equal Literal.
 */
#include "text/literal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// Gives depth opening brackets and then as many closing ones, so the nesting is exactly depth
// levels.
std::string nested_lists(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(Literal, ReadsListsTuplesAndScalars) {
  struct Case {
    const char* name;
    std::string source;
    std::string display;  // of the value read
  };
  // The display forms show how values are normalised. Quotes become single, a sign and its number
  // join, underscores and a trailing comma vanish, and "(1)" is just 1 while "('a',)" stays a
  // one-item tuple. Floats out of range become inf, -inf or 0.0, while integers keep every digit.
  const Case cases[] = {
      {"double and single quotes", R"(["x", 'y'])", "['x', 'y']"},
      {"empty list", "[]", "[]"},
      {"signed numbers and a trailing comma", "[1, -2, +3, - 4,]", "[1, -2, 3, -4]"},
      {"nested list", "[[1, 2], 3]", "[[1, 2], 3]"},
      {"top-level comma sequence is a tuple", "['a'], ['b']", "(['a'], ['b'])"},
      {"tuples", "[(), ('a',), (1, 2), (1)]", "[(), ('a',), (1, 2), 1]"},
      {"constants", "[True, False, None]", "[True, False, None]"},
      {"floats", "[1.50, 1e16, 1e15, .5, 5., 1E-5, 0.0001, -0.0, 1_0.2_5]",
       "[1.5, 1e+16, 1000000000000000.0, 0.5, 5.0, 1e-05, 0.0001, -0.0, 10.25]"},
      {"floats out of range", "[1e999, -1e999, 1e-999, 1e-310]", "[inf, -inf, 0.0, 1e-310]"},
      {"integers of any length, zeros and underscores",
       "[123456789012345678901234567890, 00, -0, 1_000]",
       "[123456789012345678901234567890, 0, 0, 1000]"},
      {"adjacent texts are joined", "['ab' \"cd\", 'e']", "['abcd', 'e']"},
      {"line breaks and comments inside brackets", "[\n  'a',  # first\n  'b'\n]", "['a', 'b']"},
      {"line continuation", "['a',\\\n 'b']", "['a', 'b']"},
      {"depth at the limit", nested_lists(text::MAX_LITERAL_DEPTH),
       nested_lists(text::MAX_LITERAL_DEPTH)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The optional is empty when the source is refused. ASSERT ends this case there, so the
    // dereference below never meets an empty value.
    const std::optional<text::Literal> value = text::read_literal(c.source);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(text::display_form(*value), c.display);
  }
}

TEST(Literal, DecodesEscapesInTexts) {
  struct Case {
    const char* name;
    std::string source;
    std::string text;
  };
  // An unknown escape keeps its backslash. A lone surrogate escape is expected to become U+FFFD
  // rather than bytes that are not UTF-8.
  const Case cases[] = {
      {"quotes and backslash", R"('a\'b\"c\\')", "a'b\"c\\"},
      {"control escapes", R"('\n\t\r\a\b\f\v')", "\n\t\r\a\b\f\v"},
      {"hex, short and long unicode", R"('\x41\u00e9\U0001F600')", "A\u00E9\U0001F600"},
      {"octal", R"('\101\0')", std::string("A\0", 2)},
      {"named character", R"('\N{EM DASH}\N{latin small letter a}')", "\u2014a"},
      {"unknown escape keeps its backslash", R"('\d\8')", "\\d\\8"},
      {"escaped line break vanishes", "'a\\\nb'", "ab"},
      {"lone surrogate becomes U+FFFD", R"('\ud800')", "\uFFFD"},
      {"raw non-ASCII text", "'\u00E9t\u00E9 \u5B66'", "\u00E9t\u00E9 \u5B66"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<text::Literal> value = text::read_literal(c.source);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->kind, text::Literal::Kind::Text);
    EXPECT_EQ(value->text, c.text);
  }
}

TEST(Literal, RejectsWhatIsNotALiteral) {
  struct Case {
    const char* name;
    std::string source;
  };
  // A line break is allowed inside brackets but not at the top level, and a NUL byte is refused
  // even inside a text. Empty input and a lone comment give no value. Nesting one past
  // MAX_LITERAL_DEPTH is refused, and so are a million unclosed brackets.
  const Case cases[] = {
      {"bare words", "[x, y]"},
      {"missing comma", "[1 2]"},
      {"two lists side by side", "[1] [2]"},
      {"unclosed list", "['a'"},
      {"unclosed text", "['a]"},
      {"extra bracket", "[1]]"},
      {"lone comma", "[,]"},
      {"leading zeros", "[007]"},
      {"hex", "[0x1F]"},
      {"complex", "[1j]"},
      {"number glued to a name", "[1abc]"},
      {"two dots", "[1.2.3]"},
      {"double sign", "[--1]"},
      {"sign before a text", "[-'a']"},
      {"dict", "[{}]"},
      {"call", "[print('x')]"},
      {"raw line break inside a text", "['a\nb']"},
      {"line break at the top level", "['a'],\n['b']"},
      {"short hex escape", R"(['\x4'])"},
      {"code point past U+10FFFF", R"(['\U00110000'])"},
      {"unknown character name", R"(['\N{NO SUCH CHARACTER}'])"},
      {"NUL byte", std::string("['a\0']", 6)},
      {"deeper than the limit", nested_lists(text::MAX_LITERAL_DEPTH + 1)},
      {"far deeper than the limit", std::string(1'000'000, '[')},
      {"empty", ""},
      {"only a comment", "# nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(text::read_literal(c.source).has_value());
  }
}

TEST(Literal, DisplayFormEscapesAndReadsBack) {
  text::Literal list;
  list.kind = text::Literal::Kind::List;
  // The texts cover each choice of quote. Only single quotes inside gives double quotes outside,
  // only double quotes gives single, and both gives single with the inner single quote escaped.
  // The last text shows that backslash, controls, the no-break space and the zero width space are
  // escaped, while a precomposed letter stays raw.
  for (const std::string s :
       {"it's", "say \"hi\"", "both ' \"", "a\\b\n\t\x01\u00A0\u200B\u00E9"}) {
    text::Literal item;
    item.kind = text::Literal::Kind::Text;
    item.text = s;
    list.items.push_back(item);
  }
  const std::string display = text::display_form(list);
  EXPECT_EQ(display, R"(["it's", 'say "hi"', 'both \' "', 'a\\b\n\t\x01\xa0\u200b)"
                     "\u00E9']");
  // Reading the display form back must give a Literal equal to the one built, so for these texts
  // read_literal undoes display_form.
  EXPECT_EQ(text::read_literal(display), list);
  // text_form gives the bare text, without the quotes display_form adds.
  EXPECT_EQ(text::text_form(list.items[0]), "it's");
}

}  // namespace
