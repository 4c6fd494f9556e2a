#include "text/unicode.h"

#include "text/ascii.h"
#include "text/utf8.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringoptions.h>
#include <unicode/uchar.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace text {

namespace {

UChar32 as_uchar(char32_t cp) {
  return static_cast<UChar32>(cp);
}

bool in_categories(char32_t cp, uint32_t mask) {
  return (U_GET_GC_MASK(as_uchar(cp)) & mask) != 0;
}

// Title-cases one run of consecutive cased letters: the first is title-cased, the rest are
// lower-cased with the run as context (so a final sigma becomes "ς").
void append_title_run(std::string_view run, std::string& out) {
  UErrorCode status = U_ZERO_ERROR;
  icu::StringByteSink<std::string> sink(&out);
  icu::CaseMap::utf8ToTitle("", U_TITLECASE_WHOLE_STRING | U_TITLECASE_NO_BREAK_ADJUSTMENT, nullptr,
                            icu::StringPiece(run.data(), static_cast<int32_t>(run.size())), sink,
                            nullptr, status);
  if (U_FAILURE(status)) {
    // Only an allocation failure inside ICU gets here; the letters are then kept as they were.
    out.append(run);
  }
}

// Folds one run of text that holds no ASCII letters to fold by hand.
void append_folded_run(std::string_view run, std::string& out) {
  UErrorCode status = U_ZERO_ERROR;
  icu::StringByteSink<std::string> sink(&out);
  icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT,
                         icu::StringPiece(run.data(), static_cast<int32_t>(run.size())), sink,
                         nullptr, status);
  if (U_FAILURE(status)) {
    out.append(run);  // allocation failure inside ICU: the text as it was
  }
}

// The folded forms of the two-byte characters, U+0080 to U+07FF (Latin, Greek, Cyrillic, ...),
// built once with ICU: text that mixes them with ASCII would otherwise cost one ICU call per
// word.
constexpr char32_t TWO_BYTE_FIRST = 0x80;
constexpr char32_t TWO_BYTE_END = 0x800;

const std::vector<std::string>& two_byte_folds() {
  static const std::vector<std::string> table = [] {
    std::vector<std::string> folds(TWO_BYTE_END - TWO_BYTE_FIRST);
    for (char32_t cp = TWO_BYTE_FIRST; cp < TWO_BYTE_END; ++cp) {
      std::string character;
      append_utf8(character, cp);
      append_folded_run(character, folds[cp - TWO_BYTE_FIRST]);
    }
    return folds;
  }();
  return table;
}

bool is_two_byte_character(std::string_view utf8, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(utf8[pos]);
  return lead >= 0xC2 && lead <= 0xDF && pos + 1 < utf8.size() &&
         (static_cast<unsigned char>(utf8[pos + 1]) & 0xC0) == 0x80;
}

// Appends the run of ASCII at `pos` lower-cased and returns where it ends. Eight bytes at a time:
// in a word of ASCII bytes, adding 0x3F sets a byte's top bit from 'A' up and adding 0x25 from
// past 'Z', without carries between bytes.
std::size_t append_lowered_ascii(std::string_view utf8, std::size_t pos, std::string& out) {
  constexpr std::uint64_t TOP_BITS = 0x8080808080808080ULL;
  while (pos + 8 <= utf8.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, utf8.data() + pos, 8);
    if ((word & TOP_BITS) != 0) {
      break;
    }
    const std::uint64_t from_a = word + 0x3F3F3F3F3F3F3F3FULL;
    const std::uint64_t past_z = word + 0x2525252525252525ULL;
    word |= ((from_a & ~past_z) & TOP_BITS) >> 2U;
    char bytes[8];
    std::memcpy(bytes, &word, 8);
    out.append(bytes, 8);
    pos += 8;
  }
  while (pos < utf8.size() && static_cast<unsigned char>(utf8[pos]) < 0x80) {
    const char c = utf8[pos++];
    out += ascii_lower(c);
  }
  return pos;
}

}  // namespace

bool is_whitespace(char32_t cp) noexcept {
  return u_isUWhiteSpace(as_uchar(cp)) != 0;
}

bool is_word_character(char32_t cp) noexcept {
  if (cp == U'_') {
    return true;
  }
  if (in_categories(cp, U_GC_M_MASK)) {
    return false;
  }
  return in_categories(cp, U_GC_L_MASK | U_GC_N_MASK) ||
         u_getIntPropertyValue(as_uchar(cp), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

namespace {

// True for a cased letter (the Cased property: upper, lower and title case letters and the
// few other characters that have case).
bool is_cased(char32_t cp) noexcept {
  return u_hasBinaryProperty(as_uchar(cp), UCHAR_CASED) != 0;
}

}  // namespace

std::string_view trim_whitespace(std::string_view utf8) noexcept {
  std::size_t begin = utf8.size();
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const std::size_t start = pos;
    if (!is_whitespace(decode_code_point(utf8, pos))) {
      if (begin == utf8.size()) {
        begin = start;
      }
      end = pos;
    }
  }
  return begin < end ? utf8.substr(begin, end - begin) : std::string_view{};
}

std::string keep_word_characters(std::string_view utf8, std::string_view also_keep) {
  std::string kept;
  kept.reserve(utf8.size());
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const std::size_t start = pos;
    const char32_t cp = decode_code_point(utf8, pos);
    // decode_code_point advances one byte for a malformed sequence and yields U+FFFD, which is
    // in no class, so such bytes never survive.
    const bool listed =
        cp < 0x80 && also_keep.find(static_cast<char>(cp)) != std::string_view::npos;
    if (listed || is_word_character(cp) || is_whitespace(cp)) {
      kept.append(utf8.substr(start, pos - start));
    }
  }
  return std::string(trim_whitespace(kept));
}

bool is_line_break(char32_t cp) noexcept {
  return (cp >= U'\n' && cp <= U'\r') || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

std::string replace_line_breaks(std::string_view utf8) {
  std::string replaced;
  replaced.reserve(utf8.size());
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const std::size_t start = pos;
    if (is_line_break(decode_code_point(utf8, pos))) {
      replaced += ' ';
    } else {
      replaced.append(utf8.substr(start, pos - start));
    }
  }
  return replaced;
}

std::string title_case(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const std::size_t start = pos;
    if (!is_cased(decode_code_point(utf8, pos))) {
      out.append(utf8.substr(start, pos - start));
      continue;
    }
    std::size_t run_end = pos;
    while (run_end < utf8.size()) {
      std::size_t next = run_end;
      if (!is_cased(decode_code_point(utf8, next))) {
        break;
      }
      run_end = next;
    }
    append_title_run(utf8.substr(start, run_end - start), out);
    pos = run_end;
  }
  return out;
}

void append_folded(std::string& out, std::string_view utf8) {
  out.reserve(out.size() + utf8.size());
  const std::vector<std::string>& folds = two_byte_folds();
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    // ASCII letters fold to their lower case; the few letters outside ASCII that fold into it
    // (the Kelvin sign, the long s) are in the other runs.
    pos = append_lowered_ascii(utf8, pos, out);
    while (pos < utf8.size() && is_two_byte_character(utf8, pos)) {
      const auto cp =
          static_cast<char32_t>(((static_cast<unsigned char>(utf8[pos]) & 0x1FU) << 6U) |
                                (static_cast<unsigned char>(utf8[pos + 1]) & 0x3FU));
      out += folds[cp - TWO_BYTE_FIRST];
      pos += 2;
    }
    // Longer characters and malformed bytes, up to the next ASCII or two-byte character.
    std::size_t run_end = pos;
    while (run_end < utf8.size() && static_cast<unsigned char>(utf8[run_end]) >= 0x80 &&
           !is_two_byte_character(utf8, run_end)) {
      ++run_end;
    }
    if (run_end > pos) {
      append_folded_run(utf8.substr(pos, run_end - pos), out);
      pos = run_end;
    }
  }
}

std::string fold_case(std::string_view utf8) {
  std::string folded;
  append_folded(folded, utf8);
  return folded;
}

}  // namespace text
