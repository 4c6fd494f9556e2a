/*
 * Keeps every conversation in memory under a random UUID, along with the per-session records that
 * the chat and context routes read back. Each record class guards its own state with its own
 * mutex, so readers need no turn lock, while the store's mutex guards only the id map.
 * Session::keep_first ties them together: cutting the transcript also drops the reply-indexed
 * records past the cut, forgets the usage and lowers the context-load count.
 */
#include "app/session_store.h"

#include "app/routes.h"
#include "text/json.h"

#include <uuid/uuid.h>

#include <algorithm>

namespace app {

namespace {

// Whether `message` is the user message of a context load: stored as the context route writes
// it, its content beginning with CONTEXT_INTRO.
bool is_context_message(const transcript::StoredMessage& message) {
  // Builds the exact JSON text the context route stores, up to and through the escaped intro, so a
  // plain prefix test on the stored bytes finds a load without parsing; a message with no stored
  // JSON never matches.
  std::string prefix = R"({"role":"user","content":")";
  text::append_json_escaped(prefix, CONTEXT_INTRO);
  return message.json != nullptr && message.json->starts_with(prefix);
}

// A random version 4 UUID in canonical lower-case form. Safe from any thread.
std::string new_session_id() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

}  // namespace

RunningTurn::RunningTurn(Session& session) : m_session(session) {
  // 0 means "none runs"; a clock that reads exactly 0 is taken as one tick later.
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  m_session.turn_started.store(now == 0 ? 1 : now);
}

RunningTurn::~RunningTurn() {
  m_session.turn_started.store(0);
}

std::optional<std::chrono::milliseconds> running_turn_age(const Session& session) {
  const auto started = session.turn_started.load();
  if (started == 0) {
    return std::nullopt;
  }
  const auto age = std::chrono::steady_clock::now().time_since_epoch() -
                   std::chrono::steady_clock::duration(started);
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(age));
}

SessionStore::SessionStore()
    : m_system_prompt(transcript::store_message(
          text::Json{{"role", "system"}, {"content", SYSTEM_INSTRUCTION}})) {}

// The transcript is filled before the lock is taken and before the session enters the map, so the
// lock covers only the id check and the insert.
std::string SessionStore::create_session(std::vector<transcript::StoredMessage> messages) {
  auto session = std::make_unique<Session>();
  session->messages.append(m_system_prompt);
  for (auto& message : messages) {
    session->messages.append(std::move(message));
  }
  std::string id = new_session_id();
  const std::lock_guard lock(m_mutex);
  // A repeated random id is practically impossible; never let one replace a session.
  while (m_sessions.contains(id)) {
    id = new_session_id();
  }
  m_sessions.emplace(id, std::move(session));
  return id;
}

Session* SessionStore::find(std::string_view session_id) const {
  const std::lock_guard lock(m_mutex);
  // The view is copied into a std::string because the map's key is std::string with default
  // hashing, which takes no view for lookup.
  const auto found = m_sessions.find(std::string(session_id));
  return found == m_sessions.end() ? nullptr : found->second.get();
}

Session* SessionStore::get_session(const text::Json* session_id) const {
  if (session_id == nullptr || !session_id->is_string()) {
    return nullptr;
  }
  return find(session_id->get_ref<const std::string&>());
}

std::size_t SessionStore::size() const {
  const std::lock_guard lock(m_mutex);
  return m_sessions.size();
}

void LatestUsage::record(const text::Json& usage, const text::Json& prompt_per_second) {
  const std::lock_guard lock(m_mutex);
  m_usage = usage.is_object() ? usage : text::Json();
  m_prompt_per_second = prompt_per_second.is_number() ? prompt_per_second : text::Json();
}

text::Json LatestUsage::counts() const {
  const std::lock_guard lock(m_mutex);
  text::Json counts = text::Json::object();
  for (const char* name : {"prompt_tokens", "completion_tokens"}) {
    // A missing, negative or non-integer count becomes null; for example, usage {"prompt_tokens":
    // 12, "completion_tokens": -1} gives 12 and null.
    const auto value = m_usage.is_object() ? m_usage.find(name) : m_usage.end();
    const bool whole = value != m_usage.end() && value->is_number_integer() && *value >= 0;
    counts[name] = whole ? *value : text::Json(nullptr);
  }
  // forget() clears only m_usage, so this rate stays as the last record() set it.
  counts["prompt_per_second"] = m_prompt_per_second;
  return counts;
}

void ReplyFacts::record(std::size_t reply_index, const text::Json& finish_reason,
                        const text::Json& tokens_per_second) {
  text::Json facts{
      {"finish_reason", finish_reason.is_string() ? finish_reason : text::Json()},
      {"tokens_per_second", tokens_per_second.is_number() ? tokens_per_second : text::Json()}};
  const std::lock_guard lock(m_mutex);
  m_facts[reply_index] = std::move(facts);
}

text::Json ReplyFacts::find(std::size_t reply_index) const {
  {
    const std::lock_guard lock(m_mutex);
    const auto found = m_facts.find(reply_index);
    if (found != m_facts.end()) {
      return found->second;
    }
  }
  return text::Json{{"finish_reason", nullptr}, {"tokens_per_second", nullptr}};
}

void ReplySources::record(std::size_t reply_index, text::Json sources) {
  const std::lock_guard lock(m_mutex);
  m_sources[reply_index] = std::move(sources);
}

std::optional<text::Json> ReplySources::find(std::size_t reply_index) const {
  const std::lock_guard lock(m_mutex);
  const auto found = m_sources.find(reply_index);
  if (found == m_sources.end()) {
    return std::nullopt;
  }
  return found->second;
}

void LatestUsage::forget() {
  const std::lock_guard lock(m_mutex);
  m_usage = text::Json();
}

void ReplyFacts::drop_from(std::size_t first_index) {
  const std::lock_guard lock(m_mutex);
  // lower_bound finds the first key at or above first_index; for example, keys {2, 4, 6} with
  // first_index 4 leave only {2}.
  m_facts.erase(m_facts.lower_bound(first_index), m_facts.end());
}

void ReplySources::drop_from(std::size_t first_index) {
  const std::lock_guard lock(m_mutex);
  m_sources.erase(m_sources.lower_bound(first_index), m_sources.end());
}

void SearchedFiles::search_all() {
  const std::lock_guard lock(m_mutex);
  m_picked.reset();
}

void SearchedFiles::search_only(Paths paths) {
  // The set is wrapped before the lock is taken, and readers receive a shared pointer to an
  // immutable set, so a reader's list stays whole even after a later call swaps it.
  auto picked = std::make_shared<const Paths>(std::move(paths));
  const std::lock_guard lock(m_mutex);
  m_picked = std::move(picked);
}

std::shared_ptr<const SearchedFiles::Paths> SearchedFiles::picked() const {
  const std::lock_guard lock(m_mutex);
  return m_picked;
}

bool Session::keep_first(std::size_t entries) {
  // 0 is refused because the system prompt must stay; when the transcript's own keep_first fails,
  // no record is touched.
  if (entries == 0 || !messages.keep_first(entries)) {
    return false;
  }
  // For example, keep_first(3) keeps indices 0 to 2 and drops sources and facts from index 3 on.
  sources.drop_from(entries);
  reply_facts.drop_from(entries);
  usage.forget();
  // Loads are counted by the context route only (an imported context message is not one), so
  // the count never rises here: it falls to the context messages still held.
  const auto kept = messages.snapshot();
  const auto held =
      static_cast<std::size_t>(std::count_if(kept.begin(), kept.end(), is_context_message));
  // For example, context_loads 2 with one context message kept becomes 1; when held is larger, the
  // count stays as it is.
  if (held < context_loads.load()) {
    context_loads = held;
  }
  return true;
}

}  // namespace app
