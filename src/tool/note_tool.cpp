#include "tool/note_tool.h"

#include "text/literal.h"
#include "text/unicode.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace tool {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view NOTE_EXTENSION = ".md";
constexpr std::string_view OUTSIDE_ERROR =
    "Error: Cannot save outside the designated knowledge base folder.";
// Linux gives up after 40 links in one lookup; so do we.
constexpr int MAX_SYMBOLIC_LINKS = 40;

// A failed save, with a description the user can act on.
class SaveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

text::Json string_property(const char* description) {
  return text::Json{{"type", "string"}, {"description", description}};
}

std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

std::string system_message(int error_number) {
  return std::error_code(error_number, std::generic_category()).message();
}

// How the error descriptions name the kind of a JSON value.
std::string kind_of(const text::Json& value) {
  switch (value.type()) {
    case text::Json::value_t::null:
      return "null";
    case text::Json::value_t::boolean:
      return "a boolean";
    case text::Json::value_t::string:
      return "a text";
    case text::Json::value_t::array:
      return "a list";
    case text::Json::value_t::object:
      return "an object";
    case text::Json::value_t::number_integer:
    case text::Json::value_t::number_unsigned:
    case text::Json::value_t::number_float:
      return "a number";
    default:
      return "an unknown value";
  }
}

const std::string& text_argument(const text::Json& value, const char* what) {
  if (!value.is_string()) {
    throw SaveError(std::string(what) + " must be a text, not " + kind_of(value));
  }
  return value.get_ref<const std::string&>();
}

// ---- Tags

text::Literal text_literal(std::string_view value) {
  text::Literal literal;
  literal.kind = text::Literal::Kind::Text;
  literal.text = std::string(value);
  return literal;
}

// A tag value given as JSON, in the form whose text form the cleaning reads. An object nested
// in the list becomes the list of its names and values, which cleans to the same words as its
// display form would.
text::Literal json_literal(const text::Json& value, std::size_t depth) {
  if (depth > text::MAX_LITERAL_DEPTH) {
    throw std::invalid_argument("the tags are nested too deeply");
  }
  text::Literal literal;
  switch (value.type()) {
    case text::Json::value_t::string:
      return text_literal(value.get_ref<const std::string&>());
    case text::Json::value_t::boolean:
      literal.kind = text::Literal::Kind::Boolean;
      literal.text = value.get<bool>() ? "True" : "False";
      return literal;
    case text::Json::value_t::number_integer:
    case text::Json::value_t::number_unsigned:
    case text::Json::value_t::number_float:
      literal.kind = text::Literal::Kind::Number;
      literal.text = value.is_number_float() ? text::number_display_form(value.get<double>())
                                             : text::dump_json(value);
      return literal;
    case text::Json::value_t::array:
    case text::Json::value_t::object:
      literal.kind = text::Literal::Kind::List;
      for (const auto& [name, element] : value.items()) {
        if (value.is_object()) {
          literal.items.push_back(text_literal(name));
        }
        literal.items.push_back(json_literal(element, depth + 1));
      }
      return literal;
    default:
      literal.text = "None";
      return literal;
  }
}

// Splits at "," and keeps the trimmed, non-empty pieces.
std::vector<text::Literal> split_tags(std::string_view list) {
  std::vector<text::Literal> pieces;
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view piece = text::trim_whitespace(list.substr(0, comma));
    if (!piece.empty()) {
      pieces.push_back(text_literal(piece));
    }
    if (comma == std::string_view::npos) {
      return pieces;
    }
    list.remove_prefix(comma + 1);
  }
}

std::vector<text::Literal> tags_from_text(std::string_view raw) {
  const std::string_view trimmed = text::trim_whitespace(raw);
  if (!trimmed.starts_with('[') || !trimmed.ends_with(']')) {
    return split_tags(trimmed);
  }
  if (std::optional<text::Literal> literal = text::read_literal(trimmed)) {
    if (literal->kind == text::Literal::Kind::List) {
      return std::move(literal->items);
    }
    return {text_literal(trimmed)};  // e.g. "['a'], ['b']", a pair: one tag
  }
  // Not a literal, e.g. "[x, y]": drop the brackets at both ends and split.
  const std::size_t first = trimmed.find_first_not_of("[]");
  if (first == std::string_view::npos) {
    return {};
  }
  const std::size_t last = trimmed.find_last_not_of("[]");
  return split_tags(trimmed.substr(first, last + 1 - first));
}

std::vector<text::Literal> tag_values(const text::Json& tags) {
  if (tags.is_string()) {
    return tags_from_text(tags.get_ref<const std::string&>());
  }
  if (tags.is_array()) {
    return std::move(json_literal(tags, 0).items);
  }
  if (tags.is_object()) {
    std::vector<text::Literal> names;
    for (const auto& [name, value] : tags.items()) {
      names.push_back(text_literal(name));
    }
    return names;
  }
  throw std::invalid_argument("the tags must be a list or a text, not " + kind_of(tags));
}

std::string format_tags(const std::vector<std::string>& tags) {
  std::string formatted;
  for (const auto& tag : tags) {
    if (!formatted.empty()) {
      formatted += ", ";
    }
    formatted += "\"" + tag + "\"";
  }
  return formatted;
}

// ---- Where the note goes

// `path` made absolute with every symbolic link resolved, a dangling one included (so a link
// to a folder that does not exist yet still counts as leading wherever it points), and "." and
// ".." applied; the part that does not exist is taken as written.
fs::path resolve_path(const fs::path& path) {
  std::vector<fs::path> pending;  // components still to walk, the next one last
  for (const auto& part : path.relative_path()) {
    pending.push_back(part);
  }
  std::reverse(pending.begin(), pending.end());
  fs::path resolved = path.root_path();
  int links = 0;
  while (!pending.empty()) {
    const fs::path part = std::move(pending.back());
    pending.pop_back();
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == "..") {
      resolved = resolved.parent_path();
      continue;
    }
    const fs::path candidate = resolved / part;
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(candidate, error))) {
      resolved = candidate;  // a real folder, or nothing yet
      continue;
    }
    if (++links > MAX_SYMBOLIC_LINKS) {
      throw SaveError("too many levels of symbolic links in " + quoted(path));
    }
    const fs::path target = fs::read_symlink(candidate, error);
    if (error) {
      throw SaveError("cannot read the link " + quoted(candidate) + ": " + error.message());
    }
    if (target.is_absolute()) {
      resolved = target.root_path();
    }
    const std::size_t end = pending.size();
    for (const auto& target_part : target.relative_path()) {
      pending.push_back(target_part);
    }
    std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(end), pending.end());
  }
  return resolved;
}

// `kb_dir` without a trailing separator, so that paths compare by components.
fs::path normal_folder(const fs::path& folder) {
  fs::path normal = fs::absolute(folder).lexically_normal();
  if (normal.filename().empty() && normal != normal.root_path()) {
    normal = normal.parent_path();
  }
  return normal;
}

bool is_within(const fs::path& inner, const fs::path& outer) {
  const auto mismatch = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return mismatch.first == outer.end();
}

void create_folders(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (!error) {
    return;
  }
  // create_directories only says "File exists" or "Not a directory" when a file is in the way;
  // name the file.
  fs::path prefix;
  for (const auto& part : folder) {
    prefix /= part;
    std::error_code ignored;
    const fs::file_status status = fs::status(prefix, ignored);
    if (fs::exists(status) && !fs::is_directory(status)) {
      throw SaveError("cannot create the folder " + quoted(folder) + ": " + quoted(prefix) +
                      " is a file, not a folder");
    }
  }
  throw SaveError("cannot create the folder " + quoted(folder) + ": " + error.message());
}

// ---- Writing

// The temporary file of one save, removed unless it was renamed into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(const fs::path& folder) {
    static std::atomic<std::uint64_t> counter{0};
    int error_number = 0;
    for (int attempt = 0; attempt < 100 && m_fd < 0; ++attempt) {
      // Hidden and without the note extension, so it never passes for a note; unique per
      // process and save, and O_EXCL steps over any left behind by a crash.
      m_path = folder / (".save-note-" + std::to_string(::getpid()) + "-" +
                         std::to_string(counter.fetch_add(1)) + ".tmp");
      m_fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
      error_number = errno;
      if (m_fd < 0 && error_number != EEXIST) {
        break;
      }
    }
    if (m_fd < 0) {
      throw SaveError("cannot create a file in " + quoted(folder) + ": " +
                      system_message(error_number));
    }
  }
  ~TemporaryFile() {
    if (m_fd >= 0) {
      ::close(m_fd);
    }
    if (!m_committed) {
      ::unlink(m_path.c_str());
    }
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // Writes all of `bytes`, flushes them to the disk and renames the file to `final_path`.
  // Throws SaveError naming `final_path`; the temporary file is then removed.
  void commit(std::string_view bytes, const fs::path& final_path) {
    while (!bytes.empty()) {
      const ssize_t written = ::write(m_fd, bytes.data(), bytes.size());
      if (written < 0 && errno == EINTR) {
        continue;
      }
      if (written <= 0) {
        fail(final_path, written < 0 ? errno : EIO);
      }
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    // Flushed before the rename, so a crash leaves the old note or the whole new one.
    if (::fsync(m_fd) != 0 && errno != EINVAL) {
      fail(final_path, errno);
    }
    const int closed = ::close(m_fd);
    m_fd = -1;
    if (closed != 0) {
      fail(final_path, errno);
    }
    if (::rename(m_path.c_str(), final_path.c_str()) != 0) {
      fail(final_path, errno);
    }
    m_committed = true;
  }

 private:
  [[noreturn]] static void fail(const fs::path& final_path, int error_number) {
    if (error_number == EISDIR) {
      throw SaveError("cannot write " + quoted(final_path) +
                      ": a folder of that name is in the way");
    }
    throw SaveError("cannot write " + quoted(final_path) + ": " + system_message(error_number));
  }

  fs::path m_path;
  int m_fd = -1;
  bool m_committed = false;
};

void sync_folder(const fs::path& folder) {
  // Makes the rename itself durable; a failure here loses nothing already written.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

std::string note_text(const std::string& folder, const std::vector<std::string>& tags,
                      const std::string& title, std::string_view content) {
  std::string note =
      "---\ncategory: " + folder + "\ntags: [" + format_tags(tags) + "]\n---\n# " + title + "\n\n";
  note.append(text::trim_whitespace(content));
  note += '\n';
  return note;
}

std::string save_note(const text::Json& content, const text::Json& filename,
                      const text::Json& folder, const text::Json& tags, const fs::path& kb_dir) {
  std::vector<std::string> cleaned_tags;
  try {
    cleaned_tags = clean_tags(tags);
  } catch (const std::invalid_argument& error) {
    throw SaveError(error.what());
  }
  const std::string folder_name = clean_folder_name(text_argument(folder, "the folder"));
  const std::string file_name = clean_file_name(text_argument(filename, "the file name"));

  const fs::path knowledge_base = normal_folder(kb_dir);
  const fs::path target =
      resolve_path(folder_name.empty() ? knowledge_base : knowledge_base / folder_name);
  if (!is_within(target, knowledge_base)) {
    return std::string(OUTSIDE_ERROR);
  }
  create_folders(target);

  const fs::path note_path = target / file_name;
  const std::string note = note_text(folder_name, cleaned_tags, note_title(file_name),
                                     text_argument(content, "the content"));
  TemporaryFile(target).commit(note, note_path);
  sync_folder(target);
  return "Success: Note saved successfully to " + note_path.string();
}

}  // namespace

text::Json note_tool_declaration() {
  text::Json tags{{"type", "array"},
                  {"items", {{"type", "string"}}},
                  {"description", "A list of 2-4 keywords for future organization."}};
  text::Json properties{
      {"content", string_property("The text or concept explanation to be saved.")},
      {"filename", string_property("A short, clean file name ending in .md (e.g., "
                                   "'list-comprehensions.md').")},
      {"folder", string_property("The subject folder category (e.g., 'Python', 'Machine "
                                 "Learning'). Do not include root directory paths.")},
      {"tags", std::move(tags)}};
  text::Json parameters{{"type", "object"},
                        {"properties", std::move(properties)},
                        {"required", {"content", "filename", "folder", "tags"}}};
  text::Json function{{"name", "save_note_to_disk"},
                      {"description",
                       "Saves a specific learning concept or AI answer to a local markdown file. "
                       "Only invoke when explicitly requested by user."},
                      {"parameters", std::move(parameters)}};
  return text::Json{{"type", "function"}, {"function", std::move(function)}};
}

std::string save_note_to_disk(const text::Json& content, const text::Json& filename,
                              const text::Json& folder, const text::Json& tags,
                              const fs::path& kb_dir) {
  try {
    return save_note(content, filename, folder, tags, kb_dir);
  } catch (const std::exception& error) {
    return std::string("Error saving file: ") + error.what();
  } catch (...) {
    return "Error saving file: unexpected failure";
  }
}

std::string clean_folder_name(std::string_view folder) {
  return text::keep_word_characters(folder, "-");
}

std::string clean_file_name(std::string_view filename) {
  std::string cleaned = text::keep_word_characters(filename, ".-");
  if (!cleaned.ends_with(NOTE_EXTENSION)) {
    cleaned += NOTE_EXTENSION;
  }
  return cleaned;
}

std::string note_title(std::string_view cleaned_file_name) {
  std::string title;
  title.reserve(cleaned_file_name.size());
  // One left-to-right pass: "a.mdx.md" -> "ax", and removing never forms a new ".md".
  std::size_t pos = 0;
  while (pos < cleaned_file_name.size()) {
    if (cleaned_file_name.substr(pos).starts_with(NOTE_EXTENSION)) {
      pos += NOTE_EXTENSION.size();
      continue;
    }
    title += cleaned_file_name[pos] == '-' ? ' ' : cleaned_file_name[pos];
    ++pos;
  }
  return text::title_case(title);
}

std::vector<std::string> clean_tags(const text::Json& tags) {
  std::vector<std::string> cleaned;
  for (const text::Literal& value : tag_values(tags)) {
    std::string tag = text::keep_word_characters(text::text_form(value), "-");
    if (!tag.empty()) {
      cleaned.push_back(std::move(tag));
    }
  }
  return cleaned;
}

}  // namespace tool
