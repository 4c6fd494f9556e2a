#pragma once

// The tags of a note: read from whatever form the model gives them in and cleaned for the note's
// front matter (note_file.h writes them).

#include "text/json.h"

#include <string>
#include <vector>

namespace tool {

// The cleaned, non-empty tags of the `tags` argument: a list gives its elements, an object its
// member names, and a text is read as a bracketed literal list or split at commas. Each tag's
// text form is cleaned as clean_name(text, "-") cleans it (word characters, whitespace and "-"
// kept, trimmed, each line break made a space). Throws std::invalid_argument when `tags` is a
// number, boolean or null, or nests lists deeper than text::MAX_LITERAL_DEPTH. Pure; safe from any
// thread.
std::vector<std::string> clean_tags(const text::Json& tags);

}  // namespace tool
