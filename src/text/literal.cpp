/*
 * Reads literal expressions by recursive descent and writes values back in a display form that the
 * reader accepts again. read_literal refuses NUL bytes, then a Reader walks the source with one
 * cursor and a bracket depth. value dispatches on the first character to bracketed, texts, number
 * or constant, while sequence and elements gather comma-separated items. The depth both caps
 * recursion and decides whether a line break ends the expression. The display side quotes texts
 * through append_quoted, prints floats with number_display_form and recurses over lists and
 * tuples.
 */
#include "text/literal.h"

#include "text/ascii.h"
#include "text/utf8.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

namespace text {

namespace {

// Bytes from 0x80 on count as name characters, so a UTF-8 letter glued to a number or constant
// makes it fail to read: "1é" is no number and "Trueé" is not True.
bool is_name_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x80 || c == '_' || is_ascii_alnum(c);
}

Literal make_scalar(Literal::Kind kind, std::string text) {
  Literal value;
  value.kind = kind;
  value.text = std::move(text);
  return value;
}

// Recursive descent over the bytes of one expression. Every function returns false as soon as
// the input stops fitting the grammar; nothing is ever thrown for bad input.
class Reader {
 public:
  // Keeps only a view, so the source must outlive the Reader, as it does in read_literal, which
  // reads from a temporary at once.
  explicit Reader(std::string_view source) : m_s(source) {}

  // The top level is a sequence whose close is NUL, meaning the end of input; anything but blanks
  // left after it, such as a second line in "1\n2", fails the whole read.
  std::optional<Literal> read() {
    Literal value;
    if (!sequence(value, '\0')) {
      return std::nullopt;
    }
    skip_blank();
    if (m_pos != m_s.size()) {
      return std::nullopt;
    }
    return value;
  }

 private:
  bool at_end() const { return m_pos >= m_s.size(); }
  // Looks `ahead` bytes forward without going out of bounds: past the end it yields '\0'.
  char peek(std::size_t ahead = 0) const {
    return m_pos + ahead < m_s.size() ? m_s[m_pos + ahead] : '\0';
  }

  // Whether only whitespace and comments remain, so that a top-level line break before them may be
  // skipped instead of ending the expression. After a comment, i is stepped back so the loop's own
  // ++i lands on the line break, or ends the loop when the comment runs to the end.
  bool only_blank_lines_follow() const {
    for (std::size_t i = m_pos; i < m_s.size(); ++i) {
      const char c = m_s[i];
      if (c == '#') {
        while (i < m_s.size() && m_s[i] != '\n' && m_s[i] != '\r') {
          ++i;
        }
        --i;
      } else if (c != ' ' && c != '\t' && c != '\f' && c != '\n' && c != '\r') {
        return false;
      }
    }
    return true;
  }

  // Skips spaces, comments and line continuations; line breaks only inside brackets, since a
  // line break at the top level ends the expression.
  void skip_blank() {
    while (!at_end()) {
      const char c = peek();
      if (c == ' ' || c == '\t' || c == '\f') {
        ++m_pos;
      } else if (c == '#') {
        while (!at_end() && peek() != '\n' && peek() != '\r') {
          ++m_pos;
        }
      } else if (c == '\\' && (peek(1) == '\n' || peek(1) == '\r')) {
        // A backslash before "\r\n" consumes three bytes; before "\n" or "\r" alone, two.
        m_pos += (peek(1) == '\r' && peek(2) == '\n') ? 3U : 2U;
      } else if (c == '\n' || c == '\r') {
        // At depth 0 a line break ends the expression unless only blanks and comments follow, so
        // "[1]\n# note" reads but "1\n2" stops here.
        if (m_depth == 0 && !only_blank_lines_follow()) {
          return;
        }
        ++m_pos;
      } else {
        return;
      }
    }
  }

  // Skips blanks first. Since peek() yields '\0' at the end, the at_end test keeps accept('\0')
  // from succeeding there.
  bool accept(char c) {
    skip_blank();
    if (peek() == c && !at_end()) {
      ++m_pos;
      return true;
    }
    return false;
  }

  // Values separated by commas up to `close` (or the end of the input at the top level, where
  // `close` is NUL). A single value without a comma is returned as itself; with a comma the
  // values form a tuple.
  bool sequence(Literal& out, char close) {
    Literal first;
    if (!value(first)) {
      return false;
    }
    // Inside parentheses this makes "(1)" the number 1 and "(1,)" a one-item tuple; at the top
    // level "1, 2" becomes a tuple.
    if (!accept(',')) {
      out = std::move(first);
      return true;
    }
    out = Literal{};
    out.kind = Literal::Kind::Tuple;
    out.items.push_back(std::move(first));
    return elements(out, close);
  }

  // Further elements after a comma, a trailing comma allowed, up to `close`.
  bool elements(Literal& out, char close) {
    while (true) {
      skip_blank();
      // The close is left for bracketed to accept. Testing it before each value lets a trailing
      // comma end the list, as in "[1, 2,]".
      if (close == '\0' ? at_end() : peek() == close) {
        return true;
      }
      Literal item;
      if (!value(item)) {
        return false;
      }
      out.items.push_back(std::move(item));
      if (!accept(',')) {
        return true;
      }
    }
  }

  bool value(Literal& out) {
    skip_blank();
    const char c = peek();
    if (at_end()) {
      return false;
    }
    if (c == '[' || c == '(') {
      return bracketed(out, c == '[' ? ']' : ')');
    }
    if (c == '\'' || c == '"') {
      return texts(out);
    }
    // A sign may stand apart from its digits ("- 5" reads as -5) and applies only to numbers, so
    // "-True" fails.
    if (c == '+' || c == '-') {
      ++m_pos;
      skip_blank();
      return number(out, c == '-');
    }
    // ".5" starts a number; a lone "." falls to constant, whose empty name fails.
    if (is_ascii_digit(c) || (c == '.' && is_ascii_digit(peek(1)))) {
      return number(out, false);
    }
    return constant(out);
  }

  bool bracketed(Literal& out, char close) {
    // Checked before the bracket is consumed, so the 101st nested bracket fails instead of
    // recursing deeper; every path past the increment restores m_depth.
    if (m_depth >= MAX_LITERAL_DEPTH) {
      return false;
    }
    ++m_pos;
    ++m_depth;
    out = Literal{};
    bool ok = false;
    if (close == ']') {
      out.kind = Literal::Kind::List;
      ok = elements_or_empty(out, close);
    } else if (accept(')')) {
      out.kind = Literal::Kind::Tuple;
      --m_depth;
      return true;
    } else {
      ok = sequence(out, close);
    }
    // Since m_depth is still raised, line breaks as well as blanks may come before the closing
    // bracket.
    ok = ok && accept(close);
    --m_depth;
    return ok;
  }

  bool elements_or_empty(Literal& out, char close) {
    skip_blank();
    if (peek() == close) {
      return true;
    }
    Literal first;
    if (!value(first)) {
      return false;
    }
    out.items.push_back(std::move(first));
    // Without a comma after the first item, the list must close right there.
    return !accept(',') || elements(out, close);
  }

  bool constant(Literal& out) {
    const std::size_t start = m_pos;
    // Reads a run of name characters; an empty run (any unexpected character) fails, as does any
    // name but the three constants.
    while (!at_end() && is_name_char(peek())) {
      ++m_pos;
    }
    const std::string_view name = m_s.substr(start, m_pos - start);
    if (name == "True" || name == "False") {
      out = make_scalar(Literal::Kind::Boolean, std::string(name));
      return true;
    }
    if (name == "None") {
      out = make_scalar(Literal::Kind::None, "None");
      return true;
    }
    return false;
  }

  // Digits with single "_" between them, appended to `digits`; false when there is none.
  bool digit_part(std::string& digits) {
    if (!is_ascii_digit(peek())) {
      return false;
    }
    while (true) {
      if (is_ascii_digit(peek())) {
        digits += peek();
        ++m_pos;
      } else if (peek() == '_' && is_ascii_digit(peek(1))) {
        ++m_pos;
      } else {
        return true;
      }
    }
  }

  bool number(Literal& out, bool negative) {
    std::string whole;
    std::string fraction;
    std::string exponent;
    bool is_float = false;
    const bool has_whole = digit_part(whole);
    if (peek() == '.') {
      ++m_pos;
      is_float = true;
      // "1." and ".5" read as floats; "." alone has neither part.
      if (!digit_part(fraction) && !has_whole) {
        return false;
      }
    } else if (!has_whole) {
      return false;
    }
    // An e or E counts as an exponent only when a digit, or a sign and a digit, follows; "1e" is
    // then refused by the suffix test.
    if ((peek() == 'e' || peek() == 'E') &&
        (is_ascii_digit(peek(1)) ||
         ((peek(1) == '+' || peek(1) == '-') && is_ascii_digit(peek(2))))) {
      ++m_pos;
      is_float = true;
      if (peek() == '+' || peek() == '-') {
        exponent += peek();
        ++m_pos;
      }
      digit_part(exponent);
    }
    if (is_name_char(peek()) || peek() == '.') {
      return false;  // 1j, 0x1F, 1abc, 1.2.3: not numbers we read
    }
    out =
        is_float ? make_float(negative, whole, fraction, exponent) : make_integer(negative, whole);
    // make_integer and make_float report a refused spelling by returning a None-kind value.
    return out.kind == Literal::Kind::Number;
  }

  static Literal make_integer(bool negative, const std::string& digits) {
    // Digits stay text and are never converted, so integers of any length survive. All zeros give
    // "0" with the sign dropped ("-00" is "0"); a leading zero before other digits ("007") is
    // refused.
    const std::size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) {
      return make_scalar(Literal::Kind::Number, "0");
    }
    if (first > 0) {
      return Literal{};  // leading zeros are not a decimal integer
    }
    return make_scalar(Literal::Kind::Number, negative ? "-" + digits : digits);
  }

  static Literal make_float(bool negative, const std::string& whole, const std::string& fraction,
                            const std::string& exponent) {
    // Missing parts are spelled out so from_chars sees a full decimal: ".5" becomes "0.5", "1.e3"
    // becomes "1.0e3".
    std::string spelled = (whole.empty() ? "0" : whole) + "." + (fraction.empty() ? "0" : fraction);
    if (!exponent.empty()) {
      spelled += "e" + exponent;
    }
    double value = 0.0;
    const auto [end, error] =
        std::from_chars(spelled.data(), spelled.data() + spelled.size(), value);
    // On out-of-range from_chars leaves value untouched, so overflows chooses infinity ("1e999")
    // or zero ("1e-999"); the sign is applied afterwards.
    if (error == std::errc::result_out_of_range) {
      value = overflows(whole, fraction, exponent) ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (error != std::errc{} || end != spelled.data() + spelled.size()) {
      return Literal{};
    }
    return make_scalar(Literal::Kind::Number, number_display_form(negative ? -value : value));
  }

  // Whether an out-of-range float is too large rather than too small: its decimal exponent is
  // positive.
  static bool overflows(const std::string& whole, const std::string& fraction,
                        const std::string& exponent) {
    // scale is the decimal exponent just above the leading digit: "123.4" gives 3, and "0.001",
    // whose whole part is zero, gives -2. Exponent digits stop adding once past 1e9, which keeps
    // the sum from overflowing. An out-of-range value lies over 300 orders of magnitude from 1, so
    // being off by one never flips the answer.
    long long scale = 0;
    const std::size_t first = whole.find_first_not_of('0');
    if (first != std::string::npos) {
      scale = static_cast<long long>(whole.size() - first);
    } else {
      const std::size_t nonzero = fraction.find_first_not_of('0');
      scale = -static_cast<long long>(nonzero == std::string::npos ? 0 : nonzero);
    }
    long long power = 0;
    const bool minus = !exponent.empty() && exponent[0] == '-';
    for (const char c : exponent) {
      if (is_ascii_digit(c) && power < 1'000'000'000) {
        power = power * 10 + (c - '0');
      }
    }
    return scale + (minus ? -power : power) > 0;
  }

  // One or more adjacent quoted texts, joined.
  bool texts(Literal& out) {
    // Starts from an empty text and appends each quoted piece, so 'ab' 'cd' reads as "abcd";
    // blanks, comments and, inside brackets, line breaks may separate the pieces.
    out = make_scalar(Literal::Kind::Text, "");
    do {
      if (!quoted(out.text)) {
        return false;
      }
      skip_blank();
    } while (peek() == '\'' || peek() == '"');
    return true;
  }

  bool quoted(std::string& out) {
    const char quote = peek();
    ++m_pos;
    while (!at_end()) {
      const char c = peek();
      ++m_pos;
      if (c == quote) {
        return true;
      }
      // A raw line break inside quotes fails the read.
      if (c == '\n' || c == '\r') {
        return false;
      }
      if (c != '\\') {
        // Other bytes, UTF-8 included, are copied as they stand.
        out += c;
      } else if (!escape(out)) {
        return false;
      }
    }
    return false;
  }

  // The escape after a backslash.
  bool escape(std::string& out) {
    if (at_end()) {
      return false;
    }
    const char c = peek();
    ++m_pos;
    switch (c) {
      // A backslash before a line break drops both, joining the lines; "\r\n" counts as one break.
      case '\n':
        return true;
      case '\r':
        if (peek() == '\n') {
          ++m_pos;
        }
        return true;
      case 'x':
        return hex_escape(out, 2);
      case 'u':
        return hex_escape(out, 4);
      case 'U':
        return hex_escape(out, 8);
      case 'N':
        return named_escape(out);
      default:
        break;
    }
    // Escapes that stand for one character: \\ \' \" \a \b \f \n \r \t \v.
    static constexpr std::string_view SIMPLE_FROM = "\\'\"abfnrtv";
    static constexpr std::string_view SIMPLE_TO = "\\'\"\a\b\f\n\r\t\v";
    // The two views pair by position: 'n' at index 6 of SIMPLE_FROM yields the newline at index 6
    // of SIMPLE_TO.
    if (const std::size_t simple = SIMPLE_FROM.find(c); simple != std::string_view::npos) {
      out += SIMPLE_TO[simple];
      return true;
    }
    // Up to three octal digits in all: "\101" is 'A' (65), and the largest, "\777", is U+01FF,
    // appended as UTF-8.
    if (c >= '0' && c <= '7') {
      char32_t cp = static_cast<char32_t>(c - '0');
      for (int i = 0; i < 2 && peek() >= '0' && peek() <= '7'; ++i, ++m_pos) {
        cp = cp * 8 + static_cast<char32_t>(peek() - '0');
      }
      append_utf8(out, cp);
      return true;
    }
    // An unknown escape stands for itself, backslash included.
    out += '\\';
    --m_pos;
    return true;
  }

  bool hex_escape(std::string& out, int length) {
    char32_t cp = 0;
    // Exactly `length` hex digits are required: "\x4g" fails, and so does a value above U+10FFFF
    // such as "\U00110000".
    for (int i = 0; i < length; ++i, ++m_pos) {
      const int digit = hex_value(peek());
      if (digit < 0 || at_end()) {
        return false;
      }
      cp = cp * 16 + static_cast<char32_t>(digit);
    }
    if (cp > 0x10FFFF) {
      return false;
    }
    append_utf8(out, cp);
    return true;
  }

  bool named_escape(std::string& out) {
    if (peek() != '{') {
      return false;
    }
    // The name runs from after '{' to the first '}', at most 127 bytes. ICU is asked for the
    // formal character name first, then for aliases, so "\N{EM DASH}" gives U+2014.
    const std::size_t close = m_s.find('}', m_pos);
    constexpr std::size_t LONGEST_NAME = 128;
    if (close == std::string_view::npos || close - m_pos > LONGEST_NAME) {
      return false;
    }
    const std::string name(m_s.substr(m_pos + 1, close - m_pos - 1));
    m_pos = close + 1;
    for (const UCharNameChoice choice : {U_UNICODE_CHAR_NAME, U_CHAR_NAME_ALIAS}) {
      UErrorCode status = U_ZERO_ERROR;
      const UChar32 cp = u_charFromName(choice, name.c_str(), &status);
      if (U_SUCCESS(status) && cp >= 0) {
        append_utf8(out, static_cast<char32_t>(cp));
        return true;
      }
    }
    return false;
  }

  // The expression being read; m_pos is the next byte to look at, and m_depth counts the brackets
  // open around it.
  std::string_view m_s;
  std::size_t m_pos = 0;
  std::size_t m_depth = 0;
};

// Space is shown as is. A code point in a control, format, surrogate, private-use, unassigned or
// separator category is escaped by append_quoted, so a no-break space or a zero-width space
// becomes visible.
bool is_printable(char32_t cp) {
  if (cp == U' ') {
    return true;
  }
  const auto category = U_GET_GC_MASK(static_cast<UChar32>(cp));
  return (category & (U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CS_MASK | U_GC_CO_MASK | U_GC_CN_MASK |
                      U_GC_Z_MASK)) == 0;
}

void append_hex(std::string& out, char prefix, char32_t cp, int digits) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += '\\';
  out += prefix;
  // Writes `digits` hex digits, most significant first: code point 7 with 2 digits gives "\x07".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += HEX[(cp >> shift) & 0xF];
  }
}

void append_quoted(std::string& out, std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // Double quotes only when the text holds a single quote and no double quote, so it's is written
  // "it's" with no escape; otherwise single quotes. Only the chosen quote and backslash get a
  // backslash.
  const char quote = has_single && !has_double ? '"' : '\'';
  out += quote;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = decode_code_point(text, pos);
    if (cp == static_cast<char32_t>(quote) || cp == U'\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == U'\n') {
      out += "\\n";
    } else if (cp == U'\r') {
      out += "\\r";
    } else if (cp == U'\t') {
      out += "\\t";
    } else if (is_printable(cp)) {
      out.append(text.substr(start, pos - start));  // malformed bytes stay as they are
    } else {
      const bool short_form = cp <= 0xFF;
      append_hex(out, short_form ? 'x' : (cp <= 0xFFFF ? 'u' : 'U'), cp,
                 short_form ? 2 : (cp <= 0xFFFF ? 4 : 8));
    }
  }
  out += quote;
}

void append_display_form(std::string& out, const Literal& value) {
  switch (value.kind) {
    case Literal::Kind::Text:
      append_quoted(out, value.text);
      return;
    case Literal::Kind::List:
    case Literal::Kind::Tuple: {
      const bool list = value.kind == Literal::Kind::List;
      out += list ? '[' : '(';
      for (std::size_t i = 0; i < value.items.size(); ++i) {
        if (i > 0) {
          out += ", ";
        }
        append_display_form(out, value.items[i]);
      }
      // A one-item tuple keeps its comma, "(a,)", because "(a)" would read back as the bare value.
      if (!list && value.items.size() == 1) {
        out += ',';
      }
      out += list ? ']' : ')';
      return;
    }
    default:
      // Numbers, booleans and None already hold their display form in text.
      out += value.text;
  }
}

}  // namespace

std::optional<Literal> read_literal(std::string_view source) {
  // Refused up front, so the '\0' that peek() returns can only mean the end of the input.
  if (source.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return Reader(source).read();
}

std::string display_form(const Literal& value) {
  std::string out;
  append_display_form(out, value);
  return out;
}

std::string text_form(const Literal& value) {
  return value.kind == Literal::Kind::Text ? value.text : display_form(value);
}

std::string number_display_form(double value) {
  if (std::isnan(value)) {
    return "nan";
  }
  if (std::isinf(value)) {
    return value < 0 ? "-inf" : "inf";
  }
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view spelled(buffer, static_cast<std::size_t>(result.ptr - buffer));
  // Shortest scientific form, e.g. "-1.2345e+17": split it into sign, digits and exponent.
  const std::size_t e = spelled.find('e');
  const bool negative = spelled[0] == '-';
  std::string digits;
  for (const char c : spelled.substr(0, e)) {
    if (is_ascii_digit(c)) {
      digits += c;
    }
  }
  int exponent = 0;
  const std::string_view power = spelled.substr(e + 1);
  // from_chars for integers takes no leading '+', so it is skipped; "e-04" parses as -4.
  std::from_chars(power.data() + (power[0] == '+' ? 1 : 0), power.data() + power.size(), exponent);

  std::string out = negative ? "-" : "";
  const auto count = static_cast<int>(digits.size());
  // Worked through: 1234.5 is "1.2345e+03", digits 12345 and exponent 3, giving "1234.5"; 100.0 is
  // "1e+02", padded to "100.0"; 0.00015 is "1.5e-04", giving "0.00015".
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    } else if (count <= exponent + 1) {
      out += digits + std::string(static_cast<std::size_t>(exponent + 1 - count), '0') + ".0";
    } else {
      const auto point = static_cast<std::size_t>(exponent) + 1;
      out += digits.substr(0, point) + "." + digits.substr(point);
    }
    return out;
  }
  // Exponents outside -4..15 stay scientific, e.g. "1e+16" or "1.5e-05", always with at least two
  // exponent digits.
  out += digits.substr(0, 1);
  if (count > 1) {
    out += "." + digits.substr(1);
  }
  const int magnitude = exponent < 0 ? -exponent : exponent;
  out += exponent < 0 ? "e-" : "e+";
  if (magnitude < 10) {
    out += '0';
  }
  out += std::to_string(magnitude);
  return out;
}

}  // namespace text
