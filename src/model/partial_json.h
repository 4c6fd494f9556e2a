#pragma once

// Reading one member of a JSON object whose text is still arriving: a streamed tool call's
// arguments come in pieces, and a member can be told as soon as its value is complete.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace model {

// Watches the text of one JSON object, fed in pieces split anywhere, for a member of the object
// itself (not of an object nested in it) whose value is a text, and decodes that text once its
// closing quote has arrived. The first such member counts. The object is not checked otherwise:
// a value that is not a text, or a text longer than MAX_VALUE_BYTES, gives no value. Only the key
// being read and the watched value are kept, so a long text in another member costs nothing.
// Not safe from several threads.
class StringMemberScanner {
 public:
  // The longest watched value kept (a file name is far shorter).
  static constexpr std::size_t MAX_VALUE_BYTES = 4096;

  explicit StringMemberScanner(std::string member);

  // Takes the next piece of the object's text.
  void feed(std::string_view piece);
  // The decoded value, once complete.
  const std::optional<std::string>& value() const { return m_value; }

 private:
  enum class Role { Key, Watched, Other };
  void take_quote();
  void end_string();

  std::string m_member;
  std::optional<std::string> m_value;
  bool m_given_up = false;
  int m_depth = 0;
  bool m_in_string = false;
  bool m_escaped = false;
  // Inside the object itself: a key comes next, or the value after a colon.
  bool m_expect_key = false;
  bool m_expect_value = false;
  Role m_role = Role::Other;
  std::string m_token;         // the key or the watched value as written, quotes included
  bool m_watched_key = false;  // the key last read is the member
};

}  // namespace model
