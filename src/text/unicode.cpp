#include "text/unicode.h"

#include "text/utf8.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringoptions.h>
#include <unicode/uchar.h>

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

bool is_cased(char32_t cp) noexcept {
  return u_hasBinaryProperty(as_uchar(cp), UCHAR_CASED) != 0;
}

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
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    // ASCII letters fold to their lower case; the few letters outside ASCII that fold into it
    // (the Kelvin sign, the long s) are in the other runs, which ICU folds.
    std::size_t ascii_end = pos;
    while (ascii_end < utf8.size() && static_cast<unsigned char>(utf8[ascii_end]) < 0x80) {
      ++ascii_end;
    }
    const std::size_t start = out.size();
    out.append(utf8.substr(pos, ascii_end - pos));
    for (std::size_t i = start; i < out.size(); ++i) {
      const char c = out[i];
      out[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    }
    pos = ascii_end;
    std::size_t other_end = pos;
    while (other_end < utf8.size() && static_cast<unsigned char>(utf8[other_end]) >= 0x80) {
      ++other_end;
    }
    if (other_end > pos) {
      append_folded_run(utf8.substr(pos, other_end - pos), out);
      pos = other_end;
    }
  }
}

std::string fold_case(std::string_view utf8) {
  std::string folded;
  append_folded(folded, utf8);
  return folded;
}

}  // namespace text
