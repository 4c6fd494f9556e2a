#include "render/sanitize.h"

#include "render/html_text.h"
#include "text/ascii.h"
#include "text/utf8.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace render {

namespace {

constexpr std::string_view REPLACEMENT = text::REPLACEMENT_UTF8;

// Tag names of up to 7 bytes packed into one integer with their length, so that the look-up
// of every tag compares integers; longer names are compared as text.
constexpr std::size_t PACKED_MAX = 7;

constexpr std::uint64_t pack(std::string_view name) {
  std::uint64_t key = static_cast<std::uint64_t>(name.size()) << 56;
  for (std::size_t i = 0; i < name.size() && i < PACKED_MAX; ++i) {
    key |= static_cast<std::uint64_t>(static_cast<unsigned char>(name[i])) << (8 * i);
  }
  return key;
}

constexpr auto PACKED_TAGS = [] {
  std::array<std::uint64_t, ALLOWED_TAGS.size()> keys{};
  for (std::size_t i = 0; i < ALLOWED_TAGS.size(); ++i) {
    keys[i] = pack(ALLOWED_TAGS[i]);
  }
  return keys;
}();

bool is_allowed_tag(std::string_view name) {
  if (name.size() > PACKED_MAX) {
    return std::find(ALLOWED_TAGS.begin(), ALLOWED_TAGS.end(), name) != ALLOWED_TAGS.end();
  }
  const std::uint64_t key = pack(name);
  return std::find(PACKED_TAGS.begin(), PACKED_TAGS.end(), key) != PACKED_TAGS.end();
}

// The bytes that end a run of plain text.
constexpr auto TEXT_STOPS = [] {
  std::array<bool, 256> stops{};
  for (const char c : {'<', '>', '&', '\0'}) {
    stops[static_cast<unsigned char>(c)] = true;
  }
  return stops;
}();

bool is_allowed_attr(std::string_view tag, std::string_view attr) {
  for (const auto& entry : ALLOWED_ATTRS) {
    if (entry.tag == tag) {
      return std::find(entry.attrs.begin(), entry.attrs.end(), attr) != entry.attrs.end();
    }
  }
  return false;
}

// Whitespace of the HTML tokenizer; CR counts too, since a browser turns it into LF first.
bool is_html_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

using text::ascii_lower;
using text::is_ascii_alpha;

// The URL a browser would use for an href or src value, and whether its scheme is one we keep.
// Browsers strip leading and trailing C0 controls and spaces, remove tab, CR and LF anywhere,
// and compare the scheme without regard to case; a value with no scheme is relative.
bool clean_url(std::string& url) {
  const auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  const auto first = std::find_if_not(url.begin(), url.end(), is_c0_or_space);
  const auto last =
      std::find_if_not(url.rbegin(), std::string::reverse_iterator(first), is_c0_or_space).base();
  std::string cleaned;
  cleaned.reserve(static_cast<std::size_t>(last - first));
  std::copy_if(first, last, std::back_inserter(cleaned),
               [](char c) { return c != '\t' && c != '\n' && c != '\r'; });
  url = std::move(cleaned);

  if (url.empty() || !is_ascii_alpha(url[0])) {
    return true;
  }
  std::size_t end = 1;
  while (end < url.size() && (is_ascii_alpha(url[end]) || (url[end] >= '0' && url[end] <= '9') ||
                              url[end] == '+' || url[end] == '-' || url[end] == '.')) {
    ++end;
  }
  if (end == url.size() || url[end] != ':') {
    return true;  // no scheme: a relative URL
  }
  const std::string scheme = ascii_lower(url.substr(0, end));
  return std::find(ALLOWED_SCHEMES.begin(), ALLOWED_SCHEMES.end(), scheme) != ALLOWED_SCHEMES.end();
}

struct Attribute {
  std::string name;
  std::string value;  // decoded
};

struct Tag {
  std::string name;  // lower case
  bool is_end = false;
  bool allowed = false;
  std::vector<Attribute> attrs;  // the allowed ones, first occurrence of each name
};

class Sanitizer {
 public:
  explicit Sanitizer(std::string_view in) : m_in(in) { m_out.reserve(in.size() + in.size() / 8); }

  std::string run() {
    std::size_t pos = 0;
    while (pos < m_in.size()) {
      std::size_t end = pos;
      while (end < m_in.size() && !TEXT_STOPS[static_cast<unsigned char>(m_in[end])]) {
        ++end;
      }
      m_out.append(m_in, pos, end - pos);
      pos = end;
      if (pos == m_in.size()) {
        break;
      }
      switch (m_in[pos]) {
        case '<':
          pos = markup(pos);
          break;
        case '>':
          m_out += "&gt;";
          ++pos;
          break;
        case '&':
          pos = ampersand(pos);
          break;
        default:
          m_out += REPLACEMENT;
          ++pos;
          break;
      }
    }
    return std::move(m_out);
  }

 private:
  bool at(std::size_t pos, char c) const { return pos < m_in.size() && m_in[pos] == c; }

  std::size_t ampersand(std::size_t pos) {
    const std::size_t length = char_ref_length(m_in, pos);
    if (length == 0) {
      m_out += "&amp;";
      return pos + 1;
    }
    m_out.append(m_in, pos, length);
    return pos + length;
  }

  // Handles the '<' at `lt`; returns the position after what it consumed.
  std::size_t markup(std::size_t lt) {
    const std::size_t next = lt + 1;
    if (next < m_in.size() && is_ascii_alpha(m_in[next])) {
      return tag(lt, next, false);
    }
    if (at(next, '/')) {
      if (next + 1 < m_in.size() && is_ascii_alpha(m_in[next + 1])) {
        return tag(lt, next + 1, true);
      }
      if (at(next + 1, '>')) {
        return next + 2;  // "</>" is ignored by browsers
      }
      if (next + 1 >= m_in.size()) {
        m_out += "&lt;/";
        return m_in.size();
      }
      return bogus_comment(next + 1);
    }
    if (at(next, '!')) {
      if (m_in.substr(next + 1, 2) == "--") {
        return comment(next + 3);
      }
      return bogus_comment(next + 1);  // DOCTYPE and CDATA read as bogus comments too
    }
    if (at(next, '?')) {
      return bogus_comment(next + 1);
    }
    m_out += "&lt;";
    return next;
  }

  // A comment whose text starts at `body`: it ends at the first "-->" or "--!>", or at once
  // for "<!-->" and "<!--->", or at the end of the input.
  std::size_t comment(std::size_t body) {
    if (at(body, '>')) {
      return body + 1;
    }
    if (at(body, '-') && at(body + 1, '>')) {
      return body + 2;
    }
    std::size_t pos = body;
    while ((pos = m_in.find("--", pos)) != std::string_view::npos) {
      if (at(pos + 2, '>')) {
        return pos + 3;
      }
      if (at(pos + 2, '!') && at(pos + 3, '>')) {
        return pos + 4;
      }
      ++pos;
    }
    return m_in.size();
  }

  std::size_t bogus_comment(std::size_t from) {
    const std::size_t gt = m_in.find('>', from);
    return gt == std::string_view::npos ? m_in.size() : gt + 1;
  }

  // A start or end tag whose name starts at `name`; `lt` is its '<'.
  std::size_t tag(std::size_t lt, std::size_t name, bool is_end) {
    m_tag.name.clear();
    m_tag.attrs.clear();
    m_tag.is_end = is_end;
    const std::size_t end = parse_tag(name);
    if (end == std::string_view::npos) {
      // The input ends inside the tag: a browser would drop it; show it as text instead.
      append_source(lt, m_in.size());
      return m_in.size();
    }
    if (m_tag.allowed) {
      write_tag();
    } else {
      append_source(lt, end);
    }
    return end;
  }

  // Reads the tag from its name to its '>' by the tokenizer's rules; returns the position after
  // the '>' or npos when the input ends first. Keeps only allowed attributes.
  std::size_t parse_tag(std::size_t pos) {
    const std::size_t size = m_in.size();
    for (; pos < size && !is_html_space(m_in[pos]) && m_in[pos] != '/' && m_in[pos] != '>'; ++pos) {
      append_name_char(m_tag.name, m_in[pos]);
    }
    m_tag.allowed = is_allowed_tag(m_tag.name);
    const bool keep = m_tag.allowed && !m_tag.is_end;
    while (true) {
      while (pos < size && (is_html_space(m_in[pos]) || m_in[pos] == '/')) {
        ++pos;
      }
      if (pos >= size) {
        return std::string_view::npos;
      }
      if (m_in[pos] == '>') {
        return pos + 1;
      }
      // Attribute name: its first character may be '='.
      const std::size_t name_start = pos++;
      while (pos < size && !is_html_space(m_in[pos]) && m_in[pos] != '/' && m_in[pos] != '>' &&
             m_in[pos] != '=') {
        ++pos;
      }
      const std::string_view attr_name = m_in.substr(name_start, pos - name_start);
      while (pos < size && is_html_space(m_in[pos])) {
        ++pos;
      }
      std::size_t value_start = pos;
      std::size_t value_end = pos;
      if (at(pos, '=')) {
        ++pos;
        while (pos < size && is_html_space(m_in[pos])) {
          ++pos;
        }
        if (pos >= size) {
          return std::string_view::npos;
        }
        if (m_in[pos] == '"' || m_in[pos] == '\'') {
          value_start = pos + 1;
          value_end = m_in.find(m_in[pos], value_start);
          if (value_end == std::string_view::npos) {
            return std::string_view::npos;
          }
          pos = value_end + 1;
        } else {
          value_start = pos;
          while (pos < size && !is_html_space(m_in[pos]) && m_in[pos] != '>') {
            ++pos;
          }
          value_end = pos;
        }
      }
      if (keep) {
        add_attribute(attr_name, m_in.substr(value_start, value_end - value_start));
      }
    }
  }

  static void append_name_char(std::string& name, char c) {
    if (c == '\0') {
      name += REPLACEMENT;
    } else {
      name += ascii_lower(c);
    }
  }

  void add_attribute(std::string_view raw_name, std::string_view raw_value) {
    std::string name;
    for (const char c : raw_name) {
      append_name_char(name, c);
    }
    if (!is_allowed_attr(m_tag.name, name)) {
      return;
    }
    // A browser keeps the first of two attributes with the same name.
    for (const auto& attr : m_tag.attrs) {
      if (attr.name == name) {
        return;
      }
    }
    Attribute attr{std::move(name), {}};
    attr.value.reserve(raw_value.size());
    for (std::size_t i = 0; i < raw_value.size();) {
      if (raw_value[i] == '&') {
        const std::size_t length = decode_char_ref(raw_value, i, attr.value);
        if (length > 0) {
          i += length;
          continue;
        }
      }
      if (raw_value[i] == '\0') {
        attr.value += REPLACEMENT;
      } else {
        attr.value += raw_value[i];
      }
      ++i;
    }
    m_tag.attrs.push_back(std::move(attr));
  }

  void write_tag() {
    m_out += m_tag.is_end ? "</" : "<";
    m_out += m_tag.name;
    for (auto& attr : m_tag.attrs) {
      if ((attr.name == "href" || attr.name == "src") && !clean_url(attr.value)) {
        continue;
      }
      m_out += ' ';
      m_out += attr.name;
      m_out += "=\"";
      append_html_escaped(m_out, attr.value);
      m_out += '"';
    }
    m_out += '>';
  }

  void append_source(std::size_t begin, std::size_t end) {
    append_html_escaped(m_out, m_in.substr(begin, end - begin));
  }

  std::string_view m_in;
  std::string m_out;
  Tag m_tag;
};

}  // namespace

std::string sanitize_html(std::string_view html) {
  return Sanitizer(html).run();
}

}  // namespace render
