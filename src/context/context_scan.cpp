#include "context/context_scan.h"

#include "text/console.h"
#include "text/utf8.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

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

// Appends the block of one file, or reports why it could not be read. True when appended.
bool append_block(const fs::path& path, const fs::path& root, std::string& out, bool first,
                  text::Console& console) {
  const std::size_t start = out.size();
  if (!first) {
    out += '\n';
  }
  out += "--- FILE: ";
  out += path.lexically_relative(root).generic_string();
  out += " ---\n";
  const std::size_t body = out.size();
  std::string reason = read_whole_file(path, out);
  if (reason.empty() && !text::is_valid_utf8(std::string_view(out).substr(body))) {
    reason = describe_invalid_utf8(std::string_view(out).substr(body));
  }
  if (!reason.empty()) {
    out.resize(start);
    console.write_line("Error reading " + path.string() + ": " + reason);
    return false;
  }
  normalise_line_ends(out, body);
  out += '\n';
  return true;
}

}  // namespace

std::size_t append_context(const fs::path& context_dir, std::string& out, text::Console& console) {
  std::size_t files = 0;
  std::error_code error;
  fs::recursive_directory_iterator walk(context_dir, fs::directory_options::skip_permission_denied,
                                        error);
  for (const fs::recursive_directory_iterator end; !error && walk != end; walk.increment(error)) {
    const fs::path& path = walk->path();
    if (has_markdown_name(path) && append_block(path, context_dir, out, files == 0, console)) {
      ++files;
    }
  }
  if (error) {
    console.write_line("Error reading " + context_dir.string() + ": " + error.message());
  }
  return files;
}

std::string load_context(const fs::path& context_dir, text::Console& console) {
  std::string out;
  append_context(context_dir, out, console);
  return out;
}

}  // namespace context
