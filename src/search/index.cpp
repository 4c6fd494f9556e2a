/*
 * Keeps an in-memory SQLite FTS5 index of the passages of one folder's Markdown files and answers
 * searches from it. The table stores no content, so each File keeps its own text, passage spans
 * and headings; rows get consecutive ids from a running counter, and m_by_first_row maps each
 * file's first row back to its entry, so that a matched row id resolves to a file and a passage
 * place. refresh() rereads the folder inside one transaction, reindexing only added files and
 * files whose stamp changed, and unindexing the ones that disappeared; any failure rolls back and
 * empties everything. query() first narrows the message to telling terms by their document counts,
 * then ranks by bm25.
 */
#include "search/index.h"

#include "search/query.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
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
// Makes bm25 with these column weights (heading, body, path, in the table's column order) the
// table's default rank, so the ORDER BY rank in QUERY uses them.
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
// The 'row' form gives, for each term, the number of rows holding it in its doc column;
// useful_terms reads it through DOCUMENTS.
constexpr const char* CREATE_VOCABULARY =
    "CREATE VIRTUAL TABLE temp.terms USING fts5vocab(main, passages, 'row')";
constexpr const char* DOCUMENTS = "SELECT doc FROM temp.terms WHERE term = ?1";

// Row ids are given in order, so that the index's lists of them, stored as differences, stay
// small.
std::int64_t row_id(std::int64_t first_row, std::size_t place) {
  // For example, first_row 10 and place 2 give row 12.
  return first_row + static_cast<std::int64_t>(place);
}

void bind_text(sqlite3_stmt* statement, int column, std::string_view text) {
  // SQLITE_STATIC makes SQLite keep the pointer without copying it, so the text must stay alive
  // until the statement is reset, which every caller does after stepping.
  sqlite3_bind_text64(statement, column, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

}  // namespace

// SQLite's porter tokenizer over unicode61 without diacritics, as the table uses it, reached
// through the FTS5 API.
struct Index::Tokenizer {
  fts5_tokenizer methods{};
  Fts5Tokenizer* tokenizer = nullptr;
  ~Tokenizer() {
    if (tokenizer != nullptr) {
      methods.xDelete(tokenizer);
    }
  }
  // The terms `word` becomes in the index.
  std::vector<std::string> terms(std::string_view word) const {
    std::vector<std::string> out;
    // The callback FTS5 calls for each token: context is the output vector, and flags and offsets
    // are ignored.
    const auto collect = [](void* context, int, const char* token, int size, int, int) {
      static_cast<std::vector<std::string>*>(context)->emplace_back(token,
                                                                    static_cast<std::size_t>(size));
      return SQLITE_OK;
    };
    // Tokenizes as a query would; one word may yield several terms or none.
    methods.xTokenize(tokenizer, &out, FTS5_TOKENIZE_QUERY, word.data(),
                      static_cast<int>(word.size()), collect);
    return out;
  }
};

void Index::DatabaseCloser::operator()(sqlite3* db) const {
  sqlite3_close_v2(db);
}

void Index::StatementFinalizer::operator()(sqlite3_stmt* statement) const {
  sqlite3_finalize(statement);
}

// The order matters: the table must exist before its rank is set and before the vocabulary table
// refers to it, and the statements are prepared only once both exist. NOMUTEX leaves the
// connection without SQLite's own locking, so calls on one Index must not overlap.
Index::Index(IndexSettings settings) : m_settings(settings) {
  sqlite3* db = nullptr;
  const int opened = sqlite3_open_v2(
      ":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // The handle is taken over before the check, so a handle SQLite returns with a failed open is
  // still closed.
  m_db.reset(db);
  if (opened != SQLITE_OK) {
    throw IndexError(std::string("cannot open the search index: ") + sqlite3_errstr(opened));
  }
  execute(CREATE_TABLE.c_str());
  execute(SET_RANK.c_str());
  execute(CREATE_VOCABULARY);
  m_insert = prepare(INSERT);
  m_delete = prepare(DELETE);
  m_query = prepare(QUERY);
  m_documents = prepare(DOCUMENTS);

  fts5_api* api = nullptr;
  {
    // Binding a pointer of type "fts5_api_ptr" to SELECT fts5(?1) is how FTS5 hands out its API;
    // the scope finalizes the statement at once.
    const Statement find = prepare("SELECT fts5(?1)");
    sqlite3_bind_pointer(find.get(), 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(find.get());
  }
  m_tokenizer = std::make_unique<Tokenizer>();
  void* user_data = nullptr;
  const char* arguments[] = {"unicode61", "remove_diacritics", "2"};
  // Creates the porter tokenizer over unicode61 with remove_diacritics 2, the same chain
  // CREATE_TABLE names, so terms() yields the terms the table holds.
  if (api == nullptr ||
      api->xFindTokenizer(api, "porter", &user_data, &m_tokenizer->methods) != SQLITE_OK ||
      m_tokenizer->methods.xCreate(user_data, arguments, 3, &m_tokenizer->tokenizer) != SQLITE_OK) {
    throw IndexError("search index: SQLite's FTS5 tokenizer cannot be reached");
  }
}

Index::~Index() = default;

void Index::execute(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(m_db.get(), sql, nullptr, nullptr, &message) != SQLITE_OK) {
    // sqlite3_exec's own message is preferred and must be freed with sqlite3_free.
    const std::string error = message != nullptr ? message : sqlite3_errmsg(m_db.get());
    sqlite3_free(message);
    throw IndexError("search index: " + error);
  }
}

Index::Statement Index::prepare(const char* sql) {
  sqlite3_stmt* statement = nullptr;
  // SQLITE_PREPARE_PERSISTENT tells SQLite the statement is kept and reused for the Index's
  // lifetime.
  if (sqlite3_prepare_v3(m_db.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) !=
      SQLITE_OK) {
    throw IndexError(std::string("search index: ") + sqlite3_errmsg(m_db.get()));
  }
  return Statement(statement);
}

// A failed stat records errno and leaves size, time, device and inode at their defaults. The time
// is in nanoseconds: 5 s and 7 ns give 5'000'000'007.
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

// Takes the row ids first_row up to first_row + n - 1 from m_next_row before inserting.
// Consecutive passages under the same heading share one stored heading: headings A, A, B give
// headings [A, B] and heading indexes 0, 0, 1.
void Index::index_file(Files::value_type& entry) {
  File& file = entry.second;
  const std::string_view text = file.text;
  const std::vector<PassageSpan> spans = split_passages(text, m_settings.split);
  file.first_row = m_next_row;
  m_next_row += static_cast<std::int64_t>(spans.size());
  file.passages.reserve(spans.size());
  sqlite3_stmt* insert = m_insert.get();
  for (const PassageSpan& span : spans) {
    sqlite3_reset(insert);
    sqlite3_bind_int64(insert, 1, row_id(file.first_row, file.passages.size()));
    bind_text(insert, 2, span.headings);
    bind_text(insert, 3, text.substr(span.begin, span.end - span.begin));
    bind_text(insert, 4, entry.first);
    if (sqlite3_step(insert) != SQLITE_DONE) {
      throw IndexError(std::string("search index: ") + sqlite3_errmsg(m_db.get()));
    }
    if (file.headings.empty() || file.headings.back() != span.heading) {
      file.headings.push_back(span.heading);
    }
    file.passages.push_back({span.begin, span.end, span.start_line, span.end_line, span.tokens,
                             file.headings.size() - 1});
  }
  // Resetting and clearing the bindings keeps the statement from holding views into this file's
  // text after it changes.
  sqlite3_reset(insert);
  sqlite3_clear_bindings(insert);
  file.headings.shrink_to_fit();
  // A file without passages gets no entry in m_by_first_row but still counts as indexed.
  if (!file.passages.empty()) {
    m_by_first_row.emplace(file.first_row, &entry);
  }
  ++m_indexed_files;
  m_passage_count += file.passages.size();
}

// Deletes each row with the values it was indexed with, split again from the kept text; this
// relies on the text and split settings being unchanged since index_file.
void Index::unindex_file(Files::value_type& entry) {
  File& file = entry.second;
  if (!file.passages.empty()) {
    // The table forgets a row only when given the values it indexed, the headings among them:
    // the same text splits the same way again.
    const std::string_view text = file.text;
    const std::vector<PassageSpan> spans = split_passages(text, m_settings.split);
    sqlite3_stmt* remove = m_delete.get();
    for (std::size_t place = 0; place < file.passages.size() && place < spans.size(); ++place) {
      const PassageSpan& span = spans[place];
      sqlite3_reset(remove);
      sqlite3_bind_int64(remove, 1, row_id(file.first_row, place));
      bind_text(remove, 2, span.headings);
      bind_text(remove, 3, text.substr(span.begin, span.end - span.begin));
      bind_text(remove, 4, entry.first);
      if (sqlite3_step(remove) != SQLITE_DONE) {
        throw IndexError(std::string("search index: ") + sqlite3_errmsg(m_db.get()));
      }
    }
    sqlite3_reset(remove);
    sqlite3_clear_bindings(remove);
  }
  // first_row is set to 0 below, so unindexing the same file twice counts it off only once.
  if (file.first_row != 0) {
    --m_indexed_files;
  }
  m_passage_count -= file.passages.size();
  if (!file.passages.empty()) {
    m_by_first_row.erase(file.first_row);
  }
  file.first_row = 0;
  // Assigning empty values releases their capacity, which memory() counts.
  file.passages = {};
  file.headings = {};
  file.text = {};
}

void Index::clear() {
  // 'delete-all' empties a table without content without needing the indexed values.
  execute("INSERT INTO passages(passages) VALUES('delete-all')");
  m_by_first_row.clear();
  m_files.clear();
  m_indexed_files = 0;
  m_passage_count = 0;
}

RefreshReport Index::attach(const fs::path& folder, text::Console& console,
                            const context::Selection& selected) {
  // Another folder starts afresh; the same folder keeps what is indexed and refreshes only what
  // changed.
  if (folder != m_folder) {
    clear();
    m_folder = folder;
  }
  return refresh(console, selected);
}

Index::Files::value_type& Index::look_at(const context::MarkdownEntry& entry, RefreshReport& report,
                                         text::Console& console) {
  const Stamp stamp = stamp_of(entry.path);
  // An existing entry with an equal stamp is kept untouched; otherwise the old rows are removed
  // first, while the old text needed to delete them is still there, and the file is read again.
  auto [found, added] = m_files.try_emplace(entry.name);
  File& file = found->second;
  if (!added && file.stamp == stamp) {
    ++report.unchanged;
    return *found;
  }
  ++(added ? report.added : report.changed);
  unindex_file(*found);
  file.stamp = stamp;
  context::EntryText read = context::read_markdown_entry(entry, m_settings.file_bytes, console);
  file.skipped = std::move(read.skipped);
  file.text = std::move(read.text);
  // A file the read skipped keeps its reason in skipped and stays unindexed, out of every search.
  if (file.skipped.empty()) {
    index_file(*found);
  }
  return *found;
}

RefreshReport Index::refresh(text::Console& console, const context::Selection& selected) {
  RefreshReport report;
  if (m_folder.empty()) {
    return report;
  }
  const std::vector<context::MarkdownEntry> entries =
      context::find_markdown_entries(m_folder, console);
  std::unordered_set<std::string_view> seen;
  seen.reserve(entries.size());
  report.found.reserve(entries.size());
  // With a selection, what the picked files hold.
  std::size_t picked_files = 0;
  std::size_t picked_passages = 0;
  // Puts every insert and delete of the refresh in one transaction, which the catch below can roll
  // back.
  execute("BEGIN");
  try {
    for (const context::MarkdownEntry& entry : entries) {
      if (!seen.insert(entry.name).second) {
        continue;  // two names that became one when repaired: the first one counts
      }
      const Files::value_type& found = look_at(entry, report, console);
      const File& file = found.second;
      report.found.push_back(found.first);
      if (selected && !selected(found.first)) {
        report.skipped.push_back({found.first, std::string(context::NOT_SELECTED)});
      } else if (!file.skipped.empty()) {
        report.skipped.push_back({found.first, file.skipped});
      } else {
        ++picked_files;
        picked_passages += file.passages.size();
      }
    }
    // Files not seen this time have disappeared: their rows are deleted and erase returns the next
    // iterator.
    for (auto file = m_files.begin(); file != m_files.end();) {
      if (seen.contains(file->first)) {
        ++file;
        continue;
      }
      unindex_file(*file);
      file = m_files.erase(file);
      ++report.removed;
    }
    execute("COMMIT");
  } catch (...) {
    // What SQLite holds can no longer be trusted to match the files: start afresh next time.
    sqlite3_exec(m_db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    m_by_first_row.clear();
    m_files.clear();
    m_indexed_files = 0;
    m_passage_count = 0;
    sqlite3_exec(m_db.get(), "INSERT INTO passages(passages) VALUES('delete-all')", nullptr,
                 nullptr, nullptr);
    throw;
  }
  // With a selection only the picked, readable files count; without one the whole index counts.
  report.files = selected ? picked_files : file_count();
  report.passages = selected ? picked_passages : m_passage_count;
  return report;
}

std::size_t Index::file_count() const {
  return m_indexed_files;
}

// Fewer than two words are returned as they are. Otherwise, with 100 passages (half 50), words
// counted 3, 80 and 0 leave only the first; if every found word exceeds half, as with 70 and 60,
// only the rarest (60) is kept.
std::vector<std::string> Index::useful_terms(std::string_view message) const {
  std::vector<std::string> words = query_terms(message);
  if (words.size() < 2) {
    return words;
  }
  // A word counts by its most telling term (a word the tokenizer splits is looked for whole).
  const auto documents = [&](const std::string& word) {
    // Stays -1 when the word yields no term, which the max below turns into 0, so such a word is
    // dropped.
    std::int64_t fewest = -1;
    for (const std::string& term : m_tokenizer->terms(word)) {
      sqlite3_stmt* count = m_documents.get();
      sqlite3_reset(count);
      bind_text(count, 1, term);
      const std::int64_t found =
          sqlite3_step(count) == SQLITE_ROW ? sqlite3_column_int64(count, 0) : 0;
      sqlite3_reset(count);
      fewest = fewest < 0 ? found : std::min(fewest, found);
    }
    return std::max<std::int64_t>(fewest, 0);
  };
  const auto half = static_cast<std::int64_t>(m_passage_count / 2);
  std::vector<std::string> useful;
  std::string rarest;
  std::int64_t rarest_count = -1;
  for (std::string& word : words) {
    const std::int64_t count = documents(word);
    if (count == 0) {
      continue;  // finds nothing, costs nothing
    }
    if (rarest_count < 0 || count < rarest_count) {
      rarest = word;
      rarest_count = count;
    }
    if (count <= half) {
      useful.push_back(std::move(word));
    }
  }
  sqlite3_clear_bindings(m_documents.get());
  if (useful.empty() && rarest_count > 0) {
    useful.push_back(std::move(rarest));
  }
  return useful;
}

std::vector<Passage> Index::query(std::string_view message, std::size_t limit,
                                  const context::Selection& selected) const {
  std::vector<Passage> out;
  // An empty expression, as when no word is found in any passage, returns no passages.
  const std::string expression = match_expression(useful_terms(message));
  if (expression.empty() || limit == 0) {
    return out;
  }
  sqlite3_stmt* query = m_query.get();
  sqlite3_reset(query);
  bind_text(query, 1, expression);
  // With a selection the rows of other files are passed over, so SQLite ranks them all (-1: no
  // limit) and the loop stops at `limit` passages kept.
  sqlite3_bind_int64(
      query, 2,
      selected ? -1 : static_cast<sqlite3_int64>(std::min<std::size_t>(limit, INT64_MAX)));
  int step = SQLITE_ROW;
  while (out.size() < limit && (step = sqlite3_step(query)) == SQLITE_ROW) {
    const std::int64_t id = sqlite3_column_int64(query, 0);
    // The greatest first row not above id names the file: with first rows 1 and 8, row 9 is place
    // 1 of the file starting at 8.
    auto found = m_by_first_row.upper_bound(id);
    if (found == m_by_first_row.begin()) {
      continue;
    }
    --found;
    const auto& [path, file] = *found->second;
    const auto place = static_cast<std::size_t>(id - found->first);
    if (place >= file.passages.size()) {
      continue;
    }
    if (selected && !selected(path)) {
      continue;
    }
    const Stored& stored = file.passages[place];
    out.push_back({path, file.headings[stored.heading], stored.start_line, stored.end_line,
                   file.text.substr(stored.begin, stored.end - stored.begin), stored.tokens});
  }
  // The loop stops either on SQLITE_DONE or on reaching limit, when step is still SQLITE_ROW; any
  // other step result is an error.
  const bool ended = step == SQLITE_DONE || out.size() >= limit;
  sqlite3_reset(query);
  sqlite3_clear_bindings(query);
  if (!ended) {
    throw IndexError(std::string("search index: ") + sqlite3_errmsg(m_db.get()));
  }
  return out;
}

// Adds the connection's cache, schema and statement memory to an estimate of the files' text,
// passages and headings from their capacities.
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
    memory.text_bytes += sizeof(Files::value_type) + name.capacity() + file.text.capacity() +
                         file.skipped.capacity() + file.passages.capacity() * sizeof(Stored) +
                         file.headings.capacity() * sizeof(std::string);
    for (const std::string& heading : file.headings) {
      memory.text_bytes += heading.capacity();
    }
  }
  return memory;
}

// Greedy in rank order: a passage that does not fit is passed over, yet a later, smaller one may
// still go in. Budget 100, overhead 10, tokens 50, 60, 20 cost 60, 70, 30: the first is taken, the
// second skipped (70 > 40), the third taken (used 90).
std::vector<Passage> pack_passages(std::vector<Passage> ranked, std::size_t budget_tokens,
                                   std::size_t tokens_per_passage) {
  std::vector<Passage> out;
  std::size_t used = 0;
  for (Passage& passage : ranked) {
    const std::size_t cost = passage.tokens + tokens_per_passage;
    // used never exceeds budget_tokens, so the subtraction cannot wrap.
    if (cost <= budget_tokens - used) {
      used += cost;
      out.push_back(std::move(passage));
    }
  }
  return out;
}

}  // namespace search
