#pragma once

// How many tokens a text takes: counted by the model server where it offers a tokenizer
// (llama.cpp's POST /tokenize at the server's root), estimated from its length elsewhere.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tool_execution {

// The estimate's one rule: a token is about this many characters (code points) of English
// prose or Markdown; code and other scripts take more tokens, so it errs low for them.
inline constexpr double CHARACTERS_PER_TOKEN = 3.5;

// The estimated tokens of a text of `characters` code points, rounded up.
std::size_t estimate_tokens(std::size_t characters);

struct TokenCounterSettings {
  // The chat-completions base URL, e.g. "http://127.0.0.1:1234/v1"; the tokenizer is asked at
  // the server's root (scheme, host and port), and only when the base URL's path is "/v1" or
  // empty (see root_routes_apply).
  std::string base_url;
  // Bearer token, sent only when the root lies below the base URL's path (an empty path); empty
  // means PLACEHOLDER_API_KEY.
  std::string api_key;
  // The longest a count may take, connecting included; past it the caller estimates.
  std::chrono::milliseconds timeout{std::chrono::seconds(2)};
  // Longer texts are never sent: their count only matters to say they are far too long.
  std::size_t max_text_bytes = 1024U * 1024U;
};

// Asks the model server to count tokens. Each call opens its own connection, so one counter
// serves any number of request threads at once.
class TokenCounter {
 public:
  explicit TokenCounter(TokenCounterSettings settings);

  // The server's count of `text`'s tokens, or nothing when the root is not the base URL's
  // server, the text is longer than
  // max_text_bytes or the server cannot be reached, has no tokenizer, answers anything but
  // {"tokens": [...]}, or takes longer than the time-out. Never throws; safe from several
  // threads.
  std::optional<std::size_t> count(std::string_view text) const;

  std::size_t max_text_bytes() const { return m_settings.max_text_bytes; }

 private:
  TokenCounterSettings m_settings;
  std::string m_origin;      // scheme://host:port
  bool m_asks = false;       // the root routes belong to the base URL's server
  bool m_sends_key = false;  // the root lies below the base URL's path
};

}  // namespace tool_execution
