#include "notes/knowledge_base.h"

#include "note_file/note_file.h"
#include "notes/front_matter_table.h"
#include "notes/search.h"
#include "text/path.h"
#include "text/unicode.h"
#include "text/unique_fd.h"
#include "text/utf8.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace notes {

namespace fs = std::filesystem;

namespace {

using note_file::FrontMatter;
using note_file::FrontMatterField;
using note_file::MAX_NOTE_FILE_BYTES;
using note_file::NOTE_EXTENSION;

// How much of a note over MAX_NOTE_FILE_BYTES is read for its front matter and heading.
constexpr std::size_t HEAD_BYTES = 64 * 1024;
// How much a listing reads first: the note tool's header and heading fit many times over.
constexpr std::size_t LISTING_HEAD_BYTES = 4096;
// Folders are opened one at a time from the one above, never through a link; a note is opened
// the same way, without waiting for a writer should it be a named pipe by then.
constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int NOTE_FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

bool is_hidden(std::string_view name) {
  return name.starts_with('.');
}

bool is_note_name(std::string_view name) {
  return !is_hidden(name) && name.size() > NOTE_EXTENSION.size() && name.ends_with(NOTE_EXTENSION);
}

// A name the note tool gives when the one it was asked for cleans to nothing but dots before
// the extension (".md" for an empty one).
bool is_dot_note_name(std::string_view name) {
  return is_hidden(name) && name.ends_with(NOTE_EXTENSION);
}

// The components of `inner` after those of `outer`, or nullopt when `inner` is not inside it.
std::optional<std::vector<std::string>> components_within(const fs::path& inner,
                                                          const fs::path& outer) {
  const auto below = text::components_below(inner, outer);
  if (!below) {
    return std::nullopt;
  }
  std::vector<std::string> rest;
  rest.reserve(below->size());
  for (const fs::path& part : *below) {
    rest.push_back(part.string());
  }
  return rest;
}

// True when `components` name a note: at most MAX_NOTE_FOLDERS folders, none hidden or special,
// valid UTF-8, ".md" at the end; a dot note only where the note tool writes (see
// is_dot_note_name).
bool is_note_path(const std::vector<std::string>& components) {
  if (components.empty() || components.size() > MAX_NOTE_FOLDERS + 1) {
    return false;
  }
  const std::string& name = components.back();
  if (!text::is_valid_utf8(name) ||
      !(is_note_name(name) || (is_dot_note_name(name) && components.size() <= 2))) {
    return false;
  }
  return std::none_of(components.begin(), components.end() - 1, [](const std::string& part) {
    return part.empty() || part == "." || part == ".." || is_hidden(part) ||
           !text::is_valid_utf8(part);
  });
}

std::string join(const std::vector<std::string>& components, std::size_t count) {
  std::string joined;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) {
      joined += '/';
    }
    joined += components[i];
  }
  return joined;
}

NoteFile make_note(fs::path file, const std::vector<std::string>& components) {
  NoteFile note;
  note.file = std::move(file);
  note.path = join(components, components.size());
  note.folder = join(components, components.size() - 1);
  note.name = components.back();
  return note;
}

// Size and time from a stat(2) record; false when it is not a regular file.
bool take_status(NoteFile& note, const struct stat& info) {
  if (!S_ISREG(info.st_mode)) {
    return false;
  }
  note.bytes = static_cast<std::uintmax_t>(info.st_size);
  note.modified_seconds = info.st_mtim.tv_sec;
  note.modified_nanoseconds = info.st_mtim.tv_nsec;
  return true;
}

// `kb_dir` without "." or ".." parts and without a trailing separator, so paths compare by
// components.
fs::path normal_root(const fs::path& kb_dir) {
  fs::path root = kb_dir.lexically_normal();
  if (root.filename().empty() && root != root.root_path()) {
    root = root.parent_path();
  }
  return root;
}

// The knowledge base, open: only while it is a folder, not a link put in its place. Its parents
// were resolved at start-up and are the user's own.
text::UniqueFd open_root(const fs::path& root) {
  const text::UniqueFd parent(
      ::open(root.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) {
    return {};
  }
  return text::UniqueFd(::openat(parent.get(), root.filename().c_str(), FOLDER_FLAGS));
}

// The note whose resolved path is `note.file`, opened from the open knowledge base `root_fd`
// one folder at a time, none of them (nor the file) a link: a folder or note swapped for a link
// since it was looked at is refused wherever the link leads. The descriptor is the one the
// note is read from; `note` takes its size and time. An invalid descriptor when it is no longer
// a regular file inside, with `error_number` set.
text::UniqueFd open_note(const fs::path& root, int root_fd, NoteFile& note, int& error_number) {
  const auto components = components_within(note.file, root);
  if (!components || components->empty()) {
    error_number = ENOENT;
    return {};
  }
  text::UniqueFd folder;
  int at = root_fd;
  for (std::size_t i = 0; i + 1 < components->size(); ++i) {
    folder.reset(::openat(at, (*components)[i].c_str(), FOLDER_FLAGS));
    if (!folder) {
      error_number = errno;
      return {};
    }
    at = folder.get();
  }
  text::UniqueFd file(::openat(at, components->back().c_str(), NOTE_FLAGS));
  struct stat info {};
  if (!file || ::fstat(file.get(), &info) != 0) {
    error_number = errno;
    return {};
  }
  if (!take_status(note, info)) {
    error_number = ENOENT;
    return {};
  }
  return file;
}

// The note named `components` that the path `named` (below `root`, links followed) leads to,
// open: nullopt unless it resolves to a note inside the knowledge base. A dot note counts only
// as itself, never through a link.
std::optional<NoteFile> resolve_note(const fs::path& root, int root_fd, const fs::path& named,
                                     const std::vector<std::string>& components,
                                     text::UniqueFd& fd) {
  std::error_code error;
  fs::path resolved = fs::canonical(named, error);
  if (error) {
    return std::nullopt;
  }
  const auto inside = components_within(resolved, root);
  if (!inside || !is_note_path(*inside) ||
      (is_hidden(components.back()) && *inside != components)) {
    return std::nullopt;
  }
  NoteFile note = make_note(std::move(resolved), components);
  int error_number = 0;
  fd = open_note(root, root_fd, note, error_number);
  if (!fd) {
    return std::nullopt;
  }
  return note;
}

bool stop_requested(const StopCheck& should_stop) {
  return should_stop && should_stop();
}

// A walk of the knowledge base through descriptors: each folder is opened from the one above
// it without following a link, so a folder swapped for a link is never walked into.
struct Walk {
  fs::path root;
  int root_fd = -1;
  const StopCheck& should_stop;
  std::vector<NoteFile> found;
  bool stopped = false;
};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The type of `entry` of the open folder `at`, with its status in `info` when it had to be
// looked at (a regular file's always is); nullopt when it could not be.
std::optional<unsigned char> entry_type(int at, const dirent& entry, struct stat& info) {
  const unsigned char type = entry.d_type;
  if (type != DT_UNKNOWN && type != DT_REG) {
    return type;
  }
  if (::fstatat(at, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }
  return S_ISDIR(info.st_mode)   ? DT_DIR
         : S_ISLNK(info.st_mode) ? DT_LNK
         : S_ISREG(info.st_mode) ? DT_REG
                                 : DT_UNKNOWN;
}

void walk_folder(Walk& walk, int folder_fd, std::vector<std::string>& prefix);

// Walks the folder `entry` of the open folder `at`, unless it is hidden or one too deep.
void walk_subfolder(Walk& walk, int at, const dirent& entry, std::vector<std::string>& prefix) {
  const std::string_view name = entry.d_name;
  if (is_hidden(name) || prefix.size() >= MAX_NOTE_FOLDERS) {
    return;
  }
  const int child = ::openat(at, entry.d_name, FOLDER_FLAGS);
  if (child >= 0) {
    prefix.emplace_back(name);
    walk_folder(walk, child, prefix);
    prefix.pop_back();
  }
}

// Adds the file or link named `components` below the knowledge base, of type `type` and status
// `info`, to what `walk` found when it is a note or a link that resolves to one.
void take_entry(Walk& walk, unsigned char type, const struct stat& info,
                const std::vector<std::string>& components) {
  fs::path named = walk.root;
  for (const std::string& part : components) {
    named /= part;
  }
  if (type == DT_REG && is_note_path(components)) {
    // Reached without following a link from the open root: the path is already resolved.
    NoteFile note = make_note(std::move(named), components);
    if (take_status(note, info)) {
      walk.found.push_back(std::move(note));
    }
  } else if (type == DT_LNK && !is_hidden(components.back()) && is_note_path(components)) {
    // A link that resolves to a note is listed under its own name; folders it leads to are
    // not walked.
    text::UniqueFd fd;
    if (std::optional<NoteFile> note =
            resolve_note(walk.root, walk.root_fd, named, components, fd)) {
      walk.found.push_back(std::move(*note));
    }
  }
}

// Walks the open folder `folder_fd` (taken over) named by `prefix` below the knowledge base.
void walk_folder(Walk& walk, int folder_fd, std::vector<std::string>& prefix) {
  const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(folder_fd));
  if (!dir) {
    ::close(folder_fd);
    return;
  }
  const int at = ::dirfd(dir.get());
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    if (stop_requested(walk.should_stop)) {
      walk.stopped = true;
      return;
    }
    if (!text::is_valid_utf8(name)) {
      continue;
    }
    struct stat info {};
    const std::optional<unsigned char> type = entry_type(at, *entry, info);
    if (!type) {
      continue;
    }
    if (*type == DT_DIR) {
      walk_subfolder(walk, at, *entry, prefix);
      if (walk.stopped) {
        return;
      }
      continue;
    }
    prefix.emplace_back(name);
    take_entry(walk, *type, info, prefix);
    prefix.pop_back();
  }
}

// Every note found by `walk` from the open root, newest first; `stopped` when told to stop.
std::vector<NoteFile> find_open(const fs::path& root, int root_fd, const StopCheck& should_stop,
                                bool& stopped) {
  Walk walk{root, root_fd, should_stop, {}, false};
  std::vector<std::string> prefix;
  const int fd = ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
  if (fd >= 0) {
    walk_folder(walk, fd, prefix);
  }
  stopped = walk.stopped;
  std::sort(walk.found.begin(), walk.found.end(), [](const NoteFile& a, const NoteFile& b) {
    if (a.modified_seconds != b.modified_seconds) {
      return a.modified_seconds > b.modified_seconds;
    }
    if (a.modified_nanoseconds != b.modified_nanoseconds) {
      return a.modified_nanoseconds > b.modified_nanoseconds;
    }
    return a.path < b.path;
  });
  return std::move(walk.found);
}

// The note at `segments`, open in `fd`, or nullopt (see locate_note).
std::optional<NoteFile> locate_open(const fs::path& root, int root_fd,
                                    const std::vector<std::string>& segments, text::UniqueFd& fd) {
  if (!is_note_path(segments)) {
    return std::nullopt;
  }
  fs::path named = root;
  for (const std::string& segment : segments) {
    if (segment.find('/') != std::string::npos || segment.find('\0') != std::string::npos) {
      return std::nullopt;
    }
    named /= segment;
  }
  return resolve_note(root, root_fd, named, segments, fd);
}

// Reads from `fd` until `out` holds `limit` bytes or the file ends; false on a read error.
bool read_more(int fd, std::size_t limit, std::string& out, int& error_number) {
  std::size_t filled = out.size();
  out.resize(std::max(limit, filled));
  while (filled < limit) {
    const ssize_t got = ::read(fd, out.data() + filled, limit - filled);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      error_number = errno;
      out.clear();
      return false;
    }
    if (got == 0) {
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  out.resize(filled);
  return true;
}

std::size_t read_limit(const NoteFile& note) {
  return note.bytes > MAX_NOTE_FILE_BYTES ? HEAD_BYTES : static_cast<std::size_t>(note.bytes);
}

std::string format_time(std::int64_t seconds, const char* format, bool local) {
  const auto time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  if ((local ? ::localtime_r(&time, &parts) : ::gmtime_r(&time, &parts)) == nullptr) {
    return {};
  }
  char buffer[32];
  const std::size_t length = std::strftime(buffer, sizeof buffer, format, &parts);
  return std::string(buffer, length);
}

std::string first_value(const FrontMatterField& field) {
  std::string joined;
  for (const std::string& value : field.values) {
    if (!joined.empty()) {
      joined += ", ";
    }
    joined += value;
  }
  return joined;
}

// `value` cut to `limit` characters, with "…" where it was cut.
std::string bounded(std::string_view value, std::size_t limit) {
  std::size_t end = 0;
  for (std::size_t count = 0; end < value.size() && count < limit; ++count) {
    text::decode_code_point(value, end);
  }
  if (end >= value.size()) {
    return std::string(value);
  }
  std::string cut(value.substr(0, end));
  cut += "…";
  return cut;
}

text::Json tags_of(const FrontMatterField& field) {
  text::Json tags = text::Json::array();
  const auto add = [&tags](std::string_view tag) {
    tags.push_back(bounded(tag, MAX_TAG_CHARACTERS));
    return tags.size() < MAX_RECORD_TAGS;
  };
  for (const std::string& value : field.values) {
    if (field.is_list) {
      if (!add(value)) {
        break;
      }
      continue;
    }
    std::string_view rest = value;  // "tags: a, b" written by hand
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view tag = text::trim_whitespace(rest.substr(0, comma));
      if (!tag.empty() && !add(tag)) {
        return tags;
      }
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
  }
  return tags;
}

text::Json record_of(const NoteFile& note, const note_file::ParsedNote& parts) {
  const FrontMatterField* category =
      note_file::find_field(parts.front_matter, note_file::CATEGORY_FIELD);
  const FrontMatterField* tags = note_file::find_field(parts.front_matter, note_file::TAGS_FIELD);
  const FrontMatterField* date = note_file::find_field(parts.front_matter, note_file::DATE_FIELD);
  std::string date_text =
      date != nullptr ? bounded(first_value(*date), MAX_RECORD_TEXT_CHARACTERS) : std::string();
  if (date_text.empty()) {
    date_text = format_time(note.modified_seconds, "%Y-%m-%d", true);
  }
  return text::Json{
      {"folder", note.folder},
      {"file", note.name},
      {"path", note.path},
      {"title",
       parts.title ? text::Json(bounded(*parts.title, MAX_RECORD_TEXT_CHARACTERS)) : text::Json()},
      {"category", category != nullptr
                       ? text::Json(bounded(first_value(*category), MAX_RECORD_TEXT_CHARACTERS))
                       : text::Json()},
      {"tags", tags != nullptr ? tags_of(*tags) : text::Json()},
      {"date", std::move(date_text)},
      {"bytes", note.bytes},
      {"modified", format_time(note.modified_seconds, "%Y-%m-%dT%H:%M:%SZ", false)}};
}

// Whether a name or tag of the note holds the query.
bool names_match(const NoteFile& note, const note_file::ParsedNote& parts,
                 std::string_view folded_query, std::string& scratch) {
  const auto holds = [&](std::string_view value) {
    return contains_folded(value, folded_query, scratch);
  };
  if ((parts.title && holds(*parts.title)) || holds(note.folder) || holds(note.name)) {
    return true;
  }
  for (const std::string_view name : {note_file::TAGS_FIELD, note_file::CATEGORY_FIELD}) {
    if (const FrontMatterField* field = note_file::find_field(parts.front_matter, name)) {
      if (std::any_of(field->values.begin(), field->values.end(), holds)) {
        return true;
      }
    }
  }
  return false;
}

std::string too_large_error(const NoteFile& note) {
  return "The note " + note.path + " is larger than " + note_file::max_note_file_size_text() +
         ", too large to show here: open it in a text editor";
}

// The byte written as the two hex digits at `hex`, or nullopt.
std::optional<char> hex_byte(std::string_view hex) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
  if (hex.size() != 2 || error != std::errc() || end != hex.data() + hex.size()) {
    return std::nullopt;
  }
  return static_cast<char>(value);
}

}  // namespace

std::vector<NoteFile> find_notes(const fs::path& kb_dir, const StopCheck& should_stop) {
  const fs::path root = normal_root(kb_dir);
  const text::UniqueFd root_fd = open_root(root);
  if (!root_fd) {
    return {};
  }
  bool stopped = false;
  return find_open(root, root_fd.get(), should_stop, stopped);
}

std::optional<NoteFile> locate_note(const fs::path& kb_dir,
                                    const std::vector<std::string>& segments) {
  const fs::path root = normal_root(kb_dir);
  const text::UniqueFd root_fd = open_root(root);
  text::UniqueFd fd;
  return root_fd ? locate_open(root, root_fd.get(), segments, fd) : std::nullopt;
}

std::optional<std::vector<std::string>> decode_path_segments(std::string_view raw_path) {
  std::vector<std::string> segments(1);
  for (std::size_t i = 0; i < raw_path.size(); ++i) {
    char c = raw_path[i];
    if (c == '/') {
      segments.emplace_back();
      continue;
    }
    if (c == '%') {
      const std::optional<char> byte = hex_byte(raw_path.substr(i + 1, 2));
      if (!byte) {
        return std::nullopt;
      }
      c = *byte;
      i += 2;
      if (c == '/' || c == '\\' || c == '\0') {
        return std::nullopt;
      }
    } else if (c == '\\' || c == '\0') {
      return std::nullopt;
    }
    segments.back() += c;
  }
  if (std::any_of(segments.begin(), segments.end(),
                  [](const std::string& segment) { return segment.empty(); })) {
    return std::nullopt;
  }
  return segments;
}

text::Json note_record(const NoteFile& note, std::string_view markdown) {
  return record_of(note, note_file::parse(markdown));
}

text::Json list_notes(const fs::path& kb_dir, std::string_view query,
                      const StopCheck& should_stop) {
  const std::string folded_query = text::fold_case(text::trim_whitespace(query));
  text::Json records = text::Json::array();
  const fs::path root = normal_root(kb_dir);
  const text::UniqueFd root_fd = open_root(root);
  bool stopped = false;
  const std::vector<NoteFile> found =
      root_fd ? find_open(root, root_fd.get(), should_stop, stopped) : std::vector<NoteFile>{};
  std::string markdown;
  std::string scratch;
  for (NoteFile note : found) {
    if (stopped || stop_requested(should_stop)) {
      stopped = true;
      break;
    }
    int error_number = 0;
    // Read from what was opened, never by name again. A note that is no longer there, or no
    // longer a regular file inside, is listed by what its name gave.
    markdown.clear();
    const text::UniqueFd fd = open_note(root, root_fd.get(), note, error_number);
    // A listing needs only the front matter and the heading, which the note tool writes first;
    // the rest is read when it is searched or when they are not in the head.
    const std::size_t limit = read_limit(note);
    if (fd &&
        !read_more(fd.get(), folded_query.empty() ? std::min(limit, LISTING_HEAD_BYTES) : limit,
                   markdown, error_number)) {
      markdown.clear();
    }
    // A search looks at every tag; a listing record holds only the first few.
    const std::size_t max_values =
        folded_query.empty() ? MAX_RECORD_TAGS : std::numeric_limits<std::size_t>::max();
    note_file::ParsedNote parts = note_file::parse(markdown, max_values);
    if (fd && markdown.size() < limit && (!parts.title || !parts.front_matter.present)) {
      if (!read_more(fd.get(), limit, markdown, error_number)) {
        markdown.clear();
      }
      parts = note_file::parse(markdown, max_values);
    }
    if (folded_query.empty()) {
      records.push_back(record_of(note, parts));
      continue;
    }
    const bool searchable = note.bytes <= MAX_NOTE_FILE_BYTES;
    std::optional<Match> match;
    if (searchable) {
      match = find_folded(parts.body, folded_query, scratch);
    }
    if (!match && !names_match(note, parts, folded_query, scratch)) {
      continue;
    }
    text::Json record = record_of(note, parts);
    const std::string_view shown = searchable ? parts.body : std::string_view{};
    record["snippet"] = match ? snippet_around(shown, *match) : leading_snippet(shown);
    records.push_back(std::move(record));
  }
  text::Json listing{{"knowledge_base", kb_dir.string()}, {"notes", std::move(records)}};
  if (stopped) {
    listing["incomplete"] = true;
  }
  return listing;
}

NoteText read_note(const fs::path& kb_dir, const std::vector<std::string>& segments) {
  NoteText result;
  const fs::path root = normal_root(kb_dir);
  const text::UniqueFd root_fd = open_root(root);
  text::UniqueFd fd;
  std::optional<NoteFile> note =
      root_fd ? locate_open(root, root_fd.get(), segments, fd) : std::nullopt;
  if (!note) {
    result.error = std::string(NOT_FOUND_ERROR);
    return result;
  }
  result.note = std::move(*note);
  if (result.note.bytes > MAX_NOTE_FILE_BYTES) {
    result.status = ReadStatus::TooLarge;
    result.error = too_large_error(result.note);
    return result;
  }
  int error_number = 0;
  // One byte more than allowed, so a note that grew since it was looked at is caught.
  if (!read_more(fd.get(), MAX_NOTE_FILE_BYTES + 1, result.markdown, error_number)) {
    result.status = ReadStatus::Unreadable;
    result.error = "Cannot read the note " + result.note.path + ": " +
                   std::error_code(error_number, std::generic_category()).message();
    return result;
  }
  if (result.markdown.size() > MAX_NOTE_FILE_BYTES) {
    result.status = ReadStatus::TooLarge;
    result.error = too_large_error(result.note);
    result.markdown.clear();
    return result;
  }
  result.note.bytes = result.markdown.size();
  result.status = ReadStatus::Found;
  return result;
}

std::string display_markdown(std::string_view markdown) {
  const FrontMatter front_matter = note_file::read_front_matter(markdown);
  if (!front_matter.present) {
    return std::string(markdown);
  }
  std::string shown = front_matter_table(front_matter);
  if (!shown.empty()) {
    shown += '\n';
  }
  shown.append(markdown.substr(front_matter.body_offset));
  return shown;
}

}  // namespace notes
