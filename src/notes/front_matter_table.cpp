#include "notes/front_matter_table.h"

#include "text/unicode.h"

#include <cctype>
#include <string_view>

namespace notes {

namespace {

// Punctuation is written as numeric character references rather than backslash escapes: the
// renderer reads "\\(" and "\\[" as math delimiters before Markdown is parsed.
void append_escaped_markdown(std::string& out, std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80 && std::ispunct(byte) != 0) {
      out += "&#" + std::to_string(byte) + ';';
    } else {
      // Values never hold line breaks, but a table cell must stay on its line.
      out += c == '\n' || c == '\r' ? ' ' : c;
    }
  }
}

}  // namespace

std::string front_matter_table(const note_file::FrontMatter& front_matter) {
  if (front_matter.fields.empty()) {
    return {};
  }
  std::string names = "|";
  std::string rule = "|";
  std::string values = "|";
  for (const note_file::FrontMatterField& field : front_matter.fields) {
    names += ' ';
    append_escaped_markdown(names, field.name);
    names += " |";
    rule += " --- |";
    values += ' ';
    for (std::size_t i = 0; i < field.values.size(); ++i) {
      if (i > 0) {
        values += ", ";
      }
      append_escaped_markdown(values, text::trim_whitespace(field.values[i]));
    }
    values += " |";
  }
  return names + '\n' + rule + '\n' + values + '\n';
}

}  // namespace notes
