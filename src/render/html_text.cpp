/*
 * Escapes text for HTML and reads character references the way a browser does inside an attribute
 * value. parse_char_ref does the reading for both public readers: decode_char_ref appends the
 * decoded text for any reference it can read, while char_ref_length accepts only one closed by
 * ';'. Numeric values pass through numeric_code_point, which turns invalid ones into U+FFFD and
 * remaps 128 to 159 through C1_REMAP. Names are checked against COMMON_REFS first and then found
 * by binary search in NAMED_REFS.
 */
#include "render/html_text.h"

#include "text/ascii.h"
#include "text/utf8.h"

#include <algorithm>
#include <array>

namespace render {

namespace {

struct NamedRef {
  std::string_view name;
  std::string_view text;
};

// The std::lower_bound in parse_char_ref needs these rows sorted by name in the byte order that
// std::string_view's < compares by.
constexpr NamedRef NAMED_REFS[] = {
#include "render/html_entities_table.inc"
};

constexpr NamedRef COMMON_REFS[] = {{"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}};

// Caps the alphanumeric run scanned after '&', so a long run of letters costs bounded work before
// it fails.
constexpr std::size_t LONGEST_NAME = 32;  // "CounterClockwiseContourIntegral" has 31 letters
using text::hex_value;
using text::is_ascii_alnum;
constexpr std::string_view REPLACEMENT = text::REPLACEMENT_UTF8;

// What a browser puts for the numeric references &#128; to &#159; (Windows-1252), 0 where the
// code point stays as it is.
constexpr std::array<char16_t, 32> C1_REMAP = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// The code point a browser takes for a numeric reference's value.
char32_t numeric_code_point(char32_t value) {
  // Zero, values past U+10FFFF (the clamped 0x110000 included) and surrogates become U+FFFD;
  // "&#0;" gives U+FFFD.
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return 0xFFFD;
  }
  if (value >= 0x80 && value <= 0x9F && C1_REMAP[value - 0x80] != 0) {
    return C1_REMAP[value - 0x80];
  }
  return value;
}

// A length of 0 means there is no reference; every failure returns a default Parsed.
struct Parsed {
  std::size_t length = 0;      // bytes of the reference, ';' included when present
  bool has_semicolon = false;  //
  bool numeric = false;
  char32_t value = 0;     // numeric references
  std::string_view text;  // named references
};

Parsed parse_char_ref(std::string_view s, std::size_t amp) {
  Parsed ref;
  std::size_t pos = amp + 1;
  if (pos < s.size() && s[pos] == '#') {
    ++pos;
    const bool hex = pos < s.size() && (s[pos] == 'x' || s[pos] == 'X');
    pos += hex ? 1 : 0;
    const std::size_t digits_start = pos;
    char32_t value = 0;
    for (; pos < s.size(); ++pos) {
      const int digit =
          hex ? hex_value(s[pos]) : (text::is_ascii_digit(s[pos]) ? s[pos] - '0' : -1);
      if (digit < 0) {
        break;
      }
      // Past U+10FFFF the value no longer matters: it becomes U+FFFD. Keep it from overflowing.
      value =
          std::min<char32_t>(value * (hex ? 16U : 10U) + static_cast<char32_t>(digit), 0x110000);
    }
    // "&#;" or "&#x" with no digits is no reference.
    if (pos == digits_start) {
      return {};
    }
    ref.numeric = true;
    ref.value = numeric_code_point(value);
  } else {
    const std::size_t name_start = pos;
    while (pos < s.size() && pos - name_start <= LONGEST_NAME && is_ascii_alnum(s[pos])) {
      ++pos;
    }
    // Fails on a name cut off by the length cap or by the end of input, or on one followed by
    // anything but ';'.
    if (pos == name_start || pos >= s.size() || s[pos] != ';') {
      return {};
    }
    const std::string_view name = s.substr(name_start, pos - name_start);
    // The references our own writers use, found without the search.
    for (const auto& common : COMMON_REFS) {
      if (name == common.name) {
        ref.text = common.text;
        ref.has_semicolon = true;
        ref.length = pos + 1 - amp;
        return ref;
      }
    }
    const auto* found =
        std::lower_bound(std::begin(NAMED_REFS), std::end(NAMED_REFS), name,
                         [](const NamedRef& row, std::string_view key) { return row.name < key; });
    if (found == std::end(NAMED_REFS) || found->name != name) {
      return {};
    }
    ref.text = found->text;
  }
  // For "&#x41;" the digits end at the ';' at index 5, giving a length of 6; "&#65 " stops at the
  // space, giving a length of 4 without a semicolon. A named reference always reaches this point
  // with pos on its ';'.
  ref.has_semicolon = pos < s.size() && s[pos] == ';';
  ref.length = pos + (ref.has_semicolon ? 1 : 0) - amp;
  return ref;
}

}  // namespace

void append_html_escaped(std::string& out, std::string_view text) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view replacement;
    switch (text[i]) {
      case '&':
        replacement = "&amp;";
        break;
      case '<':
        replacement = "&lt;";
        break;
      case '>':
        replacement = "&gt;";
        break;
      case '"':
        replacement = "&quot;";
        break;
      case '\0':
        replacement = REPLACEMENT;
        break;
      default:
        continue;
    }
    // `start` marks the first byte not yet copied, so each run of plain bytes goes out in one
    // append.
    out.append(text, start, i - start);
    out += replacement;
    start = i + 1;
  }
  out.append(text, start, text.size() - start);
}

std::size_t decode_char_ref(std::string_view s, std::size_t amp, std::string& out) {
  const Parsed ref = parse_char_ref(s, amp);
  if (ref.length == 0) {
    return 0;
  }
  if (ref.numeric) {
    text::append_utf8(out, ref.value);
  } else {
    out += ref.text;
  }
  return ref.length;
}

std::size_t char_ref_length(std::string_view s, std::size_t amp) {
  const Parsed ref = parse_char_ref(s, amp);
  // A numeric reference without ';' decodes, but it is not counted here.
  return ref.has_semicolon ? ref.length : 0;
}

}  // namespace render
