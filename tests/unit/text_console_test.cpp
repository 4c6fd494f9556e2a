/*
 * Checks that console_text turns any text into one printable line and that Console::write_line
 * prints that form. Control characters, C1 controls, the Unicode line and paragraph separators and
 * bytes that are not UTF-8 become visible escapes, while valid characters of any script stay as
 * they are. Lines longer than MAX_CONSOLE_LINE_CHARS characters are cut with an ellipsis. Escapes
 * count toward that limit as the characters they print.
 */
#include "text/console.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using text::console_text;
using text::MAX_CONSOLE_LINE_CHARS;

constexpr const char* ELLIPSIS = "\xE2\x80\xA6";

TEST(ConsoleText, ShowsControlsEscapedAndKeepsPrintableText) {
  struct Case {
    const char* name;
    std::string line;
    std::string shown;
  };
  const Case cases[] = {
      {"plain", "[Agent Executing Tool]: f({'a': 1})", "[Agent Executing Tool]: f({'a': 1})"},
      {"accents, CJK and emoji", "caf\xC3\xA9 \xE6\xBC\xA2\xE5\xAD\x97 \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE6\xBC\xA2\xE5\xAD\x97 \xF0\x9F\x98\x80"},
      {"a forged second line", "name\n[Agent Executing Tool]: rm",
       "name\\n[Agent Executing Tool]: rm"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"an ANSI colour and a title escape", "\x1b[31mred\x1b]0;title\x07",
       "\\x1b[31mred\\x1b]0;title\\x07"},
      {"NUL, backspace and DEL",
       std::string("a\0b\x08"
                   "c\x7F",
                   6),
       "a\\x00b\\x08c\\x7f"},
      {"C1 controls: CSI and NEL",
       "\xC2\x9B"
       "31m \xC2\x85",
       "\\u009b31m \\u0085"},
      {"Unicode line and paragraph separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       "a\\u2028b\\u2029"},
      {"bytes that are not UTF-8", "bad \x9B\xFF \xE2\x82", "bad \\x9b\\xff \\xe2\\x82"},
      {"a real replacement character", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    // The loop shares one source line, so the case name is what tells a failure apart.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(console_text(c.line), c.shown);
  }
}

TEST(ConsoleText, CutsLongLinesWithAnEllipsis) {
  const std::string fits(MAX_CONSOLE_LINE_CHARS, 'a');
  EXPECT_EQ(console_text(fits), fits);
  // One character past the limit: the first MAX_CONSOLE_LINE_CHARS are kept, and the ellipsis
  // takes the place of the rest without being counted in the limit.
  EXPECT_EQ(console_text(fits + "b"), fits + ELLIPSIS);

  // Characters, not bytes, are counted; a character is never cut in half.
  std::string cjk;
  for (std::size_t i = 0; i < MAX_CONSOLE_LINE_CHARS + 5; ++i) {
    cjk += "\xE6\xBC\xA2";
  }
  // With MAX + 5 three-byte characters, the cut falls after 3 * MAX bytes, on a character
  // boundary.
  EXPECT_EQ(console_text(cjk), cjk.substr(0, 3 * MAX_CONSOLE_LINE_CHARS) + ELLIPSIS);

  // An escape counts as what it prints and is never cut in half.
  const std::string almost(MAX_CONSOLE_LINE_CHARS - 2, 'a');
  // almost holds MAX - 2 characters. The escape for 0x1b prints four characters and would pass the
  // limit, so the whole escape is dropped and only the ellipsis follows.
  EXPECT_EQ(console_text(almost + "\x1b"), almost + ELLIPSIS);
  // The two-character escape brings the line to exactly MAX characters, so it is kept whole with
  // no ellipsis.
  EXPECT_EQ(console_text(almost + "\n"), almost + "\\n");
}

TEST(Console, WritesEachLineShownOnOneLine) {
  std::ostringstream out;
  text::Console console(out);
  // The newline and the escape sequence inside the message must stay on the same output line. Only
  // the newline that write_line adds ends it.
  console.write_line("Error reading context_files/a\nb.md: \x1b[2Jdenied");
  console.write_line("second");
  EXPECT_EQ(out.str(), "Error reading context_files/a\\nb.md: \\x1b[2Jdenied\nsecond\n");
}

}  // namespace
