/*
 * Tests the UTF-8 primitives. Validation is strict and refuses overlong forms, surrogates and
 * values above U+10FFFF. Counting works in code points, and decoding reads one code point at a
 * time, giving U+FFFD for a bad byte. Encoding gives U+FFFD for values with no UTF-8 form, and
 * repair replaces malformed parts so that the result validates.
 */
#include "text/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8, ValidatesStrictly) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"ascii", "plain text, long enough to take the fast path", true},
      {"two, three and four bytes", "é€😀", true},
      {"lone continuation", "\x80", false},
      {"truncated at the end", "abc\xE2\x82", false},
      {"overlong slash", "\xC0\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"bad byte after ascii run", "0123456789\xFF", false},
      {"empty", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::is_valid_utf8(c.bytes), c.valid);
  }
}

TEST(Utf8, CountsCodePointsNotBytes) {
  EXPECT_EQ(text::count_code_points(""), 0U);
  EXPECT_EQ(text::count_code_points("é"), 1U);
  EXPECT_EQ(text::count_code_points("a€😀"), 3U);
}

TEST(Utf8, DecodesAndReplacesMalformedBytes) {
  const std::string s = "a\xFF€";
  // decode_code_point moves pos past what it read. A malformed byte gives U+FFFD and moves pos by
  // one byte, here from 1 to 2.
  std::size_t pos = 0;
  EXPECT_EQ(text::decode_code_point(s, pos), U'a');
  EXPECT_EQ(text::decode_code_point(s, pos), U'\uFFFD');
  EXPECT_EQ(pos, 2U);
  EXPECT_EQ(text::decode_code_point(s, pos), U'€');
  EXPECT_EQ(pos, s.size());
}

TEST(Utf8, EncodesAndReplacesWhatHasNoUtf8Form) {
  std::string out;
  for (const char32_t cp : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600'}) {
    text::append_utf8(out, cp);
  }
  EXPECT_EQ(out, "a\u00E9\u20AC\U0001F600");
  out.clear();
  // 0xD800 is a surrogate and 0x110000 lies past the last code point; neither can be encoded, so
  // each gives one U+FFFD.
  text::append_utf8(out, 0xD800);
  text::append_utf8(out, 0x110000);
  EXPECT_EQ(out, "\uFFFD\uFFFD");
}

TEST(Utf8, RepairsEachLongestMalformedStartWithOneReplacement) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string repaired;
  };
  // A cut-off start of a valid sequence becomes one U+FFFD, as with E2 82 before z. A byte that
  // cannot go on any valid sequence becomes one replacement of its own. That is why overlong
  // forms, surrogates and values above U+10FFFF give one U+FFFD per byte.
  const Case cases[] = {
      {"valid text is kept", "caf\u00E9 \U0001F600", "caf\u00E9 \U0001F600"},
      {"a lone continuation byte", "a\x80z", "a\uFFFDz"},
      {"an overlong form, byte by byte", "\xC0\xAF", "\uFFFD\uFFFD"},
      {"an encoded surrogate, byte by byte", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"a cut three-byte sequence is one replacement", "\xE2\x82z", "\uFFFDz"},
      {"a cut four-byte sequence at the end", "ok\xF0\x9F\x98", "ok\uFFFD"},
      {"a byte that never starts a sequence", "\xFF\xFE", "\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::repair_utf8(c.bytes), c.repaired) << c.name;
    // Besides matching the expected text, the repaired output must itself pass the strict
    // validator.
    EXPECT_TRUE(text::is_valid_utf8(text::repair_utf8(c.bytes))) << c.name;
  }
}

}  // namespace
