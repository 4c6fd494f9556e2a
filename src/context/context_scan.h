#pragma once

// The scan of the context folder: every Markdown file under it joined into one text.

#include "text/console.h"

#include <cstddef>
#include <filesystem>
#include <string>

namespace context {

// How append_context writes the text it reads.
enum class TextForm {
  Plain,        // the context text itself
  JsonEscaped,  // escaped as the inside of a JSON text literal, as text::dump_json writes it
};

// Walks `context_dir` at every depth (links to directories are not followed, names beginning
// with a dot are not skipped), reads every entry whose name ends in ".md" as UTF-8 with CR LF
// and lone CR turned into LF, and appends one block per file read to `out`:
// "--- FILE: <relative path> ---\n" + text + "\n", blocks joined by "\n", in `form`. A file that
// cannot be read or is not valid UTF-8 is left out with the line "Error reading <path>: <reason>"
// on `console`. Returns the number of files read; `code_points`, when given, is set to the
// code points of the text appended (before any escaping). Room for the whole text is reserved
// once, from the files' sizes. Never throws for file-system trouble. Safe from several threads
// (each call reads on its own).
std::size_t append_context(const std::filesystem::path& context_dir, std::string& out,
                           text::Console& console, TextForm form = TextForm::Plain,
                           std::size_t* code_points = nullptr);

// The context text of `context_dir` (empty when no file was read); see append_context.
std::string load_context(const std::filesystem::path& context_dir, text::Console& console);

}  // namespace context
