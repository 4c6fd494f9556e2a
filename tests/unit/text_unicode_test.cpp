/*
 * Checks the text cleaners that work on code points: trimming Unicode whitespace at both ends,
 * turning each line break into one space, deciding which code points are word characters and
 * keeping only those, and title-casing runs of cased letters. Each test runs a table of named
 * cases through one function. Malformed UTF-8 bytes are kept by trimming, line-break replacement
 * and title-casing, but dropped when only word characters are kept.
 */
#include "text/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Unicode, TrimsUnicodeWhitespaceAtBothEnds) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // Whitespace here is Unicode whitespace: the no-break, ideographic and em spaces and the line
  // separators count, but the zero width space does not. Only the two ends are trimmed.
  const Case cases[] = {
      {"ascii space, tab, LF, CR", " \t\r\nhello world\n ", "hello world"},
      {"no-break, ideographic and em spaces", "\u00A0\u3000x\u2003", "x"},
      {"line and paragraph separators, NEL", "\u2028\u0085a b\u2029", "a b"},
      {"only whitespace", " \u3000\t", ""},
      {"empty", "", ""},
      {"zero width space is not whitespace", "\u200Bx\u200B", "\u200Bx\u200B"},
      {"malformed bytes are kept", " \xFFx\xC3 ", "\xFFx\xC3"},
      {"inner whitespace stays", "a\u3000\u3000b", "a\u3000\u3000b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::trim_whitespace(c.input), c.expected);
  }
}

TEST(Unicode, ReplacesEachLineBreakWithOneSpaceAndNothingElse) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // Each break counts on its own, so CR LF gives two spaces. The information separators 0x1C to
  // 0x1E are left alone, and so is whitespace that does not end a line.
  const Case cases[] = {
      {"line breaks of every kind", "a\nb\vc\fd\re\u0085f\u2028g\u2029h", "a b c d e f g h"},
      {"each one is a space of its own", "a\r\nb", "a  b"},
      {"at either end too", "\na\u2028", " a "},
      {"other whitespace stays", "a\t\u00A0\u3000  b", "a\t\u00A0\u3000  b"},
      {"information separators are no line breaks",
       "a\x1C\x1D\x1E"
       "b",
       "a\x1C\x1D\x1E"
       "b"},
      {"empty", "", ""},
      {"malformed bytes are kept", "\xFF\n\xC3", "\xFF \xC3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::replace_line_breaks(c.input), c.expected);
  }
}

}  // namespace

TEST(Unicode, WordCharactersAreLettersNumericsAndUnderscore) {
  struct Case {
    const char* name;
    char32_t cp;
    bool word;
  };
  // A code point is a word character when it is a letter, a number of any kind (Nd, Nl or No) or
  // the underscore. Combining and spacing marks, punctuation, emoji and U+FFFD are not.
  const Case cases[] = {
      {"ascii letter", U'q', true},
      {"precomposed accent", U'\u00E9', true},
      {"cjk ideograph", U'\u5B66', true},
      {"modifier letter", U'\u02B0', true},
      {"underscore", U'_', true},
      {"arabic-indic digit (Nd)", U'\u0663', true},
      {"roman numeral (Nl)", U'\u2163', true},
      {"superscript two (No)", U'\u00B2', true},
      {"vulgar fraction (No)", U'\u00BD', true},
      {"combining acute", U'\u0301', false},
      {"devanagari vowel sign (Mc)", U'\u093E', false},
      {"hyphen", U'-', false},
      {"dot", U'.', false},
      {"slash", U'/', false},
      {"emoji", U'\U0001F600', false},
      {"replacement character", U'\uFFFD', false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::is_word_character(c.cp), c.word);
  }
}

TEST(Unicode, KeepWordCharactersDropsTheRestAndTrims) {
  struct Case {
    const char* name;
    std::string input;
    const char* also_keep;
    std::string expected;
  };
  // also_keep lists further ASCII characters to keep. Dropped characters leave the whitespace
  // around them, and the trim comes after the drop, so "! a !" gives "a". A combining accent goes
  // while a precomposed letter stays.
  const Case cases[] = {
      {"punctuation goes", "R&D!", "-", "RD"},
      {"listed ascii stays", " web-dev.v2 ", ".-", "web-dev.v2"},
      {"separators and dots go", "../../etc", "-", "etc"},
      {"inner whitespace stays, outer is trimmed", "\u3000 AI \t ML ", "-", "AI \t ML"},
      {"combining accent goes, precomposed stays", "Cafe\u0301 \u00E9t\u00E9", "-",
       "Cafe \u00E9t\u00E9"},
      {"whitespace left behind by dropped characters is trimmed", "! a !", "", "a"},
      {"malformed bytes go", "a\xFF\xC3(b\xE2\x82", "", "ab"},
      {"nothing left", "?!*", "-", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::keep_word_characters(c.input, c.also_keep), c.expected);
  }
}

TEST(Unicode, TitleCasesRunsOfCasedLetters) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // In each run of cased letters the first letter takes its title form and the rest are lowered.
  // Digits stay in a run but are not cased, so in "3d" the d is the first cased letter and becomes
  // "3D". An underscore, apostrophe, dot or malformed byte ends the run. A title form may be two
  // letters, as sharp s gives "Ss", and a sigma at the end of a word takes its final form.
  const Case cases[] = {
      {"words", "web tips for you", "Web Tips For You"},
      {"digits do not break a word but do not count as cased", "web2 tips 3d", "Web2 Tips 3D"},
      {"underscore starts a new run", "my_note", "My_Note"},
      {"upper case is lowered after a cased letter", "\u00C9COLE normale", "\u00C9cole Normale"},
      {"letter after an apostrophe", "don't stop", "Don'T Stop"},
      {"dot starts a new run", "notes.MD", "Notes.Md"},
      {"sharp s has a two-letter title form", "\u00DFtra\u00DFe", "Sstra\u00DFe"},
      {"ligature", "\uFB01sh", "Fish"},
      {"digraph takes its title form", "\u01C6emal", "\u01C5emal"},
      {"final sigma", "\u03A3\u0391\u03A3 \u03C3\u0391\u03A3",
       "\u03A3\u03B1\u03C2 \u03A3\u03B1\u03C2"},
      {"uncased script stays", "\u5B66\u4E60 notes", "\u5B66\u4E60 Notes"},
      {"malformed byte kept, ending the run (\\x62 is b)", "a\xFF\x62", "A\xFF\x42"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::title_case(c.input), c.expected);
  }
}
