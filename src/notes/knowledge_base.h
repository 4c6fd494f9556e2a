#pragma once

// Reading the knowledge base: which files count as notes, their listing records, search over
// them and the text of one note. Reading never creates or changes anything on disk. Notes
// larger than note_file::MAX_NOTE_FILE_BYTES (larger than the note tool writes) are listed, but
// their text is neither searched nor sent.
//
// A note is a regular file whose name ends in ".md", inside the knowledge-base folder by its
// fully resolved path (symbolic links followed, compared by whole components, the rule the note
// tool saves by), with no hidden file or folder (a name starting with ".") on the way, either
// as named or as resolved, and at most MAX_NOTE_FOLDERS folders deep. The one hidden file that
// counts is a dot note: a regular file named ".md" or ".<anything>.md" directly in the knowledge
// base or in a folder directly in it, where the note tool saves a note whose name cleans to
// nothing (never through a link). Folders reached through a symbolic link are not walked; a
// linked file that resolves to a note is listed under the link's name. Names that are not valid
// UTF-8 cannot be named in a reply and are left out.
//
// What is sent is read from what was checked: the knowledge base, each folder and the note are
// opened one at a time from a descriptor of the one above, none of them through a link, and
// the note without waiting for a writer; only a regular file is read. A note or folder swapped
// for a link (or a named pipe) meanwhile is skipped, never followed out.
//
// Every function here is safe from any thread: it keeps no state between calls.

#include "text/json.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace notes {

// The deepest a note lies below the knowledge base, in folders: the walk holds one descriptor
// per folder.
inline constexpr std::size_t MAX_NOTE_FOLDERS = 32;

// What a listing record carries at most: so many characters of the title, category and date,
// so many tags, each cut to so many characters. Longer texts end in "…".
inline constexpr std::size_t MAX_RECORD_TEXT_CHARACTERS = 200;
inline constexpr std::size_t MAX_RECORD_TAGS = 32;
inline constexpr std::size_t MAX_TAG_CHARACTERS = 60;

// Asked between files of a walk or listing: true to stop there (a time limit has passed, the
// client has gone). An empty one never stops.
using StopCheck = std::function<bool()>;

// A note file found in the knowledge base.
struct NoteFile {
  std::filesystem::path file;  // absolute, with links resolved
  std::string path;            // relative to the knowledge base, "/"-separated
  std::string folder;          // `path` without its last component; empty at the top level
  std::string name;            // the file name
  std::uintmax_t bytes = 0;
  std::int64_t modified_seconds = 0;  // since 1970-01-01 UTC
  std::int64_t modified_nanoseconds = 0;
};

// Every note under `kb_dir` (absolute, links resolved), newest first, ties by path. A missing
// knowledge base, or one that has become a link to elsewhere, has none. Unreadable folders are
// skipped. Stops where `should_stop` says so, with the notes found until then. Throws only
// std::bad_alloc.
std::vector<NoteFile> find_notes(const std::filesystem::path& kb_dir,
                                 const StopCheck& should_stop = {});

// The note at the relative path made of `segments` (each one file or folder name), or nullopt
// when there is none by the rule above (missing, hidden, not ".md", "." or "..", a link out of
// the knowledge base, a folder, a named pipe). Throws only std::bad_alloc.
std::optional<NoteFile> locate_note(const std::filesystem::path& kb_dir,
                                    const std::vector<std::string>& segments);

// The percent-decoded segments of a URL path such as "Physics/Newton%E2%80%99s%20laws.md";
// nullopt when an escape is malformed or a segment is empty or decodes to one holding "/", "\"
// or a NUL byte (an encoded separator). "+" stays itself.
std::optional<std::vector<std::string>> decode_path_segments(std::string_view raw_path);

// The record of a note with text `markdown` (its head only, for a note over the cap):
// {"folder", "file", "path", "title", "category", "tags", "date", "bytes", "modified"}.
// "title" is the first heading; "category" and "tags" come from the front matter (tags given
// as a text are split at commas) and are null when it has none; "date" is the front matter's
// date or else the local date the file was last changed (YYYY-MM-DD); "modified" is that time
// in UTC ("2026-03-01T09:30:00Z"). Texts and tags are bounded (MAX_RECORD_TEXT_CHARACTERS and
// the rest), so a huge header never makes a huge record.
text::Json note_record(const NoteFile& note, std::string_view markdown);

// {"knowledge_base": kb_dir, "notes": [records, newest first]}. With a non-blank `query`, only
// the notes whose text (after the front matter), title, tags, category, folder or file name
// contain it under full Unicode case folding, each with a "snippet": the text around the first
// match in the note's text, or its start when only a name or tag matched. Unreadable notes are
// listed with what their names give. When `should_stop` stops it, the notes done until then,
// with "incomplete": true. Throws only std::bad_alloc.
text::Json list_notes(const std::filesystem::path& kb_dir, std::string_view query,
                      const StopCheck& should_stop = {});

// The error text of a note that is not there (or is not a note by the rule above).
inline constexpr std::string_view NOT_FOUND_ERROR = "No such note in the knowledge base";

enum class ReadStatus { Found, NotFound, TooLarge, Unreadable };

struct NoteText {
  ReadStatus status = ReadStatus::NotFound;
  NoteFile note;         // set unless NotFound
  std::string markdown;  // the whole file, when Found
  std::string error;     // what went wrong, for a reply, unless Found
};

// The text of the note at `segments` (see locate_note). Throws only std::bad_alloc.
NoteText read_note(const std::filesystem::path& kb_dir, const std::vector<std::string>& segments);

// The Markdown shown for a note: its front matter as a small table (front_matter_table), then
// its body; a text without front matter is returned as it is.
std::string display_markdown(std::string_view markdown);

}  // namespace notes
