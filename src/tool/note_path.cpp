#include "tool/note_path.h"

#include "note_file/note_file.h"
#include "text/path.h"
#include "text/unicode.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <vector>

namespace tool {

namespace fs = std::filesystem;

namespace {

// Linux gives up after 40 links in one lookup; so do we.
constexpr int MAX_SYMBOLIC_LINKS = 40;
constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

[[noreturn]] void folder_error(const fs::path& target, const std::string& why) {
  throw std::runtime_error("cannot create the folder " + quoted(target) + ": " + why);
}

[[noreturn]] void folder_error(const fs::path& target, const fs::path& at, int error_number) {
  if (error_number == ENOTDIR) {
    folder_error(target, quoted(at) + " is a file, not a folder");
  }
  folder_error(target, std::error_code(error_number, std::generic_category()).message());
}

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
    // One readlink both asks "a link?" and reads it, so a link swapped in or out meanwhile
    // cannot be seen as one thing and read as another.
    std::error_code error;
    const fs::path target = fs::read_symlink(candidate, error);
    if (error) {
      resolved = candidate;  // a real folder (EINVAL), or nothing yet
      continue;
    }
    if (++links > MAX_SYMBOLIC_LINKS) {
      throw std::runtime_error("too many levels of symbolic links in " + quoted(path));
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

// Creates `folder` and its parents; they lie above the knowledge base, where links are the
// user's own and are followed.
void create_folders(const fs::path& folder, const fs::path& target) {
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
      folder_error(target, prefix, ENOTDIR);
    }
  }
  folder_error(target, error.message());
}

// Opens the folder `name` in the open folder `parent`, creating it when missing, never through
// a symbolic link: std::nullopt when `name` is one (it may lead anywhere). `shown` is its path
// for the error texts, `target` the folder the save wants.
std::optional<UniqueFd> open_child_folder(int parent, const fs::path& name, const fs::path& shown,
                                          const fs::path& target) {
  for (bool made = false;; made = true) {
    UniqueFd folder(::openat(parent, name.c_str(), FOLDER_FLAGS | O_NOFOLLOW));
    if (folder) {
      return folder;
    }
    int error_number = errno;
    if (error_number == ENOENT && !made) {
      // EEXIST: made by someone else meanwhile, perhaps as a link, which the next open sees.
      if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) {
        folder_error(target, shown, errno);
      }
      continue;
    }
    // O_NOFOLLOW | O_DIRECTORY says ENOTDIR for a link and for a file alike (ELOOP on some
    // kernels for a link). A link now, or a folder again after being a link at the open: swapped
    // meanwhile, so refused.
    struct stat status {};
    if ((error_number == ENOTDIR || error_number == ELOOP) &&
        ::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        (S_ISLNK(status.st_mode) || S_ISDIR(status.st_mode))) {
      return std::nullopt;
    }
    folder_error(target, shown, error_number);
  }
}

}  // namespace

std::string clean_name(std::string_view name, std::string_view also_keep) {
  return text::replace_line_breaks(text::keep_word_characters(name, also_keep));
}

std::string clean_folder_name(std::string_view folder) {
  return clean_name(folder, "-");
}

std::string clean_file_name(std::string_view filename) {
  std::string cleaned = clean_name(filename, ".-");
  if (!cleaned.ends_with(note_file::NOTE_EXTENSION)) {
    cleaned += note_file::NOTE_EXTENSION;
  }
  return cleaned;
}

std::optional<NoteFolder> open_note_folder(const fs::path& kb_dir, const std::string& folder_name) {
  const fs::path knowledge_base = normal_folder(kb_dir);
  // Where the folder's path leads now, links followed: the answer to "inside or not", and the
  // path the note is reported at. Nothing is created before it is known to be inside.
  const fs::path target =
      resolve_path(folder_name.empty() ? knowledge_base : knowledge_base / folder_name);
  const std::optional<std::vector<fs::path>> below = text::components_below(target, knowledge_base);
  if (!below) {
    return std::nullopt;
  }

  // The knowledge base's parents were resolved at start-up; the knowledge base itself must
  // still be a real folder, not a link put in its place.
  create_folders(knowledge_base.parent_path(), target);
  UniqueFd parent(::open(knowledge_base.parent_path().c_str(), FOLDER_FLAGS));
  if (!parent) {
    folder_error(target, knowledge_base.parent_path(), errno);
  }
  std::optional<UniqueFd> folder =
      open_child_folder(parent.get(), knowledge_base.filename(), knowledge_base, target);

  // Then down to the target one real folder at a time, each opened from the one before: a
  // folder the resolution saw as real but that is a link now is refused, wherever it leads.
  fs::path shown = knowledge_base;
  for (const fs::path& part : *below) {
    if (!folder) {
      return std::nullopt;
    }
    shown /= part;
    folder = open_child_folder(folder->get(), part, shown, target);
  }
  if (!folder) {
    return std::nullopt;
  }
  return NoteFolder{target, std::move(*folder)};
}

}  // namespace tool
