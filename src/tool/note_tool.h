#pragma once

// The note-saving tool: the model's one tool.

#include <filesystem>
#include <string>

#include "text/json.h"

namespace tool {

// The declaration sent to the model server, members in their fixed order.
text::Json note_tool_declaration();

// Saves `content` as a Markdown note with front matter under `kb_dir`/<cleaned folder>/<cleaned
// file name>. Never throws: returns "Success: Note saved successfully to <path>",
// "Error: Cannot save outside the designated knowledge base folder." or
// "Error saving file: <description>". Safe from any thread (two saves to one path: last wins).
std::string save_note_to_disk(const text::Json& content, const text::Json& filename,
                              const text::Json& folder, const text::Json& tags,
                              const std::filesystem::path& kb_dir);

}  // namespace tool
