#pragma once

// A streamed chat turn while it runs: what it has reported so far, kept in a journal, and the
// connection attached to it, which reads the journal from where it has got to. A turn started
// with `resume` outlives its connection: when the connection goes without an explicit stop, the
// turn goes on for a grace time, and a connection that attaches meanwhile reads the journal
// from its start and then what follows. LiveTurns, in Service, owns every turn's thread.

#include "agent/agent_turn.h"
#include "model/stop_signal.h"
#include "text/json.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace app {

struct Session;

// What a streamed turn reports, each kind going out as the event of its name.
enum class ReportKind { reasoning, content, tool, sources, progress, tool_call };

// The name of the event a kind goes out as.
std::string_view event_name(ReportKind kind);

// One report. A text report (`is_text`) goes out as {"text": text}; any other as its `data`.
struct Report {
  ReportKind kind = ReportKind::content;
  bool is_text = false;
  std::string text;
  text::Json data;
};

// How the turn ended, as it is sent.
struct Outcome {
  std::optional<agent::StreamedTurn> turn;
  std::string error;  // set when the turn failed (ChatTurnEnd::error)
  std::size_t content_size = 0;
  std::optional<text::Json> sources;  // a searching session's: the list the done event repeats
};

// Where a reader of a journal has got to: the entry it reads next, and in a text entry (which
// may still grow) the bytes of it already read.
struct JournalCursor {
  std::size_t entry = 0;
  std::size_t offset = 0;
};

// The reports of one turn in the order they came. Texts of one kind that come one after the
// other are one entry; a report pushed as the latest of its kind takes the place of the one
// before it. A journal that does not `keep_all` has a single reader and lets go of what it has
// read. Not safe to share between threads without a lock (LiveTurn holds one).
class Journal {
 public:
  explicit Journal(bool keep_all) : m_keep_all(keep_all) {}

  // Adds `text` to the last entry when that is a text of the same kind, else as an entry.
  void push_text(ReportKind kind, std::string_view text);
  // Adds an entry.
  void push_event(ReportKind kind, text::Json data);
  // Adds an entry that replaces the last one of its kind: a reader that has not read that one
  // yet never sees it.
  void push_latest(ReportKind kind, text::Json data);

  // Appends to `out` what came after `cursor` (the texts of an entry read in part from where
  // the reader stopped) and moves the cursor past it.
  void read(JournalCursor& cursor, std::vector<Report>& out);

 private:
  struct Entry {
    Report report;
    bool replaced = false;
  };
  std::size_t end() const { return m_first + m_entries.size(); }

  bool m_keep_all;
  std::deque<Entry> m_entries;
  std::size_t m_first = 0;  // the index of m_entries.front() among all entries pushed
  std::map<ReportKind, std::size_t> m_latest;  // the index of each kind's latest entry
};

// A connection's place in a live turn: how far it has read, and the descriptor that becomes
// readable when there is more to read (or when another connection took its place).
class Attachment {
 public:
  Attachment();
  ~Attachment();
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;

  // False when the descriptor could not be made.
  bool ready() const { return m_wake >= 0; }
  int wake_fd() const { return m_wake; }

 private:
  friend class LiveTurn;
  void wake();
  void drain() const;

  int m_wake;
  // Guarded by the live turn's mutex.
  JournalCursor m_cursor;
  bool m_woken = false;     // woken and not read since: a push need not wake it again
  bool m_replaced = false;  // another connection attached in its place
};

// An answer at least this large leaves memory free but held by the allocator; it is given
// back to the system when its turn is released.
inline constexpr std::size_t LARGE_ANSWER_BYTES = 1024U * 1024U;

// One streamed turn while it runs and until its end has been sent. Safe from any thread.
class LiveTurn {
 public:
  using Clock = std::chrono::steady_clock;

  LiveTurn(const Session& session, bool resumable);
  ~LiveTurn();
  LiveTurn(const LiveTurn&) = delete;
  LiveTurn& operator=(const LiveTurn&) = delete;

  const Session& session() const { return m_session; }
  // Started with `resume`: outlives its connection for a grace time.
  bool resumable() const { return m_resumable; }
  // The signal the turn watches, and asking it to stop.
  const model::StopSignal& stop_signal() const { return m_stop; }
  void stop() { m_stop.request_stop(); }
  // The turn has ended: its outcome is in.
  bool ended() const;

  // The turn's side, on its thread: what it reports, and at last how it ended.
  void push_text(ReportKind kind, std::string_view text);
  void push_event(ReportKind kind, text::Json data);
  void push_latest(ReportKind kind, text::Json data);
  void finish(Outcome outcome);

  // A connection's side. Attaches `attachment` in place of the one attached before (whose
  // descriptor is woken: its next take says it was replaced); it reads from the start. False
  // once the turn was given up (its grace time passed) or its end was handed to a connection.
  bool attach(const std::shared_ptr<Attachment>& attachment);
  // Appends what `attachment` has not read to `reports` and, once it has read everything of an
  // ended turn, sets `outcome`: from then on no other connection can attach. False when
  // another connection attached in its place.
  bool take(Attachment& attachment, std::vector<Report>& reports,
            std::shared_ptr<const Outcome>& outcome);
  // The connection of `attachment` has gone: when it is still the one attached, the turn waits
  // for another until `deadline` (a resumable turn only).
  void detach(const Attachment& attachment, Clock::time_point deadline);

 private:
  friend class LiveTurns;
  // What the registry does with a turn: release it now, or look again by `next`.
  struct Check {
    bool release = false;
    std::optional<Clock::time_point> next;
  };
  // Stops a turn nobody attached to within its grace time; says whether it can be released.
  Check check(Clock::time_point now);
  // Whether a connection may attach; with m_mutex held.
  bool attachable() const { return !m_given_up && !m_end_taken; }
  void join();
  void wake_attached();

  const Session& m_session;
  const bool m_resumable;
  model::StopSignal m_stop;
  std::thread m_thread;  // started and joined by LiveTurns
  mutable std::mutex m_mutex;
  // State below is protected by m_mutex.
  Journal m_journal;
  std::shared_ptr<const Outcome> m_outcome;
  std::shared_ptr<Attachment> m_attached;
  std::optional<Clock::time_point> m_deadline;  // set while detached
  bool m_given_up = false;                      // the grace time passed with nobody attached
  bool m_end_taken = false;                     // a connection has the outcome to send
};

// Every live turn of the program, and their threads. A turn is released (its thread joined)
// once its end has been sent to the connection attached, once a turn without `resume` lost its
// connection, or once the grace time of a turn with it passed with nobody attached (it is
// stopped then, as when its connection closes). Safe from any thread.
class LiveTurns {
 public:
  LiveTurns();
  ~LiveTurns();
  LiveTurns(const LiveTurns&) = delete;
  LiveTurns& operator=(const LiveTurns&) = delete;

  using Run = std::function<Outcome(LiveTurn& turn)>;
  // Starts `run` for a turn on `session` on a thread of its own, with `attachment` attached;
  // the turn's outcome is what `run` returns. nullptr once stop() was called. Throws
  // std::system_error when no thread can be started.
  std::shared_ptr<LiveTurn> start(const Session& session, bool resumable,
                                  const std::shared_ptr<Attachment>& attachment, Run run);
  // Whether `session` has a turn started with `resume` that a connection may attach to.
  bool resumable(const Session& session) const;
  // Attaches `attachment` to that turn (the latest when there are several); nullptr when none.
  std::shared_ptr<LiveTurn> attach(const Session& session,
                                   const std::shared_ptr<Attachment>& attachment);
  // Asks every turn of `session` that has not ended to stop; whether there was one.
  bool stop_session(const Session& session);

  // The connection of `attachment` has gone before the turn's end was sent: a turn without
  // `resume` is stopped and released, one with it waits `grace` for another connection.
  void let_go(const std::shared_ptr<LiveTurn>& turn, const Attachment& attachment,
              std::chrono::milliseconds grace);
  // The turn's end has been sent: it is released, its thread joined on the calling thread.
  void release(const std::shared_ptr<LiveTurn>& turn);

  // Stops every turn and joins every thread; later turns are not started. Call once the HTTP
  // front has stopped taking requests.
  void stop();

 private:
  // The keeper's thread: stops the turns whose grace time passed and releases the turns that
  // ended with nobody attached.
  void keep();
  void changed();

  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  // State below is protected by m_mutex.
  std::vector<std::shared_ptr<LiveTurn>> m_turns;
  std::uint64_t m_changes = 0;
  bool m_stopping = false;
  std::mutex m_stop_mutex;  // held by stop() while it joins
  std::thread m_keeper;
};

}  // namespace app
