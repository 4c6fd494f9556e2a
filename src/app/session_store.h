#pragma once

// The in-memory session store: one transcript per conversation, kept until the process ends.

#include "text/json.h"
#include "transcript/transcript.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace app {

// The system prompt every new transcript starts with.
inline constexpr std::string_view SYSTEM_INSTRUCTION =
    "You are a personal learning assistant. Your goal is to explain concepts clearly. You have "
    "access to a tool (`save_note_to_disk`) that saves markdown notes on disk. NEVER call "
    "`save_note_to_disk` unless the user explicitly requests to save, log, or archive.";

// The token counts the model server gave with a session's latest reply, and how fast that
// reply's prompt was read. Safe from any thread.
class LatestUsage {
 public:
  // Keeps the `usage` object of a reply; anything but an object (a reply without usage) forgets
  // the counts kept before, which no longer describe the conversation. `prompt_per_second`:
  // the reply's rate of reading its prompt, a number or null (unknown).
  void record(const text::Json& usage, const text::Json& prompt_per_second = nullptr);
  // {"prompt_tokens": N, "completion_tokens": N, "prompt_per_second": R}, each null until a
  // reply has told it (or when the reply's count is not a whole number of at least 0).
  text::Json counts() const;
  // Forgets the counts, as a reply without usage does.
  void forget();

 private:
  mutable std::mutex m_mutex;
  text::Json m_usage;              // protected by m_mutex
  text::Json m_prompt_per_second;  // protected by m_mutex
};

// How each reply of a session ended and how fast it was written, by the reply's index in the
// transcript, so that a reloaded page shows them again. Safe from any thread.
class ReplyFacts {
 public:
  // Keeps the reply's finish reason (a text, or null when the server sent none) and its
  // writing rate in tokens a second (a number, or null).
  void record(std::size_t reply_index, const text::Json& finish_reason,
              const text::Json& tokens_per_second);
  // {"finish_reason": ..., "tokens_per_second": ...} of the reply at that index; both null
  // when none was recorded.
  text::Json find(std::size_t reply_index) const;
  // Forgets the replies from that index on (the conversation was cut there).
  void drop_from(std::size_t first_index);

 private:
  mutable std::mutex m_mutex;
  std::map<std::size_t, text::Json> m_facts;  // protected by m_mutex
};

// The sources each reply of a searching session was given, by the reply's index in the
// transcript, so that a reloaded page shows them again. Safe from any thread.
class ReplySources {
 public:
  void record(std::size_t reply_index, text::Json sources);
  // The sources of the reply at that index, or nullptr when it had none recorded.
  std::optional<text::Json> find(std::size_t reply_index) const;
  // Forgets the sources of the replies at `first_index` and after.
  void drop_from(std::size_t first_index);

 private:
  mutable std::mutex m_mutex;
  std::map<std::size_t, text::Json> m_sources;  // protected by m_mutex
};

// The files a searching session searches: every file of the context folder, or only those the
// page picked (paths relative to the folder, as the context preview lists them). Safe from any
// thread.
class SearchedFiles {
 public:
  using Paths = std::set<std::string, std::less<>>;
  // Every file, from now on.
  void search_all();
  // Only `paths`, from now on.
  void search_only(Paths paths);
  // The picked paths, or nullptr when every file is searched.
  std::shared_ptr<const Paths> picked() const;

 private:
  mutable std::mutex m_mutex;
  std::shared_ptr<const Paths> m_picked;  // protected by m_mutex
};

// One conversation. The store hands out the session itself; callers append to `messages`.
struct Session {
  transcript::Transcript messages;
  // Held for the whole of a chat turn or a context load, so that turns on one session follow
  // each other and every reply comes after the message it answers. Readers never take it.
  std::mutex turn_mutex;
  // Set by the chat routes once a reply has come; read without the turn mutex.
  LatestUsage usage;
  // How many context loads this session holds (set by the context route), so that a preview
  // can say a load would repeat one.
  std::atomic<std::size_t> context_loads{0};
  // When the chat turn running now began, as steady_clock ticks; 0 while none runs. Set and
  // cleared by RunningTurn only.
  std::atomic<std::chrono::steady_clock::rep> turn_started{0};
  // The session searches the context folder before each turn (set by the context and import
  // routes); read by the chat routes without the turn mutex.
  std::atomic<bool> searching{false};
  // What the replies of its searching turns were given.
  ReplySources sources;
  // How its replies ended and how fast they were written (set by the chat routes).
  ReplyFacts reply_facts;
  // Which files its search looks in (set by the context route with the search mode).
  SearchedFiles searched_files;

  // Keeps the first `entries` entries of the transcript (the system prompt at least) and drops
  // what the session holds about the rest: the sources of the replies past them, the latest
  // usage (it no longer describes the conversation), and the count of context loads when the
  // kept entries hold fewer context messages. Returns false, changing nothing, when the
  // transcript holds fewer entries or `entries` is 0. Call with turn_mutex held; a record kept
  // by reply index joins the dropping here.
  bool keep_first(std::size_t entries);
};

// Marks a chat turn as running on a session for the guard's lifetime, so that a page reloaded
// meanwhile can tell how long the turn has been going. Create it once the turn holds the
// session's turn_mutex; one per session at a time.
class RunningTurn {
 public:
  explicit RunningTurn(Session& session);
  ~RunningTurn();
  RunningTurn(const RunningTurn&) = delete;
  RunningTurn& operator=(const RunningTurn&) = delete;

 private:
  Session& m_session;
};

// How long the chat turn running on `session` has been going, or nullopt when none runs. Safe
// from any thread, without taking the turn mutex.
std::optional<std::chrono::milliseconds> running_turn_age(const Session& session);

// The map from session id to Session. Sessions are never removed, so a Session pointer stays
// valid for the life of the store. All members are safe to call from several request threads.
class SessionStore {
 public:
  SessionStore();

  // Creates a session whose transcript holds the system prompt, then `messages` in order;
  // returns its id. The session becomes visible only once it holds all of them.
  std::string create_session(std::vector<transcript::StoredMessage> messages = {});

  // The session with that id, or nullptr.
  Session* find(std::string_view session_id) const;

  // The session named by a JSON value: nullptr unless `session_id` is a text naming a session
  // (absent, null, numbers, booleans, lists and objects name none).
  Session* get_session(const text::Json* session_id) const;

  std::size_t size() const;

 private:
  // Every session shares one stored copy of the system prompt.
  transcript::StoredMessage m_system_prompt;
  // State below is protected by m_mutex.
  mutable std::mutex m_mutex;
  std::unordered_map<std::string, std::unique_ptr<Session>> m_sessions;
};

}  // namespace app
