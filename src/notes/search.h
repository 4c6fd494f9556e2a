#pragma once

// Finding a text in notes without regard to case (full Unicode case folding), and the short
// piece of text shown around a match. All functions are pure and safe from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace notes {

// Where a match lies in the searched text, in its bytes.
struct Match {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// True when the case folding of `text` contains `folded_query` (already folded with
// text::fold_case and not empty). `scratch` is reused for the folded text, so a search over many
// texts allocates once.
bool contains_folded(std::string_view text, std::string_view folded_query, std::string& scratch);

// The first match of `folded_query` in `text`, mapped back to `text`'s own bytes (folding may
// change lengths: "ß" matches "SS"); nullopt when there is none.
std::optional<Match> find_folded(std::string_view text, std::string_view folded_query,
                                 std::string& scratch);

// About SNIPPET_LENGTH characters of `text` around `match` (a little before it, more after),
// cut at spaces where one is near, runs of whitespace made one space, and "…" where text was
// left out. Never splits a character.
std::string snippet_around(std::string_view text, Match match);

// The start of `text` in the same form, for a note that matched by its name or tags.
std::string leading_snippet(std::string_view text);

inline constexpr std::size_t SNIPPET_LENGTH = 160;

}  // namespace notes
