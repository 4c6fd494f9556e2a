#include "search/index.h"

#include "search/query.h"

#include <cerrno>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <unordered_set>

namespace search {

namespace fs = std::filesystem;

namespace {

// The passages' table: no content of its own (the texts live in the index's files), so only
// the inverted index takes memory.
const std::string CREATE_TABLE =
    "CREATE VIRTUAL TABLE passages USING fts5(heading, body, path, content='', "
    "tokenize='porter unicode61 remove_diacritics 2')";
const std::string SET_RANK = "INSERT INTO passages(passages, rank) VALUES('rank', 'bm25(" +
                             std::to_string(HEADING_WEIGHT) + ", " + std::to_string(BODY_WEIGHT) +
                             ", " + std::to_string(PATH_WEIGHT) + ")')";
constexpr const char* INSERT =
    "INSERT INTO passages(rowid, heading, body, path) VALUES(?1, ?2, ?3, ?4)";
// A table without content forgets a row only when told the values it was indexed with.
constexpr const char* DELETE =
    "INSERT INTO passages(passages, rowid, heading, body, path) VALUES('delete', ?1, ?2, ?3, ?4)";
constexpr const char* QUERY =
    "SELECT rowid FROM passages WHERE passages MATCH ?1 ORDER BY rank LIMIT ?2";

void bind_text(sqlite3_stmt* statement, int column, std::string_view text) {
  sqlite3_bind_text64(statement, column, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

}  // namespace

void Index::DatabaseCloser::operator()(sqlite3* db) const {
  sqlite3_close_v2(db);
}

void Index::StatementFinalizer::operator()(sqlite3_stmt* statement) const {
  sqlite3_finalize(statement);
}

Index::Index(IndexSettings settings) : m_settings(settings) {
  sqlite3* db = nullptr;
  const int opened = sqlite3_open_v2(
      ":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  m_db.reset(db);
  if (opened != SQLITE_OK) {
    throw IndexError(std::string("cannot open the search index: ") + sqlite3_errstr(opened));
  }
  execute(CREATE_TABLE.c_str());
  execute(SET_RANK.c_str());
  m_insert = prepare(INSERT);
  m_delete = prepare(DELETE);
  m_query = prepare(QUERY);
}

Index::~Index() = default;

void Index::execute(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(m_db.get(), sql, nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string error = message != nullptr ? message : sqlite3_errmsg(m_db.get());
    sqlite3_free(message);
    throw IndexError("search index: " + error);
  }
}

Index::Statement Index::prepare(const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v3(m_db.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) !=
      SQLITE_OK) {
    throw IndexError(std::string("search index: ") + sqlite3_errmsg(m_db.get()));
  }
  return Statement(statement);
}

Index::Stamp Index::stamp_of(const fs::path& path) {
  struct stat info {};
  Stamp stamp;
  // Follows links, as the read does.
  if (::stat(path.c_str(), &info) != 0) {
    stamp.error = errno;
    return stamp;
  }
  stamp.size = static_cast<std::uintmax_t>(info.st_size);
  stamp.modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
                      static_cast<std::int64_t>(info.st_mtim.tv_nsec);
  stamp.device = static_cast<std::uintmax_t>(info.st_dev);
  stamp.inode = static_cast<std::uintmax_t>(info.st_ino);
  return stamp;
}

void Index::index_file(Files::value_type& entry) {
  File& file = entry.second;
  const std::string_view text = file.text;
  for (PassageSpan& span : split_passages(text, m_settings.split)) {
    const std::int64_t id = m_next_id++;
    sqlite3_stmt* insert = m_insert.get();
    sqlite3_reset(insert);
    sqlite3_bind_int64(insert, 1, id);
    bind_text(insert, 2, span.headings);
    bind_text(insert, 3, text.substr(span.begin, span.end - span.begin));
    bind_text(insert, 4, entry.first);
    if (sqlite3_step(insert) != SQLITE_DONE) {
      throw IndexError(std::string("search index: ") + sqlite3_errmsg(m_db.get()));
    }
    file.passages.push_back(id);
    m_passages.emplace(id, Stored{&entry, std::move(span)});
  }
  sqlite3_reset(m_insert.get());
  sqlite3_clear_bindings(m_insert.get());
}

void Index::unindex_file(File& file) {
  for (const std::int64_t id : file.passages) {
    const auto found = m_passages.find(id);
    if (found == m_passages.end()) {
      continue;
    }
    const Stored& stored = found->second;
    sqlite3_stmt* remove = m_delete.get();
    sqlite3_reset(remove);
    sqlite3_bind_int64(remove, 1, id);
    bind_text(remove, 2, stored.span.headings);
    bind_text(
        remove, 3,
        std::string_view(file.text).substr(stored.span.begin, stored.span.end - stored.span.begin));
    bind_text(remove, 4, stored.file->first);
    if (sqlite3_step(remove) != SQLITE_DONE) {
      throw IndexError(std::string("search index: ") + sqlite3_errmsg(m_db.get()));
    }
    m_passages.erase(found);
  }
  sqlite3_reset(m_delete.get());
  sqlite3_clear_bindings(m_delete.get());
  file.passages.clear();
  file.text.clear();
  file.text.shrink_to_fit();
}

void Index::clear() {
  execute("INSERT INTO passages(passages) VALUES('delete-all')");
  m_passages.clear();
  m_files.clear();
}

RefreshReport Index::attach(const fs::path& folder, text::Console& console) {
  if (folder != m_folder) {
    clear();
    m_folder = folder;
  }
  return refresh(console);
}

RefreshReport Index::refresh(text::Console& console) {
  RefreshReport report;
  if (m_folder.empty()) {
    return report;
  }
  const std::vector<context::MarkdownEntry> entries =
      context::find_markdown_entries(m_folder, console);
  std::unordered_set<std::string_view> seen;
  seen.reserve(entries.size());
  execute("BEGIN");
  try {
    for (const context::MarkdownEntry& entry : entries) {
      if (!seen.insert(entry.name).second) {
        continue;  // two names that became one when repaired: the first one counts
      }
      const Stamp stamp = stamp_of(entry.path);
      auto [found, added] = m_files.try_emplace(entry.name);
      File& file = found->second;
      if (!added && file.stamp == stamp) {
        ++report.unchanged;
      } else {
        ++(added ? report.added : report.changed);
        unindex_file(file);
        file.stamp = stamp;
        context::EntryText read =
            context::read_markdown_entry(entry, m_settings.file_bytes, console);
        file.skipped = std::move(read.skipped);
        file.text = std::move(read.text);
        if (file.skipped.empty()) {
          index_file(*found);
        }
      }
      if (!file.skipped.empty()) {
        report.skipped.push_back({found->first, file.skipped});
      }
    }
    for (auto file = m_files.begin(); file != m_files.end();) {
      if (seen.contains(file->first)) {
        ++file;
        continue;
      }
      unindex_file(file->second);
      file = m_files.erase(file);
      ++report.removed;
    }
    execute("COMMIT");
  } catch (...) {
    // What SQLite holds can no longer be trusted to match the files: start afresh next time.
    sqlite3_exec(m_db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    m_passages.clear();
    m_files.clear();
    sqlite3_exec(m_db.get(), "INSERT INTO passages(passages) VALUES('delete-all')", nullptr,
                 nullptr, nullptr);
    throw;
  }
  report.files = file_count();
  report.passages = m_passages.size();
  return report;
}

std::size_t Index::file_count() const {
  std::size_t count = 0;
  for (const auto& [name, file] : m_files) {
    count += file.skipped.empty() ? 1U : 0U;
  }
  return count;
}

std::vector<Passage> Index::query(std::string_view message, std::size_t limit) const {
  std::vector<Passage> out;
  const std::string expression = match_expression(message);
  if (expression.empty() || limit == 0) {
    return out;
  }
  sqlite3_stmt* query = m_query.get();
  sqlite3_reset(query);
  bind_text(query, 1, expression);
  sqlite3_bind_int64(query, 2, static_cast<sqlite3_int64>(limit));
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(query)) == SQLITE_ROW) {
    const auto found = m_passages.find(sqlite3_column_int64(query, 0));
    if (found == m_passages.end()) {
      continue;
    }
    const Stored& stored = found->second;
    const PassageSpan& span = stored.span;
    out.push_back({stored.file->first, span.heading, span.start_line, span.end_line,
                   stored.file->second.text.substr(span.begin, span.end - span.begin),
                   span.tokens});
  }
  sqlite3_reset(query);
  sqlite3_clear_bindings(query);
  if (step != SQLITE_DONE) {
    throw IndexError(std::string("search index: ") + sqlite3_errmsg(m_db.get()));
  }
  return out;
}

IndexMemory Index::memory() const {
  IndexMemory memory;
  for (const int what :
       {SQLITE_DBSTATUS_CACHE_USED, SQLITE_DBSTATUS_SCHEMA_USED, SQLITE_DBSTATUS_STMT_USED}) {
    int current = 0;
    int highest = 0;
    if (sqlite3_db_status(m_db.get(), what, &current, &highest, 0) == SQLITE_OK) {
      memory.database_bytes += static_cast<std::size_t>(current);
    }
  }
  for (const auto& [name, file] : m_files) {
    memory.text_bytes += name.capacity() + file.text.capacity() +
                         file.passages.capacity() * sizeof(std::int64_t) + sizeof(File);
  }
  for (const auto& [id, stored] : m_passages) {
    memory.text_bytes += sizeof(stored) + sizeof(id) + 2 * sizeof(void*) +
                         stored.span.heading.capacity() + stored.span.headings.capacity();
  }
  return memory;
}

std::vector<Passage> pack_passages(std::vector<Passage> ranked, std::size_t budget_tokens,
                                   std::size_t tokens_per_passage) {
  std::vector<Passage> out;
  std::size_t used = 0;
  for (Passage& passage : ranked) {
    const std::size_t cost = passage.tokens + tokens_per_passage;
    if (cost <= budget_tokens - used) {
      used += cost;
      out.push_back(std::move(passage));
    }
  }
  return out;
}

}  // namespace search
