/*
 * Implements the note tool: its declaration for the model server, and the save itself.
 * save_note_to_disk wraps save_note and turns any exception into an "Error saving file: ..."
 * result. save_note runs in a fixed order: it cleans and checks the tags, folder name and file
 * name, then composes the note and checks its size and the turn's budget. Only after all of that
 * does open_note_folder create anything; AtomicFile then writes the note. The budget is charged
 * only after the write succeeds. note_title derives the note's heading from the cleaned file name.
 */
#include "tool/note_tool.h"

#include "note_file/note_file.h"
#include "text/unicode.h"
#include "text/utf8.h"
#include "tool/atomic_file.h"
#include "tool/catalogue.h"
#include "tool/note_path.h"
#include "tool/tags.h"

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace tool {

namespace fs = std::filesystem;

namespace {

// Returned as an ordinary result rather than thrown, so the wrapper does not put "Error saving
// file: " before it.
constexpr std::string_view OUTSIDE_ERROR =
    "Error: Cannot save outside the designated knowledge base folder.";

text::Json string_property(const char* description) {
  return text::Json{{"type", "string"}, {"description", description}};
}

std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// Throws invalid_argument for any non-text value, e.g. a number gives "the folder must be a text,
// not a number". The returned reference points into `value`, so it lives only as long as that Json
// does.
const std::string& text_argument(const text::Json& value, const char* what) {
  if (!value.is_string()) {
    throw std::invalid_argument(std::string(what) + " must be a text, not " + kind_name(value));
  }
  return value.get_ref<const std::string&>();
}

static_assert(MAX_NOTE_BYTES_PER_TURN % (std::size_t{1} << 20) == 0,
              "the result texts name this cap in whole MiB");

// The shift drops any remainder. The static_assert above keeps the turn cap a whole number of MiB,
// so 16 << 20 prints as "16 MiB".
std::string mebibytes(std::size_t bytes) {
  return std::to_string(bytes >> 20) + " MiB";
}

// Refuses a note whose file would be over the cap before anything is created, in words the model
// can act on.
void check_file_size(std::size_t note_bytes) {
  if (note_bytes > note_file::MAX_NOTE_FILE_BYTES) {
    throw std::invalid_argument("the note is too large (" + std::to_string(note_bytes) +
                                " bytes; the limit is " + note_file::max_note_file_size_text() +
                                "). Save a shorter note, or split it into several");
  }
}

// Adds one per decode_code_point call, each expected to move `pos` past one code point. A tag is
// therefore bounded in characters, not bytes: a tag of 64 two-byte characters (128 bytes) still
// passes.
std::size_t character_count(std::string_view utf8) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < utf8.size(); ++count) {
    text::decode_code_point(utf8, pos);
  }
  return count;
}

// The count is checked before the lengths. The position in the message is 1-based, so the first
// tag over MAX_TAG_CHARS is reported as "tag 1".
void check_tags(const std::vector<std::string>& tags) {
  if (tags.size() > MAX_NOTE_TAGS) {
    throw std::invalid_argument("too many tags (" + std::to_string(tags.size()) + "; at most " +
                                std::to_string(MAX_NOTE_TAGS) + "). Give 2-4 short keywords");
  }
  for (std::size_t i = 0; i < tags.size(); ++i) {
    const std::size_t characters = character_count(tags[i]);
    if (characters > MAX_TAG_CHARS) {
      throw std::invalid_argument("tag " + std::to_string(i + 1) + " is too long (" +
                                  std::to_string(characters) + " characters; at most " +
                                  std::to_string(MAX_TAG_CHARS) + "). Give short keywords");
    }
  }
}

// `what` is "the folder name" or "the file name"; `name` is cleaned.
void check_name_size(const char* what, const std::string& name) {
  // Measured in bytes, not characters, because the bound is on a folder entry's name. The file
  // name is measured with ".md" already appended.
  if (name.size() > MAX_NOTE_NAME_BYTES) {
    throw std::invalid_argument(std::string(what) + " is too long (" + std::to_string(name.size()) +
                                " bytes; at most " + std::to_string(MAX_NOTE_NAME_BYTES) +
                                "). Give a shorter one");
  }
}

// A refused or failed note costs nothing, because save_note takes bytes from the budget only after
// the write succeeds.
void check_budget(const TurnBudget& budget, std::size_t note_bytes) {
  if (note_bytes > budget.note_bytes_left) {
    throw std::invalid_argument(
        "the notes saved in one turn may add up to " + mebibytes(MAX_NOTE_BYTES_PER_TURN) +
        ", and this one (" + std::to_string(note_bytes) + " bytes) does not fit in the " +
        std::to_string(budget.note_bytes_left) +
        " bytes left. Save no more notes in this turn; the user can ask again in the next");
  }
}

// Writes `note` as `name` in `folder`, naming `note_path` in the error texts.
void write_note(const NoteFolder& folder, const std::string& name, const fs::path& note_path,
                std::string_view note) {
  // Kept in an optional so that creating the file and writing it sit in separate try blocks, each
  // with its own message: "cannot create a file in <folder>" versus "cannot write <note path>".
  std::optional<AtomicFile> file;
  try {
    file.emplace(folder.fd.get(), name);
  } catch (const std::system_error& error) {
    throw std::runtime_error("cannot create a file in " + quoted(folder.path) + ": " +
                             error.code().message());
  }
  try {
    file->write(note);
    file->commit();
  } catch (const std::system_error& error) {
    throw std::runtime_error("cannot write " + quoted(note_path) + ": " +
                             (error.code().value() == EISDIR ? "a folder of that name is in the way"
                                                             : error.code().message()));
  }
}

std::string save_note(const text::Json& content, const text::Json& filename,
                      const text::Json& folder, const text::Json& tags, const fs::path& kb_dir,
                      TurnBudget& budget) {
  const std::vector<std::string> cleaned_tags = clean_tags(tags);
  check_tags(cleaned_tags);
  const std::string folder_name = clean_folder_name(text_argument(folder, "the folder"));
  check_name_size("the folder name", folder_name);
  const std::string file_name = clean_file_name(text_argument(filename, "the file name"));
  check_name_size("the file name", file_name);
  // Made before any folder is, so that a note over a cap creates nothing; a content that is no
  // text is refused only once the folder is made, when the note is written.
  std::string note;
  if (content.is_string()) {
    const std::string title = note_title(file_name);
    const note_file::NoteFields fields{folder_name, cleaned_tags, title,
                                       content.get_ref<const std::string&>()};
    check_file_size(note_file::composed_size(fields));
    note = note_file::compose(fields);
  }
  // When the content is not a text, `note` is still empty, so this check passes with 0 bytes. The
  // content is refused later, at the text_argument call below.
  check_budget(budget, note.size());

  // std::nullopt means the folder lies outside the knowledge base or was swapped for a link. That
  // case returns OUTSIDE_ERROR as the result rather than an error text.
  const std::optional<NoteFolder> target = open_note_folder(kb_dir, folder_name);
  if (!target) {
    return std::string(OUTSIDE_ERROR);
  }
  // The result is discarded; the call only throws. By now the folder exists and stays behind even
  // when the content is refused.
  text_argument(content, "the content");
  const fs::path note_path = target->path / file_name;
  write_note(*target, file_name, note_path, note);
  // This cannot wrap around, because check_budget has already ensured note.size() is at most
  // note_bytes_left.
  budget.note_bytes_left -= note.size();
  return std::string(SAVED_PREFIX) + note_path.string();
}

}  // namespace

// The four property names here are what declared_parameters reads, so a call binds to exactly
// these. "required" names all four, and bind_arguments rejects a call that leaves one out.
text::Json note_tool_declaration() {
  text::Json tags{{"type", "array"},
                  {"items", {{"type", "string"}}},
                  {"description", "A list of 2-4 keywords for future organization."}};
  text::Json properties{
      {"content", string_property("The text or concept explanation to be saved.")},
      {FILENAME_ARGUMENT, string_property("A short, clean file name ending in .md (e.g., "
                                          "'list-comprehensions.md').")},
      {"folder", string_property("The subject folder category (e.g., 'Python', 'Machine "
                                 "Learning'). Do not include root directory paths.")},
      {"tags", std::move(tags)}};
  text::Json parameters{{"type", "object"},
                        {"properties", std::move(properties)},
                        {"required", {"content", FILENAME_ARGUMENT, "folder", "tags"}}};
  text::Json function{{"name", NOTE_TOOL_NAME},
                      {"description",
                       "Saves a specific learning concept or AI answer to a local markdown file. "
                       "Only invoke when explicitly requested by user."},
                      {"parameters", std::move(parameters)}};
  return text::Json{{"type", "function"}, {"function", std::move(function)}};
}

std::string save_note_to_disk(const text::Json& content, const text::Json& filename,
                              const text::Json& folder, const text::Json& tags,
                              const fs::path& kb_dir, TurnBudget& budget) {
  // The catch-all turns even a non-standard exception into a result, so this function never
  // throws.
  try {
    return save_note(content, filename, folder, tags, kb_dir, budget);
  } catch (const std::exception& error) {
    return std::string("Error saving file: ") + error.what();
  } catch (...) {
    return "Error saving file: unexpected failure";
  }
}

// The fresh budget starts at MAX_NOTE_BYTES_PER_TURN, so this one save may use the whole turn's
// cap.
std::string save_note_to_disk(const text::Json& content, const text::Json& filename,
                              const text::Json& folder, const text::Json& tags,
                              const fs::path& kb_dir) {
  TurnBudget budget;
  return save_note_to_disk(content, filename, folder, tags, kb_dir, budget);
}

std::string note_title(std::string_view cleaned_file_name) {
  std::string title;
  title.reserve(cleaned_file_name.size());
  // One left-to-right pass: "a.mdx.md" -> "ax", and removing never forms a new ".md".
  std::size_t pos = 0;
  while (pos < cleaned_file_name.size()) {
    if (cleaned_file_name.substr(pos).starts_with(note_file::NOTE_EXTENSION)) {
      pos += note_file::NOTE_EXTENSION.size();
      continue;
    }
    // A dot that does not start ".md" stays: "v1.2-notes.md" becomes "v1.2 notes" before
    // title-casing, and "a-b.md.md" becomes "a b".
    title += cleaned_file_name[pos] == '-' ? ' ' : cleaned_file_name[pos];
    ++pos;
  }
  return text::title_case(title);
}

}  // namespace tool
