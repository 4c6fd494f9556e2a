#pragma once

// The note file: a small front-matter header, the note's heading and its content, as the note
// tool writes it and the notes reader reads it back. One cap holds for the whole file, so every
// note that can be written can be read.
//
//   ---
//   category: <category>
//   tags: ["<tag>", "<tag>"]
//   ---
//   # <title>
//
//   <content, whitespace at both ends removed>
//
// Lines end in a single LF, the last one included. All functions are pure and safe from any
// thread.

#include "note_file/front_matter.h"

#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace note_file {

// The largest note file, in bytes, header and heading included: the note tool writes none
// larger, and the notes reader reads, searches and sends every one up to it.
inline constexpr std::size_t MAX_NOTE_FILE_BYTES = std::size_t{1} << 20;

// MAX_NOTE_FILE_BYTES as the texts that name it write it ("1 MiB").
std::string max_note_file_size_text();

// The extension every note's file name ends with.
inline constexpr std::string_view NOTE_EXTENSION = ".md";

// The line that opens and closes the front matter.
inline constexpr std::string_view FRONT_MATTER_FENCE = "---";

// The front matter's fields: the two the note tool writes, and a date a hand-written note may
// give.
inline constexpr std::string_view CATEGORY_FIELD = "category";
inline constexpr std::string_view TAGS_FIELD = "tags";
inline constexpr std::string_view DATE_FIELD = "date";

// What a note file is written from. The category, the tags and the title must be as the note
// tool's cleaning leaves them (no line break, quote, backslash or bracket), so that each stays
// on its line and reads back as written (the title without spaces at its ends).
struct NoteFields {
  std::string_view category;
  std::span<const std::string> tags;
  std::string_view title;
  std::string_view content;
};

// The size in bytes of compose(fields), without composing it.
std::size_t composed_size(const NoteFields& fields);

// The text of the note file made of `fields`.
std::string compose(const NoteFields& fields);

// A note file read back.
struct ParsedNote {
  FrontMatter front_matter;
  std::string_view body;             // the text after the front matter (all of it without one)
  std::optional<std::string> title;  // the body's first heading
};

// The parts of the note file `text`; `text` must outlive the result. `max_values`: see
// read_front_matter. Never throws but std::bad_alloc.
ParsedNote parse(std::string_view text,
                 std::size_t max_values = std::numeric_limits<std::size_t>::max());

}  // namespace note_file
