#pragma once

// The search index of a context folder: every passage of its Markdown files in an in-memory
// SQLite FTS5 table (never written to disk), ranked by BM25 with headings weighing more than
// body text, kept up to date by a refresh that re-reads only the files whose size or
// modification time changed.
//
// Threads: an Index is used by one thread at a time (a session's turns follow each other); no
// member, const or not, may run while another runs on the same Index. Separate Index objects
// share nothing and may be used on any threads at once. The passages a query returns are
// copies, safe to keep and hand to any thread.

#include "context/context_scan.h"
#include "search/passages.h"
#include "text/console.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace search {

// How many passages a query ranks at most: more than a window's budget ever takes.
inline constexpr std::size_t MAX_RANKED_PASSAGES = 200;

// The weights of the index's columns in the ranking: a word in a heading counts this many times
// a word of the body, a word of the file's path half as much.
inline constexpr double HEADING_WEIGHT = 4.0;
inline constexpr double PATH_WEIGHT = 2.0;
inline constexpr double BODY_WEIGHT = 1.0;

// SQLite failed (out of memory, or a library without FTS5): the index is unusable.
class IndexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct IndexSettings {
  // The limit per file of the whole context load; there is no limit per load.
  std::size_t file_bytes = context::Limits{}.file_bytes;
  SplitLimits split;
};

// A passage as a query hands it out.
struct Passage {
  std::string path;     // relative to the folder, as the context scan names it
  std::string heading;  // the heading path (PassageSpan::heading)
  std::size_t start_line = 0;
  std::size_t end_line = 0;
  std::string text;  // the lines as the file holds them, line ends as "\n"
  std::size_t tokens = 0;
};

// What an attach or refresh did. Every file is one of added, changed, unchanged; removed counts
// files indexed before that are gone.
struct RefreshReport {
  std::size_t files = 0;     // files indexed now
  std::size_t passages = 0;  // passages indexed now
  std::size_t added = 0;
  std::size_t changed = 0;
  std::size_t unchanged = 0;
  std::size_t removed = 0;
  // Files left out, in walk order, each with the reason the context load gives. An unchanged
  // skipped file is listed again without being read again or written on the console again.
  std::vector<context::SkippedFile> skipped;
  // Every file the walk came to, in walk order.
  std::vector<std::string> found;
};

// Memory the index holds.
struct IndexMemory {
  std::size_t database_bytes = 0;  // SQLite's pages, schema and statements for this index
  std::size_t text_bytes = 0;      // the files' texts and the passages' records
};

class Index {
 public:
  explicit Index(IndexSettings settings = {});
  ~Index();
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // Indexes `folder` with the walk and skip rules of the context load (the same "Error reading"
  // console lines), and the limit per file alone. Attaching the folder already attached is a
  // refresh; another folder replaces everything. Throws IndexError when SQLite fails (the index
  // is then empty).
  RefreshReport attach(const std::filesystem::path& folder, text::Console& console,
                       const context::Selection& selected = {});

  // Looks at the attached folder again: files whose size, modification time or file changed
  // are read and indexed again, new ones added, vanished ones removed; nothing else is read.
  // Every file is indexed whatever `selected` says; with a `selected`, the report's files and
  // passages count only the files it picks, and the others are listed as skipped with the
  // reason context::NOT_SELECTED.
  RefreshReport refresh(text::Console& console, const context::Selection& selected = {});

  // The passages that best match `message`, best first, at most `limit`. Any text is accepted:
  // the message never reaches the query syntax (match_expression), and one without words finds
  // nothing. With a `selected`, only the passages of the files it picks are ranked and handed
  // out. Throws IndexError only when SQLite fails.
  std::vector<Passage> query(std::string_view message, std::size_t limit = MAX_RANKED_PASSAGES,
                             const context::Selection& selected = {}) const;

  const std::filesystem::path& folder() const { return m_folder; }
  std::size_t file_count() const;
  std::size_t passage_count() const { return m_passage_count; }
  IndexMemory memory() const;

 private:
  // What a file was when it was last looked at.
  struct Stamp {
    int error = 0;  // errno of a stat that failed
    std::uintmax_t size = 0;
    std::int64_t modified_ns = 0;
    std::uintmax_t device = 0;
    std::uintmax_t inode = 0;
    bool operator==(const Stamp&) const = default;
  };
  // A passage as the index keeps it: where it lies in its file's text, and its heading path
  // as an index into the file's list of them.
  struct Stored {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t start_line = 0;
    std::size_t end_line = 0;
    std::size_t tokens = 0;
    std::size_t heading = 0;
  };
  struct File {
    Stamp stamp;
    std::string text;
    std::string skipped;  // why it was left out; then it has no text and no passages
    // The row id of its first passage; the others follow it.
    std::int64_t first_row = 0;
    std::vector<Stored> passages;
    std::vector<std::string> headings;  // heading paths, one per run of passages under it
  };
  using Files = std::map<std::string, File>;

  static Stamp stamp_of(const std::filesystem::path& path);
  // The file of `entry` as it is now: read and indexed again when it is new or its stamp
  // changed, counted in `report` as added, changed or unchanged.
  Files::value_type& look_at(const context::MarkdownEntry& entry, RefreshReport& report,
                             text::Console& console);
  void index_file(Files::value_type& entry);
  void unindex_file(Files::value_type& entry);
  // The terms of `message` worth looking for: those in at most half the passages (the ranking
  // gives the others no weight), or the rarest one when none is.
  std::vector<std::string> useful_terms(std::string_view message) const;
  void clear();
  void execute(const char* sql);

  struct DatabaseCloser {
    void operator()(sqlite3* db) const;
  };
  struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const;
  };
  using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;
  Statement prepare(const char* sql);

  IndexSettings m_settings;
  std::filesystem::path m_folder;
  Files m_files;
  // The files with passages, by the row id of their first one.
  std::map<std::int64_t, Files::value_type*> m_by_first_row;
  std::int64_t m_next_row = 1;
  std::size_t m_indexed_files = 0;
  std::size_t m_passage_count = 0;
  std::unique_ptr<sqlite3, DatabaseCloser> m_db;
  Statement m_insert;
  Statement m_delete;
  Statement m_query;
  Statement m_documents;  // how many passages hold a term
  // SQLite's own tokenizer of the table, to find the terms a word becomes.
  struct Tokenizer;
  std::unique_ptr<Tokenizer> m_tokenizer;
};

// The passages of `ranked` (best first) to send within `budget_tokens`: each in turn is taken
// when its tokens, and `tokens_per_passage` for what goes around it, still fit; one that does
// not fit is left out, never cut, and later, smaller ones may still fit. Keeps their order.
std::vector<Passage> pack_passages(std::vector<Passage> ranked, std::size_t budget_tokens,
                                   std::size_t tokens_per_passage = 0);

}  // namespace search
