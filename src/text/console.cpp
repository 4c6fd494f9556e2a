#include "text/console.h"

#include "text/utf8.h"

namespace text {

namespace {

constexpr const char* HEX_DIGITS = "0123456789abcdef";

// The escape of a code point the console must not pass on, or empty when it is shown as is.
std::string escape_of(char32_t cp) {
  switch (cp) {
    case U'\n':
      return "\\n";
    case U'\r':
      return "\\r";
    case U'\t':
      return "\\t";
    default:
      break;
  }
  if (cp < 0x20 || cp == 0x7F) {
    return {'\\', 'x', HEX_DIGITS[cp >> 4U], HEX_DIGITS[cp & 0xFU]};
  }
  // C1 controls (CSI and OSC among them) and the Unicode line and paragraph separators.
  if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
    std::string escape = "\\u";
    for (unsigned shift = 12;; shift -= 4) {
      escape += HEX_DIGITS[(cp >> shift) & 0xFU];
      if (shift == 0) {
        break;
      }
    }
    return escape;
  }
  return {};
}

}  // namespace

std::string console_text(std::string_view line) {
  std::string out;
  out.reserve(line.size() < 4 * MAX_CONSOLE_LINE_CHARS ? line.size() : 4 * MAX_CONSOLE_LINE_CHARS);
  std::size_t shown = 0;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const std::size_t start = pos;
    const char32_t cp = decode_code_point(line, pos);
    const std::string_view bytes = line.substr(start, pos - start);
    std::string escape;
    if (cp == 0xFFFD && !is_valid_utf8(bytes)) {
      const auto byte = static_cast<unsigned char>(bytes[0]);
      escape = {'\\', 'x', HEX_DIGITS[byte >> 4U], HEX_DIGITS[byte & 0xFU]};
    } else {
      escape = escape_of(cp);
    }
    const std::size_t width = escape.empty() ? 1 : escape.size();
    if (shown + width > MAX_CONSOLE_LINE_CHARS) {
      out += "\xE2\x80\xA6";  // …
      break;
    }
    shown += width;
    if (escape.empty()) {
      out.append(bytes);
    } else {
      out += escape;
    }
  }
  return out;
}

void Console::write_line(std::string_view line) {
  const std::string shown = console_text(line);
  const std::lock_guard lock(m_mutex);
  m_out << shown << '\n' << std::flush;
}

}  // namespace text
