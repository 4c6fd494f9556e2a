#include "model/partial_json.h"

#include "text/json.h"

#include <utility>

namespace model {

namespace {

// A key longer than this is not the member watched (which is a short name).
constexpr std::size_t MAX_KEY_BYTES = 256;

// The text of a complete JSON string token, or nullopt when it does not decode.
std::optional<std::string> decoded(const std::string& token) {
  const text::Json parsed = text::Json::parse(token, nullptr, false);
  if (!parsed.is_string()) {
    return std::nullopt;
  }
  return parsed.get<std::string>();
}

}  // namespace

StringMemberScanner::StringMemberScanner(std::string member) : m_member(std::move(member)) {}

void StringMemberScanner::feed(std::string_view piece) {
  for (const char c : piece) {
    if (m_value || m_given_up) {
      return;
    }
    if (m_in_string) {
      if (m_role != Role::Other) {
        m_token += c;
        const std::size_t limit = m_role == Role::Key ? MAX_KEY_BYTES : MAX_VALUE_BYTES + 2;
        if (m_token.size() > limit) {
          // Too long to be the key, or a value past any file name: read on without keeping it.
          m_given_up = m_role == Role::Watched;
          m_role = Role::Other;
          m_token.clear();
        }
      }
      if (m_escaped) {
        m_escaped = false;
      } else if (c == '\\') {
        m_escaped = true;
      } else if (c == '"') {
        end_string();
      }
      continue;
    }
    const bool top = m_depth == 1;
    switch (c) {
      case '"':
        take_quote();
        break;
      case '{':
      case '[':
        ++m_depth;
        m_expect_key = m_depth == 1 && c == '{';
        m_expect_value = false;
        break;
      case '}':
      case ']':
        --m_depth;
        break;
      case ',':
        m_expect_key = top;
        break;
      case ':':
        m_expect_value = top;
        break;
      case ' ':
      case '\n':
      case '\r':
      case '\t':
        break;
      default:
        // A number, true, false or null: the member watched is not a text.
        m_expect_value = false;
        break;
    }
  }
}

void StringMemberScanner::take_quote() {
  m_in_string = true;
  m_role = Role::Other;
  if (m_depth == 1 && m_expect_key) {
    m_role = Role::Key;
  } else if (m_depth == 1 && m_expect_value && m_watched_key) {
    m_role = Role::Watched;
  }
  m_expect_key = false;
  m_expect_value = false;
  m_token = m_role == Role::Other ? std::string() : std::string("\"");
}

void StringMemberScanner::end_string() {
  m_in_string = false;
  if (m_role == Role::Key) {
    m_watched_key = decoded(m_token) == m_member;
  } else if (m_role == Role::Watched) {
    m_value = decoded(m_token);
    m_given_up = !m_value;
  } else if (m_depth == 1) {
    m_watched_key = false;  // a long key, or a value that was not the watched one
  }
  m_token.clear();
  m_role = Role::Other;
}

}  // namespace model
