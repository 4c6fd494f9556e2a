#include "context/context_scan.h"

#include "text/console.h"
#include "text/json.h"
#include "text/utf8.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace context {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view MARKDOWN_SUFFIX = ".md";

bool has_markdown_name(const fs::path& path) {
  const std::string name = path.filename().string();
  return name.size() >= MARKDOWN_SUFFIX.size() && name.ends_with(MARKDOWN_SUFFIX);
}

// Closes a descriptor on every path out of read_whole_file.
struct FileDescriptor {
  int fd;
  ~FileDescriptor() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

// Appends the whole file at `path` to `out`. Returns an empty text on success, otherwise the
// reason; `out` is then left as it was.
std::string read_whole_file(const fs::path& path, std::string& out) {
  const FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    return std::strerror(errno);
  }
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) {
    return std::strerror(errno);
  }
  if (S_ISDIR(info.st_mode)) {
    return std::strerror(EISDIR);
  }
  const std::size_t start = out.size();
  // Read straight into the output: the context text is built once, never copied piecewise.
  std::size_t capacity = info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : 4096;
  std::size_t used = 0;
  for (;;) {
    out.resize(start + capacity);
    const ssize_t got = ::read(file.fd, out.data() + start + used, capacity - used);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int error = errno;
      out.resize(start);
      return std::strerror(error);
    }
    if (got == 0) {
      break;
    }
    used += static_cast<std::size_t>(got);
    if (used == capacity) {
      capacity *= 2;
    }
  }
  out.resize(start + used);
  return {};
}

// The reason a text is not valid UTF-8, naming the first bad byte.
std::string describe_invalid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  std::size_t bad = 0;
  while (pos < bytes.size()) {
    const std::size_t before = pos;
    const char32_t cp = text::decode_code_point(bytes, pos);
    if (cp == 0xFFFD && !text::is_valid_utf8(bytes.substr(before, pos - before))) {
      bad = before;
      break;
    }
  }
  char detail[96];
  std::snprintf(detail, sizeof detail, "not valid UTF-8 (byte 0x%02x at offset %zu)",
                static_cast<unsigned>(static_cast<unsigned char>(bytes[bad])), bad);
  return detail;
}

// Turns CR LF and lone CR into LF, in place, from `start` on.
void normalise_line_ends(std::string& text, std::size_t start) {
  if (text.find('\r', start) == std::string::npos) {
    return;
  }
  std::size_t write = start;
  for (std::size_t read = start; read < text.size(); ++read) {
    if (text[read] == '\r') {
      text[write++] = '\n';
      if (read + 1 < text.size() && text[read + 1] == '\n') {
        ++read;
      }
    } else {
      text[write++] = text[read];
    }
  }
  text.resize(write);
}

// Appends the block of one file in `form`, or reports why it could not be read. True when
// appended; `code_points` grows by the block's code points.
bool append_block(const fs::path& path, const fs::path& root, std::string& out, bool first,
                  TextForm form, std::string& scratch, std::size_t& code_points,
                  text::Console& console) {
  std::string head = first ? "" : "\n";
  head += "--- FILE: ";
  head += path.lexically_relative(root).generic_string();
  head += " ---\n";
  // Plain text is read straight into the output; escaped text goes through a buffer that
  // every file reuses.
  std::string& text = form == TextForm::Plain ? out : scratch;
  const std::size_t start = out.size();
  if (form == TextForm::Plain) {
    out += head;
  } else {
    scratch.clear();
  }
  const std::size_t body = text.size();
  std::string reason = read_whole_file(path, text);
  if (reason.empty() && !text::is_valid_utf8(std::string_view(text).substr(body))) {
    reason = describe_invalid_utf8(std::string_view(text).substr(body));
  }
  if (!reason.empty()) {
    out.resize(start);
    console.write_line("Error reading " + path.string() + ": " + reason);
    return false;
  }
  normalise_line_ends(text, body);
  text += '\n';
  code_points +=
      text::count_code_points(head) + text::count_code_points(std::string_view(text).substr(body));
  if (form == TextForm::JsonEscaped) {
    // A file name need not be valid UTF-8; the JSON writer replaces what is not.
    const std::string quoted = text::dump_json(head);
    out.append(quoted, 1, quoted.size() - 2);
    text::append_escaped(out, scratch);
  }
  return true;
}

}  // namespace

std::size_t append_context(const fs::path& context_dir, std::string& out, text::Console& console,
                           TextForm form, std::size_t* code_points) {
  // Find the files first, so that the text is given its room once instead of growing by
  // doubling: each doubling copies everything read so far into memory touched for the first
  // time.
  std::vector<fs::path> entries;
  std::size_t bytes = 0;
  std::error_code error;
  fs::recursive_directory_iterator walk(context_dir, fs::directory_options::skip_permission_denied,
                                        error);
  for (const fs::recursive_directory_iterator end; !error && walk != end; walk.increment(error)) {
    if (has_markdown_name(walk->path())) {
      entries.push_back(walk->path());
      std::error_code size_error;
      const std::uintmax_t size = walk->file_size(size_error);
      bytes += size_error ? 0 : static_cast<std::size_t>(size);
    }
  }
  // Headers, and a little for escapes (line ends in JSON).
  out.reserve(out.size() + bytes + bytes / 16 + entries.size() * 64);
  std::size_t files = 0;
  std::size_t chars = 0;
  std::string scratch;
  for (const fs::path& path : entries) {
    if (append_block(path, context_dir, out, files == 0, form, scratch, chars, console)) {
      ++files;
    }
  }
  if (error) {
    console.write_line("Error reading " + context_dir.string() + ": " + error.message());
  }
  if (code_points != nullptr) {
    *code_points = chars;
  }
  return files;
}

std::string load_context(const fs::path& context_dir, text::Console& console) {
  std::string out;
  append_context(context_dir, out, console);
  return out;
}

}  // namespace context
