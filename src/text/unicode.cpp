#include "text/unicode.h"

#include "text/utf8.h"

#include <unicode/uchar.h>

namespace text {

bool is_whitespace(char32_t cp) noexcept {
  return u_isUWhiteSpace(static_cast<UChar32>(cp)) != 0;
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

}  // namespace text
