#pragma once

// Where a note goes: its cleaned folder and file name, and the folder itself, opened below the
// knowledge base and never outside it.

#include "tool/unique_fd.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tool {

// The cleaning every name in a note gets (its folder, file name and tags): everything but word
// characters, whitespace and the ASCII characters in `also_keep` removed, whitespace at both ends
// trimmed, and each character that ends a line made a space, so that the name stays on its line
// of the front matter. Other whitespace stays as it is: "C++ & Rust!" is "C  Rust". Pure; safe
// from any thread.
std::string clean_name(std::string_view name, std::string_view also_keep);

// The folder name cleaned, keeping "-": no path separator or dot survives, and the empty result
// names the knowledge base itself. Pure; safe from any thread.
std::string clean_folder_name(std::string_view folder);

// The file name cleaned, keeping "." and "-", with ".md" appended unless it already ends with
// exactly ".md". Pure; safe from any thread.
std::string clean_file_name(std::string_view filename);

// The folder a note is written to, open.
struct NoteFolder {
  std::filesystem::path path;  // absolute, with the symbolic links that led to it resolved
  UniqueFd fd;                 // the folder itself; write relative to it
};

// Opens the folder `kb_dir`/`folder_name` (the knowledge base itself when `folder_name` is
// empty), creating it and the knowledge base when missing, with its parents. `kb_dir` must be
// absolute with symbolic links resolved; `folder_name` is a cleaned folder name. A symbolic link
// on the way is followed only where it stays inside the knowledge base; the folder is then
// reached from a descriptor of the knowledge base one folder at a time, none of them a link, so
// a folder swapped for a link meanwhile cannot lead the note outside.
// Returns std::nullopt when the folder lies outside the knowledge base (a link leading out, even
// a dangling one: nothing is created then) or a folder on the way became a link while it was
// being opened. Throws
// std::runtime_error with a description ("cannot create the folder '...': '...' is a file, not
// a folder") when a folder cannot be made or opened. Safe from any thread.
std::optional<NoteFolder> open_note_folder(const std::filesystem::path& kb_dir,
                                           const std::string& folder_name);

}  // namespace tool
