#pragma once

// How many tokens a text takes: counted by the model server where it offers a tokenizer
// (llama.cpp's POST /tokenize at the server's root), estimated from its length elsewhere.

#include "model/model_settings.h"
#include "text/token_estimate.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace model {

// The estimate lives in `text`, where the context search counts by it too.
using text::CHARACTERS_PER_TOKEN;
using text::estimate_tokens;

// Longer texts are never sent: their count only matters to say they are far too long.
inline constexpr std::size_t MAX_COUNTED_TEXT_BYTES = 1024U * 1024U;

// Asks the model server to count tokens. Each call opens its own connection, so one counter
// serves any number of request threads at once.
class TokenCounter {
 public:
  // The tokenizer is asked at the root (scheme, host and port) of the server's base URL, and
  // only when the base URL's path is "/v1" or empty (see root_routes_apply); the key goes with
  // it only when the root lies below the base URL's path (see sends_key_to). A count takes at
  // most token_count_timeout, connecting included. Each count names the model of `choice` (the
  // settings' model when none is given), which a server holding several uses to pick the
  // tokenizer and a server holding one ignores.
  explicit TokenCounter(const ServerSettings& server,
                        std::shared_ptr<const ModelChoice> choice = {});

  // The server's count of `text`'s tokens, or nothing when the root is not the base URL's
  // server, the text is longer than max_text_bytes() or the server cannot be reached, has no
  // tokenizer, answers anything but {"tokens": [...]}, or takes longer than the time-out.
  // Never throws; safe from several threads.
  std::optional<std::size_t> count(std::string_view text) const;

  std::size_t max_text_bytes() const { return MAX_COUNTED_TEXT_BYTES; }

 private:
  std::shared_ptr<const ModelChoice> m_choice;
  std::string m_origin;         // scheme://host:port
  std::string m_authorization;  // the Authorization header's value
  std::chrono::milliseconds m_timeout;
  bool m_asks = false;       // the root routes belong to the base URL's server
  bool m_sends_key = false;  // the root lies below the base URL's path
};

}  // namespace model
