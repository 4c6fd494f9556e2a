#pragma once

// The estimate of how many tokens a text takes, from its length alone: what the context preview
// shows when the model server cannot count, and what the context search packs passages by.

#include <cstddef>

namespace text {

// The estimate's one rule: a token is about this many characters (code points) of English
// prose or Markdown; code and other scripts take more tokens, so it errs low for them.
inline constexpr double CHARACTERS_PER_TOKEN = 3.5;

// The estimated tokens of a text of `characters` code points, rounded up. Safe from any thread.
std::size_t estimate_tokens(std::size_t characters);

}  // namespace text
