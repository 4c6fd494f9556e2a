#pragma once

// Reading a note file back: its front-matter header (the one note_file.h writes, "---\ncategory:
// X\ntags: [\"a\", \"b\"]\n---\n", read leniently so that hand-written headers never fail) and
// its first heading. All functions are pure and safe from any thread.

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace note_file {

// One "name: value" line of a front matter. A flow list ("[a, "b"]") or a block list (the
// lines "- a" below an empty value) gives one value per item, with quotes removed; any other
// value is one text, unquoted.
struct FrontMatterField {
  std::string name;
  std::vector<std::string> values;
  bool is_list = false;
};

struct FrontMatter {
  // False when the text does not open with a "---" line closed by a "---" or "..." line; the
  // whole text is then the body.
  bool present = false;
  std::vector<FrontMatterField> fields;  // in the order written
  std::size_t body_offset = 0;           // where the body begins in the text
};

// The front matter at the start of `markdown` (after an optional byte-order mark). Lines that
// are not "name: value" or list items are skipped. A list field keeps its first `max_values`
// items (a listing needs only a few tags of a header that has thousands). Never throws but
// std::bad_alloc.
FrontMatter read_front_matter(std::string_view markdown,
                              std::size_t max_values = std::numeric_limits<std::size_t>::max());

// The field called `name`, or nullptr.
const FrontMatterField* find_field(const FrontMatter& front_matter, std::string_view name);

// The text of the first ATX ("# Title", levels 1 to 6, closing "#"s removed) or setext
// ("Title" over "===" or "---") heading of `body` outside fenced code, trimmed; nullopt when
// there is none with any text.
std::optional<std::string> first_heading(std::string_view body);

}  // namespace note_file
