/*
 * Keeps the reports of chat turns running on their own threads and hands them to the connection
 * reading them. A Journal records reports by absolute index. A LiveTurn guards that journal, the
 * outcome and its one current Attachment with its mutex, and wakes the Attachment's eventfd on
 * each push. LiveTurns owns the turns and a keeper thread that checks resume deadlines and joins
 * the turns it releases outside its lock. Where both locks are held, the registry lock is taken
 * before a turn's lock.
 */
#include "app/live_turn.h"

#include "app/chat_turn.h"

#include <algorithm>
#include <malloc.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

namespace app {

std::string_view event_name(ReportKind kind) {
  switch (kind) {
    case ReportKind::reasoning:
      return "reasoning";
    case ReportKind::content:
      return "content";
    case ReportKind::tool:
      return "tool";
    case ReportKind::sources:
      return "sources";
    case ReportKind::progress:
      return "progress";
    case ReportKind::tool_call:
      return "tool_call";
  }
  return "";
}

// The journal.

void Journal::push_text(ReportKind kind, std::string_view text) {
  if (text.empty()) {
    return;
  }
  // Adjacent text of the same kind is merged: pushing content "Hel" and then "lo" leaves one
  // entry, "Hello", which a cursor inside it reads on from its offset.
  if (!m_entries.empty()) {
    Report& last = m_entries.back().report;
    if (last.is_text && last.kind == kind) {
      last.text.append(text);
      return;
    }
  }
  m_entries.push_back({Report{kind, true, std::string(text), {}}});
}

void Journal::push_event(ReportKind kind, text::Json data) {
  m_entries.push_back({Report{kind, false, {}, std::move(data)}});
}

void Journal::push_latest(ReportKind kind, text::Json data) {
  const auto latest = m_latest.find(kind);
  // The earlier entry is only blanked and marked, not removed, so indices stay stable; an index
  // below m_first was already handed out and cleared.
  if (latest != m_latest.end() && latest->second >= m_first) {
    Entry& before = m_entries[latest->second - m_first];
    before.replaced = true;
    before.report.data = text::Json();
  }
  m_latest[kind] = end();
  push_event(kind, std::move(data));
}

void Journal::read(JournalCursor& cursor, std::vector<Report>& out) {
  // Indices are absolute: m_first is the index of m_entries[0], and entries before it have been
  // cleared.
  for (std::size_t i = std::max(cursor.entry, m_first); i < end(); ++i) {
    Entry& entry = m_entries[i - m_first];
    if (entry.replaced) {
      continue;
    }
    if (!m_keep_all) {
      // The one reader has read everything before: the entry is handed over whole.
      out.push_back(std::move(entry.report));
      continue;
    }
    // The offset applies only to the entry the cursor rests on: with cursor {4, 3} and entry 4
    // holding "Hello", only "lo" is read.
    const std::size_t from = i == cursor.entry ? cursor.offset : 0;
    if (!entry.report.is_text) {
      if (from == 0) {
        out.push_back(entry.report);
      }
    } else if (from < entry.report.text.size()) {
      out.push_back({entry.report.kind, true, entry.report.text.substr(from), {}});
    }
  }
  // Without keep-all, nothing is read twice, so everything read is dropped and the cursor moves to
  // the new first index.
  if (!m_keep_all) {
    m_first = end();
    m_entries.clear();
    cursor = {m_first, 0};
  } else if (!m_entries.empty() && m_entries.back().report.is_text) {
    // The last text may still grow: the reader goes on from its end.
    cursor = {end() - 1, m_entries.back().report.text.size()};
  } else {
    cursor = {end(), 0};
  }
}

// An attachment.

Attachment::Attachment() : m_wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Attachment::~Attachment() {
  if (m_wake >= 0) {
    ::close(m_wake);
  }
}

void Attachment::wake() {
  if (m_woken) {
    return;
  }
  m_woken = true;
  const std::uint64_t one = 1;
  // m_woken makes repeated wakes cost a single write until a take resets it.
  [[maybe_unused]] const ssize_t n = ::write(m_wake, &one, sizeof one);
}

void Attachment::drain() const {
  std::uint64_t count = 0;
  // A read resets the eventfd counter to zero; when the counter is already zero, the non-blocking
  // read just fails.
  [[maybe_unused]] const ssize_t n = ::read(m_wake, &count, sizeof count);
}

// A live turn.

LiveTurn::LiveTurn(const Session& session, bool resumable)
    : m_session(session), m_resumable(resumable), m_journal(resumable) {}

LiveTurn::~LiveTurn() {
  join();
  const bool large =
      m_outcome && m_outcome->turn && m_outcome->turn->answer.size() >= LARGE_ANSWER_BYTES;
  m_outcome.reset();
  m_journal = Journal(false);
  // Once a large answer has been freed, malloc_trim asks glibc to return free heap memory to the
  // system.
  if (large) {
    ::malloc_trim(0);
  }
}

bool LiveTurn::ended() const {
  const std::lock_guard lock(m_mutex);
  return m_outcome != nullptr;
}

void LiveTurn::wake_attached() {
  if (m_attached) {
    m_attached->wake();
  }
}

void LiveTurn::push_text(ReportKind kind, std::string_view text) {
  const std::lock_guard lock(m_mutex);
  m_journal.push_text(kind, text);
  wake_attached();
}

void LiveTurn::push_event(ReportKind kind, text::Json data) {
  const std::lock_guard lock(m_mutex);
  m_journal.push_event(kind, std::move(data));
  wake_attached();
}

void LiveTurn::push_latest(ReportKind kind, text::Json data) {
  const std::lock_guard lock(m_mutex);
  m_journal.push_latest(kind, std::move(data));
  wake_attached();
}

void LiveTurn::finish(Outcome outcome) {
  // The outcome is allocated before locking, so the lock is held only to store it.
  auto ended = std::make_shared<const Outcome>(std::move(outcome));
  const std::lock_guard lock(m_mutex);
  m_outcome = std::move(ended);
  wake_attached();
}

bool LiveTurn::attach(const std::shared_ptr<Attachment>& attachment) {
  const std::lock_guard lock(m_mutex);
  if (!attachable()) {
    return false;
  }
  if (m_attached) {
    // The replaced reader is woken so that its next take() sees m_replaced and returns false.
    m_attached->m_replaced = true;
    m_attached->m_woken = false;
    m_attached->wake();
  }
  m_attached = attachment;
  m_deadline.reset();
  // The new reader starts from the beginning and replays everything the journal kept.
  attachment->m_cursor = {};
  attachment->m_woken = false;
  attachment->wake();  // what came so far is there to read
  return true;
}

bool LiveTurn::take(Attachment& attachment, std::vector<Report>& reports,
                    std::shared_ptr<const Outcome>& outcome) {
  // Drained before taking, so that a push after the take wakes the reader again.
  attachment.drain();
  const std::lock_guard lock(m_mutex);
  attachment.m_woken = false;
  if (attachment.m_replaced) {
    return false;
  }
  m_journal.read(attachment.m_cursor, reports);
  if (m_outcome) {
    outcome = m_outcome;
    m_end_taken = true;
  }
  return true;
}

void LiveTurn::detach(const Attachment& attachment, Clock::time_point deadline) {
  const std::lock_guard lock(m_mutex);
  if (m_attached.get() != &attachment) {
    return;
  }
  m_attached.reset();
  // Only a resumable turn waits for a new attachment; otherwise no deadline is set, and check()
  // releases the turn once it has ended.
  if (m_resumable) {
    m_deadline = deadline;
  }
}

LiveTurn::Check LiveTurn::check(Clock::time_point now) {
  Check check;
  bool stop_now = false;
  {
    const std::lock_guard lock(m_mutex);
    if (m_attached) {
      return check;  // the connection attached releases it
    }
    // m_given_up makes a passed deadline count once; a turn that is still running is asked to
    // stop.
    if (!m_given_up && m_deadline && now >= *m_deadline) {
      m_given_up = true;
      stop_now = m_outcome == nullptr;
    }
    if (m_outcome) {
      // An ended turn is kept only while it is resumable, attachable, waiting on a deadline and
      // not stopped; the keeper then wakes at that deadline.
      check.release = !m_resumable || !attachable() || !m_deadline || m_stop.stop_requested();
      if (!check.release) {
        check.next = m_deadline;
      }
    } else if (!m_given_up) {
      check.next = m_deadline;
    }
  }
  if (stop_now) {
    m_stop.request_stop();  // the turn ends soon and says so through LiveTurns::changed()
  }
  return check;
}

void LiveTurn::join() {
  // Joining from the turn's own thread would throw std::system_error, so that case is skipped.
  if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) {
    m_thread.join();
  }
}

// The registry.

LiveTurns::LiveTurns() : m_keeper([this] { keep(); }) {}

LiveTurns::~LiveTurns() {
  stop();
}

std::shared_ptr<LiveTurn> LiveTurns::start(const Session& session, bool resumable,
                                           const std::shared_ptr<Attachment>& attachment, Run run) {
  auto turn = std::make_shared<LiveTurn>(session, resumable);
  turn->attach(attachment);
  const std::lock_guard lock(m_mutex);
  // Once stopping, the turn is dropped unstarted: its thread is never created, so its destructor
  // has nothing to join.
  if (m_stopping) {
    return nullptr;
  }
  // The thread holds a raw pointer; m_turns keeps the turn alive until it is released and joined.
  turn->m_thread = std::thread([this, live = turn.get(), run = std::move(run)] {
    Outcome outcome;
    try {
      outcome = run(*live);
    } catch (const std::exception& error) {
      outcome = Outcome{};
      outcome.error = agent_error_text(error.what());
    }
    live->finish(std::move(outcome));
    changed();
  });
  m_turns.push_back(turn);
  return turn;
}

namespace {

// The latest turn of `session` in `turns` started with `resume`, or nullptr.
std::shared_ptr<LiveTurn> latest_resumable(const std::vector<std::shared_ptr<LiveTurn>>& turns,
                                           const Session& session) {
  for (auto it = turns.rbegin(); it != turns.rend(); ++it) {
    // Sessions are matched by address, and scanning from the back makes the newest matching turn
    // win.
    if (&(*it)->session() == &session && (*it)->resumable()) {
      return *it;
    }
  }
  return nullptr;
}

}  // namespace

bool LiveTurns::resumable(const Session& session) const {
  const std::lock_guard lock(m_mutex);
  const std::shared_ptr<LiveTurn> turn = latest_resumable(m_turns, session);
  if (turn == nullptr) {
    return false;
  }
  const std::lock_guard turn_lock(turn->m_mutex);
  return turn->attachable();
}

std::shared_ptr<LiveTurn> LiveTurns::attach(const Session& session,
                                            const std::shared_ptr<Attachment>& attachment) {
  const std::lock_guard lock(m_mutex);
  std::shared_ptr<LiveTurn> turn = latest_resumable(m_turns, session);
  if (turn == nullptr || !turn->attach(attachment)) {
    return nullptr;
  }
  return turn;
}

bool LiveTurns::stop_session(const Session& session) {
  const std::lock_guard lock(m_mutex);
  bool any = false;
  for (const auto& turn : m_turns) {
    if (&turn->session() == &session && !turn->ended()) {
      turn->stop();
      any = true;
    }
  }
  return any;
}

void LiveTurns::let_go(const std::shared_ptr<LiveTurn>& turn, const Attachment& attachment,
                       std::chrono::milliseconds grace) {
  // A turn that cannot be resumed has no reader left, so it is stopped and joined here, blocking
  // until its thread ends.
  if (!turn->resumable()) {
    turn->stop();
    release(turn);
    return;
  }
  turn->detach(attachment, LiveTurn::Clock::now() + grace);
  // The keeper is woken so that its next wait uses the new deadline.
  changed();
}

void LiveTurns::release(const std::shared_ptr<LiveTurn>& turn) {
  {
    const std::lock_guard lock(m_mutex);
    const auto found = std::find(m_turns.begin(), m_turns.end(), turn);
    if (found == m_turns.end()) {
      return;  // released already: whoever took it out joins it
    }
    m_turns.erase(found);
  }
  // The turn is joined outside the lock, because the turn's thread calls changed(), which takes
  // the same mutex.
  turn->join();
}

void LiveTurns::changed() {
  {
    const std::lock_guard lock(m_mutex);
    ++m_changes;
  }
  m_cv.notify_all();
}

void LiveTurns::keep() {
  std::unique_lock lock(m_mutex);
  while (!m_stopping) {
    // The count is taken before the scan, so a change made while the lock is dropped for joins
    // makes the next wait return at once.
    const std::uint64_t seen = m_changes;
    const auto now = LiveTurn::Clock::now();
    std::optional<LiveTurn::Clock::time_point> next;
    std::vector<std::shared_ptr<LiveTurn>> released;
    for (auto it = m_turns.begin(); it != m_turns.end();) {
      const LiveTurn::Check check = (*it)->check(now);
      if (check.next && (!next || *check.next < *next)) {
        next = check.next;
      }
      if (check.release) {
        released.push_back(std::move(*it));
        it = m_turns.erase(it);
      } else {
        ++it;
      }
    }
    if (!released.empty()) {
      // The turns are joined without the lock, since a finishing turn needs it for changed().
      lock.unlock();
      for (const auto& turn : released) {
        turn->join();
      }
      released.clear();
      lock.lock();
    }
    const auto woken = [&] { return m_stopping || m_changes != seen; };
    if (next) {
      // The keeper sleeps until the earliest deadline of any turn, or until a change or a stop.
      m_cv.wait_until(lock, *next, woken);
    } else {
      m_cv.wait(lock, woken);
    }
  }
}

void LiveTurns::stop() {
  // Serialises concurrent stops, such as stop() and the destructor; a later call finds no turns
  // and a keeper already joined.
  const std::lock_guard stopping(m_stop_mutex);
  std::vector<std::shared_ptr<LiveTurn>> turns;
  {
    const std::lock_guard lock(m_mutex);
    m_stopping = true;
    turns.swap(m_turns);
  }
  m_cv.notify_all();
  for (const auto& turn : turns) {
    // Turns are asked to stop before the keeper is joined, and then each turn taken out is joined
    // last.
    turn->stop();
  }
  if (m_keeper.joinable()) {
    m_keeper.join();
  }
  for (const auto& turn : turns) {
    turn->join();
  }
}

}  // namespace app
