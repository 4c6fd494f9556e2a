#include "context/context_scan.h"

#include "text/utf8.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace context {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view MARKDOWN_SUFFIX = ".md";
constexpr std::string_view NOT_REGULAR = "not a regular file";

bool has_markdown_name(const fs::path& path) {
  const std::string name = path.filename().string();
  return name.size() >= MARKDOWN_SUFFIX.size() && name.ends_with(MARKDOWN_SUFFIX);
}

// "8 MiB", "16 KiB" or "100 bytes".
std::string describe_size(std::size_t bytes) {
  if (bytes != 0 && bytes % MIB == 0) {
    return std::to_string(bytes / MIB) + " MiB";
  }
  if (bytes != 0 && bytes % 1024U == 0) {
    return std::to_string(bytes / 1024U) + " KiB";
  }
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// Why a file was skipped: the short reason for the report, and the console's, which may say
// more.
struct Skip {
  std::string reason;
  std::string detail;
};

Skip skip(std::string reason) {
  std::string detail = reason;
  return {std::move(reason), std::move(detail)};
}

Skip system_skip(int error) {
  return {std::string("cannot be read: ") + std::strerror(error), std::strerror(error)};
}

// Closes a descriptor on every path out of read_file.
struct FileDescriptor {
  int fd;
  ~FileDescriptor() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

// A buffer one scan reuses for every file, left uninitialised: filling it with zeros first
// would touch it once more for nothing.
struct ReadBuffer {
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0;

  // Makes room for `bytes`, keeping the first `keep` bytes.
  void reserve(std::size_t bytes, std::size_t keep = 0) {
    if (bytes > capacity) {
      const std::size_t grown = std::max(bytes, capacity * 2);
      auto larger = std::make_unique_for_overwrite<char[]>(grown);
      if (keep > 0) {
        std::memcpy(larger.get(), data.get(), keep);
      }
      data = std::move(larger);
      capacity = grown;
    }
  }
};

Skip too_large_for_file(const Limits& limits) {
  return skip("larger than the " + describe_size(limits.file_bytes) + " limit per file");
}

Skip too_large_for_load(const Limits& limits) {
  return skip("over the " + describe_size(limits.load_bytes) + " limit per load");
}

// Reads the regular file at `path` into `buffer`, leaving one byte of room after it; `size` is
// set to the bytes read. Returns nothing on success, otherwise why it was skipped. `room` is
// what is left of the load.
std::optional<Skip> read_file(const fs::path& path, const Limits& limits, std::size_t room,
                              ReadBuffer& buffer, std::size_t& size) {
  // Not blocking: a named pipe without a writer, or one that replaced the file since the walk
  // looked at it, must not hold the load. O_NOCTTY: a terminal must not become ours.
  const FileDescriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) {
    return system_skip(errno);
  }
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) {
    return system_skip(errno);
  }
  if (!S_ISREG(info.st_mode)) {
    return skip(std::string(NOT_REGULAR));
  }
  const auto file_size = static_cast<std::uintmax_t>(info.st_size);
  if (file_size > limits.file_bytes) {
    return too_large_for_file(limits);
  }
  if (file_size > room) {
    return too_large_for_load(limits);
  }
  // At most one byte past what may be read: enough to tell a file that grew since fstat from
  // one that did not, and a whole file takes two reads, the second one finding its end.
  const std::size_t most = std::min(limits.file_bytes, room) + 1;
  buffer.reserve(static_cast<std::size_t>(file_size) + 2);
  size = 0;
  while (size < most) {
    if (size + 1 == buffer.capacity) {
      buffer.reserve(std::min(buffer.capacity * 2, most + 1), size);
    }
    const std::size_t want = std::min(buffer.capacity - 1, most) - size;
    const ssize_t got = ::read(file.fd, buffer.data.get() + size, want);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return system_skip(errno);
    }
    if (got == 0) {
      break;
    }
    size += static_cast<std::size_t>(got);
  }
  if (size > limits.file_bytes) {
    return too_large_for_file(limits);
  }
  if (size > room) {
    return too_large_for_load(limits);
  }
  return std::nullopt;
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

// Turns CR LF and lone CR into LF, in place; returns the new size.
std::size_t normalise_line_ends(char* text, std::size_t size) {
  const void* first = std::memchr(text, '\r', size);
  if (first == nullptr) {
    return size;
  }
  std::size_t write = static_cast<std::size_t>(static_cast<const char*>(first) - text);
  for (std::size_t read = write; read < size; ++read) {
    if (text[read] == '\r') {
      text[write++] = '\n';
      if (read + 1 < size && text[read + 1] == '\n') {
        ++read;
      }
    } else {
      text[write++] = text[read];
    }
  }
  return write;
}

// The bytes of the text `entries` would give within `limits`.
std::size_t expected_bytes(const std::vector<MarkdownEntry>& entries, const Limits& limits) {
  std::size_t bytes = 0;
  std::size_t headers = 0;
  for (const MarkdownEntry& entry : entries) {
    // stat never blocks, whatever the entry is; only regular files that fit count.
    struct stat info {};
    if (::stat(entry.path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::uintmax_t>(info.st_size) <= limits.file_bytes) {
      bytes += static_cast<std::size_t>(info.st_size);
    }
    headers += entry.name.size() + 18;  // "\n--- FILE: " + " ---\n" + the closing "\n"
  }
  return std::min(bytes, limits.load_bytes) + headers;
}

// Reads `path` as read_file does and checks its text; returns why it was skipped, if it was.
std::optional<Skip> read_checked(const fs::path& path, const Limits& limits, std::size_t room,
                                 ReadBuffer& buffer, std::size_t& size) {
  std::optional<Skip> skipped = read_file(path, limits, room, buffer, size);
  if (!skipped && !text::is_valid_utf8(std::string_view(buffer.data.get(), size))) {
    skipped = Skip{"not valid UTF-8", describe_invalid_utf8({buffer.data.get(), size})};
  }
  return skipped;
}

// The header of a block: "--- FILE: <name> ---\n", after the "\n" that joins it to the block
// before unless it is the first.
void make_header(std::string& header, std::string_view name, bool first) {
  header.assign(first ? "" : "\n");
  header += "--- FILE: ";
  header += name;
  header += " ---\n";
}

// Appends every block to one text.
class TextSink final : public BlockSink {
 public:
  explicit TextSink(std::string& out) : m_out(out) {}
  void expect(std::size_t bytes) override { m_out.reserve(m_out.size() + bytes); }
  void block(std::string_view header, std::string_view text) override {
    m_out += header;
    m_out += text;
  }

 private:
  std::string& m_out;
};

}  // namespace

std::vector<MarkdownEntry> find_markdown_entries(const fs::path& context_dir,
                                                 text::Console& console) {
  std::vector<MarkdownEntry> entries;
  std::error_code error;
  fs::recursive_directory_iterator walk(context_dir, fs::directory_options::skip_permission_denied,
                                        error);
  for (const fs::recursive_directory_iterator end; !error && walk != end; walk.increment(error)) {
    if (has_markdown_name(walk->path())) {
      entries.push_back(
          {walk->path(),
           text::repair_utf8(walk->path().lexically_relative(context_dir).generic_string())});
    }
  }
  if (error) {
    console.write_line("Error reading " + context_dir.string() + ": " + error.message());
  }
  return entries;
}

EntryText read_markdown_entry(const MarkdownEntry& entry, std::size_t file_bytes,
                              text::Console& console) {
  // With room for a whole file, the limit per load is never the one that refuses it.
  const Limits limits{file_bytes, file_bytes};
  ReadBuffer buffer;
  std::size_t size = 0;
  EntryText out;
  if (std::optional<Skip> skipped = read_checked(entry.path, limits, file_bytes, buffer, size)) {
    console.write_line("Error reading " + entry.path.string() + ": " + skipped->detail);
    out.skipped = std::move(skipped->reason);
    return out;
  }
  out.text.assign(buffer.data.get(), normalise_line_ends(buffer.data.get(), size));
  return out;
}

ScanReport scan_context(const fs::path& context_dir, const Limits& limits, BlockSink& sink,
                        text::Console& console, const Selection& selected) {
  ScanReport report;
  // The files are found first, so that the sink can make room for the whole text once instead
  // of growing by doubling: each doubling copies everything so far into memory touched for the
  // first time.
  std::vector<MarkdownEntry> entries = find_markdown_entries(context_dir, console);
  std::vector<bool> chosen(entries.size(), true);
  std::vector<MarkdownEntry> to_read;
  for (std::size_t i = 0; selected && i < entries.size(); ++i) {
    chosen[i] = selected(entries[i].name);
    if (chosen[i]) {
      to_read.push_back(entries[i]);
    }
  }
  sink.expect(expected_bytes(selected ? to_read : entries, limits));
  ReadBuffer buffer;
  std::size_t loaded = 0;
  std::string header;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const MarkdownEntry& entry = entries[i];
    if (!chosen[i]) {
      report.files.push_back({entry.name, 0, std::string(NOT_SELECTED)});
      report.skipped.push_back({entry.name, std::string(NOT_SELECTED)});
      continue;
    }
    std::size_t size = 0;
    std::optional<Skip> skipped =
        read_checked(entry.path, limits, limits.load_bytes - loaded, buffer, size);
    if (skipped) {
      console.write_line("Error reading " + entry.path.string() + ": " + skipped->detail);
      report.files.push_back({entry.name, 0, skipped->reason});
      report.skipped.push_back({entry.name, std::move(skipped->reason)});
      continue;
    }
    loaded += size;
    const std::size_t length = normalise_line_ends(buffer.data.get(), size);
    buffer.data[length] = '\n';
    make_header(header, entry.name, report.files_read == 0);
    report.files.push_back({entry.name, length, {}});
    sink.block(header, std::string_view(buffer.data.get(), length + 1));
    ++report.files_read;
  }
  return report;
}

bool hand_single_block(std::string_view name, std::string bytes, BlockSink& sink) {
  if (!text::is_valid_utf8(bytes)) {
    return false;
  }
  bytes.resize(normalise_line_ends(bytes.data(), bytes.size()));
  bytes += '\n';
  std::string header;
  make_header(header, name, true);
  sink.expect(header.size() + bytes.size());
  sink.block(header, bytes);
  return true;
}

std::string load_context(const fs::path& context_dir, text::Console& console,
                         const Limits& limits) {
  std::string out;
  TextSink sink(out);
  scan_context(context_dir, limits, sink, console);
  return out;
}

}  // namespace context
