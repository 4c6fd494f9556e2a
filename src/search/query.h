#pragma once

// Turning what a student typed into a full-text query that cannot fail. Pure and safe from any
// thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace search {

// The most words of a message a query looks for; the rest of a long message is left out.
inline constexpr std::size_t MAX_QUERY_TERMS = 32;

// The words of `message` a query looks for, in order, each once (compared without regard to
// case): runs of characters that are neither whitespace nor ASCII punctuation, holding at least
// one letter or digit. Common English words ("the", "is", "what", ...) are left out unless
// nothing else is left. At most MAX_QUERY_TERMS.
std::vector<std::string> query_terms(std::string_view message);

// An FTS5 MATCH expression for `message`: each of its query_terms in double quotes (a quote in
// a term doubled), joined by OR, so that no text the student types is read as query syntax
// (no column filter, NEAR, prefix "*", "-" or parenthesis). Empty when the message has no
// words, which matches nothing.
std::string match_expression(std::string_view message);

// The same for terms already chosen: each in double quotes, joined by OR.
std::string match_expression(const std::vector<std::string>& terms);

}  // namespace search
