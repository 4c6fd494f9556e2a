/*
 * Turns a free-text message into search terms and an FTS5 MATCH string. query_terms splits the
 * message at whitespace and ASCII punctuation and keeps runs that hold a word character. It drops
 * repeats by their case-folded form and sets common words aside. match_expression quotes each term
 * and joins the terms with OR. The common words are used only when the message has no other word,
 * so "what is it" still searches.
 */
#include "search/query.h"

#include "text/ascii.h"
#include "text/unicode.h"
#include "text/utf8.h"

#include <algorithm>
#include <array>

namespace search {

namespace {

// Words too common in questions to tell one passage from another.
constexpr std::array<std::string_view, 58> COMMON_WORDS = {
    "a",     "about", "an",    "and",   "any",   "are",  "as",   "at",   "be",   "but",
    "by",    "can",   "could", "did",   "do",    "does", "for",  "from", "had",  "has",
    "have",  "how",   "i",     "if",    "in",    "into", "is",   "it",   "its",  "me",
    "my",    "not",   "of",    "on",    "or",    "our",  "so",   "than", "that", "the",
    "their", "them",  "then",  "there", "these", "they", "this", "to",   "was",  "we",
    "were",  "what",  "when",  "where", "which", "who",  "why",  "with"};

bool is_common_word(std::string_view folded) {
  return std::find(COMMON_WORDS.begin(), COMMON_WORDS.end(), folded) != COMMON_WORDS.end();
}

// Whitespace and every ASCII character but letters and digits.
bool is_separator(char32_t cp) {
  // ASCII letters and digits stay inside words, while a non-ASCII code point splits a word only
  // when it is whitespace.
  return text::is_whitespace(cp) || (cp < 0x80 && !text::is_ascii_alnum(static_cast<char>(cp)));
}

}  // namespace

std::vector<std::string> query_terms(std::string_view message) {
  std::vector<std::string> words;
  std::vector<std::string> folded;
  std::vector<std::string> common;
  std::size_t pos = 0;
  // Only kept words count toward the cap; the common words have their own cap, below.
  while (pos < message.size() && words.size() < MAX_QUERY_TERMS) {
    const std::size_t start = pos;
    char32_t cp = text::decode_code_point(message, pos);
    // decode_code_point has already moved pos past the separator, so continuing just steps over
    // it.
    if (is_separator(cp)) {
      continue;
    }
    bool has_word_character = text::is_word_character(cp);
    std::size_t end = pos;
    while (end < message.size()) {
      std::size_t next = end;
      cp = text::decode_code_point(message, next);
      if (is_separator(cp)) {
        break;
      }
      has_word_character = has_word_character || (text::is_word_character(cp));
      end = next;
    }
    pos = end;
    // A run with no word character, such as a lone "→", gives no term.
    if (!has_word_character) {
      continue;
    }
    // Malformed bytes become U+FFFD, which SQLite reads as a separator.
    std::string word = text::repair_utf8(message.substr(start, end - start));
    std::string key = text::fold_case(word);
    // Non-common words are matched by their folded key, so "Matrix" after "matrix" is dropped.
    if (std::find(folded.begin(), folded.end(), key) != folded.end() ||
        std::find(common.begin(), common.end(), word) != common.end()) {
      continue;
    }
    if (is_common_word(key)) {
      if (common.size() < MAX_QUERY_TERMS) {
        common.push_back(std::move(word));
      }
      continue;
    }
    folded.push_back(std::move(key));
    words.push_back(std::move(word));
  }
  // For example, "what is eigen" gives ["eigen"], while "what is it" gives ["what", "is", "it"].
  return words.empty() ? common : words;
}

std::string match_expression(std::string_view message) {
  return match_expression(query_terms(message));
}

std::string match_expression(const std::vector<std::string>& terms) {
  std::string out;
  for (const std::string& term : terms) {
    if (!out.empty()) {
      out += " OR ";
    }
    out += '"';
    for (const char c : term) {
      out += c;
      // A quote inside a term is doubled, as FTS5 strings need: a"b becomes "a""b".
      if (c == '"') {
        out += '"';
      }
    }
    out += '"';
  }
  return out;
}

}  // namespace search
