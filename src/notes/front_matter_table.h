#pragma once

// How a note's front matter is shown: as a small table above its body.

#include "note_file/front_matter.h"

#include <string>

namespace notes {

// The front matter as a one-row Markdown table (a column per field, list values joined by
// ", "), every ASCII punctuation character written as a numeric character reference so that no
// value can become Markdown, maths or HTML; empty when there are no fields. Pure; safe from any
// thread.
std::string front_matter_table(const note_file::FrontMatter& front_matter);

}  // namespace notes
