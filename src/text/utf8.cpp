/*
 * Validates, decodes, counts, encodes and repairs UTF-8. sequence_at is the one strict decoder,
 * and is_valid_utf8, decode_code_point and repair_utf8 all rely on it, reading a 0 as malformed.
 * decode_code_point turns that 0 into U+FFFD with a one-byte step. repair_utf8 instead uses
 * malformed_length, so that a whole broken prefix shares one U+FFFD. count_code_points never
 * decodes; it only skips continuation bytes.
 */
#include "text/utf8.h"

namespace text {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

unsigned char byte_at(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

bool is_continuation(unsigned char b) {
  return (b & 0xC0U) == 0x80U;
}

// Length of the well-formed sequence at `pos` and its code point, or 0 when malformed.
std::size_t sequence_at(std::string_view s, std::size_t pos, char32_t& cp) {
  const unsigned char lead = byte_at(s, pos);
  if (lead < 0x80U) {
    cp = lead;
    return 1;
  }
  std::size_t length = 0;
  // The smallest code point each length may encode; a value below it is an overlong form, such as
  // C0 80 for U+0000.
  char32_t min = 0;
  if ((lead & 0xE0U) == 0xC0U) {
    length = 2;
    cp = lead & 0x1FU;
    min = 0x80;
  } else if ((lead & 0xF0U) == 0xE0U) {
    length = 3;
    cp = lead & 0x0FU;
    min = 0x800;
  } else if ((lead & 0xF8U) == 0xF0U) {
    length = 4;
    cp = lead & 0x07U;
    min = 0x10000;
  } else {
    return 0;
  }
  // Fewer bytes remain than the lead byte announces, so a sequence cut off at the end is
  // malformed.
  if (s.size() - pos < length) {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char b = byte_at(s, pos + i);
    if (!is_continuation(b)) {
      return 0;
    }
    cp = (cp << 6) | (b & 0x3FU);
  }
  // This also rejects leads F5 to F7, which pass the four-byte mask but always decode above
  // U+10FFFF.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return length;
}

// Length of the longest start of a well-formed UTF-8 sequence at the front of `bytes` (at
// least 1): the bytes one U+FFFD replaces.
std::size_t malformed_length(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  std::size_t length = 0;
  // Leads C0, C1 and F5 to FF start no well-formed sequence, so they fall to the one-byte case
  // below.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // The second byte's range is narrowed so the prefix can be neither overlong (E0, F0), a
    // surrogate (ED), nor above U+10FFFF (F4). For example, ED A0 stops after one byte.
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 1;
  }
  std::size_t good = 1;
  while (good < length && good < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[good]);
    if (b < low || b > high) {
      break;
    }
    // Only the second byte has a narrowed range; every later byte may be any continuation byte.
    low = 0x80;
    high = 0xBF;
    ++good;
  }
  return good;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t pos = 0;
  const std::size_t size = bytes.size();
  while (pos < size) {
    // ASCII runs are the common case in notes and context files: skip them eight at a time.
    while (pos + 8 <= size) {
      unsigned long long chunk = 0;
      for (std::size_t i = 0; i < 8; ++i) {
        // Builds the word byte by byte, so alignment does not matter; the top-bit test does not
        // depend on byte order.
        chunk |= static_cast<unsigned long long>(byte_at(bytes, pos + i)) << (8 * i);
      }
      if ((chunk & 0x8080808080808080ULL) != 0) {
        break;
      }
      pos += 8;
    }
    if (pos >= size) {
      break;
    }
    char32_t cp = 0;
    const std::size_t length = sequence_at(bytes, pos, cp);
    if (length == 0) {
      return false;
    }
    pos += length;
  }
  return true;
}

std::size_t count_code_points(std::string_view utf8) noexcept {
  std::size_t count = 0;
  for (const char c : utf8) {
    count += is_continuation(static_cast<unsigned char>(c)) ? 0U : 1U;
  }
  return count;
}

char32_t decode_code_point(std::string_view utf8, std::size_t& pos) noexcept {
  char32_t cp = 0;
  const std::size_t length = sequence_at(utf8, pos, cp);
  if (length == 0) {
    // A one-byte step lets the next call resynchronize on the following byte, whatever it is.
    ++pos;
    return REPLACEMENT;
  }
  pos += length;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    cp = REPLACEMENT;
  }
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string repair_utf8(std::string_view bytes) {
  // Well-formed input, the common case, is copied without the slower per-sequence loop.
  if (is_valid_utf8(bytes)) {
    return std::string(bytes);
  }
  std::string out;
  // The extra bytes leave room for a few one-byte faults, each of which grows to three bytes.
  out.reserve(bytes.size() + 8);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    char32_t cp = 0;
    const std::size_t length = sequence_at(bytes, pos, cp);
    if (length != 0) {
      out.append(bytes.substr(pos, length));
      pos += length;
    } else {
      pos += malformed_length(bytes.substr(pos));
      out += REPLACEMENT_UTF8;
    }
  }
  return out;
}

}  // namespace text
