#include "notes/knowledge_base.h"

#include "notes/front_matter.h"
#include "notes/search.h"
#include "text/path.h"
#include "text/unicode.h"
#include "text/utf8.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace notes {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view NOTE_EXTENSION = ".md";
// How much of a note over MAX_NOTE_BYTES is read for its front matter and heading.
constexpr std::size_t HEAD_BYTES = 64 * 1024;
// How much a listing reads first: the note tool's header and heading fit many times over.
constexpr std::size_t LISTING_HEAD_BYTES = 4096;

bool is_hidden(std::string_view name) {
  return name.starts_with('.');
}

bool is_note_name(std::string_view name) {
  return !is_hidden(name) && name.size() > NOTE_EXTENSION.size() && name.ends_with(NOTE_EXTENSION);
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

// True when `components` name a note: no hidden or special part, valid UTF-8, ".md" at the end.
bool is_note_path(const std::vector<std::string>& components) {
  if (components.empty() || !is_note_name(components.back())) {
    return false;
  }
  return std::none_of(components.begin(), components.end(), [](const std::string& part) {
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

// Fills size and time from stat(2); false when the file is not a regular file.
bool stat_note(NoteFile& note) {
  struct stat info {};
  if (::stat(note.file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return false;
  }
  note.bytes = static_cast<std::uintmax_t>(info.st_size);
  note.modified_seconds = info.st_mtim.tv_sec;
  note.modified_nanoseconds = info.st_mtim.tv_nsec;
  return true;
}

NoteFile make_note(fs::path file, const std::vector<std::string>& components) {
  NoteFile note;
  note.file = std::move(file);
  note.path = join(components, components.size());
  note.folder = join(components, components.size() - 1);
  note.name = components.back();
  return note;
}

// The note a link at `link` (named by `components`) stands for, when it resolves to one.
std::optional<NoteFile> resolve_link(const fs::path& root, const fs::path& link,
                                     const std::vector<std::string>& components) {
  std::error_code error;
  fs::path resolved = fs::canonical(link, error);
  if (error) {
    return std::nullopt;
  }
  const auto inside = components_within(resolved, root);
  if (!inside || !is_note_path(*inside)) {
    return std::nullopt;
  }
  NoteFile note = make_note(std::move(resolved), components);
  if (!stat_note(note)) {
    return std::nullopt;
  }
  return note;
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

// The knowledge base as it is to be walked: only when it is a folder that is still the one
// resolved at start-up (not replaced by a link to elsewhere).
bool is_walkable_root(const fs::path& root) {
  std::error_code error;
  return fs::is_directory(fs::symlink_status(root, error)) && fs::canonical(root, error) == root &&
         !error;
}

// Reads at most `limit` bytes of `file` into `out`; false when it cannot be opened or read.
bool read_bytes(const fs::path& file, std::size_t limit, std::string& out, int& error_number) {
  out.clear();
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error_number = errno;
    return false;
  }
  out.resize(limit);
  std::size_t filled = 0;
  while (filled < limit) {
    const ssize_t got = ::read(fd, out.data() + filled, limit - filled);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      error_number = errno;
      ::close(fd);
      out.clear();
      return false;
    }
    if (got == 0) {
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  ::close(fd);
  out.resize(filled);
  return true;
}

std::size_t read_limit(const NoteFile& note) {
  return note.bytes > MAX_NOTE_BYTES ? HEAD_BYTES : static_cast<std::size_t>(note.bytes);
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

text::Json tags_of(const FrontMatterField& field) {
  text::Json tags = text::Json::array();
  for (const std::string& value : field.values) {
    if (field.is_list) {
      tags.push_back(value);
      continue;
    }
    std::string_view rest = value;  // "tags: a, b" written by hand
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view tag = text::trim_whitespace(rest.substr(0, comma));
      if (!tag.empty()) {
        tags.push_back(std::string(tag));
      }
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
  }
  return tags;
}

// What a note is made of for listing and search.
struct NoteParts {
  FrontMatter front_matter;
  std::string_view body;
  std::optional<std::string> title;
};

NoteParts parts_of(std::string_view markdown) {
  NoteParts parts;
  parts.front_matter = read_front_matter(markdown);
  parts.body = markdown.substr(parts.front_matter.body_offset);
  parts.title = first_heading(parts.body);
  return parts;
}

text::Json record_of(const NoteFile& note, const NoteParts& parts) {
  const FrontMatterField* category = find_field(parts.front_matter, "category");
  const FrontMatterField* tags = find_field(parts.front_matter, "tags");
  const FrontMatterField* date = find_field(parts.front_matter, "date");
  std::string date_text = date != nullptr ? first_value(*date) : std::string();
  if (date_text.empty()) {
    date_text = format_time(note.modified_seconds, "%Y-%m-%d", true);
  }
  return text::Json{
      {"folder", note.folder},
      {"file", note.name},
      {"path", note.path},
      {"title", parts.title ? text::Json(*parts.title) : text::Json()},
      {"category", category != nullptr ? text::Json(first_value(*category)) : text::Json()},
      {"tags", tags != nullptr ? tags_of(*tags) : text::Json()},
      {"date", std::move(date_text)},
      {"bytes", note.bytes},
      {"modified", format_time(note.modified_seconds, "%Y-%m-%dT%H:%M:%SZ", false)}};
}

// Whether a name or tag of the note holds the query.
bool names_match(const NoteFile& note, const NoteParts& parts, std::string_view folded_query,
                 std::string& scratch) {
  const auto holds = [&](std::string_view value) {
    return contains_folded(value, folded_query, scratch);
  };
  if ((parts.title && holds(*parts.title)) || holds(note.folder) || holds(note.name)) {
    return true;
  }
  for (const char* name : {"tags", "category"}) {
    if (const FrontMatterField* field = find_field(parts.front_matter, name)) {
      if (std::any_of(field->values.begin(), field->values.end(), holds)) {
        return true;
      }
    }
  }
  return false;
}

std::string too_large_error(const NoteFile& note) {
  return "The note " + note.path +
         " is larger than 1 MiB, too large to show here: open it in a "
         "text editor";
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

std::vector<NoteFile> find_notes(const fs::path& kb_dir) {
  std::vector<NoteFile> found;
  const fs::path root = normal_root(kb_dir);
  if (!is_walkable_root(root)) {
    return found;
  }
  std::error_code error;
  fs::recursive_directory_iterator walk(root, fs::directory_options::skip_permission_denied, error);
  const fs::recursive_directory_iterator end;
  const std::size_t prefix = root.native().size() + 1;
  for (; !error && walk != end; walk.increment(error)) {
    const fs::directory_entry& entry = *walk;
    const std::string& full = entry.path().native();
    const std::string_view name = std::string_view(full).substr(full.rfind('/') + 1);
    std::error_code kind_error;
    const bool link = entry.is_symlink(kind_error);
    if (is_hidden(name) || !text::is_valid_utf8(name)) {
      if (!link && entry.is_directory(kind_error)) {
        walk.disable_recursion_pending();
      }
      continue;
    }
    if (!is_note_name(name)) {
      continue;  // folders are walked into; links to folders are not
    }
    std::vector<std::string> components;
    for (const auto& part : fs::path(full.substr(prefix))) {
      components.push_back(part.string());
    }
    if (!is_note_path(components)) {
      continue;
    }
    if (link) {
      if (std::optional<NoteFile> note = resolve_link(root, entry.path(), components)) {
        found.push_back(std::move(*note));
      }
      continue;
    }
    // Reached without following a link from a resolved root: the path is already resolved.
    NoteFile note = make_note(entry.path(), components);
    if (stat_note(note)) {
      found.push_back(std::move(note));
    }
  }
  std::sort(found.begin(), found.end(), [](const NoteFile& a, const NoteFile& b) {
    if (a.modified_seconds != b.modified_seconds) {
      return a.modified_seconds > b.modified_seconds;
    }
    if (a.modified_nanoseconds != b.modified_nanoseconds) {
      return a.modified_nanoseconds > b.modified_nanoseconds;
    }
    return a.path < b.path;
  });
  return found;
}

std::optional<NoteFile> locate_note(const fs::path& kb_dir,
                                    const std::vector<std::string>& segments) {
  const fs::path root = normal_root(kb_dir);
  if (!is_note_path(segments) || !is_walkable_root(root)) {
    return std::nullopt;
  }
  fs::path named = root;
  for (const std::string& segment : segments) {
    if (segment.find('/') != std::string::npos || segment.find('\0') != std::string::npos) {
      return std::nullopt;
    }
    named /= segment;
  }
  return resolve_link(root, named, segments);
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
  return record_of(note, parts_of(markdown));
}

text::Json list_notes(const fs::path& kb_dir, std::string_view query) {
  const std::string folded_query = text::fold_case(text::trim_whitespace(query));
  text::Json records = text::Json::array();
  std::string markdown;
  std::string scratch;
  for (const NoteFile& note : find_notes(kb_dir)) {
    int error_number = 0;
    // A listing needs only the front matter and the heading, which the note tool writes first;
    // the rest is read when it is searched or when they are not in the head.
    const std::size_t limit = read_limit(note);
    if (!read_bytes(note.file, folded_query.empty() ? std::min(limit, LISTING_HEAD_BYTES) : limit,
                    markdown, error_number)) {
      markdown.clear();
    }
    NoteParts parts = parts_of(markdown);
    if (markdown.size() < limit && (!parts.title || !parts.front_matter.present)) {
      if (!read_bytes(note.file, limit, markdown, error_number)) {
        markdown.clear();
      }
      parts = parts_of(markdown);
    }
    if (folded_query.empty()) {
      records.push_back(record_of(note, parts));
      continue;
    }
    const bool searchable = note.bytes <= MAX_NOTE_BYTES;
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
  return text::Json{{"knowledge_base", kb_dir.string()}, {"notes", std::move(records)}};
}

NoteText read_note(const fs::path& kb_dir, const std::vector<std::string>& segments) {
  NoteText result;
  std::optional<NoteFile> note = locate_note(kb_dir, segments);
  if (!note) {
    result.error = std::string(NOT_FOUND_ERROR);
    return result;
  }
  result.note = std::move(*note);
  if (result.note.bytes > MAX_NOTE_BYTES) {
    result.status = ReadStatus::TooLarge;
    result.error = too_large_error(result.note);
    return result;
  }
  int error_number = 0;
  // One byte more than allowed, so a note that grew since it was looked at is caught.
  if (!read_bytes(result.note.file, MAX_NOTE_BYTES + 1, result.markdown, error_number)) {
    result.status = ReadStatus::Unreadable;
    result.error = "Cannot read the note " + result.note.path + ": " +
                   std::error_code(error_number, std::generic_category()).message();
    return result;
  }
  if (result.markdown.size() > MAX_NOTE_BYTES) {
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
  const FrontMatter front_matter = read_front_matter(markdown);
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
