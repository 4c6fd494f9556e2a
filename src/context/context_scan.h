#pragma once

// The scan of the context folder: every Markdown file under it, one block per file, handed to a
// sink that decides what the text becomes.

#include "text/console.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace context {

inline constexpr std::size_t MIB = 1024U * 1024U;

// How much one load reads. Counted in bytes as the files hold them.
struct Limits {
  // A file larger than this is skipped.
  std::size_t file_bytes = 8U * MIB;
  // Files that would take a load past this are skipped whole, never cut.
  std::size_t load_bytes = 64U * MIB;
};

// The reason given for a file a load with a choice of files left out.
inline constexpr std::string_view NOT_SELECTED = "not selected";

// Which entries a scan reads, by their path relative to the context folder; an empty one reads
// every entry.
using Selection = std::function<bool(std::string_view path)>;

// A file that was left out: its path relative to the context folder, and a short reason
// ("not valid UTF-8", "not a regular file", "larger than the 8 MiB limit per file",
// "over the 64 MiB limit per load", "cannot be read: Permission denied").
struct SkippedFile {
  std::string path;
  std::string reason;
};

// One Markdown entry the scan came to: its path relative to the context folder, the bytes of
// its text as handed to the sink (line ends normalised, the closing "\n" not counted; 0 when
// skipped), and why it was skipped (empty when it was read).
struct ScannedFile {
  std::string path;
  std::size_t bytes = 0;
  std::string skipped;
};

// What one scan did.
struct ScanReport {
  std::size_t files_read = 0;
  std::vector<SkippedFile> skipped;  // in walk order
  // Every entry, read or skipped, in walk order; the sink's blocks are those of the entries
  // read, in this order.
  std::vector<ScannedFile> files;
};

// A Markdown entry the walk came to: where it is, and its path relative to the context folder
// ('/' between parts, a name that is not valid UTF-8 with its bad bytes replaced by U+FFFD).
struct MarkdownEntry {
  std::filesystem::path path;
  std::string name;
};

// What reading one entry gave: its text with CR LF and lone CR turned into LF (nothing added),
// or, when `skipped` is not empty, why it was skipped (a reason as in SkippedFile) and no text.
struct EntryText {
  std::string text;
  std::string skipped;
};

// Receives the context text of a scan in pieces, in order.
class BlockSink {
 public:
  virtual ~BlockSink() = default;
  // Called once, before any block: about how many bytes of text will follow (from the sizes of
  // the files that fit the limits), so that the sink can make its room once.
  virtual void expect(std::size_t bytes) = 0;
  // One file's block: `header` is "--- FILE: <relative path> ---\n", preceded by the "\n" that
  // joins it to the block before (all but the first); `text` is the file's text with CR LF and
  // lone CR turned into LF, followed by "\n". Both are valid UTF-8 (a file name that is not
  // has its bad bytes replaced by U+FFFD) and live only during the call.
  virtual void block(std::string_view header, std::string_view text) = 0;
};

// Walks `context_dir` at every depth (links to directories are not followed, names beginning
// with a dot are not skipped) and hands every entry whose name ends in ".md" to `sink` as one
// block, in walk order. Links to files are read like files. Only what is a regular file when
// opened is read, and it is opened without blocking, so named pipes and devices are skipped
// without waiting on them. A file is skipped when it is not a regular file, cannot be read, is
// larger than `limits.file_bytes`, would take the load past `limits.load_bytes`, or is not valid
// UTF-8; each skip writes "Error reading <full path>: <reason>" on `console` and is listed in
// the report. With a `selected` that refuses an entry, the entry is not opened and is listed as
// skipped with the reason NOT_SELECTED, without a console line. Never throws for file-system
// trouble. Safe from several threads (each call reads on its own).
ScanReport scan_context(const std::filesystem::path& context_dir, const Limits& limits,
                        BlockSink& sink, text::Console& console, const Selection& selected = {});

// Hands `bytes`, the text of one file read elsewhere (a note of the knowledge base) named `name`,
// to `sink` as a scan hands its only block: the same header, line ends and closing "\n".
// Returns false, handing nothing, when the bytes are not valid UTF-8.
bool hand_single_block(std::string_view name, std::string bytes, BlockSink& sink);

// The walk of scan_context alone, opening no file: every entry under `context_dir` whose name
// ends in ".md", in walk order. A walk that fails part way writes "Error reading <folder>:
// <reason>" on `console` and gives the entries found before. Safe from several threads.
std::vector<MarkdownEntry> find_markdown_entries(const std::filesystem::path& context_dir,
                                                 text::Console& console);

// Reads one entry as scan_context does, with the limit per file alone (no limit per load applies
// to a single read): the same opening, skip rules, reasons and "Error reading <full path>:
// <reason>" console line. Never throws for file-system trouble. Safe from several threads.
EntryText read_markdown_entry(const MarkdownEntry& entry, std::size_t file_bytes,
                              text::Console& console);

// The context text of `context_dir`: the blocks of scan_context joined (empty when no file was
// read).
std::string load_context(const std::filesystem::path& context_dir, text::Console& console,
                         const Limits& limits = {});

}  // namespace context
