// The context folder's search in a chat turn: the shared index, the query and the block of
// passages sent in place of the student's message.

#include "app/context_search.h"

#include "app/routes.h"
#include "app/service.h"
#include "app/session_store.h"
#include "text/token_estimate.h"
#include "text/utf8.h"

#include <cstdint>
#include <sstream>
#include <utility>

namespace app {

namespace {

// "[n] path › heading (lines a-b)": the line above each passage, and what the page shows.
std::string source_line(std::size_t n, const search::Passage& passage) {
  std::string line = "[" + std::to_string(n) + "] " + passage.path;
  if (!passage.heading.empty()) {
    line += search::HEADING_SEPARATOR;
    line += passage.heading;
  }
  line += " (lines " + std::to_string(passage.start_line) + "-" + std::to_string(passage.end_line) +
          ")";
  return line;
}

std::size_t tokens_of(std::string_view text) {
  return text::estimate_tokens(text::count_code_points(text));
}

std::size_t word_count(std::string_view text) {
  // Counts whitespace-separated words; a blank message counts zero and so counts as a follow-up.
  std::istringstream words{std::string(text)};
  std::size_t count = 0;
  for (std::string word; words >> word;) {
    ++count;
  }
  return count;
}

}  // namespace

std::size_t search_budget(std::size_t window) {
  // Integer percent, rounded down: a window of 8192 tokens gives 8192 * 35 / 100 = 2867 tokens.
  return window * SEARCH_BUDGET_PERCENT / 100;
}

std::size_t context_window_of(const text::Json& model_report) {
  const auto window = model_report.find("context_window");
  // A missing key, a non-integer value or a value of zero or less all fall back to
  // DEFAULT_CONTEXT_WINDOW.
  if (window != model_report.end() && window->is_number_integer() &&
      window->get<std::int64_t>() > 0) {
    return static_cast<std::size_t>(window->get<std::int64_t>());
  }
  return DEFAULT_CONTEXT_WINDOW;
}

std::string passages_block(const std::vector<search::Passage>& passages, std::string_view message) {
  // With nothing found, the model gets the student's words unchanged, with no header or question
  // prefix.
  if (passages.empty()) {
    return std::string(message);
  }
  std::string block(PASSAGES_HEADER);
  block += "\n\n";
  for (std::size_t i = 0; i < passages.size(); ++i) {
    block += source_line(i + 1, passages[i]);
    block += '\n';
    block += passages[i].text;
    block += "\n\n";
  }
  block += QUESTION_PREFIX;
  block += message;
  return block;
}

FolderSearch::FolderSearch(std::filesystem::path folder, search::IndexSettings settings)
    : m_folder(std::move(folder)), m_index(settings) {}

search::RefreshReport FolderSearch::attach(text::Console& console,
                                           const context::Selection& selected) {
  const std::lock_guard lock(m_mutex);
  search::RefreshReport report = m_index.attach(m_folder, console, selected);
  m_attached = true;
  return report;
}

std::vector<search::Passage> FolderSearch::passages_for(std::string_view query,
                                                        std::size_t budget_tokens,
                                                        text::Console& console,
                                                        const context::Selection& selected) {
  std::vector<search::Passage> ranked;
  {
    const std::lock_guard lock(m_mutex);
    // A first use here attaches with no selection; the selection is applied only to the query
    // below.
    if (m_attached) {
      m_index.refresh(console);
    } else {
      m_index.attach(m_folder, console);
      m_attached = true;
    }
    // The lock covers refresh and query together; the budget pass below runs unlocked on the
    // ranked copy.
    ranked = m_index.query(query, search::MAX_RANKED_PASSAGES, selected);
  }
  // Each passage costs its text and its source line; the header and the blank lines around
  // them count too. One that does not fit is left out, never cut; a later, smaller one may fit.
  const std::size_t header = tokens_of(PASSAGES_HEADER) + 1;
  std::size_t used = header;
  std::vector<search::Passage> taken;
  for (search::Passage& passage : ranked) {
    // A source line is numbered by how many passages are already taken, so a skipped passage
    // leaves no gap in [n]. The extra 1 is the trailing blank line. With a budget of 100, a header
    // of 12 and costs of 50, 60 and 30, the first and third are kept, using 92.
    const std::size_t cost = tokens_of(source_line(taken.size() + 1, passage)) + passage.tokens + 1;
    if (used + cost <= budget_tokens) {
      used += cost;
      taken.push_back(std::move(passage));
    }
  }
  return taken;
}

std::optional<std::string> previous_user_message(const transcript::Transcript& messages,
                                                 std::size_t before) {
  const auto entries = messages.snapshot();
  // Walks backwards from entry before-1; taking the minimum keeps a `before` past the end inside
  // the snapshot.
  for (std::size_t i = std::min(before, entries.size()); i-- > 0;) {
    // The parse is asked not to throw; an entry that does not parse into an object is skipped.
    const text::Json message = text::Json::parse(*entries[i].json, nullptr, false);
    if (!message.is_object() || message.value("role", "") != "user") {
      continue;
    }
    // Only the nearest user message counts: content that is not a string, or a context load's
    // material, ends the search with nothing.
    const auto content = message.find("content");
    if (content == message.end() || !content->is_string()) {
      return std::nullopt;
    }
    const auto& text = content->get_ref<const std::string&>();
    if (text.starts_with(CONTEXT_INTRO)) {
      return std::nullopt;
    }
    return text;
  }
  return std::nullopt;
}

TurnSearch prepare_search_for_turn(FolderSearch& search, const Session& session,
                                   std::string_view message, std::size_t window,
                                   text::Console& console) {
  std::string query(message);
  // For example, "and why?" has two words, so the previous question is put before it, on its own
  // line.
  if (word_count(message) <= FOLLOW_UP_MAX_WORDS) {
    const std::size_t current = session.messages.size() - 1;
    if (auto previous = previous_user_message(session.messages, current)) {
      query = *previous + "\n" + query;
    }
  }
  context::Selection selected;
  // Without a pick the selection stays empty, which the search treats as every file.
  if (const auto picked = session.searched_files.picked()) {
    selected = [picked](std::string_view path) { return picked->contains(path); };
  }
  const std::vector<search::Passage> passages =
      search.passages_for(query, search_budget(window), console, selected);
  TurnSearch turn;
  turn.content = passages_block(passages, message);
  for (std::size_t i = 0; i < passages.size(); ++i) {
    // Numbers start at 1 and follow the passages' order, matching the [n] lines in the block.
    turn.sources.push_back({{"n", i + 1},
                            {"path", passages[i].path},
                            {"heading", passages[i].heading},
                            {"start_line", passages[i].start_line},
                            {"end_line", passages[i].end_line}});
  }
  return turn;
}

std::optional<TurnSearch> search_for_turn(Service& service, const Session& session,
                                          std::string_view message) {
  if (!session.searching) {
    return std::nullopt;
  }
  return prepare_search_for_turn(service.context_search, session, message,
                                 context_window_of(service.discovery.report()), service.console);
}

void keep_sources(Session& session, const text::Json& sources) {
  // The sources are kept under the index of the transcript's last entry, the reply just appended.
  const std::size_t entries = session.messages.size();
  if (entries > 0) {
    session.sources.record(entries - 1, sources);
  }
}

}  // namespace app
