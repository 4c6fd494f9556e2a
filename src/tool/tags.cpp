/*
 * Reads the tags argument in whatever JSON form it arrives and turns it into cleaned tag strings.
 * tag_values chooses the reading by the argument's kind: a text goes to tags_from_text, which
 * reads a bracketed literal list or splits at commas; a list is taken element by element; an
 * object gives its member names; any other kind throws. Every value becomes a text::Literal first,
 * so clean_tags can take one text form of it, clean it keeping "-", and drop tags that clean to
 * nothing.
 */
#include "tool/tags.h"

#include "text/literal.h"
#include "text/unicode.h"
#include "tool/catalogue.h"
#include "tool/note_path.h"

#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace tool {

namespace {

text::Literal text_literal(std::string_view value) {
  text::Literal literal;
  literal.kind = text::Literal::Kind::Text;
  literal.text = std::string(value);
  return literal;
}

// A tag value given as JSON, in the form whose text form the cleaning reads. An object nested
// in the list becomes the list of its names and values, which cleans to the same words as its
// display form would.
text::Literal json_literal(const text::Json& value, std::size_t depth) {
  // Depth is 0 for the top-level list and rises by one per nested list or object. Past
  // MAX_LITERAL_DEPTH the input is refused instead of recursing further.
  if (depth > text::MAX_LITERAL_DEPTH) {
    throw std::invalid_argument("the tags are nested too deeply");
  }
  text::Literal literal;
  switch (value.type()) {
    case text::Json::value_t::string:
      return text_literal(value.get_ref<const std::string&>());
    case text::Json::value_t::boolean:
      literal.kind = text::Literal::Kind::Boolean;
      literal.text = value.get<bool>() ? "True" : "False";
      return literal;
    case text::Json::value_t::number_integer:
    case text::Json::value_t::number_unsigned:
    case text::Json::value_t::number_float:
      literal.kind = text::Literal::Kind::Number;
      // Integers keep their JSON spelling, e.g. 3 gives "3"; floats take
      // text::number_display_form.
      literal.text = value.is_number_float() ? text::number_display_form(value.get<double>())
                                             : text::dump_json(value);
      return literal;
    case text::Json::value_t::array:
    case text::Json::value_t::object:
      literal.kind = text::Literal::Kind::List;
      // For an object each member's name is pushed just before its value, so {"a": 1} nested in
      // the list yields the items "a" and 1.
      for (const auto& [name, element] : value.items()) {
        if (value.is_object()) {
          literal.items.push_back(text_literal(name));
        }
        literal.items.push_back(json_literal(element, depth + 1));
      }
      return literal;
    default:
      // Null, and any kind not listed above, becomes a literal with the text "None" and the
      // default kind.
      literal.text = "None";
      return literal;
  }
}

// Splits at "," and keeps the trimmed, non-empty pieces.
std::vector<text::Literal> split_tags(std::string_view list) {
  // Pieces that are empty after trimming are dropped: "a, ,b," gives "a" and "b".
  std::vector<text::Literal> pieces;
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view piece = text::trim_whitespace(list.substr(0, comma));
    if (!piece.empty()) {
      pieces.push_back(text_literal(piece));
    }
    if (comma == std::string_view::npos) {
      return pieces;
    }
    list.remove_prefix(comma + 1);
  }
}

std::vector<text::Literal> tags_from_text(std::string_view raw) {
  const std::string_view trimmed = text::trim_whitespace(raw);
  // Only a text that both starts with "[" and ends with "]" is tried as a literal; anything else
  // is split at commas.
  if (!trimmed.starts_with('[') || !trimmed.ends_with(']')) {
    return split_tags(trimmed);
  }
  if (std::optional<text::Literal> literal = text::read_literal(trimmed)) {
    if (literal->kind == text::Literal::Kind::List) {
      return std::move(literal->items);
    }
    return {text_literal(trimmed)};  // e.g. "['a'], ['b']", a pair: one tag
  }
  // Not a literal, e.g. "[x, y]": drop the brackets at both ends and split.
  const std::size_t first = trimmed.find_first_not_of("[]");
  // The text holds nothing but brackets, e.g. "[[]]", so there are no tags.
  if (first == std::string_view::npos) {
    return {};
  }
  const std::size_t last = trimmed.find_last_not_of("[]");
  // Strips the run of brackets at each end: "[x, y]" becomes "x, y", which splits into "x" and
  // "y".
  return split_tags(trimmed.substr(first, last + 1 - first));
}

std::vector<text::Literal> tag_values(const text::Json& tags) {
  if (tags.is_string()) {
    return tags_from_text(tags.get_ref<const std::string&>());
  }
  if (tags.is_array()) {
    // The list's own elements are the tag values, read from depth 0, so a list nested inside it
    // counts one level deeper.
    return std::move(json_literal(tags, 0).items);
  }
  if (tags.is_object()) {
    std::vector<text::Literal> names;
    for (const auto& [name, value] : tags.items()) {
      names.push_back(text_literal(name));
    }
    return names;
  }
  throw std::invalid_argument("the tags must be a list or a text, not " + kind_name(tags));
}

}  // namespace

// Tags are kept in their given order and duplicates are not removed. A tag such as "!!" that
// cleans to the empty string is dropped, and "C++" becomes "C".
std::vector<std::string> clean_tags(const text::Json& tags) {
  std::vector<std::string> cleaned;
  for (const text::Literal& value : tag_values(tags)) {
    std::string tag = clean_name(text::text_form(value), "-");
    if (!tag.empty()) {
      cleaned.push_back(std::move(tag));
    }
  }
  return cleaned;
}

}  // namespace tool
