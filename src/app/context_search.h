#pragma once

// Searching the context folder for each question: one index of the folder shared by every
// session that searches it, refreshed before each of their turns, and the step of a turn that
// picks the passages for the student's message and writes them into the text the model is sent
// in place of the message.

#include "search/index.h"
#include "text/console.h"
#include "text/json.h"
#include "transcript/transcript.h"

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace app {

struct Session;

// The first line of the block of passages the model is sent before the student's words.
inline constexpr std::string_view PASSAGES_HEADER =
    "Passages from the student's files (cite them as [n]):";
// What comes before the student's words after the passages.
inline constexpr std::string_view QUESTION_PREFIX = "Question: ";
// The share of the model's context window the passages of one turn may take, in percent.
inline constexpr std::size_t SEARCH_BUDGET_PERCENT = 35;
// The window assumed when the model server does not tell it.
inline constexpr std::size_t DEFAULT_CONTEXT_WINDOW = 8192;
// A message of at most this many words is a follow-up: the previous user message joins the query.
inline constexpr std::size_t FOLLOW_UP_MAX_WORDS = 6;

// The tokens the passages of one turn may take for a window of `window` tokens.
std::size_t search_budget(std::size_t window);
// The window GET /api/model's report states, or DEFAULT_CONTEXT_WINDOW.
std::size_t context_window_of(const text::Json& model_report);

// What a searching turn sends: the last user message's content for the model, and the sources
// the reply shows ([{"n", "path", "heading", "start_line", "end_line"}], [] when none matched).
struct TurnSearch {
  std::string content;
  text::Json sources = text::Json::array();
};

// The block the model is sent for `message` with `passages`: the message alone when there are
// none, else PASSAGES_HEADER, each passage under its numbered source line, and the question.
std::string passages_block(const std::vector<search::Passage>& passages, std::string_view message);

// The index of the context folder, shared by the sessions that search it. Safe from any thread:
// its members run one at a time.
class FolderSearch {
 public:
  FolderSearch(std::filesystem::path folder, search::IndexSettings settings = {});

  // Indexes the folder, or refreshes the index when it already is; the report counts the files
  // `selected` picks (every file without one, see search::Index::refresh). Throws
  // search::IndexError.
  search::RefreshReport attach(text::Console& console, const context::Selection& selected = {});

  // Refreshes the index (attaching it first when no session attached it yet), queries it for
  // `query` among the files `selected` picks (every file without one) and keeps the best
  // passages that fit `budget_tokens` with their source lines and the block's header. Throws
  // search::IndexError.
  std::vector<search::Passage> passages_for(std::string_view query, std::size_t budget_tokens,
                                            text::Console& console,
                                            const context::Selection& selected = {});

 private:
  std::mutex m_mutex;
  std::filesystem::path m_folder;  // protected by m_mutex, as is everything below
  search::Index m_index;
  bool m_attached = false;
};

// The text of the user message before entry `before` of `messages` (a context load's material
// excepted), or nothing.
std::optional<std::string> previous_user_message(const transcript::Transcript& messages,
                                                 std::size_t before);

// The search step of a turn of `session`, whose transcript's last entry is the student's
// `message` just appended: the query (the message, and for a short follow-up the previous user
// message too), the passages within search_budget(window) from the files the session searches
// (Session::searched_files), the content to send and the sources.
TurnSearch prepare_search_for_turn(FolderSearch& search, const Session& session,
                                   std::string_view message, std::size_t window,
                                   text::Console& console);

struct Service;

// The steps of the chat turn (chat_turn.h). search_for_turn: for a searching session, the search
// step of the turn whose message was just appended, with the window GET /api/model reports; nothing
// for a session that does not search. keep_sources: the sources of the reply the turn has just
// appended, kept for the history's rendered replies.
std::optional<TurnSearch> search_for_turn(Service& service, const Session& session,
                                          std::string_view message);
void keep_sources(Session& session, const text::Json& sources);

}  // namespace app
