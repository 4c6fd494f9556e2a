#include "note_file/note_file.h"

#include "text/unicode.h"

namespace note_file {

namespace {

static_assert(MAX_NOTE_FILE_BYTES % (std::size_t{1} << 20) == 0,
              "the texts that name the cap give it in whole MiB");

// Hands the tags' text to `append` piece by piece: each in double quotes, joined by ", ".
template <typename Append>
void put_tags(std::span<const std::string> tags, const Append& append) {
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) {
      append(", ");
    }
    append("\"");
    append(tags[i]);
    append("\"");
  }
}

// Hands the note file's text to `append` piece by piece: the one place its layout is written
// down, for both its size and its text.
template <typename Append>
void put_note(const NoteFields& fields, const Append& append) {
  append(FRONT_MATTER_FENCE);
  append("\n");
  append(CATEGORY_FIELD);
  append(": ");
  append(fields.category);
  append("\n");
  append(TAGS_FIELD);
  append(": [");
  put_tags(fields.tags, append);
  append("]\n");
  append(FRONT_MATTER_FENCE);
  append("\n# ");
  append(fields.title);
  append("\n\n");
  append(text::trim_whitespace(fields.content));
  append("\n");
}

}  // namespace

std::string max_note_file_size_text() {
  return std::to_string(MAX_NOTE_FILE_BYTES >> 20) + " MiB";
}

std::size_t composed_size(const NoteFields& fields) {
  std::size_t size = 0;
  put_note(fields, [&size](std::string_view piece) { size += piece.size(); });
  return size;
}

std::string compose(const NoteFields& fields) {
  std::string note;
  note.reserve(composed_size(fields));
  put_note(fields, [&note](std::string_view piece) { note.append(piece); });
  return note;
}

ParsedNote parse(std::string_view text, std::size_t max_values) {
  ParsedNote parsed;
  parsed.front_matter = read_front_matter(text, max_values);
  parsed.body = text.substr(parsed.front_matter.body_offset);
  parsed.title = first_heading(parsed.body);
  return parsed;
}

}  // namespace note_file
