#include "text/json.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace text {

namespace {

// Appends the compact serialisation of `value` to `out`; same rules as dump_json.
void append_json(std::string& out, const Json& value) {
  // Serialise straight into `out`: big transcripts must not be built twice.
  nlohmann::detail::serializer<Json> serializer(nlohmann::detail::output_adapter<char>(out), ' ',
                                                Json::error_handler_t::replace);
  serializer.dump(value, false, false, 0);
}

}  // namespace

std::size_t nesting_depth(std::string_view json, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_text = false;
  bool escaped = false;
  for (const char c : json) {
    if (in_text) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_text = false;
      }
    } else if (c == '"') {
      in_text = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) {
        break;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

namespace {

constexpr std::uint64_t ONES = 0x0101010101010101ULL;
constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;

// True when some byte of `word` is zero.
constexpr bool has_zero_byte(std::uint64_t word) {
  return ((word - ONES) & ~word & HIGHS) != 0;
}

// True when some byte of `word` needs an escape in a JSON text: a control character, '"' or
// '\\'. Bytes from 0x80 on never do (valid UTF-8 is written as it is).
constexpr bool needs_escape(std::uint64_t word) {
  return ((word - 0x20 * ONES) & ~word & HIGHS) != 0 || has_zero_byte(word ^ ('"' * ONES)) ||
         has_zero_byte(word ^ ('\\' * ONES));
}

bool needs_escape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\';
}

void append_escape(std::string& out, unsigned char c) {
  static constexpr char HEX[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      out += "\\u00";
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
  }
}

}  // namespace

void append_json_escaped(std::string& out, std::string_view valid_utf8) {
  const char* const data = valid_utf8.data();
  const std::size_t size = valid_utf8.size();
  std::size_t run = 0;  // start of the bytes not yet written
  std::size_t i = 0;
  while (i < size) {
    // Most text needs no escape for dozens of bytes: test eight at a time.
    if (i + 8 <= size) {
      std::uint64_t word = 0;
      std::memcpy(&word, data + i, 8);
      if (!needs_escape(word)) {
        i += 8;
        continue;
      }
    }
    const std::size_t end = std::min(i + 8, size);
    for (; i < end; ++i) {
      const auto c = static_cast<unsigned char>(data[i]);
      if (needs_escape(c)) {
        out.append(data + run, i - run);
        append_escape(out, c);
        run = i + 1;
      }
    }
  }
  out.append(data + run, size - run);
}

std::string dump_json(const Json& value) {
  std::string out;
  append_json(out, value);
  return out;
}

}  // namespace text
