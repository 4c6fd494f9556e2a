#pragma once

// The note-saving tool: the model's one tool. It turns the model's loosely formed arguments into
// a Markdown note with a small front matter, written under the knowledge-base folder and never
// outside it.

#include "text/json.h"
#include "tool/catalogue.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace tool {

// The note tool's argument naming the note's file.
inline constexpr const char* FILENAME_ARGUMENT = "filename";

// The bounds of one note; a note past any of them is refused. Its whole file, header and heading
// included, is at most note_file::MAX_NOTE_FILE_BYTES, the cap the notes reader reads up to.
// The most tags, and the most characters in one tag, both counted after the cleaning:
inline constexpr std::size_t MAX_NOTE_TAGS = 64;
inline constexpr std::size_t MAX_TAG_CHARS = 64;
// The longest cleaned folder name and file name (".md" included), in bytes: the longest name a
// folder entry may have on Linux.
inline constexpr std::size_t MAX_NOTE_NAME_BYTES = 255;

// The tool's name, as the model calls it.
inline constexpr std::string_view NOTE_TOOL_NAME = "save_note_to_disk";

// How every successful tool result begins (a failed one begins with "Error"); the page tells
// the two apart by it.
inline constexpr std::string_view SUCCESS_PREFIX = "Success:";
// How a successful save's result begins; the absolute path of the note follows. The page
// recognises a saved note by it.
inline constexpr std::string_view SAVED_PREFIX = "Success: Note saved successfully to ";
static_assert(SAVED_PREFIX.starts_with(SUCCESS_PREFIX));

// The declaration sent to the model server, members in their fixed order. Safe from any thread.
text::Json note_tool_declaration();

// Saves `content` as a note file (see note_file.h) under `kb_dir`/<cleaned folder>/<cleaned
// file name> (see note_path.h and tags.h for the cleaning), creating the folders it needs.
// `kb_dir` must be absolute with symbolic links resolved. Every folder below `kb_dir` is opened
// from the one above it, never through a link, and the note is written to a temporary file in
// its folder and renamed over its name (see AtomicFile), so a failure or crash never leaves a
// half-written note, a symbolic link at the note's path is replaced rather than followed, and a
// folder swapped for a link meanwhile cannot lead the note outside. Never throws: returns
// "Success: Note saved successfully to <absolute path>",
// "Error: Cannot save outside the designated knowledge base folder." (nothing created) or
// "Error saving file: <description>" (a wrong kind of argument, a note past one of the bounds
// above or whose file is larger than what `budget` has left, or a folder or file that cannot be
// made; the bounds are checked before anything is created). A saved note's bytes are taken from
// `budget`. Safe from any thread, each with a budget of its own; two saves to one path at once are
// not coordinated (the last rename wins).
std::string save_note_to_disk(const text::Json& content, const text::Json& filename,
                              const text::Json& folder, const text::Json& tags,
                              const std::filesystem::path& kb_dir, TurnBudget& budget);

// The same with a budget of its own: one save outside any turn.
std::string save_note_to_disk(const text::Json& content, const text::Json& filename,
                              const text::Json& folder, const text::Json& tags,
                              const std::filesystem::path& kb_dir);

// The note's heading from its cleaned file name: every ".md" removed, "-" made a space, then
// title-cased ("cell-division.md" -> "Cell Division"). Pure; safe from any thread.
std::string note_title(std::string_view cleaned_file_name);

}  // namespace tool
