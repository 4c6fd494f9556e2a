/*
 * Tracks every served connection with its phase and the time it entered that phase, all under one
 * mutex. Adding a connection, changing its phase or changing the unplaced count each run
 * make_room. make_room shuts down the longest-waiting connection that waits on its client until
 * the shut-down connections still registered cover the unplaced count. remove drops a shut-down
 * entry from that count, so a freed place is never counted twice.
 */
#include "app/connection_registry.h"

#include <sys/socket.h>

namespace app {

std::list<ConnectionRegistry::Entry>::iterator ConnectionRegistry::add(int fd) {
  const std::lock_guard lock(m_mutex);
  const auto entry = m_entries.insert(m_entries.end(), Entry{fd});
  make_room();
  return entry;
}

void ConnectionRegistry::remove(std::list<Entry>::iterator entry) {
  const std::lock_guard lock(m_mutex);
  if (entry->shed) {
    --m_shed_live;
  }
  m_entries.erase(entry);
}

void ConnectionRegistry::set_phase(std::list<Entry>::iterator entry, Phase phase) {
  const std::lock_guard lock(m_mutex);
  entry->phase = phase;
  entry->since = Clock::now();
  make_room();
}

void ConnectionRegistry::set_unplaced(std::size_t count) {
  const std::lock_guard lock(m_mutex);
  m_unplaced = count;
  make_room();
}

void ConnectionRegistry::shed_waiting() {
  const std::lock_guard lock(m_mutex);
  for (Entry& entry : m_entries) {
    if (!entry.shed && entry.phase != Phase::busy) {
      shed(entry);
    }
  }
}

bool ConnectionRegistry::waits_on_client(Phase phase) {
  return phase != Phase::busy && phase != Phase::streaming;
}

void ConnectionRegistry::shed(Entry& entry) {
  entry.shed = true;
  ++m_shed_live;
  ::shutdown(entry.fd, SHUT_RDWR);
}

void ConnectionRegistry::make_room() {
  // With 2 unplaced and 1 already shut down, one more connection is shut down. If none waits on
  // its client, the loop ends and the next phase change tries again.
  while (m_unplaced > m_shed_live) {
    Entry* oldest = nullptr;
    for (Entry& entry : m_entries) {
      if (!entry.shed && waits_on_client(entry.phase) &&
          (oldest == nullptr || entry.since < oldest->since)) {
        oldest = &entry;
      }
    }
    if (oldest == nullptr) {
      return;
    }
    shed(*oldest);
  }
}

}  // namespace app
