#pragma once

// The note-saving tool: the model's one tool. It turns the model's loosely formed arguments into
// a Markdown note with a small front matter, written under the knowledge-base folder and never
// outside it.

#include "text/json.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tool {

// The declaration sent to the model server, members in their fixed order. Safe from any thread.
text::Json note_tool_declaration();

// Saves `content` as a Markdown note with front matter under `kb_dir`/<cleaned folder>/<cleaned
// file name>, creating the folders it needs. `kb_dir` must be absolute with symbolic links
// resolved. The note is written to a temporary file beside it and renamed over the final name,
// so a failure or crash never leaves a half-written note, and a symbolic link at the note's
// path is replaced rather than followed. Never throws: returns
// "Success: Note saved successfully to <absolute path>",
// "Error: Cannot save outside the designated knowledge base folder." (nothing created) or
// "Error saving file: <description>" (a wrong kind of argument, or a folder or file that cannot
// be made). Safe from any thread; two saves to one path at once are not coordinated (the last
// rename wins).
std::string save_note_to_disk(const text::Json& content, const text::Json& filename,
                              const text::Json& folder, const text::Json& tags,
                              const std::filesystem::path& kb_dir);

// The steps of a save, exposed for tests and fuzzing. All are pure and safe from any thread.

// The folder name with everything but word characters, whitespace and "-" removed, then
// trimmed: no path separator or dot survives, and the empty result names the knowledge base
// itself.
std::string clean_folder_name(std::string_view folder);

// The file name with everything but word characters, whitespace, "." and "-" removed, trimmed,
// and ".md" appended unless it already ends with exactly ".md".
std::string clean_file_name(std::string_view filename);

// The note's heading from its cleaned file name: every ".md" removed, "-" made a space, then
// title-cased ("cell-division.md" -> "Cell Division").
std::string note_title(std::string_view cleaned_file_name);

// The cleaned, non-empty tags of the `tags` argument: a list gives its elements, an object its
// member names, and a text is read as a bracketed literal list or split at commas. Each tag's
// text form keeps only word characters, whitespace and "-", trimmed. Throws std::invalid_argument
// when `tags` is a number, boolean or null, or nests lists deeper than text::MAX_LITERAL_DEPTH.
std::vector<std::string> clean_tags(const text::Json& tags);

}  // namespace tool
